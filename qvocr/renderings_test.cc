// The reader with the real tesseract on screenshots drawn by Chromium
// (testdata/renderings, made by render.sh there): every card and IBAN that
// tesseract reads on the picture as given, with the reader's own command line
// (kept beside each picture as NAME.given.txt), the reader finds too.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "qvocr/reader.h"
#include "qvocr/testutil.h"

namespace qvocr {
namespace {

std::set<std::string> found(const std::string& text) {
  qvdetect::Config cfg;
  cfg.Enabled = {"iban", "card"};
  std::set<std::string> names;
  for (const auto& h : qvdetect::Scan(text, cfg)) names.insert(h.Name);
  return names;
}

TEST(Renderings, ReaderFindsWhatTesseractReadsAsGiven) {
  if (!base::LookPath("tesseract")) GTEST_SKIP() << "tesseract is not installed";
  auto engine = Open();
  ASSERT_TRUE(engine) << engine.error().What();
  const std::string dir = std::string(QV_SOURCE_DIR) + "/qvocr/testdata/renderings/";
  std::vector<std::string> pictures;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    auto ext = e.path().extension();
    if (ext == ".png" || ext == ".gif") pictures.push_back(e.path().filename());
  }
  std::sort(pictures.begin(), pictures.end());
  ASSERT_GE(pictures.size(), 50u);

  std::mutex mu;
  std::vector<std::string> missed;
  int given = 0;
  std::atomic<size_t> next = 0;
  auto work = [&] {
    // One reader per thread: a reader reads one picture at a time.
    Reader r;
    r.Engine = *engine;
    r.ReadTimeout = std::chrono::seconds(120);  // recall is the point here, not speed
    for (size_t i; (i = next++) < pictures.size();) {
      const auto& name = pictures[i];
      auto as = base::ReadFile(dir + name.substr(0, name.rfind('.')) + ".given.txt");
      auto data = base::ReadFile(dir + name);
      ASSERT_TRUE(as && data) << name;
      auto want = found(*as);
      auto got = r.Read(name, "", *data);
      auto have = found(got.Text);
      std::lock_guard lk(mu);
      for (const auto& n : want) {
        given++;
        if (!have.count(n)) missed.push_back(name + " " + n + ": " + got.Note + " " + got.Text);
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < std::max(cpus(), 2); i++) threads.emplace_back(work);
  }
  EXPECT_GE(given, 70);
  for (const auto& m : missed) ADD_FAILURE() << m;
}

// Forms, banking panels, mail headers and chat bubbles (testdata/forms, made
// by render.sh there), as given and degraded: every card, IBAN, address and
// identity number tesseract reads on the picture as given, the reader finds,
// where it stands beside labels, neighbours and dates; masking hands the
// picture back painted, and the copy read again at scale 1 and 2 shows none
// of them.
TEST(Renderings, FormsReadAndPaintedAsTesseractReadsThem) {
  if (!base::LookPath("tesseract")) GTEST_SKIP() << "tesseract is not installed";
  auto engine = Open();
  ASSERT_TRUE(engine) << engine.error().What();
  const std::string dir = std::string(QV_SOURCE_DIR) + "/qvocr/testdata/forms/";
  std::vector<std::string> pictures;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    auto ext = e.path().extension();
    if (ext == ".png" || ext == ".jpg") pictures.push_back(e.path().filename());
  }
  std::sort(pictures.begin(), pictures.end());
  ASSERT_GE(pictures.size(), 40u);
  qvdetect::Config cfg;
  cfg.Enabled = {"iban", "card", "email", "tckn"};
  auto names = [&](const std::string& text) {
    std::set<std::string> out;
    for (const auto& h : qvdetect::Scan(text, cfg)) out.insert(h.Name);
    return out;
  };

  std::mutex mu;
  std::vector<std::string> faults;
  int given = 0;
  std::atomic<size_t> next = 0;
  auto work = [&] {
    Reader r;
    r.Engine = *engine;
    r.ReadTimeout = std::chrono::seconds(120);  // what is found is the point here, not speed
    r.CoverTimeout = std::chrono::seconds(300);
    auto* boxed = dynamic_cast<Boxed*>(r.Engine.get());
    for (size_t i; (i = next++) < pictures.size();) {
      const auto& name = pictures[i];
      auto as = base::ReadFile(dir + name.substr(0, name.rfind('.')) + ".given.txt");
      auto data = base::ReadFile(dir + name);
      ASSERT_TRUE(as && data) << name;
      auto want = names(*as);
      // An address tesseract itself reads with a look-alike for its "@" counts
      // as read too.
      if (names(Repair(*as)).count("email")) want.insert("email");
      auto got = r.Read(name, "", *data);
      auto have = names(got.Text);
      std::vector<std::string> bad;
      for (const auto& n : want)
        if (!have.count(n)) bad.push_back("read missed " + n + ": " + got.Text);
      if (!want.empty()) {
        auto m = r.Cover(name, "", *data, cfg);
        if (m.Picture.empty()) {
          bad.push_back("not painted: " + m.Why);
        } else {
          for (int scale : {1, 2}) {
            auto p = PrepareAt(m.Picture, scale);
            ASSERT_TRUE(p) << name;
            auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(120));
            auto words = boxed->Words(ctx, *p);
            ASSERT_TRUE(words) << name << ": " << words.error().What();
            std::string text = Repair(Join(*words).Text);
            for (const auto& n : names(text))
              if (want.count(n))
                bad.push_back("still legible at scale " + std::to_string(scale) + ": " + n + " in " + text);
          }
        }
      }
      std::lock_guard lk(mu);
      given += static_cast<int>(want.size());
      for (const auto& b : bad) faults.push_back(name + " " + b);
    }
  };
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < std::max(cpus(), 2); i++) threads.emplace_back(work);
  }
  EXPECT_GE(given, 70);
  for (const auto& f : faults) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace qvocr
