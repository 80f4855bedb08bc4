// Masking with the real tesseract, on screenshots of a chat page rendered by
// Chromium (testdata/masking/render.sh): every value the detector settings
// find, a custom pattern's among them, is painted, and the copy handed back,
// read afresh at scale 1 and 2, shows none of them.

#include <gtest/gtest.h>

#include "base/process.h"
#include "qvocr/reader.h"
#include "qvocr/testutil.h"

namespace qvocr {
namespace {

using test::fixture;

qvdetect::Config withDoorCode() {
  qvdetect::Config cfg;
  cfg.Custom = {{"door code", "BLUEFALCON-[0-9]{4}"}};
  return cfg;
}

std::vector<std::string> names(const std::vector<qvdetect::Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.Name);
  std::sort(out.begin(), out.end());
  return out;
}

std::string kindOf(const std::string& bytes) {
  if (bytes.starts_with("\x89PNG")) return "image/png";
  if (bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (bytes.starts_with("GIF8")) return "image/gif";
  return "?";
}

TEST(TesseractMasking, ChromiumScreenshotsReadCleanAfterMasking) {
  if (!base::LookPath("tesseract")) GTEST_SKIP() << "tesseract is not installed";
  auto reader = NewReader({});
  ASSERT_TRUE(reader) << reader.error().What();
  auto* boxed = dynamic_cast<Boxed*>((*reader)->Engine.get());
  ASSERT_NE(boxed, nullptr);
  // What is read and painted is the point here; a slow or sanitised build on a
  // busy machine must not run out of the product's time limits.
  (*reader)->ReadTimeout = std::chrono::seconds(120);
  (*reader)->CoverTimeout = std::chrono::seconds(300);
  const auto cfg = withDoorCode();
  const std::vector<std::string> values = {"card", "door code", "email", "iban"};

  // What the reading must find: what tesseract reads on the picture as given.
  // On the palette GIF it reads the address's "@" as "G" itself.
  const std::vector<std::string> noEmail = {"card", "door code", "iban"};
  struct Case {
    std::string file, type;
    std::vector<std::string> read;
  } cases[] = {
      {"chat-liberation-sans.png", "image/png", values},
      {"chat-noto-sans.png", "image/png", values},
      {"chat-dejavu-sans.png", "", values},
      {"chat-liberation-sans.jpg", "image/jpeg", values},
      {"chat-noto-sans.gif", "image/gif", noEmail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto pic = fixture("masking/" + c.file);
    ASSERT_FALSE(pic.empty());
    auto r = (*reader)->Read(c.file, c.type, pic);
    EXPECT_EQ(names(qvdetect::Scan(r.Text, cfg)), c.read) << r.Text;

    auto m = (*reader)->Cover(c.file, c.type, pic, cfg);
    ASSERT_EQ(m.Why, "");
    ASSERT_FALSE(m.Picture.empty());
    EXPECT_EQ(names(m.Findings), c.read);
    // Written as what the page will call it.
    EXPECT_EQ(kindOf(m.Picture), c.type.empty() ? "image/png" : c.type);

    for (int scale : {1, 2}) {
      auto p = PrepareAt(m.Picture, scale);
      ASSERT_TRUE(p) << p.error().What();
      auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(120));
      auto words = boxed->Words(ctx, *p);
      ASSERT_TRUE(words) << words.error().What();
      std::string text = Repair(Join(*words).Text);
      EXPECT_EQ(names(qvdetect::Scan(text, cfg)), std::vector<std::string>{}) << "scale " << scale << ": " << text;
      for (const char* part : {"4539", "6467", "TR33", "8413", "yilmaz", "BLUEFALCON", "4821"})
        EXPECT_EQ(text.find(part), std::string::npos) << "scale " << scale << ": " << part << " in " << text;
    }
  }
}

}  // namespace
}  // namespace qvocr
