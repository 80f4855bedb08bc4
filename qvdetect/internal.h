#pragma once
// Internals shared by the files of the detection engine.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <re2/filtered_re2.h>
#include <re2/re2.h>
#include <re2/set.h>

#include "qvdetect/detect.h"

namespace qvdetect::internal {

// ---- byte predicates (ASCII) ----
inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool isUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
inline bool isLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
inline bool isAlpha(unsigned char c) { return isUpper(c) || isLower(c); }
inline bool isAlnum(unsigned char c) { return isDigit(c) || isAlpha(c); }
inline bool isWordByte(unsigned char c) { return isAlnum(c); }
inline unsigned char lowerASCII(unsigned char c) { return isUpper(c) ? c + 32 : c; }

// The byte before offset i, or 0 at the start; the byte at i, or 0 at the end.
inline unsigned char prevByte(std::string_view t, size_t i) { return i > 0 && i <= t.size() ? t[i - 1] : 0; }
inline unsigned char nextByte(std::string_view t, size_t i) { return i < t.size() ? t[i] : 0; }
// An ASCII digit right before start or right at end.
inline bool touchesDigit(std::string_view t, size_t s, size_t e) {
  return isDigit(prevByte(t, s)) || isDigit(nextByte(t, e));
}
// No ASCII letter or digit right before start and none right at end.
inline bool notWordEdges(std::string_view t, size_t s, size_t e) {
  return !isWordByte(prevByte(t, s)) && !isWordByte(nextByte(t, e));
}
inline bool notLeftLetter(std::string_view t, size_t s) { return !isAlpha(prevByte(t, s)); }
// What \b before a word byte at s means in the whole text (a search that
// begins at s sees a boundary there whatever comes before).
inline bool wordStart(std::string_view t, size_t s) {
  unsigned char p = prevByte(t, s);
  return !isWordByte(p) && p != '_';
}

std::string digitsOnly(std::string_view s);
bool luhn(std::string_view digits);
// Whether one of the lower-case words occurs in the 40 bytes before start,
// lower-cased with simple Unicode mapping. Words inside or before a
// redaction marker ("[REDACTED:iban]") do not count.
bool namedNearby(std::string_view t, size_t start, std::span<const std::string_view> words);

// ---- Unicode helpers ----
// One code point at s[i] (U+FFFD for an invalid byte, size 1).
char32_t decodeRune(std::string_view s, size_t i, size_t* size);
void appendRune(std::string& out, char32_t r);
bool validUTF8(std::string_view s);
bool isLetterOrNumber(char32_t r);
// Unicode white space trimmed from both ends.
std::string_view trimSpace(std::string_view s);
// Simple Unicode lower- and upper-casing, code point by code point.
std::string lowerUnicode(std::string_view s);
std::string upperUnicode(std::string_view s);
// The value of a phrase match: Turkish i's folded, U+0307 dropped, lower-cased,
// non-letter/number code points trimmed from both ends.
std::string foldTurkish(std::string_view s);
// One phrase as an expression piece.
std::string turkishLiteral(std::string_view phrase);
// The expression of a phrase list.
std::string keywordExpr(const std::vector<std::string>& words);
// The phrases after a loose left edge and with no right edge: what a gate
// looks for (wherever the phrase list matches, this matches too).
std::string keywordAlternation(const std::vector<std::string>& words);

// ---- one-pass shape of a view, for skipping detectors that cannot match ----
struct Run {
  uint32_t a, b;  // [a, b)
};

struct Features {
  std::vector<uint8_t> pairs = std::vector<uint8_t>(65536);  // ASCII-lowered byte pairs present
  // ASCII-lowered byte triples present, hashed to one bit each (a set bit may
  // stand for another triple: a necessary condition only).
  static constexpr int kTripleBits = 18;
  std::vector<uint64_t> triples = std::vector<uint64_t>(size_t(1) << (kTripleBits - 6));
  static uint32_t tripleSlot(uint32_t abc) { return (abc * 0x9E3779B1u) >> (32 - kTripleBits); }
  bool triple(unsigned char a, unsigned char b, unsigned char c) const {
    uint32_t h = tripleSlot(uint32_t(lowerASCII(a)) << 16 | uint32_t(lowerASCII(b)) << 8 | lowerASCII(c));
    return (triples[h >> 6] >> (h & 63)) & 1;
  }
  std::span<const Run> digitRuns;        // maximal runs of ASCII digits, in order
  std::unique_ptr<Run[]> runBuf;
  size_t runCap = 0;
  std::string_view text;
  mutable int upperRun = -1;
  int maxDigitRun = 0;
  int maxDigitAfterUpper = 0;  // longest digit run right after an upper-case letter
  bool at = false;
  bool nonASCII = false;
  bool lettersThenDigits = false;  // [A-Za-z]{2}[0-9]{2}
  bool cardGroups = false;         // [0-9]{4}[ -][0-9]
  bool phone = false;              // 5[0-9]{2} with a '0' in the 4 bytes before
  bool dottedQuad = false;         // [0-9]+(\.[0-9]+){3}
  bool digitDashDigit = false;
  bool digitDotDigit = false;
  bool digitSlashDigit = false;
  bool dotSixDot = false;          // '.' six bytes of [0-9A-Za-z_-] '.'

