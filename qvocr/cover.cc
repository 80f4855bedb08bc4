// Painting found values out of a picture, and proving the painted copy clean by
// reading it again.

#include <gif_lib.h>

#include <algorithm>
#include <unordered_map>

#include "base/text.h"
#include "qvocr/reader.h"

namespace qvocr {

namespace {

std::string alnum(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

int differences(std::string_view a, std::string_view b) {
  int d = 0;
  for (size_t i = 0; i < a.size(); i++) d += a[i] != b[i];
  return d;
}

// How many edits (a letter changed, dropped or added) turn a into b, counted
// up to 3: a copy of a value read with a glyph lost or split in two still
// reads as that value.
int edits(std::string_view a, std::string_view b) {
  if (a.size() > b.size() + 2 || b.size() > a.size() + 2) return 3;
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); i++) {
    cur[0] = static_cast<int>(i);
    int best = cur[0];
    for (size_t j = 1; j <= b.size(); j++) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1])});
      best = std::min(best, cur[j]);
    }
    if (best > 2) return 3;
    std::swap(prev, cur);
  }
  return std::min(prev[b.size()], 3);
}

struct canvas {
  Picture pic;
  std::vector<Rect> painted;  // each rectangle painted, clipped
  Rect clip(const Rect& r) const { return r.Intersect(pic.Bounds()); }
  // Opaque black over the rectangle, clipped; false when nothing of it is on
  // the canvas.
  bool paint(const Rect& r) {
    Rect c = clip(r);
    if (c.Empty()) return false;
    painted.push_back(c);
    for (int y = c.MinY; y < c.MaxY; y++) {
      uint8_t* row = pic.Pix.data() + (static_cast<size_t>(y) * pic.W + c.MinX) * 4;
      for (int x = 0; x < c.Dx(); x++) {
        row[x * 4] = row[x * 4 + 1] = row[x * 4 + 2] = 0;
        row[x * 4 + 3] = 255;
      }
    }
    return true;
  }
};

bool inSpan(const Line& line, size_t i, const std::vector<qvdetect::Span>& spans) {
  for (const auto& s : spans)
    if (line.Touching(i, s.Start, s.End)) return true;
  return false;
}

// How many words from word i on, along one line, read together as a known
// value of at least ten letters and digits with at most two of them misread,
// lost or added ("DES9 3704 ..." or "E89 3704 ..." beside a found "DE89
// ..."): a second copy of a found value the recogniser read a little
// differently. 0 when none.
// wanted: the values' letters and digits, ten or more each; longest: the
// longest of them.
size_t nearlyRunOf(const Line& line, size_t i, const std::vector<bool>& skip, const std::vector<std::string>& wanted,
                   size_t longest) {
  if (wanted.empty()) return 0;
  const Rect& first = line.Words[i].Rect;
  std::string run;
  size_t found = 0;
  int fewest = 3;
  for (size_t j = i; j < line.Words.size() && !skip[j]; j++) {
    const Rect& r = line.Words[j].Rect;
    int overlap = std::min(first.MaxY, r.MaxY) - std::max(first.MinY, r.MinY);
    if (j > i && (overlap < (first.Dy() + 1) / 2 || r.MinX < line.Words[j - 1].Rect.MinX)) break;
    run += alnum(line.Words[j].Text);
    if (run.size() > longest + 2) break;
    // With letters lost, a copy's first words already read as the value: the
    // run that reads closest to it is taken, the longer on a tie.
    for (const auto& w : wanted) {
      int d = edits(w, run);
      if (d <= 2 && d <= fewest) {
        fewest = d;
        found = j - i + 1;
      }
    }
  }
  return found;
}

// Whether word b begins where word a ends, on the same line: within 4 pixels
// of a's right edge, overlapping at least half of a's height.
bool follows(const Rect& a, const Rect& b) {
  if (b.MinX < a.MaxX - 4 || b.MinX > a.MaxX + 4) return false;
  int overlap = std::min(a.MaxY, b.MaxY) - std::max(a.MinY, b.MinY);
  return overlap >= (a.Dy() + 1) / 2;
}

