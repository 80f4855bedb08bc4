// The reader with the real tesseract on screenshots drawn by Chromium
// (testdata/renderings, made by render.sh there): every card and IBAN that
// tesseract reads on the picture as given, with the reader's own command line
// (kept beside each picture as NAME.given.txt), the reader finds too.

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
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

// The pictures of a renderings folder with one of the endings, sorted.
std::vector<std::string> picturesIn(const std::string& dir, std::initializer_list<std::string_view> exts) {
  std::vector<std::string> pictures;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const auto ext = e.path().extension().string();
    if (std::find(exts.begin(), exts.end(), ext) != exts.end()) pictures.push_back(e.path().filename());
  }
  std::sort(pictures.begin(), pictures.end());
  return pictures;
}

// Hands each picture, with what plain tesseract read on it as given
// (NAME.given.txt beside it), to fn on a few threads at once. Each thread has
// a reader of its own (a reader reads one picture at a time) with ample time:
// what is found is the point here, not speed.
template <class Fn>
void eachPicture(const std::shared_ptr<Engine>& engine, const std::string& dir,
                 const std::vector<std::string>& pictures, Fn fn) {
  std::atomic<size_t> next = 0;
  auto work = [&] {
    Reader r;
    r.Engine = engine;
    r.ReadTimeout = std::chrono::seconds(120);
    r.CoverTimeout = std::chrono::seconds(300);
    for (size_t i; (i = next++) < pictures.size();) {
      const auto& name = pictures[i];
      auto as = base::ReadFile(dir + name.substr(0, name.rfind('.')) + ".given.txt");
      auto data = base::ReadFile(dir + name);
      ASSERT_TRUE(as && data) << name;
      fn(r, name, *as, *data);
    }
  };
  std::vector<std::jthread> threads;
  for (int i = 0; i < std::max(cpus(), 2); i++) threads.emplace_back(work);
}

// One test for each font the crops are drawn in, and one for the other
// pictures, so the sweep is spread over several tests.
struct GivenCase {
  std::string name;
  std::string prefix;  // what the pictures' names begin with; empty: those of no case's prefix
  size_t pictures;
  int given;           // the values plain tesseract reads on them, together
};
void PrintTo(const GivenCase& c, std::ostream* os) { *os << c.name; }

class AsGiven : public testing::TestWithParam<GivenCase> {};

TEST_P(AsGiven, ReaderFindsWhatTesseractReadsAsGiven) {
  if (!base::LookPath("tesseract")) GTEST_SKIP() << "tesseract is not installed";
  auto engine = Open();
  ASSERT_TRUE(engine) << engine.error().What();
  const GivenCase& c = GetParam();
  const std::string dir = std::string(QV_SOURCE_DIR) + "/qvocr/testdata/renderings/";
  std::vector<std::string> pictures;
  for (const auto& name : picturesIn(dir, {".png", ".gif"}))
    if (c.prefix.empty() ? !name.starts_with("crop-") : name.starts_with(c.prefix)) pictures.push_back(name);
  ASSERT_EQ(pictures.size(), c.pictures);

  std::mutex mu;
  std::vector<std::string> missed;
  int given = 0;
  eachPicture(*engine, dir, pictures, [&](Reader& r, const std::string& name, const std::string& as,
                                          const std::string& data) {
    auto want = found(as);
    auto got = r.Read(name, "", data);
    auto have = found(got.Text);
    std::lock_guard lk(mu);
    for (const auto& n : want) {
      given++;
      if (!have.count(n)) missed.push_back(name + " " + n + ": " + got.Note + " " + got.Text);
    }
  });
  EXPECT_GE(given, c.given);
  for (const auto& m : missed) ADD_FAILURE() << m;
}

INSTANTIATE_TEST_SUITE_P(Renderings, AsGiven,
                         testing::Values(GivenCase{"crop_dejavu", "crop-dejavu-", 12, 21},
                                         GivenCase{"crop_liberation", "crop-liberation-", 12, 21},
                                         GivenCase{"crop_nimbus", "crop-nimbus-", 12, 22},
                                         GivenCase{"crop_noto", "crop-noto-", 12, 21},
                                         GivenCase{"pages", "", 6, 8}),
                         [](const testing::TestParamInfo<GivenCase>& i) { return i.param.name; });

