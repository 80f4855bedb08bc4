// Hand-written matchers for the rows made of digits and fixed separators. Each
// gives exactly the leftmost-first match of its row's expression (the tests
// compare them with the expressions), but walks the view's digit runs instead
// of every byte, so that digit-heavy text stays cheap.

#include "qvdetect/internal.h"

namespace qvdetect::internal {

namespace {

// The first run that ends after pos (runs before it can no longer matter).
inline size_t firstRun(const Features& f, size_t pos, MatchState& st) {
  while (st.idx < f.digitRuns.size() && f.digitRuns[st.idx].b <= pos) st.idx++;
  return st.idx;
}

inline bool digitsAt(std::string_view t, size_t i, size_t n) {
  if (i + n > t.size()) return false;
  for (size_t k = i; k < i + n; k++)
    if (!isDigit(t[k])) return false;
  return true;
}

inline bool byteIs(std::string_view t, size_t i, char c) { return i < t.size() && t[i] == c; }

// [0-9]{n,}
inline bool atLeast(const ViewCtx& v, size_t pos, size_t n, size_t& s, size_t& e, MatchState& st) {
  const auto& runs = v.f->digitRuns;
  for (size_t j = firstRun(*v.f, pos, st); j < runs.size(); j++) {
    size_t a = std::max<size_t>(runs[j].a, pos), b = runs[j].b;
    if (b - a >= n) {
      s = a;
      e = b;
      return true;
    }
  }
  return false;
}

// Digit groups of fixed lengths joined by fixed separators; the last group
// takes its digits whatever follows.
struct Groups {
  int n[5];
  char sep[4];
  int count;
};

bool groupsAt(std::string_view t, size_t i, const Groups& g, size_t& e) {
  size_t k = i;
  for (int x = 0; x < g.count; x++) {
    if (!digitsAt(t, k, g.n[x])) return false;
    k += g.n[x];
    if (x + 1 < g.count) {
      if (!byteIs(t, k, g.sep[x])) return false;
      k++;
    }
  }
  e = k;
  return true;
}

// A fixed grouping: its first group ends a digit run, right before its
// separator, so each run offers at most one start.
bool findGroups(const ViewCtx& v, size_t pos, const Groups& g, size_t& s, size_t& e, MatchState& st) {
  const auto& runs = v.f->digitRuns;
  std::string_view t = v.text;
  size_t first = g.n[0];
  for (size_t j = firstRun(*v.f, pos, st); j < runs.size(); j++) {
    size_t a = std::max<size_t>(runs[j].a, pos), b = runs[j].b;
    if (b - a < first || !byteIs(t, b, g.sep[0])) continue;
    if (groupsAt(t, b - first, g, e)) {
      s = b - first;
      return true;
    }
  }
  return false;
}

inline bool isSep(std::string_view t, size_t i) { return i < t.size() && (t[i] == ' ' || t[i] == '-'); }

}  // namespace

bool findDigits11(const ViewCtx& v, size_t pos, size_t& s, size_t& e, MatchState& st) {
  return atLeast(v, pos, 11, s, e, st);
}
bool findDigits10(const ViewCtx& v, size_t pos, size_t& s, size_t& e, MatchState& st) {
  return atLeast(v, pos, 10, s, e, st);
}
bool findDigits16(const ViewCtx& v, size_t pos, size_t& s, size_t& e, MatchState& st) {
  return atLeast(v, pos, 16, s, e, st);
}

// [0-9]{4}[ -][0-9]{6}[ -][0-9]{5}|[0-9]{4}(?:[ -][0-9]{4}){3}(?:[ -][0-9]{3})?|[0-9]{13,}
// A run of 13 or more digits matches the third form from its start (the first
// two need a separator after four digits). Otherwise the grouped forms can only
// start four digits before the run's end.
bool findCard(const ViewCtx& v, size_t pos, size_t& s, size_t& e, MatchState& st) {
  const auto& runs = v.f->digitRuns;
  std::string_view t = v.text;
  for (size_t j = firstRun(*v.f, pos, st); j < runs.size(); j++) {
    size_t a = std::max<size_t>(runs[j].a, pos), b = runs[j].b;
    if (b - a >= 13) {
      s = a;
      e = b;
      return true;
    }
    if (b - a < 4 || !isSep(t, b)) continue;
    size_t i = b - 4;
    if (digitsAt(t, i + 5, 6) && isSep(t, i + 11) && digitsAt(t, i + 12, 5)) {
      s = i;
      e = i + 17;
      return true;
    }
    if (digitsAt(t, i + 5, 4) && isSep(t, i + 9) && digitsAt(t, i + 10, 4) && isSep(t, i + 14) &&
        digitsAt(t, i + 15, 4)) {
      s = i;
      e = isSep(t, i + 19) && digitsAt(t, i + 20, 3) ? i + 23 : i + 19;
      return true;
    }
  }
  return false;
}

// [A-Za-z]{2}[0-9]{2}(?:[ ]?[A-Za-z0-9]){11,30}: the two digits start a run
// right after two letters.
bool findIBAN(const ViewCtx& v, size_t pos, size_t& s, size_t& e, MatchState& st) {
  const auto& runs = v.f->digitRuns;
  std::string_view t = v.text;
  const size_t n = t.size();
  for (size_t j = firstRun(*v.f, pos, st); j < runs.size(); j++) {
    size_t a = runs[j].a, b = runs[j].b;
    if (b - a < 2 || a < pos + 2 || !isAlpha(t[a - 1]) || !isAlpha(t[a - 2])) continue;
    size_t k = a + 2;
    int units = 0;
    while (units < 30) {
      if (k + 1 < n && t[k] == ' ' && isAlnum(t[k + 1])) {
        k += 2;
      } else if (k < n && isAlnum(t[k])) {
        k++;
      } else {
        break;
      }
      units++;
    }
    if (units >= 11) {
      s = a - 2;
      e = k;
      return true;
    }
  }
  return false;
}

namespace {

// (?:\+90|0090|\(0\)|\(0|0)[ .\-]?\(?5[0-9]{2}\)?[ .\-]?[0-9]{3}[ .\-]?[0-9]{2}[ .\-]?[0-9]{2}
// tried in the expression's order of preference: prefixes in turn, and each
// optional part taken before it is left out.
inline bool phoneSep(std::string_view t, size_t i) {
  return i < t.size() && (t[i] == ' ' || t[i] == '.' || t[i] == '-');
}

bool phoneTail(std::string_view t, size_t k, int step, size_t& e) {
  // Steps: 0 sep? 1 '('? 2 5dd 3 ')'? 4 sep? 5 ddd 6 sep? 7 dd 8 sep? 9 dd.
  switch (step) {
    case 0: case 4: case 6: case 8:
      if (phoneSep(t, k) && phoneTail(t, k + 1, step + 1, e)) return true;
      return phoneTail(t, k, step + 1, e);
    case 1:
      if (byteIs(t, k, '(') && phoneTail(t, k + 1, 2, e)) return true;
      return phoneTail(t, k, 2, e);
    case 2:
      return byteIs(t, k, '5') && digitsAt(t, k + 1, 2) && phoneTail(t, k + 3, 3, e);
    case 3:
      if (byteIs(t, k, ')') && phoneTail(t, k + 1, 4, e)) return true;
      return phoneTail(t, k, 4, e);
    case 5:
      return digitsAt(t, k, 3) && phoneTail(t, k + 3, 6, e);
    case 7:
      return digitsAt(t, k, 2) && phoneTail(t, k + 2, 8, e);
    case 9:
      if (!digitsAt(t, k, 2)) return false;
      e = k + 2;
      return true;
  }
  return false;
}

bool phoneAt(std::string_view t, size_t i, size_t& e) {
  static constexpr std::string_view prefixes[] = {"+90", "0090", "(0)", "(0", "0"};
  std::string_view rest = t.substr(i);
  for (auto p : prefixes)
    if (rest.starts_with(p) && phoneTail(t, i + p.size(), 0, e)) return true;
  return false;
}

}  // namespace

// A match holds "5" and two digits within its first ten bytes, and starts with
// "+", "0" or "(" at most seven bytes before that "5": so only the bytes before
// such a "5" inside a digit run are tried, each at most once, in order.
bool findPhone(const ViewCtx& v, size_t pos, size_t& s, size_t& e, MatchState& st) {
  const auto& runs = v.f->digitRuns;
  std::string_view t = v.text;
  size_t tried = pos;  // starts below this were tried already in this search
  for (size_t j = firstRun(*v.f, pos, st); j < runs.size(); j++) {
    size_t a = std::max<size_t>(runs[j].a, pos), b = runs[j].b;
    for (size_t q = a; q + 2 < b; q++) {
      if (t[q] != '5') continue;
      size_t from = std::max(tried, q >= 7 ? q - 7 : 0);
      for (size_t i = from; i < q; i++) {
        char c = t[i];
        if ((c == '0' || c == '+' || c == '(') && phoneAt(t, i, e)) {
          s = i;
          return true;
        }
      }
      tried = std::max(tried, q);
    }
  }
  return false;
}

// [0-9]{1,3}(?:\.[0-9]{1,3}){3}: the first group ends a run right before a dot;
// the middle groups are whole runs of one to three digits followed by a dot.
bool findIPv4(const ViewCtx& v, size_t pos, size_t& s, size_t& e, MatchState& st) {
  const auto& runs = v.f->digitRuns;
  std::string_view t = v.text;
  auto runFrom = [&](size_t k) {
    size_t m = k;
    while (m < t.size() && m < k + 4 && isDigit(t[m])) m++;
    return m - k;  // up to 4
  };
  for (size_t j = firstRun(*v.f, pos, st); j < runs.size(); j++) {
    size_t a = std::max<size_t>(runs[j].a, pos), b = runs[j].b;
    if (!byteIs(t, b, '.')) continue;
    size_t k = b + 1;
    bool ok = true;
    for (int g = 0; g < 2 && ok; g++) {
      size_t len = runFrom(k);
      ok = len >= 1 && len <= 3 && byteIs(t, k + len, '.');
      k += len + 1;
    }
    if (!ok) continue;
    size_t len = runFrom(k);
    if (len == 0) continue;
    s = b - std::min<size_t>(3, b - a);
    e = k + std::min<size_t>(3, len);
    return true;
  }
  return false;
}

// \b[A-Z][0-9]{8}\b
bool findPassport(const ViewCtx& v, size_t pos, size_t& s, size_t& e, MatchState& st) {
  const auto& runs = v.f->digitRuns;
  std::string_view t = v.text;
  for (size_t j = firstRun(*v.f, pos, st); j < runs.size(); j++) {
    size_t a = runs[j].a, b = runs[j].b;
    if (b - a != 8 || a < pos + 1 || !isUpper(t[a - 1])) continue;
    size_t i = a - 1;
    if (i > pos && (isWordByte(t[i - 1]) || t[i - 1] == '_')) continue;
    if (b < t.size() && (isWordByte(t[b]) || t[b] == '_')) continue;
    s = i;
    e = b;
    return true;
  }
  return false;
}

// [ABCEGHJ-PRSTW-Z][ABCEGHJ-NPRSTW-Z][0-9]{6}[A-D]
bool findNINO(const ViewCtx& v, size_t pos, size_t& s, size_t& e, MatchState& st) {
  const auto& runs = v.f->digitRuns;
  std::string_view t = v.text;
  auto first = [](char c) { return isUpper(c) && !std::string_view("DFIQUV").contains(c); };
  auto second = [](char c) { return isUpper(c) && !std::string_view("DFIOQUV").contains(c); };
  for (size_t j = firstRun(*v.f, pos, st); j < runs.size(); j++) {
    size_t a = runs[j].a, b = runs[j].b;
    if (b - a != 6 || a < pos + 2 || !first(t[a - 2]) || !second(t[a - 1])) continue;
    if (b >= t.size() || t[b] < 'A' || t[b] > 'D') continue;
    s = a - 2;
    e = b + 1;
    return true;
  }
  return false;
}

// [A-Z]{6}[0-9]{2}[A-EHLMPR-T][0-9]{2}[A-Z][0-9]{3}[A-Z]: the first two digits
// are a whole run right after six upper-case letters.
bool findCodiceFiscale(const ViewCtx& v, size_t pos, size_t& s, size_t& e, MatchState& st) {
  const auto& runs = v.f->digitRuns;
  std::string_view t = v.text;
  auto month = [](char c) { return std::string_view("ABCDEHLMPRST").contains(c); };
  for (size_t j = firstRun(*v.f, pos, st); j < runs.size(); j++) {
    size_t a = runs[j].a, b = runs[j].b;
    if (b - a != 2 || a < pos + 6) continue;
    bool ok = true;
    for (size_t k = a - 6; k < a && ok; k++) ok = isUpper(t[k]);
    ok = ok && b < t.size() && month(t[b]) && digitsAt(t, b + 1, 2) && b + 3 < t.size() && isUpper(t[b + 3]) &&
         digitsAt(t, b + 4, 3) && b + 7 < t.size() && isUpper(t[b + 7]);
    if (ok) {
      s = a - 6;
      e = b + 8;
      return true;
    }
  }
  return false;
}

// (?:[0-9]{8}|[XYZ][0-9]{7})[A-Z]
bool findDNI(const ViewCtx& v, size_t pos, size_t& s, size_t& e, MatchState& st) {
  const auto& runs = v.f->digitRuns;
  std::string_view t = v.text;
  for (size_t j = firstRun(*v.f, pos, st); j < runs.size(); j++) {
    size_t a = std::max<size_t>(runs[j].a, pos), b = runs[j].b;
    if (b >= t.size() || !isUpper(t[b])) continue;
    if (b - a >= 8) {
      s = b - 8;
      e = b + 1;
      return true;
    }
    size_t ra = runs[j].a;
    if (b - ra == 7 && ra >= pos + 1 && (t[ra - 1] == 'X' || t[ra - 1] == 'Y' || t[ra - 1] == 'Z')) {
      s = ra - 1;
      e = b + 1;
      return true;
    }
  }
  return false;
}

bool findSSN(const ViewCtx& v, size_t pos, size_t& s, size_t& e, MatchState& st) {
  static constexpr Groups g{{3, 2, 4}, {'-', '-'}, 3};
  return findGroups(v, pos, g, s, e, st);
}
bool findSIN(const ViewCtx& v, size_t pos, size_t& s, size_t& e, MatchState& st) {
  static constexpr Groups g{{3, 3, 3}, {'-', '-'}, 3};
  return findGroups(v, pos, g, s, e, st);
}
bool findCPF(const ViewCtx& v, size_t pos, size_t& s, size_t& e, MatchState& st) {
  static constexpr Groups g{{3, 3, 3, 2}, {'.', '.', '-'}, 4};
  return findGroups(v, pos, g, s, e, st);
}
bool findCNPJ(const ViewCtx& v, size_t pos, size_t& s, size_t& e, MatchState& st) {
  static constexpr Groups g{{2, 3, 3, 4, 2}, {'.', '.', '/', '-'}, 5};
  return findGroups(v, pos, g, s, e, st);
}

}  // namespace qvdetect::internal
