#include "qvocr/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <thread>

#include "base/platform.h"
#include "base/text.h"
#include "qvocr/reader.h"
#include "qvocr/words.h"

namespace qvocr {

const base::Error ErrNoRecogniser = base::Error::Sentinel("qvocr: no text recognition is available on this machine");
const base::Error ErrNoBoxes = base::Error::Sentinel("qvocr: this engine does not report where the words are");
const base::Error ErrSlowRecogniser =
    base::Error::Sentinel("qvocr: text recognition did not answer its test in the time it was given");

const char* const textScript = R"JS(ObjC.import('Vision');
ObjC.import('Foundation');

function run(argv) {
  if (argv.length < 1) return '';
  var url = $.NSURL.fileURLWithPath(argv[0]);
  // An empty options dictionary, not null: a null here crashes the scripting
  // host on some releases instead of raising an error.
  var handler = $.VNImageRequestHandler.alloc.initWithURLOptions(url, $.NSDictionary.dictionary);
  var request = $.VNRecognizeTextRequest.alloc.init;
  request.recognitionLevel = 0;
  request.usesLanguageCorrection = false;
  try {
    request.recognitionLanguages = $(['tr-TR', 'en-US']);
  } catch (e) {}
  var err = Ref();
  if (!handler.performRequestsError($([request]), err)) {
    // A refusal is an error, never empty output: empty output means no text.
    throw new Error('Vision could not examine this picture');
  }
  var results = request.results;
  if (!results || results.isNil() || results.count === 0) return '';
  var lines = [];
  for (var i = 0; i < results.count; i++) {
    var best = results.objectAtIndex(i).topCandidates(1);
    if (!best || best.isNil() || best.count === 0) continue;
    lines.push(best.objectAtIndex(0).string.js);
  }
  return lines.join('\n');
}
)JS";

const char* const boxScript = R"JS(ObjC.import('Vision');
ObjC.import('Foundation');
ObjC.import('AppKit');

function run(argv) {
  if (argv.length < 1) return '';
  var image = $.NSImage.alloc.initWithContentsOfFile(argv[0]);
  if (!image || image.isNil() || image.representations.count === 0) {
    throw new Error('this picture could not be opened');
  }
  var rep = image.representations.objectAtIndex(0);
  var width = rep.pixelsWide, height = rep.pixelsHigh;
  var url = $.NSURL.fileURLWithPath(argv[0]);
  var handler = $.VNImageRequestHandler.alloc.initWithURLOptions(url, $.NSDictionary.dictionary);
  var request = $.VNRecognizeTextRequest.alloc.init;
  request.recognitionLevel = 0;
  request.usesLanguageCorrection = false;
  try {
    request.recognitionLanguages = $(['tr-TR', 'en-US']);
  } catch (e) {}
  var err = Ref();
  if (!handler.performRequestsError($([request]), err)) {
    throw new Error('Vision could not examine this picture');
  }
  var results = request.results;
  if (!results || results.isNil() || results.count === 0) return '';
  var rows = [];
  for (var i = 0; i < results.count; i++) {
    var best = results.objectAtIndex(i).topCandidates(1);
    if (!best || best.isNil() || best.count === 0) continue;
    // Normalised, origin at the bottom left; turned to pixels from the top left.
    var box = results.objectAtIndex(i).boundingBox;
    var left = Math.round(box.origin.x * width);
    var w = Math.round(box.size.width * width);
    var h = Math.round(box.size.height * height);
    var top = Math.round((1 - box.origin.y - box.size.height) * height);
    rows.push([left, top, w, h, best.objectAtIndex(0).string.js].join('\t'));
  }
  return rows.join('\n');
}
)JS";

namespace {

// The recognitions in flight and their temporary pictures, so that a
// program that is ending can stop the children and remove the copies. Never
// destroyed: it is used while the process ends.
struct inFlight {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> files;
  int running = 0;
  bool stopped = false;
  base::Context stop = base::Context::Background().Child();
};

inFlight& live() {
  static auto* l = new inFlight;
  return *l;
}

const base::Error errStopping = base::Error::Sentinel("qvocr: the program is ending, so nothing more is read");

// One recognition for its whole length: counted, and given a context that
// also ends when the program stops.
struct turn {
  base::Context ctx;
  base::Context::Registration reg;
  bool ok = false;
  explicit turn(const base::Context& parent) : ctx(parent.Child()) {
    auto& l = live();
    {
      std::lock_guard lk(l.mu);
      if (l.stopped) return;
      l.running++;
      ok = true;
    }
    reg = l.stop.OnCancel([c = ctx] { c.Cancel(); });
  }
  ~turn() {
    reg.reset();
    if (!ok) return;
    auto& l = live();
    std::lock_guard lk(l.mu);
    l.running--;
    l.cv.notify_all();
  }
};

// Removes a temporary picture when the call that needed it ends.
struct removeOnExit {
  std::string path;
  ~removeOnExit() {
    if (path.empty()) return;
    ::unlink(path.c_str());
    auto& l = live();
    std::lock_guard lk(l.mu);
    l.files.erase(path);
  }
};

base::Result<std::pair<int, std::string>> tempFile(const std::string& prefix, const std::string& suffix) {
  std::string pattern = base::TempDir();
  if (!pattern.empty() && pattern.back() != '/') pattern += '/';
  pattern += prefix + "-XXXXXX" + suffix;
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  int fd = mkostemps(buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return base::Fail("open " + pattern + ": " + std::strerror(errno));
  std::string path(buf.data());
  if (fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return base::Fail("chmod " + path + ": " + std::strerror(e));
  }
  return std::make_pair(fd, path);
}

base::Status writeAll(int fd, const std::string& path, std::string_view body) {
  while (!body.empty()) {
    ssize_t w = ::write(fd, body.data(), body.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return base::Fail("write " + path + ": " + std::strerror(errno));
    body.remove_prefix(static_cast<size_t>(w));
  }
  return base::Ok();
}

base::Result<std::string> writeFile(const std::string& prefix, const std::string& suffix, std::string_view body) {
  auto f = tempFile(prefix, suffix);
  if (!f) return std::unexpected(f.error());
  auto [fd, path] = *f;
  auto st = writeAll(fd, path, body);
  if (::close(fd) != 0 && st) st = base::Fail("close " + path + ": " + std::strerror(errno));
  if (!st) {
    ::unlink(path.c_str());
    return std::unexpected(st.error());
  }
  return path;
}

std::string signalWord(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    default: return std::to_string(sig);
  }
}

}  // namespace

base::Result<std::string> writeScript(const std::string& prefix, const std::string& suffix, std::string_view body) {
  return writeFile(prefix, suffix, body);
}

// The recogniser's copies live for one run: written quickly, not small.
base::Result<std::string> writePNG(const Gray& g) { return writeRecognised(EncodePNG(g, 1)); }

namespace {

// A temporary file the shutdown removes if its call has not.
base::Result<std::string> writeKept(const std::string& suffix, std::string_view body) {
  auto path = writeFile("qvocr", suffix, body);
  if (!path) return path;
  auto& l = live();
  std::lock_guard lk(l.mu);
  if (l.stopped) {
    ::unlink(path->c_str());
    return base::Fail(errStopping);
  }
  l.files.insert(*path);
  return path;
}

}  // namespace

base::Result<std::string> writeRecognised(base::Result<std::string> png) {
  if (!png) return std::unexpected(png.error());
  return writeKept(".png", *png);
}

void Shutdown(std::chrono::milliseconds wait) {
  auto& l = live();
  {
    std::lock_guard lk(l.mu);
    l.stopped = true;
  }
  // Each running child is killed with its process group by its own call,
  // which then removes its picture.
  l.stop.Cancel();
  std::unique_lock lk(l.mu);
  l.cv.wait_for(lk, wait, [&] { return l.running == 0; });
  for (const auto& f : l.files) ::unlink(f.c_str());
  l.files.clear();
}

int cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return std::max(static_cast<int>(std::thread::hardware_concurrency()), 1);
}

