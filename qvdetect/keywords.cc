// Custom patterns and phrase lists: the detectors a configuration adds.

#include <unicode/uchar.h>

#include "qvdetect/internal.h"

namespace qvdetect::internal {

std::string foldTurkish(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t sz;
    char32_t r = decodeRune(s, i, &sz);
    i += sz;
    if (r == 'I' || r == 0x130 || r == 0x131) {
      out.push_back('i');
    } else if (r == 0x307) {
      continue;
    } else if (r < 0x80) {
      out.push_back(char(lowerASCII(static_cast<unsigned char>(r))));
    } else {
      appendRune(out, r == 0xFFFD ? r : char32_t(u_tolower(UChar32(r))));
    }
  }
  // Trim code points that are neither letters nor numbers.
  size_t b = 0;
  while (b < out.size()) {
    size_t sz;
    char32_t r = decodeRune(out, b, &sz);
    if (isLetterOrNumber(r)) break;
    b += sz;
  }
  size_t e = out.size();
  while (e > b) {
    size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(out[st]) & 0xC0) == 0x80) st--;
    size_t sz;
    char32_t r = decodeRune(out, st, &sz);
    if (isLetterOrNumber(r)) break;
    e = st;
  }
  return out.substr(b, e - b);
}

namespace {
void quoteRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    unsigned char c = static_cast<unsigned char>(r);
    if (isAlnum(c) || c == '_' || c >= 0x80) {
      out.push_back(char(c));
    } else if (c < 0x20 || c == 0x7F) {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back('\\');
      out.push_back(char(c));
    }
    return;
  }
  appendRune(out, r);
}
}  // namespace

std::string turkishLiteral(std::string_view phrase) {
  std::string out;
  for (size_t i = 0; i < phrase.size();) {
    size_t sz;
    char32_t r = decodeRune(phrase, i, &sz);
    bool invalid = r == 0xFFFD && sz == 1;
    i += sz;
    if (r == 'I' || r == 'i' || r == 0x130 || r == 0x131) {
      out += "[iıİI]";
    } else if (r == 0x307) {
      continue;
    } else if (invalid) {
      // An invalid byte stands for U+FFFD; in a searched text it may also be
      // the stand-in byte that takes an invalid byte's place.
      out += "(?:\\x{FFFD}|\\x1a)";
    } else {
      quoteRune(out, r);
    }
  }
  return out;
}

// A phrase match needs a character that is no letter or number before it (or
// the start); asking only for no ASCII letter or digit keeps this expression
// cheap to build, and its automaton small on long runs of letters and digits.
std::string keywordAlternation(const std::vector<std::string>& words) {
  std::string e = "(?i)(?:^|[^a-z0-9])(?:";
  for (size_t i = 0; i < words.size(); i++) {
    if (i) e.push_back('|');
    e += turkishLiteral(words[i]);
  }
  e += ")";
  return e;
}

const RE2* LazyExpr::get() const {
  std::call_once(once_, [this] { re_ = compileConfigured(expr_); });
  return re_.get();
}

std::string keywordExpr(const std::vector<std::string>& words) {
  std::string e = "(?i)(?:^|[^\\p{L}\\p{N}])(?:";
  for (size_t i = 0; i < words.size(); i++) {
    if (i) e.push_back('|');
    e += turkishLiteral(words[i]);
  }
  e += ")(?:$|[^\\p{L}\\p{N}])";
  return e;
}

// Whether the expression uses \C (any byte), which could split a character.
bool refusesByteClass(std::string_view expr) {
  for (size_t i = 0; i + 1 < expr.size(); i++) {
    if (expr[i] != '\\') continue;
    char c = expr[i + 1];
    if (c == 'C') return true;
    if (c == 'Q') {
      size_t end = expr.find("\\E", i + 2);
      if (end == std::string_view::npos) return false;
      i = end + 1;
      continue;
    }
    i++;  // the escaped character
  }
  return false;
}

namespace {
bool keywordValue(std::string_view text, size_t s, size_t e, std::string& value) {
  value = foldTurkish(text.substr(s, e - s));
  return true;
}
}  // namespace

Validator phraseValidator() { return keywordValue; }

std::unique_ptr<Detector> customDetector(const qvdetect::Custom& c) {
  std::string_view expr = trimSpace(c.Regexp);
  if (expr.empty() || expr.size() > 1024) return nullptr;
  if (refusesByteClass(expr)) return nullptr;
  auto re = std::make_shared<RE2>(re2::StringPiece(expr.data(), expr.size()), customOptions());
  if (!re->ok()) return nullptr;
  auto d = std::make_unique<Detector>();
  std::string name = c.Name.empty() ? "custom pattern" : c.Name;
  d->pat = Pattern{name, name, "custom", "medium", false};
  d->re = std::move(re);
  return d;
}

std::unique_ptr<Detector> keywordDetector(const KeywordSet& k) {
  std::vector<std::string> words;
  for (const auto& w : k.Words) {
    std::string_view t = trimSpace(w);
    if (t.empty() || t.size() > 128) continue;
    words.emplace_back(t);
    if (words.size() > 200) return nullptr;
  }
  if (words.empty()) return nullptr;
  std::string name(trimSpace(k.Name));
  if (name.empty()) name = "keyword list";
  std::string sev = (k.Severity == "low" || k.Severity == "medium" || k.Severity == "high") ? k.Severity : "medium";
  auto d = std::make_unique<Detector>();
  d->pat = Pattern{name, name, "custom", sev, false};
  // Every piece is quoted, so the expression compiles; it is compiled when
  // first searched.
  d->lazy = std::make_shared<LazyExpr>(keywordExpr(words));
  d->gateExpr = keywordAlternation(words);
  d->validate = keywordValue;
  return d;
}

}  // namespace qvdetect::internal
