/*
 * Provides the detection engine's scan path and the helpers beneath it. It covers UTF-8 decoding
 * and ICU case mapping, per-view byte features used to skip detectors cheaply, RE2 compile
 * helpers, and a process-wide table of built-in detectors. It also keeps a small LRU cache that
 * maps the custom-pattern, phrase-list, whitelist and fingerprint parts of a configuration to
 * shared, immutable Compiled state. scanWith removes markers, caps the text, builds a ScanRun and
 * calls window() once over the whole text. window() checks the text, a quote-stripped copy and
 * decoded base64 runs; for each it computes Features, opens gates, then lets each detector add
 * distinct values to its Seen. hits() turns those per-detector counts, plus matched fingerprint
 * slots, into Hits.
 */
#include "qvdetect/detect.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>

#include <unicode/uchar.h>

#include "qvdetect/internal.h"

namespace qvdetect {
namespace internal {

// ---------------------------------------------------------------- Unicode

char32_t decodeRune(std::string_view s, size_t i, size_t* size) {
  // Reads p[0] unconditionally, so the caller must pass i < s.size(). An invalid sequence yields
  // U+FFFD with *size 1, so callers step one byte. A real U+FFFD comes back with size 3, which is
  // how callers tell the two apart.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  size_t n = s.size() - i;
  unsigned char c = p[0];
  if (c < 0x80) {
    *size = 1;
    return c;
  }
  *size = 1;
  // Bytes 0x80–0xBF are continuation bytes, and 0xC0/0xC1 could only start overlong two-byte
  // forms. Bytes above 0xF4 would exceed U+10FFFF.
  if (c < 0xC2 || c > 0xF4) return 0xFFFD;
  if (c < 0xE0) {
    if (n < 2 || (p[1] & 0xC0) != 0x80) return 0xFFFD;
    *size = 2;
    return char32_t(c & 0x1F) << 6 | (p[1] & 0x3F);
  }
  if (c < 0xF0) {
    if (n < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0xFFFD;
    // E0 followed by a byte below A0 would encode a value under 0x800 in three bytes (overlong).
    if (c == 0xE0 && p[1] < 0xA0) return 0xFFFD;
    if (c == 0xED && p[1] > 0x9F) return 0xFFFD;  // surrogates
    *size = 3;
    return char32_t(c & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
  }
  if (n < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0xFFFD;
  // F0 below 90 is an overlong four-byte form; F4 above 8F would pass U+10FFFF.
  if (c == 0xF0 && p[1] < 0x90) return 0xFFFD;
  if (c == 0xF4 && p[1] > 0x8F) return 0xFFFD;
  *size = 4;
  // Example: F0 9F 98 80 gives 0<<18 | 0x1F<<12 | 0x18<<6 | 0 = 0x1F600.
  return char32_t(c & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 | (p[3] & 0x3F);
}

void appendRune(std::string& out, char32_t r) {
  // Out-of-range values and surrogates become U+FFFD, so the output is always well-formed UTF-8.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    // Example: r = 0xE9 gives 0xC0|0x03 = 0xC3, then 0x80|0x29 = 0xA9.
    out.push_back(char(0xC0 | (r >> 6)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(char(0xE0 | (r >> 12)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (r >> 18)));
    out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  }
}

bool validUTF8(std::string_view s) {
  size_t i = 0, n = s.size();
  const char* p = s.data();
  while (i < n) {
    // Thirty-two, then eight ASCII bytes at a time.
    if (i + 32 <= n) {
      uint64_t w[4];
      std::memcpy(w, p + i, 32);
      // The mask keeps the top bit of each byte; zero means all 32 bytes are ASCII.
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) == 0) {
        i += 32;
        continue;
      }
    }
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(p[i]) < 0x80) {
      i++;
      continue;
    }
    size_t sz;
    // Only a lone invalid byte fails; an encoded U+FFFD decodes with size 3 and is accepted.
    if (decodeRune(s, i, &sz) == 0xFFFD && sz == 1) return false;
    i += sz;
  }
  return true;
}

bool isLetterOrNumber(char32_t r) {
  if (r < 0x80) return isAlnum(static_cast<unsigned char>(r));
  // ICU general-category mask test: any letter or number category counts, not only ASCII.
  return (U_GET_GC_MASK(UChar32(r)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

namespace {
// Below U+0100 only the listed code points count; above it, ICU's White_Space property decides.
bool isGoSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
  }
  if (r < 0x100) return false;
  return u_isUWhiteSpace(UChar32(r)) != 0;
}
}  // namespace

// Returns a view into s. Trimming stops at the first invalid byte on either side, so invalid bytes
// are never removed.
std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t sz;
    char32_t r = decodeRune(s, b, &sz);
    if (!isGoSpace(r) || (r == 0xFFFD && sz == 1)) break;
    b += sz;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last sequence.
    size_t st = e - 1;
    while (st > b && e - st < 4 && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80) st--;
    size_t sz;
    char32_t r = decodeRune(s, st, &sz);
    // Example: s ending in "a\x80". st steps back over 0x80 to 'a', which decodes with size 1, so
    // st+sz falls short of e and trimming stops.
    if (st + sz != e) {
      // Not a whole sequence ending at e: the last byte is invalid on its own.
      break;
    }
    if (!isGoSpace(r) || (r == 0xFFFD && sz == 1)) break;
    e = st;
  }
  return s.substr(b, e - b);
}

// Invalid bytes come out as U+FFFD (three bytes), so output offsets need not line up with input
// offsets. u_tolower maps one code point to one code point.
std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(char(lowerASCII(c)));
      i++;
      continue;
    }
    size_t sz;
    char32_t r = decodeRune(s, i, &sz);
    appendRune(out, r == 0xFFFD ? r : char32_t(u_tolower(UChar32(r))));
    i += sz;
  }
  return out;
}

