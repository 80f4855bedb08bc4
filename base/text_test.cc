#include "base/text.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(Text, QuoteLikeGo) {
  struct Case { std::string in, want; };
  std::vector<Case> cases = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {std::string("\x00\x07\x7f", 3), R"("\x00\a\x7f")"},
      {"\xff", R"("\xff")"},
      {"ça ünïcode ✓", "\"ça ünïcode ✓\""},
      {"\u200b", R"("\u200b")"},
      {"\U0001F600", "\"\U0001F600\""},
  };
  for (auto& c : cases) EXPECT_EQ(base::Quote(c.in), c.want) << c.in;
}

TEST(Text, LogSafeKeepsALineOneLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain \"quoted\" text, ünïcode", "plain \"quoted\" text, ünïcode"},
      {"a\n2026/12/14 10:00:00 tessary: forged", "a\\n2026/12/14 10:00:00 tessary: forged"},
      {"cr\r tab\t esc\x1b del\x7f", "cr\\r tab\\t esc\\x1b del\\x7f"},
      {"nel\u0085 ls\u2028 ps\u2029", "nel\\u0085 ls\\u2028 ps\\u2029"},
      {"bad \xff byte, back\\slash", "bad \\xff byte, back\\\\slash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::LogSafe(c.in), c.want);
    EXPECT_EQ(base::LogSafe(c.in).find_first_of("\r\n"), std::string::npos);
  }
}

TEST(Text, DurationLikeGo) {
  struct Case { std::chrono::nanoseconds d; std::string want; };
  std::vector<Case> cases = {
      {0ns, "0s"}, {10ns, "10ns"}, {1500ns, "1.5µs"}, {50ms, "50ms"}, {1200ms, "1.2s"},
      {1s, "1s"}, {60s, "1m0s"}, {90s, "1m30s"}, {3661s, "1h1m1s"}, {-2s, "-2s"}, {26s, "26s"},
  };
  for (auto& c : cases) EXPECT_EQ(base::DurationText(c.d), c.want);
}

TEST(Text, Base36HexAndDigests) {
  EXPECT_EQ(base::Base36(0), "0");
  EXPECT_EQ(base::Base36(35), "z");
  EXPECT_EQ(base::Base36(36), "10");
  EXPECT_EQ(base::HexLower("\x01\xab"), "01ab");
  EXPECT_EQ(base::SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base::HexLower(base::SHA1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  auto r = base::RandomHex(12);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 24u);
  EXPECT_NE(*r, *base::RandomHex(12));
}

TEST(Text, UTF8Helpers) {
  EXPECT_TRUE(base::ValidUTF8("héllo"));
  EXPECT_FALSE(base::ValidUTF8("\xed\xa0\x80"));  // encoded surrogate
  EXPECT_FALSE(base::ValidUTF8("\xc3"));
  EXPECT_EQ(base::ToValidUTF8("a\xffz"), "a\xEF\xBF\xBDz");
  // "é" is two bytes: a cut in the middle steps back.
  EXPECT_EQ(base::CutUTF8("aé", 2), "a");
  EXPECT_EQ(base::CutUTF8("aé", 3), "aé");
  EXPECT_EQ(base::CutUTF8("a\xffzz", 2), "a\xff");
  EXPECT_EQ(base::CutUTF8("€€", 4), "€");
  EXPECT_EQ(base::TrimSpace("\u00a0 \t x y \u3000\n"), "x y");
  EXPECT_EQ(base::TrimSpace("   "), "");
  EXPECT_EQ(base::ToLower("İSTANBUL ÇAĞ"), "istanbul çağ");  // simple mapping, as Go does
}

TEST(Text, Base64Strict) {
  EXPECT_EQ(base::Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base::Base64Encode("fo"), "Zm8=");
  struct Case { std::string in; std::optional<std::string> want; };
  std::vector<Case> cases = {
      {"", std::string("")},
      {"Zm9vYmFy", std::string("foobar")},
      {"Zm8=", std::string("fo")},
      {"Zg==", std::string("f")},
      {"Zm8", std::nullopt},        // missing padding
      {"Zm9=", std::nullopt},       // non-zero unused bits
      {"Zh==", std::nullopt},
      {"Zm 8=", std::nullopt},      // white space
      {"Zm8=Zm8=", std::nullopt},   // padding in the middle
      {"Z===", std::nullopt},
      {"Zm-_", std::nullopt},       // URL alphabet
  };
  for (auto& c : cases) EXPECT_EQ(base::Base64Decode(c.in), c.want) << c.in;
}