  void compute(std::string_view s);
  // The longest run of upper-case ASCII letters (worked out on first use).
  int maxUpperRun() const;
  bool pair(unsigned char a, unsigned char b) const {
    return pairs[(unsigned(lowerASCII(a)) << 8) | lowerASCII(b)] != 0;
  }
  // Whether every ASCII-lowered byte pair of lit occurs (a necessary condition
  // for lit, in any ASCII letter case, to occur).
  bool has(std::string_view lit) const {
    for (size_t i = 0; i + 1 < lit.size(); i++)
      if (!pair(lit[i], lit[i + 1])) return false;
    for (size_t i = 0; i + 2 < lit.size(); i++)
      if (!triple(lit[i], lit[i + 1], lit[i + 2])) return false;
    return true;
  }
  // Whether a namedNearby test over these words can pass anywhere.
  bool mayName(std::span<const std::string_view> words) const;
};

// ---- detectors ----
// (whole searched text, start, end, canonical value out) -> accepted.
using Validator = bool (*)(std::string_view text, size_t start, size_t end, std::string& value);
using Possible = bool (*)(const Features&);

// A searched view with its features.
struct ViewCtx {
  std::string_view text;
  const Features* f = nullptr;
};

// A hand-written matcher: the exact leftmost-first match of the row's
// expression in text[pos:] taken as a text of its own, as offsets into text.
// State carries work between the successive searches of one view.
struct MatchState {
  size_t idx = 0;  // first digit run that may still matter
  size_t from = 0, at = 0, end = 0;
  bool known = false;
};
using Finder = bool (*)(const ViewCtx& v, size_t pos, size_t& start, size_t& end, MatchState& st);

// An expression compiled on first use (a long phrase list costs milliseconds
// to compile and is often never searched).
class LazyExpr {
 public:
  explicit LazyExpr(std::string expr) : expr_(std::move(expr)) {}
  const RE2* get() const;  // nullptr when it does not compile
  const std::string& expr() const { return expr_; }