std::string upperUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      // Subtracting 32 turns ASCII a–z into A–Z; other bytes under 0x80 pass unchanged.
      out.push_back(isLower(c) ? char(c - 32) : char(c));
      i++;
      continue;
    }
    size_t sz;
    char32_t r = decodeRune(s, i, &sz);
    appendRune(out, r == 0xFFFD ? r : char32_t(u_toupper(UChar32(r))));
    i += sz;
  }
  return out;
}

// ---------------------------------------------------------------- shared predicates

std::string digitsOnly(std::string_view s) {
  // Keeps, in order, only the bytes isDigit accepts; all other bytes are dropped.
  std::string out;
  for (unsigned char c : s)
    if (isDigit(c)) out.push_back(char(c));
  return out;
}

// Walks from the rightmost digit, doubling every second one. Example: "79927398713" sums to 70, so
// it passes. Any byte outside '0'–'9' fails, and an empty string passes with sum 0.
bool luhn(std::string_view digits) {
  int sum = 0;
  bool dbl = false;
  for (size_t i = digits.size(); i-- > 0;) {
    int d = digits[i] - '0';
    if (d < 0 || d > 9) return false;
    if (dbl) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    dbl = !dbl;
  }
  return sum % 10 == 0;
}

// Searches the up to 40 bytes before start, lowered with ICU, for any of the words. The words must
// therefore be given in lower case to be found.
bool namedNearby(std::string_view t, size_t start, std::span<const std::string_view> words) {
  size_t from = start > 40 ? start - 40 : 0;
  // A redaction marker stands for a value of unknown length: neither the
  // words in it nor those before it count, so text redacted once does not
  // find new values on a second look. Names are short; a kilobyte back
  // reaches the start of any marker that runs into the window.
  static constexpr std::string_view kOpen = "[REDACTED:";
  // back reaches up to 1024 bytes before the window, so a marker that opened earlier and closes
  // inside the window is still seen.
  size_t back = from > 1024 ? from - 1024 : 0;
  std::string_view region = t.substr(back, start - back);
  // A quick test: with no '[' in the region there can be no marker.
  if (region.find('[') != std::string_view::npos) {
    for (size_t p = region.find(kOpen); p != std::string_view::npos;) {
      size_t close = t.find(']', back + p + kOpen.size());
      if (close == std::string_view::npos) break;
      // The marker's ']' is at or past start, so the value sits inside a marker and is not a fresh
      // value.
      if (close >= start) return false;
      // The window now begins after the marker. Example: start 30 and a marker closing at 25 leave
      // the window as bytes 26–29.
      from = std::max(from, close + 1);
      if (close + 1 >= start) break;
      // Region-relative search for the next marker, after this one's close.
      p = region.find(kOpen, close + 1 - back);
    }
  }
  std::string window = lowerUnicode(t.substr(from, start - from));
  for (auto w : words)
    if (window.find(w) != std::string::npos) return true;
  return false;
}

// ---------------------------------------------------------------- features

namespace {
// Whether any of the eight bytes of w is an ASCII digit.
inline bool swarHasDigit(uint64_t w) {
  constexpr uint64_t ones = ~uint64_t(0) / 255, high = ones * 128;
  uint64_t low7 = w & (ones * 127);
  // Per-byte range test with no borrow or carry across bytes. 185−low7 has its top bit set when
  // low7 ≤ '9', and low7+80 has it set when low7 ≥ '0'. ~w drops bytes of 0x80 and above.
  return ((ones * (127 + ':') - low7) & ~w & (low7 + ones * (127 - '/')) & high) != 0;
}
}  // namespace

// Computed on first call and cached; compute() resets upperRun to −1 to mark it stale.
int Features::maxUpperRun() const {
  if (upperRun < 0) {
    constexpr uint64_t ones = ~uint64_t(0) / 255, high = ones * 128;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    int run = 0, best = 0;
    for (size_t i = 0; i < n;) {
      if (run == 0 && i + 8 <= n) {
        // Skip eight bytes without an upper-case letter.
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        uint64_t low7 = w & (ones * 127);
        // The same range trick for 'A'–'Z'. The skip is taken only when run is 0, so a run in
        // progress is ended byte by byte.
        if (((ones * (127 + '[') - low7) & ~w & (low7 + ones * (127 - '@')) & high) == 0) {
          i += 8;
          continue;
        }
      }
      run = isUpper(p[i]) ? run + 1 : 0;
      best = run > best ? run : best;
      i++;
    }
    upperRun = best;
  }
  return upperRun;
}

