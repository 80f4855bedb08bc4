// Speed of redacting screenshots with the real tesseract: the page decider
// reads a picture, decides, then masks it (paint, re-read until clean). The
// pictures are document pages drawn by Debian's Chromium at start-up (40 lines
// of 16 px Liberation Sans, one IBAN), in a temporary folder removed at the end.
//
//   redactDocument      read, then mask: the masking's first pass reuses the
//                       read's words (the decider's redact path)
//   maskDocumentCold    mask alone: the first pass recognises again
//   redactFourShots     three full-HD pages and one 2560x1600 read, then each
//                       masked, as one transfer of four pictures is
//   blockContract       a dense two-column full-HD contract (about 1,000
//                       words, one IBAN) read once: a blocking rule's work
//   redactContract      the same read and then masked: a redacting rule's
//   threeAtOnce         a contract, an orders table and a document page (full
//                       HD, each with an IBAN) pasted at once under a
//                       redacting rule: three asks on one reader, each read
//                       then masked; the time is that of the last masked copy,
//                       against the page's 24 s wait for a seal
//   maskCardGrid        a dense grid of 26 payment cards (full HD, each card's
//                       number in a grey field, with holder and expiry) read,
//                       then masked: a redacting rule's work on the densest
//                       picture of values
//   threeDenseAtOnce    that grid, the contract and a full-HD chat page pasted
//                       at once under a redacting rule, as threeAtOnce
//   paintFullHD         one painting pass alone (find, paint, encode) on the
//                       words of a full-HD page, without the recogniser
//   prepareBlueFullHD   the re-read's preparation of the blue channel
//
// "recognitions" counts the recogniser runs per iteration and "childCPU_s" the
// processor seconds the recogniser's processes used per iteration, a figure a
// loaded machine disturbs less than the wall time. Run on two cores with
// taskset -c 0,1 for the figures the goals speak of.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "qvocr/reader.h"

