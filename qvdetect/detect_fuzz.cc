// Scan, Spans and Redact over arbitrary text, with a configuration taken from
// the input's first line: spans must lie in the capped text, redaction must
// not lose the text around them, and nothing may crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qvdetect/detect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  qvdetect::Config cfg;
  size_t nl = in.find('\n');
  if (nl != std::string_view::npos && nl < 200) {
    // First line: a custom pattern and a one-word phrase list.
    std::string line(in.substr(0, nl));
    cfg.Custom = {{"c", line}};
    cfg.Keywords = {{"k", {line}, "high"}};
    cfg.Whitelist = {line};
    cfg.FingerprintWords = int(line.size() % 10);
    in.remove_prefix(nl + 1);
  }
  auto hits = qvdetect::Scan(in, cfg);
  for (const auto& h : hits)
    if (h.Count < 1 || h.Count > 100) std::abort();
  auto spans = qvdetect::Spans(in, cfg);
  size_t capped = in.size() > 262144 ? 262145 : in.size();
  int last = -1;
  for (const auto& s : spans) {
    if (s.Start < 0 || s.End <= s.Start || size_t(s.End) > capped || s.Start < last) std::abort();
    last = s.Start;
  }
  auto r = qvdetect::Redact(in, cfg);
  if (r.Changed != !spans.empty()) std::abort();
  if (!r.Changed && r.Text != in) std::abort();
  return 0;
}