// text is kept only as a view, so s must outlive later maxUpperRun() calls. pairs has a slot for
// every (byte, byte) pair of ASCII-lowered bytes, and triples is a bitset indexed by tripleSlot.
void Features::compute(std::string_view s) {
  std::memset(pairs.data(), 0, pairs.size());
  digitRuns = {};
  text = s;
  upperRun = -1;
  maxDigitRun = maxDigitAfterUpper = 0;
  at = nonASCII = lettersThenDigits = cardGroups = phone = dottedQuad = false;
  digitDashDigit = digitDotDigit = digitSlashDigit = dotSixDot = false;

  static const auto lower = [] {
    std::array<uint8_t, 256> t;
    for (int c = 0; c < 256; c++) t[c] = lowerASCII(static_cast<unsigned char>(c));
    return t;
  }();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  uint8_t* pr = pairs.data();
  std::memset(triples.data(), 0, triples.size() * sizeof(uint64_t));
  uint64_t* tr = triples.data();
  unsigned prev = 0, high = 0;
  uint32_t last3 = 0;
  for (size_t i = 0; i < n; i++) {
    unsigned c = p[i];
    unsigned lc = lower[c];
    // The first byte is recorded paired with 0.
    pr[(prev << 8) | lc] = 1;
    prev = lc;
    high |= c;
    // Holds the last three lowered bytes. Example: "abc" gives 0x616263.
    last3 = (last3 << 8 | lc) & 0xFFFFFF;
    // The first two bytes make no whole triple.
    if (i >= 2) {
      uint32_t h = tripleSlot(last3);
      tr[h >> 6] |= uint64_t(1) << (h & 63);
    }
  }
  nonASCII = high >= 0x80;
  at = std::memchr(p, '@', n) != nullptr;

  // Digit runs, skipping eight bytes at a time where there are none.
  if (runCap < n / 2 + 2) {
    runCap = n / 2 + 2;
    runBuf.reset(new Run[runCap]);
  }
  Run* runs = runBuf.get();
  size_t count = 0;
  for (size_t i = 0; i < n;) {
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (swarHasDigit(w)) break;
      i += 8;
    }
    while (i < n && !isDigit(p[i])) i++;
    if (i >= n) break;
    size_t st = i;
    while (i < n && isDigit(p[i])) i++;
    runs[count++] = Run{uint32_t(st), uint32_t(i)};
  }
  digitRuns = std::span<const Run>(runs, count);

  // Shapes of digits, from the runs.
  int chain = 0;
  for (size_t j = 0; j < digitRuns.size(); j++) {
    const Run r = digitRuns[j];
    int len = int(r.b - r.a);
    if (len > maxDigitRun) maxDigitRun = len;
    unsigned char before = r.a > 0 ? p[r.a - 1] : 0;
    // Example: "AB12" sets maxDigitAfterUpper to 2 and lettersThenDigits.
    if (isUpper(before) && len > maxDigitAfterUpper) maxDigitAfterUpper = len;
    if (len >= 2 && r.a >= 2 && isAlpha(p[r.a - 1]) && isAlpha(p[r.a - 2])) lettersThenDigits = true;
    // Four or more digits, then a space or dash, then a digit. Example: "4111 1111".
    if (len >= 4 && r.b + 1 < n && (p[r.b] == ' ' || p[r.b] == '-') && isDigit(p[r.b + 1])) cardGroups = true;
    if (!phone) {
      // Sets phone for a '5' that has at least two digits of its run after it and a '0' in one of
      // the four bytes before it.
      for (uint32_t k = r.a; k + 2 < r.b; k++) {
        if (p[k] != '5') continue;
        for (uint32_t b = 1; b <= 4 && b <= k; b++)
          if (p[k - b] == '0') phone = true;
      }
    }
    // Runs split by exactly one byte are joined, and that byte is the separator; unjoined runs get
    // sep 0.
    bool joined = j > 0 && digitRuns[j - 1].b + 1 == r.a;
    unsigned char sep = joined ? p[r.a - 1] : 0;
    if (sep == '-') digitDashDigit = true;
    if (sep == '.') digitDotDigit = true;
    if (sep == '/') digitSlashDigit = true;
    chain = sep == '.' ? chain + 1 : 1;
    if (chain >= 4) dottedQuad = true;
  }
  auto tokenByte = [](unsigned char c) { return isAlnum(c) || c == '_' || c == '-'; };
  // Looks for two dots seven bytes apart with six alnum, '_' or '-' bytes between, as in
  // ".abc_12."; it stops at the first one found.
  for (const void* q = std::memchr(p, '.', n); q && !dotSixDot;) {
    size_t i = static_cast<const unsigned char*>(q) - p;
    if (i >= 7 && p[i - 7] == '.') {
      bool ok = true;
      for (size_t b = i - 6; b < i && ok; b++) ok = tokenByte(p[b]);
      dotSixDot = ok;
    }
    q = i + 1 < n ? std::memchr(p + i + 1, '.', n - i - 1) : nullptr;
  }
}

bool Features::mayName(std::span<const std::string_view> words) const {
  // Only U+0130 and U+212A lower-case into ASCII letters.
  if (pair(0xC4, 0xB0) || (pair(0xE2, 0x84) && pair(0x84, 0xAA))) return true;
  for (auto w : words) {
    // Only the ASCII prefix of each word is looked up in the features.
    size_t n = 0;
    while (n < w.size() && static_cast<unsigned char>(w[n]) < 0x80) n++;
    if (has(w.substr(0, n))) return true;
  }
  return false;
}

// ---------------------------------------------------------------- expressions

namespace {
// Built-in expressions: errors are not logged, and each may use up to 16 MiB.
RE2::Options builtinOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(16 << 20);
  return o;
}
}  // namespace