namespace {

std::string dir;
std::vector<std::string> pages;  // three full-HD pages, then one 2560x1600
std::string contract;            // a dense two-column full-HD page, about 1,000 words
std::string orders;              // a full-HD table of orders, 40 rows of 7 columns
std::string cardGrid;            // 26 payment cards in a full-HD grid
std::string chatPage;            // a full-HD chat, an IBAN and an address in it

const char* const kIBAN = "DE89 3704 0044 0532 0130 00";

bool shoot(const std::string& html, const std::string& text, int w, int h, std::string& out) {
  if (!base::WriteFile(html, text, 0600)) return false;
  std::string shot = html + ".png";
  base::Command c;
  c.Path = "/usr/bin/chromium";
  c.Args = {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--hide-scrollbars",
            "--user-data-dir=" + dir + "/profile", "--force-device-scale-factor=1",
            "--window-size=" + std::to_string(w) + "," + std::to_string(h), "--screenshot=" + shot,
            "file://" + html};
  auto r = base::Run(c);
  if (!r || r->ExitCode != 0) return false;
  auto bytes = base::ReadFile(shot);
  if (!bytes) return false;
  out = *bytes;
  return true;
}

bool render(int n, int w, int h) {
  std::string text =
      "<!doctype html><meta charset=\"utf-8\"><style>body{margin:24px 40px;background:#ffffff;color:#111111;"
      "font-family:'Liberation Sans';font-size:16px;line-height:24px}p{margin:0}</style>\n";
  for (int i = 0; i < 40; i++) {
    if (i == 17 + n)
      text += std::string("<p>Transfer the deposit to IBAN ") + kIBAN + " before the end of the month, as agreed.</p>\n";
    else
      text += "<p>Line " + std::to_string(i) + " of report " + std::to_string(n) +
              ": the figures for the northern region were reviewed and approved by the team.</p>\n";
  }
  std::string shot;
  if (!shoot(dir + "/page" + std::to_string(n) + ".html", text, w, h, shot)) return false;
  pages.push_back(std::move(shot));
  return true;
}

// A contract in two columns of 15 px text filling a full-HD screen: numbered
// clauses of ordinary words, the IBAN in one of them.
bool renderContract() {
  static const char* const words[] = {
      "the",     "tenant",  "shall",   "pay",      "rent",     "monthly",  "landlord", "agreement", "party",
      "notice",  "written", "within",  "thirty",   "days",     "property", "repairs",  "deposit",   "return",
      "terms",   "period",  "renewal", "consent",  "provided", "hereby",   "each",     "other",     "any",
      "damage",  "costs",   "account", "insurance", "premises", "access",  "keys",     "utilities", "charges"};
  std::string text =
      "<!doctype html><meta charset=\"utf-8\"><style>body{margin:20px 32px;background:#fff;color:#1a1a1a;"
      "font-family:'Liberation Sans';font-size:14px;line-height:19px;column-count:2;column-gap:40px}"
      "p{margin:0 0 6px}</style>\n";
  unsigned seed = 7;
  int count = 0;
  for (int clause = 1; count < 1000; clause++) {
    text += "<p><b>" + std::to_string(clause) + ".</b> ";
    count++;
    int n = 18 + static_cast<int>(seed % 24);
    for (int i = 0; i < n; i++) {
      seed = seed * 1103515245u + 12345u;
      text += words[(seed >> 16) % (sizeof words / sizeof *words)];
      text += i + 1 == n ? "." : " ";
      count++;
    }
    if (clause == 19) {
      text += std::string(" Payments go to IBAN ") + kIBAN + " until notice is given.";
      count += 11;
    }
    text += "</p>\n";
  }
  return shoot(dir + "/contract.html", text, 1920, 1080, contract);
}

// An orders table filling a full-HD screen: 40 rows of order number, date,
// customer, city, items, amount and state, the IBAN in a note under it.
bool renderOrders() {
  static const char* const names[] = {"Ada Brook", "Ben Carter", "Cem Demir", "Dana Ellis", "Emre Kaya",
                                      "Fay Green", "Gul Sahin", "Hugo Lane", "Ines Moor", "Jon Price"};
  static const char* const cities[] = {"Berlin", "Izmir", "Leeds", "Lyon", "Porto", "Graz", "Ankara", "Bristol"};
  static const char* const states[] = {"paid", "shipped", "open", "returned", "on hold"};
  std::string text =
      "<!doctype html><meta charset=\"utf-8\"><style>body{margin:16px 24px;background:#fff;color:#202124;"
      "font-family:'Liberation Sans';font-size:14px}table{border-collapse:collapse;width:100%}"
      "td,th{border-bottom:1px solid #dadce0;padding:3px 8px;text-align:left}th{background:#f1f3f4}"
      "</style>\n<table><tr><th>Order</th><th>Date</th><th>Customer</th><th>City</th><th>Items</th>"
      "<th>Amount</th><th>State</th></tr>\n";
  unsigned seed = 11;
  for (int i = 0; i < 40; i++) {
    seed = seed * 1103515245u + 12345u;
    unsigned v = seed >> 8;
    text += "<tr><td>SO-" + std::to_string(204310 + i * 7) + "</td><td>2026-" + std::to_string(10 + v % 3) + "-" +
            std::to_string(10 + v % 19) + "</td><td>" + names[v % 10] + "</td><td>" + cities[(v >> 4) % 8] +
            "</td><td>" + std::to_string(1 + v % 9) + "</td><td>" + std::to_string(40 + v % 900) + "." +
            std::to_string(10 + v % 89) + " EUR</td><td>" + states[(v >> 7) % 5] + "</td></tr>\n";
  }
  text += std::string("</table><p>Refunds are paid to IBAN ") + kIBAN + " within ten working days.</p>\n";
  return shoot(dir + "/orders.html", text, 1920, 1080, orders);
}

// A card number of 16 digits from 15, with its Luhn check digit.
std::string luhn(std::string d) {
  int sum = 0;
  for (size_t i = 0; i < d.size(); i++) {
    int v = d[d.size() - 1 - i] - '0';
    if (i % 2 == 0) v = v * 2 > 9 ? v * 2 - 9 : v * 2;
    sum += v;
  }
  d += static_cast<char>('0' + (10 - sum % 10) % 10);
  return d.substr(0, 4) + " " + d.substr(4, 4) + " " + d.substr(8, 4) + " " + d.substr(12, 4);
}

// 26 saved cards on a full-HD account page, six to a row: the holder, the
// number in a grey field, expiry and security code in smaller grey fields.
bool renderCardGrid() {
  static const char* const names[] = {"Ada Brook", "Ben Carter", "Cem Demir", "Dana Ellis", "Emre Kaya",
                                      "Fay Green", "Gul Sahin", "Hugo Lane", "Ines Moor", "Jon Price"};
  std::string text =
      "<!doctype html><meta charset=\"utf-8\"><style>body{margin:16px 20px;background:#f8f9fa;color:#202124;"
      "font-family:'Liberation Sans';font-size:13px}h1{font-size:20px;margin:0 0 12px}"
      ".g{display:grid;grid-template-columns:repeat(6,1fr);gap:12px}.c{background:#fff;border:1px solid #dadce0;"
      "border-radius:8px;padding:10px 12px}.l{color:#5f6368;margin:6px 0 3px}.i{background:#e9ecef;color:#495057;"
      "border:1px solid #ced4da;border-radius:4px;padding:6px 8px}.r{display:flex;gap:8px}.r .i{flex:1}"
      "</style><h1>Saved payment cards</h1><div class=\"g\">\n";
  unsigned seed = 29;
  for (int i = 0; i < 26; i++) {
    std::string d = i % 2 ? "5" : "4";
    for (int k = 0; k < 14; k++) {
      seed = seed * 1103515245u + 12345u;
      d += static_cast<char>('0' + (seed >> 16) % 10);
    }
    text += std::string("<div class=\"c\"><b>") + names[i % 10] + "</b><div class=\"l\">Card number</div><div "
            "class=\"i\">" + luhn(d) + "</div><div class=\"l\">Expiry and code</div><div class=\"r\"><div "
            "class=\"i\">" + std::to_string(1 + i % 12) + "/" + std::to_string(27 + i % 4) + "</div><div class=\"i\">" +
            std::to_string(100 + (seed >> 8) % 900) + "</div></div></div>\n";
  }
  text += "</div>\n";
  return shoot(dir + "/cards.html", text, 1920, 1080, cardGrid);
}

// A full-HD chat: turns of a support conversation in bubbles, an IBAN and an
// address among them.
bool renderChat() {
  static const char* const lines[] = {
      "Hi, I was charged twice for the March invoice, can you check?",
      "Of course. Could you tell me the invoice number and the date of the second charge?",
      "Invoice 2026-0311, the second charge came on the 14th.",
      "Thanks. I can see both charges. The refund goes back the way you paid unless you want a transfer.",
      "A transfer is better, the card is closed now.",
      "No problem. Which account should we send it to?",
      "Please send it to IBAN DE89 3704 0044 0532 0130 00, the holder is Deniz Kaya.",
      "Noted. You will get a confirmation by mail within two working days.",
      "Can you send it to deniz.kaya@example.com rather than the old address?",
      "Done, the contact address is updated on your account.",
      "Great, and will the late fee be removed as well?",
      "Yes, the fee of 12.50 EUR is cancelled and will not show on the next invoice."};
  std::string text =
      "<!doctype html><meta charset=\"utf-8\"><style>body{margin:0;background:#fff;font-family:'Liberation Sans';"
      "font-size:15px;line-height:21px}.h{padding:14px 24px;border-bottom:1px solid #e0e0e0;font-weight:bold}"
      ".m{max-width:760px;margin:10px 24px;padding:10px 14px;border-radius:16px}.o{background:#f1f3f4;color:#202124}"
      ".y{background:#1a73e8;color:#fff;margin-left:auto}.t{font-size:12px;color:#80868b;margin:0 28px}</style>"
      "<div class=\"h\">Support chat</div>\n";
  for (int round = 0; round < 2; round++)
    for (size_t i = 0; i < sizeof lines / sizeof *lines; i++) {
      text += std::string("<div class=\"m ") + (i % 2 ? "o" : "y") + "\">" + lines[i] + "</div>\n";
      if (i % 4 == 3) text += "<div class=\"t\">10:" + std::to_string(10 + round * 12 + static_cast<int>(i)) + "</div>\n";
    }
  return shoot(dir + "/chat.html", text, 1920, 1080, chatPage);
}

bool draw() {
  char tmpl[] = "/tmp/qvocr-cover-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  dir = tmpl;
  return render(0, 1920, 1080) && render(1, 1920, 1080) && render(2, 1920, 1080) && render(3, 2560, 1600) &&
         renderContract() && renderOrders() && renderCardGrid() && renderChat();
}

// The recogniser, counting its runs.
struct counting : qvocr::Boxed {
  std::shared_ptr<qvocr::Engine> inner;
  std::atomic<int> runs{0};
  std::string Name() const override { return inner->Name(); }
  base::Result<std::string> Text(const base::Context& ctx, const qvocr::Prepared& p) override {
    runs++;
    return inner->Text(ctx, p);
  }
  base::Result<std::vector<qvocr::Word>> Words(const base::Context& ctx, const qvocr::Prepared& p) override {
    runs++;
    return dynamic_cast<qvocr::Boxed&>(*inner).Words(ctx, p);
  }
};

std::shared_ptr<qvocr::Engine> engine() {
  static auto e = qvocr::Open();
  return e ? *e : nullptr;
}

// A reader as the decider holds one, with deadlines long enough that a slow
// machine gives a time rather than a failure.
std::shared_ptr<qvocr::Reader> reader(std::shared_ptr<counting>& count) {
  count = std::make_shared<counting>();
  count->inner = engine();
  auto r = std::make_shared<qvocr::Reader>();
  r->Engine = count;
  r->ReadTimeout = std::chrono::seconds(120);
  r->CoverTimeout = std::chrono::seconds(300);
  return r;
}

// Processor seconds used by finished child processes so far.
double childCPU() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool maskOne(benchmark::State& state, qvocr::Reader& r, const std::string& pic, int& places) {
  auto m = r.Cover("page.png", "image/png", pic, {});
  if (!m.Why.empty() || m.Picture.empty()) {
    state.SkipWithError(("not masked: " + (m.Why.empty() ? std::string("nothing found") : m.Why)).c_str());
    return false;
  }
  places += m.Places;
  return true;
}

// Runs job on a fresh reader each iteration; reports what the last one
// painted, how many recognitions it ran and the recogniser's CPU time per
// iteration. A job that fails has said why on state.
template <class Job>
void onFreshReaders(benchmark::State& state, Job job) {
  if (!engine()) return state.SkipWithError("no recogniser");
  int places = 0, runs = 0;
  const double cpu0 = childCPU();
  for (auto _ : state) {
    std::shared_ptr<counting> count;
    auto r = reader(count);
    places = 0;
    if (!job(*r, places)) return;
    runs = count->runs;
  }
  state.counters["places"] = places;
  state.counters["recognitions"] = runs;
  state.counters["childCPU_s"] = (childCPU() - cpu0) / static_cast<double>(state.iterations());
}

// Reads the picture; false (with the reason on state) when its IBAN was not read.
bool readsIBAN(benchmark::State& state, qvocr::Reader& r, const std::string& name, const std::string& pic) {
  auto got = r.Read(name, "image/png", pic);
  if (got.Text.find("DE89") != std::string::npos) return true;
  state.SkipWithError(("IBAN not read: " + got.Note).c_str());
  return false;
}

void redactDocument(benchmark::State& state) {
  onFreshReaders(state, [&](qvocr::Reader& r, int& places) {
    return readsIBAN(state, r, "page.png", pages[0]) && maskOne(state, r, pages[0], places);
  });
}
BENCHMARK(redactDocument)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void maskDocumentCold(benchmark::State& state) {
  onFreshReaders(state, [&](qvocr::Reader& r, int& places) { return maskOne(state, r, pages[0], places); });
}
BENCHMARK(maskDocumentCold)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void redactFourShots(benchmark::State& state) {
  onFreshReaders(state, [&](qvocr::Reader& r, int& places) {
    for (const auto& p : pages) r.Read("page.png", "image/png", p);
    for (const auto& p : pages)
      if (!maskOne(state, r, p, places)) return false;
    return true;
  });
}
BENCHMARK(redactFourShots)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The goals' page: blocked is one read, redacted is the read and the masking
// with its re-reads.
void blockContract(benchmark::State& state) {
  onFreshReaders(state, [&](qvocr::Reader& r, int&) { return readsIBAN(state, r, "contract.png", contract); });
}
BENCHMARK(blockContract)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void redactContract(benchmark::State& state) {
  onFreshReaders(state, [&](qvocr::Reader& r, int& places) {
    return readsIBAN(state, r, "contract.png", contract) && maskOne(state, r, contract, places);
  });
}
BENCHMARK(redactContract)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Three pictures pasted at once: each ask reads its picture and masks it on
// its own thread, all on the page path's one reader, as the decider does. The
// time is to the last masked copy; "lastMasked_s" is the slowest of the three.
void atOnce(benchmark::State& state, const std::vector<const std::string*>& shots) {
  double last = 0;
  onFreshReaders(state, [&](qvocr::Reader& r, int& places) {
    std::vector<std::string> why(shots.size());
    std::vector<int> painted(shots.size(), 0);
    const auto t0 = base::Clock::now();
    std::vector<double> done(shots.size(), 0);
    {
      std::vector<std::jthread> asks;
      for (size_t i = 0; i < shots.size(); i++)
        asks.emplace_back([&, i] {
          auto got = r.Read("shot.png", "image/png", *shots[i]);
          if (got.Text.empty()) {
            why[i] = "not read: " + got.Note;
            return;
          }
          auto m = r.Cover("shot.png", "image/png", *shots[i], {});
          done[i] = std::chrono::duration<double>(base::Clock::now() - t0).count();
          if (!m.Why.empty() || m.Picture.empty()) why[i] = "not masked: " + (m.Why.empty() ? "nothing found" : m.Why);
          painted[i] = m.Places;
        });
    }
    for (const auto& w : why)
      if (!w.empty()) {
        state.SkipWithError(w.c_str());
        return false;
      }
    for (size_t i = 0; i < shots.size(); i++) places += painted[i];
    last = *std::max_element(done.begin(), done.end());
    return true;
  });
  state.counters["lastMasked_s"] = last;
}

void threeAtOnce(benchmark::State& state) { atOnce(state, {&contract, &orders, &pages[0]}); }
BENCHMARK(threeAtOnce)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void threeDenseAtOnce(benchmark::State& state) { atOnce(state, {&cardGrid, &contract, &chatPage}); }
BENCHMARK(threeDenseAtOnce)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Read, then masked, as a redacting rule does; "findings" counts the values
// the masking reported (a card number counts once per card).
void maskCardGrid(benchmark::State& state) {
  int found = 0;
  onFreshReaders(state, [&](qvocr::Reader& r, int& places) {
    r.Read("cards.png", "image/png", cardGrid);
    auto m = r.Cover("cards.png", "image/png", cardGrid, {});
    if (!m.Why.empty() || m.Picture.empty()) {
      state.SkipWithError(("not masked: " + (m.Why.empty() ? std::string("nothing found") : m.Why)).c_str());
      return false;
    }
    places += m.Places;
    found = 0;
    for (const auto& h : m.Findings) found += h.Count;
    return true;
  });
  state.counters["findings"] = found;
}
BENCHMARK(maskCardGrid)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void paintFullHD(benchmark::State& state) {
  if (!engine()) return state.SkipWithError("no recogniser");
  std::shared_ptr<counting> count;
  auto r = reader(count);
  auto p = qvocr::Prepare(pages[0]);
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(120));
  auto words = dynamic_cast<qvocr::Boxed&>(*engine()).Words(ctx, *p);
  if (!words) return state.SkipWithError(words.error().c_str());
  int boxes = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto [c, st] = qvocr::CoverKnowing(pages[0], *words, {}, {});
    if (!st) return state.SkipWithError(st.error().c_str());
    boxes = c.Boxes;
    bytes = c.Image.size();
  }
  state.counters["boxes"] = boxes;
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(paintFullHD)->Unit(benchmark::kMillisecond)->UseRealTime();

void prepareBlueFullHD(benchmark::State& state) {
  for (auto _ : state) {
    auto p = qvocr::PrepareEye(pages[0], 0, true);
    if (!p) return state.SkipWithError(p.error().c_str());
    benchmark::DoNotOptimize(p->Ink);
  }
}
BENCHMARK(prepareBlueFullHD)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!draw()) {
    std::fprintf(stderr, "qvocr_cover_bench: the pages could not be drawn with /usr/bin/chromium\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // QVOCR_BENCH_KEEP keeps the drawn pages for a look.
  if (std::getenv("QVOCR_BENCH_KEEP")) std::fprintf(stderr, "pages kept in %s\n", dir.c_str());
  else std::filesystem::remove_all(dir, ec);
  return 0;
}