 private:
  std::string expr_;
  mutable std::once_flag once_;
  mutable std::shared_ptr<RE2> re_;
};

struct Detector {
  Pattern pat;
  std::shared_ptr<RE2> re;
  std::shared_ptr<LazyExpr> lazy;  // in place of re
  std::string gateExpr;            // what the gate searches for (phrase lists: the bare phrases)
  Validator validate = nullptr;
  Possible possible = nullptr;  // nullptr: always searched
  const char* need = nullptr;   // a literal every match holds (any ASCII case)
  Finder find = nullptr;        // when set, used in place of re
  int gate = -1;                // index into a configuration's gates (see Compiled)
  // Literal bytes every match holds, at most leadBack bytes after its start:
  // the expression is then tried only at the starts this allows, anchored,
  // instead of being run over all the text.
  std::string lead;
  int leadBack = 0;
  // A byte every match holds exactly once, with the bytes a match may hold
  // around it: the expression is then run only over the stretch around each
  // such byte.
  char pivot = 0;
  bool (*pivotRun)(unsigned char) = nullptr;
  // For rows whose validator can refuse: the longest match the row can
  // accept. A refused match is looked into again within this many bytes of
  // its start (see eachValue); 0 means a refusal ends there.
  uint16_t retry = 0;
  // What the validator wants before a value's first byte and after its last
  // (an Edge), so that starts and ends it would refuse are not tried.
  uint8_t left = 0, right = 0;
  // The validator may accept a value that ends before its match does.
  bool partial = false;
};

// The leftmost-first match of re in rest (a text of its own), given that
// every match holds exactly one pivot byte and otherwise only bytes of run.
bool pivotMatch(const RE2& re, char pivot, bool (*run)(unsigned char), std::string_view rest, re2::StringPiece& m);

// The leftmost-first match of re in rest (a text of its own) that holds lead
// at most back bytes after its start.
bool leadMatch(const RE2& re, std::string_view lead, size_t back, std::string_view rest, re2::StringPiece& m);

// Validators of rows 1-13 (turkey.cc, finance.cc, identity.cc).
bool validTCKN(std::string_view s);
bool validVKN(std::string_view s);
bool validIBAN(std::string_view s);
std::string_view cardBrand(std::string_view digits);
bool vTCKN(std::string_view t, size_t s, size_t e, std::string& v);
bool vVKN(std::string_view t, size_t s, size_t e, std::string& v);
bool vIBAN(std::string_view t, size_t s, size_t e, std::string& v);
bool vCard(std::string_view t, size_t s, size_t e, std::string& v);
bool vMERSIS(std::string_view t, size_t s, size_t e, std::string& v);
bool vKEP(std::string_view t, size_t s, size_t e, std::string& v);
bool vBIC(std::string_view t, size_t s, size_t e, std::string& v);
bool vPlate(std::string_view t, size_t s, size_t e, std::string& v);
bool vPhone(std::string_view t, size_t s, size_t e, std::string& v);
bool vEmail(std::string_view t, size_t s, size_t e, std::string& v);
bool vIPv4(std::string_view t, size_t s, size_t e, std::string& v);
bool isPublicV4(uint32_t addr);
Validator phraseValidator();
// Words that must come shortly before a bank code or a number plate. Constant
// data, so that nothing depends on the order in which files are initialised.
inline constexpr std::string_view kBICWords[] = {"swift", "bic", "iban"};
inline constexpr std::string_view kPlateWords[] = {"plaka", "araç", "arac", "plate", "vehicle", "ruhsat", "tescil"};

// Rows of the built-in table, in table order.
void piiDetectors(std::vector<Detector>& out);       // rows 1-13
void governmentIDs(std::vector<Detector>& out);      // rows 14-20
void vatNumbers(std::vector<Detector>& out);         // rows 21-48
void secretDetectors(std::vector<Detector>& out);    // rows 49-118

// Compiles an expression of the built-in table; a failure stops the program.
std::shared_ptr<RE2> mustCompile(std::string_view expr);
// Compiles an expression of a configuration; nullptr when it does not compile.
std::shared_ptr<RE2> compileConfigured(std::string_view expr);
RE2::Options configuredOptions();
// What one custom pattern may take to compile and search: a pattern that does
// not fit is left out (a few patterns of large repeated Unicode classes would
// otherwise take seconds and hundreds of megabytes per configuration).
inline constexpr int64_t kCustomMaxMem = 4 << 20;
RE2::Options customOptions();
const std::string& classificationExpr();
const std::string& classificationAlternation();

struct Table {
  std::vector<Detector> rows;
  std::vector<Pattern> patterns;
};
const Table& table();

// ---- per-configuration parts, compiled once and cached ----
struct Digest {
  uint64_t w[4];
  bool operator==(const Digest&) const = default;
};

struct FingerprintSet {
  std::vector<uint64_t> bloom = std::vector<uint64_t>(1024);  // one bit per digest, looked at first
  std::vector<uint64_t> keys;  // open addressing on the digest's first word, made odd; 0 is empty
  std::vector<Digest> digests;
  size_t count = 0;
  // index+1 of the matching slot, or 0.
  size_t find(const Digest& d) const {
    uint64_t b = d.w[1] & 65535;
    if (!((bloom[b >> 6] >> (b & 63)) & 1)) return 0;
    return findSlot(d);
  }
  size_t findSlot(const Digest& d) const;
  void insert(const Digest& d);
  bool empty() const { return count == 0; }
  size_t slots() const { return keys.size(); }
};

struct Compiled {
  std::vector<std::unique_ptr<Detector>> custom;    // one per Custom entry; nullptr when it gives none
  std::vector<std::unique_ptr<Detector>> keywords;  // one per Keywords entry; nullptr when it gives none
  std::vector<std::string> whitelist;               // sorted, unique, non-empty
  FingerprintSet fingerprints;
  bool hasWhitelist(std::string_view s) const;