// A built-in expression that fails to compile prints the expression and error, then aborts the
// process.
std::shared_ptr<RE2> mustCompile(std::string_view expr) {
  auto re = std::make_shared<RE2>(re2::StringPiece(expr.data(), expr.size()), builtinOptions());
  if (!re->ok()) {
    std::fprintf(stderr, "qvdetect: a built-in expression does not compile: %s: %s\n", std::string(expr).c_str(),
                 re->error().c_str());
    std::abort();
  }
  return re;
}

// Room for long phrase lists; a DFA that outgrows it falls back to slower
// searching, never to a different result.
RE2::Options configuredOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(16 << 20);
  return o;
}

// The same option set used for custom patterns here and in Compiles, with memory bounded by
// kCustomMaxMem.
RE2::Options customOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(kCustomMaxMem);
  return o;
}

// Unlike mustCompile, a failure returns nullptr and the caller decides.
std::shared_ptr<RE2> compileConfigured(std::string_view expr) {
  auto re = std::make_shared<RE2>(re2::StringPiece(expr.data(), expr.size()), configuredOptions());
  if (!re->ok()) return nullptr;
  return re;
}

// ---------------------------------------------------------------- literal leads

bool leadMatch(const RE2& re, std::string_view lead, size_t back, std::string_view rest, re2::StringPiece& m) {
  // Finds a match of re that contains some occurrence of lead, anchoring at each start up to back
  // bytes before it. from keeps any start from being tried twice. Example: back 4, occurrences at
  // 10 and 12. Starts 6–10 are tried, then from becomes 11, so only 11–12 are tried for the
  // second.
  size_t from = 0;  // the first start not tried yet
  while (from + lead.size() <= rest.size()) {
    const void* hit = memmem(rest.data() + from, rest.size() - from, lead.data(), lead.size());
    if (!hit) return false;
    size_t at = size_t(static_cast<const char*>(hit) - rest.data());
    // Every match holding this occurrence starts in [at-back, at]; none
    // starts before, as no earlier occurrence is left.
    for (size_t c = at - std::min(back, at - from); c <= at; c++)
      if (re.Match(rest, c, rest.size(), RE2::ANCHOR_START, &m, 1)) return true;
    from = at + 1;
  }
  return false;
}

bool pivotMatch(const RE2& re, char pivot, bool (*run)(unsigned char), std::string_view rest, re2::StringPiece& m) {
  size_t from = 0;
  while (from < rest.size()) {
    const void* hit = std::memchr(rest.data() + from, pivot, rest.size() - from);
    if (!hit) return false;
    size_t at = size_t(static_cast<const char*>(hit) - rest.data());
    // A match holding this pivot lies in the stretch around it; an earlier
    // match would hold an earlier pivot, whose stretch held none.
    size_t a = at, b = at + 1;
    while (a > 0 && run(static_cast<unsigned char>(rest[a - 1]))) a--;
    while (b < rest.size() && run(static_cast<unsigned char>(rest[b]))) b++;
    if (re.Match(rest, a, b, RE2::UNANCHORED, &m, 1)) return true;
    from = at + 1;
  }
  return false;
}

// ---------------------------------------------------------------- table

const Table& table() {
  // Built once, on the first call, under C++'s thread-safe initialisation of function-local
  // statics, and never deleted. rows never changes afterwards, so the pointers selected() takes to
  // its detectors stay valid. patterns lists rows' patterns in the same order.
  static const Table* t = [] {
    auto* t = new Table;
    t->rows.reserve(118);
    piiDetectors(t->rows);
    governmentIDs(t->rows);
    vatNumbers(t->rows);
    secretDetectors(t->rows);
    for (auto& d : t->rows) {
      t->patterns.push_back(d.pat);
    }
    return t;
  }();
  return *t;
}

// ---------------------------------------------------------------- claims and values

Claims::Claims() : slots_(128, 0) {}

// Each slot holds (start+1)<<32 | end, with 0 marking an empty slot. The size stays a power of two
// (128, doubling), so masking works as the modulus.
void Claims::grow() {
  std::vector<uint64_t> old;
  old.swap(slots_);
  slots_.assign(old.size() * 2, 0);
  size_t mask = slots_.size() - 1;
  for (uint64_t v : old) {
    if (!v) continue;
    uint32_t k = uint32_t(v >> 32);
    size_t h = (k * 0x9E3779B1u) & mask;
    while (slots_[h]) h = (h + 1) & mask;
    slots_[h] = v;
  }
}

// Returns true for a new start, or for a longer span at a known start. The stored end is not
// raised, so later spans are compared with the first end. Example: (5,9) true, (5,9) false, (5,12)
// true. Past kClaimLimit, spans are accepted without being recorded.
bool Claims::claim(uint32_t start, uint32_t end) {
  uint32_t key = start + 1;
  size_t mask = slots_.size() - 1;
  size_t h = (key * 0x9E3779B1u) & mask;
  while (slots_[h]) {
    if (uint32_t(slots_[h] >> 32) == key) return end > uint32_t(slots_[h]);
    h = (h + 1) & mask;
  }
  if (count_ >= kClaimLimit) return true;
  slots_[h] = uint64_t(key) << 32 | end;
  // Grows once the table is more than half full, keeping probe chains short.
  if (++count_ * 2 > slots_.size()) grow();
  return true;
}

// A linear scan comparing hashes first and strings second. It returns false for a value already
// present; window bounds the size at kMaxValues.
bool Seen::add(std::string_view v) {
  uint64_t h = hashBytes(v);
  for (const auto& [hh, s] : values_)
    if (hh == h && s == v) return false;
  values_.emplace_back(h, std::string(v));
  return true;
}