std::vector<Slice> slices(const Prepared& p, int most) {
  const int H = p.Source.Dy(), s = std::max(p.Scale, 1);
  std::vector<Slice> out;
  int pieces = std::min(most, H / MinSliceRows);
  if (pieces <= 1 || p.Rows.size() < 2) return {{0, p.Image.H}};
  // The recogniser's time goes with the text it reads, not with blank rows or
  // the height of a line: a line across two columns takes twice as long as a
  // line of one. Each slice gets an even share of the ink (of the rows
  // holding ink when the ink per row is not known). Cut in the middle of the
  // blank gap nearest to each share, so no line of text is cut.
  const bool byInk = static_cast<int>(p.RowInk.size()) == H;
  std::vector<int64_t> weight;
  for (const auto& r : p.Rows) {
    int64_t w = 0;
    if (byInk)
      for (int y = std::max(r.Y0, 0); y < std::min(r.Y1, H); y++) w += p.RowInk[y];
    else
      w = r.Y1 - r.Y0;
    weight.push_back(w);
  }
  int64_t inked = 0;
  for (auto w : weight) inked += w;
  int from = 0;
  size_t gap = 0;
  for (int k = 1; k < pieces; k++) {
    const int64_t target = inked * k / pieces;
    int64_t above = 0;
    for (size_t i = 0; i < gap; i++) above += weight[i];
    int best = -1;
    int64_t bestDist = 0;
    size_t bestGap = gap;
    for (size_t i = gap; i + 1 < p.Rows.size(); i++) {
      above += weight[i];
      int mid = (p.Rows[i].Y1 + p.Rows[i + 1].Y0) / 2;
      if (mid - from < MinSliceRows / 2) continue;
      int64_t d = std::abs(above - target);
      if (best < 0 || d < bestDist) {
        best = mid;
        bestDist = d;
        bestGap = i + 1;
      }
    }
    if (best < 0 || H - best < MinSliceRows / 2) break;
    gap = bestGap;
    out.push_back({from * s, best * s});
    from = best;
  }
  out.push_back({from * s, p.Image.H});
  return out;
}

std::vector<Slice> within(const Prepared& p, int most) { return stripsOf(p.Within, p.Scale, p.Image.H, most); }

std::vector<Slice> stripsOf(const std::vector<Prepared::Band>& rows, int scale, int height, int most) {
  const int s = std::max(scale, 1);
  std::vector<Slice> out;
  for (const auto& b : rows) {
    Slice sl{std::clamp(b.Y0 * s, 0, height), std::clamp(b.Y1 * s, 0, height)};
    if (sl.Y0 < sl.Y1) out.push_back(sl);
  }
  if (out.empty()) return {{0, height}};
  // A bounded number of recognisers for any picture: the nearest two slices
  // become one.
  while (static_cast<int>(out.size()) > std::max(most, 1)) {
    size_t best = 0;
    for (size_t i = 1; i + 1 < out.size(); i++)
      if (out[i + 1].Y0 - out[i].Y1 < out[best + 1].Y0 - out[best].Y1) best = i;
    out[best].Y1 = out[best + 1].Y1;
    out.erase(out.begin() + static_cast<ptrdiff_t>(best) + 1);
  }
  return out;
}

base::Result<std::string> run(const base::Context& ctx, const base::Command& cmd) {
  auto r = base::Run(cmd, ctx);
  if (!r) return std::unexpected(r.error());
  if (r->ExitCode == 0 && r->Signal == 0 && !r->TimedOut) return std::move(r->Stdout);
  auto e = base::TrimSpace(r->Stderr);
  if (!e.empty()) {
    size_t end = e.find_first_of("\r\n");
    return base::Fail(std::string(e.substr(0, end)));
  }
  if (r->Signal) return base::Fail("signal: " + signalWord(r->Signal));
  return base::Fail("exit status " + std::to_string(r->ExitCode));
}

