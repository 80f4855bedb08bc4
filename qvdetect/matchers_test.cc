// The hand-written matchers must give exactly the matches of their rows'
// expressions: compared on many texts built from the pieces that matter.

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <random>
#include <string>
#include <vector>

#include "qvdetect/internal.h"

namespace qvdetect::internal {
namespace {

std::vector<std::pair<size_t, size_t>> nativeMatches(const Detector& d, std::string_view text) {
  Features f;
  f.compute(text);
  ViewCtx v{text, &f};
  std::vector<std::pair<size_t, size_t>> out;
  eachMatch(d, v, kMatchLimit, [&](size_t s, size_t e) { out.emplace_back(s, e); });
  return out;
}

std::vector<std::pair<size_t, size_t>> exprMatches(const Detector& d, std::string_view text) {
  std::vector<std::pair<size_t, size_t>> out;
  eachMatchRE(d, text, kMatchLimit, [&](size_t s, size_t e) { out.emplace_back(s, e); });
  return out;
}

const Detector& row(std::string_view name) {
  for (const auto& d : table().rows)
    if (d.pat.Name == name) return d;
  ADD_FAILURE() << "no row " << name;
  return table().rows[0];
}

std::string build(std::mt19937& rng, const std::vector<std::string>& pieces, int maxPieces) {
  std::uniform_int_distribution<int> count(0, maxPieces), pick(0, int(pieces.size()) - 1);
  std::string s;
  for (int n = count(rng); n > 0; n--) s += pieces[pick(rng)];
  return s;
}

TEST(Matchers, SameMatchesAsTheExpressions) {
  const std::vector<std::string> digits = {"0", "1", "5", "9", "12", "123", "1234", "12345", "123456",
                                           "1234567", "12345678", "4111", "532", "90", "0090", "255"};
  const std::vector<std::string> seps = {" ", "-", ".", "/", "(", ")", "+", "\n", "_", ":", "  "};
  const std::vector<std::string> letters = {"A", "X", "Y", "Z", "TR", "GB", "ab", "Q", "D", "O", "AB", "é",
                                            "\xff", "MRA", "T", "S", "RSSMRA", "A"};
  std::vector<std::string> pieces;
  for (auto* group : {&digits, &seps, &letters})
    for (const auto& p : *group) pieces.push_back(p);
  // Whole values now and then, so the long paths are taken too.
  for (std::string v : {"4111 1111 1111 1111", "4111-1111-1111-1111 123", "3782 822463 10005", "TR330006100519786457841326",
                        "0 (532) 123 45 67", "+90 532 123 45 67", "8.8.8.8", "123-45-6789", "123-456-789",
                        "123.456.789-09", "11.222.333/0001-81", "X1234567L", "12345678Z", "AB123456C", "U12345678", "RSSMRA85T10A562S", "RSSMRA"})
    pieces.push_back(v);

  const char* rows[] = {"tckn",   "vkn",     "iban",   "card",  "mersis", "tr_passport", "tr_phone",
                        "ip_address", "us_ssn", "uk_nino", "it_codice_fiscale", "es_dni_nie", "ca_sin", "br_cpf", "br_cnpj"};
  std::mt19937 rng(12345);
  for (const char* name : rows) {
    const Detector& d = row(name);
    ASSERT_NE(d.find, nullptr) << name;
    int withMatches = 0;
    for (int iter = 0; iter < 4000; iter++) {
      std::string text = build(rng, pieces, 24);
      auto want = exprMatches(d, text);
      auto got = nativeMatches(d, text);
      ASSERT_EQ(got, want) << name << " on \"" << text << "\"";
      withMatches += !want.empty();

    }
    // The texts must exercise the row, not only its refusals.
    EXPECT_GT(withMatches, 40) << name;
  }
}

// Rows searched from their literal lead, or around their pivot byte, find what
// their expressions find.
TEST(Matchers, LeadsGiveTheExpressionsMatches) {
  std::vector<std::string> common = {"0", "1", "9", "a", "f", "z", "A", "F", "Z", "_", "-", ".", ":", "/", "@", " ",
                                     "\n", "$", "=", "+", "é", "0123456789abcdef0123456789abcdef",
                                     "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz0123456789", "1234567890",
                                     "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"};
  std::mt19937 rng(99);
  int rows = 0, withMatches = 0;
  for (const auto& d : table().rows) {
    if (d.lead.empty() && !d.pivot) continue;
    rows++;
    std::vector<std::string> pieces = common;
    if (d.pivot)
      for (std::string p : {"@", "@", ".kep.tr", "KEP.TR", ".com", "ann", "\xC5\xBF", "\xE2\x84\xAA", "%", "é"})
        pieces.push_back(p);
    for (size_t n = 1; n <= d.lead.size(); n++) pieces.push_back(d.lead.substr(0, n));
    pieces.push_back(d.lead);
    pieces.push_back(d.lead);
    bool any = false;
    for (int iter = 0; iter < 600; iter++) {
      std::string text = build(rng, pieces, 30);
      auto want = exprMatches(d, text);
      ASSERT_EQ(nativeMatches(d, text), want) << d.pat.Name << " on \"" << text << "\"";
      any = any || !want.empty();
    }
    withMatches += any;
  }
  EXPECT_GE(rows, 5);
  EXPECT_GT(withMatches, rows / 2);
}

// has() only ever rules out a literal that does not occur: every piece of a
// text, in any ASCII letter case, passes.
TEST(Matchers, FeaturesNeverRuleOutWhatOccurs) {
  std::mt19937 rng(4242);
  const std::string alphabet = "abcXYZ019-_.@ \n\xC4\xB0\xC5\xBF";
  Features f;
  for (int iter = 0; iter < 300; iter++) {
    std::string text;
    for (int n = rng() % 200; n > 0; n--) text.push_back(alphabet[rng() % alphabet.size()]);
    f.compute(text);
    for (int k = 0; k < 40 && !text.empty(); k++) {
      size_t a = rng() % text.size(), len = 1 + rng() % 12;
      std::string piece = text.substr(a, len);
      for (auto& c : piece)
        if (rng() % 2) c = char(isUpper(c) ? c + 32 : isLower(c) ? c - 32 : c);
      ASSERT_TRUE(f.has(piece)) << "\"" << piece << "\" in \"" << text << "\"";
    }
  }
  f.compute("the quick brown fox");
  EXPECT_FALSE(f.has("sk-ant-"));
  EXPECT_FALSE(f.has("quick fox"));  // every pair occurs, not every triple
}

TEST(Matchers, DiscordTokenSameAsItsExpression) {
  const Detector& d = row("Discord bot token");
  ASSERT_NE(d.find, nullptr);
  const std::vector<std::string> pieces = {"M", "N", "O", "a", "Z", "0", "_", "-", ".", " ", "é", "abcdef",
                                           "MTk4NjIyNDgzNDcxOTI1MjQ4", "Cl2FMQ", "ZnCjm1XVW7vRze4b7Cq4se7kKWs",
                                           "MTk4NjIyNDgzNDcxOTI1MjQ4.Cl2FMQ.", ".abcdef."};
  std::mt19937 rng(31);
  int withMatches = 0;
  for (int iter = 0; iter < 6000; iter++) {
    std::string text = build(rng, pieces, 12);
    auto want = exprMatches(d, text);
    ASSERT_EQ(nativeMatches(d, text), want) << "on \"" << text << "\"";
    withMatches += !want.empty();
  }
  EXPECT_GT(withMatches, 50);
}

TEST(Matchers, KeyBlockSameAsItsExpression) {
  const Detector& d = row("Private key block");
  ASSERT_NE(d.find, nullptr);
  const std::vector<std::string> pieces = {"-----BEGIN ", "-----END ", "RSA ", "PRIVATE KEY", "-----", "\n", "X",
                                           " ", "-", "PRIVATE", "KEY", "abc", "OPENSSH PRIVATE KEY-----", "é"};
  std::mt19937 rng(777);
  for (int iter = 0; iter < 20000; iter++) {
    std::string text = build(rng, pieces, 16);
    ASSERT_EQ(nativeMatches(d, text), exprMatches(d, text)) << "on \"" << text << "\"";
  }
}

}  // namespace
}  // namespace qvdetect::internal

namespace qvdetect::internal {
namespace {

TEST(Fingerprints, DigestMatchesTheLibrary) {
  std::mt19937 rng(5);
  for (size_t len = 0; len < 300; len++) {
    std::string msg(len, '\0');
    for (auto& c : msg) c = char(rng());
    std::string other = msg.substr(0, len / 2) + "x";
    unsigned char got[32], want[32], gotA[32], gotB[32], wantB[32];
    sha256(msg, got);
    sha256Pair(msg, other, gotA, gotB);
    SHA256(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), want);
    SHA256(reinterpret_cast<const unsigned char*>(other.data()), other.size(), wantB);
    auto str = [](const unsigned char* p) { return std::string(reinterpret_cast<const char*>(p), 32); };
    ASSERT_EQ(str(got), str(want)) << "length " << len;
    ASSERT_EQ(str(gotA), str(want)) << "length " << len;
    ASSERT_EQ(str(gotB), str(wantB)) << "length " << len;
  }
}

}  // namespace
}  // namespace qvdetect::internal