uint64_t hashBytes(std::string_view s, uint64_t seed) {
  // FNV-1a over 8-byte words, then a final mix.
  uint64_t h = 0xcbf29ce484222325ULL ^ seed ^ (s.size() * 0x9E3779B97F4A7C15ULL);
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    // Words are read in host byte order, so hash values differ between little- and big-endian
    // machines.
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0x100000001b3ULL;
    h ^= h >> 29;
  }
  for (; i < s.size(); i++) h = (h ^ static_cast<unsigned char>(s[i])) * 0x100000001b3ULL;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

// ---------------------------------------------------------------- configuration cache

size_t FingerprintSet::findSlot(const Digest& d) const {
  // Returns slot index + 1, so 0 means absent. An empty set returns early, before keys, which may
  // be empty, is masked.
  if (count == 0) return 0;
  size_t mask = keys.size() - 1;
  // OR-ing in 1 makes every stored key non-zero, since 0 marks a free slot.
  uint64_t key = d.w[0] | 1;
  size_t h = (key * 0x9E3779B97F4A7C15ULL) >> 20 & mask;
  while (keys[h]) {
    if (keys[h] == key && digests[h] == d) return h + 1;
    h = (h + 1) & mask;
  }
  return 0;
}

void FingerprintSet::insert(const Digest& d) {
  // Grows past half full to the smallest power of two ≥ 16 that is at least 4×(count+1). Example:
  // count 8 in 16 slots gives 64. Rehashing re-inserts with count reset, and the larger size keeps
  // that from growing again.
  if ((count + 1) * 2 > keys.size()) {
    std::vector<uint64_t> oldKeys;
    std::vector<Digest> old;
    oldKeys.swap(keys);
    old.swap(digests);
    size_t cap = 16;
    while (cap < (count + 1) * 4) cap *= 2;
    keys.assign(cap, 0);
    digests.assign(cap, Digest{});
    count = 0;
    for (size_t i = 0; i < old.size(); i++)
      if (oldKeys[i]) insert(old[i]);
  }
  size_t mask = keys.size() - 1;
  uint64_t key = d.w[0] | 1;
  size_t h = (key * 0x9E3779B97F4A7C15ULL) >> 20 & mask;
  while (keys[h]) {
    // A duplicate returns here, so count and the bloom bits stay unchanged.
    if (keys[h] == key && digests[h] == d) return;
    h = (h + 1) & mask;
  }
  keys[h] = key;
  digests[h] = d;
  count++;
  uint64_t b = d.w[1] & 65535;
  // Sets one bit in a 65536-bit filter, chosen by the low 16 bits of the digest's second word.
  bloom[b >> 6] |= uint64_t(1) << (b & 63);
}

void Compiled::openGates(const Features& f, std::string_view search, std::vector<uint8_t>& open) const {
  open.assign(gates, 0);
  // Without a phrase set, gate 0 is always open; gate 0 is the set's bare classification phrases.
  if (!phrases) open[0] = 1;
  if (phrases) {
    std::vector<int> ids;
    RE2::Set::ErrorInfo err;
    if (phrases->Match(search, &ids, &err)) {
      for (int id : ids) open[phraseGate[id]] = 1;
    } else if (err.kind != RE2::Set::kNoError) {
      // When the set match fails with an error, every phrase gate is opened rather than skipping
      // lists that might match.
      for (int g : phraseGate) open[g] = 1;  // could not tell: search them all
    }
  }
  if (customFilter) {
    // A literal is taken as present when its letters might be written with
    // characters outside ASCII that fold to them.
    bool foldK = f.pair(0xE2, 0x84) && f.pair(0x84, 0xAA), foldS = f.pair(0xC5, 0xBF);
    std::vector<int> present, potential;
    for (size_t i = 0; i < atoms.size(); i++) {
      const std::string& a = atoms[i];
      bool wide = false, ks = false;
      for (unsigned char c : a) {
        wide = wide || c >= 0x80;
        ks = ks || (c == 'k' && foldK) || (c == 's' && foldS);
      }
      // Atoms with non-ASCII bytes, or k/s atoms when the text holds a folding character, count as
      // present without checking the features.
      if (wide || ks || f.has(a)) present.push_back(int(i));
    }
    // FilteredRE2 returns the ids of patterns whose required atoms are all present. Unmapped ids
    // (−1 or out of range) open nothing.
    customFilter->AllPotentials(present, &potential);
    for (int id : potential)
      if (size_t(id) < filterGate.size() && filterGate[id] >= 0) open[filterGate[id]] = 1;
  }
}

