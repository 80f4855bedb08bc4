// The texts a scan searches: marker removal, the length cap, the quote-stripped
// view and the decoded base64 view.

#include <cstring>

#include "qvdetect/internal.h"

namespace qvdetect::internal {

std::string removeMarkers(std::string_view text) {
  static constexpr std::string_view kOpen = "[REDACTED:";
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t p = text.find(kOpen, pos);
    if (p == std::string_view::npos) break;
    size_t close = text.find(']', p + kOpen.size());
    if (close == std::string_view::npos) break;  // no later marker can close either
    out.append(text.substr(pos, p - pos));
    pos = close + 1;
  }
  if (pos == 0) return std::string(text);
  out.append(text.substr(pos));
  return out;
}

namespace {
// The start of the UTF-8 sequence that contains byte i (i itself when none
// covers it from before).
size_t sequenceStart(std::string_view s, size_t i) {
  for (size_t back = 1; back <= 3 && back <= i; back++) {
    size_t st = i - back;
    unsigned char c = s[st];
    if ((c & 0xC0) == 0x80) continue;
    size_t sz;
    decodeRune(s, st, &sz);
    return st + sz > i ? st : i;
  }
  return i;
}
}  // namespace

void capText(std::string_view text, Capped& out) {
  out.cut = false;
  out.storage.clear();
  if (text.size() <= kMaxText) {
    out.text = text;
    out.head = text.size();
    out.tailStart = text.size();
    return;
  }
  constexpr size_t half = kMaxText / 2;
  size_t h = sequenceStart(text, half);
  size_t t = text.size() - half;
  size_t ts = sequenceStart(text, t);
  if (ts != t) {
    size_t sz;
    decodeRune(text, ts, &sz);
    t = ts + sz;
  }
  out.storage.reserve(h + 1 + (text.size() - t));
  out.storage.append(text.substr(0, h));
  out.storage.push_back('\n');
  out.storage.append(text.substr(t));
  out.text = out.storage;
  out.head = h;
  out.tailStart = t;
  out.cut = true;
}

namespace {
constexpr std::array<bool, 256> kQuote = [] {
  std::array<bool, 256> t{};
  t['`'] = t['\''] = t['"'] = t['\\'] = true;
  return t;
}();
inline bool isQuote(unsigned char c) { return kQuote[c]; }
}  // namespace

bool quoteGate(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  for (size_t i = 1; i + 1 < n; i++) {
    if (!isQuote(p[i]) || !isAlnum(p[i - 1])) continue;
    size_t j = i;
    while (j < n && isQuote(p[j])) j++;
    if (j < n && isAlnum(p[j])) return true;
    i = j;
  }
  return false;
}

std::string stripQuotes(std::string_view s) {
  std::string out;
  out.resize(s.size());
  char* w = out.data();
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* q = p;
    while (q < end && !isQuote(static_cast<unsigned char>(*q))) q++;
    std::memcpy(w, p, size_t(q - p));
    w += q - p;
    p = q;
    while (p < end && isQuote(static_cast<unsigned char>(*p))) p++;
  }
  out.resize(size_t(w - out.data()));
  return out;
}

bool hasPrintableRun(std::string_view s) {
  int run = 0;
  for (unsigned char c : s) {
    if (c >= 0x20 && c <= 0x7E) {
      if (++run >= 8) return true;
    } else {
      run = 0;
    }
  }
  return false;
}

bool b64Decode(std::string_view run, std::string& out) {
  out.clear();
  while (!run.empty() && run.back() == '=') run.remove_suffix(1);
  if (run.size() % 4 == 1) run.remove_suffix(1);
  static const auto table = [] {
    std::array<int8_t, 256> t;
    t.fill(-1);
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(a[i])] = int8_t(i);
    return t;
  }();
  out.reserve(run.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : run) {
    int v = table[c];
    if (v < 0) {
      out.clear();
      return false;
    }
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  // Unused trailing bits are ignored.
  return !out.empty();
}

namespace {
const std::array<bool, 256>& base64Class() {
  static const auto t = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; c++) t[c] = isAlnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    return t;
  }();
  return t;
}

// The base64 runs of src, at most *budget of them, decoded and kept as the
// third view wants them.
void decodeRuns(std::string_view src, int& budget, std::string& out, std::string& dec) {
  const auto& cls = base64Class();
  const auto* p = reinterpret_cast<const unsigned char*>(src.data());
  size_t i = 0, n = src.size();
  // i always starts a run or lies outside one. A run of 16 or more that starts
  // in [i, i+15] covers i+15, so one byte tells whether to look closer.
  while (i + 15 < n && budget > 0) {
    size_t r = i + 15;
    if (!cls[p[r]]) {
      i = r + 1;
      continue;
    }
    size_t b = r;
    while (b > i && cls[p[b - 1]]) b--;
    size_t j = r + 1;
    while (j < n && cls[p[j]]) j++;
    if (j - b < 16) {
      i = j;
      continue;
    }
    size_t e = j;
    while (e < n && e - j < 2 && p[e] == '=') e++;
    budget--;
    if (b64Decode(src.substr(b, e - b), dec) && hasPrintableRun(dec)) {
      out += dec;
      out.push_back('\n');
    }
    i = e;
  }
}
}  // namespace

std::string decodedView(std::string_view src) {
  std::string out, dec;
  int budget = 60;
  decodeRuns(src, budget, out, dec);
  return out;
}

std::string decodedView(std::string_view text, std::string_view quoteless) {
  // A run never crosses the line feed that joins the two, so they can be read
  // one after the other.
  std::string out, dec;
  int budget = 60;
  decodeRuns(text, budget, out, dec);
  decodeRuns(quoteless, budget, out, dec);
  return out;
}

bool standIn(std::string_view s, std::string& out) {
  if (validUTF8(s)) return false;
  out.assign(s);
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    size_t sz;
    char32_t r = decodeRune(s, i, &sz);
    if (r == 0xFFFD && sz == 1) out[i] = kStandIn;
    i += sz;
  }
  return true;
}

}  // namespace qvdetect::internal
