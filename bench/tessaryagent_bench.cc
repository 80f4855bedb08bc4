// The agent core's own cost per decision, and the event queue under contention.
//
// BM_Handle decides texts of 1, 32 and 64 KiB with a fresh policy snapshot and
// the default detectors, on 1 and 8 threads, and reports the latency
// percentiles of each thread (averaged over threads); BM_Scan is the bare scan
// of the same texts, so the difference is what the agent core adds.
// BM_ProbeFailingCloud probes 1 KiB texts with a stale snapshot while every
// policy fetch fails after 3 ms, and counts the fetches the probes caused.
// BM_QueueAdd adds events from 1 and 8 threads while a posting loop drains.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qvdetect/detect.h"
#include "tessaryagent/server.h"

namespace {

using namespace std::chrono_literals;
using tessaryagent::Event;

const char* kPolicy = R"({"mode":"enforce","sites":[
  {"name":"Chat","domains":["chat.example.com"],"effect":"block","detectors":["card","iban"]},
  {"name":"Ask","domains":["ask.example.com"],"effect":"warn"}]})";

// A cloud API that answers at once and keeps nothing.
struct NullClient : tessaryagent::Client {
  base::Result<tessaryagent::DeviceDirective> SendDevice(const base::Context&, const tessaryagent::Device&) override {
    return tessaryagent::DeviceDirective{};
  }
  base::Result<int> SendEvents(const base::Context&, const std::vector<Event>& e, uint64_t) override {
    return static_cast<int>(e.size());
  }
  base::Status SendMessages(const base::Context&, const std::string&, const std::vector<tessaryagent::Message>&,
                            const std::vector<tessaryagent::Session>&) override {
    return base::Ok();
  }
  base::Result<std::string> SendScan(const base::Context&, std::string_view) override { return std::string(); }
  base::Result<tessaryagent::PolicyDoc> TessaryPolicy(const base::Context&, const std::string&) override {
    return tessaryagent::PolicyDoc{.Version = "v1", .Body = kPolicy};
  }
};

// Prose with a few findings spread through it.
std::string text(size_t n) {
  static const char* words[] = {"the",     "quarterly", "report",  "shows", "growth", "in",     "every",
                                "region",  "and",       "the",     "team",  "would",  "like",   "a",
                                "summary", "of",        "figures", "for",   "Monday", "please", "review"};
  std::string s;
  size_t i = 0;
  while (s.size() < n) {
    if (i % 400 == 17) s += " contact ann.smith@example.org ";
    if (i % 900 == 55) s += " card 4111 1111 1111 1111 ";
    s += words[i % (sizeof words / sizeof *words)];
    s += (i % 13 == 12) ? ".\n" : " ";
    i++;
  }
  s.resize(n);
  return s;
}

std::shared_ptr<tessaryagent::Server> server() {
  static std::shared_ptr<tessaryagent::Server> s = [] {
    tessaryagent::Config cfg;
    cfg.DeviceID = "bench";
    const auto t0 = std::chrono::system_clock::now();
    cfg.Now = [t0] { return t0; };  // the snapshot never goes stale
    auto srv = tessaryagent::New(std::make_shared<NullClient>(), cfg);
    for (int i = 0; i < 1000 && srv->WatchHosts().Version.empty(); i++) {
      (void)srv->DetectConfig();
      std::this_thread::sleep_for(1ms);
    }
    // The workers run as in the agent, so the queue drains while deciding.
    static auto* running = new std::jthread([srv] { srv->Run(base::Context::Background()); });
    (void)running;
    return srv;
  }();
  return s;
}

void percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
  state.counters["max_us"] = benchmark::Counter(us.back(), benchmark::Counter::kAvgThreads);
}

void BM_Handle(benchmark::State& state) {
  qvdetect::Init();
  auto srv = server();
  const std::string t = text(static_cast<size_t>(state.range(0)));
  std::vector<double> us;
  int over = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto d = srv->Handle({.Host = "chat.example.com", .Kind = "paste", .Text = t});
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    over += d.Reason.starts_with("The agent could not finish");
    benchmark::DoNotOptimize(d);
  }
  percentiles(state, us);
  state.counters["over_budget"] = benchmark::Counter(over, benchmark::Counter::kDefaults);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Handle)->Arg(1 << 10)->Arg(32 << 10)->Arg(64 << 10)->Threads(1)->Threads(8)->UseRealTime();