// Forms, banking panels, mail headers and chat bubbles (testdata/forms, made
// by render.sh there), as given and degraded: every card, IBAN, address and
// identity number tesseract reads on the picture as given, the reader finds,
// where it stands beside labels, neighbours and dates; masking hands the
// picture back painted, and the copy read again at scale 1 and 2 shows none
// of them. One test for each kind of page and each way it was degraded, so
// the sweep is spread over several tests.
struct FormsCase {
  std::string kind;       // what the file name begins with
  std::string degraded;   // what its name ends with before the extension: "" (as drawn), "-75", "-blur", "-q65"
  size_t pictures;        // how many render.sh drew of it
  int given;              // the values plain tesseract reads on them, together
};
void PrintTo(const FormsCase& c, std::ostream* os) { *os << c.kind << c.degraded; }

class Forms : public testing::TestWithParam<FormsCase> {};

// The pictures of the folder of one kind, degraded one way.
std::vector<std::string> formsOf(const std::string& dir, const FormsCase& c) {
  std::vector<std::string> out;
  for (const auto& name : picturesIn(dir, {".png", ".jpg"})) {
    if (!name.starts_with(c.kind + "-")) continue;
    const std::string stem = name.substr(0, name.rfind('.'));
    std::string way;
    for (const char* d : {"-75", "-blur", "-q65"})
      if (stem.ends_with(d)) way = d;
    if (way == c.degraded) out.push_back(name);
  }
  return out;
}

TEST_P(Forms, ReadAndPaintedAsTesseractReadsThem) {
  if (!base::LookPath("tesseract")) GTEST_SKIP() << "tesseract is not installed";
  auto engine = Open();
  ASSERT_TRUE(engine) << engine.error().What();
  const FormsCase& c = GetParam();
  // QV_FORMS_DIR points the test at a wider sweep made with render.sh and SPECS.
  const char* other = std::getenv("QV_FORMS_DIR");
  const std::string dir = other ? std::string(other) + "/" : std::string(QV_SOURCE_DIR) + "/qvocr/testdata/forms/";
  const auto pictures = formsOf(dir, c);
  if (!other) {
    ASSERT_EQ(pictures.size(), c.pictures);
  }
  qvdetect::Config cfg;
  cfg.Enabled = {"iban", "card", "email", "tckn"};
  auto names = [&](const std::string& text) {
    std::set<std::string> out;
    for (const auto& h : qvdetect::Scan(text, cfg)) out.insert(h.Name);
    return out;
  };

  // The values of a text, each as its detector and what tells it apart from
  // the other values of its kind on a page: a number by its letters and
  // digits, an address by its ending (render.sh draws one .com and one .org
  // address). A number counts when it is one render.sh draws: a misreading
  // that passes a check by chance (an IBAN's "3704 0044 0532 0130" read
  // "2704 0044 0532 0190", a card by its check digit) is no value on the
  // picture. So a value missed is not hidden by another of its kind found.
  const std::set<std::string> drawn = {"DE89370400440532013000", "GB82WEST12345698765432", "4111111111111111",
                                       "10000000146"};
  auto valuesIn = [&](const std::string& text) {
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& s : qvdetect::Spans(text, cfg)) {
      std::string value;
      for (char c : text.substr(s.Start, s.End - s.Start))
        if (std::isalnum(static_cast<unsigned char>(c))) value += c;
      if (s.Name == "email") out.emplace(s.Name, value.substr(value.size() - 3));
      else if (drawn.count(value)) out.emplace(s.Name, value);
    }
    return out;
  };

  std::mutex mu;
  std::vector<std::string> faults;
  int given = 0;
  auto* boxed = dynamic_cast<Boxed*>(engine->get());
  eachPicture(*engine, dir, pictures, [&](Reader& r, const std::string& name, const std::string& as,
                                          const std::string& data) {
    auto want = valuesIn(as);
    // An address tesseract itself reads with a look-alike for its "@" counts
    // as read too.
    for (const auto& v : valuesIn(Repair(as)))
      if (v.first == "email") want.insert(v);
    auto got = r.Read(name, "", data);
    auto have = valuesIn(got.Text);
    std::vector<std::string> bad;
    for (const auto& v : want)
      if (!have.count(v)) bad.push_back("read missed " + v.first + " " + v.second + ": " + got.Text);
    if (!want.empty()) {
      auto m = r.Cover(name, "", data, cfg);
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
            if (std::any_of(want.begin(), want.end(), [&](const auto& v) { return v.first == n; }))
              bad.push_back("still legible at scale " + std::to_string(scale) + ": " + n + " in " + text);
        }
      }
    }
    std::lock_guard lk(mu);
    given += static_cast<int>(want.size());
    for (const auto& b : bad) faults.push_back(name + " " + b);
  });
  if (!other) {
    EXPECT_GE(given, c.given);
  }
  for (const auto& f : faults) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(Renderings, Forms,
                         testing::Values(FormsCase{"bank", "", 4, 7}, FormsCase{"bank", "-75", 4, 4},
                                         FormsCase{"bank", "-blur", 5, 7}, FormsCase{"bank", "-q65", 4, 5},
                                         FormsCase{"checkout", "", 3, 4}, FormsCase{"checkout", "-75", 2, 1},
                                         FormsCase{"checkout", "-blur", 2, 2}, FormsCase{"checkout", "-q65", 3, 4},
                                         FormsCase{"mail", "", 4, 12}, FormsCase{"mail", "-75", 3, 6},
                                         FormsCase{"mail", "-blur", 2, 6}, FormsCase{"mail", "-q65", 2, 5},
                                         FormsCase{"row", "", 5, 15}, FormsCase{"row", "-75", 6, 12},
                                         FormsCase{"row", "-blur", 8, 26}, FormsCase{"row", "-q65", 5, 15}),
                         [](const testing::TestParamInfo<FormsCase>& i) {
                           std::string n = i.param.kind + (i.param.degraded.empty() ? "_drawn" : "_" + i.param.degraded.substr(1));
                           return n;
                         });

