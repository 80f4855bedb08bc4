// Speed of the detection engine over 64 KiB corpora and a 256 KiB document,
// with the default configuration and a heavy policy; warm (compiled
// configuration cached) and cold (a configuration never seen before).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "qvdetect/detect.h"
#include "qvdetect/internal.h"

namespace {

constexpr size_t kCorpus = 64 * 1024;

struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  size_t pick(size_t n) { return size_t(next() % n); }
};

const std::vector<std::string> kEnglish = {
    "the", "report", "shows", "that", "our", "team", "didn't", "finish", "the", "review", "it's", "a",
    "good", "idea", "to", "check", "customer's", "account", "before", "we", "send", "anything", "they're",
    "waiting", "for", "numbers", "from", "last", "quarter", "and", "we'll", "need", "them", "soon", "please",
    "don't", "share", "this", "outside", "company", "meeting", "notes", "about", "budget", "plan", "I'm",
    "sure", "you've", "seen", "draft", "already", "revenue", "grew", "while", "costs", "fell", "in", "March",
    "Europe", "market", "strategy", "product", "launch", "delayed", "because", "supplier", "couldn't", "deliver"};

const std::vector<std::string> kTurkish = {
    "müşteri", "bilgileri", "için", "lütfen", "şirket", "dışında", "paylaşmayın", "toplantı", "notları",
    "ekte", "gönderdiğim", "raporu", "inceleyip", "görüşlerinizi", "iletir", "misiniz", "İstanbul", "ofisimizde",
    "yarın", "saat", "onda", "buluşalım", "ödeme", "planı", "değişti", "ağustos", "ayında", "yeni", "ürün",
    "çıkacak", "Işık", "ılık", "güzel", "çalışma", "sözleşme", "imzalandı", "bütçe", "onaylandı", "teşekkürler"};

