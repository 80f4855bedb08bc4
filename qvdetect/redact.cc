// Where found values lie, and taking them out.

#include <algorithm>

#include "qvdetect/internal.h"

namespace qvdetect {

namespace internal {

std::string alnumFold(std::string_view s) {
  std::string out;
  for (unsigned char c : s)
    if (isAlnum(c)) out.push_back(char(lowerASCII(c)));
  return out;
}

// The part of a match [s, e) that holds its canonical value: from the first
// ASCII letter or digit where the value's letters and digits begin, to the
// last of them; the whole match when they are not found.
std::pair<size_t, size_t> narrowSpan(std::string_view t, size_t s, size_t e, std::string_view value) {
  std::string w = alnumFold(value);
  if (w.empty()) return {s, e};
  for (size_t i = s; i < e; i++) {
    if (!isAlnum(static_cast<unsigned char>(t[i]))) continue;
    size_t k = 0;
    for (size_t j = i; j < e; j++) {
      unsigned char c = t[j];
      if (!isAlnum(c)) continue;
      if (static_cast<char>(lowerASCII(c)) != w[k]) break;
      if (++k == w.size()) return {i, j + 1};
    }
  }
  return {s, e};
}

// By Start (largest first when descending); equal starts keep their order.
void sortSpans(std::vector<Span>& spans, bool descending) {
  std::vector<std::pair<size_t, size_t>> keys(spans.size());
  for (size_t i = 0; i < spans.size(); i++) keys[i] = {size_t(spans[i].Start), i};
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return descending ? a.first > b.first : a.first < b.first;
    return a.second < b.second;
  });
  std::vector<Span> out;
  out.reserve(spans.size());
  for (const auto& k : keys) out.push_back(std::move(spans[k.second]));
  spans = std::move(out);
}

// The redaction markers already in a text, as [start, end) in text order.
std::vector<std::pair<size_t, size_t>> markerRanges(std::string_view t) {
  static constexpr std::string_view kOpen = "[REDACTED:";
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t p = t.find(kOpen); p != std::string_view::npos;) {
    size_t close = t.find(']', p + kOpen.size());
    if (close == std::string_view::npos) break;
    out.emplace_back(p, close + 1);
    p = t.find(kOpen, close + 1);
  }
  return out;
}

// Whether [s, e) lies wholly inside one of the markers.
bool insideMarker(const std::vector<std::pair<size_t, size_t>>& markers, size_t s, size_t e) {
  if (markers.empty()) return false;
  auto it = std::upper_bound(markers.begin(), markers.end(), s,
                             [](size_t x, const std::pair<size_t, size_t>& m) { return x < m.first; });
  if (it == markers.begin()) return false;
  --it;
  return s >= it->first && e <= it->second;
}

void spansOf(std::string_view view, const Compiled& comp, const std::vector<const Detector*>& dets,
             std::vector<Seen>& seen, size_t ownFrom, size_t ownTo, size_t offset, std::vector<Span>& spans) {
  std::string copy, value;
  std::string_view search = standIn(view, copy) ? std::string_view(copy) : view;
  Features feat;
  feat.compute(search);
  ViewCtx ctx{search, &feat};
  std::vector<uint8_t> open;
  if (comp.gates) comp.openGates(feat, search, open);
  std::vector<std::pair<size_t, size_t>> markers = markerRanges(view);
  Claims claims;
  for (size_t di = 0; di < dets.size(); di++) {
    const Detector& d = *dets[di];
    if ((d.possible && !d.possible(feat)) || (d.need && !feat.has(d.need))) continue;
    if (d.gate >= 0 && size_t(d.gate) < open.size() && !open[d.gate]) continue;
    eachValue(d, ctx, kMatchLimit, [&](size_t s, size_t e, size_t& end) {
      if (s == e || insideMarker(markers, s, e)) return Verdict::Ignored;
      if (d.validate) {
        value.clear();
        if (!d.validate(view, s, e, value)) return Verdict::Refused;
      } else {
        value.assign(view.substr(s, e - s));
      }
      auto [ns, ne] = narrowSpan(view, s, e, value);
      if (d.partial) end = ne;
      if (s < ownFrom || s >= ownTo) return Verdict::Accepted;
      if (!claims.claim(uint32_t(s), uint32_t(e)) || seen[di].count() >= kMaxValues) return Verdict::Accepted;
      seen[di].add(value);
      spans.push_back(Span{int(ns + offset), int(ne + offset), d.pat.Name});
      return Verdict::Accepted;
    });
  }
}

std::string applySpans(std::string_view text, std::vector<Span> spans) {
  sortSpans(spans, true);
  // Overlapping spans are taken out together, from the earliest start to the
  // furthest end, under the name of the one that starts last: replacing only
  // that one would leave most of the others' values in the text.
  std::vector<std::string_view> pieces;  // in reverse text order
  std::vector<std::string> markers;
  markers.reserve(spans.size());
  size_t cursor = text.size();
  for (size_t i = 0; i < spans.size();) {
    size_t s = size_t(spans[i].Start), e = size_t(spans[i].End);
    if (e <= s) {
      i++;
      continue;
    }
    const std::string& name = spans[i].Name;
    for (i++; i < spans.size(); i++) {
      size_t s2 = size_t(spans[i].Start), e2 = size_t(spans[i].End);
      if (e2 <= s2) continue;
      if (e2 <= s) break;  // touches or lies before: a stretch of its own
      s = s2;
      e = std::max(e, e2);
    }
    // A span across the cap's join may reach past text already replaced.
    e = std::min(e, cursor);
    if (e <= s) continue;
    pieces.push_back(text.substr(e, cursor - e));
    markers.push_back("[REDACTED:" + name + "]");
    pieces.push_back(markers.back());
    cursor = s;
  }
  pieces.push_back(text.substr(0, cursor));
  size_t total = 0;
  for (auto p : pieces) total += p.size();
  std::string out;
  out.reserve(total);
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) out.append(*it);
  return out;
}

}  // namespace internal

using namespace internal;

std::vector<Span> Spans(std::string_view text, const Config& cfg) {
  std::vector<Span> spans;
  if (text.empty()) return spans;
  auto comp = compiled(cfg);
  auto dets = selected(cfg, *comp);
  if (dets.empty()) return spans;

  Capped capped;
  capText(text, capped);
  std::vector<Seen> seen(dets.size());
  spansOf(capped.text, *comp, dets, seen, 0, std::string_view::npos, 0, spans);
  sortSpans(spans, false);
  return spans;
}

Redaction Redact(std::string_view text, const Config& cfg) {
  Redaction r;
  if (text.empty()) return r;
  std::vector<Span> spans = Spans(text, cfg);
  r.Hits = Scan(text, cfg);
  if (spans.empty()) {
    r.Text.assign(text);
    return r;
  }
  // A text over the cap was searched as head, line feed and tail; put the spans
  // back onto the text as given. The part in between was not searched and goes
  // through unchanged, except under a span that runs across the join, which
  // is taken out whole.
  Capped capped;
  capText(text, capped);
  if (capped.cut) {
    size_t h = capped.head, shift = capped.tailStart - (h + 1);
    for (auto& sp : spans) {
      size_t s = size_t(sp.Start), e = size_t(sp.End);
      s = s < h ? s : (s == h ? capped.tailStart : s + shift);
      e = e <= h ? e : e + shift;
      if (e < s) e = s;
      sp.Start = int(s);
      sp.End = int(e);
    }
  }
  r.Text = applySpans(text, std::move(spans));
  r.Changed = true;
  return r;
}

}  // namespace qvdetect
