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
  EXPECT_GE(given, 90);
  for (const auto& m : missed) ADD_FAILURE() << m;
}


// Chat screenshots whose own messages are white text on a coloured bubble
// (testdata/bubbles, made by render.sh there), with their degraded copies:
// every value tesseract reads on a picture as given the reader finds too, and
// it finds nearly every value drawn, where tesseract alone misses many on the
// degraded copies.
TEST(Renderings, WhiteTextOnColouredBubblesIsRead) {
  if (!base::LookPath("tesseract")) GTEST_SKIP() << "tesseract is not installed";
  auto engine = Open();
  ASSERT_TRUE(engine) << engine.error().What();
  const std::string dir = std::string(QV_SOURCE_DIR) + "/qvocr/testdata/bubbles/";
  std::vector<std::string> pictures;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    auto ext = e.path().extension();
    if (ext == ".png" || ext == ".jpg") pictures.push_back(e.path().filename());
  }
  std::sort(pictures.begin(), pictures.end());
  ASSERT_GE(pictures.size(), 48u);

  std::mutex mu;
  std::vector<std::string> missed, unread;
  int drawn = 0, byTesseract = 0, byReader = 0;
  std::atomic<size_t> next = 0;
  auto work = [&] {
    Reader r;
    r.Engine = *engine;
    r.ReadTimeout = std::chrono::seconds(120);
    for (size_t i; (i = next++) < pictures.size();) {
      const auto& name = pictures[i];
      auto as = base::ReadFile(dir + name.substr(0, name.rfind('.')) + ".given.txt");
      auto data = base::ReadFile(dir + name);
      ASSERT_TRUE(as && data) << name;
      auto want = found(*as);
      auto got = r.Read(name, "", *data);
      auto have = found(got.Text);
      std::lock_guard lk(mu);
      drawn += 2;  // a card and an IBAN on every picture
      byTesseract += static_cast<int>(want.size());
      byReader += static_cast<int>(have.size());
      for (const auto& n : want)
        if (!have.count(n)) missed.push_back(name + " " + n + ": " + got.Note + " " + got.Text);
      for (const char* n : {"card", "iban"})
        if (!have.count(n)) unread.push_back(name + " " + n);
    }
  };
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < std::max(cpus(), 2); i++) threads.emplace_back(work);
  }
  for (const auto& m : missed) ADD_FAILURE() << m;
  std::string left;
  for (const auto& u : unread) left += "\n  " + u;
  // At least 7 of every 8 values drawn.
  EXPECT_GE(byReader * 8, drawn * 7) << byReader << " of " << drawn << " read (tesseract alone " << byTesseract
                                     << "); not read:" << left;
}

}  // namespace
}  // namespace qvocr
