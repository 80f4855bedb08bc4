// Scanning and redacting a text of any length in overlapping windows.

#include <algorithm>

#include "qvdetect/internal.h"

namespace qvdetect {

namespace internal {

namespace {

bool isCutSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// A cut at or before i: just after a white-space byte within reach, so that
// no word is split; else the start of the character holding i.
size_t cutNear(std::string_view t, size_t i, size_t reach) {
  for (size_t j = i; j > 0 && i - j < reach; j--)
    if (isCutSpace(t[j - 1])) return j;
  while (i > 0 && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) i--;
  return i;
}

}  // namespace

std::vector<Window> windows(std::string_view t) {
  const size_t n = t.size();
  if (n <= kMaxText) return {Window{0, n, 0, std::string_view::npos}};
  std::vector<Window> out;
  size_t start = 0;
  for (;;) {
    if (n - start <= kMaxText) {
      out.push_back(Window{start, n, start, std::string_view::npos});
      break;
    }
    size_t end = cutNear(t, start + kMaxText, kWindowOverlap / 4);
    size_t next = cutNear(t, end - kWindowOverlap, kWindowOverlap / 4);
    // A value starting before the middle of the overlap ends inside this
    // window; one starting after it lies whole in the next.
    size_t mid = next + (end - next) / 2;
    out.push_back(Window{start, end, start, mid});
    if (next <= start) next = end;  // cannot happen with these sizes; never loop
    start = next;
  }
  // Each window owns from where the one before stopped owning.
  for (size_t i = 1; i < out.size(); i++) out[i].ownFrom = out[i - 1].ownTo;
  out.back().ownTo = std::string_view::npos;
  return out;
}

}  // namespace internal

using namespace internal;

WholeScan ScanWhole(std::string_view text, const Config& cfg, const std::function<bool()>& stop) {
  WholeScan out;
  if (text.empty()) return out;
  ScanRun run(cfg, nullptr);
  if (run.dets.empty()) {
    out.Searched = text.size();
    return out;
  }
  std::string unmarked = removeMarkers(text);
  auto ws = windows(unmarked);
  for (size_t i = 0; i < ws.size(); i++) {
    if (i > 0 && stop && stop()) {
      out.Whole = false;
      break;
    }
    const Window& w = ws[i];
    std::string_view piece = std::string_view(unmarked).substr(w.start, w.end - w.start);
    size_t to = w.ownTo == std::string_view::npos ? std::string_view::npos : w.ownTo - w.start;
    run.window(piece, w.ownFrom - w.start, to);
    out.Searched = w.end;
  }
  out.Hits = run.hits();
  return out;
}

WholeRedaction RedactWhole(std::string_view text, const Config& cfg, const std::function<bool()>& stop) {
  WholeRedaction out;
  if (text.empty()) return out;
  if (text.size() <= kMaxText) {
    out.R = Redact(text, cfg);
    return out;
  }
  WholeScan scanned = ScanWhole(text, cfg, stop);
  if (!scanned.Whole) {
    out.Whole = false;
    return out;
  }
  auto comp = compiled(cfg);
  auto dets = selected(cfg, *comp);
  std::vector<Span> spans;
  std::vector<Seen> seen(dets.size());
  auto ws = windows(text);
  for (size_t i = 0; i < ws.size() && !dets.empty(); i++) {
    if (i > 0 && stop && stop()) {
      out.Whole = false;
      return out;
    }
    const Window& w = ws[i];
    size_t to = w.ownTo == std::string_view::npos ? std::string_view::npos : w.ownTo - w.start;
    spansOf(text.substr(w.start, w.end - w.start), *comp, dets, seen, w.ownFrom - w.start, to, w.start, spans);
  }
  out.R.Hits = std::move(scanned.Hits);
  if (spans.empty()) {
    out.R.Text.assign(text);
    return out;
  }
  out.R.Text = applySpans(text, std::move(spans));
  out.R.Changed = true;
  return out;
}

}  // namespace qvdetect
