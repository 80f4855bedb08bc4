// The reader with the real tesseract on screenshots of secret tokens whose
// prefix holds an underscore (testdata/tokens, made by render.sh there): a
// GitHub, a Hugging Face, a Stripe and an npm token in a shell, a code editor
// and a chat, light and dark, each as drawn and as a forwarded JPEG copy. The
// "_" is thin: a reading that loses it splits the token and no detector finds
// it. Every token plain tesseract reads on the picture as given (kept beside
// it as NAME.given.txt) the reader finds too, and so does every token an
// earlier reader found where tesseract does not (white text on a coloured
// bubble). One test per kind of picture, so ctest spreads them; each picture
// is read once.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "qvocr/reader.h"
#include "qvocr/testutil.h"

namespace qvocr {
namespace {

const std::vector<std::string> tokenKinds = {"GitHub token", "Hugging Face token", "Stripe key", "npm token"};

// The token kinds a text holds, as the detectors find them.
std::set<std::string> tokensIn(const std::string& text) {
  qvdetect::Config cfg;
  cfg.Enabled = tokenKinds;
  std::set<std::string> out;
  for (const auto& h : qvdetect::Scan(text, cfg)) out.insert(h.Name);
  return out;
}

struct Kind {
  std::string name, prefix;
  // How many tokens plain tesseract reads on the two pictures, at least:
  // else the pictures no longer show what the test is about.
  size_t given;
  // Beyond those, "picture|token kind": tokens the reader found before and
  // must still find.
  std::set<std::string> also = {};
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class Tokens : public testing::TestWithParam<Kind> {};

TEST_P(Tokens, EveryTokenTesseractReadsIsFound) {
  if (!base::LookPath("tesseract")) GTEST_SKIP() << "tesseract is not installed";
  const Kind& kind = GetParam();
  auto engine = Open();
  ASSERT_TRUE(engine) << engine.error().What();
  const std::string dir = std::string(QV_SOURCE_DIR) + "/qvocr/testdata/tokens/";
  const std::vector<std::string> pictures = {kind.prefix + ".png", kind.prefix + ".fwd.jpg"};
  std::mutex mu;
  std::vector<std::string> faults;
  size_t given = 0;
  std::atomic<size_t> next = 0;
  auto work = [&] {
    // A reader of its own (a reader reads one picture at a time) with ample
    // time: what is found is the point here, not speed.
    Reader r;
    r.Engine = *engine;
    r.ReadTimeout = std::chrono::seconds(120);
    for (size_t i; (i = next++) < pictures.size();) {
      const auto& name = pictures[i];
      auto as = base::ReadFile(dir + name.substr(0, name.rfind('.')) + ".given.txt");
      auto data = base::ReadFile(dir + name);
      std::vector<std::string> bad;
      std::set<std::string> want;
      if (!as || !data) {
        bad.push_back("fixture missing");
      } else {
        want = tokensIn(*as);
        for (const auto& k : tokenKinds)
          if (kind.also.count(name + "|" + k)) want.insert(k);
        auto got = r.Read(name, "", *data);
        const auto have = tokensIn(got.Text);
        for (const auto& k : want)
          if (!have.count(k)) bad.push_back("read missed the " + k + ": " + got.Note + " " + got.Text);
      }
      std::lock_guard lk(mu);
      if (as) given += tokensIn(*as).size();
      for (const auto& b : bad) faults.push_back(name + ": " + b);
    }
  };
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < pictures.size(); i++) threads.emplace_back(work);
  }
  EXPECT_GE(given, kind.given);
  for (const auto& f : faults) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(Kinds, Tokens,
                         testing::Values(Kind{"LightTerminal", "terminal-light", 6},
                                         Kind{"DarkTerminal", "terminal-dark", 5, {"terminal-dark.png|Hugging Face token"}},
                                         Kind{"LightEditor", "editor-light", 8},
                                         Kind{"DarkEditor", "editor-dark", 7},
                                         Kind{"LightChat", "chat-light", 0,
                                              {"chat-light.png|GitHub token", "chat-light.png|Stripe key",
                                               "chat-light.png|npm token", "chat-light.fwd.jpg|npm token"}},
                                         Kind{"DarkChat", "chat-dark", 7, {"chat-dark.fwd.jpg|Stripe key"}}),
                         [](const testing::TestParamInfo<Kind>& i) { return i.param.name; });

// Ordinary text whose words make a token only when joined by "_" where the
// picture shows none (testdata/prose, made by render.sh there): prose with
// hyphenated words and identifiers, terminal and CI lines with a commit hash
// after "cherry-pick", "--stack" or "docs", light and dark, each as drawn and
// as a forwarded JPEG copy. Nothing is found in them but the card some hold,
// and masking paints only that card. One test per kind; each picture is read
// once, and masked from the words that reading left.
struct Plain {
  std::string name, prefix;
  bool card;
};

void PrintTo(const Plain& k, std::ostream* os) { *os << k.name; }

class NoTokens : public testing::TestWithParam<Plain> {};

TEST_P(NoTokens, NothingButTheCardIsFoundOrPainted) {
  if (!base::LookPath("tesseract")) GTEST_SKIP() << "tesseract is not installed";
  const Plain& kind = GetParam();
  auto engine = Open();
  ASSERT_TRUE(engine) << engine.error().What();
  const std::string dir = std::string(QV_SOURCE_DIR) + "/qvocr/testdata/prose/";
  const std::vector<std::string> pictures = {kind.prefix + ".png", kind.prefix + ".fwd.jpg"};
  const std::set<std::string> want = kind.card ? std::set<std::string>{"card"} : std::set<std::string>{};
  std::mutex mu;
  std::vector<std::string> faults;
  std::atomic<size_t> next = 0;
  auto work = [&] {
    Reader r;
    r.Engine = *engine;
    r.ReadTimeout = std::chrono::seconds(120);
    r.CoverTimeout = std::chrono::seconds(240);
    for (size_t i; (i = next++) < pictures.size();) {
      const auto& name = pictures[i];
      std::vector<std::string> bad;
      auto data = base::ReadFile(dir + name);
      if (!data) {
        bad.push_back("fixture missing");
      } else {
        auto got = r.Read(name, "", *data);
        std::set<std::string> found;
        for (const auto& h : qvdetect::Scan(got.Text, qvdetect::Config{})) found.insert(h.Name);
        if (found != want) bad.push_back("read found " + testing::PrintToString(found) + " in: " + got.Text);
        auto m = r.Cover(name, "", *data);
        std::set<std::string> painted;
        for (const auto& h : m.Findings) painted.insert(h.Name);
        if (painted != want) bad.push_back("masking found " + testing::PrintToString(painted) + " " + m.Why);
        // The card's four groups of digits at most; nothing at all without it.
        if (kind.card ? (m.Places < 1 || m.Places > 4 || m.Picture.empty()) : (m.Places != 0 || !m.Picture.empty()))
          bad.push_back("masking painted " + std::to_string(m.Places) + " places " + m.Why);
      }
      std::lock_guard lk(mu);
      for (const auto& b : bad) faults.push_back(name + ": " + b);
    }
  };
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < pictures.size(); i++) threads.emplace_back(work);
  }
  for (const auto& f : faults) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(Kinds, NoTokens,
                         testing::Values(Plain{"LightProse", "prose-light", true}, Plain{"DarkProse", "prose-dark", false},
                                         Plain{"LightTerminal", "terminal-light", false},
                                         Plain{"DarkTerminal", "terminal-dark", true}),
                         [](const testing::TestParamInfo<Plain>& i) { return i.param.name; });

}  // namespace
}  // namespace qvocr
