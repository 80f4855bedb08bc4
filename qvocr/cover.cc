// Painting found values out of a picture, and proving the painted copy clean by
// reading it again.

#include <algorithm>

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

struct canvas {
  Picture pic;
  Rect clip(const Rect& r) const { return r.Intersect(pic.Bounds()); }
  // Opaque black over the rectangle, clipped; false when nothing of it is on
  // the canvas.
  bool paint(const Rect& r) {
    Rect c = clip(r);
    if (c.Empty()) return false;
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

int coverSplits(canvas& cv, const Line& line, std::vector<bool>& marked) {
  int count = 0;
  for (bool painted = true; painted;) {
    painted = false;
    for (size_t i = 0; i + 1 < line.Words.size(); i++) {
      if (!marked[i] || marked[i + 1]) continue;
      const Rect& a = line.Words[i].Rect;
      const Rect& b = line.Words[i + 1].Rect;
      if (b.MinX < a.MaxX - 4 || b.MinX > a.MaxX + 4) continue;
      int overlap = std::min(a.MaxY, b.MaxY) - std::max(a.MinY, b.MinY);
      if (overlap < (a.Dy() + 1) / 2) continue;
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
  Covered out;
  Line line = Join(words);
  if (line.Text.empty() && known.empty()) return {out, base::Fail(ErrNothingMatched)};
  auto spans = qvdetect::Spans(line.Text, cfg);
  out.Hits = qvdetect::Scan(Repair(line.Text), cfg);
  // A value only the digit repair reveals has no span on the picture.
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
  for (const auto& s : spans)
    if (s.Start >= 0 && s.Start < s.End && s.End <= static_cast<int>(line.Text.size()))
      out.Values.push_back(line.Text.substr(s.Start, s.End - s.Start));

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
  for (const auto& s : spans) {
    bool any = false;
    for (size_t i = 0; i < line.Words.size(); i++) {
      if (!line.Touching(i, s.Start, s.End)) continue;
      any = true;
      const Rect& r = line.Words[i].Rect;
      if (!cv.paint(r)) {
        out.Unplaced.push_back(s.Name);
        continue;
      }
      for (size_t j = 0; j < line.Words.size(); j++)
        if (line.Words[j].Rect == r) marked[j] = true;
      out.Boxes++;
    }
    if (!any) out.Unplaced.push_back(s.Name);
  }
  out.Boxes += coverSplits(cv, line, marked);
  out.Unplaced.insert(out.Unplaced.end(), aside.begin(), aside.end());
  if (out.Boxes == 0) return {out, base::Fail(ErrNothingMatched)};
  auto png = EncodePNG(cv.pic);
  if (!png) return {out, std::unexpected(png.error())};
  out.Image = std::move(*png);
  return {out, base::Ok()};
}

Masked Reader::Cover(const std::string&, const std::string&, const std::string& data) {
  if (!Engine) return {"", "there is no text recognition on this machine", {}, 0};
  auto* boxed = dynamic_cast<Boxed*>(Engine.get());
  if (!boxed) return {"", "the recogniser on this machine cannot say where the words are", {}, 0};
  std::lock_guard lk(mu);
  const auto overall = base::Clock::now() + CoverTimeout;
  const std::string late = "there was not enough time to check the picture was clean after masking it";
  constexpr int passes = 4;
  std::string current = data;
  std::vector<std::string> known;
  std::vector<qvdetect::Hit> first;
  int total = 0;
  auto fail = [&](std::string why) { return Masked{"", std::move(why), first, 0}; };
  for (int pass = 0; pass < passes; pass++) {
    bool blue = pass == 1;
    std::string hash = base::SHA256(current);
    std::vector<Word> ws;
    std::optional<std::vector<Word>> remembered;
    if (!blue) remembered = recall(hash);
    if (remembered) {
      ws = std::move(*remembered);
    } else {
      if (pass > 0 && base::Clock::now() >= overall) return fail(late);
      auto p = PrepareEye(current, 0, blue);
      if (!p) return fail(p.error().Is(ErrTooLarge) ? "the picture is larger than this reads" : "this picture could not be decoded");
      auto ctx = base::Context::Background().WithDeadline(std::min(base::Clock::now() + ReadTimeout, overall));
      auto got = boxed->Words(ctx, *p);
      if (!got) {
        if (pass == 0) return fail("the picture could not be read on this machine");
        if (base::Clock::now() < overall) return fail("the masked picture could not be read back to check it was clean");
        return fail(late);
      }
      ws = std::move(*got);
      remember(hash, ws);
    }
    auto [c, st] = CoverKnowing(current, ws, Detect, known);
    if (pass == 0) first = c.Hits;
    const auto& findings = first.empty() ? c.Hits : first;
    if (!st && st.error().Is(ErrNothingMatched)) {
      if (!c.Unplaced.empty()) {
        std::string names;
        for (const auto& n : c.Unplaced) names += (names.empty() ? "" : ", ") + n;
        return {"", "the " + names + " in it was read but could not be placed on the picture", findings, 0};
      }
      if (pass == 0) return {"", "", c.Hits, 0};
      return {current, "", first, total};
    }
    if (!st) return {"", "this picture could not be written back out", findings, 0};
    current = std::move(c.Image);
    total += c.Boxes;
    known = std::move(c.Values);
  }
  return fail("the value was still legible after " + std::to_string(passes) + " passes over the picture");
}

}  // namespace qvocr