  // Gates: whether a detector's expression can match anywhere in a view, told
  // for many detectors at once, so that those that cannot are not searched.
  // Gate 0 is the classification row, then one per phrase list, then one per
  // custom pattern. The phrase lists and the classification row go into one
  // set of expressions; the custom patterns into a filter of required literals.
  size_t gates = 0;
  std::unique_ptr<RE2::Set> phrases;
  std::vector<int> phraseGate;  // gate of each expression in the set
  std::unique_ptr<re2::FilteredRE2> customFilter;
  std::vector<std::string> atoms;
  std::vector<int> filterGate;  // gate of each expression in the filter
  // Sets open[g] for every gate that may match in the view.
  void openGates(const Features& f, std::string_view search, std::vector<uint8_t>& open) const;
};
std::shared_ptr<const Compiled> compiled(const Config& cfg);
// Configurations compiled since the program started.
uint64_t configurationsBuilt();
std::vector<Hit> scanWith(std::string_view text, const Config& cfg, std::shared_ptr<const Compiled> comp);

std::unique_ptr<Detector> customDetector(const qvdetect::Custom& c);
std::unique_ptr<Detector> keywordDetector(const KeywordSet& k);
bool refusesByteClass(std::string_view expr);

// The detectors of one call, in order.
std::vector<const Detector*> selected(const Config& cfg, const Compiled& comp);

// The part of a match [s, e) that holds its canonical value.
std::pair<size_t, size_t> narrowSpan(std::string_view t, size_t s, size_t e, std::string_view value);

// ---- views ----
// Takes the place of each invalid UTF-8 byte in a searched copy: like U+FFFD it
// is no letter, number, space or word byte.
inline constexpr char kStandIn = '\x1a';
std::string removeMarkers(std::string_view text);
struct Capped {
  std::string_view text;  // the capped text (points into storage or the input)
  std::string storage;
  size_t head = 0;        // when cut: bytes of the head; the tail begins after a line feed
  size_t tailStart = 0;   // offset in the input where the tail begins
  bool cut = false;
};
void capText(std::string_view text, Capped& out);
bool quoteGate(std::string_view s);
std::string stripQuotes(std::string_view s);
std::string decodedView(std::string_view source);
// The decoded view of the text followed by a line feed and the quoteless view.
std::string decodedView(std::string_view text, std::string_view quoteless);
bool b64Decode(std::string_view run, std::string& out);
bool hasPrintableRun(std::string_view s);
// A copy of s with each byte of an invalid UTF-8 sequence replaced by a
// stand-in byte, when s is not valid; else empty (search s itself).
bool standIn(std::string_view s, std::string& out);

// ---- fingerprints ----
void sha256(std::string_view msg, unsigned char out[32]);
// Two digests at once (faster than one after the other for short messages).
void sha256Pair(std::string_view a, std::string_view b, unsigned char outA[32], unsigned char outB[32]);
void fingerprintSet(const std::vector<std::string>& in, FingerprintSet& out);
std::string fingerprintNormalize(std::string_view shingle);
class Shingler {
 public:
  Shingler();
  ~Shingler();
  // Adds the slot of every fingerprint that a shingle of view matches. The
  // first view given is the text; a later one marked quoteless is that text
  // without quote characters, whose shingles shared with the text are not
  // hashed again.
  void scan(std::string_view view, int words, const FingerprintSet& set, std::vector<uint8_t>& matched,
            bool quoteless = false);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- the matching core shared by Scan and Spans ----
// Claimed starts of one view.
class Claims {
 public:
  Claims();
  // The start-claim rule; true when the match goes on.
  bool claim(uint32_t start, uint32_t end);

