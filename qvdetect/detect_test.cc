// The scan engine: choosing detectors, custom patterns and phrase lists, the
// views, the match rule and its caps, fingerprints, and the table lookups.

#include "qvdetect/detect.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qvdetect/internal.h"

namespace qvdetect {
namespace {

std::map<std::string, int> counts(std::string_view text, const Config& cfg = {}) {
  std::map<std::string, int> m;
  for (const auto& h : Scan(text, cfg)) m[h.Name] = h.Count;
  return m;
}

std::vector<std::string> names(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.Name);
  return out;
}

std::string sha256Hex(std::string_view s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

const char* kIBAN = "TR33 0006 1005 1978 6457 8413 26";

TEST(Scan, EmptyTextOrNoDetectorGivesNothing) {
  Config withAll;
  withAll.Custom = {{"c", "x"}};
  withAll.Keywords = {{"k", {"x"}, "high"}};
  EXPECT_TRUE(Scan("", Config{}).empty());
  EXPECT_TRUE(Scan("", withAll).empty());

  // Enabled names nothing built in and nothing else is configured: not even a
  // fingerprint that would match is reported.
  Config none;
  none.Enabled = {"no such detector"};
  none.Fingerprints = {sha256Hex("secret")};
  EXPECT_TRUE(Scan("the secret is out, bob@example.com", none).empty());
  none.Enabled = {};
  EXPECT_EQ(counts("the secret is out", none), (std::map<std::string, int>{{"fingerprint", 1}}));
}

TEST(Scan, DetectorOrderAndSelection) {
  std::string text = std::string("card 4111 1111 1111 1111, ") + kIBAN + ", bob@example.com, EMP-123456 gizli";
  Config cfg;
  cfg.Enabled = {"card", "iban"};  // order of Enabled does not matter
  cfg.Custom = {{"employee", "EMP-[0-9]{6}"}};
  cfg.Keywords = {{"secret words", {"gizli"}, "low"}};
  auto hits = Scan(text, cfg);
  EXPECT_EQ(names(hits), (std::vector<std::string>{"iban", "card", "employee", "secret words"}));
  EXPECT_EQ(hits[2], (Hit{"employee", "custom", "medium", 1}));
  EXPECT_EQ(hits[3], (Hit{"secret words", "custom", "low", 1}));

  // Names are exact: neither case nor surrounding spaces are forgiven.
  cfg.Enabled = {"IBAN", " card"};
  cfg.Custom.clear();
  cfg.Keywords.clear();
  EXPECT_TRUE(Scan(text, cfg).empty());
}

TEST(Scan, NameClashesDropTheLaterDetector) {
  std::string text = "mail bob@example.com and zzz yy";
  Config cfg;
  cfg.Custom = {{"email", "zzz"}, {"", "yy"}, {"", "y"}};
  cfg.Keywords = {{"  words ", {"zzz"}, ""}, {"words", {"and"}, "high"}, {"", {"mail"}, "weird"}};
  auto hits = Scan(text, cfg);
  // The custom "email" clashes with the built-in; the second unnamed pattern and
  // the second "words" list clash with earlier ones.
  EXPECT_EQ(names(hits), (std::vector<std::string>{"email", "custom pattern", "words", "keyword list"}));
  EXPECT_EQ(hits[0].Kind, "pii");
  EXPECT_EQ(hits[2].Severity, "medium");
  EXPECT_EQ(hits[3].Severity, "medium");  // unknown severity word

  // Left out of Enabled, a built-in name is free for a custom pattern.
  cfg.Enabled = {"iban"};
  cfg.Keywords.clear();
  hits = Scan(text, cfg);
  EXPECT_EQ(names(hits), (std::vector<std::string>{"email", "custom pattern"}));
  EXPECT_EQ(hits[0].Kind, "custom");
}

TEST(Scan, UnusableCustomPatternsAreLeftOut) {
  std::string text = "alpha beta gamma";
  struct Case {
    std::string expr;
    bool kept;
  } cases[] = {
      {"   ", false},
      {"(", false},
      {std::string(1025, 'a'), false},
      {"  beta  ", true},
      {std::string(1020, ' ') + "beta" + std::string(10, ' '), true},  // length counts after trimming
      {"b\\Cta", false},                                                 // any-byte escape refused
      {"\\\\Cx|beta", true},                                             // an escaped backslash, then C
      {"\\Q\\C\\E|beta", true},                                          // quoted text
      {"[\\p{L}\\p{N}]{600}", false},                                  // over the memory a pattern may use
      {"[\\p{L}\\p{N}]{2,40}\\s+beta", true},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Enabled = {"none"};
    cfg.Custom = {{"c", c.expr}, {"other", "gamma"}};
    auto hits = Scan(text, cfg);
    std::vector<std::string> want = c.kept ? std::vector<std::string>{"c", "other"} : std::vector<std::string>{"other"};
    EXPECT_EQ(names(hits), want) << c.expr.substr(0, 20);
    EXPECT_EQ(Compiles(c.expr), c.kept || c.expr.size() > 1024 || c.expr == "   ") << c.expr.substr(0, 20);
  }
  // 1024 bytes of expression are allowed.
  Config cfg;
  cfg.Enabled = {"none"};
  std::string longExpr = "beta";
  while (longExpr.size() < 1024) longExpr += "\\d*";
  ASSERT_EQ(longExpr.size(), 1024u);
  cfg.Custom = {{"long", longExpr}};
  EXPECT_EQ(counts(text, cfg)["long"], 1);
}

TEST(Scan, NothingIsPrintedForBadConfigurations) {
  Config cfg;
  cfg.Custom = {{"a", "("}, {"b", "x{2000}{2000}"}, {"c", "\\C"}, {"d", "[z-a]"}};
  cfg.Keywords = {{"k", {std::string(200, 'i')}, "high"}};
  testing::internal::CaptureStderr();
  Scan("some text iiii", cfg);
  Spans("some text iiii", cfg);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Scan, EmptyMatchesSpendTheBudget) {
  Config cfg;
  cfg.Enabled = {"none"};
  cfg.Custom = {{"x", "x*"}};
  EXPECT_EQ(counts(std::string(100, 'a') + "x", cfg)["x"], 1);
  // 4096 empty matches come before the x, so it is never reached.
  EXPECT_TRUE(counts(std::string(5000, 'a') + "x", cfg).empty());
}

TEST(Scan, PhraseLists) {
  Config cfg;
  cfg.Enabled = {"none"};
  cfg.Keywords = {{"tr", {"gizli"}, "high"}};
  struct Case {
    const char* text;
    int count;
  } cases[] = {
      {"GİZLİ ve Gizlı ve gizli", 1},  // Turkish i's fold to one value
      {"gizlilik", 0},                 // glued to a letter
      {"xgizli", 0},
      {"gizli1", 0},  // glued to a number
      {"(gizli)", 1},
      {"gizli", 1},                   // start and end of the text
      {"\xff" "gizli" "\xff", 1},     // invalid bytes are no letters
      {"GIZLI", 1},
      {"gİzlİ", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(counts(c.text, cfg)["tr"], c.count) << c.text;

  // Each phrase is a literal; the dotted capital I with a combining dot folds too.
  cfg.Keywords = {{"lit", {"a.b", "i\xCC\x87" "fşa"}, "low"}};
  EXPECT_EQ(counts("a.b axb", cfg)["lit"], 1);
  EXPECT_EQ(counts("İFŞA", cfg)["lit"], 1);
}

TEST(Scan, PhraseListLimits) {
  auto words = [](int n) {
    std::vector<std::string> w;
    for (int i = 0; i < n; i++) w.push_back("word" + std::to_string(i));
    return w;
  };
  Config cfg;
  cfg.Enabled = {"none"};
  cfg.Keywords = {{"k", words(200), "high"}};
  EXPECT_EQ(counts("say word199 now", cfg)["k"], 1);
  cfg.Keywords = {{"k", words(201), "high"}};
  EXPECT_TRUE(counts("say word199 now", cfg).empty());
  // Unusable words do not count towards the limit.
  auto w = words(200);
  w.push_back("   ");
  w.push_back(std::string(129, 'x'));
  cfg.Keywords = {{"k", w, "high"}};
  EXPECT_EQ(counts("say word0 now", cfg)["k"], 1);
  cfg.Keywords = {{"k", {" ", ""}, "high"}};
  EXPECT_TRUE(counts("anything", cfg).empty());
}

TEST(Scan, Whitelist) {
  Config cfg;
  cfg.Whitelist = {"bob@example.com", ""};
  EXPECT_TRUE(counts("bob@example.com", cfg).empty());
  EXPECT_EQ(counts("BOB@example.com", cfg)["email"], 1);  // exact text only

  // A phrase match includes its edge characters.
  cfg.Enabled = {"none"};
  cfg.Keywords = {{"k", {"gizli"}, "high"}};
  cfg.Whitelist = {"gizli"};
  EXPECT_EQ(counts("bu gizli, evet", cfg)["k"], 1);
  cfg.Whitelist = {" gizli,"};
  EXPECT_TRUE(counts("bu gizli, evet", cfg).empty());
}

TEST(Scan, CountsDistinctValues) {
  std::string emails;
  for (int i = 0; i < 150; i++) emails += "user" + std::to_string(i) + "@example.com ";
  EXPECT_EQ(counts(emails)["email"], 100);
  // Spaced and unspaced writings of a card are one value.
  EXPECT_EQ(counts("4111 1111 1111 1111 and 4111111111111111 and 4111-1111-1111-1111")["card"], 1);
  // The registered e-mail row claims the start first.
  EXPECT_EQ(counts("info@firma.kep.tr"), (std::map<std::string, int>{{"kep", 1}}));
}

TEST(Scan, Views) {
  // Quotes between the digit groups: found through the quote-stripped view.
  EXPECT_EQ(counts("4111'1111'1111'1111")["card"], 1);
  EXPECT_EQ(counts("4111`1111`\"1111\\1111")["card"], 1);
  // A base64 run that decodes to readable text.
  std::string b64 = "Y29udGFjdDogYm9iQGV4YW1wbGUuY29tIG5vdw==";  // "contact: bob@example.com now"
  EXPECT_EQ(counts("payload " + b64)["email"], 1);
  // Unpadded, and with a stray last character.
  EXPECT_EQ(counts("payload Y29udGFjdDogYm9iQGV4YW1wbGUuY29tIG5vdw")["email"], 1);
  // Decoding to fewer than eight printable bytes in a row adds no view.
  std::string shortRun = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31
  EXPECT_TRUE(counts(shortRun).empty());
  // Redaction markers are removed before counting: what they joined is read as one.
  EXPECT_TRUE(counts("[REDACTED:iban] [REDACTED:Private key block]").empty());
  EXPECT_EQ(counts("bob@exam[REDACTED:email]ple.com")["email"], 1);
}

TEST(Scan, LongTextsAreCut) {
  std::string head = "head bob@example.com ";
  std::string tail = " tail carol@example.org";
  std::string middle = " middle dave@example.net ";
  std::string text = head + std::string(140000, 'a') + middle + std::string(140000, 'b') + tail;
  auto c = counts(text);
  EXPECT_EQ(c["email"], 2);
  // At the limit nothing is cut.
  std::string exact = middle + std::string(262144 - middle.size(), 'c');
  EXPECT_EQ(counts(exact)["email"], 1);
  // A cut never splits a character, and the head and tail stay searchable.
  std::string multi;
  while (multi.size() < 300000) multi += "ğ";
  EXPECT_TRUE(counts(multi + " bob@example.com").count("email"));
}

TEST(Scan, InvalidUTF8DoesNotHideValues) {
  EXPECT_EQ(counts("\xc3(bob@example.com\xff")["email"], 1);
  Config cfg;
  cfg.Enabled = {"none"};
  cfg.Custom = {{"dot", "a.b"}};
  EXPECT_EQ(counts("a\xff" "b", cfg)["dot"], 1);  // the dot takes the bad byte as U+FFFD
}

TEST(Scan, Fingerprints) {
  std::string text = "Quarterly revenue:  the NUMBERS are final.\nDo not share.";
  struct Case {
    std::string shingle;
    int words;
    bool found;
  } cases[] = {
      {"Quarterly", 0, true},             // 0 means single words
      {"revenue", 1, true},               // trailing ':' trimmed
      {"the NUMBERS are", 3, true},       // runs of white space become one space
      {"the numbers are", 3, false},      // case is kept
      {"the NUMBERS are", 2, false},      // longer than the shingle length
      {"revenue: the NUMBERS are final", 20, true},  // 20 is taken as 8
      {"share", 1, true},
      {"Do", 1, false},  // shorter than four bytes: never hashed
      {"final.\nDo", 2, false},
      {"final. Do", 2, true},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Fingerprints = {"  " + [&] {
      std::string h = sha256Hex(c.shingle);
      for (auto& ch : h) ch = char(toupper(ch));
      return h;
    }() + "\n"};
    cfg.FingerprintWords = c.words;
    auto m = counts(text, cfg);
    EXPECT_EQ(m.count("fingerprint") == 1, c.found) << c.shingle << " / " << c.words;
  }

  Config cfg;
  cfg.FingerprintWords = 1;
  cfg.Fingerprints = {sha256Hex("revenue"), sha256Hex("share"), "not hex", sha256Hex("revenue").substr(1),
                      sha256Hex("absent")};
  auto hits = Scan(text + " revenue share", cfg);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits.back(), (Hit{"fingerprint", "fingerprint", "high", 2}));

  // Matched in two views (the quote-stripped one too) still counts once.
  cfg.Fingerprints = {sha256Hex("don't")};
  EXPECT_EQ(counts("I don't know", cfg)["fingerprint"], 1);
  cfg.Fingerprints = {sha256Hex("dont")};
  EXPECT_EQ(counts("I don't know", cfg)["fingerprint"], 1);
  // Longer shingles across a changed word exist only in the quoteless view;
  // those that do not touch it are in both.
  cfg.FingerprintWords = 3;
  for (std::string shingle : {"I dont know", "I don't know", "know that", "dont know that", "quote is", "that quote is"}) {
    cfg.Fingerprints = {sha256Hex(shingle)};
    EXPECT_EQ(counts("I don't know that \" quote is gone", cfg)["fingerprint"], 1) << shingle;
  }
}

TEST(Scan, ConfiguredDetectorsAreSkippedOnlyWhenTheyCannotMatch) {
  // Phrase lists and custom patterns are first tried together over the whole
  // text; what may match must still be found, in any combination.
  std::string text = "ÇOK GİZLİ: \xE2\x84\xAA" "elvin özel ÖZEL Project Apollo";
  struct Case {
    std::vector<qvdetect::Custom> custom;
    std::vector<KeywordSet> keywords;
    std::map<std::string, int> want;
  } cases[] = {
      {{{"c", "(?i)kelvin"}}, {}, {{"classification", 1}, {"c", 1}}},
      {{}, {{"k", {"özel"}, "low"}}, {{"classification", 1}, {"k", 1}}},
      {{{"c", "(?i)ÖZEL"}, {"d", "nothing here"}}, {{"k", {"absent"}, "low"}}, {{"classification", 1}, {"c", 2}}},
      {{{"p", "(?i)project\\s+[a-z]+"}}, {{"k", {"apollo", "zeus"}, "low"}, {"z", {"zeus"}, "low"}},
       {{"classification", 1}, {"p", 1}, {"k", 1}}},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Enabled = {"classification"};
    cfg.Custom = c.custom;
    cfg.Keywords = c.keywords;
    EXPECT_EQ(counts(text, cfg), c.want);
  }
}

TEST(Scan, CachedConfigurationsGiveFreshResults) {
  std::string text = "EMP-123456 and gizli and EMP-654321";
  Config a, b;
  a.Enabled = b.Enabled = {"none"};
  a.Custom = {{"emp", "EMP-[0-9]{6}"}};
  b.Keywords = {{"k", {"gizli"}, "high"}};
  for (int round = 0; round < 3; round++) {
    EXPECT_EQ(counts(text, a), (std::map<std::string, int>{{"emp", 2}}));
    EXPECT_EQ(counts(text, b), (std::map<std::string, int>{{"k", 1}}));
    // A change anywhere in the configuration is a new configuration.
    Config c = a;
    c.Custom[0].Regexp = "EMP-1[0-9]{5}";
    EXPECT_EQ(counts(text, c), (std::map<std::string, int>{{"emp", 1}}));
    c.Custom[0].Regexp = "(";
    EXPECT_TRUE(counts(text, c).empty());
  }
  // Many configurations in turn: entries are evicted and rebuilt.
  for (int i = 0; i < 40; i++) {
    Config c;
    c.Enabled = {"none"};
    c.Custom = {{"n" + std::to_string(i), "EMP-" + std::to_string(i % 2 ? 1 : 6)}};
    EXPECT_EQ(counts(text, c)["n" + std::to_string(i)], 1);
  }
}

TEST(Scan, ManyThreadsAtOnce) {
  std::string text = std::string("card 4111 1111 1111 1111 ") + kIBAN + " gizli EMP-123456 bob@example.com";
  // Configurations never seen before: the threads race to build them too.
  std::vector<Config> cfgs(4);
  for (int i = 0; i < 4; i++) {
    cfgs[i].Custom = {{"emp-race" + std::to_string(i), "EMP-[0-9]{6}"}};
    cfgs[i].Keywords = {{"k", {"gizli", "word" + std::to_string(i)}, "high"}};
  }
  std::vector<std::vector<Hit>> got(8 * 200);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) got[t * 200 + i] = Scan(text, cfgs[(t + i) % 4]);
    });
  for (auto& th : threads) th.join();
  int bad = 0;
  for (int t = 0; t < 8; t++)
    for (int i = 0; i < 200; i++) bad += got[t * 200 + i] != Scan(text, cfgs[(t + i) % 4]);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(names(got[0]), (std::vector<std::string>{"iban", "card", "email", "emp-race0", "k"}));
}