// Probes of a paste of text on a watched host, timed one by one.
void probes(benchmark::State& state, tessaryagent::Server& srv, const std::string& t) {
  std::vector<double> us;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto d = srv.Probe({.Host = "chat.example.com", .Kind = "paste", .Text = t});
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(d);
  }
  percentiles(state, us);
}

void BM_Probe(benchmark::State& state) {
  qvdetect::Init();
  auto srv = server();
  probes(state, *srv, text(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_Probe)->Arg(1 << 10)->Arg(32 << 10)->Arg(64 << 10)->UseRealTime();

// A cloud that serves the policy once and then fails every fetch after a
// round trip.
struct FailingClient : NullClient {
  std::atomic<int> fetches{0};
  base::Result<tessaryagent::PolicyDoc> TessaryPolicy(const base::Context& ctx, const std::string& v) override {
    if (fetches++ == 0) return NullClient::TessaryPolicy(ctx, v);
    std::this_thread::sleep_for(3ms);
    return base::Fail("could not fetch the Tessary AI policy: the API answered 500 Internal Server Error");
  }
};

void BM_ProbeFailingCloud(benchmark::State& state) {
  qvdetect::Init();
  static auto client = std::make_shared<FailingClient>();
  static std::atomic<int64_t> skewSeconds{0};
  static std::shared_ptr<tessaryagent::Server> srv = [] {
    tessaryagent::Config cfg;
    cfg.DeviceID = "bench";
    cfg.Now = [] { return std::chrono::system_clock::now() + std::chrono::seconds(skewSeconds.load()); };
    auto s = tessaryagent::New(client, cfg);
    for (int i = 0; i < 1000 && s->WatchHosts().Version.empty(); i++) {
      (void)s->DetectConfig();
      std::this_thread::sleep_for(1ms);
    }
    skewSeconds = 3600;  // the policy in hand is stale from here on
    return s;
  }();
  const int before = client->fetches.load();
  probes(state, *srv, text(1 << 10));
  state.counters["fetches"] = benchmark::Counter(client->fetches.load() - before, benchmark::Counter::kDefaults);
  state.counters["fetches_per_s"] = benchmark::Counter(client->fetches.load() - before, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProbeFailingCloud)->UseRealTime()->MinTime(3);

void BM_Scan(benchmark::State& state) {
  qvdetect::Init();
  const std::string t = text(static_cast<size_t>(state.range(0)));
  qvdetect::Config cfg;
  std::vector<double> us;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto hits = qvdetect::Scan(t, cfg);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(hits);
  }
  percentiles(state, us);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Scan)->Arg(1 << 10)->Arg(32 << 10)->Arg(64 << 10)->Threads(1)->Threads(8)->UseRealTime();

// Adding while a posting loop takes batches away.
struct Posting {
  std::atomic<uint64_t> posted{0};
  std::unique_ptr<tessaryagent::Queue> q;
  base::Context ctx = base::Context::Background().Child();
  std::jthread run;
  Posting() {
    q = tessaryagent::NewQueue({.Capacity = 4096, .Batch = 200, .FlushEvery = 1ms, .Now = {}, .Log = {}},
                               [this](const base::Context&, const std::vector<Event>& b, uint64_t) -> base::Status {
                                 posted += b.size();
                                 return base::Ok();
                               });
    run = std::jthread([this] { q->Run(ctx); });
  }
  ~Posting() { ctx.Cancel(); }
};

void BM_QueueAdd(benchmark::State& state) {
  static Posting* p = new Posting;  // shared by the threads; left running
  Event e;
  e.DeviceID = "bench";
  e.Site = "chat.example.com";
  e.Kind = "paste";
  e.Verdict = "report";
  e.Reason = std::string(300, 'r');
  e.Text = text(1024);
  e.Signals = {"pasted", "checksum"};
  for (auto _ : state) p->q->Add(e);
  state.counters["dropped"] = benchmark::Counter(static_cast<double>(p->q->Dropped()), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_QueueAdd)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