namespace {

Gray rowsOf(const Gray& g, const Slice& sl) {
  Gray out;
  out.W = g.W;
  out.H = sl.Y1 - sl.Y0;
  out.Pix.assign(g.Pix.begin() + static_cast<ptrdiff_t>(sl.Y0) * g.W, g.Pix.begin() + static_cast<ptrdiff_t>(sl.Y1) * g.W);
  return out;
}

Picture rowsOf(const Picture& g, const Slice& sl) {
  Picture out;
  out.W = g.W;
  out.H = sl.Y1 - sl.Y0;
  out.Channels = g.Channels;
  const ptrdiff_t row = static_cast<ptrdiff_t>(g.W) * g.Channels;
  out.Pix.assign(g.Pix.begin() + sl.Y0 * row, g.Pix.begin() + sl.Y1 * row);
  return out;
}

// Each slice's rows with what the recogniser printed for them.
struct sliceOutput {
  Slice rows;
  std::string out;
};

// What a run over a list of pictures printed, split into what it printed for
// each: tesseract's TSV numbers the pictures of a list as pages, from 1, each
// page's rows under the one header. Nothing when the output is not that, or
// lacks a page.
std::optional<std::vector<std::string>> pagesOf(const std::string& out, size_t pages) {
  size_t eol = out.find('\n');
  const std::string header = out.substr(0, eol);
  std::vector<std::string_view> names;
  for (std::string_view h = header;;) {
    size_t t = h.find('\t');
    names.push_back(base::TrimSpace(h.substr(0, t)));
    if (t == std::string_view::npos) break;
    h.remove_prefix(t + 1);
  }
  auto col = std::find(names.begin(), names.end(), "page_num");
  if (col == names.end()) return std::nullopt;
  const size_t at = static_cast<size_t>(col - names.begin());
  std::vector<std::string> each(pages, header + "\n");
  std::vector<bool> seen(pages, false);
  for (size_t i = eol; i != std::string::npos && i < out.size();) {
    size_t e = out.find('\n', i + 1);
    std::string_view line = std::string_view(out).substr(i + 1, e == std::string::npos ? std::string::npos : e - i - 1);
    i = e;
    if (base::TrimSpace(line).empty()) continue;
    std::string_view cell = line;
    for (size_t k = 0; k < at; k++) {
      size_t t = cell.find('\t');
      if (t == std::string_view::npos) return std::nullopt;
      cell.remove_prefix(t + 1);
    }
    cell = base::TrimSpace(cell.substr(0, cell.find('\t')));
    size_t page = 0;
    for (char c : cell) {
      if (c < '0' || c > '9' || page > pages) return std::nullopt;
      page = page * 10 + static_cast<size_t>(c - '0');
    }
    if (page < 1 || page > pages) return std::nullopt;
    seen[page - 1] = true;
    each[page - 1].append(line);
    each[page - 1] += '\n';
  }
  // Every picture is a page with a row of its own, text or none: a picture
  // missing from the output was not read.
  if (std::find(seen.begin(), seen.end(), false) != seen.end()) return std::nullopt;
  return each;
}

// Runs one command per slice of the picture, as many at a time as there are
// processors, one of them on this thread; gives each slice's output, or the
// first error in slice order. The cut is given: it depends on the picture
// alone, never on the processors. With lists, a recogniser that reads a list
// of pictures in one run (each as on its own, as its own page) is given the
// slices a processor takes as one list: it loads its language models once
// per processor rather than once per slice. Should that run fail, each of
// its slices is run on its own, as without lists.
base::Result<std::vector<sliceOutput>> runSlices(const base::Context& parent, const Prepared& p,
                                                 const std::vector<Slice>& cuts, const worker::Builder& first,
                                                 const worker::Builder& second, bool lists = false,
                                                 const std::string& role = "boxes") {
  turn t(parent);
  if (!t.ok) return base::Fail(errStopping);
  std::vector<base::Result<std::string>> outs(cuts.size(), base::Result<std::string>(std::string()));
  const bool whole = cuts.size() == 1 && cuts[0] == Slice{0, p.Image.H};
  // Each slice's file, unless the same bytes were read before for the same
  // reading (its output is then taken, and nothing is written).
  std::vector<std::string> keys(cuts.size());
  auto write = [&](size_t i) -> base::Result<std::string> {
    auto png = p.Given.W > 0 ? EncodePNG(whole ? p.Given : rowsOf(p.Given, cuts[i]), 1)
                             : EncodePNG(whole ? p.Image : rowsOf(p.Image, cuts[i]), 1);
    if (png && p.Seen) {
      keys[i] = role + base::SHA256(*png);
      if (auto out = p.Seen->find(keys[i])) {
        outs[i] = std::move(*out);
        return std::string();
      }
    }
    return writeRecognised(std::move(png));
  };
  auto keep = [&](size_t i) {
    if (p.Seen && !keys[i].empty() && outs[i]) p.Seen->keep(keys[i], *outs[i]);
  };
  auto one = [&](size_t i) {
    auto file = write(i);
    if (!file) {
      outs[i] = std::unexpected(file.error());
      return;
    }
    if (file->empty()) return;
    removeOnExit rm{*file};
    auto out = run(t.ctx, first(*file));
    if (!out && second) out = run(t.ctx, second(*file));
    outs[i] = std::move(out);
    keep(i);
  };
  const size_t at = std::min(cuts.size(), static_cast<size_t>(cpus()));
  // The slices one processor reads in one run: every at-th from the k-th.
  auto listed = [&](size_t k) {
    std::vector<size_t> mine;
    std::deque<removeOnExit> rm;
    std::string list;
    bool written = true;
    for (size_t i = k; i < cuts.size() && written; i += at) {
      auto file = write(i);
      if (!file) written = false;
      else if (file->empty()) continue;  // read before
      else rm.emplace_back().path = *file, list += *file + "\n";
      mine.push_back(i);
    }
    if (written && mine.size() > 1)
      if (auto named = writeKept(".txt", list)) {
        removeOnExit rmList{*named};
        auto out = run(t.ctx, first(*named));
        if (auto each = out ? pagesOf(*out, mine.size()) : std::nullopt) {
          for (size_t j = 0; j < mine.size(); j++) {
            outs[mine[j]] = std::move((*each)[j]);
            keep(mine[j]);
          }
          return;
        }
      }
    rm.clear();
    for (size_t i = k; i < cuts.size(); i += at)
      if (std::find(mine.begin(), mine.end(), i) != mine.end() || !written) one(i);
  };
  {
    std::atomic<size_t> next = 0;
    auto take = [&] {
      if (lists && cuts.size() > at) {
        for (size_t k; (k = next++) < at;) listed(k);
        return;
      }
      for (size_t i; (i = next++) < cuts.size();) one(i);
    };
    std::vector<std::jthread> others;
    for (size_t i = 1; i < at; i++) others.emplace_back(take);
    take();
  }
  std::vector<sliceOutput> texts;
  for (size_t i = 0; i < outs.size(); i++) {
    if (!outs[i]) return std::unexpected(outs[i].error());
    texts.push_back({cuts[i], std::move(*outs[i])});
  }
  return texts;
}

}  // namespace

namespace {

// The cut of a prepared picture: by its lines, or by the rows to read.
std::vector<Slice> cutOf(const Prepared& p) { return p.Within.empty() ? slices(p) : within(p); }

// Each slice's words placed on the source picture, in slice order, with the
// recogniser's confidence in each.
base::Result<std::vector<Word>> placed(const Prepared& p, const std::vector<sliceOutput>& outs,
                                       const worker::Parser& parse, std::vector<int>& conf) {
  std::vector<Word> words;
  conf.clear();
  for (const auto& o : outs) {
    auto raw = parse(o.out);
    if (!raw) return std::unexpected(raw.error());
    const int dy = o.rows.Y0;
    for (auto r : *raw) {
      r.Rect.MinY += dy;
      r.Rect.MaxY += dy;
      Word w;
      if (!place(p, r, w)) continue;
      words.push_back(std::move(w));
      conf.push_back(r.Conf);
    }
  }
  return words;
}

int middle(const Rect& r) { return (r.MinY + r.MaxY) / 2; }

}  // namespace

namespace {

size_t alnumCount(std::string_view t) {
  return static_cast<size_t>(std::count_if(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80;
  }));
}