// Callers that need a configuration while it is being compiled wait for that
// one compile; a prepared configuration scans as the configuration does.
TEST(Scan, OneCompilePerConfiguration) {
  std::string text = "Ankara merkez ofisinde EMP-123456 ve gizli notlar, 4111 1111 1111 1111";
  Config cfg;
  cfg.Custom = {{"emp", "EMP-[0-9]{6}"}, {"costly", "[\\p{L}\\p{N}]{40}"}};
  cfg.Keywords = {{"k", {"gizli", "once-per-configuration"}, "high"}};
  uint64_t before = internal::configurationsBuilt();
  std::vector<std::vector<Hit>> got(8);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      ready++;
      while (ready < 8) std::this_thread::yield();
      got[t] = Scan(text, cfg);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(internal::configurationsBuilt() - before, 1u);
  std::vector<std::string> want = {"card", "emp", "k"};
  for (const auto& g : got) EXPECT_EQ(names(g), want);

  auto p = Prepare(cfg);
  EXPECT_EQ(internal::configurationsBuilt() - before, 1u);
  EXPECT_EQ(Scan(text, *p), got[0]);
  Config other = cfg;
  other.Enabled = {"iban"};  // built-in selection is not compiled
  EXPECT_EQ(names(Scan(text, *Prepare(other))), (std::vector<std::string>{"emp", "k"}));
  EXPECT_EQ(internal::configurationsBuilt() - before, 1u);
  EXPECT_TRUE(Scan("", *p).empty());
}

