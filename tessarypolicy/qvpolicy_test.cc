// Runs the built qvpolicy program over the worked examples in testdata/.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "base/process.h"

namespace {

// Reads the whole file as raw bytes. If the file cannot be opened, the result is an empty string
// rather than an error, so a missing expected-output file shows up as an output mismatch in the
// test that uses it.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The build's tools/qvpolicy: from QV_BUILD_DIR, else beside this test's own
// build directory (<build>/tessarypolicy/tessarypolicy_test).
std::string toolPath() {
  std::filesystem::path build;
  if (const char* dir = std::getenv("QV_BUILD_DIR"); dir && *dir) {
    build = dir;
  } else {
    std::error_code ec;
    // /proc/self/exe resolves to this test binary, <build>/tessarypolicy/tessarypolicy_test, so
    // two parent_path steps reach <build>. If the link cannot be read, an empty path is returned
    // and the tests skip.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "";
    build = self.parent_path().parent_path();
  }
  auto p = build / "tools" / "qvpolicy";
  // An empty result means the tool was not found; each test treats that as a skip, not a failure.
  return std::filesystem::exists(p) ? p.string() : "";
}

// Passes mode and policy path as the only two arguments and input on standard input, with a
// 20-second limit. If the process could not be run, a failure is recorded and a default
// ProcessResult is returned, so the caller's checks still run against empty output.
base::ProcessResult run(const std::string& tool, const std::string& mode, const std::string& policy,
                        const std::string& input = "") {
  base::Command cmd;
  cmd.Path = tool;
  cmd.Args = {mode, policy};
  cmd.Stdin = input;
  cmd.Timeout = std::chrono::seconds(20);
  auto r = base::Run(cmd);
  EXPECT_TRUE(r.has_value());
  return r ? *r : base::ProcessResult{};
}

TEST(Qvpolicy, ProblemsExample) {
  std::string tool = toolPath();
  if (tool.empty()) GTEST_SKIP() << "qvpolicy is not built";
  // The policy and expected-output paths are relative, so the test must run with the working
  // directory holding testdata/.
  auto r = run(tool, "problems", "testdata/problems-policy.json");
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, slurp("testdata/problems-policy.txt"));
}

TEST(Qvpolicy, DecideExamples) {
  std::string tool = toolPath();
  if (tool.empty()) GTEST_SKIP() << "qvpolicy is not built";
  // Each case carries a name, a request and a want. The request is written back to JSON text and
  // piped to the tool as one request.
  auto cases = base::json::Parse(slurp("testdata/examples-decide.json"));
  ASSERT_TRUE(cases.has_value()) << cases.error().What();
  ASSERT_FALSE(cases->items.empty());
  for (const auto& c : cases->items) {
    SCOPED_TRACE(c.Find("name")->text);
    auto r = run(tool, "decide", "testdata/examples-policy.json", base::json::Write(*c.Find("request")));
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    // Parsing the tool's output and writing it again removes whitespace differences, so only the
    // values and their order are compared.
    auto got = base::json::Parse(r.Stdout);
    ASSERT_TRUE(got.has_value()) << r.Stdout;
    // Written back in document order, so member order is compared too.
    EXPECT_EQ(base::json::Write(*got), base::json::Write(*c.Find("want")));
  }
}

}  // namespace