// A word ending in a domain ("kaya(Gexample.com>"): an address whose "@" an
// enlarged reading broke, which the reader mends from the picture's own size.
bool domainWord(std::string_view w) {
  while (!w.empty() && std::string_view(">)]},;:'\"").find(w.back()) != std::string_view::npos) w.remove_suffix(1);
  size_t dot = w.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || w.size() - dot - 1 < 2 || w.size() - dot - 1 > 24) return false;
  return std::isalnum(static_cast<unsigned char>(w[dot - 1])) &&
         std::all_of(w.begin() + dot + 1, w.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

// What a reading of a line is worth: first the values any detector finds in
// it (once repaired, addresses with a broken sign included), then its letters
// and digits, each weighed by the recogniser's confidence in its word (half,
// when it gives none). The values are also kept by detector, so a reading that
// lost one (a thresholded copy reads the thin "_" of "ghp_" as a gap, a surer
// one reads "NL94" as "NLS4") never replaces one that had it, whatever else
// it found.
struct lineWorth {
  size_t values = 0;
  std::map<std::string, int> found;
  double letters = 0;
};

lineWorth worth(const std::vector<Word>& words, const std::vector<int>& conf, const std::vector<size_t>& on) {
  lineWorth w;
  std::string text;
  for (size_t i : on) {
    if (words[i].Text.find('@') == std::string::npos && domainWord(words[i].Text)) {
      w.values++;
      w.found["address"]++;
    }
    w.letters += alnumCount(words[i].Text) * (i < conf.size() && conf[i] >= 0 ? conf[i] / 100.0 : 0.5);
    if (!text.empty()) text += ' ';
    text += words[i].Text;
  }
  if (!text.empty())
    for (const auto& h : qvdetect::Scan(Repair(text), everyDetector())) {
      w.values += static_cast<size_t>(std::max(h.Count, 1));
      w.found[h.Name] += std::max(h.Count, 1);
    }
  return w;
}

// Whether a holds every value b holds, detector by detector.
bool holds(const lineWorth& a, const lineWorth& b) {
  for (const auto& [name, n] : b.found) {
    auto it = a.found.find(name);
    if (it == a.found.end() || it->second < n) return false;
  }
  return true;
}

// Whether reading a of a line is to replace reading b.
bool replaces(const lineWorth& a, const lineWorth& b) {
  if (!holds(a, b)) return false;
  if (a.values != b.values) return a.values > b.values;
  return a.letters > b.letters;
}

std::vector<size_t> wordsOn(const std::vector<Word>& words, const Prepared::Band& b) {
  std::vector<size_t> on;
  for (size_t i = 0; i < words.size(); i++) {
    int m = middle(words[i].Rect);
    if (b.Y0 <= m && m < b.Y1) on.push_back(i);
  }
  return on;
}

// Why a line is read again, the most worth it first.
enum class why { token, value, none, unsure, uncovered };

// Whether a line's words hold a long run of digits (ten or more among
// capitals, spaces and hyphens, as an IBAN or a card is printed) that no
// checksum proves: a value misread ("NLS4 INGB ...", a card's group run
// together), which another reading may read whole.
bool unprovenNumber(const std::vector<Word>& words, const std::vector<size_t>& on) {
  std::string text;
  for (size_t i : on) {
    if (!text.empty()) text += ' ';
    text += words[i].Text;
  }
  size_t digits = 0, most = 0;
  for (char c : text) {
    const bool in = std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'Z') || c == ' ' || c == '-';
    digits = in ? digits + (std::isdigit(static_cast<unsigned char>(c)) ? 1 : 0) : 0;
    most = std::max(most, digits);
  }
  if (most < 10) return false;
  for (const auto& h : qvdetect::Scan(Repair(text), everyDetector()))
    if (qvdetect::Checked(h.Name)) return false;
  return true;
}

// A line's words joined by spaces, with the word (an index into on) each
// byte was read from; -1 for the spaces.
std::string lineText(const std::vector<Word>& words, const std::vector<size_t>& on, std::vector<int>& owner) {
  std::string text;
  owner.clear();
  for (size_t k = 0; k < on.size(); k++) {
    if (!text.empty()) text += ' ', owner.push_back(-1);
    text += words[on[k]].Text;
    owner.resize(text.size(), static_cast<int>(k));
  }
  return text;
}

// The values any detector finds in a line's words once repaired, each with
// its text and the words (indexes into words) it was read from.
struct lineValue {
  std::string name, text;
  std::vector<size_t> from;
};