// Whether a value the detector found goes on into a word beside the words it
// lies on (their text as the value was read, on): the recogniser split one
// printed value in two ("xoxb-5821943077162" and "-3390127745861-Qm7T..."),
// and read without the space between them, the detector finds one value of
// the same name across the join.
bool carriesOn(std::string_view on, const Word& beside, bool after, const std::string& name,
               const qvdetect::Config& cfg) {
  const std::string joined = after ? std::string(on) + beside.Text : beside.Text + std::string(on);
  const int join = static_cast<int>(after ? on.size() : beside.Text.size());
  for (const auto& s : qvdetect::Spans(joined, cfg))
    if (s.Name == name && s.Start < join && join < s.End) return true;
  return false;
}

int coverSplits(canvas& cv, const Line& line, std::vector<bool>& marked) {
  int count = 0;
  for (bool painted = true; painted;) {
    painted = false;
    for (size_t i = 0; i + 1 < line.Words.size(); i++) {
      if (!marked[i] || marked[i + 1]) continue;
      const Rect& a = line.Words[i].Rect;
      const Rect& b = line.Words[i + 1].Rect;
      if (!follows(a, b)) continue;
      const std::string& t = line.Words[i + 1].Text;
      if (t.empty() || t[0] < '0' || t[0] > '9') continue;
      if (!cv.paint(b)) continue;
      marked[i + 1] = true;
      count++;
      painted = true;
    }
  }
  return count;
}

// The format a masked copy is written in.
enum class format { png, jpeg, gif };

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// What the page will call the copy: it rebuilds the file under the old name
// and type, so the copy is written as the type says, else as the name says,
// else as the bytes were.
format labelled(const std::string& name, const std::string& mime, std::string_view data) {
  std::string m = base::ToLowerASCII(base::TrimSpace(mime));
  if (m == "image/jpeg" || m == "image/jpg") return format::jpeg;
  if (m == "image/gif") return format::gif;
  if (m == "image/png") return format::png;
  std::string n = base::ToLowerASCII(base::TrimSpace(name));
  if (endsWith(n, ".jpg") || endsWith(n, ".jpeg") || endsWith(n, ".jfif")) return format::jpeg;
  if (endsWith(n, ".gif")) return format::gif;
  if (endsWith(n, ".png")) return format::png;
  if (data.starts_with("\xff\xd8\xff")) return format::jpeg;
  if (data.starts_with("GIF8")) return format::gif;
  return format::png;
}

int gifWrite(GifFileType* g, const GifByteType* d, int n) {
  static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(d), static_cast<size_t>(n));
  return n;
}

// One frame: an exact palette when the picture has at most 256 colours (a
// GIF's frame with black painted on it nearly always has), fully transparent
// pixels kept transparent; otherwise a quantised palette without transparency.
std::string gifWhy(int code) {
  const char* why = GifErrorString(code);
  return std::string("gif: ") + (why ? why : "encoding error");
}