 private:
  std::vector<uint64_t> slots_;  // (start+1)<<32 | end; 0 empty
  size_t count_ = 0;
  void grow();
};

// Distinct canonical values of one detector.
class Seen {
 public:
  int count() const { return int(values_.size()); }
  // True when v was new (and is now remembered).
  bool add(std::string_view v);

 private:
  std::vector<std::pair<uint64_t, std::string>> values_;
};

// One search of det in the view from pos, the rest taken as a text of its own.
// An expression row reads no further than stop (the bytes after it still count
// as what follows a match).
inline bool searchFrom(const Detector& det, const ViewCtx& v, size_t pos, size_t& s, size_t& e, MatchState& st,
                       size_t stop = std::string_view::npos) {
  if (det.find) return det.find(v, pos, s, e, st);
  std::string_view rest = v.text.substr(pos);
  re2::StringPiece m;
  const RE2* re = det.lazy ? det.lazy->get() : det.re.get();
  if (!re) return false;
  size_t to = stop < v.text.size() ? stop - pos : rest.size();
  bool found = det.pivot         ? pivotMatch(*re, det.pivot, det.pivotRun, rest, m)
               : !det.lead.empty() ? leadMatch(*re, det.lead, size_t(det.leadBack), rest, m)
                                   : re->Match(rest, 0, to, RE2::UNANCHORED, &m, 1);
  if (!found) return false;
  s = pos + size_t(m.data() - rest.data());
  e = s + m.size();
  return true;
}

// Every match of det over the searched view, at most limit, handed to
// fn(start, end).
template <class Fn>
void eachMatch(const Detector& det, const ViewCtx& v, size_t limit, Fn&& fn) {
  size_t pos = 0;
  size_t budget = limit;
  MatchState st;
  while (pos <= v.text.size() && budget > 0) {
    size_t s, e;
    if (!searchFrom(det, v, pos, s, e, st)) return;
    budget--;
    fn(s, e);
    pos = e > s ? e : e + 1;
  }
}

// What the rule made of a match.
enum class Verdict {
  Ignored,   // not looked at further (empty, whitelisted, ...)
  Refused,   // the validator refused it
  Accepted,  // the validator accepted it (whether or not it was counted)
};

// The byte a row's validator refuses next to a value: a letter or digit, a
// digit, or a letter; an address's own bytes; a digit or a dot.
enum Edge : uint8_t { kNotAlnum = 0, kNotDigit = 1, kNotLetter = 2, kNotEmail = 3, kNotIP = 4 };
inline bool edgeOK(uint8_t edge, unsigned char c) {
  switch (edge) {
    case kNotDigit: return !isDigit(c);
    case kNotLetter: return !isAlpha(c);
    case kNotEmail: return !isAlnum(c) && c != '.' && c != '_' && c != '%' && c != '+' && c != '-' && c != '@';
    case kNotIP: return !isDigit(c) && c != '.';
  }
  return !isAlnum(c);
}
// Where a value of det could begin, and end (every row's values end in a
// letter or digit).
inline bool mayBegin(const Detector& det, std::string_view t, size_t i) { return edgeOK(det.left, prevByte(t, i)); }
inline bool mayEnd(const Detector& det, std::string_view t, size_t i) {
  return isAlnum(prevByte(t, i)) && edgeOK(det.right, nextByte(t, i));
}

// Whether every byte of t[a, b) is one det's edges refuse next to a value, so
// that no value of det begins or ends inside.
inline bool glued(const Detector& det, std::string_view t, size_t a, size_t b) {
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  if (det.left == kNotDigit && det.right == kNotDigit) {
    for (size_t i = a; i < b; i++)
      if (!isDigit(p[i])) return false;
  } else if (det.left == kNotAlnum && det.right == kNotAlnum) {
    for (size_t i = a; i < b; i++)
      if (!isAlnum(p[i])) return false;
  } else {
    for (size_t i = a + 1; i < b; i++)
      if (mayBegin(det, t, i) || mayEnd(det, t, i)) return false;
  }
  return true;
}

// Every match of det with the rule fn(start, end, valueEnd) -> Verdict
// applied. For a row with a retry window, no match hides the values in it: a
// refused one is tried at the shorter ends the expression allows at the same
// start, and then, refused or accepted, the search goes on from the later
// starts inside it (within the window from its start); after that it goes on
// from its end as before, or from the end of the accepted value (fn lowers
// valueEnd when the value ends before the match does). Retries have a budget
// of their own, so they never cost a later match its place; windows do not
// overlap, so a scan stays linear in the text.
template <class Fn>
void eachValue(const Detector& det, const ViewCtx& v, size_t limit, Fn&& fn) {
  if (!det.retry) {
    eachMatch(det, v, limit, [&](size_t s, size_t e) {
      size_t end = e;
      fn(s, e, end);
    });
    return;
  }
  std::string_view t = v.text;
  const RE2* re = det.lazy ? det.lazy->get() : det.re.get();
  size_t pos = 0, budget = limit, retries = limit;
  bool retrying = false;
  size_t until = 0, resume = 0;  // while retrying: later starts below until; then on from resume
  MatchState st;
  auto leaveRetry = [&] {
    retrying = false;
    pos = resume;
  };
  while (pos <= t.size()) {
    if (retrying && (pos >= until || retries == 0)) {
      leaveRetry();
      continue;
    }
    if (!retrying && budget == 0) return;
    size_t s, e;
    // A retry reads no further than a match starting inside the window can reach.
    size_t stop = retrying ? until + det.retry : std::string_view::npos;
    if (!searchFrom(det, v, pos, s, e, st, stop)) {
      if (!retrying) return;
      leaveRetry();
      continue;
    }
    if (retrying && s >= until) {
      // Nothing more starts inside the window: search on from its end as
      // without the retry.
      leaveRetry();
      continue;
    }
    (retrying ? retries : budget)--;
    size_t end = e;
    Verdict r = fn(s, e, end);
    if (!retrying && r != Verdict::Ignored && glued(det, t, s, std::min(e, s + det.retry + 1))) {
      // Nothing can begin or end inside (a digit run, a word): on as without retrying.
      pos = r == Verdict::Accepted ? std::max(end, s + 1) : (e > s ? e : e + 1);
      continue;
    }
    if (r == Verdict::Refused && re && mayBegin(det, t, s)) {
      // Shorter ends at the same start, longest first.
      size_t last = std::min(e - 1, s + det.retry);
      for (size_t x = last; x > s && r == Verdict::Refused; x--) {
        if (!mayEnd(det, t, x)) continue;
        if (!re->Match(t, s, x, RE2::ANCHOR_BOTH, nullptr, 0)) continue;
        end = x;
        if (fn(s, x, end) == Verdict::Accepted) r = Verdict::Accepted;
        else end = e;
      }
    }
    if (r == Verdict::Ignored && !retrying) {
      pos = e > s ? e : e + 1;
      continue;
    }
    // What this match covers: the whole of a refused one, the value of an
    // accepted one. Later starts inside it are tried (a value accepted by
    // chance, such as a country-less IBAN, must not hide a real one that
    // begins inside it); then the search goes on from its end.
    size_t cover = r == Verdict::Accepted ? std::max(end, s + 1) : (e > s ? e : e + 1);
    if (!retrying) {
      retrying = true;
      until = std::min(cover, s + det.retry);
      resume = cover;
    } else if (r == Verdict::Accepted) {
      // A value found while looking inside another reaches on: so does the
      // looking, or a value that begins inside it would be lost.
      until = std::max(until, std::min(cover, s + det.retry));
      resume = std::max(resume, cover);
    }
    pos = s + 1;
    while (pos < until && !mayBegin(det, t, pos)) pos++;
  }
}

// The same with the row's expression, never its hand-written matcher.
template <class Fn>
void eachMatchRE(const Detector& det, std::string_view search, size_t limit, Fn&& fn) {
  Detector plain;
  plain.re = det.re;
  plain.lazy = det.lazy;
  ViewCtx v{search, nullptr};
  eachMatch(plain, v, limit, fn);
}

// Hand-written matchers of rows 1-20 (matchers.cc) and the key block (secret.cc).
bool findDigits11(const ViewCtx&, size_t, size_t&, size_t&, MatchState&);
bool findDigits10(const ViewCtx&, size_t, size_t&, size_t&, MatchState&);
bool findDigits16(const ViewCtx&, size_t, size_t&, size_t&, MatchState&);
bool findCard(const ViewCtx&, size_t, size_t&, size_t&, MatchState&);
bool findIBAN(const ViewCtx&, size_t, size_t&, size_t&, MatchState&);
bool findPhone(const ViewCtx&, size_t, size_t&, size_t&, MatchState&);
bool findIPv4(const ViewCtx&, size_t, size_t&, size_t&, MatchState&);
bool findPassport(const ViewCtx&, size_t, size_t&, size_t&, MatchState&);
bool findSSN(const ViewCtx&, size_t, size_t&, size_t&, MatchState&);
bool findNINO(const ViewCtx&, size_t, size_t&, size_t&, MatchState&);
bool findCodiceFiscale(const ViewCtx&, size_t, size_t&, size_t&, MatchState&);
bool findDNI(const ViewCtx&, size_t, size_t&, size_t&, MatchState&);
bool findSIN(const ViewCtx&, size_t, size_t&, size_t&, MatchState&);
bool findCPF(const ViewCtx&, size_t, size_t&, size_t&, MatchState&);
bool findCNPJ(const ViewCtx&, size_t, size_t&, size_t&, MatchState&);
bool findKeyBlock(const ViewCtx&, size_t, size_t&, size_t&, MatchState&);
bool findDiscord(const ViewCtx&, size_t, size_t&, size_t&, MatchState&);

uint64_t hashBytes(std::string_view s, uint64_t seed = 0);

inline constexpr size_t kMaxText = 262144;
inline constexpr size_t kMatchLimit = 4096;
inline constexpr size_t kClaimLimit = 4096;
inline constexpr int kMaxValues = 100;

// One scan's state across the windows of a text: the detectors, the distinct
// values of each and the fingerprints matched. window searches one text of at
// most kMaxText bytes in all its views; a value found in the text itself is
// counted only when its start lies in [ownFrom, ownTo).
struct ScanRun {
  ScanRun(const Config& cfg, std::shared_ptr<const Compiled> comp);
  void window(std::string_view text, size_t ownFrom, size_t ownTo);
  std::vector<Hit> hits() const;