// Chat screenshots whose own messages are white text on a coloured bubble
// (testdata/bubbles, made by render.sh there), with their degraded copies:
// every value tesseract reads on a picture as given the reader finds too, and
// it finds nearly every value drawn, where tesseract alone misses many on the
// degraded copies. One test for each font and size, each with every colour
// and every degraded copy.
class Bubbles : public testing::TestWithParam<std::string> {};

TEST_P(Bubbles, WhiteTextOnColouredBubblesIsRead) {
  if (!base::LookPath("tesseract")) GTEST_SKIP() << "tesseract is not installed";
  auto engine = Open();
  ASSERT_TRUE(engine) << engine.error().What();
  const std::string dir = std::string(QV_SOURCE_DIR) + "/qvocr/testdata/bubbles/";
  std::vector<std::string> pictures;
  for (const auto& name : picturesIn(dir, {".png", ".jpg"}))
    if (name.starts_with("bubble-" + GetParam() + "-")) pictures.push_back(name);
  ASSERT_EQ(pictures.size(), 12u);

  std::mutex mu;
  std::vector<std::string> missed, unread;
  int drawn = 0, byTesseract = 0, byReader = 0;
  eachPicture(*engine, dir, pictures, [&](Reader& r, const std::string& name, const std::string& as,
                                          const std::string& data) {
    auto want = found(as);
    auto got = r.Read(name, "", data);
    auto have = found(got.Text);
    std::lock_guard lk(mu);
    drawn += 2;  // a card and an IBAN on every picture
    byTesseract += static_cast<int>(want.size());
    byReader += static_cast<int>(have.size());
    for (const auto& n : want)
      if (!have.count(n)) missed.push_back(name + " " + n + ": " + got.Note + " " + got.Text);
    for (const char* n : {"card", "iban"})
      if (!have.count(n)) unread.push_back(name + " " + n);
  });
  for (const auto& m : missed) ADD_FAILURE() << m;
  std::string left;
  for (const auto& u : unread) left += "\n  " + u;
  // At least 7 of every 8 values drawn.
  EXPECT_GE(byReader * 8, drawn * 7) << byReader << " of " << drawn << " read (tesseract alone " << byTesseract
                                     << "); not read:" << left;
}