std::vector<lineValue> valuesOn(const std::vector<Word>& words, const std::vector<size_t>& on) {
  std::vector<int> owner, from;
  const std::string text = lineText(words, on, owner);
  const std::string repaired = repairMapped(text, from);
  std::vector<lineValue> out;
  for (const auto& sp : qvdetect::Spans(repaired, everyDetector())) {
    if (sp.Start < 0 || sp.End > static_cast<int>(repaired.size()) || sp.Start >= sp.End) continue;
    lineValue v{sp.Name, repaired.substr(static_cast<size_t>(sp.Start), static_cast<size_t>(sp.End - sp.Start)), {}};
    for (int k = sp.Start; k < sp.End; k++) {
      if (k >= static_cast<int>(from.size()) || from[k] < 0 || owner[static_cast<size_t>(from[k])] < 0) continue;
      size_t w = on[static_cast<size_t>(owner[static_cast<size_t>(from[k])])];
      if (std::find(v.from.begin(), v.from.end(), w) == v.from.end()) v.from.push_back(w);
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Whether a value one reading of a line makes of a run of digits alone
// ("1497114893" of "Tel. +49 711 4893 220") is one the other reading shows
// apart: there, read surely, its digits stand in several groups, split by
// gaps or signs, none as long as the value, and that reading finds no value
// of the kind over them. The recogniser dropped the spaces or read the "+"
// as a digit; the value is not in the picture.
bool joinedApart(const lineValue& v, const std::vector<Word>& words, const std::vector<Word>& other,
                 const std::vector<int>& otherConf, const std::vector<size_t>& otherOn,
                 const std::vector<lineValue>& otherValues) {
  if (v.text.size() < 9 || v.from.empty() ||
      !std::all_of(v.text.begin(), v.text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  Rect at = words[v.from[0]].Rect;
  for (size_t i : v.from)
    at = {std::min(at.MinX, words[i].Rect.MinX), std::min(at.MinY, words[i].Rect.MinY),
          std::max(at.MaxX, words[i].Rect.MaxX), std::max(at.MaxY, words[i].Rect.MaxY)};
  std::vector<size_t> there;
  for (size_t i : otherOn)
    if (other[i].Rect.Overlaps(at)) there.push_back(i);
  if (there.empty()) return false;
  for (const auto& o : otherValues)
    if (o.name == v.name && std::any_of(o.from.begin(), o.from.end(), [&](size_t i) {
          return std::find(there.begin(), there.end(), i) != there.end();
        }))
      return false;
  size_t groups = 0, digits = 0, longest = 0, chars = 0;
  double sure = 0;
  for (size_t i : there) {
    size_t run = 0;
    for (char c : other[i].Text) {
      if (c >= '0' && c <= '9') {
        if (run++ == 0) groups++;
        digits++;
        longest = std::max(longest, run);
      } else {
        run = 0;
      }
    }
    if (i >= otherConf.size() || otherConf[i] < 0) return false;
    const size_t n = std::max<size_t>(alnumCount(other[i].Text), 1);
    chars += n;
    sure += static_cast<double>(n) * otherConf[i];
  }
  return groups >= 2 && longest < v.text.size() && digits * 2 >= v.text.size() &&
         sure >= LowConfidence * static_cast<double>(chars);
}

// Whether a line's words hold a run of ten digits or more (among capitals,
// spaces and hyphens) that no value a checksum proves covers, even where the
// line holds such values beside it (a card whose group space was lost, next
// to an IBAN and an identity number read well).
bool looseNumber(const std::vector<Word>& words, const std::vector<size_t>& on) {
  std::vector<int> owner, from;
  const std::string text = lineText(words, on, owner);
  const std::string repaired = repairMapped(text, from);
  std::vector<bool> proven(text.size(), false);
  for (const auto& sp : qvdetect::Spans(repaired, everyDetector())) {
    if (!qvdetect::Checked(sp.Name)) continue;
    for (int k = std::max(sp.Start, 0); k < sp.End && k < static_cast<int>(from.size()); k++)
      if (from[k] >= 0) proven[static_cast<size_t>(from[k])] = true;
  }
  size_t loose = 0;
  for (size_t k = 0; k < text.size(); k++) {
    const char c = text[k];
    const bool digit = c >= '0' && c <= '9';
    if (!digit && !(c >= 'A' && c <= 'Z') && c != ' ' && c != '-') {
      loose = 0;
      continue;
    }
    if (digit && !proven[k] && ++loose >= 10) return true;
  }
  return false;
}

// Whether a word reads as an e-mail address but for its "@", read as a
// letter of another script or a sign ("pieter.devriesözeewind.n1").
bool addressButSign(std::string_view w) {
  auto local = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'; };
  while (!w.empty() && !std::isalnum(static_cast<unsigned char>(w.front()))) w.remove_prefix(1);
  while (!w.empty() && !std::isalnum(static_cast<unsigned char>(w.back()))) w.remove_suffix(1);
  if (w.find('@') != std::string_view::npos) return false;
  size_t a = 0;
  while (a < w.size() && local(w[a])) a++;
  size_t b = a;
  while (b < w.size() && static_cast<unsigned char>(w[b]) >= 0x80) b++;
  if (b == a && a < w.size() && (w[a] == '&' || w[a] == '(')) b = a + 1;
  if (a < 2 || b == a || b >= w.size()) return false;
  std::string_view domain = w.substr(b);
  size_t dot = domain.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || domain.size() - dot - 1 < 2 || domain.size() - dot - 1 > 24)
    return false;
  return std::all_of(domain.begin(), domain.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
  });
}

struct lineToRead {
  Prepared::Band band;
  why reason;
};

// Whether the recogniser was unsure of a line's words, weighed by their
// letters and digits: its layout took the line for a picture or noise ("Cc +"
// for a card in a grey box, "TRS" for "TR33").
bool unsure(const std::vector<Word>& words, const std::vector<int>& conf, const std::vector<size_t>& on) {
  size_t chars = 0;
  double sure = 0;
  for (size_t i : on) {
    if (i >= conf.size() || conf[i] < 0) return false;
    size_t n = std::max<size_t>(alnumCount(words[i].Text), 1);
    chars += n;
    sure += static_cast<double>(n) * conf[i];
  }
  return sure < LowConfidence * static_cast<double>(chars);
}

std::vector<lineToRead> linesToRead(const Prepared& p, const std::vector<Word>& words, const std::vector<int>& conf) {
  std::vector<size_t> candidates;
  for (size_t li = 0; li < p.Rows.size(); li++) {
    const auto& b = p.Rows[li];
    if (b.Y1 - b.Y0 < MinLineRows || b.Y1 - b.Y0 > MaxLineRows) continue;
    if (!p.Within.empty() && std::none_of(p.Within.begin(), p.Within.end(), [&](const Prepared::Band& w) {
          return w.Y0 < b.Y1 && b.Y0 < w.Y1;
        }))
      continue;
    candidates.push_back(li);
  }
  const int lowest = lowestLine(p, words);
  std::vector<lineToRead> out;
  for (size_t li : candidates) {
    const auto& b = p.Rows[li];
    const auto on = wordsOn(words, b);
    if (on.empty()) {
      if (b.Y1 - b.Y0 >= lowest && !solidBand(p, li)) out.push_back({b, why::none});
      continue;
    }
    if (splitToken(words, on)) {
      out.push_back({b, why::token});
      continue;
    }
    if (unprovenNumber(words, on)) {
      out.push_back({b, why::value});
      continue;
    }
    if (unsure(words, conf, on)) {
      out.push_back({b, why::unsure});
      continue;
    }
    // Few words, covering little of the line's ink: the rest of it was not
    // read as text.
    if (li < p.LineInk.size() && static_cast<int>(p.LineInk[li].size()) == p.Source.Dx()) {
      const auto& cols = p.LineInk[li];
      std::vector<bool> covered(cols.size(), false);
      for (size_t i : on) {
        const Rect& r = words[i].Rect;
        for (int x = std::max(r.MinX - p.Source.MinX, 0); x < std::min(r.MaxX - p.Source.MinX, p.Source.Dx()); x++)
          covered[x] = true;
      }
      int64_t ink = 0, in = 0;
      for (size_t x = 0; x < cols.size(); x++) {
        ink += cols[x];
        if (covered[x]) in += cols[x];
      }
      if (in * 2 < ink) out.push_back({b, why::uncovered});
    }
  }
  // A bounded share of the picture's lines is read again, those most worth it
  // first: a token read split, a number no checksum proves, a line left out,
  // one read as noise, one read in part. The choice depends on the picture
  // alone.
  const size_t most = std::max<size_t>(MaxLinesAgain, candidates.size() / 4);
  if (out.size() > most) {
    std::stable_sort(out.begin(), out.end(), [](const lineToRead& x, const lineToRead& y) { return x.reason < y.reason; });
    out.resize(most);
    std::sort(out.begin(), out.end(), [](const lineToRead& x, const lineToRead& y) { return x.band.Y0 < y.band.Y0; });
  }
  return out;
}

}  // namespace

int lowestLine(const Prepared& p, const std::vector<Word>& words) {
  std::vector<int> read, all;
  for (const auto& b : p.Rows) {
    const int h = b.Y1 - b.Y0;
    if (h < MinLineRows || h > MaxLineRows) continue;
    all.push_back(h);
    if (!wordsOn(words, b).empty()) read.push_back(h);
  }
  auto& hs = read.size() >= 3 ? read : all;
  if (hs.size() < 3) return MinLineRows;
  std::nth_element(hs.begin(), hs.begin() + static_cast<ptrdiff_t>(hs.size() / 2), hs.end());
  return std::max(MinLineRows, hs[hs.size() / 2] / 2);
}

bool solidBand(const Prepared& p, size_t row) {
  if (row >= p.Rows.size() || row >= p.LineInk.size()) return false;
  // Solid: black from top to bottom for 4 columns or more in a row (a
  // field's or a table's border is a column or two).
  const int h = p.Rows[row].Y1 - p.Rows[row].Y0;
  const auto& cols = p.LineInk[row];
  int64_t ink = 0, solid = 0, run = 0, runInk = 0;
  for (size_t x = 0; x <= cols.size(); x++) {
    if (x < cols.size() && cols[x] >= h - 1) {
      run++;
      runInk += cols[x];
    } else {
      if (run >= 4) solid += runInk;
      run = runInk = 0;
    }
    if (x < cols.size()) ink += cols[x];
  }
  return ink > 0 && solid * 2 >= ink;
}

std::vector<Prepared::Band> unread(const Prepared& p, const std::vector<Word>& words, const std::vector<int>& conf) {
  std::vector<Prepared::Band> out;
  for (const auto& l : linesToRead(p, words, conf)) out.push_back(l.band);
  return out;
}

std::vector<Prepared::Band> unread(const Prepared& p, const std::vector<Word>& words) { return unread(p, words, {}); }

base::Result<worker::Reading> worker::stripsAsGiven(const base::Context& ctx, const Prepared& p,
                                                    const std::vector<Slice>& strips) {
  // Each strip on its own, as the first look read the picture (as given,
  // where it is): only the strips are handed over, the picture's pixels are
  // shared, not copied.
  Reading out;
  auto more = runSlices(ctx, p, strips, boxes, boxesRetry, lists);
  if (!more) return std::unexpected(more.error());
  auto got = placed(p, *more, parse, out.conf);
  if (!got) return std::unexpected(got.error());
  out.words = std::move(*got);
  return out;
}

base::Result<worker::Reading> worker::stripsThresholded(const base::Context& ctx, const Prepared& p,
                                                        const std::vector<Slice>& strips) {
  // The strips one below the other, thresholded, enlarged (twice, when the
  // picture is not enlarged already).
  Reading out;
  const int ps = std::max(p.Scale, 1), s = ps > 1 ? ps : 2;
  Prepared q;
  q.Scale = s;
  q.Image.W = p.Image.W * s / ps;
  std::vector<Slice> cuts;
  std::vector<int> at;  // the source row of q where each cut begins
  for (const auto& st : strips) {
    Gray piece = rowsOf(p.Image, st);
    if (ps == 1) piece = upscale(piece, s);
    binarise(piece);
    const int y0 = q.Image.H;
    at.push_back(y0 / s);
    q.Image.Pix.insert(q.Image.Pix.end(), piece.Pix.begin(), piece.Pix.end());
    q.Image.H += piece.H;
    cuts.push_back({y0, q.Image.H});
  }
  q.Source = {0, 0, q.Image.W / s, q.Image.H / s};
  auto more = runSlices(ctx, q, cuts, boxes, boxesRetry, lists);
  if (!more) return std::unexpected(more.error());
  for (size_t c = 0; c < more->size(); c++) {
    std::vector<int> conf;
    auto got = placed(q, {(*more)[c]}, parse, conf);
    if (!got) return std::unexpected(got.error());
    // Back onto the picture, by the strip the cut was made of.
    const int dy = p.Source.MinY + strips[c].Y0 / ps - at[c];
    for (size_t k = 0; k < got->size(); k++) {
      Rect w = (*got)[k].Rect;
      w = Rect{w.MinX + p.Source.MinX, w.MinY + dy, w.MaxX + p.Source.MinX, w.MaxY + dy}.Intersect(p.Source);
      if (w.Empty()) continue;
      out.words.push_back({std::move((*got)[k].Text), w});
      out.conf.push_back(conf[k]);
    }
  }
  return out;
}

base::Result<std::string> worker::Text(const base::Context& ctx, const Prepared& p) {
  auto outs = runSlices(ctx, p, cutOf(p), build, retry, false, "text");
  if (!outs) return std::unexpected(outs.error());
  std::string text;
  for (const auto& o : *outs) text += o.out;
  return text;
}

base::Result<std::vector<Word>> worker::Words(const base::Context& ctx, const Prepared& p) {
  if (!boxes || !parse) return base::Fail(ErrNoBoxes);
  const auto cuts = cutOf(p);
  auto outs = runSlices(ctx, p, cuts, boxes, boxesRetry, lists);
  if (!outs) return std::unexpected(outs.error());
  std::vector<int> conf;
  auto got = placed(p, *outs, parse, conf);
  if (!got) return got;
  std::vector<Word> words = std::move(*got);
  // The recogniser's layout of a slice can leave out a line or read it as
  // noise (a card in a grey input box, with its expiry), or read a token's
  // "_" as a gap: such lines are read again on their own, each from the
  // middle of the gap above it to the middle of the gap below, first as the
  // picture was read, then, those still unread, enlarged and thresholded
  // (another way of seeing grey text in a grey box). Each line keeps the best
  // of its readings.
  auto lines = linesToRead(p, words, conf);
  if (lines.empty()) return words;
  // The re-reads spend from the picture's own time (its deadline): when that
  // runs out, what was read stands. What they cost is bounded by the lines
  // chosen, never by the clock, so a picture reads the same on a busy machine.
  auto top = [&](const Prepared::Band& b) { return lineWithGaps(p, b).Y0; };
  auto bottom = [&](const Prepared::Band& b) { return lineWithGaps(p, b).Y1; };
  auto stripsFor = [&](const std::vector<lineToRead>& ls) {
    std::vector<Prepared::Band> strips;
    // No line, no strip: stripsOf would give the whole picture for none.
    if (ls.empty()) return std::vector<Slice>{};
    for (const auto& l : ls) {
      Prepared::Band strip{top(l.band), bottom(l.band)};
      if (!strips.empty() && strip.Y0 < strips.back().Y1) strips.back().Y1 = strip.Y1;
      else strips.push_back(strip);
    }
    auto recut = stripsOf(strips, p.Scale, p.Image.H, MaxLineStrips);
    // A strip that is a slice already read would read the same again.
    std::erase_if(recut, [&](const Slice& r) { return std::find(cuts.begin(), cuts.end(), r) != cuts.end(); });
    return recut;
  };
  // Each line takes a reading's words where they are worth more than its
  // own; the words of a line read only then go in before the first word below
  // it. Gives the lines whose reading changed.
  auto take = [&](const std::vector<lineToRead>& ls, const Reading& r) {
    std::vector<bool> drop(words.size(), false);
    std::vector<std::tuple<size_t, std::vector<Word>, std::vector<int>>> adds;
    for (const auto& l : ls) {
      const int y0 = top(l.band), y1 = bottom(l.band);
      auto within = [&](const Word& w) {
        int mid = middle(w.Rect);
        return y0 <= mid && mid < y1;
      };
      std::vector<size_t> before, after;
      for (size_t i = 0; i < words.size(); i++)
        if (!drop[i] && within(words[i])) before.push_back(i);
      for (size_t i = 0; i < r.words.size(); i++)
        if (within(r.words[i])) after.push_back(i);
      if (after.empty()) continue;
      auto now = worth(words, conf, before), then = worth(r.words, r.conf, after);
      // A value one reading makes only of digits joined that the other shows
      // apart counts for neither, and the words making it give way to the
      // other reading's there, whichever reading the line takes.
      const auto nowValues = valuesOn(words, before), thenValues = valuesOn(r.words, after);
      std::set<size_t> nowJoined, thenJoined;
      auto discount = [](lineWorth& w, const std::string& name) {
        auto it = w.found.find(name);
        if (it == w.found.end()) return;
        if (--it->second <= 0) w.found.erase(it);
        if (w.values > 0) w.values--;
      };
      for (const auto& v : nowValues)
        if (joinedApart(v, words, r.words, r.conf, after, thenValues)) {
          discount(now, v.name);
          nowJoined.insert(v.from.begin(), v.from.end());
        }
      for (const auto& v : thenValues)
        if (joinedApart(v, r.words, words, conf, before, nowValues)) {
          discount(then, v.name);
          thenJoined.insert(v.from.begin(), v.from.end());
        }
      // Readings that disagree each keep their values: the line keeps its
      // words and takes the other reading's after them.
      const bool both = !holds(then, now) && !holds(now, then);
      if (!both && !replaces(then, now)) continue;
      for (size_t i : before)
        if (!both || nowJoined.count(i)) drop[i] = true;
      std::vector<Word> found;
      std::vector<int> sure;
      for (size_t i : after) {
        if (!thenJoined.count(i)) {
          found.push_back(r.words[i]);
          sure.push_back(i < r.conf.size() ? r.conf[i] : -1);
          continue;
        }
        // The line's own words over it stand in its place.
        for (size_t k : before)
          if (drop[k] && !nowJoined.count(k) && words[k].Rect.Overlaps(r.words[i].Rect)) {
            found.push_back(words[k]);
            sure.push_back(k < conf.size() ? conf[k] : -1);
            nowJoined.insert(k);  // taken once
          }
      }
      size_t pos = static_cast<size_t>(std::find_if(words.begin(), words.end(), [&](const Word& w) {
                                         return w.Rect.MinY >= l.band.Y1;
                                       }) -
                                       words.begin());
      if (!before.empty()) pos = both ? before.back() + 1 : before.front();
      adds.emplace_back(pos, std::move(found), std::move(sure));
    }
    if (adds.empty()) return;
    std::vector<Word> out;
    std::vector<int> outConf;
    size_t next = 0;
    std::stable_sort(adds.begin(), adds.end(), [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    for (size_t i = 0; i <= words.size(); i++) {
      for (; next < adds.size() && std::get<0>(adds[next]) == i; next++) {
        out.insert(out.end(), std::get<1>(adds[next]).begin(), std::get<1>(adds[next]).end());
        outConf.insert(outConf.end(), std::get<2>(adds[next]).begin(), std::get<2>(adds[next]).end());
      }
      if (i < words.size() && !drop[i]) {
        out.push_back(std::move(words[i]));
        outConf.push_back(i < conf.size() ? conf[i] : -1);
      }
    }
    words = std::move(out);
    conf = std::move(outConf);
  };
  // What was read stands when a second look cannot be had.
  [&] {
    auto strips = stripsFor(lines);
    if (strips.empty()) return;
    auto asGiven = stripsAsGiven(ctx, p, strips);
    if (!asGiven) return;
    take(lines, *asGiven);
    // The lines still left out, read as noise or with a token split, or
    // still holding a misread value (a run of digits no checksum proves, an
    // address whose "@" came out as a letter) are seen thresholded and
    // enlarged, which reads some faces' digits and signs where the picture as
    // given does not; a line read in part is not, the first look at it on its
    // own having read what it could.
    std::vector<lineToRead> still;
    for (const auto& l : lines) {
      const auto on = wordsOn(words, l.band);
      if (on.empty() ? l.reason == why::none
                     : (splitToken(words, on) || unsure(words, conf, on) ||
                        looseNumber(words, on) ||
                        (l.reason == why::unsure && std::any_of(on.begin(), on.end(), [&](size_t i) {
                           return addressButSign(words[i].Text);
                         }))))
        still.push_back(l);
    }
    strips = stripsFor(still);
    if (strips.empty()) return;
    auto thresholded = stripsThresholded(ctx, p, strips);
    if (!thresholded) return;
    take(still, *thresholded);
  }();
  // A token no reading had whole (its thin "_" lost on a dark or forwarded
  // picture) is taken as its words joined.
  std::vector<bool> gone(words.size(), false);
  bool joined = false;
  for (const auto& l : lines) {
    if (l.reason != why::token) continue;
    auto on = wordsOn(words, l.band);
    if (!splitToken(words, on)) continue;
    joinSplit(words, conf, std::move(on), gone);
    joined = true;
  }
  if (!joined) return words;
  std::vector<Word> kept;
  for (size_t i = 0; i < words.size(); i++)
    if (!gone[i]) kept.push_back(std::move(words[i]));
  return kept;
}

namespace {

std::vector<std::string_view> splitTabs(std::string_view s, size_t max = std::string_view::npos) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < max) {
    size_t t = s.find('\t');
    if (t == std::string_view::npos) break;
    out.push_back(s.substr(0, t));
    s.remove_prefix(t + 1);
  }
  out.push_back(s);
  return out;
}

// A decimal integer as Go's strconv.Atoi reads one (sign allowed).
bool atoi(std::string_view s, int& v) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return false;
  }
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
    if (n > (int64_t{1} << 31)) return false;
  }
  if (neg) n = -n;
  if (n > INT32_MAX || n < INT32_MIN) return false;
  v = static_cast<int>(n);
  return true;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t nl = s.find('\n');
    if (nl == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, nl));
    s.remove_prefix(nl + 1);
  }
}

}  // namespace

