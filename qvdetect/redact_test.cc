// Spans and redaction.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvdetect/detect.h"

namespace qvdetect {
namespace {

TEST(Redact, ReplacesFoundValues) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"IBAN: TR33 0006 1005 1978 6457 8413 26 thanks", "IBAN: [REDACTED:iban] thanks"},
      {"a 4111 1111 1111 1111 b 4111111111111111 c 4111-1111-1111-1111",
       "a [REDACTED:card] b [REDACTED:card] c [REDACTED:card]"},
      // The country prefix and the bracket before the national number stay.
      {"call +90 (532) 123 45 67 now", "call +90 ([REDACTED:tr_phone] now"},
      {"call 0532 123 45 67", "call 0[REDACTED:tr_phone]"},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\n",
       "-----[REDACTED:Private key block]-----\n"},
      {"mail Bob@Example.com.", "mail [REDACTED:email]."},
      {"key sk-ant-api03-" + std::string(24, 'x'), "key [REDACTED:Anthropic key]"},
      {"card 4111 1111 1111 1111 123", "card [REDACTED:card] 123"},
  };
  for (const auto& c : cases) {
    auto r = Redact(c.text, Config{});
    EXPECT_EQ(r.Text, c.want) << c.text;
    EXPECT_TRUE(r.Changed);
  }
  auto r = Redact(cases[0].text, Config{});
  EXPECT_EQ(r.Hits, (std::vector<Hit>{{"iban", "finance", "high", 1}}));
  r = Redact(cases[1].text, Config{});
  EXPECT_EQ(r.Hits, (std::vector<Hit>{{"card", "finance", "high", 1}}));
  EXPECT_EQ(Spans(cases[1].text, Config{}).size(), 3u);
}

TEST(Redact, PhraseSpansLeaveTheEdges) {
  Config cfg;
  cfg.Enabled = {"none"};
  cfg.Keywords = {{"kw", {"gizli", "özel"}, "high"}};
  EXPECT_EQ(Redact("Bu, gizli, belge", cfg).Text, "Bu, [REDACTED:kw], belge");
  // A phrase that begins outside ASCII is replaced from its first ASCII letter.
  EXPECT_EQ(Redact("çok özel iş", cfg).Text, "çok ö[REDACTED:kw] iş");
  // A phrase twice with one space between: two spans.
  auto spans = Spans("gizli gizli", cfg);
  EXPECT_EQ(spans, (std::vector<Span>{{0, 5, "kw"}, {6, 11, "kw"}}));
}

TEST(Redact, SpansIgnoreTheWhitelistButHitsDoNot) {
  Config cfg;
  cfg.Whitelist = {"bob@example.com"};
  auto r = Redact("mail bob@example.com", cfg);
  EXPECT_EQ(r.Text, "mail [REDACTED:email]");
  EXPECT_TRUE(r.Changed);
  EXPECT_TRUE(r.Hits.empty());
  EXPECT_EQ(Spans("mail bob@example.com", cfg), (std::vector<Span>{{5, 20, "email"}}));
}

TEST(Redact, ValuesOnlyInOtherViewsAreCountedNotReplaced) {
  auto r = Redact("4111'1111'1111'1111", Config{});
  EXPECT_EQ(r.Text, "4111'1111'1111'1111");
  EXPECT_FALSE(r.Changed);
  EXPECT_EQ(r.Hits, (std::vector<Hit>{{"card", "finance", "high", 1}}));
}