INSTANTIATE_TEST_SUITE_P(Renderings, Bubbles, testing::Values("dejavu-14", "dejavu-16", "liberation-14", "liberation-16"),
                         [](const testing::TestParamInfo<std::string>& i) {
                           std::string n = i.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

// What plain tesseract reads on a picture, as given and enlarged twice.
std::set<std::string> plainReading(const std::string& picture, const std::string& tmp) {
  std::set<std::string> names;
  const std::string one = tmp + "/painted.png", two = tmp + "/painted-2x.png";
  if (!base::WriteFile(one, picture, 0600)) return {"not written"};
  base::Command up;
  up.Path = "/usr/bin/convert";
  up.Args = {one, "-scale", "200%", two};
  auto u = base::Run(up);
  if (!u || u->ExitCode != 0) return {"not enlarged"};
  for (const auto& f : {one, two}) {
    base::Command c;
    c.Path = *base::LookPath("tesseract");
    c.Args = {f, "stdout", "-l", "tur+eng", "--psm", "3", "--oem", "1"};
    // tesseract's own threads spin against a busy machine.
    c.Env = base::WithEnv(base::Environ(), "OMP_THREAD_LIMIT", "1");
    auto r = base::Run(c);
    if (!r || r->ExitCode != 0) return {"not read"};
    for (const auto& n : found(r->Stdout)) names.insert(n);
  }
  return names;
}

// Redacting screenshots of white text on coloured bubbles and a document page:
// each is handed back painted, and plain tesseract finds none of the values on
// the painted copy, at its own size or enlarged twice. One test per picture.
class Redacted : public testing::TestWithParam<std::string> {};

TEST_P(Redacted, CopyHoldsNoValue) {
  if (!base::LookPath("tesseract")) GTEST_SKIP() << "tesseract is not installed";
  if (access("/usr/bin/convert", X_OK) != 0) GTEST_SKIP() << "ImageMagick is not installed";
  auto engine = Open();
  ASSERT_TRUE(engine) << engine.error().What();
  const std::string& name = GetParam();
  auto data = base::ReadFile(std::string(QV_SOURCE_DIR) + "/qvocr/testdata/" + name);
  ASSERT_TRUE(data) << name;
  test::tempDir tmp;
  Reader r;
  r.Engine = *engine;
  r.ReadTimeout = std::chrono::seconds(120);
  r.CoverTimeout = std::chrono::seconds(300);
  auto got = r.Read(name, "", *data);
  ASSERT_FALSE(found(got.Text).empty()) << name << ": nothing read";
  auto m = r.Cover(name, "", *data);
  ASSERT_TRUE(m.Why.empty() && !m.Picture.empty()) << name << ": " << m.Why;
  auto left = plainReading(m.Picture, tmp.path);
  EXPECT_TRUE(left.empty()) << name << ": " << *left.begin() << " still read on the painted copy";
}

INSTANTIATE_TEST_SUITE_P(Renderings, Redacted,
                         testing::Values("bubbles/bubble-dejavu-14-blue.png", "bubbles/bubble-dejavu-16-green.png",
                                         "bubbles/bubble-liberation-14-purple.png",
                                         "bubbles/bubble-liberation-16-blue.q65.jpg", "renderings/page-light.png"),
                         [](const testing::TestParamInfo<std::string>& i) {
                           std::string n = i.param.substr(i.param.find('/') + 1);
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// Painting that missed a value on the line it painted: the painted copy is
// read again on that line, so the value is still found there.
TEST(Renderings, ReReadOfPaintedLinesFindsWhatPaintingMissed) {
  if (!base::LookPath("tesseract")) GTEST_SKIP() << "tesseract is not installed";
  auto engine = Open();
  ASSERT_TRUE(engine) << engine.error().What();
  auto& boxed = dynamic_cast<Boxed&>(**engine);
  auto data = base::ReadFile(std::string(QV_SOURCE_DIR) + "/qvocr/testdata/renderings/page-light.png");
  ASSERT_TRUE(data);
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(120));
  auto p = Prepare(*data);
  ASSERT_TRUE(p);
  auto words = boxed.Words(ctx, *p);
  ASSERT_TRUE(words);
  // Paint the word before the IBAN on its line, and nothing of the IBAN.
  auto at = std::find_if(words->begin(), words->end(), [](const Word& w) { return w.Text == "IBAN"; });
  ASSERT_NE(at, words->end());
  auto pic = Decode(*data, [](int64_t, int64_t) { return base::Ok(); });
  ASSERT_TRUE(pic);
  const Rect r = at->Rect;
  for (int y = r.MinY; y < r.MaxY; y++)
    for (int x = r.MinX; x < r.MaxX; x++)
      for (int k = 0; k < pic->Channels; k++)
        pic->Pix[(static_cast<size_t>(y) * pic->W + x) * pic->Channels + k] = k == 3 ? 255 : 0;
  auto painted = EncodePNG(*pic);
  ASSERT_TRUE(painted);
  for (bool blue : {true, false}) {
    auto again = PrepareChanged(*painted, *data, blue);
    ASSERT_TRUE(again);
    ASSERT_FALSE(again->Within.empty()) << "the painted copy is read whole";
    auto re = boxed.Words(ctx, *again);
    ASSERT_TRUE(re);
    EXPECT_TRUE(found(Join(*re).Text).count("iban")) << "blue " << blue << ": " << Join(*re).Text;
    EXPECT_LT(re->size(), words->size() / 4) << "more than the painted line and its neighbours was read";
  }
}

// The values drawn on the viewer and checkout pictures (testdata/viewer, made
// by render.sh there) that a text holds, each as its detector and its letters
// and digits (an address by its ending): a misreading that passes a check by
// chance is no value on the picture.
std::set<std::pair<std::string, std::string>> viewerValues(const std::string& text) {
  qvdetect::Config cfg;
  cfg.Enabled = {"iban", "card", "email"};
  const std::set<std::string> drawn = {"TR330006100519786457841326", "5555555555554444"};
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& s : qvdetect::Spans(text, cfg)) {
    std::string value;
    for (char c : text.substr(s.Start, s.End - s.Start))
      if (std::isalnum(static_cast<unsigned char>(c))) value += c;
    if (s.Name == "email") out.emplace(s.Name, value.substr(value.size() - 3));
    else if (drawn.count(value)) out.emplace(s.Name, value);
  }
  return out;
}

// Invoices in a PDF viewer (a light page on a dark grey ground, under half of
// the window) and 800x600 checkout forms with the card in grey input boxes, as
// drawn and degraded: every value plain tesseract reads on a picture as given,
// the reader finds.
TEST(Renderings, ViewerPagesAndCheckoutFormsRead) {
  if (!base::LookPath("tesseract")) GTEST_SKIP() << "tesseract is not installed";
  auto engine = Open();
  ASSERT_TRUE(engine) << engine.error().What();
  const std::string dir = std::string(QV_SOURCE_DIR) + "/qvocr/testdata/viewer/";
  const auto pictures = picturesIn(dir, {".png", ".jpg"});
  ASSERT_GE(pictures.size(), 16u);
  std::mutex mu;
  std::vector<std::string> missed;
  int given = 0, pages = 0;
  eachPicture(*engine, dir, pictures, [&](Reader& r, const std::string& name, const std::string& as,
                                          const std::string& data) {
    auto want = viewerValues(as);
    auto got = r.Read(name, "", data);
    auto have = viewerValues(got.Text);
    std::lock_guard lk(mu);
    given += static_cast<int>(want.size());
    if (name.starts_with("viewer-") && have.count({"iban", "TR330006100519786457841326"})) pages++;
    for (const auto& v : want)
      if (!have.count(v)) missed.push_back(name + " " + v.first + " " + v.second + ": " + got.Note + " " + got.Text);
  });
  EXPECT_GE(given, 20);
  // Every viewer page's IBAN, also where plain tesseract misses it.
  EXPECT_EQ(pages, 9);
  for (const auto& m : missed) ADD_FAILURE() << m;
}

// The same picture gives the same findings whatever number of processors the
// agent may use: one, two or eight (all there are, on a smaller machine).
TEST(Renderings, SameFindingsOnAnyNumberOfProcessors) {
  if (!base::LookPath("tesseract")) GTEST_SKIP() << "tesseract is not installed";
  auto engine = Open();
  ASSERT_TRUE(engine) << engine.error().What();
  const std::string root = std::string(QV_SOURCE_DIR) + "/qvocr/testdata/";
  for (const std::string name : {"viewer/checkout-dejavu-13.png", "viewer/checkout-noto-13-80.png",
                                 "viewer/viewer-noto-sans-12.png", "renderings/page-light.png"}) {
    auto data = base::ReadFile(root + name);
    ASSERT_TRUE(data) << name;
    std::optional<std::set<std::pair<std::string, std::string>>> first;
    for (int n : {1, 2, 8}) {
      cpu_set_t before, set;
      ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
      CPU_ZERO(&set);
      for (int c = 0, k = 0; c < CPU_SETSIZE && k < n; c++)
        if (CPU_ISSET(c, &before)) CPU_SET(c, &set), k++;
      ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
      Reader r;
      r.Engine = *engine;
      r.ReadTimeout = std::chrono::seconds(120);
      auto got = r.Read(name, "", *data);
      sched_setaffinity(0, sizeof before, &before);
      qvdetect::Config cfg;
      cfg.Enabled = {"iban", "card", "email"};
      std::set<std::pair<std::string, std::string>> findings;
      for (const auto& s : qvdetect::Spans(got.Text, cfg))
        findings.emplace(s.Name, got.Text.substr(s.Start, s.End - s.Start));
      EXPECT_FALSE(findings.empty()) << name << " on " << n << ": " << got.Note << " " << got.Text;
      if (!first) first = findings;
      EXPECT_EQ(findings, *first) << name << " on " << n << " processors: " << got.Text;
    }
  }
}

}  // namespace
}  // namespace qvocr
