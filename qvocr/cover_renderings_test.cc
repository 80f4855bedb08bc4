// Masking with the real tesseract on screenshots where a value stands twice,
// or only partly in sight (testdata/painted, made by render.sh there): a
// spreadsheet at 80% whose formula bar repeats the selected cell's IBAN, a
// dark team chat with a bot token beside an IBAN (also blurred), and a second
// card in pink on a blue bar of the same brightness. Every value plain
// tesseract reads the reader finds, and the painted copy, read again at its
// own size and enlarged twice (by plain tesseract, and by this reader in gray
// and on the blue channel), shows no piece of any value drawn.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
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

// The values render.sh draws, each as what must not be legible of it: its
// letters and digits (a token's after its fixed prefix, the secret part).
struct Value {
  std::string name, secret;
};
const std::vector<Value> drawn = {
    {"iban", reduced("DE89 3704 0044 0532 0130 00")},
    {"card", reduced("4539 1488 0343 6467")},
    {"card", reduced("5555 5555 5555 4444")},
    {"Slack token", reduced("5821943077162-3390127745861-Qm7TzVbK2pLwR9xYcN4dHs8e")},
};

// The values of which a text shows a piece: eight letters and digits in a
// row, read as they were drawn.
std::set<std::string> piecesIn(const std::string& text) {
  const std::string r = reduced(text);
  std::set<std::string> out;
  for (const auto& v : drawn)
    for (size_t i = 0; i + 8 <= v.secret.size(); i++)
      if (r.find(v.secret.substr(i, 8)) != std::string::npos) {
        out.insert(v.secret);
        break;
      }
  return out;
}

qvdetect::Config settings() {
  qvdetect::Config cfg;
  cfg.Enabled = {"iban", "card", "Slack token"};
  return cfg;
}

// The values a text shows whole, as the detectors find them: a number when it
// is one drawn (a misreading that passes a check by chance is no value on the
// picture), a token whatever its letters were read as (no check proves it).
std::set<std::string> foundIn(const std::string& text) {
  std::set<std::string> out;
  for (const auto& s : qvdetect::Spans(text, settings())) {
    std::string v = reduced(text.substr(s.Start, s.End - s.Start));
    for (const auto& d : drawn)
      if (d.name == s.Name && (d.name == "Slack token" || v == d.secret)) out.insert(d.secret);
  }
  return out;
}

// The copy with its painted boxes made white: the recogniser's layout drops
// a line of text beside a field of black that a person reads at a glance.
std::string whitened(const std::string& picture) {
  auto p = Decode(picture, [](int64_t, int64_t) { return base::Ok(); });
  if (!p) return picture;
  for (size_t i = 0; i + p->Channels <= p->Pix.size(); i += p->Channels) {
    uint8_t* px = &p->Pix[i];
    if (std::all_of(px, px + std::min(p->Channels, 3), [](uint8_t v) { return v <= 10; }))
      std::fill_n(px, std::min(p->Channels, 3), uint8_t{255});
  }
  return *EncodePNG(*p);
}

// What the picture shows of the values drawn, read by this reader's
// preparation at scale 1 and 2, on the blue channel and (unless only blue) in
// gray, and (unless only blue) by plain tesseract on the picture and on a copy
// enlarged twice. Each reading is named in the result.
enum class by { all, plain, blue };
std::vector<std::pair<std::string, std::set<std::string>>> readings(Boxed& engine, const std::string& picture,
                                                                    const std::string& tmp, by which = by::all) {
  std::vector<std::pair<std::string, std::set<std::string>>> out;
  if (which != by::plain)
    for (bool blue : {true, false}) {
      if (!blue && which == by::blue) break;
      for (int scale : {1, 2}) {
        const std::string name = std::string(blue ? "blue " : "gray ") + std::to_string(scale) + "x";
        auto p = PrepareEye(picture, scale, blue);
        if (!p) {
          out.push_back({name + " not prepared", {"?"}});
          continue;
        }
        auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(120));
        auto words = engine.Words(ctx, *p);
        std::string text = words ? Repair(Join(*words).Text) : "not read";
        out.push_back({name + ": " + text, words ? piecesIn(text) : std::set<std::string>{"?"}});
      }
    }
  if (which == by::blue) return out;
  const std::string one = tmp + "/copy.png", two = tmp + "/copy-2x.png";
  auto pic = Decode(picture, [](int64_t, int64_t) { return base::Ok(); });
  if (!pic || !base::WriteFile(one, *EncodePNG(*pic), 0600)) return {{"not written", {"?"}}};
  base::Command up;
  up.Path = "/usr/bin/convert";
  up.Args = {one, "-scale", "200%", two};
  auto u = base::Run(up);
  if (!u || u->ExitCode != 0) return {{"not enlarged", {"?"}}};
  for (const auto& f : {one, two}) {
    base::Command c;
    c.Path = *base::LookPath("tesseract");
    c.Args = {f, "stdout", "-l", "tur+eng", "--psm", "3", "--oem", "1"};
    c.Env = base::WithEnv(base::Environ(), "OMP_THREAD_LIMIT", "1");
    auto r = base::Run(c);
    out.push_back({"tesseract " + std::string(f == one ? "1x" : "2x") + ": " + (r ? r->Stdout : "not read"),
                   r && r->ExitCode == 0 ? piecesIn(r->Stdout) : std::set<std::string>{"?"}});
  }
  return out;
}

