#include "base/text.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <unicode/uchar.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace base {

namespace {
constexpr char kHex[] = "0123456789abcdef";

bool isPrintGo(char32_t r) {
  // Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the
  // ASCII space.
  if (r == U' ') return true;
  if (r < 0x20 || r == 0x7f) return false;
  int8_t t = u_charType(static_cast<UChar32>(r));
  switch (t) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER:
    case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION: case U_START_PUNCTUATION: case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION: case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}
}  // namespace

char32_t DecodeRune(std::string_view s, size_t i, size_t* size) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  size_t n = s.size() - i;
  if (n == 0) { *size = 0; return 0xFFFD; }
  unsigned char c = b(i);
  if (c < 0x80) { *size = 1; return c; }
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(i + 1)) { *size = 2; return ((c & 0x1F) << 6) | (b(i + 1) & 0x3F); }
  } else if (c >= 0xE0 && c <= 0xEF) {
    if (n >= 3 && cont(i + 1) && cont(i + 2)) {
      unsigned char c1 = b(i + 1);
      bool ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F);
      if (ok) { *size = 3; return ((c & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(i + 2) & 0x3F); }
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    if (n >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      unsigned char c1 = b(i + 1);
      bool ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 > 0x8F);
      if (ok) {
        *size = 4;
        return ((c & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
      }
    }
  }
  *size = 1;
  return 0xFFFD;
}

static bool runeOK(std::string_view s, size_t i, size_t* size, char32_t* r) {
  *r = DecodeRune(s, i, size);
  return !(*r == 0xFFFD && *size == 1);
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) { ++i; continue; }
    size_t n;
    char32_t r;
    if (!runeOK(s, i, &n, &r)) return false;
    i += n;
  }
  return true;
}

std::string_view CutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // s[n] is the first byte left out; when it continues a rune, find that rune's start.
  size_t j = n;
  while (j > 0 && n - j < 3 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
  if (j < n) {
    size_t size;
    char32_t r;
    if (runeOK(s, j, &size, &r) && j + size > n) return s.substr(0, j);
  }
  return s.substr(0, n);
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r;
    if (static_cast<unsigned char>(s[i]) < 0x80) { out.push_back(s[i]); ++i; continue; }
    if (runeOK(s, i, &n, &r)) { out.append(s.substr(i, n)); i += n; }
    else { out.append("\xEF\xBF\xBD"); ++i; }
  }
  return out;
}

bool IsSpace(char32_t r) {
  if (r <= 0xFF) {
    switch (r) {
      case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
        return true;
    }
    return false;
  }
  return u_isUWhiteSpace(static_cast<UChar32>(r));
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n;
    char32_t r = DecodeRune(s, start, &n);
    if (!IsSpace(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Find the start of the last rune.
    size_t k = end - 1;
    while (k > start && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t n;
    char32_t r = DecodeRune(s, k, &n);
    if (k + n != end) { k = end - 1; r = DecodeRune(s, k, &n); }
    if (!IsSpace(r)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    size_t n;
    char32_t r;
    if (!runeOK(s, i, &n, &r)) {
      out.append("\xEF\xBF\xBD");  // Go's ToLower maps invalid bytes to U+FFFD too
      ++i;
      continue;
    }
    AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    i += n;
  }
  return out;
}

namespace {
// Go's %q without the quotes around it; a double quote escaped only when asked.
void quoteBody(std::string& out, std::string_view s, bool escapeQuote) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = 1;
    char32_t r = c;
    if (c >= 0x80) {
      if (!runeOK(s, i, &n, &r)) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
        ++i;
        continue;
      }
    }
    i += n;
    if ((r == '"' && escapeQuote) || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (isPrintGo(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
    }
    if (r < ' ' || r == 0x7f) {
      out += "\\x";
      out.push_back(kHex[(r >> 4) & 15]);
      out.push_back(kHex[r & 15]);
    } else if (r < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
    }
  }
}
}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  quoteBody(out, s, true);
  out.push_back('"');
  return out;
}

std::string LogSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  quoteBody(out, s, false);
  return out;
}

namespace {
// Go's fmtFrac / fmtInt from time.Duration.String.
size_t fmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* nv) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) {
      --w;
      buf[w] = static_cast<char>(digit + '0');
    }
    v /= 10;
  }
  if (print) {
    --w;
    buf[w] = '.';
  }
  *nv = v;
  return w;
}
size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    --w;
    buf[w] = '0';
  } else {
    while (v > 0) {
      --w;
      buf[w] = static_cast<char>(v % 10 + '0');
      v /= 10;
    }
  }
  return w;
}
}  // namespace

std::string DurationText(std::chrono::nanoseconds dd) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t d = dd.count();
  uint64_t u = static_cast<uint64_t>(d);
  bool neg = d < 0;
  if (neg) u = -u;
  if (u < 1000000000ULL) {
    int prec = 0;
    --w;
    buf[w] = 's';
    --w;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µs": U+00B5 in UTF-8, written backwards.
      --w;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec, &u);
    w = fmtInt(buf, w, u);
  } else {
    --w;
    buf[w] = 's';
    w = fmtFrac(buf, w, u, 9, &u);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      --w;
      buf[w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        --w;
        buf[w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) {
    --w;
    buf[w] = '-';
  }
  return std::string(buf + w, sizeof buf - w);
}

std::string Base36(uint64_t n) {
  if (n == 0) return "0";
  std::string out;
  while (n) {
    out.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    n /= 36;
  }
  return std::string(out.rbegin(), out.rend());
}

std::string HexLower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  if (size_t rest = in.size() - i) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kB64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view in) {
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<int8_t>(i);
    return t;
  }();
  if (in.size() % 4) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(in[i + k]);
      if (c == '=') {
        // Padding only in the last quantum, in its last one or two places.
        if (i + 4 != in.size() || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
      } else {
        if (pad) return std::nullopt;
        v[k] = table[c];
        if (v[k] < 0) return std::nullopt;
      }
    }
    uint32_t x = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(x >> 16));
    if (pad < 2) out.push_back(static_cast<char>((x >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(x & 0xFF));
    // Strict: the bits the padding leaves over must be zero.
    if (pad == 2 && (x & 0xFFFF)) return std::nullopt;
    if (pad == 1 && (x & 0xFF)) return std::nullopt;
  }
  return out;
}

std::string SHA1(std::string_view data) {
  unsigned char md[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string SHA256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string SHA256Hex(std::string_view data) { return HexLower(SHA256(data)); }

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("the random source failed: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  auto b = RandomBytes(n);
  if (!b) return std::unexpected(b.error());
  return HexLower(*b);
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t k = s.find(sep, start);
    if (k == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, k - start));
    start = k + sep.size();
  }
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace base
