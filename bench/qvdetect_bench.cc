// Speed of the detection engine over 64 KiB corpora and a 256 KiB document,
// with the default configuration and a heavy policy; warm (compiled
// configuration cached) and cold (a configuration never seen before).
//
// Two kinds of corpora: generated ones (easy, regular) and real text taken at
// run time from files every Debian machine ships (licences, package
// changelogs, Python sources) plus a Turkish text of our own. A corpus whose
// files are missing is left out.
//
// QVDETECT_BENCH_ROWS=<n> prints, per corpus, the n rows that cost most when
// each runs alone (the shared view work included), and exits.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include <glob.h>
#include <zlib.h>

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

// ---- real text ----

std::vector<std::string> globSorted(const char* pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (glob(pattern, 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; i++) out.push_back(g.gl_pathv[i]);
  globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

// Up to limit bytes of a file, gunzipped when it is compressed.
std::string readHead(const std::string& path, size_t limit) {
  std::string out;
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return out;
  out.resize(limit);
  int n = gzread(f, out.data(), unsigned(limit));
  gzclose(f);
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

// Cuts s to at most n bytes, never inside a UTF-8 sequence.
void cutUTF8(std::string& s, size_t n) {
  if (s.size() <= n) return;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  s.resize(n);
}

// kCorpus bytes made of the first perFile bytes of each file, in name order.
std::string fromFiles(const char* pattern, size_t perFile) {
  std::string out;
  for (const auto& path : globSorted(pattern)) {
    std::string head = readHead(path, perFile);
    cutUTF8(head, perFile);
    out += head;
    if (!out.empty() && out.back() != '\n') out += '\n';
    if (out.size() >= kCorpus) break;
  }
  if (out.size() < kCorpus) return {};
  cutUTF8(out, kCorpus);
  return out;
}

// Turkish as people write it at work: mail, minutes, a news item, a notice.
const char* kTurkishText = R"(Sayın Ayşe Hanım,

Geçen hafta İstanbul'daki toplantıda konuştuğumuz konuları özetliyorum. Öncelikle, Ankara şubesinin
üçüncü çeyrek raporu henüz tamamlanmadı; muhasebe ekibi eksik faturaları 18 Ekim Cuma gününe kadar
sisteme girecek. Raporun taslağını aldıktan sonra size ve Genel Müdür Yardımcısı Mehmet Bey'e ileteceğim.

İkinci olarak, yeni tedarikçiyle yapılacak sözleşmenin 4. ve 7. maddeleri hukuk biriminin onayını
bekliyor. Özellikle ödeme vadesinin 60 günden 90 güne çıkarılması konusunda itirazları var. Bu
değişikliğin nakit akışımıza etkisini hesaplayıp perşembe sabahı paylaşacağım.

Son olarak, İzmir'deki depo taşınması Kasım ayının ikinci haftasına ertelendi. Nakliye firması
araçların ancak o tarihte hazır olacağını bildirdi. Çalışanlarımıza duyuruyu insan kaynakları yapacak.

Saygılarımla,
Oğuz Yıldırım
Satın Alma Müdürü

---

TOPLANTI TUTANAĞI

Tarih: 12.10.2024, Saat: 14.30
Yer: Merkez ofis, 3. kat toplantı salonu
Katılımcılar: Selin Çelik, Burak Öztürk, Gülşen Aydın, İlker Şahin, Ümit Doğan

1. Bütçe revizyonu: Pazarlama bütçesinde yüzde 12'lik bir kesinti önerildi. Selin Hanım, dijital
kampanyaların etkisinin ölçülmeden kesintiye gidilmemesi gerektiğini belirtti. Karar bir sonraki
toplantıya bırakıldı.
2. Müşteri şikâyetleri: Eylül ayında çağrı merkezine gelen şikâyetlerin çoğu kargo gecikmeleriyle
ilgili. Burak Bey, anlaşmalı kargo şirketiyle görüşüp haftalık rapor isteyecek.
3. Eğitim programı: Yeni işe başlayanlar için hazırlanan uyum eğitimi güncellenecek. Gülşen Hanım
içerikleri ay sonuna kadar gözden geçirecek.
4. Diğer: Yılbaşı etkinliği için üç ayrı mekândan teklif alındı; oylama iç ağda yapılacak.

---

Şehirde sonbahar erken geldi. Sabahları Boğaz'ın üzerinde yoğun bir sis oluşuyor, vapurlar düdük
çalarak ilerliyor. Kadıköy iskelesinde simit satan yaşlı adam, yıllardır aynı köşede durduğunu,
müşterilerinin çoğunu isimleriyle tanıdığını anlatıyor. "Eskiden her şey daha yavaştı," diyor,
"insanlar çaylarını içmeden işe gitmezdi." Çarşının ara sokaklarında ise hayat her zamanki gibi
hareketli: baharatçılar, kuru yemişçiler, balıkçılar müşterilerini çağırıyor. Öğleden sonra yağmur
başlayınca herkes kendini kapalı çarşının serinliğine atıyor.

Değerli müşterimiz, 15 Kasım 2024 tarihinden itibaren şubelerimizin çalışma saatleri hafta içi
09.00-17.00, cumartesi 10.00-14.00 olarak değişecektir. Bayram günlerinde şubelerimiz kapalı
olacaktır. İnternet ve mobil şubemiz üzerinden işlemlerinizi yirmi dört saat yapabilirsiniz. Her
türlü soru ve öneriniz için müşteri hizmetlerimizi arayabilir ya da en yakın şubemizi ziyaret
edebilirsiniz. Anlayışınız için teşekkür ederiz.

Proje planı: Birinci aşamada mevcut sistemin envanteri çıkarılacak ve kullanıcılarla görüşmeler
yapılacak. İkinci aşamada yeni yazılımın gereksinimleri belirlenecek, üçüncü aşamada ise pilot
uygulama Eskişehir ve Gaziantep bölge müdürlüklerinde başlatılacak. Pilot sonuçları olumlu olursa
geçiş, önümüzdeki yılın ilk yarısında tüm ülkeye yayılacak. Işıl Hanım projenin koordinasyonundan,
Çağlar Bey ise teknik altyapıdan sorumlu olacak.

)";

std::string turkishReal() {
  std::string out;
  while (out.size() < kCorpus) out += kTurkishText;
  cutUTF8(out, kCorpus);
  return out;
}

struct Corpus {
  std::string name;
  std::string text;
};

// Generated corpora first, then the real ones that this machine has.
const std::vector<Corpus>& corpora() {
  static const std::vector<Corpus> c = [] {
    std::vector<Corpus> c = {{"prose", prose(kEnglish, 1, kCorpus)}, {"json", jsonCorpus()},
                             {"csv", csvCorpus()},                    {"turkish", prose(kTurkish, 5, kCorpus)},
                             {"random", randomCorpus()},              {"keybegin", keyCorpus()},
                             {"doc256k", document()}};
    std::vector<Corpus> real = {{"real-licences", fromFiles("/usr/share/common-licenses/*", kCorpus)},
                                {"real-changelogs", fromFiles("/usr/share/doc/*/changelog*.gz", 4096)},
                                {"real-python", fromFiles("/usr/lib/python3.11/*.py", 8192)},
                                {"real-turkish", turkishReal()}};
    for (auto& r : real)
      if (!r.text.empty()) c.push_back(std::move(r));
    return c;
  }();
  return c;
}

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
  if (size_t(st.range(0)) >= corpora().size()) {
    st.SkipWithError("corpus missing on this machine");
    return;
  }
  const std::string& text = corpora()[st.range(0)].text;
  st.SetLabel(corpora()[st.range(0)].name);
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
  for (int i = 0; i < 11; i++) b->Arg(i);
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
BENCHMARK(ScanHeavy)->Apply(Corpora)->Threads(8);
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
    std::string path = std::string(dir) + "/" + corpora()[i].name + ".txt";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(corpora()[i].text.data(), 1, corpora()[i].text.size(), f);
      std::fclose(f);
    }
  }
  return true;
}();

