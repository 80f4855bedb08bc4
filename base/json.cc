/*
 * Parses, inspects and writes JSON with Go's encoding/json sentences and number rules. Parser
 * builds a Value tree without recursion, using an explicit stack of open containers and a depth
 * limit, and Value's copy and destructor use work lists for the same reason. Numbers keep their
 * text, and AsInt, AsUint and AsDouble convert it on demand. Reader copies named fields into
 * variables and keeps only the first type error. Output goes through AppendQuoted and
 * FormatDouble, either by writeValue for a whole tree or by Writer, which places commas from a
 * stack of first-element flags.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <system_error>
#include <type_traits>
#include <utility>

namespace base::json {

namespace {

// ---- UTF-8 (kept here so the JSON module stands on its own) ----

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Decodes the rune at s[i] the way Go's utf8.DecodeRuneInString does: any
// malformed, overlong, surrogate or out-of-range sequence yields size 1 and
// returns -1, so each bad byte is replaced on its own.
int32_t decodeRune(std::string_view s, size_t i, size_t* size) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t n = s.size() - i;
  const unsigned char c0 = b(0);
  *size = 1;
  if (c0 < 0x80) return c0;
  // Bytes 0x80 to 0xC1 are continuation bytes or would begin overlong two-byte forms, and leads
  // above 0xF4 would pass U+10FFFF.
  if (c0 < 0xC2 || c0 > 0xF4) return -1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 < 0xE0) {
    need = 2;
  } else if (c0 < 0xF0) {
    need = 3;
    // These bounds reject overlong three-byte forms (E0) and surrogates (ED). For four-byte leads,
    // they reject overlong forms (F0) and values past U+10FFFF (F4).
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else {
    need = 4;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  }
  // A sequence cut short at the end of s is malformed.
  if (n < need) return -1;
  if (b(1) < lo || b(1) > hi) return -1;
  int32_t r;
  if (need == 2) {
    // For example, C3 A9 gives (0x03<<6)|0x29 = 0xE9.
    r = ((c0 & 0x1F) << 6) | (b(1) & 0x3F);
  } else {
    if (b(2) < 0x80 || b(2) > 0xBF) return -1;
    if (need == 3) {
      r = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    } else {
      if (b(3) < 0x80 || b(3) > 0xBF) return -1;
      r = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
  }
  *size = need;
  return r;
}

void appendRune(std::string& out, uint32_t r) {
  // Surrogates and values past U+10FFFF cannot be encoded and become U+FFFD.
  if ((r >= 0xD800 && r < 0xE000) || r > 0x10FFFF) {
    out += kReplacement;
  } else if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// ---- parsing ----

// Go's quoteChar: the byte as a character literal inside single quotes, using
// strconv.Quote of the byte taken as a rune (Latin-1).
std::string quoteChar(unsigned char c) {
  static const char hex[] = "0123456789abcdef";
  // Quote characters come back whole: the single quote escaped, the double quote bare.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\\': s += "\\\\"; break;
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    default:
      // For example, byte 0x01 gives '\x01'.
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += hex[c >> 4];
        s += hex[c & 0xF];
      } else if (c < 0x7F) {
        s += static_cast<char>(c);
      } else if (c < 0xA1 || c == 0xAD) {
        // C1 controls, no-break space and soft hyphen are not printable runes.
        s += "\\u00";
        s += hex[c >> 4];
        s += hex[c & 0xF];
      } else {
        // The byte is taken as a code point, so 0xE9 is appended as the two-byte UTF-8 form of
        // U+00E9.
        appendRune(s, c);
      }
  }
  s += '\'';
  return s;
}

// Bytes that need no attention inside a string: ASCII from space up, except
// the quote and the backslash (and, when writing, < > &).
struct ByteTable {
  bool t[256] = {};
  // Built at compile time; html additionally marks < > & as needing attention.
  constexpr ByteTable(bool html) {
    for (int c = 0x20; c < 0x80; ++c) t[c] = true;
    t['"'] = t['\\'] = false;
    if (html) t['<'] = t['>'] = t['&'] = false;
  }
  constexpr bool operator[](unsigned char c) const { return t[c]; }
};
constexpr ByteTable kPlain(false);
constexpr ByteTable kSafe(true);

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  // maxDepth limits how many containers may be open at once.
  Parser(std::string_view s, int maxDepth) : s_(s), maxDepth_(maxDepth) {}

  Result<Value> Run() {
    Value root;
    if (!parse(root)) return Fail(std::move(err_));
    return root;
  }

 private:
  // Containers are tracked on an explicit stack so nesting depth costs heap,
  // not machine stack. A slot pointer stays valid while its container is open:
  // a parent's vector only grows after the child is closed.
  bool parse(Value& root) {
    std::vector<Value*> stack;
    Value* slot = &root;
    for (;;) {
      // A value goes into *slot.
      skipSpace();
      if (eof()) return unexpectedEnd();
      const char c = s_[pos_];
      bool opened = false;
      switch (c) {
        case '{':
        case '[': {
          // Checked before entering: with maxDepth 1, "[1]" parses but "[[1]]" fails at the second
          // '['.
          if (static_cast<int64_t>(stack.size()) + 1 > maxDepth_) return invalid(c, "exceeded max depth");
          ++pos_;
          slot->type = c == '{' ? Type::Object : Type::Array;
          stack.push_back(slot);
          skipSpace();
          if (eof()) return unexpectedEnd();
          // An empty container closes at once and then counts as a complete value in the closing
          // loop below.
          if (s_[pos_] == (c == '{' ? '}' : ']')) {
            ++pos_;
            stack.pop_back();
            break;
          }
          if (c == '{') {
            // member leaves slot on the first member's value, which the next pass fills.
            if (!member(*slot, &slot)) return false;
          } else {
            slot = &slot->items.emplace_back();
          }
          opened = true;
          break;
        }
        case '"':
          slot->type = Type::String;
          if (!parseString(slot->text)) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          *slot = Value::Bool(true);
          break;
        case 'f':
          if (!literal("false")) return false;
          *slot = Value::Bool(false);
          break;
        case 'n':
          if (!literal("null")) return false;
          // The slot is already a default Value, which is null.
          break;
        default:
          if (c == '-' || isDigit(c)) {
            slot->type = Type::Number;
            if (!number(slot->text)) return false;
            break;
          }
          return invalid(c, "looking for beginning of value");
      }
      // A container was opened, so the next pass reads its first child into slot.
      if (opened) continue;

      // A value is complete: close containers until one wants another value.
      for (;;) {
        if (stack.empty()) {
          skipSpace();
          // Text after the value is an error: "1 2" fails on '2'.
          if (!eof()) return invalid(s_[pos_], "after top-level value");
          return true;
        }
        Value* top = stack.back();
        skipSpace();
        if (eof()) return unexpectedEnd();
        const char d = s_[pos_];
        if (top->type == Type::Object) {
          if (d == ',') {
            ++pos_;
            skipSpace();
            if (!member(*top, &slot)) return false;
            // slot now points at the new member, so the outer loop reads its value.
            break;
          }
          if (d != '}') return invalid(d, "after object key:value pair");
        } else {
          if (d == ',') {
            ++pos_;
            slot = &top->items.emplace_back();
            break;
          }
          if (d != ']') return invalid(d, "after array element");
        }
        // The matching bracket closes the container, which counts as a complete value for its
        // parent.
        ++pos_;
        stack.pop_back();
      }
    }
  }

  // Reads `"key" :` and opens a member for its value.
  bool member(Value& obj, Value** slot) {
    if (eof()) return unexpectedEnd();
    if (s_[pos_] != '"') return invalid(s_[pos_], "looking for beginning of object key string");
    std::string key;
    if (!parseString(key)) return false;
    skipSpace();
    if (eof()) return unexpectedEnd();
    if (s_[pos_] != ':') return invalid(s_[pos_], "after object key");
    ++pos_;
    *slot = &obj.members.emplace_back(std::move(key), Value()).second;
    return true;
  }

  // At the opening quote. Invalid UTF-8 bytes become U+FFFD one by one.
  bool parseString(std::string& out) {
    ++pos_;
    size_t start = pos_;
    const size_t n = s_.size();
    for (;;) {
      if (pos_ >= n) return unexpectedEnd();
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        // Plain runs are copied as slices, only at a quote, an escape or a bad byte.
        out.append(s_.data() + start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c == '\\') {
        out.append(s_.data() + start, pos_ - start);
        if (!escape(out)) return false;
        start = pos_;
        continue;
      }
      // Raw control bytes are not allowed inside a string.
      if (c < 0x20) return invalid(c, "in string literal");
      if (c < 0x80) {
        ++pos_;
        // Skip a run of plain ASCII quickly.
        while (pos_ < n && kPlain[static_cast<unsigned char>(s_[pos_])]) ++pos_;
        continue;
      }
      size_t size;
      // A valid multi-byte rune stays in the pending slice; a bad byte is replaced by itself
      // alone.
      if (decodeRune(s_, pos_, &size) < 0) {
        out.append(s_.data() + start, pos_ - start);
        out += kReplacement;
        ++pos_;
        start = pos_;
      } else {
        pos_ += size;
      }
    }
  }

  // At the backslash; appends the decoded character.
  bool escape(std::string& out) {
    ++pos_;
    // At the end of input Go's scanner sees a space, hence "invalid character ' '".
    if (eof()) return invalid(' ', "in string escape code");
    // Moves past the escape letter.
    const char c = s_[pos_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return invalid(c, "in string escape code");
    }
    int32_t r = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return invalid(' ', "in \\u hexadecimal character escape");
      const int h = hexVal(s_[pos_]);
      if (h < 0) return invalid(s_[pos_], "in \\u hexadecimal character escape");
      r = r * 16 + h;
      ++pos_;
    }
    if (r >= 0xD800 && r < 0xE000) {
      // A high surrogate joins a directly following low-surrogate escape; any
      // other surrogate stands alone and becomes U+FFFD.
      int32_t low = -1;
      if (r < 0xDC00 && pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
        low = 0;
        for (int k = 0; k < 4 && low >= 0; ++k) {
          const int h = hexVal(s_[pos_ + 2 + k]);
          low = h < 0 ? -1 : low * 16 + h;
        }
      }
      if (low >= 0xDC00 && low < 0xE000) {
        pos_ += 6;
        r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
      } else {
        r = 0xFFFD;
      }
    }
    appendRune(out, static_cast<uint32_t>(r));
    return true;
  }

  // The text of a number, checked against the JSON grammar.
  bool number(std::string& out) {
    const size_t start = pos_;
    // The text is kept as written; conversion waits for AsInt, AsUint or AsDouble.
    if (s_[pos_] == '-') ++pos_;
    if (eof()) return invalid(' ', "in numeric literal");
    // A leading 0 takes no more digits: "01" reads "0" and then fails on '1' in the closing loop.
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (isDigit(s_[pos_])) {
      digits();
    } else {
      return invalid(s_[pos_], "in numeric literal");
    }
    if (!eof() && s_[pos_] == '.') {
      ++pos_;
      if (eof() || !isDigit(s_[pos_])) return invalid(eof() ? ' ' : s_[pos_], "after decimal point in numeric literal");
      digits();
    }
    if (!eof() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!eof() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (eof() || !isDigit(s_[pos_])) return invalid(eof() ? ' ' : s_[pos_], "in exponent of numeric literal");
      digits();
    }
    out.assign(s_.data() + start, pos_ - start);
    return true;
  }

  void digits() {
    while (!eof() && isDigit(s_[pos_])) ++pos_;
  }

  // The switch already matched the first letter, so only the rest is checked: "tru" fails on ' '
  // expecting 'e'.
  bool literal(std::string_view word) {
    ++pos_;
    for (size_t k = 1; k < word.size(); ++k, ++pos_) {
      const char want = word[k];
      if (eof() || s_[pos_] != want) {
        std::string ctx = "in literal ";
        ctx += word;
        ctx += " (expecting '";
        ctx += want;
        ctx += "')";
        return invalid(eof() ? ' ' : s_[pos_], ctx);
      }
    }
    return true;
  }

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }
  bool eof() const { return pos_ >= s_.size(); }

  bool invalid(char c, std::string_view context) {
    err_ = Error("invalid character " + quoteChar(static_cast<unsigned char>(c)) + " " + std::string(context));
    return false;
  }
  bool unexpectedEnd() {
    err_ = Error("unexpected end of JSON input");
    return false;
  }

  std::string_view s_;
  int maxDepth_;
  size_t pos_ = 0;
  Error err_;
};

// ---- numbers ----

// The JSON number grammar, for texts that did not come from the parser.
bool isNumberText(std::string_view t) {
  size_t i = 0;
  const size_t n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i >= n) return false;
  if (t[i] == '0') {
    ++i;
  } else if (isDigit(t[i])) {
    while (i < n && isDigit(t[i])) ++i;
  } else {
    return false;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (i >= n || !isDigit(t[i])) return false;
    while (i < n && isDigit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= n || !isDigit(t[i])) return false;
    while (i < n && isDigit(t[i])) ++i;
  }
  // The grammar must cover the whole text, so "1x" is rejected.
  return i == n;
}

// For a well-formed number text whose conversion was out of range: does its
// magnitude reach 1 (overflow) rather than fall below the smallest double?
bool magnitudeAtLeastOne(std::string_view t) {
  size_t i = t[0] == '-' ? 1 : 0;
  // For example, "123e-5" gives 2 from the integer digits, then -5, so -3, below one. "0.001"
  // gives -3 from its two leading fraction zeros.
  int64_t mag;  // decimal exponent of the first non-zero digit
  size_t intStart = i;
  while (i < t.size() && isDigit(t[i])) ++i;
  size_t intEnd = i;
  size_t lead = intStart;
  while (lead < intEnd && t[lead] == '0') ++lead;
  if (lead < intEnd) {
    mag = static_cast<int64_t>(intEnd - lead) - 1;
  } else {
    mag = -1;
    if (i < t.size() && t[i] == '.') {
      ++i;
      while (i < t.size() && t[i] == '0') ++i, --mag;
    }
  }
  size_t e = t.find_first_of("eE");
  if (e != std::string_view::npos) {
    size_t k = e + 1;
    bool neg = false;
    if (t[k] == '+' || t[k] == '-') neg = t[k++] == '-';
    int64_t ex = 0;
    // The exponent is capped at 1<<40 so that adding digits cannot overflow int64.
    for (; k < t.size(); ++k) ex = std::min<int64_t>(ex * 10 + (t[k] - '0'), int64_t{1} << 40);
    mag += neg ? -ex : ex;
  }
  return mag >= 0;
}

template <class T>
std::optional<T> parseInteger(const Value& v) {
  if (!v.IsNumber() || v.text.empty()) return std::nullopt;
  T n{};
  const char* b = v.text.data();
  const char* e = b + v.text.size();
  // Base-10 from_chars stops at '.' or 'e', and p != e then rejects "1.5" and "1e3". The unsigned
  // form rejects a leading '-'.
  auto [p, ec] = std::from_chars(b, e, n, 10);
  if (ec != std::errc() || p != e) return std::nullopt;
  return n;
}

// These names appear in Reader's type-error sentences.
std::string_view jsonTypeName(const Value& v) {
  switch (v.type) {
    case Type::Null: return "null";
    case Type::Bool: return "bool";
    case Type::Number: return "number";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Object: return "object";
  }
  return "value";
}

// ---- writing ----

void writeScalar(std::string& out, const Value& v) {
  switch (v.type) {
    case Type::Null: out += "null"; break;
    case Type::Bool: out += v.boolean ? "true" : "false"; break;
    case Type::Number: out += v.text; break;
    case Type::String: AppendQuoted(out, v.text); break;
    // Arrays and objects are written by writeValue itself.
    default: break;
  }
}

// Writes v without recursion (documents may nest as deep as the parser allows).
void writeValue(std::string& out, const Value& root, bool sorted) {
  struct Frame {
    const Value* v;
    size_t next = 0;
    std::vector<size_t> order;  // sorted objects: member indexes to write
  };
  std::vector<Frame> stack;
  auto open = [&](const Value& v) {
    if (v.IsArray()) {
      out += '[';
      stack.push_back(Frame{&v, 0, {}});
    } else if (v.IsObject()) {
      out += '{';
      Frame f{&v, 0, {}};
      if (sorted) {
        auto& o = f.order;
        o.resize(v.members.size());
        for (size_t i = 0; i < o.size(); ++i) o[i] = i;
        std::sort(o.begin(), o.end(), [&](size_t a, size_t b) {
          const int c = v.members[a].first.compare(v.members[b].first);
          // Ties go to document order, so equal keys stay in the order they appeared.
          return c != 0 ? c < 0 : a < b;
        });
        // Of equal keys (left in document order by the tie-break) the last wins.
        size_t w = 0;
        for (size_t i = 0; i < o.size(); ++i) {
          // Keeps only the last of each run of equal keys: keys b, a, b give order a, b(0), b(2),
          // and b(0) is dropped.
          if (i + 1 < o.size() && v.members[o[i]].first == v.members[o[i + 1]].first) continue;
          o[w++] = o[i];
        }
        o.resize(w);
      }
      stack.push_back(std::move(f));
    } else {
      writeScalar(out, v);
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Value& v = *f.v;
    if (v.IsArray()) {
      if (f.next == v.items.size()) {
        out += ']';
        stack.pop_back();
        continue;
      }
      if (f.next) out += ',';
      open(v.items[f.next++]);  // may grow the stack: f is not used after this
    } else {
      const size_t count = sorted ? f.order.size() : v.members.size();
      if (f.next == count) {
        out += '}';
        stack.pop_back();
        continue;
      }
      if (f.next) out += ',';
      const auto& m = v.members[sorted ? f.order[f.next] : f.next];
      // Advanced before open, which may grow the stack and leave f dangling.
      ++f.next;
      AppendQuoted(out, m.first);
      out += ':';
      open(m.second);
    }
  }
}

}  // namespace

// ---- Value ----

Value::Value() noexcept = default;
Value::Value(Value&&) noexcept = default;

// Copies level by level through a work list rather than by recursion.
Value::Value(const Value& o) : type(o.type), boolean(o.boolean), text(o.text) {
  // A leaf needs no work list.
  if (o.items.empty() && o.members.empty()) return;
  std::vector<std::pair<Value*, const Value*>> work{{this, &o}};
  auto shallow = [&work](Value& d, const Value& s) {
    d.type = s.type;
    d.boolean = s.boolean;
    d.text = s.text;
    if (!s.items.empty() || !s.members.empty()) work.emplace_back(&d, &s);
  };
  while (!work.empty()) {
    auto [d, s] = work.back();
    work.pop_back();
    // Reserved up front, so addresses queued for the children stay valid.
    d->items.reserve(s->items.size());
    for (const auto& it : s->items) shallow(d->items.emplace_back(), it);
    d->members.reserve(s->members.size());
    for (const auto& m : s->members) shallow(d->members.emplace_back(m.first, Value()).second, m.second);
  }
}

Value& Value::operator=(const Value& o) {
  // The whole copy is built before anything in *this is replaced.
  if (this != &o) *this = Value(o);
  return *this;
}
Value& Value::operator=(Value&&) noexcept = default;

Value::~Value() {
  if (items.empty() && members.empty()) return;
  // Children that have children of their own go to a work list, so freeing a
  // tree as deep as the parser allows does not recurse once per level.
  std::vector<Value> pending;
  auto take = [&pending](Value& x) {
    for (auto& it : x.items) {
      if (!it.items.empty() || !it.members.empty()) pending.push_back(std::move(it));
    }
    for (auto& m : x.members) {
      if (!m.second.items.empty() || !m.second.members.empty()) pending.push_back(std::move(m.second));
    }
    x.items.clear();
    x.members.clear();
  };
  take(*this);
  while (!pending.empty()) {
    // take empties x before it is destroyed, so its destructor returns at the first check.
    Value x = std::move(pending.back());
    pending.pop_back();
    take(x);
  }
}

// Letters A to Z match either case; all other bytes must match exactly. The search runs from the
// end, so the last duplicate key wins.
const Value* Value::Find(std::string_view key) const {
  if (type != Type::Object) return nullptr;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    const std::string& k = it->first;
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      char a = k[i], b = key[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      same = a == b;
    }
    if (same) return &it->second;
  }
  return nullptr;
}

const Value* Value::FindExact(std::string_view key) const {
  if (type != Type::Object) return nullptr;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Result<Value> Parse(std::string_view text, int maxDepth) {
  return Parser(text, maxDepth).Run();
}

// ---- numbers ----

std::optional<int64_t> AsInt(const Value& v) { return parseInteger<int64_t>(v); }
std::optional<uint64_t> AsUint(const Value& v) { return parseInteger<uint64_t>(v); }

std::optional<double> AsDouble(const Value& v) {
  // The grammar is checked again because a Value may have been built without the parser.
  if (!v.IsNumber() || !isNumberText(v.text)) return std::nullopt;
  double d = 0;
  const char* b = v.text.data();
  const char* e = b + v.text.size();
  auto [p, ec] = std::from_chars(b, e, d);
  if (ec == std::errc::result_out_of_range) {
    // Like Go: too large is an error, too small rounds to zero.
    if (magnitudeAtLeastOne(v.text)) return std::nullopt;
    return v.text[0] == '-' ? -0.0 : 0.0;
  }
  if (ec != std::errc() || p != e) return std::nullopt;
  return d;
}

// ---- Reader ----

namespace {
std::string typeErrorText(std::string_view got, std::string_view key, std::string_view want) {
  std::string s = "json: cannot unmarshal ";
  s += got;
  s += " into field ";
  s += key;
  s += " of type ";
  s += want;
  return s;
}
}  // namespace

void Reader::typeError(std::string_view key, std::string_view want) {
  const Value* v = Get(key);
  typeErrorAs(key, want, v ? jsonTypeName(*v) : std::string_view("value"));
}

void Reader::typeError(std::string_view key, std::string_view want, const Value& got) {
  typeErrorAs(key, want, jsonTypeName(got));
}

void Reader::typeErrorAs(std::string_view key, std::string_view want, std::string_view got) {
  // Only the first error is kept; later type errors change nothing.
  if (!ok_) return;
  ok_ = false;
  err_ = Error(typeErrorText(got, key, want));
}

Reader& Reader::Str(std::string_view key, std::string& out) {
  const Value* v = Get(key);
  // A missing or null field leaves out as it was.
  if (!v || v->IsNull()) return *this;
  if (v->IsString()) {
    out = v->text;
  } else {
    typeError(key, "string", *v);
  }
  return *this;
}

Reader& Reader::Bool(std::string_view key, bool& out) {
  const Value* v = Get(key);
  if (!v || v->IsNull()) return *this;
  if (v->IsBool()) {
    out = v->boolean;
  } else {
    typeError(key, "bool", *v);
  }
  return *this;
}

namespace {
template <class T, class Wide>
std::optional<T> narrow(std::optional<Wide> w) {
  // Values that do not fit fail, so 3000000000 read into an int becomes a type error.
  if (!w || !std::in_range<T>(*w)) return std::nullopt;
  return static_cast<T>(*w);
}
}  // namespace

// An integer field takes only an integer literal that fits, as in Go: "1.5",
// "1e3" or "-1" into an unsigned field are type errors.
template <class T>
bool Reader::integer(std::string_view key, const Value& v, T& out, std::string_view want) {
  std::optional<T> n;
  if constexpr (std::is_signed_v<T>) {
    n = narrow<T>(AsInt(v));
  } else {
    n = narrow<T>(AsUint(v));
  }
  if (!n) {
    if (v.IsNumber()) {
      // The sentence quotes the number's text, as in "cannot unmarshal number 1.5 into field n of
      // type int".
      typeErrorAs(key, want, "number " + v.text);
    } else {
      typeError(key, want, v);
    }
    return false;
  }
  out = *n;
  return true;
}

Reader& Reader::Int(std::string_view key, int64_t& out) {
  const Value* v = Get(key);
  if (v && !v->IsNull()) integer(key, *v, out, "int64");
  return *this;
}

Reader& Reader::Int(std::string_view key, int& out) {
  const Value* v = Get(key);
  if (v && !v->IsNull()) integer(key, *v, out, "int");
  return *this;
}

Reader& Reader::Uint(std::string_view key, uint64_t& out) {
  const Value* v = Get(key);
  if (v && !v->IsNull()) integer(key, *v, out, "uint64");
  return *this;
}

Reader& Reader::Double(std::string_view key, double& out) {
  const Value* v = Get(key);
  if (!v || v->IsNull()) return *this;
  if (!v->IsNumber()) {
    typeError(key, "float64", *v);
    return *this;
  }
  if (auto d = AsDouble(*v)) {
    out = *d;
  } else {
    typeErrorAs(key, "float64", "number " + v->text);
  }
  return *this;
}

Reader& Reader::StrList(std::string_view key, std::vector<std::string>& out) {
  const Value* v = Get(key);
  if (!v) return *this;
  // Null clears the list, while a missing key leaves it untouched.
  if (v->IsNull()) {
    out.clear();
    return *this;
  }
  if (!v->IsArray()) {
    typeError(key, "[]string", *v);
    return *this;
  }
  out.clear();
  out.reserve(v->items.size());
  // Like Go, an element that is null or of the wrong type keeps its place as "".
  for (const auto& it : v->items) {
    if (it.IsString()) {
      out.push_back(it.text);
    } else {
      // The loop goes on after a bad element, so out has as many entries as the array.
      if (!it.IsNull()) typeError(key, "string", it);
      out.emplace_back();
    }
  }
  return *this;
}

template <class T>
Reader& Reader::intList(std::string_view key, std::vector<T>& out, std::string_view want, std::string_view wantList) {
  const Value* v = Get(key);
  if (!v) return *this;
  if (v->IsNull()) {
    out.clear();
    return *this;
  }
  if (!v->IsArray()) {
    typeError(key, wantList, *v);
    return *this;
  }
  out.clear();
  out.reserve(v->items.size());
  for (const auto& it : v->items) {
    T n{};
    // A null or failed element stays 0.
    if (!it.IsNull()) integer(key, it, n, want);
    out.push_back(n);
  }
  return *this;
}

Reader& Reader::IntList(std::string_view key, std::vector<int64_t>& out) {
  return intList(key, out, "int64", "[]int64");
}

Reader& Reader::IntList(std::string_view key, std::vector<int>& out) {
  return intList(key, out, "int", "[]int");
}

// ---- writing ----

void AppendQuoted(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t start = 0;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kSafe[c]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    size_t size;
    const int32_t r = decodeRune(s, i, &size);
    if (r < 0) {
      out.append(s.data() + start, i - start);
      // Each invalid byte gets its own escape.
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are valid UTF-8 but are written as escapes.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.data() + start, i - start);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out.append(s.data() + start, n - start);
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Zero is handled here so that -0 keeps its sign.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // The shortest digits that read back as d, laid out as Go's 'f' or 'e'.
  char buf[64];
  // Scientific to_chars gives the shortest digits that read back as d: 1234.5 gives "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const double a = std::fabs(d);
  std::string out;
  if (a < 1e-6 || a >= 1e21) {
    out.assign(sci);
    // Go writes e-7, not e-07.
    const size_t k = out.size();
    // For example, "1e-07" becomes "1e-7"; exponents of 21 and up already have two digits.
    if (k >= 4 && out[k - 4] == 'e' && out[k - 3] == '-' && out[k - 2] == '0') out.erase(k - 2, 1);
    return out;
  }
  const bool neg = sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  const size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // Skips the 'e' and a '+', so "e+03" reads as 3 and "e-04" as -4.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (neg) out += '-';
  if (exp >= 0) {
    const size_t intLen = static_cast<size_t>(exp) + 1;
    // 1234.5 gives digits "12345" and exp 3, so intLen 4 and "1234.5". 1e20 gives "1" followed by
    // twenty zeros.
    if (digits.size() <= intLen) {
      out += digits;
      out.append(intLen - digits.size(), '0');
    } else {
      out.append(digits, 0, intLen);
      out += '.';
      out.append(digits, intLen);
    }
  } else {
    // 0.00123 gives exp -3, so "0." and two zeros before "123".
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

void Writer::sep() {
  // A value right after a key takes no comma.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    // Every element but the first in the innermost open container gets a comma before it.
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  sep();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  // The bracket is written without checking which kind of container is open.
  out_ += '}';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  sep();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view k) {
  sep();
  AppendQuoted(out_, k);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  sep();
  AppendQuoted(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t n) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t n) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Double(double d) {
  sep();
  // JSON has no NaN or infinity; null keeps the document readable.
  if (!std::isfinite(d)) {
    out_ += "null";
  } else {
    out_ += FormatDouble(d);
  }
  return *this;
}

Writer& Writer::Bool(bool b) {
  sep();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  sep();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  sep();
  // The text is written as given, without checks.
  out_ += json;
  return *this;
}

Writer& Writer::Value(const json::Value& v) {
  sep();
  writeValue(out_, v, false);
  return *this;
}

Writer& Writer::StrList(const std::vector<std::string>& v) {
  // An empty list is written as null rather than [].
  if (v.empty()) return Null();
  BeginArray();
  for (const auto& s : v) String(s);
  return EndArray();
}

Writer& Writer::IntList(const std::vector<int64_t>& v) {
  if (v.empty()) return Null();
  BeginArray();
  for (int64_t n : v) Int(n);
  return EndArray();
}

Writer& Writer::IntList(const std::vector<int>& v) {
  if (v.empty()) return Null();
  BeginArray();
  for (int n : v) Int(n);
  return EndArray();
}

std::string Write(const Value& v) {
  std::string out;
  writeValue(out, v, false);
  return out;
}

std::string WriteSorted(const Value& v) {
  std::string out;
  // Object keys come out sorted, and of duplicate keys only the last is written.
  writeValue(out, v, true);
  return out;
}

}  // namespace base::json