TEST(Redact, CapsAndEmptyInputs) {
  std::string text;
  for (int i = 0; i < 120; i++) text += "user" + std::to_string(i) + "@example.com ";
  text += "user0@example.com";
  auto r = Redact(text, Config{});
  // The first 100 distinct addresses are replaced; later ones, repeats included, stay.
  EXPECT_EQ(r.Text.find("user99@example.com"), std::string::npos);
  EXPECT_NE(r.Text.find("user100@example.com"), std::string::npos);
  EXPECT_TRUE(r.Text.ends_with("user0@example.com"));
  EXPECT_EQ(r.Hits[0].Count, 100);

  r = Redact("", Config{});
  EXPECT_EQ(r.Text, "");
  EXPECT_TRUE(r.Hits.empty());
  EXPECT_FALSE(r.Changed);
  EXPECT_TRUE(Spans("", Config{}).empty());

  r = Redact("[REDACTED:iban]", Config{});
  EXPECT_EQ(r.Text, "[REDACTED:iban]");
  EXPECT_TRUE(r.Hits.empty());
  EXPECT_FALSE(r.Changed);

  Config none;
  none.Enabled = {"none"};
  EXPECT_TRUE(Spans("bob@example.com", none).empty());
  EXPECT_FALSE(Redact("bob@example.com", none).Changed);
}

TEST(Redact, OverlapsAreTakenOutWhole) {
  Config cfg;
  cfg.Enabled = {"email"};
  cfg.Custom = {{"host", "example\\.com and more"}};
  // The e-mail span starts first and overlaps the custom one: both go, under
  // the later one's name.
  auto r = Redact("bob@example.com and more", cfg);
  EXPECT_EQ(r.Text, "[REDACTED:host]");
  auto spans = Spans("bob@example.com and more", cfg);
  EXPECT_EQ(spans, (std::vector<Span>{{0, 15, "email"}, {4, 24, "host"}}));
}

TEST(Redact, OverlappingFindsLeaveNothingOfTheirValues) {
  Config phrase;
  phrase.Keywords = {{"kw", {"3704 0044"}, "high"}};
  Config host;
  host.Enabled = {"email"};
  host.Custom = {{"host", "example\\.com and more"}};
  struct Case {
    std::string text;
    Config cfg;
    std::string want;
  } cases[] = {
      // A digit run inside an IBAN written without spaces passes another row's check.
      {"Please pay to IBAN FR6722360641336396R0VWC1I74 today.", {}, "Please pay to IBAN [REDACTED:mersis] today."},
      // Digits at the end of a token.
      {"token ghp_abcdefghijklmnopqrstuvwxyz0123456789", {}, "token [REDACTED:vkn]"},
      // A phrase-list word inside a value.
      {"IBAN DE89 3704 0044 0532 0130 00 ok", phrase, "IBAN [REDACTED:kw] ok"},
      {"bob@example.com and more", host, "[REDACTED:host]"},
  };
  for (const auto& c : cases) {
    auto spans = Spans(c.text, c.cfg);
    ASSERT_GE(spans.size(), 2u) << c.text;
    auto r = Redact(c.text, c.cfg);
    EXPECT_EQ(r.Text, c.want);
    for (const auto& sp : spans) {
      std::string value = c.text.substr(size_t(sp.Start), size_t(sp.End - sp.Start));
      for (size_t i = 0; i + 8 <= value.size(); i++)
        EXPECT_EQ(r.Text.find(value.substr(i, 8)), std::string::npos) << sp.Name << " in " << c.text;
    }
  }
}

TEST(Redact, LongTexts) {
  std::string head = "head bob@example.com ";
  std::string middle = " middle dave@example.net ";
  std::string tail = " tail carol@example.org";
  std::string text = head + std::string(140000, 'a') + middle + std::string(140000, 'b') + tail;
  auto r = Redact(text, Config{});
  // Head and tail are redacted; the middle was not searched and goes through.
  std::string want = "head [REDACTED:email] " + std::string(140000, 'a') + middle + std::string(140000, 'b') +
                     " tail [REDACTED:email]";
  EXPECT_EQ(r.Text, want);
  // Spans of the tail point into the capped text.
  auto spans = Spans(text, Config{});
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[1].End, 131072 + 1 + 131072);
}

}  // namespace
}  // namespace qvdetect