std::vector<rawWord> parseRects(const std::string& out) {
  std::vector<rawWord> words;
  for (auto line : lines(out)) {
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (base::TrimSpace(line).empty()) continue;
    auto f = splitTabs(line, 5);
    if (f.size() < 5) continue;
    int v[4];
    bool ok = true;
    for (int i = 0; i < 4 && ok; i++) ok = atoi(base::TrimSpace(f[i]), v[i]);
    if (!ok) continue;
    words.push_back({std::string(f[4]), Rect{v[0], v[1], v[0] + v[2], v[1] + v[3]}.Canon()});
  }
  return words;
}

base::Result<std::vector<rawWord>> parseTSV(const std::string& out) {
  auto ls = lines(out);
  std::map<std::string, size_t, std::less<>> col;
  {
    auto head = splitTabs(base::TrimSpace(ls[0]));
    for (size_t i = 0; i < head.size(); i++) col[std::string(base::TrimSpace(head[i]))] = i;
  }
  static const char* const need[] = {"level", "left", "top", "width", "height", "text"};
  size_t idx[6];
  for (int i = 0; i < 6; i++) {
    auto it = col.find(need[i]);
    if (it == col.end()) return base::Fail(std::string("qvocr: tesseract's tsv has no ") + need[i] + " column");
    idx[i] = it->second;
  }
  size_t most = *std::max_element(idx, idx + 6);
  // The confidence, where the output has it, tells a word read from a line of
  // text from noise read on it.
  auto confAt = col.find("conf");
  std::vector<rawWord> words;
  for (size_t li = 1; li < ls.size(); li++) {
    if (base::TrimSpace(ls[li]).empty()) continue;
    auto cells = splitTabs(ls[li]);
    if (cells.size() <= most) continue;
    if (base::TrimSpace(cells[idx[0]]) != "5") continue;
    int v[4];
    bool ok = true;
    for (int i = 0; i < 4 && ok; i++) ok = atoi(base::TrimSpace(cells[idx[i + 1]]), v[i]);
    if (!ok) continue;
    rawWord w{std::string(cells[idx[5]]), Rect{v[0], v[1], v[0] + v[2], v[1] + v[3]}.Canon()};
    if (confAt != col.end() && confAt->second < cells.size()) {
      // "96.581215"; the whole part is enough.
      auto c = base::TrimSpace(cells[confAt->second]);
      int whole = 0;
      if (atoi(c.substr(0, c.find('.')), whole)) w.Conf = std::clamp(whole, -1, 100);
    }
    words.push_back(std::move(w));
  }
  return words;
}

