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

}  // namespace
}  // namespace qvocr