bool Compiled::hasWhitelist(std::string_view s) const {
  // Relies on build having sorted and deduplicated the whitelist; only an exact whole-string match
  // counts.
  return std::binary_search(whitelist.begin(), whitelist.end(), s,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

namespace {

// The parts of a configuration that compile into a Compiled, as a key.
struct Key {
  std::vector<qvdetect::Custom> custom;
  std::vector<KeywordSet> keywords;
  std::vector<std::string> whitelist;
  std::vector<std::string> fingerprints;
  // The cost estimate from keyHash, kept so eviction can subtract it from the cache total.
  size_t bytes = 0;
};

// Compares exactly the four Config fields build reads; Enabled and other fields do not affect the
// compiled entry. Custom entries are compared by Name and Regexp only.
bool sameKey(const Key& k, const Config& c) {
  if (k.custom.size() != c.Custom.size() || k.keywords.size() != c.Keywords.size() ||
      k.whitelist != c.Whitelist || k.fingerprints != c.Fingerprints)
    return false;
  for (size_t i = 0; i < k.custom.size(); i++)
    if (k.custom[i].Name != c.Custom[i].Name || k.custom[i].Regexp != c.Custom[i].Regexp) return false;
  for (size_t i = 0; i < k.keywords.size(); i++)
    if (k.keywords[i].Name != c.Keywords[i].Name || k.keywords[i].Severity != c.Keywords[i].Severity ||
        k.keywords[i].Words != c.Keywords[i].Words)
      return false;
  return true;
}

uint64_t keyHash(const Config& c, size_t* bytes) {
  // The estimate adds 32 per string on top of its length. Example: one custom pattern named "id"
  // with Regexp "\d+" gives 34 + 35 = 69. The sep tags keep a string moved from one list to the
  // next from hashing the same.
  uint64_t h = 0x243F6A8885A308D3ULL;
  size_t n = 0;
  auto mix = [&](std::string_view s) {
    h = hashBytes(s, h);
    n += s.size() + 32;
  };
  auto sep = [&](uint64_t tag) { h = (h ^ tag) * 0x9E3779B97F4A7C15ULL; };
  for (const auto& x : c.Custom) {
    mix(x.Name);
    mix(x.Regexp);
  }
  sep(1);
  for (const auto& k : c.Keywords) {
    mix(k.Name);
    mix(k.Severity);
    for (const auto& w : k.Words) mix(w);
    sep(2);
  }
  sep(3);
  for (const auto& w : c.Whitelist) mix(w);
  sep(4);
  for (const auto& f : c.Fingerprints) mix(f);
  *bytes = n;
  return h;
}

void buildGates(Compiled& c) {
  size_t nk = c.keywords.size(), nc = c.custom.size();
  // Gate numbering: 0 for the classification phrases, 1..nk for keyword lists, nk+1..nk+nc for
  // custom patterns. Example: two lists and one pattern make 4 gates, and the pattern's gate is 3.
  c.gates = 1 + nk + nc;
  if (nk > 0) {
    RE2::Options o = configuredOptions();
    o.set_max_mem(32 << 20);
    auto set = std::make_unique<RE2::Set>(o, RE2::UNANCHORED);
    // The set looks for the bare phrases: where none occurs, no list can match.
    bool ok = set->Add(classificationAlternation(), nullptr) >= 0;
    // phraseGate maps a set index to its gate. Null detectors add no set entry, so indexes stay
    // aligned.
    c.phraseGate.push_back(0);
    for (size_t i = 0; i < nk && ok; i++) {
      if (!c.keywords[i]) continue;
      c.keywords[i]->gate = int(1 + i);
      ok = set->Add(c.keywords[i]->gateExpr, nullptr) >= 0;
      c.phraseGate.push_back(int(1 + i));
    }
    // If any Add or the Compile fails, there is no set and no mapping; the keywords then fall back
    // to gate −1 below.
    if (ok && set->Compile()) c.phrases = std::move(set);
    else c.phraseGate.clear();
  }
  if (nc > 0) {
    // The argument 3 is the minimum atom length FilteredRE2 extracts.
    auto filter = std::make_unique<re2::FilteredRE2>(3);
    for (size_t i = 0; i < nc; i++) {
      if (!c.custom[i]) continue;
      int id;
      if (filter->Add(c.custom[i]->re->pattern(), customOptions(), &id) != RE2::NoError) continue;
      c.custom[i]->gate = int(1 + nk + i);
      if (size_t(id) >= c.filterGate.size()) c.filterGate.resize(id + 1, -1);
      c.filterGate[id] = int(1 + nk + i);
    }
    // The filter complains (on standard error) when compiled empty.
    if (!c.filterGate.empty()) {
      filter->Compile(&c.atoms);
      c.customFilter = std::move(filter);
    }
  }
  // Keyword detectors left without a set are searched every time.
  if (!c.phrases)
    for (auto& d : c.keywords)
      if (d) d->gate = -1;
}

// A relaxed counter, only read back by configurationsBuilt.
std::atomic<uint64_t> builds{0};

std::shared_ptr<const Compiled> build(const Config& cfg) {
  builds.fetch_add(1, std::memory_order_relaxed);
  auto c = std::make_shared<Compiled>();
  for (const auto& x : cfg.Custom) c->custom.push_back(customDetector(x));
  for (const auto& k : cfg.Keywords) c->keywords.push_back(keywordDetector(k));
  for (const auto& w : cfg.Whitelist)
    if (!w.empty()) c->whitelist.push_back(w);
  // Empty entries are dropped, then the list is sorted and deduplicated, as hasWhitelist's binary
  // search requires.
  std::sort(c->whitelist.begin(), c->whitelist.end());
  c->whitelist.erase(std::unique(c->whitelist.begin(), c->whitelist.end()), c->whitelist.end());
  fingerprintSet(cfg.Fingerprints, c->fingerprints);
  buildGates(*c);
  return c;
}

// A small LRU of compiled configurations. Entries are immutable once built and
// shared, so a call keeps using its entry even after it is evicted. A
// configuration is built once: callers that ask for it while it is being built
// wait for that build instead of starting their own.
class Cache {
 public:
  std::shared_ptr<const Compiled> get(const Config& cfg) {
    if (cfg.Custom.empty() && cfg.Keywords.empty() && cfg.Whitelist.empty() && cfg.Fingerprints.empty()) {
      // Every empty configuration shares this one default-built Compiled.
      static const std::shared_ptr<const Compiled> none = std::make_shared<Compiled>();
      return none;
    }
    size_t bytes;
    uint64_t h = keyHash(cfg, &bytes);
    // Configurations over half the budget are built again on every call and never cached.
    if (bytes > kMaxBytes / 2) return build(cfg);  // too big to keep
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mu_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->hash == h && sameKey(it->key, cfg)) {
          // A hit moves to the front, so the back always holds the least recently used entry.
          entries_.splice(entries_.begin(), entries_, it);
          slot = it->slot;
          break;
        }
      }
      if (!slot) {
        Entry e;
        e.hash = h;
        e.key = Key{cfg.Custom, cfg.Keywords, cfg.Whitelist, cfg.Fingerprints, bytes};
        e.slot = slot = std::make_shared<Slot>();
        entries_.push_front(std::move(e));
        total_ += bytes;
        // The new entry is at the front and is at most half the budget, so eviction always stops
        // before reaching it.
        while (entries_.size() > kMaxEntries || total_ > kMaxBytes) {
          total_ -= entries_.back().key.bytes;
          entries_.pop_back();
        }
      }
    }
    // Outside the lock: other configurations are served meanwhile.
    std::call_once(slot->once, [&] { slot->value = build(cfg); });
    // Concurrent callers for the same slot block in call_once until the first build finishes. An
    // evicted slot stays alive while any caller holds it.
    return slot->value;
  }

 private:
  struct Slot {
    std::once_flag once;
    std::shared_ptr<const Compiled> value;
  };
  struct Entry {
    uint64_t hash = 0;
    Key key;
    std::shared_ptr<Slot> slot;
  };
  static constexpr size_t kMaxEntries = 8;
  static constexpr size_t kMaxBytes = 32 << 20;  // configuration text behind the cached entries
  std::mutex mu_;
  std::list<Entry> entries_;
  size_t total_ = 0;
};