namespace {

std::string blankPNG() {
  Gray g;
  g.W = 64;
  g.H = 32;
  g.Pix.assign(64 * 32, 255);
  auto png = EncodePNG(g);
  return png ? *png : std::string();
}

base::Command command(const std::string& path, std::vector<std::string> args) {
  base::Command c;
  c.Path = path;
  c.Args = std::move(args);
  return c;
}

}  // namespace

base::Status selfTest(Engine& e, const base::Context& parent, std::chrono::milliseconds limit) {
  auto p = Prepare(blankPNG());
  if (!p) return std::unexpected(p.error());
  auto ctx = parent.WithTimeout(limit);
  auto t = e.Text(ctx, *p);
  // Cut off at its time, the recogniser has not shown that it is missing or
  // broken, only that the machine is slow: that is worth asking again.
  if (!t && ctx.Done()) return base::Fail(ErrSlowRecogniser);
  if (!t) return std::unexpected(t.error());
  return base::Ok();
}

base::Result<std::shared_ptr<worker>> openOS(const base::Context& ctx, std::chrono::milliseconds limit) {
  auto osa = base::LookPath("osascript");
  if (!osa) return std::unexpected(osa.error());
  auto text = writeScript("qvocr", ".js", textScript);
  if (!text) return std::unexpected(text.error());
  auto box = writeScript("qvocr-box", ".js", boxScript);
  if (!box) {
    ::unlink(text->c_str());
    return std::unexpected(box.error());
  }
  auto w = std::make_shared<worker>();
  w->name = "Apple Vision";
  w->build = [o = *osa, s = *text](const std::string& pic) { return command(o, {"-l", "JavaScript", s, pic}); };
  w->boxes = [o = *osa, s = *box](const std::string& pic) { return command(o, {"-l", "JavaScript", s, pic}); };
  w->parse = [](const std::string& out) -> base::Result<std::vector<rawWord>> { return parseRects(out); };
  if (auto st = selfTest(*w, ctx, limit); !st) {
    ::unlink(text->c_str());
    ::unlink(box->c_str());
    return std::unexpected(st.error());
  }
  return w;
}

