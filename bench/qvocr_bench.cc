// Speed of the picture reader: preparation alone at about 1, 2 and 16.7
// megapixels, handing a prepared full-HD screenshot over as PNG, and a full
// read and a full masking of a 1920 x 1080 screenshot of 12-point text (44
// lines, a card number and an IBAN among them) with the real tesseract.
//
// Then the figures the reader is held to, on Chromium's renderings
// (qvocr/testdata/renderings): a full-HD document of 40 lines of 16 px text
// with one IBAN read (the blocking rule's work) and masked (the redacting
// rule's: read, paint, read again), and four screenshots read in turn by one
// reader as a transfer's seal does (three full-HD, one 2560 x 1600).
// Run on two processors: taskset -c 0,1 build/bench/qvocr_bench
//
// The pictures are drawn at start-up with ImageMagick (/usr/bin/convert) into
// a temporary folder that is removed at the end. Each recognition must finish
// inside 8 s or the picture is not examined at all.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "qvocr/reader.h"

namespace {

std::string dir;
std::string shot, mp1, mp16;
std::string docLight, docDark, wide;

const char* const lines[] = {
    "Way more his if people would first no it people of would we write not one day",
    "More write would other water be not water be has up come of oil it this part way is there to",
    "Would could did up day then other get number these they their on in they him word we",
    "Them first there many into up number do two no out no not she now to your people oil long this long each more",
    "See are day call word water number when can with it make water make for do it out be and said then many",
    "Is people my part is will day way which write your into what in use",
    "He are could two in had out said my we be find is she",
    "Their they will will some has up been could now go are than into when them water did day",
    "There them we has there write she of many no an and will my way first they",
    "Water first which her how its how people down your come like and way",
    "Please charge my card 4539 1488 0343 6467 for the order, thanks",
    "Could we there will are to see now come his use into but call when what each or its",
};

bool draw() {
  char tmpl[] = "/tmp/qvocr-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  dir = tmpl;
  base::Command c;
  c.Path = "/usr/bin/convert";
  c.Args = {"-size", "1920x1080", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "12", "-density", "96",
            "-fill", "#1f1f1f"};
  for (int i = 0; i < 44; i++) {
    std::string text = lines[i % 12];
    if (i == 20) text = "Send it to IBAN TR33 0006 1005 1978 6457 8413 26 by Friday";
    c.Args.insert(c.Args.end(), {"-annotate", "+24+" + std::to_string(28 + 24 * i), text});
  }
  c.Args.push_back(dir + "/shot.png");
  auto r = base::Run(c);
  if (!r || r->ExitCode != 0) return false;
  for (auto [size, name] : {std::pair{"1000x1000", "mp1.png"}, {"4096x4096", "mp16.png"}}) {
    base::Command t;
    t.Path = "/usr/bin/convert";
    t.Args = {"-size", size, "tile:" + dir + "/shot.png", dir + "/" + name};
    auto tr = base::Run(t);
    if (!tr || tr->ExitCode != 0) return false;
  }
  const std::string renderings = std::string(QV_SOURCE_DIR) + "/qvocr/testdata/renderings/";
  {
    base::Command t;
    t.Path = "/usr/bin/convert";
    t.Args = {renderings + "page-light.png", "-background", "white", "-extent", "2560x1600", dir + "/wide.png"};
    auto tr = base::Run(t);
    if (!tr || tr->ExitCode != 0) return false;
  }
  auto light = base::ReadFile(renderings + "page-light.png");
  auto dark = base::ReadFile(renderings + "page-dark.png");
  if (!light || !dark) return false;
  docLight = *light;
  docDark = *dark;
  wide = *base::ReadFile(dir + "/wide.png");
  shot = *base::ReadFile(dir + "/shot.png");
  mp1 = *base::ReadFile(dir + "/mp1.png");
  mp16 = *base::ReadFile(dir + "/mp16.png");
  return true;
}

void prepare(benchmark::State& state, const std::string* pic) {
  int scale = 0;
  for (auto _ : state) {
    auto p = qvocr::Prepare(*pic);
    if (!p) {
      state.SkipWithError(p.error().c_str());
      return;
    }
    scale = p->Scale;
    benchmark::DoNotOptimize(p->Ink);
  }
  state.counters["scale"] = scale;
}
BENCHMARK_CAPTURE(prepare, 1MP, &mp1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(prepare, 2MP_fullHD, &shot)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(prepare, 16_7MP, &mp16)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void handOver(benchmark::State& state) {
  auto p = qvocr::Prepare(shot);
  size_t bytes = 0;
  for (auto _ : state) {
    auto png = qvocr::EncodePNG(p->Image);
    bytes = png->size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(handOver)->Unit(benchmark::kMillisecond)->UseRealTime();

std::shared_ptr<qvocr::Engine> engine() {
  static auto e = qvocr::Open();
  return e ? *e : nullptr;
}

void readFullHD(benchmark::State& state) {
  if (!engine()) return state.SkipWithError("no recogniser");
  for (auto _ : state) {
    qvocr::Reader r;
    r.Engine = engine();
    r.ReadTimeout = std::chrono::seconds(60);
    auto got = r.Read("shot.png", "image/png", shot);
    if (got.Text.find("4539") == std::string::npos) state.SkipWithError(("not read: " + got.Note).c_str());
  }
}
BENCHMARK(readFullHD)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void coverFullHD(benchmark::State& state) {
  if (!engine()) return state.SkipWithError("no recogniser");
  int places = 0;
  for (auto _ : state) {
    qvocr::Reader r;
    r.Engine = engine();
    r.ReadTimeout = std::chrono::seconds(60);
    r.CoverTimeout = std::chrono::seconds(120);
    auto m = r.Cover("shot.png", "image/png", shot);
    if (!m.Why.empty()) state.SkipWithError(m.Why.c_str());
    places = m.Places;
  }
  state.counters["places"] = places;
}
BENCHMARK(coverFullHD)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Blocking: one read of the document.
void readDocument(benchmark::State& state) {
  if (!engine()) return state.SkipWithError("no recogniser");
  for (auto _ : state) {
    qvocr::Reader r;
    r.Engine = engine();
    r.ReadTimeout = std::chrono::seconds(60);
    auto got = r.Read("doc.png", "image/png", docLight);
    if (got.Text.find("DE89") == std::string::npos) state.SkipWithError(("not read: " + got.Note).c_str());
  }
}
BENCHMARK(readDocument)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Redacting: the read, then the masking of the same picture.
void redactDocument(benchmark::State& state) {
  if (!engine()) return state.SkipWithError("no recogniser");
  int places = 0;
  for (auto _ : state) {
    qvocr::Reader r;
    r.Engine = engine();
    r.ReadTimeout = std::chrono::seconds(60);
    r.CoverTimeout = std::chrono::seconds(120);
    auto got = r.Read("doc.png", "image/png", docLight);
    if (got.Text.find("DE89") == std::string::npos) state.SkipWithError(("not read: " + got.Note).c_str());
    auto m = r.Cover("doc.png", "image/png", docLight);
    if (!m.Why.empty() || m.Picture.empty()) state.SkipWithError(("not masked: " + m.Why).c_str());
    places = m.Places;
  }
  state.counters["places"] = places;
}
BENCHMARK(redactDocument)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Four screenshots of one transfer, read in turn by one reader.
void readFour(benchmark::State& state) {
  if (!engine()) return state.SkipWithError("no recogniser");
  for (auto _ : state) {
    qvocr::Reader r;
    r.Engine = engine();
    r.ReadTimeout = std::chrono::seconds(60);
    for (const auto* pic : {&docLight, &docDark, &shot, &wide}) {
      auto got = r.Read("s.png", "image/png", *pic);
      if (got.Text.empty()) state.SkipWithError(("not read: " + got.Note).c_str());
    }
  }
}
BENCHMARK(readFour)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!draw()) {
    std::fprintf(stderr, "qvocr_bench: the pictures could not be drawn with /usr/bin/convert\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