Cache& cache() {
  // Allocated once and never deleted.
  static Cache* c = new Cache;
  return *c;
}

}  // namespace

std::shared_ptr<const Compiled> compiled(const Config& cfg) { return cache().get(cfg); }

uint64_t configurationsBuilt() { return builds.load(std::memory_order_relaxed); }

}  // namespace internal

// ---------------------------------------------------------------- public operations

using namespace internal;

// Builds the detector table up front rather than on the first scan.
void Init() { (void)table(); }

const std::vector<Pattern>& Patterns() { return table().patterns; }

// Uses the first pattern with that name; unknown names give false.
bool Checked(std::string_view name) {
  for (const auto& p : table().patterns)
    if (p.Name == name) return p.Checked;
  return false;
}

std::string Label(std::string_view name) {
  // The name hits() uses for fingerprint matches gets fixed wording.
  if (name == "fingerprint") return "your organisation's own data";
  for (const auto& p : table().patterns)
    if (p.Name == name) return p.Label.empty() ? p.Name : p.Label;
  return std::string(name);
}

namespace {
int severityRank(std::string_view s) {
  if (s == "low") return 1;
  if (s == "medium") return 2;
  if (s == "high") return 3;
  // Unknown severities rank 0, so they never win in Worst.
  return 0;
}
}  // namespace

std::string Worst(const std::vector<Hit>& hits) {
  int best = 0;
  std::string word;
  for (const auto& h : hits) {
    int r = severityRank(h.Severity);
    // Strictly greater, so the first hit of the top rank supplies the word. An empty string means
    // no hit had a known severity.
    if (r > best) {
      best = r;
      word = h.Severity;
    }
  }
  return word;
}

namespace internal {

// The detectors of one call, in order (built-ins, custom patterns, phrase lists).
std::vector<const Detector*> selected(const Config& cfg, const Compiled& comp) {
  // Order matters: seen in ScanRun is indexed by this list. Built-ins are filtered by Enabled when
  // it is non-empty. A custom pattern or list whose name is already taken is dropped, so built-ins
  // win, then custom patterns.
  const auto& rows = table().rows;
  std::vector<const Detector*> out;
  out.reserve(rows.size() + comp.custom.size() + comp.keywords.size());
  if (cfg.Enabled.empty()) {
    for (const auto& d : rows) out.push_back(&d);
  } else {
    for (const auto& d : rows)
      if (std::find(cfg.Enabled.begin(), cfg.Enabled.end(), d.pat.Name) != cfg.Enabled.end()) out.push_back(&d);
  }
  auto taken = [&](const std::string& name) {
    for (auto* d : out)
      if (d->pat.Name == name) return true;
    return false;
  };
  for (const auto& d : comp.custom)
    if (d && !taken(d->pat.Name)) out.push_back(d.get());
  for (const auto& d : comp.keywords)
    if (d && !taken(d->pat.Name)) out.push_back(d.get());
  return out;
}

}  // namespace internal

// Looks the configuration up in the cache on every call; Prepare does that once.
std::vector<Hit> Scan(std::string_view text, const Config& cfg) { return scanWith(text, cfg, nullptr); }

std::shared_ptr<const Prepared> Prepare(const Config& cfg) {
  // Prepare copies the configuration, because Enabled and FingerprintWords are read at scan time
  // and not from the cached entry.
  auto p = std::make_shared<Prepared>();
  p->cfg = cfg;
  p->comp = compiled(cfg);
  return p;
}