base::Result<std::shared_ptr<worker>> openTesseract(const base::Context& ctx, std::chrono::milliseconds limit) {
  auto tess = base::LookPath("tesseract");
  if (!tess) return std::unexpected(tess.error());
  auto w = std::make_shared<worker>();
  w->name = "tesseract";
  // One thread per recogniser: tesseract's own OpenMP threads spin against
  // each other and against the rest of a busy machine, and measured several
  // times slower than a single thread on a small picture.
  auto env = base::WithEnv(base::Environ(), "OMP_THREAD_LIMIT", "1");
  // Its heap on huge pages: loading two language models and reading a page
  // otherwise takes some 11,000 to 16,000 page faults, a tenth of its time on
  // a virtual machine. Tunables already set are kept; a C library without
  // this one ignores it.
  std::string tunables = "glibc.malloc.hugetlb=1";
  if (const char* had = std::getenv("GLIBC_TUNABLES"); had && *had) tunables = std::string(had) + ":" + tunables;
  env = base::WithEnv(std::move(env), "GLIBC_TUNABLES", tunables);
  auto cmd = [t = *tess, env](std::vector<std::string> args) {
    return [t, args, env](const std::string& pic) {
      std::vector<std::string> a{pic};
      a.insert(a.end(), args.begin(), args.end());
      auto c = command(t, std::move(a));
      c.Env = env;
      return c;
    };
  };
  w->build = cmd({"stdout", "-l", "tur+eng", "--psm", "3", "--oem", "1"});
  w->retry = cmd({"stdout", "--psm", "3"});
  w->boxes = cmd({"stdout", "-l", "tur+eng", "--psm", "3", "--oem", "1", "tsv"});
  w->boxesRetry = cmd({"stdout", "--psm", "3", "tsv"});
  w->parse = parseTSV;
  w->lists = true;
  if (auto st = selfTest(*w, ctx, limit); !st) return std::unexpected(st.error());
  return w;
}

base::Result<std::shared_ptr<Engine>> Open(const base::Context& ctx, std::chrono::milliseconds limit) {
  auto os = openOS(ctx, limit);
  if (os) return std::shared_ptr<Engine>(*os);
  auto t = openTesseract(ctx, limit);
  if (t) return std::shared_ptr<Engine>(*t);
  if (os.error().Is(ErrSlowRecogniser) || t.error().Is(ErrSlowRecogniser)) return base::Fail(ErrSlowRecogniser);
  return base::Fail(ErrNoRecogniser);
}

base::Result<std::shared_ptr<Engine>> Open() {
  auto e = Open(base::Context::Background(), TestLimit);
  if (!e) return base::Fail(ErrNoRecogniser);
  return e;
}

std::pair<std::string, std::string> Look() {
  auto e = Open();
  if (e) return {(*e)->Name(), ""};
  return {"",
          "macOS has Apple Vision built in and this machine could not use it, which is unusual. Check that osascript "
          "runs and that this is macOS 10.15 or newer. Installing tesseract (brew install tesseract tesseract-lang) "
          "also works."};
}

}  // namespace qvocr