  const Config& cfg;
  std::shared_ptr<const Compiled> comp;
  std::vector<const Detector*> dets;
  std::vector<Seen> seen;
  std::vector<uint8_t> fpMatched;
  std::unique_ptr<Shingler> shingler;
  Features feat;
  std::vector<uint8_t> open;
};

// The spans of one text of at most kMaxText bytes, as Spans finds them, with
// seen shared across calls; only spans of matches starting in [ownFrom,
// ownTo) are added to out, shifted by offset.
void spansOf(std::string_view text, const Compiled& comp, const std::vector<const Detector*>& dets,
             std::vector<Seen>& seen, size_t ownFrom, size_t ownTo, size_t offset, std::vector<Span>& out);
// Replaces each span of text (sorted by Start) by its marker; overlapping
// spans are taken out together.
std::string applySpans(std::string_view text, std::vector<Span> spans);

// A window of a longer text: [start, end), owning the starts in [ownFrom, ownTo).
struct Window {
  size_t start, end, ownFrom, ownTo;
};
inline constexpr size_t kWindowOverlap = 32768;
// Consecutive windows of at most kMaxText bytes covering text, each
// overlapping the next by at least kWindowOverlap bytes.
std::vector<Window> windows(std::string_view text);

}  // namespace qvdetect::internal

namespace qvdetect {
struct Prepared {
  Config cfg;
  std::shared_ptr<const internal::Compiled> comp;
};
}  // namespace qvdetect