base::Result<std::string> encodeGIF(const Picture& p) {
  if (p.W > 65535 || p.H > 65535) return base::Fail("gif: the picture is wider or taller than a GIF can be");
  const size_t n = static_cast<size_t>(p.W) * p.H;
  std::vector<GifByteType> index(n);
  std::vector<GifColorType> colors(256, GifColorType{0, 0, 0});
  int transparent = -1;
  bool exact = true;
  std::unordered_map<uint32_t, int> seen;
  for (size_t i = 0; i < n && exact; i++) {
    const uint8_t* px = &p.Pix[i * 4];
    uint32_t key = px[3] == 0 ? 0xff000000u : (uint32_t(px[0]) << 16 | uint32_t(px[1]) << 8 | px[2]);
    auto it = seen.find(key);
    if (it == seen.end()) {
      if (seen.size() == 256) {
        exact = false;
        break;
      }
      int k = static_cast<int>(seen.size());
      it = seen.emplace(key, k).first;
      if (key == 0xff000000u) transparent = k;
      else colors[k] = GifColorType{px[0], px[1], px[2]};
    }
    index[i] = static_cast<GifByteType>(it->second);
  }
  if (!exact) {
    transparent = -1;
    std::vector<GifByteType> r(n), g(n), b(n);
    for (size_t i = 0; i < n; i++) {
      r[i] = p.Pix[i * 4];
      g[i] = p.Pix[i * 4 + 1];
      b[i] = p.Pix[i * 4 + 2];
    }
    int size = 256;
    if (GifQuantizeBuffer(p.W, p.H, &size, r.data(), g.data(), b.data(), index.data(), colors.data()) == GIF_ERROR)
      return base::Fail("gif: the colours could not be reduced");
  }
  std::string out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, gifWrite, &err);
  if (!g) return base::Fail(gifWhy(err));
  ColorMapObject* cmap = GifMakeMapObject(256, colors.data());
  auto failed = [&]() -> base::Result<std::string> {
    std::string msg = gifWhy(g->Error);
    EGifCloseFile(g, &err);
    GifFreeMapObject(cmap);
    return base::Fail(msg);
  };
  if (!cmap) return failed();
  EGifSetGifVersion(g, true);
  if (EGifPutScreenDesc(g, p.W, p.H, 8, 0, cmap) == GIF_ERROR) return failed();
  if (transparent >= 0) {
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, transparent};
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    if (EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, ext) == GIF_ERROR) return failed();
  }
  if (EGifPutImageDesc(g, 0, 0, p.W, p.H, false, nullptr) == GIF_ERROR) return failed();
  for (int y = 0; y < p.H; y++)
    if (EGifPutLine(g, index.data() + static_cast<size_t>(y) * p.W, p.W) == GIF_ERROR) return failed();
  GifFreeMapObject(cmap);
  if (EGifCloseFile(g, &err) == GIF_ERROR) return base::Fail(gifWhy(err));
  return out;
}

base::Result<std::string> encode(const Picture& p, format f) {
  switch (f) {
    case format::jpeg:
      // High enough that the painted copy re-reads like the picture it was.
      return EncodeJPEG(p, 92);
    case format::gif:
      return encodeGIF(p);
    case format::png:
      break;
  }
  return EncodePNG(p);
}

std::pair<Covered, base::Status> coverPass(std::string_view picture, const std::vector<Word>& words,
                                           const qvdetect::Config& cfg, const std::vector<std::string>& known,
                                           format written, std::vector<Rect>* painted);

}  // namespace

bool nearlyOneOf(std::string_view word, const std::vector<std::string>& values) {
  std::string w = alnum(word);
  if (w.size() < 6) return false;
  for (const auto& v : values) {
    std::string r = alnum(v);
    if (r.size() == w.size() && r != w && differences(r, w) <= 2) return true;
  }
  return false;
}

bool carriesOneOf(std::string_view word, const std::vector<std::string>& values) {
  std::string w = alnum(word);
  for (const auto& v : values) {
    std::string r = alnum(v);
    if (r.size() < 6 || r.size() >= w.size()) continue;
    for (size_t off = 0; off + r.size() <= w.size(); off++)
      if (differences(std::string_view(w).substr(off, r.size()), r) <= 2) return true;
  }
  return false;
}