std::string prose(const std::vector<std::string>& words, uint64_t seed, size_t size) {
  Rng r(seed);
  std::string out;
  int n = 0;
  while (out.size() < size) {
    std::string w = words[r.pick(words.size())];
    if (n == 0 && !w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = char(w[0] - 32);
    out += w;
    n++;
    if (n > 8 && r.pick(6) == 0) {
      out += r.pick(4) == 0 ? ".\n" : ". ";
      n = 0;
    } else if (r.pick(12) == 0) {
      out += ", ";
    } else {
      out += ' ';
    }
  }
  out.resize(size);
  return out;
}

std::string alnum(Rng& r, size_t n, const char* set = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") {
  std::string s;
  size_t m = std::char_traits<char>::length(set);
  for (size_t i = 0; i < n; i++) s.push_back(set[r.pick(m)]);
  return s;
}

std::string jsonCorpus() {
  Rng r(2);
  std::string out = "[";
  int i = 0;
  while (out.size() < kCorpus) {
    std::string payload = prose(kEnglish, 100 + i, 48);
    out += "{\"id\":" + std::to_string(i) + ",\"sha\":\"" + alnum(r, 40, "0123456789abcdef") +
           "\",\"blob\":\"" + base::Base64Encode(payload) + "\",\"name\":\"item " + std::to_string(i) +
           "\",\"tags\":[\"a\",\"b\"],\"ok\":true},\n";
    i++;
  }
  out.resize(kCorpus);
  return out;
}

std::string csvCorpus() {
  Rng r(3);
  std::string out = "id,account,amount,date,phone,ref\n";
  while (out.size() < kCorpus) {
    out += std::to_string(r.pick(1000000)) + "," + alnum(r, 8 + r.pick(9), "0123456789") + "," +
           std::to_string(r.pick(100000)) + "." + std::to_string(r.pick(100)) + ",2024-0" +
           std::to_string(1 + r.pick(9)) + "-1" + std::to_string(r.pick(10)) + "," + alnum(r, 10, "0123456789") +
           "," + alnum(r, 6, "0123456789") + "\n";
  }
  out.resize(kCorpus);
  return out;
}

std::string randomCorpus() {
  Rng r(4);
  std::string out;
  while (out.size() < kCorpus) out += alnum(r, 63) + "\n";
  out.resize(kCorpus);
  return out;
}

std::string keyCorpus() {
  std::string out;
  while (out.size() < kCorpus) out += "-----BEGIN RSA PRIVATE KEY-----\n";
  out.resize(kCorpus);
  return out;
}

std::string document() {
  std::string out = prose(kEnglish, 9, 200 * 1024);
  out += "\nContact: jane.doe@example.com, IBAN TR33 0006 1005 1978 6457 8413 26, card 4111 1111 1111 1111.\n";
  out += csvCorpus().substr(0, 20 * 1024);
  out += prose(kTurkish, 10, 36 * 1024);
  out.resize(256 * 1024);
  return out;
}

const std::vector<std::string>& corpora() {
  static const std::vector<std::string> c = {
      prose(kEnglish, 1, kCorpus), jsonCorpus(), csvCorpus(), prose(kTurkish, 5, kCorpus),
      randomCorpus(), keyCorpus(), document()};
  return c;
}
const char* kNames[] = {"prose", "json", "csv", "turkish", "random", "keybegin", "doc256k"};

qvdetect::Config heavy(int variant) {
  qvdetect::Config c;
  const char* shapes[] = {"EMP-[0-9]{6}",       "(?i)project\\s+[a-z]{4,12}", "ACME-[A-Z]{3}-[0-9]{4}",
                          "INV[0-9]{8}",        "(?i)codename\\s+\\w+",      "[A-Z]{2}-[0-9]{5}-[A-Z]",
                          "ref#[0-9a-f]{12}",   "(?i)salary:\\s*[0-9,]+",    "TCK[0-9]{11}",
                          "(?i)\\bconfidential\\b", "PO-[0-9]{4}-[0-9]{4}",  "[a-z]+\\.internal\\.corp"};
  for (int i = 0; i < 32; i++)
    c.Custom.push_back({"custom" + std::to_string(i) + (variant ? "-" + std::to_string(variant) : ""),
                        std::string(shapes[i % 12]) + (i >= 12 ? "x{0}" + std::to_string(i) : "")});
  Rng r(7);
  for (int l = 0; l < 16; l++) {
    qvdetect::KeywordSet k;
    k.Name = "list" + std::to_string(l);
    k.Severity = "high";
    for (int w = 0; w < 200; w++) k.Words.push_back(alnum(r, 5 + r.pick(8), "abcdefghijklmnopqrstuvwxyz") + (w % 3 ? "" : " ilan"));
    c.Keywords.push_back(k);
  }
  for (int i = 0; i < 5000; i++) c.Fingerprints.push_back(base::SHA256Hex("secret shingle " + std::to_string(i)));
  c.FingerprintWords = 8;
  return c;
}

const qvdetect::Config& heavyWarm() {
  static const qvdetect::Config c = heavy(0);
  return c;
}

enum Op { kScan, kSpans, kRedact };

void run(benchmark::State& st, Op op, bool heavyCfg, bool cold) {
  qvdetect::Init();
  const std::string& text = corpora()[st.range(0)];
  st.SetLabel(kNames[st.range(0)]);
  qvdetect::Config cfg;
  if (heavyCfg) cfg = heavyWarm();
  static std::atomic<int> variant{1};
  for (auto _ : st) {
    if (cold) {
      st.PauseTiming();
      cfg.Custom[0].Name = "cold" + std::to_string(variant++);
      st.ResumeTiming();
    }
    switch (op) {
      case kScan: benchmark::DoNotOptimize(qvdetect::Scan(text, cfg)); break;
      case kSpans: benchmark::DoNotOptimize(qvdetect::Spans(text, cfg)); break;
      case kRedact: benchmark::DoNotOptimize(qvdetect::Redact(text, cfg)); break;
    }
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}

void Corpora(benchmark::internal::Benchmark* b) {
  for (int i = 0; i < 7; i++) b->Arg(i);
  b->Threads(1)->Threads(2)->Unit(benchmark::kMicrosecond)->UseRealTime();
}

void ScanDefault(benchmark::State& st) { run(st, kScan, false, false); }
void SpansDefault(benchmark::State& st) { run(st, kSpans, false, false); }
void RedactDefault(benchmark::State& st) { run(st, kRedact, false, false); }
void ScanHeavy(benchmark::State& st) { run(st, kScan, true, false); }
void SpansHeavy(benchmark::State& st) { run(st, kSpans, true, false); }
void RedactHeavy(benchmark::State& st) { run(st, kRedact, true, false); }
void ScanHeavyCold(benchmark::State& st) { run(st, kScan, true, true); }
void SpansHeavyCold(benchmark::State& st) { run(st, kSpans, true, true); }
void RedactHeavyCold(benchmark::State& st) { run(st, kRedact, true, true); }

BENCHMARK(ScanDefault)->Apply(Corpora);
BENCHMARK(SpansDefault)->Apply(Corpora);
BENCHMARK(RedactDefault)->Apply(Corpora);
BENCHMARK(ScanHeavy)->Apply(Corpora);
BENCHMARK(SpansHeavy)->Apply(Corpora);
BENCHMARK(RedactHeavy)->Apply(Corpora);
BENCHMARK(ScanHeavyCold)->Apply(Corpora);
BENCHMARK(SpansHeavyCold)->Apply(Corpora);
BENCHMARK(RedactHeavyCold)->Apply(Corpora);

// The built-in table is built once per process, at start-up: what that costs.
void BuildTable(benchmark::State& st) {
  for (auto _ : st) {
    std::vector<qvdetect::internal::Detector> rows;
    qvdetect::internal::piiDetectors(rows);
    qvdetect::internal::governmentIDs(rows);
    qvdetect::internal::vatNumbers(rows);
    qvdetect::internal::secretDetectors(rows);
    benchmark::DoNotOptimize(rows.size());
  }
  st.SetLabel("118 rows");
}
BENCHMARK(BuildTable)->Unit(benchmark::kMillisecond);

// QVDETECT_BENCH_DUMP=<dir> writes the corpora there, for looking at by hand.
const bool dumped = [] {
  const char* dir = std::getenv("QVDETECT_BENCH_DUMP");
  if (!dir) return false;
  for (size_t i = 0; i < corpora().size(); i++) {
    std::string path = std::string(dir) + "/" + kNames[i] + ".txt";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(corpora()[i].data(), 1, corpora()[i].size(), f);
      std::fclose(f);
    }
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
