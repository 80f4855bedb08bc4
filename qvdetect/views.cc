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
inline bool isQuote(unsigned char c) { return c == '`' || c == '\'' || c == '"' || c == '\\'; }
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
  out.reserve(s.size());
  for (char c : s)
    if (!isQuote(static_cast<unsigned char>(c))) out.push_back(c);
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

std::string decodedView(std::string_view src) {
  auto inClass = [](unsigned char c) { return isAlnum(c) || c == '+' || c == '/'; };
  std::string out, dec;
  int found = 0;
  size_t i = 0, n = src.size();
  while (i < n && found < 60) {
    if (!inClass(static_cast<unsigned char>(src[i]))) {
      i++;
      continue;
    }
    size_t j = i;
    while (j < n && inClass(static_cast<unsigned char>(src[j]))) j++;
    if (j - i < 16) {
      i = j;
      continue;
    }
    size_t e = j;
    while (e < n && e - j < 2 && src[e] == '=') e++;
    found++;
    if (b64Decode(src.substr(i, e - i), dec) && hasPrintableRun(dec)) {
      out += dec;
      out.push_back('\n');
    }
    i = e;
  }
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