bool sameRunAsOneOf(std::string_view word, const std::vector<std::string>& values) {
  size_t shortest = 0;
  for (const auto& v : values) {
    std::string r = alnum(v);
    if (r.size() < 8 || !std::all_of(r.begin(), r.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (shortest == 0 || r.size() < shortest) shortest = r.size();
  }
  if (shortest == 0) return false;
  size_t run = 0, best = 0;
  for (char c : word) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best >= shortest - 1;
}

std::pair<Covered, base::Status> CoverKnowing(std::string_view picture, const std::vector<Word>& words,
                                              const qvdetect::Config& cfg, const std::vector<std::string>& known) {
  return coverPass(picture, words, cfg, known, format::png, nullptr);
}

namespace {

std::pair<Covered, base::Status> coverPass(std::string_view picture, const std::vector<Word>& words,
                                           const qvdetect::Config& cfg, const std::vector<std::string>& known,
                                           format written, std::vector<Rect>* painted) {
  Covered out;
  Line line = Join(words);
  if (line.Text.empty() && known.empty()) return {out, base::Fail(ErrNothingMatched)};
  auto spans = qvdetect::Spans(line.Text, cfg);
  std::vector<int> from;
  const std::string repaired = repairMapped(line.Text, from);
  out.Hits = qvdetect::Scan(repaired, cfg);
  // A value only the repair reveals lies on the words its reading was made
  // of: each such span is carried back onto the joined text, unless a span of
  // the same name already covers those bytes.
  std::vector<std::string> readings;
  for (const auto& r : qvdetect::Spans(repaired, cfg)) {
    int lo = -1, hi = -1;
    for (int i = std::max(r.Start, 0); i < r.End && i < static_cast<int>(from.size()); i++) {
      if (from[i] < 0) continue;
      if (lo < 0 || from[i] < lo) lo = from[i];
      hi = std::max(hi, from[i] + 1);
    }
    if (lo < 0) continue;
    bool covered = std::any_of(spans.begin(), spans.end(),
                               [&](const qvdetect::Span& s) { return s.Name == r.Name && s.Start < hi && lo < s.End; });
    if (covered) continue;
    spans.push_back({lo, hi, r.Name});
    readings.push_back(repaired.substr(r.Start, r.End - r.Start));
  }
  std::vector<std::string> aside;
  for (const auto& h : out.Hits) {
    bool placed = std::any_of(spans.begin(), spans.end(), [&](const qvdetect::Span& s) { return s.Name == h.Name; });
    if (!placed) aside.push_back(h.Name);
  }
  if (spans.empty() && known.empty()) {
    out.Unplaced = aside;
    return {out, base::Fail(ErrNothingMatched)};
  }
  auto pic = Decode(picture, [](int64_t w, int64_t h) -> base::Status {
    if (w == 0 || h == 0) return base::Fail("qvocr: the image has no pixels");
    if (w * h > MaxPixels) return base::Fail(ErrTooLarge);
    return base::Ok();
  });
  if (!pic) return {out, std::unexpected(pic.error())};
  canvas cv;
  cv.pic.W = pic->W;
  cv.pic.H = pic->H;
  cv.pic.Channels = 4;
  if (pic->Channels == 4) {
    cv.pic.Pix = std::move(pic->Pix);
  } else {
    cv.pic.Pix.resize(static_cast<size_t>(pic->W) * pic->H * 4);
    for (size_t i = 0; i < pic->Pix.size(); i++) {
      uint8_t v = pic->Pix[i];
      cv.pic.Pix[i * 4] = cv.pic.Pix[i * 4 + 1] = cv.pic.Pix[i * 4 + 2] = v;
      cv.pic.Pix[i * 4 + 3] = 255;
    }
  }

  out.Values = known;
  const size_t onText = spans.size() - readings.size();
  for (size_t k = 0; k < onText; k++) {
    const auto& s = spans[k];
    if (s.Start >= 0 && s.Start < s.End && s.End <= static_cast<int>(line.Text.size()))
      out.Values.push_back(line.Text.substr(s.Start, s.End - s.Start));
  }
  // A repaired value as it was proven, so a later pass knows its remains.
  out.Values.insert(out.Values.end(), readings.begin(), readings.end());

  // Each name once, however many of its words could not be painted.
  auto unplaced = [&](const std::string& name) {
    if (std::find(out.Unplaced.begin(), out.Unplaced.end(), name) == out.Unplaced.end()) out.Unplaced.push_back(name);
  };
  std::vector<bool> marked(line.Words.size(), false);
  // Misread remains of a value: near matches, words carrying one, digit runs.
  for (size_t i = 0; i < line.Words.size(); i++) {
    if (inSpan(line, i, spans)) continue;
    const auto& t = line.Words[i].Text;
    if (nearlyOneOf(t, out.Values) || carriesOneOf(t, out.Values) || sameRunAsOneOf(t, out.Values)) {
      if (cv.paint(line.Words[i].Rect)) {
        marked[i] = true;
        out.Boxes++;
      }
    }
  }
  // Misread copies of a value, word by word.
  {
    std::vector<std::string> wanted;
    size_t longest = 0;
    for (const auto& v : out.Values) {
      std::string r = alnum(v);
      if (r.size() < 10) continue;
      longest = std::max(longest, r.size());
      wanted.push_back(std::move(r));
    }
    std::vector<bool> skip(line.Words.size());
    for (size_t i = 0; i < line.Words.size(); i++) skip[i] = marked[i] || inSpan(line, i, spans);
    for (size_t i = 0; i < line.Words.size(); i++) {
      if (skip[i]) continue;
      size_t n = nearlyRunOf(line, i, skip, wanted, longest);
      for (size_t j = i; j < i + n; j++)
        if (cv.paint(line.Words[j].Rect)) {
          marked[j] = skip[j] = true;
          out.Boxes++;
        }
      if (n > 0) i += n - 1;
    }
  }
  auto paintWord = [&](size_t i, const std::string& name) {
    const Rect& r = line.Words[i].Rect;
    if (!cv.paint(r)) {
      unplaced(name);
      return;
    }
    for (size_t j = 0; j < line.Words.size(); j++)
      if (line.Words[j].Rect == r) marked[j] = true;
    out.Boxes++;
  };
  for (const auto& s : spans) {
    size_t first = line.Words.size(), last = 0;
    for (size_t i = 0; i < line.Words.size(); i++) {
      if (!line.Touching(i, s.Start, s.End)) continue;
      first = std::min(first, i);
      last = i;
      paintWord(i, s.Name);
    }
    if (first == line.Words.size()) {
      unplaced(s.Name);
      continue;
    }
    // Every word the value was printed over: the words beside those it was
    // found on, on the same line and touching them, that carry it on.
    const auto& w = line.Words;
    std::string on = line.Text.substr(line.Starts[first], line.Starts[last] + w[last].Text.size() - line.Starts[first]);
    while (last + 1 < w.size() && follows(w[last].Rect, w[last + 1].Rect) && carriesOn(on, w[last + 1], true, s.Name, cfg)) {
      on += w[++last].Text;
      paintWord(last, s.Name);
    }
    while (first > 0 && follows(w[first - 1].Rect, w[first].Rect) && carriesOn(on, w[first - 1], false, s.Name, cfg)) {
      on = w[--first].Text + on;
      paintWord(first, s.Name);
    }
  }
  out.Boxes += coverSplits(cv, line, marked);
  for (const auto& n : aside) unplaced(n);
  if (out.Boxes == 0) return {out, base::Fail(ErrNothingMatched)};
  auto bytes = encode(cv.pic, written);
  if (!bytes) return {out, std::unexpected(bytes.error())};
  if (painted) painted->insert(painted->end(), cv.painted.begin(), cv.painted.end());
  out.Image = std::move(*bytes);
  return {out, base::Ok()};
}

// The painted boxes of a copy filled with the ground around them, for
// reading it back: a field of black holds nothing to read, and the
// recogniser's layout takes a large one, or a white one on a grey bubble, for
// a picture and drops the lines of text beside it, remains of a value among
// them.
void blankPainted(Prepared& p, const std::vector<Rect>& boxes) {
  if (boxes.empty()) return;
  const int s = std::max(p.Scale, 1);
  // An enlarged box has a grey edge where it was blended with its ground: one
  // source pixel round it is filled too.
  const int edge = s > 1 ? s : 0;
  std::vector<Rect> fills;
  for (const auto& b : boxes)
    fills.push_back(Rect{b.MinX * s - edge, b.MinY * s - edge, b.MaxX * s + edge, b.MaxY * s + edge}.Intersect(
        p.Image.Bounds()));
  auto scaled = [&](size_t k) { return fills[k]; };
  // Which pixels some box covers: a page of many painted values costs one
  // look per pixel of a box's ring, not one per box.
  std::vector<bool> covered(static_cast<size_t>(p.Image.W) * p.Image.H, false);
  for (const auto& f : fills)
    for (int y = f.MinY; y < f.MaxY; y++)
      std::fill_n(covered.begin() + static_cast<ptrdiff_t>(y) * p.Image.W + f.MinX, f.Dx(), true);
  auto inBox = [&](int x, int y) { return covered[static_cast<size_t>(y) * p.Image.W + x]; };
  // The ground of each box: the middle value of the ring just outside it,
  // other boxes left out; taken before any box is filled.
  std::vector<uint8_t> ground(boxes.size(), 255);
  for (size_t k = 0; k < boxes.size(); k++) {
    const Rect r = scaled(k);
    if (r.Empty()) continue;
    std::vector<uint8_t> ring;
    const Rect o = Rect{r.MinX - 2, r.MinY - 2, r.MaxX + 2, r.MaxY + 2}.Intersect(p.Image.Bounds());
    for (int y = o.MinY; y < o.MaxY; y++)
      for (int x = o.MinX; x < o.MaxX; x++) {
        if (y >= r.MinY && y < r.MaxY && x >= r.MinX && x < r.MaxX) {
          x = r.MaxX - 1;
          continue;
        }
        if (!inBox(x, y)) ring.push_back(p.Image.Pix[static_cast<size_t>(y) * p.Image.W + x]);
      }
    if (ring.empty()) continue;
    std::nth_element(ring.begin(), ring.begin() + ring.size() / 2, ring.end());
    ground[k] = ring[ring.size() / 2];
  }
  for (size_t k = 0; k < boxes.size(); k++) {
    const Rect r = scaled(k);
    for (int y = r.MinY; y < r.MaxY; y++)
      std::fill_n(p.Image.Pix.begin() + static_cast<ptrdiff_t>(y) * p.Image.W + r.MinX, r.Dx(), ground[k]);
    // The picture as given is handed over instead when there is one: its box
    // takes the same ground, in gray.
    if (p.Given.W == 0) continue;
    const Rect g = boxes[k].Intersect(p.Given.Bounds());
    for (int y = g.MinY; y < g.MaxY; y++) {
      uint8_t* row = p.Given.Pix.data() + static_cast<size_t>(y) * p.Given.W * p.Given.Channels;
      for (int x = g.MinX; x < g.MaxX; x++)
        for (int c = 0; c < p.Given.Channels; c++)
          row[static_cast<size_t>(x) * p.Given.Channels + c] = c == 3 ? 255 : ground[k];
    }
  }
  // With the value gone, little dark is left, and the recogniser's one
  // threshold for the whole picture can fall between a light ground and white
  // and turn a grey bubble black: light grounds the boxes sat on become white.
  int light = 255;
  for (auto g : ground)
    if (g >= 200) light = std::min(light, static_cast<int>(g));
  if (light == 255) return;
  auto stretch = [light](uint8_t& v) { v = static_cast<uint8_t>(std::min(255, v * 255 / light)); };
  for (auto& v : p.Image.Pix) stretch(v);
  for (size_t i = 0; i < p.Given.Pix.size(); i++)
    if (p.Given.Channels != 4 || i % 4 != 3) stretch(p.Given.Pix[i]);
}

}  // namespace

Masked Reader::Cover(const std::string& name, const std::string& mime, const std::string& data,
                     const qvdetect::Config& detect) {
  if (!Engine) return {"", "there is no text recognition on this machine", {}, 0};
  auto* boxed = dynamic_cast<Boxed*>(Engine.get());
  if (!boxed) return {"", "the recogniser on this machine cannot say where the words are", {}, 0};
  // Nothing of the picture is copied, decoded or prepared before the reader's
  // turn: masking runs waiting for it hold only the caller's bytes.
  std::lock_guard lk(mu);
  const auto overall = base::Clock::now() + CoverTimeout;
  const std::string late = "there was not enough time to check the picture was clean after masking it";
  const format written = labelled(name, mime, data);
  constexpr int passes = 4;
  std::string current = data;
  std::vector<std::string> known;
  std::vector<qvdetect::Hit> first;
  std::vector<Rect> painted;
  int total = 0;
  auto fail = [&](std::string why) { return Masked{"", std::move(why), first, 0}; };
  // Every reading of this masking hands its files to the one record of what
  // was read (the reading of the picture itself, when Read made it, included):
  // a slice a painting pass left as it was is not read twice in the same way.
  auto seen = recallSeen(base::SHA256(data));
  if (!seen) seen = std::make_shared<Recognised>();
  for (int pass = 0; pass < passes; pass++) {
    const bool blue = pass == 1;
    const std::string hash = base::SHA256(current);
    // The first pass reads the picture as Read does (or takes the words Read
    // just had of it). Every later pass checks the painted copy, the whole of
    // it, at the scale beside the one chosen for it and at that one: a copy
    // of a value misread at one size (a spreadsheet's cell at 80%) is often
    // read right at the other, and so would anyone enlarging the copy. The
    // copy is clean only when neither reading finds anything to paint; the
    // first that does ends the pass.
    std::vector<int> scales = pass == 0 ? std::vector<int>{0} : std::vector<int>{OtherScale, 0};
    bool changed = false;
    int readAt = 0;
    for (int scale : scales) {
      std::vector<Word> ws;
      std::optional<std::vector<Word>> remembered;
      if (pass == 0) remembered = recall(hash);
      if (remembered) {
        ws = std::move(*remembered);
      } else {
        if (pass > 0 && base::Clock::now() >= overall) return fail(late);
        auto p = PrepareEye(current, scale, blue);
        if (!p) return fail(p.error().Is(ErrTooLarge) ? "the picture is larger than this reads" : "this picture could not be decoded");
        // The scale beside the chosen one can be held back to it (a picture
        // enlarged past the size limit): that reading was just made.
        if (p->Scale == readAt) continue;
        readAt = p->Scale;
        blankPainted(*p, painted);
        p->Seen = seen;
        auto ctx = base::Context::Background().WithDeadline(std::min(base::Clock::now() + ReadTimeout, overall));
        // At the chosen scale as Read reads (so the check finds at least what
        // the reader would find on the copy); beside it, one plain reading.
        auto got = scale == 0 ? wordsOf(ctx, *boxed, *p, current, blue) : boxed->Words(ctx, *p);
        if (!got) {
          if (pass == 0) return fail("the picture could not be read on this machine");
          if (base::Clock::now() < overall) return fail("the masked picture could not be read back to check it was clean");
          return fail(late);
        }
        ws = std::move(*got);
        // What Read would take for these bytes: the gray level at the scale
        // chosen for them.
        if (!blue && scale == 0) remember(hash, ws);
      }
      auto [c, st] = coverPass(current, ws, detect, known, written, &painted);
      if (pass == 0) first = c.Hits;
      const auto& findings = first.empty() ? c.Hits : first;
      // A finding that could not be painted fails the masking even when other
      // values on the picture were painted: the copy would still show it.
      if ((st || st.error().Is(ErrNothingMatched)) && !c.Unplaced.empty()) {
        std::string joined;
        for (const auto& n : c.Unplaced) joined += (joined.empty() ? "" : ", ") + n;
        return {"", "the " + joined + " in it was read but could not be placed on the picture", findings, 0};
      }
      if (!st && st.error().Is(ErrNothingMatched)) {
        if (pass == 0) return {"", "", c.Hits, 0};
        continue;
      }
      if (!st) return {"", "this picture could not be written back out", findings, 0};
      current = std::move(c.Image);
      total += c.Boxes;
      known = std::move(c.Values);
      changed = true;
      break;
    }
    // Read back clean at both scales.
    if (!changed) return {current, "", first, total};
  }
  return fail("the value was still legible after " + std::to_string(passes) + " passes over the picture");
}

}  // namespace qvocr
