// An 8 MiB text file through the page decider: announced, shipped in the
// page's 196608-byte pieces, read, scanned whole and decided (BM_Upload/0,
// a blocking rule), or also masked whole (BM_Upload/1, a redacting rule);
// the seal collects the answer. The pieces are encoded before the clock runs.
// BM_ScanWhole and BM_RedactWhole are the detection engine's part alone, on
// the 2 MiB the reader gives and on the whole 8 MiB.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "qvdetect/detect.h"
#include "tessarybridge/domtest.h"

namespace {

using tessarybridge::testing::decision;
using tessarybridge::testing::Rig;
using tessarydom::Ask;

// Ledger-like lines with a card number, an e-mail address and an IBAN a few
// times over the file.
std::string ledger(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; i++) {
    if (i % 40000 == 20000) s += "refund to GB82 WEST 1234 5698 7654 32 card 5425 5075 2917 0342 jane.doe@northwind-traders.com\n";
    s += "row " + std::to_string(i) + ",delivered to the warehouse and signed for," + std::to_string(i % 997) + ".00\n";
  }
  s.resize(n);
  return s;
}

const std::string& file8() {
  static const std::string s = ledger(8 << 20);
  return s;
}

void BM_Upload(benchmark::State& state) {
  const std::string& body = file8();
  const std::string effect = state.range(0) ? "redact" : "block";
  std::vector<std::string> pieces;
  for (size_t at = 0; at < body.size(); at += 196608) pieces.push_back(base::Base64Encode(body.substr(at, 196608)));
  for (auto _ : state) {
    Rig rig;
    rig.core->script = [effect](const std::string&, const tessaryagent::Request& r) {
      return r.Hits.empty() ? decision("allow") : decision(effect, tessarypolicy::DetectorNames(r.Hits));
    };
    Ask a;
    a.ID = 7;
    a.Kind = "upload";
    a.URL = "https://chat.example.com/c/abc";
    a.Files = {tessarydom::AskFile{.Name = "ledger.csv", .Type = "text/csv", .Size = int64_t(body.size()), .Role = "doc"}};
    a.Bytes = int64_t(body.size());
    a.Holdable = false;
    auto v = rig.decide(a);
    for (size_t i = 0; i < pieces.size(); i++) {
      Ask c;
      c.Kind = "chunk";
      c.Xfer = v.Xfer;
      c.Index = 0;
      c.Seq = int(i);
      c.Last = i + 1 == pieces.size();
      c.Data = pieces[i];
      rig.decide(c);
    }
    Ask s;
    s.ID = 8;
    s.Kind = "xfer-seal";
    s.Xfer = v.Xfer;
    auto answer = rig.decide(s);
    if (answer.Effect != "block") state.SkipWithError(("the seal said " + answer.Effect).c_str());
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_Upload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScanWhole(benchmark::State& state) {
  std::string text = file8().substr(0, size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qvdetect::ScanWhole(text, qvdetect::Config{}));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ScanWhole)->Arg(2 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

void BM_RedactWhole(benchmark::State& state) {
  std::string text = file8().substr(0, size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qvdetect::RedactWhole(text, qvdetect::Config{}));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_RedactWhole)->Arg(2 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