std::vector<Hit> Scan(std::string_view text, const Prepared& p) { return scanWith(text, p.cfg, p.comp); }

bool Compiles(std::string_view regexp) {
  // Leading and trailing whitespace is trimmed, and custom memory limits apply. An expression
  // refusesByteClass flags is rejected even if RE2 would accept it.
  std::string_view expr = trimSpace(regexp);
  return !refusesByteClass(expr) && RE2(re2::StringPiece(expr.data(), expr.size()), customOptions()).ok();
}

namespace internal {

ScanRun::ScanRun(const Config& c, std::shared_ptr<const Compiled> cp) : cfg(c), comp(std::move(cp)) {
  // Without a prepared entry, the compiled state comes from the cache.
  if (!comp) comp = compiled(cfg);
  dets = selected(cfg, *comp);
  seen.resize(dets.size());
  // One flag byte per fingerprint slot, set by the shingler on a match.
  if (!comp->fingerprints.empty()) fpMatched.assign(comp->fingerprints.slots(), 0);
}

// In the original text view, a value counts only when its start lies in [ownFrom, ownTo). Values
// found in derived views always count.
void ScanRun::window(std::string_view text, size_t ownFrom, size_t ownTo) {
  const bool fp = !comp->fingerprints.empty();
  // The views: the text, the text without quote characters, decoded base64 runs.
  std::string quoteless, decoded;
  std::vector<std::string_view> views{text};
  if (quoteGate(text)) {
    quoteless = stripQuotes(text);
    if (quoteless != text) views.push_back(quoteless);
  }
  // True exactly when a quote-stripped view was added; decodedView then gets it too.
  const bool hasQuoteless = views.size() == 2;
  decoded = hasQuoteless ? decodedView(text, quoteless) : decodedView(text);
  if (!decoded.empty()) views.push_back(decoded);

  std::string copy, value;
  for (size_t vi = 0; vi < views.size(); vi++) {
    std::string_view view = views[vi];
    // Offsets found in search are used to slice view below, so the copy must keep view's byte
    // positions.
    std::string_view search = standIn(view, copy) ? std::string_view(copy) : view;
    feat.compute(search);
    ViewCtx ctx{search, &feat};
    if (comp->gates) comp->openGates(feat, search, open);
    // Claims start fresh for each view. A value found again in another view is still deduplicated
    // by the detector's Seen.
    Claims claims;
    for (size_t di = 0; di < dets.size(); di++) {
      const Detector& d = *dets[di];
      if ((d.possible && !d.possible(feat)) || (d.need && !feat.has(d.need))) continue;
      // A gate of −1, or one past the open list, means the detector is searched every time.
      if (d.gate >= 0 && size_t(d.gate) < open.size() && !open[d.gate]) continue;
      eachValue(d, ctx, kMatchLimit, [&](size_t s, size_t e, size_t& end) {
        if (s == e) return Verdict::Ignored;
        std::string_view matched = view.substr(s, e - s);
        if (!comp->whitelist.empty() && comp->hasWhitelist(matched)) return Verdict::Ignored;
        if (d.validate) {
          value.clear();
          if (!d.validate(view, s, e, value)) return Verdict::Refused;
          // For partial detectors, narrowSpan's end is written back through end to eachValue.
          if (d.partial) end = narrowSpan(view, s, e, value).second;
        } else {
          value.assign(matched);
        }
        // In a window of a longer text, a value in the text itself counts in
        // the one window that owns its start.
        bool owned = vi != 0 || (s >= ownFrom && s < ownTo);
        // Only a start not yet claimed, or one whose span runs further, adds a value, and each
        // detector keeps at most kMaxValues distinct values.
        if (owned && claims.claim(uint32_t(s), uint32_t(e)) && seen[di].count() < kMaxValues) seen[di].add(value);
        return Verdict::Accepted;
      });
    }
    if (fp) {
      if (!shingler) shingler = std::make_unique<Shingler>();
      // The shingler is created on first need; the final flag is true only for the quote-stripped
      // view.
      shingler->scan(view, cfg.FingerprintWords, comp->fingerprints, fpMatched, vi == 1 && hasQuoteless);
    }
  }
}

std::vector<Hit> ScanRun::hits() const {
  std::vector<Hit> out;
  for (size_t di = 0; di < dets.size(); di++) {
    if (seen[di].count() == 0) continue;
    const auto& p = dets[di]->pat;
    // Count is the number of distinct values, and hit order follows detector order.
    out.push_back(Hit{p.Name, p.Kind, p.Severity, seen[di].count()});
  }
  if (!fpMatched.empty()) {
    int n = 0;
    for (uint8_t m : fpMatched) n += m;
    // Reports the number of matched fingerprint slots, capped at kMaxValues, with fixed high
    // severity.
    if (n > 0) out.push_back(Hit{"fingerprint", "fingerprint", "high", std::min(n, kMaxValues)});
  }
  return out;
}

}  // namespace internal

std::vector<Hit> internal::scanWith(std::string_view text, const Config& cfg, std::shared_ptr<const Compiled> comp) {
  if (text.empty()) return {};
  ScanRun run(cfg, std::move(comp));
  // With no detectors selected, this returns before fingerprints are scanned as well.
  if (run.dets.empty()) return {};
  std::string unmarked = removeMarkers(text);
  Capped capped;
  capText(unmarked, capped);
  // One window over the whole capped text, owning every start.
  run.window(capped.text, 0, std::string_view::npos);
  return run.hits();
}

}  // namespace qvdetect
