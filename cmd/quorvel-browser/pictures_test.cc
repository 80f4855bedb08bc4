// A screenshot through the page decider with the real picture reader
// (tesseract) behind a scripted agent core: refused under a blocking rule,
// handed back painted under a redacting one, and the painted copy reads clean;
// also when the recogniser's first test at start-up ran past its time.

#include "cmd/quorvel-browser/pictures.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "qvocr/testutil.h"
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
  auto reader = newPictureReader(recognition(base::Context::Background()), {});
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
  auto reader = newPictureReader(recognition(base::Context::Background()), {});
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

// The row the decider filed last for an upload.
tessarybridge::testing::Call uploadRow(Rig& rig) {
  tessarybridge::testing::Call row;
  for (auto& c : rig.core->takeCalls())
    if ((c.op == "Handle" || c.op == "Record") && c.req.Kind == "upload") row = std::move(c);
  return row;
}

// An agent started on a busy machine: tesseract's first test runs past its
// time. The decider still gets a reader; the card screenshot that comes next
// has tesseract tested again within its own time, is read and is refused
// under a blocking rule, and its row says reading came back; the next
// picture's row does not. Without tesseract there is no reader, as before.
TEST(Pictures, SlowFirstTestThenACardScreenshotIsRead) {
  auto real = base::LookPath("tesseract");
  if (!real) GTEST_SKIP() << "tesseract is not installed";
  auto shot = base::ReadFile(std::string(QV_SOURCE_DIR) + "/qvocr/testdata/values-light.png");
  ASSERT_TRUE(shot);
  qvocr::test::tempDir bin;
  // The stand-in sleeps past the limit on its first run, then is tesseract.
  bin.program("tesseract", "if [ ! -e " + bin.file("slept") + " ]; then : > " + bin.file("slept") +
                               "; /bin/sleep 60; fi\nexec " + *real + " \"$@\"\n");
  std::mutex mu;
  std::string logged;
  qvocr::Finder::Options o;
  o.Limit = std::chrono::seconds(4);
  o.FirstPause = std::chrono::hours(1);  // only the picture tests again here
  o.PictureWait = std::chrono::seconds(8);
  o.Log = [&](const std::string& s) {
    std::lock_guard lk(mu);
    logged += s + "\n";
  };
  auto ctx = base::Context::Background().Child();
  std::shared_ptr<qvocr::Finder> f;
  {
    qvocr::test::scopedEnv path("PATH", bin.path);
    f = qvocr::Finder::Start(ctx, o);
  }
  ASSERT_EQ(f->Now(), qvocr::Finder::State::Unknown);
  auto reader = newPictureReader(f, {});
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->Name(), "");

  Rig rig;
  rig.d->Images = reader;
  rig.core->script = [](const std::string&, const tessaryagent::Request& r) {
    if (r.Hits.empty()) return decision("allow");
    return decision("block", tessarypolicy::DetectorNames(r.Hits), "", "Chat");
  };
  std::pair<tessarydom::Verdict, std::string> sealed;
  {
    qvocr::test::scopedEnv path("PATH", bin.path);
    sealed = sealPicture(rig, "shot.png", "image/png", *shot);
  }
  auto& [s, xfer] = sealed;
  ASSERT_FALSE(xfer.empty());
  EXPECT_EQ(s.Effect, "block") << s.Message;
  EXPECT_TRUE(s.Files.empty());
  EXPECT_FALSE(s.Found.empty());
  EXPECT_EQ(reader->Name(), "tesseract");
  EXPECT_EQ(f->Tests(), 2);
  {
    std::lock_guard lk(mu);
    EXPECT_NE(logged.find("text recognition answered after 1 test(s)"), std::string::npos) << logged;
  }
  const std::string cameBack =
      "This is the first picture read since text recognition on this machine answered, after 1 test that ran past "
      "its time while the machine was busy.";
  auto first = uploadRow(rig);
  EXPECT_EQ(first.op, "Handle");
  EXPECT_FALSE(first.req.Hits.empty());
  EXPECT_EQ(first.req.Did, cameBack);

  // The next picture is read as any other: its row says nothing of it.
  auto letter = base::ReadFile(std::string(QV_SOURCE_DIR) + "/qvocr/testdata/tckn-letter.png");
  ASSERT_TRUE(letter);
  sealPicture(rig, "letter.png", "image/png", *letter);
  auto next = uploadRow(rig);
  EXPECT_FALSE(next.op.empty());
  EXPECT_FALSE(next.req.Text.empty()) << "the second picture was not read";
  EXPECT_EQ(next.req.Did, "");
  EXPECT_EQ(f->Tests(), 2);
  ctx.Cancel();

  qvocr::test::tempDir empty;
  qvocr::test::scopedEnv path("PATH", empty.path);
  auto none = qvocr::Finder::Start(base::Context::Background(), o);
  EXPECT_EQ(none->Now(), qvocr::Finder::State::Absent);
  EXPECT_EQ(newPictureReader(none, {}), nullptr);
}

}  // namespace
}  // namespace qvmain