// Median time of f over a few runs, in microseconds.
template <class F>
double medianMicros(F&& f, int runs) {
  std::vector<double> us;
  for (int i = 0; i < runs; i++) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

const bool rows = [] {
  const char* n = std::getenv("QVDETECT_BENCH_ROWS");
  if (!n) return false;
  int top = std::max(1, std::atoi(n));
  qvdetect::Init();
  for (const auto& c : corpora()) {
    std::vector<std::pair<double, std::string>> cost;
    for (const auto& p : qvdetect::Patterns()) {
      qvdetect::Config cfg;
      cfg.Enabled = {p.Name};
      cost.emplace_back(medianMicros([&] { benchmark::DoNotOptimize(qvdetect::Scan(c.text, cfg)); }, 15), p.Name);
    }
    std::sort(cost.rbegin(), cost.rend());
    qvdetect::Config all;
    double whole = medianMicros([&] { benchmark::DoNotOptimize(qvdetect::Scan(c.text, all)); }, 31);
    std::printf("%s: all rows %.0f us; costliest alone:", c.name.c_str(), whole);
    for (int i = 0; i < top && i < int(cost.size()); i++) std::printf(" %s %.0f", cost[i].second.c_str(), cost[i].first);
    std::printf("\n");
  }
  std::exit(0);
}();

}  // namespace

BENCHMARK_MAIN();
