// A screenshot through the page decider with the real picture reader
// (tesseract) behind a scripted agent core: refused under a blocking rule,
// handed back painted under a redacting one, and the painted copy reads clean.

#include "cmd/quorvel-browser/pictures.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "tessarybridge/domtest.h"

namespace qvmain {
namespace {

using tessarybridge::testing::decision;
using tessarybridge::testing::Rig;
using tessarydom::Ask;
using tessarydom::AskFile;

std::vector<std::string> values(const std::string& text) {
  qvdetect::Config cfg;
  cfg.Enabled = {"card", "iban"};
  std::vector<std::string> names;
  for (const auto& h : qvdetect::Scan(text, cfg)) names.push_back(h.Name);
  return names;
}

// Uploads one picture through a transfer (announce, one piece, seal) and
// gives the seal's verdict and the transfer id.
std::pair<tessarydom::Verdict, std::string> sealPicture(Rig& rig, const std::string& name, const std::string& type,
                                                        const std::string& bytes) {
  Ask a;
  a.ID = 7;
  a.Kind = "upload";
  a.URL = "https://chat.example.com/c/abcdef123456";
  a.Files = {AskFile{.Name = name, .Type = type, .Size = static_cast<int64_t>(bytes.size()), .Role = "image"}};
  a.Bytes = static_cast<int64_t>(bytes.size());
  a.Holdable = true;
  auto v = rig.decide(a);
  EXPECT_FALSE(v.Xfer.empty());
  Ask piece;
  piece.Kind = "chunk";
  piece.Xfer = v.Xfer;
  piece.Last = true;
  piece.Data = base::Base64Encode(bytes);
  rig.decide(piece);
  Ask seal;
  seal.ID = 8;
  seal.Kind = "xfer-seal";
  seal.Xfer = v.Xfer;
  return {rig.decide(seal), v.Xfer};
}

TEST(Pictures, ScreenshotThroughThePageDecider) {
  if (!base::LookPath("tesseract")) GTEST_SKIP() << "tesseract is not installed";
  auto reader = newPictureReader({});
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->Name(), "tesseract");
  auto shot = base::ReadFile(std::string(QV_SOURCE_DIR) + "/qvocr/testdata/values-light.png");
  ASSERT_TRUE(shot);

  for (std::string effect : {"block", "redact"}) {
    SCOPED_TRACE(effect);
    Rig rig;
    rig.d->Images = reader;
    rig.core->script = [effect](const std::string&, const tessaryagent::Request& r) {
      if (r.Hits.empty()) return decision("allow");
      return decision(effect, tessarypolicy::DetectorNames(r.Hits), "", "Chat");
    };
    auto [s, xfer] = sealPicture(rig, "shot.png", "image/png", *shot);
    ASSERT_FALSE(xfer.empty());
    EXPECT_EQ(s.Effect, effect);
    if (effect == "block") {
      EXPECT_TRUE(s.Files.empty());
      continue;
    }
    ASSERT_EQ(s.Files.size(), 1u);
    std::string copy = s.Files[0].Data;
    if (s.Files[0].Parts > 0) {
      copy.clear();
      for (int i = 0; i < s.Files[0].Parts; i++) {
        Ask p;
        p.ID = 9 + i;
        p.Kind = "xfer-part";
        p.Xfer = xfer;
        p.Seq = i;
        copy += rig.decide(p).Data;
      }
    }
    auto painted = base::Base64Decode(copy);
    ASSERT_TRUE(painted);
    ASSERT_NE(*painted, *shot);
    // tesseract, asked afresh, finds no value on the painted copy.
    auto again = reader->Read("painted.png", "image/png", *painted);
    ASSERT_TRUE(again);
    EXPECT_EQ(values(again->Text), std::vector<std::string>{}) << again->Text;
    EXPECT_EQ(again->Text.find("4539"), std::string::npos) << again->Text;
  }
}

// A JPEG screenshot of a chat page (Chromium) with a card number and a door
// code that only the policy's custom pattern finds, under a redacting rule:
// both are painted, and the copy handed back is a JPEG, as its name and type say.
TEST(Pictures, CustomPatternBesideACardInAJPEG) {
  if (!base::LookPath("tesseract")) GTEST_SKIP() << "tesseract is not installed";
  // The reader is made with the start-up settings, which know no door codes.
  auto reader = newPictureReader({});
  ASSERT_TRUE(reader);
  auto shot = base::ReadFile(std::string(QV_SOURCE_DIR) + "/qvocr/testdata/masking/chat-liberation-sans.jpg");
  ASSERT_TRUE(shot);
  qvdetect::Config policy;
  policy.Custom = {{"door code", "BLUEFALCON-[0-9]{4}"}};

  Rig rig;
  rig.d->Images = reader;
  rig.d->DetectConfig = [policy] { return policy; };
  rig.core->script = [](const std::string&, const tessaryagent::Request& r) {
    if (r.Hits.empty()) return decision("allow");
    return decision("redact", tessarypolicy::DetectorNames(r.Hits), "", "Chat");
  };
  auto [s, xfer] = sealPicture(rig, "chat.jpg", "image/jpeg", *shot);
  ASSERT_FALSE(xfer.empty());
  ASSERT_EQ(s.Effect, "redact") << s.Message;
  EXPECT_NE(std::find(s.Found.begin(), s.Found.end(), "door code"), s.Found.end());
  ASSERT_EQ(s.Files.size(), 1u);
  ASSERT_EQ(s.Files[0].Parts, 0);
  auto painted = base::Base64Decode(s.Files[0].Data);
  ASSERT_TRUE(painted);
  EXPECT_TRUE(painted->starts_with("\xff\xd8\xff")) << "not a JPEG";
  auto again = reader->Read("chat.jpg", "image/jpeg", *painted);
  ASSERT_TRUE(again);
  EXPECT_EQ(qvdetect::Scan(again->Text, policy).size(), 0u) << again->Text;
  for (const char* part : {"4539", "6467", "BLUEFALCON", "4821"})
    EXPECT_EQ(again->Text.find(part), std::string::npos) << part << " in " << again->Text;
}

}  // namespace
}  // namespace qvmain
