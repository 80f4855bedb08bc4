// Another page's card screenshot behind one client's crowd of huge pictures,
// with the real tesseract: six 4096 x 4096 pictures of small text (a block of
// 9 pt words drawn by Debian's ImageMagick and tiled down the page, in a
// temporary folder removed at the end) are shipped at once by one site, six
// transfers of one picture, and the other page's card screenshot (a 520 x 90
// line with an IBAN and a card number) right after. The time is that of the
// screenshot's seal answer, against its 24 s wait.
//
//   screenshotBehindCrowd/0   a blocking rule: the screenshot is read
//   screenshotBehindCrowd/1   a redacting rule: read, then masked
//
// "decided" is 1 when the answer carried the card (read in time), 0 when it
// was the request to try again; "allowed" counts answers that let it through
// unexamined (never wanted). "peakRSS_MB" is this process's peak resident
// size so far. Run on two cores with taskset -c 0,1.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "qvocr/reader.h"
#include "tessarybridge/domtest.h"

namespace {

using tessarybridge::testing::decision;
using tessarybridge::testing::Rig;
using tessarydom::Ask;

// The picture reader as the agent hands it to the page decider.
struct realPictures : tessarybridge::Masker, tessarybridge::Keeper {
  std::shared_ptr<qvocr::Reader> r;
  bool Accept(const std::string& mime, int64_t size) override { return r->Accept(mime, size); }
  base::Result<tessarybridge::Reading> Read(const std::string& name, const std::string& mime,
                                            const std::string& data) override {
    auto got = r->Read(name, mime, data);
    if (got.Err) return std::unexpected(*got.Err);
    return tessarybridge::Reading{std::move(got.Text), std::move(got.Note)};
  }
  tessarybridge::Covered Cover(const std::string& name, const std::string& mime, const std::string& data,
                               const qvdetect::Config& detect) override {
    auto m = r->Cover(name, mime, data, detect);
    return {std::move(m.Picture), std::move(m.Why), std::move(m.Findings), m.Places};
  }
  base::Result<std::string> Thumb(const std::string& data) override { return r->Thumb(data); }
};

std::string dir;
std::string huge, shot;

bool draw() {
  static const char* const words[] = {"the", "of",   "and",  "to",  "in",   "is",   "for",  "on",    "that",
                                      "with", "as",  "by",   "this", "at",  "from", "are",  "be",    "or",
                                      "an",  "which", "was", "it",   "has", "not",  "have", "their", "other"};
  std::string text;
  for (int i = 0; i < 50; i++) {
    for (int w = 0; w < 170; w++) {
      text += words[(i * 31 + w * 7 + w * w) % (sizeof words / sizeof *words)];
      text += w + 1 == 170 ? "\n" : " ";
    }
  }
  auto convert = [](std::vector<std::string> args) {
    base::Command c;
    c.Path = "/usr/bin/convert";
    c.Args = std::move(args);
    auto r = base::Run(c);
    return r && r->ExitCode == 0;
  };
  const std::string block = dir + "/block.png", page = dir + "/page.png", card = dir + "/card.png";
  if (!convert({"-size", "4096x690", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "9", "-fill", "black",
                "-annotate", "+8+14", text, "-depth", "8", "-type", "grayscale", block}))
    return false;
  if (!convert({"-size", "4096x4096", "tile:" + block, "-depth", "8", "-type", "grayscale", "-strip", page}))
    return false;
  if (!convert({"-size", "520x90", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "16", "-fill", "#202020",
                "-draw", "text 12,30 'IBAN: TR33 0006 1005 1978 6457 8413 26'", "-draw",
                "text 12,66 'Card: 4539 1488 0343 6467'", "-strip", card}))
    return false;
  auto h = base::ReadFile(page);
  auto s = base::ReadFile(card);
  if (!h || !s) return false;
  huge = *h;
  shot = *s;
  return true;
}

Ask announce(const std::string& url, const std::string& name, size_t size) {
  Ask a;
  a.ID = 7;
  a.Kind = "upload";
  a.URL = url;
  a.Files = {tessarydom::AskFile{.Name = name, .Type = "image/png", .Size = int64_t(size), .Role = "image"}};
  a.Bytes = int64_t(size);
  a.Holdable = true;
  return a;
}

// The file's pieces as the page ships them; the last one completes the
// transfer and runs its reading on the calling thread.
void ship(Rig& rig, const std::string& xfer, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size(); at += 196608) {
    Ask c;
    c.Kind = "chunk";
    c.Xfer = xfer;
    c.Seq = int(at / 196608);
    c.Last = at + 196608 >= bytes.size();
    c.Data = base::Base64Encode(bytes.substr(at, 196608));
    rig.decide(c);
  }
}

void screenshotBehindCrowd(benchmark::State& state) {
  if (huge.empty()) {
    state.SkipWithError("the pictures could not be drawn (ImageMagick)");
    return;
  }
  auto reader = qvocr::NewReader({});
  if (!reader) {
    state.SkipWithError("no recogniser on this machine");
    return;
  }
  const std::string effect = state.range(0) ? "redact" : "block";
  int decided = 0, allowed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Rig rig;
    auto pictures = std::make_shared<realPictures>();
    pictures->r = *reader;
    rig.d->Images = pictures;
    rig.core->script = [effect](const std::string&, const tessaryagent::Request& r) {
      return r.Hits.empty() ? decision("allow") : decision(effect, tessarypolicy::DetectorNames(r.Hits));
    };
    std::vector<std::jthread> crowd;
    for (int i = 0; i < 6; i++) {
      auto v = rig.decide(announce("https://notes.example/c/1", "page" + std::to_string(i) + ".png", huge.size()));
      crowd.emplace_back([&rig, x = v.Xfer] { ship(rig, x, huge); });
      // A site has four transfers receiving at most: each is in before the next.
      while (rig.d->openTransfers().receiving() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto v = rig.decide(announce("https://chat.example.com/c/1", "card.png", shot.size()));
    std::jthread mine([&rig, x = v.Xfer] { ship(rig, x, shot); });
    state.ResumeTiming();
    Ask s;
    s.ID = 8;
    s.Kind = "xfer-seal";
    s.Xfer = v.Xfer;
    auto answer = rig.decide(s);
    state.PauseTiming();
    decided += !answer.Found.empty();
    allowed += answer.Effect == "allow";
    mine.join();
    crowd.clear();
    state.ResumeTiming();
  }
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["decided"] = benchmark::Counter(decided, benchmark::Counter::kAvgIterations);
  state.counters["allowed"] = benchmark::Counter(allowed, benchmark::Counter::kAvgIterations);
  state.counters["peakRSS_MB"] = double(ru.ru_maxrss) / 1024;
}
BENCHMARK(screenshotBehindCrowd)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  dir = std::filesystem::temp_directory_path() / ("qv-crowd-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  if (!draw()) huge.clear();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
