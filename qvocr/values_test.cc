// The reader with the real tesseract on pictures whose values sit on lines a
// reading can misread and a second reading reads whole (testdata/values, made
// by render.sh there): a dense statement page drawn from a PDF at full HD with
// six IBANs, a dark chat with an address and a Stripe key, and a forwarded
// dark notebook page with a card. Every value is found. One test per picture,
// so ctest spreads them; each picture is read once.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/fs.h"
#include "base/process.h"
#include "qvocr/reader.h"
#include "qvocr/testutil.h"

namespace qvocr {
namespace {

struct Values {
  std::string name, file;
  std::map<std::string, int> want;  // detector: distinct values
};

void PrintTo(const Values& v, std::ostream* os) { *os << v.name; }

// A test picture read with ample time (what is found is the point here, not
// speed): its text, the reader's note, and the distinct values per detector.
struct Reading {
  std::string text, note;
  std::map<std::string, int> have;
};

base::Result<Reading> readPicture(const std::string& dir, const std::string& file) {
  auto engine = Open();
  if (!engine) return std::unexpected(engine.error());
  auto data = base::ReadFile(std::string(QV_SOURCE_DIR) + "/qvocr/testdata/" + dir + "/" + file);
  if (!data) return std::unexpected(data.error());
  Reader r;
  r.Engine = *engine;
  r.ReadTimeout = std::chrono::seconds(120);
  auto got = r.Read(file, "", *data);
  Reading out{got.Text, got.Note, {}};
  for (const auto& h : qvdetect::Scan(got.Text, qvdetect::Config{})) out.have[h.Name] = h.Count;
  return out;
}

class Found : public testing::TestWithParam<Values> {};

TEST_P(Found, EveryValueIsRead) {
  if (!base::LookPath("tesseract")) GTEST_SKIP() << "tesseract is not installed";
  const Values& v = GetParam();
  auto got = readPicture("values", v.file);
  ASSERT_TRUE(got) << got.error().What();
  std::map<std::string, int> have;
  for (const auto& [name, n] : got->have)
    if (v.want.count(name)) have[name] = n;
  EXPECT_EQ(have, v.want) << got->note << " " << got->text;
}

INSTANTIATE_TEST_SUITE_P(Kinds, Found,
                         testing::Values(Values{"DenseStatement", "statement.png", {{"iban", 6}}},
                                         Values{"DarkChat", "chat-dark.png", {{"email", 1}, {"Stripe key", 1}}},
                                         Values{"ForwardedDarkNotebook", "notebook-dark.fwd.jpg", {{"card", 1}}}),
                         [](const testing::TestParamInfo<Values>& i) { return i.param.name; });


// Screenshots whose values an earlier reader found and a later one lost, and
// one on which a reading made a value that is not in the picture
// (testdata/readbefore): every value read before is found again, and the
// phone number a reading joined into digits makes no tax number.
struct Regression {
  std::string name, file;
  std::map<std::string, int> least;  // detector: at least these many values
  std::vector<std::string> none;     // detectors that must find nothing
  std::map<std::string, int> most = {};  // detector: at most these many (decoys beside the values)
};

void PrintTo(const Regression& v, std::ostream* os) { *os << v.name; }

class ReadBefore : public testing::TestWithParam<Regression> {};

TEST_P(ReadBefore, ValuesKeptAndNoneMadeUp) {
  if (!base::LookPath("tesseract")) GTEST_SKIP() << "tesseract is not installed";
  const Regression& v = GetParam();
  auto got = readPicture("readbefore", v.file);
  ASSERT_TRUE(got) << got.error().What();
  auto& have = got->have;
  for (const auto& [name, n] : v.least) EXPECT_GE(have[name], n) << name << ": " << got->note << " " << got->text;
  for (const auto& name : v.none) EXPECT_EQ(have[name], 0) << name << ": " << got->text;
  for (const auto& [name, n] : v.most) EXPECT_LE(have[name], n) << name << ": " << got->text;
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, ReadBefore,
    testing::Values(Regression{"DenseStatement", "statement-pdf-page.png", {{"iban", 3}}, {}},
                    Regression{"DarkChat", "dark-chat-code.png", {{"email", 1}, {"Stripe key", 1}}, {}},
                    Regression{"ForwardedDarkNotebook", "dark-notebook-forwarded.jpg", {{"card", 8}}, {}},
                    Regression{"ForwardedMailWithPhone", "forwarded-mail-phone.jpg", {{"email", 2}, {"iban", 1}},
                               {"vkn", "card"}, {{"iban", 1}}}),
    [](const testing::TestParamInfo<Regression>& i) { return i.param.name; });

}  // namespace
}  // namespace qvocr
