/*
 * Captures lines through a sink to check the prefix, the stamp and one line per call. An empty
 * LogFunc writes nothing, and a message already ending in a newline gets no second one.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

TEST(Log, StampPrefixAndOneLinePerCall) {
  std::vector<std::string> lines;
  base::SetLogSink([&](const std::string& l) { lines.push_back(l); });
  base::SetLogPrefix("quorvel-tessary-host: ");
  base::Logf("tessary: listening on {} as {}", "/tmp/x.sock", "mac");
  base::SetLogPrefix("");
  base::LogTo(base::LogFunc(), "silent {}", 1);  // no function: nothing
  base::LogTo(base::StdLog(), "two\n");
  base::SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(quorvel-tessary-host: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d tessary: listening on /tmp/x\.sock as mac\n)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d two\n)"))) << lines[1];
}
