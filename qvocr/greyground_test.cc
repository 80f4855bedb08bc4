// The reader with the real tesseract on screenshots of light boxes on mid-grey
// grounds and of lines a recogniser's layout takes for noise
// (testdata/greyground, made by render.sh there): a white dialog over a dimmed
// page at 125% and 150%, a white document page on a #808080 viewer ground, a
// checkout form whose card stands in a grey input box, and a mail with a TR
// IBAN. Every value plain tesseract reads on the picture as given (kept beside
// it as NAME.given.txt) the reader finds, and the painted copy, read again at
// its own size and enlarged twice, shows no piece of any of them. One test per
// kind of picture, so ctest spreads them; each picture is read and masked once.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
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

// Letters and digits only, lower-cased.
std::string reduced(std::string_view s) {
  std::string out;
  for (char c : s)
    if (std::isalnum(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

qvdetect::Config settings() {
  qvdetect::Config cfg;
  cfg.Enabled = {"iban", "card", "email", "tckn"};
  return cfg;
}

// The values render.sh draws, as their letters and digits.
const std::vector<std::string> drawn = {reduced("4111 1111 1111 1111"), reduced("TR33 0006 1005 1978 6457 8413 26"),
                                        reduced("10000000146"), reduced("deniz.kaya@example.com"),
                                        reduced("muhasebe@example.org")};
// What must not be legible of each: its letters and digits, but for the
// address whose local part is the name beside it ("Deniz Kaya"), which stays.
std::string secret(const std::string& v) { return v == drawn[3] ? v.substr(5) : v; }

// The drawn values a text holds as the detectors find them. An address
// counts by its domain (tesseract reads "deniz kaya@example.com" too); a
// number only as drawn, so a misreading that passes a check by chance is no
// value on the picture.
std::set<std::string> valuesIn(const std::string& text) {
  std::set<std::string> out;
  for (const auto& s : qvdetect::Spans(text, settings())) {
    const std::string v = reduced(text.substr(s.Start, s.End - s.Start));
    for (const auto& d : drawn)
      if (s.Name == "email" ? v.ends_with(d.substr(d.size() - 10)) : v == d) out.insert(d);
  }
  return out;
}

// The values of which a text shows a piece: eight letters and digits in a row.
std::set<std::string> piecesIn(const std::string& text, const std::set<std::string>& of) {
  const std::string r = reduced(text);
  std::set<std::string> out;
  for (const auto& v : of)
    for (size_t i = 0; i + 8 <= secret(v).size(); i++)
      if (r.find(secret(v).substr(i, 8)) != std::string::npos) {
        out.insert(v);
        break;
      }
  return out;
}

struct Kind {
  std::string name, prefix;
  size_t pictures;  // how many render.sh draws of this kind
  // How many values tesseract reads on them as given, at least: else the
  // pictures no longer show what the test is about.
  int given;
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class GreyGround : public testing::TestWithParam<Kind> {};

TEST_P(GreyGround, ValuesTesseractReadsAreFoundAndNoneLeftLegibleWhenPainted) {
  if (!base::LookPath("tesseract")) GTEST_SKIP() << "tesseract is not installed";
  const Kind& kind = GetParam();
  auto engine = Open();
  ASSERT_TRUE(engine) << engine.error().What();
  auto* boxed = dynamic_cast<Boxed*>(engine->get());
  ASSERT_TRUE(boxed);
  const std::string dir = std::string(QV_SOURCE_DIR) + "/qvocr/testdata/greyground/";
  std::vector<std::string> pictures;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".png" && e.path().filename().string().starts_with(kind.prefix))
      pictures.push_back(e.path().filename());
  std::sort(pictures.begin(), pictures.end());
  ASSERT_EQ(pictures.size(), kind.pictures);

  std::mutex mu;
  std::vector<std::string> faults;
  int given = 0;
  std::atomic<size_t> next = 0;
  auto work = [&] {
    // A reader of its own (a reader reads one picture at a time) with ample
    // time: what is found and painted is the point here, not speed.
    Reader r;
    r.Engine = *engine;
    r.ReadTimeout = std::chrono::seconds(120);
    r.CoverTimeout = std::chrono::seconds(300);
    for (size_t i; (i = next++) < pictures.size();) {
      const auto& name = pictures[i];
      std::vector<std::string> bad;
      auto as = base::ReadFile(dir + name.substr(0, name.rfind('.')) + ".given.txt");
      auto data = base::ReadFile(dir + name);
      std::set<std::string> want;
      if (!as || !data) {
        bad.push_back("fixture missing");
      } else {
        want = valuesIn(*as);
        // An address tesseract reads with a look-alike for its "@" counts too.
        for (const auto& v : valuesIn(Repair(*as)))
          if (v.find("example") != std::string::npos) want.insert(v);
        auto got = r.Read(name, "", *data);
        const auto have = valuesIn(got.Text);
        for (const auto& v : want)
          if (!have.count(v)) bad.push_back("read missed " + v + ": " + got.Note + " " + got.Text);
        if (!want.empty()) {
          auto m = r.Cover(name, "", *data, settings());
          if (m.Picture.empty() || !m.Why.empty()) {
            bad.push_back("not painted: " + m.Why);
          } else {
            for (int scale : {1, 2}) {
              auto p = PrepareAt(m.Picture, scale);
              if (!p) {
                bad.push_back("painted copy not prepared: " + p.error().What());
                continue;
              }
              auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(120));
              auto words = boxed->Words(ctx, *p);
              if (!words) {
                bad.push_back("painted copy not read: " + words.error().What());
                continue;
              }
              const std::string text = Repair(Join(*words).Text);
              for (const auto& v : piecesIn(text, want))
                bad.push_back("painted copy at scale " + std::to_string(scale) + " shows " + v + " in " + text);
            }
          }
        }
      }
      std::lock_guard lk(mu);
      given += static_cast<int>(want.size());
      for (const auto& b : bad) faults.push_back(name + ": " + b);
    }
  };
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < std::max(cpus(), 2); i++) threads.emplace_back(work);
  }
  EXPECT_GE(given, kind.given);
  for (const auto& f : faults) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(Kinds, GreyGround,
                         testing::Values(Kind{"DialogAt125", "dialog125-", 2, 8}, Kind{"DialogAt150", "dialog150-", 2, 8},
                                         Kind{"PageOnGreyViewer", "viewer-", 2, 4},
                                         Kind{"CheckoutCardInGreyBox", "checkout-", 4, 7},
                                         Kind{"MailWithIBAN", "mail-", 3, 9}),
                         [](const testing::TestParamInfo<Kind>& i) { return i.param.name; });

}  // namespace
}  // namespace qvocr
