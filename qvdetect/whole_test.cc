#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "qvdetect/detect.h"
#include "qvdetect/internal.h"

namespace qvdetect {
namespace {

using internal::kMaxText;
using internal::kWindowOverlap;

const std::string kCard = "5425 5075 2917 0342";
const std::string kMail = "jane.doe@northwind-traders.com";
const std::string kIBAN = "GB82 WEST 1234 5698 7654 32";

// Ordinary lines up to n bytes.
std::string filler(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; i++) s += "row " + std::to_string(i) + " an ordinary line of the ledger\n";
  s.resize(n);
  return s;
}

int countOf(const std::vector<Hit>& hits, const std::string& name) {
  for (const auto& h : hits)
    if (h.Name == name) return h.Count;
  return 0;
}

TEST(Windows, CoverTheTextAndOwnEveryStartOnce) {
  for (size_t n : {size_t(10), kMaxText, kMaxText + 1, 3 * kMaxText + 12345, size_t(2097152)}) {
    std::string t = filler(n);
    auto ws = internal::windows(t);
    ASSERT_FALSE(ws.empty());
    EXPECT_EQ(ws.front().start, 0u);
    EXPECT_EQ(ws.front().ownFrom, 0u);
    EXPECT_EQ(ws.back().end, n);
    EXPECT_EQ(ws.back().ownTo, std::string_view::npos);
    for (size_t i = 0; i < ws.size(); i++) {
      EXPECT_LE(ws[i].end - ws[i].start, kMaxText);
      EXPECT_LE(ws[i].start, ws[i].ownFrom);
      if (i + 1 < ws.size()) {
        EXPECT_GE(ws[i].end - ws[i + 1].start, kWindowOverlap);
        EXPECT_EQ(ws[i].ownTo, ws[i + 1].ownFrom);
        // A value of half the overlap starting where a window still owns it
        // ends inside that window.
        EXPECT_LE(ws[i].ownTo + kWindowOverlap / 2, ws[i].end);
      }
    }
  }
}

// Values anywhere in a long text are found, a value across every cut
// included, and each distinct value counts once.
TEST(ScanWhole, FindsValuesAnywhereAndCountsThemOnce) {
  std::string line = " card " + kCard + " mail " + kMail + " iban " + kIBAN + "\n";
  std::string text = filler(3 * kMaxText);
  // In the middle, where the head and tail of a plain scan never look.
  text.replace(text.size() / 2, line.size(), line);
  EXPECT_TRUE(Scan(text, Config{}).empty());
  auto whole = ScanWhole(text, Config{});
  EXPECT_TRUE(whole.Whole);
  EXPECT_EQ(whole.Searched, text.size());
  EXPECT_EQ(countOf(whole.Hits, "card"), 1);
  EXPECT_EQ(countOf(whole.Hits, "email"), 1);
  EXPECT_EQ(countOf(whole.Hits, "iban"), 1);

  // The same line at each window's cut, at both ends of each overlap and
  // repeated: still one value each.
  std::string many = filler(3 * kMaxText);
  auto ws = internal::windows(many);
  for (size_t i = 0; i + 1 < ws.size(); i++) {
    for (size_t at : {ws[i].end - line.size() / 2, ws[i + 1].start - 3, ws[i].ownTo - 200, ws[i].ownTo})
      many.replace(at, line.size(), line);
  }
  ASSERT_EQ(internal::windows(many).size(), ws.size());
  whole = ScanWhole(many, Config{});
  EXPECT_EQ(countOf(whole.Hits, "card"), 1);
  EXPECT_EQ(countOf(whole.Hits, "email"), 1);
  EXPECT_EQ(countOf(whole.Hits, "iban"), 1);

  // Distinct values in different windows add up.
  std::string two = filler(3 * kMaxText);
  two.replace(1000, 30, " a.one@example.com ");
  two.replace(two.size() - 1000, 30, " b.two@example.com ");
  two.replace(two.size() / 2, 30, " c.three@example.com ");
  EXPECT_EQ(countOf(ScanWhole(two, Config{}).Hits, "email"), 3);
}

TEST(ScanWhole, StopsWhenAskedAndSaysSo) {
  std::string text = filler(3 * kMaxText);
  text.replace(text.size() - 100, kMail.size() + 2, " " + kMail + " ");
  int asked = 0;
  auto r = ScanWhole(text, Config{}, [&] { return ++asked >= 1; });
  EXPECT_FALSE(r.Whole);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(r.Searched, internal::windows(text)[0].end);
  EXPECT_TRUE(r.Hits.empty());
  auto red = RedactWhole(text, Config{}, [] { return true; });
  EXPECT_FALSE(red.Whole);
  // Short texts are one window: stop is never asked.
  EXPECT_TRUE(ScanWhole(kMail, Config{}, [] { return true; }).Whole);
}

// A long text comes back with every value taken out and every other byte as
// it was.
TEST(RedactWhole, MasksEveryValueAndKeepsTheRest) {
  std::string text = filler(3 * kMaxText);
  auto ws = internal::windows(text);
  std::vector<std::pair<size_t, std::string>> put = {
      {500, kCard}, {text.size() / 2, kMail}, {ws[0].end - 10, kIBAN}, {ws[1].ownTo - 5, kCard},
      {text.size() - 200, kMail}};
  for (const auto& [at, v] : put) text.replace(at, v.size() + 2, " " + v + " ");
  auto r = RedactWhole(text, Config{});
  ASSERT_TRUE(r.Whole);
  ASSERT_TRUE(r.R.Changed);
  for (const auto& v : {kCard, kMail, kIBAN}) EXPECT_EQ(r.R.Text.find(v), std::string::npos) << v;
  // Putting the values back where the markers are gives the text again.
  std::string back = r.R.Text;
  for (const auto& [name, v] : std::vector<std::pair<std::string, std::string>>{
           {"card", kCard}, {"email", kMail}, {"iban", kIBAN}}) {
    std::string marker = "[REDACTED:" + name + "]";
    for (size_t p = back.find(marker); p != std::string::npos; p = back.find(marker, p + v.size()))
      back.replace(p, marker.size(), v);
  }
  EXPECT_EQ(back, text);
  EXPECT_EQ(countOf(r.R.Hits, "card"), 1);
  // Nothing found: the text as it was, unchanged.
  std::string plain = filler(2 * kMaxText);
  auto none = RedactWhole(plain, Config{});
  EXPECT_FALSE(none.R.Changed);
  EXPECT_EQ(none.R.Text, plain);
}

}  // namespace
}  // namespace qvdetect
