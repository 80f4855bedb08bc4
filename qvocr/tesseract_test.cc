// The reader with the real tesseract, on pictures drawn by ImageMagick. Slow,
// so grouped: one reader, every fixture read, masked and the mask read again.

#include <gtest/gtest.h>

#include "base/process.h"
#include "qvocr/reader.h"
#include "qvocr/testutil.h"

namespace qvocr {
namespace {

using test::fixture;

std::vector<std::string> found(const std::string& text) {
  qvdetect::Config cfg;
  cfg.Enabled = {"iban", "card", "tckn"};
  std::vector<std::string> names;
  for (const auto& h : qvdetect::Scan(text, cfg)) names.push_back(h.Name);
  return names;
}

TEST(Tesseract, ReadMaskAndReadAgain) {
  if (!base::LookPath("tesseract")) GTEST_SKIP() << "tesseract is not installed";
  auto reader = NewReader({});
  ASSERT_TRUE(reader) << reader.error().What();
  EXPECT_EQ((*reader)->Engine->Name(), "tesseract");
  // What is read and painted is the point here, not the product's time limits,
  // which a sanitised build on a busy machine can outrun.
  (*reader)->ReadTimeout = std::chrono::seconds(120);
  (*reader)->CoverTimeout = std::chrono::seconds(300);

  struct Case {
    std::string file;
    std::vector<std::string> want;
    std::string note;
    bool mask;
  } cases[] = {
      {"values-light.png", {"iban", "card"}, "", true},
      {"values-dark.png", {"iban", "card"},
       "the picture was light text on a dark ground and was turned over before it was read", true},
      {"tckn-letter.png", {"tckn"}, "", true},
      {"values-light.jpg", {"iban", "card"}, "", false},
      {"values-light.gif", {"iban", "card"}, "", false},
  };
  for (const auto& c : cases) {
    auto pic = fixture(c.file);
    auto r = (*reader)->Read(c.file, "image/png", pic);
    EXPECT_FALSE(r.Err) << c.file;
    EXPECT_EQ(r.Note, c.note) << c.file;
    EXPECT_EQ(found(r.Text), c.want) << c.file << ": " << r.Text;
    if (!c.mask) continue;
    auto m = (*reader)->Cover(c.file, "image/png", pic);
    EXPECT_EQ(m.Why, "") << c.file;
    ASSERT_FALSE(m.Picture.empty()) << c.file;
    EXPECT_GT(m.Places, 0) << c.file;
    std::vector<std::string> first;
    for (const auto& h : m.Findings) first.push_back(h.Name);
    for (const auto& name : c.want) EXPECT_NE(std::find(first.begin(), first.end(), name), first.end()) << c.file;
    // Nothing of any value is legible on the painted copy.
    auto again = (*reader)->Read("masked.png", "image/png", m.Picture);
    EXPECT_EQ(found(again.Text), std::vector<std::string>{}) << c.file << ": " << again.Text;
    EXPECT_EQ(again.Text.find("4539"), std::string::npos) << again.Text;
  }
  auto none = (*reader)->Read("n.png", "image/png", fixture("notext.png"));
  EXPECT_EQ(none.Note, "this picture does not look like text, so it was not read");
}

}  // namespace
}  // namespace qvocr