TEST(Lookups, PatternsCheckedLabelWorst) {
  const auto& p = Patterns();
  ASSERT_EQ(p.size(), 118u);
  EXPECT_EQ(p[0], (Pattern{"tckn", "Turkish national id", "pii", "high", true}));
  EXPECT_EQ(p[12].Name, "classification");
  EXPECT_EQ(p[13].Name, "us_ssn");
  EXPECT_EQ(p[20].Name, "vat_at");
  EXPECT_EQ(p[47].Name, "vat_gb");
  EXPECT_EQ(p[48], (Pattern{"AWS access key", "AWS access key", "secret", "high", false}));
  EXPECT_EQ(p[117].Name, "PostHog key");
  int checked = 0;
  for (const auto& x : p) checked += x.Checked;
  EXPECT_EQ(checked, 12);  // tckn, vkn, iban, card, mersis and the seven government ids

  EXPECT_TRUE(Checked("iban"));
  EXPECT_FALSE(Checked("email"));
  EXPECT_FALSE(Checked("IBAN"));
  EXPECT_FALSE(Checked("nothing"));

  EXPECT_EQ(Label("fingerprint"), "your organisation's own data");
  EXPECT_EQ(Label("card"), "Payment card number");
  EXPECT_EQ(Label("GitHub token"), "GitHub token");
  EXPECT_EQ(Label("my list"), "my list");

  auto sev = [](std::vector<std::string> s) {
    std::vector<Hit> h;
    for (auto& x : s) h.push_back(Hit{"n", "pii", x, 1});
    return Worst(h);
  };
  EXPECT_EQ(sev({"medium", "high", "high"}), "high");
  EXPECT_EQ(sev({"low", "medium"}), "medium");
  EXPECT_EQ(sev({"unknown"}), "");
  EXPECT_EQ(sev({"HIGH", "low"}), "low");
  EXPECT_EQ(sev({}), "");
}

}  // namespace
}  // namespace qvdetect