// The values render.sh draws on each kind of page.
std::set<std::string> drawnOn(const std::string& name) {
  auto secret = [](size_t i) { return drawn[i].secret; };
  if (name.starts_with("sheet-")) return {secret(0)};
  if (name.starts_with("chat-")) return {secret(0), secret(3)};
  if (name.starts_with("bar-")) return {secret(1), secret(2)};
  return {};
}

// The pictures render.sh draws, one test each, so the sweep is spread over
// several tests.
const std::vector<std::string> paintedPictures = {
    "bar-liberation-15.png", "bar-noto-15.png",     "chat-liberation-13-blur.png", "chat-liberation-13.png",
    "chat-liberation-14.png", "sheet-nimbus-13-blur.png", "sheet-nimbus-13.png",   "sheet-noto-13-75.png",
    "sheet-noto-13.png"};

class Painted : public testing::TestWithParam<std::string> {};

TEST_P(Painted, NoCopyOrPieceOfAValueIsLeftLegible) {
  if (!base::LookPath("tesseract")) GTEST_SKIP() << "tesseract is not installed";
  if (access("/usr/bin/convert", X_OK) != 0) GTEST_SKIP() << "ImageMagick is not installed";
  auto engine = Open();
  ASSERT_TRUE(engine) << engine.error().What();
  auto& boxed = dynamic_cast<Boxed&>(**engine);
  // QV_PAINTED_DIR points the test at a wider sweep made with render.sh: the
  // first case of each kind of page takes every picture of that kind there.
  const char* other = std::getenv("QV_PAINTED_DIR");
  const std::string dir = other ? std::string(other) + "/" : std::string(QV_SOURCE_DIR) + "/qvocr/testdata/painted/";
  std::vector<std::string> pictures;
  if (!other) {
    pictures.push_back(GetParam());
  } else {
    const std::string kind = GetParam().substr(0, GetParam().find('-') + 1);
    auto first = std::find_if(paintedPictures.begin(), paintedPictures.end(),
                              [&](const std::string& n) { return n.starts_with(kind); });
    if (*first == GetParam())
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string n = e.path().filename();
        if ((e.path().extension() == ".png" || e.path().extension() == ".jpg") && n.starts_with(kind))
          pictures.push_back(n);
      }
    std::sort(pictures.begin(), pictures.end());
  }

  test::tempDir tmp;
  // Ample time: what is painted is the point here, not speed.
  Reader r;
  r.Engine = *engine;
  r.ReadTimeout = std::chrono::seconds(120);
  r.CoverTimeout = std::chrono::seconds(300);
  for (const auto& name : pictures) {
    std::vector<std::string> bad;
    auto as = base::ReadFile(dir + name.substr(0, name.rfind('.')) + ".given.txt");
    auto data = base::ReadFile(dir + name);
    ASSERT_TRUE(as && data) << name << ": fixture missing";
    // The picture shows each value drawn on it (on the blue channel, where
    // the pink card shows): else the painted copy's check below proves
    // nothing.
    std::set<std::string> shown;
    for (const auto& [text, pieces] : readings(boxed, *data, tmp.path, by::blue))
      shown.insert(pieces.begin(), pieces.end());
    for (const auto& v : drawnOn(name))
      if (!shown.count(v)) bad.push_back("the picture does not show " + v);
    auto got = r.Read(name, "", *data);
    const auto have = foundIn(got.Text);
    for (const auto& v : foundIn(*as))
      if (!have.count(v)) bad.push_back("read missed " + v + ": " + got.Text);
    auto m = r.Cover(name, "", *data, settings());
    if (m.Picture.empty() && m.Why.empty() && have.empty()) {
      // Nothing found, nothing to paint: what reading missed is told above.
    } else if (m.Picture.empty() || !m.Why.empty()) {
      bad.push_back("not painted: " + m.Why);
    } else {
      // As handed back, and with its boxes made white, to every reading.
      for (const auto& [text, pieces] : readings(boxed, m.Picture, tmp.path, by::plain))
        for (const auto& v : pieces) bad.push_back("painted copy shows " + v + " in " + text);
      for (const auto& [text, pieces] : readings(boxed, whitened(m.Picture), tmp.path))
        for (const auto& v : pieces) bad.push_back("whitened copy shows " + v + " in " + text);
    }
    for (const auto& b : bad) ADD_FAILURE() << name << ": " << b;
  }
}

INSTANTIATE_TEST_SUITE_P(PaintedRenderings, Painted,
                         testing::ValuesIn(paintedPictures),
                         [](const testing::TestParamInfo<std::string>& i) {
                           std::string n = i.param.substr(0, i.param.rfind('.'));
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
}  // namespace qvocr
