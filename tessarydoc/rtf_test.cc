#include "tessarydoc/rtf.h"

#include <gtest/gtest.h>

#include <string>

#include "tessarydoc/testzip.h"
#include "tessarydoc/text.h"

namespace tessarydoc {
namespace {

TEST(ReadRTF, Walk) {
  struct Case {
    std::string data, want;
  } cases[] = {
      {"{\\rtf1{\\*\\generator Writer 7;}Hello\\par World}", "Hello\nWorld"},
      {"{\\rtf1 caf\\'e9 ok}", "caf  ok"},  // the escape is a space; the space after "ok" stays
      {"{\\rtf1 a\\line b\\cell c\\row d\\tab e}", "a\nb\nc\nde"},
      {"{\\rtf1 \\\\ \\{ \\} x}", "   x"},  // control symbols write nothing
      {"{\\rtf1 \\b1 bold\\b0  plain}", "bold plain"},  // parameter and one space consumed
      {"{\\rtf1 \\fi-360 x}", "x"},
      {"{\\rtf1 line\r\nbreaks}", "linebreaks"},
      // Nested groups inside a skipped destination stay skipped; skipping ends with its group.
      {"{\\rtf1{\\*\\x {inner} more}after}", "after"},
      // The font table is not interpreted: its names reach the text.
      {"{\\rtf1{\\fonttbl{\\f0 Arial;}}Body}", "Arial;Body"},
      {"{\\rtf1 end\\", "end"},
      {"{\\rtf1 end\\'4", "end"},  // an escape cut short is not a three-character word
  };
  for (const auto& c : cases) {
    auto d = readRTF(c.data);
    EXPECT_EQ(d.Text, c.want) << c.data;
    EXPECT_EQ(d.Kind, "rtf");
    EXPECT_EQ(d.Note, "");
  }
}

TEST(RTFControl, Words) {
  std::string s = "\\par1 x";
  auto [w, last] = rtfControl(s, 0);
  EXPECT_EQ(w, "par");
  EXPECT_EQ(last, 5u);  // the space after the parameter
  auto [w2, last2] = rtfControl("\\'e9z", 0);
  EXPECT_EQ(w2, "'e9");
  EXPECT_EQ(last2, 3u);
  auto [w3, last3] = rtfControl("\\~", 0);
  EXPECT_EQ(w3, "~");
  EXPECT_EQ(last3, 1u);
}

TEST(ReadRTF, StopsSoonAfterTheLimit) {
  std::string big = "{\\rtf1 " + std::string(kMaxText + 100, 'a') + "}";
  auto d = readRTF(big);
  EXPECT_TRUE(d.Truncated);
  EXPECT_EQ(d.Text.size(), kMaxText);
}

TEST(ReadRTF, Fixture) {
  std::string data = testing::fixture("letter.rtf");
  ASSERT_FALSE(data.empty());
  auto d = Read("letter.rtf", data).Doc;
  EXPECT_EQ(d.Kind, "rtf");
  EXPECT_NE(d.Text.find("jane.doe@example.com"), std::string::npos) << d.Text;
  EXPECT_NE(d.Text.find("Dear team,\n"), std::string::npos) << d.Text;
}

}  // namespace
}  // namespace tessarydoc
