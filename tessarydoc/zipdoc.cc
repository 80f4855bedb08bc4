/*
 * Pulls readable text out of zip packages, office documents among them, and out of their XML
 * parts. readZip opens the archive, tells an office package from a plain archive and stops at an
 * encrypted one. It then lets readParts walk the entries: shared strings are read first, and each
 * entry is then read under a running byte budget. XML parts go to writeXMLText, other parts are
 * decoded as text, and a nested document is opened one level deep. writeXMLText drives LenientXML,
 * a forgiving tokenizer that keeps a stack of open names, and gives each element a Role that
 * decides how its text becomes lines.
 */
#include "tessarydoc/zipdoc.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "base/text.h"
#include "tessarydoc/text.h"

namespace tessarydoc {

namespace {

struct Entity {
  std::string_view name;
  uint32_t rune;
};

// XML's five and the HTML 4 named entities.
constexpr Entity kEntities[] = {
    {"quot", 34}, {"amp", 38}, {"apos", 39}, {"lt", 60}, {"gt", 62},
    {"nbsp", 160}, {"iexcl", 161}, {"cent", 162}, {"pound", 163}, {"curren", 164}, {"yen", 165},
    {"brvbar", 166}, {"sect", 167}, {"uml", 168}, {"copy", 169}, {"ordf", 170}, {"laquo", 171},
    {"not", 172}, {"shy", 173}, {"reg", 174}, {"macr", 175}, {"deg", 176}, {"plusmn", 177},
    {"sup2", 178}, {"sup3", 179}, {"acute", 180}, {"micro", 181}, {"para", 182}, {"middot", 183},
    {"cedil", 184}, {"sup1", 185}, {"ordm", 186}, {"raquo", 187}, {"frac14", 188}, {"frac12", 189},
    {"frac34", 190}, {"iquest", 191}, {"Agrave", 192}, {"Aacute", 193}, {"Acirc", 194}, {"Atilde", 195},
    {"Auml", 196}, {"Aring", 197}, {"AElig", 198}, {"Ccedil", 199}, {"Egrave", 200}, {"Eacute", 201},
    {"Ecirc", 202}, {"Euml", 203}, {"Igrave", 204}, {"Iacute", 205}, {"Icirc", 206}, {"Iuml", 207},
    {"ETH", 208}, {"Ntilde", 209}, {"Ograve", 210}, {"Oacute", 211}, {"Ocirc", 212}, {"Otilde", 213},
    {"Ouml", 214}, {"times", 215}, {"Oslash", 216}, {"Ugrave", 217}, {"Uacute", 218}, {"Ucirc", 219},
    {"Uuml", 220}, {"Yacute", 221}, {"THORN", 222}, {"szlig", 223}, {"agrave", 224}, {"aacute", 225},
    {"acirc", 226}, {"atilde", 227}, {"auml", 228}, {"aring", 229}, {"aelig", 230}, {"ccedil", 231},
    {"egrave", 232}, {"eacute", 233}, {"ecirc", 234}, {"euml", 235}, {"igrave", 236}, {"iacute", 237},
    {"icirc", 238}, {"iuml", 239}, {"eth", 240}, {"ntilde", 241}, {"ograve", 242}, {"oacute", 243},
    {"ocirc", 244}, {"otilde", 245}, {"ouml", 246}, {"divide", 247}, {"oslash", 248}, {"ugrave", 249},
    {"uacute", 250}, {"ucirc", 251}, {"uuml", 252}, {"yacute", 253}, {"thorn", 254}, {"yuml", 255},
    {"OElig", 338}, {"oelig", 339}, {"Scaron", 352}, {"scaron", 353}, {"Yuml", 376}, {"fnof", 402},
    {"circ", 710}, {"tilde", 732},
    {"Alpha", 913}, {"Beta", 914}, {"Gamma", 915}, {"Delta", 916}, {"Epsilon", 917}, {"Zeta", 918},
    {"Eta", 919}, {"Theta", 920}, {"Iota", 921}, {"Kappa", 922}, {"Lambda", 923}, {"Mu", 924},
    {"Nu", 925}, {"Xi", 926}, {"Omicron", 927}, {"Pi", 928}, {"Rho", 929}, {"Sigma", 931},
    {"Tau", 932}, {"Upsilon", 933}, {"Phi", 934}, {"Chi", 935}, {"Psi", 936}, {"Omega", 937},
    {"alpha", 945}, {"beta", 946}, {"gamma", 947}, {"delta", 948}, {"epsilon", 949}, {"zeta", 950},
    {"eta", 951}, {"theta", 952}, {"iota", 953}, {"kappa", 954}, {"lambda", 955}, {"mu", 956},
    {"nu", 957}, {"xi", 958}, {"omicron", 959}, {"pi", 960}, {"rho", 961}, {"sigmaf", 962},
    {"sigma", 963}, {"tau", 964}, {"upsilon", 965}, {"phi", 966}, {"chi", 967}, {"psi", 968},
    {"omega", 969}, {"thetasym", 977}, {"upsih", 978}, {"piv", 982},
    {"ensp", 8194}, {"emsp", 8195}, {"thinsp", 8201}, {"zwnj", 8204}, {"zwj", 8205}, {"lrm", 8206},
    {"rlm", 8207}, {"ndash", 8211}, {"mdash", 8212}, {"lsquo", 8216}, {"rsquo", 8217}, {"sbquo", 8218},
    {"ldquo", 8220}, {"rdquo", 8221}, {"bdquo", 8222}, {"dagger", 8224}, {"Dagger", 8225}, {"bull", 8226},
    {"hellip", 8230}, {"permil", 8240}, {"prime", 8242}, {"Prime", 8243}, {"lsaquo", 8249}, {"rsaquo", 8250},
    {"oline", 8254}, {"frasl", 8260}, {"euro", 8364}, {"image", 8465}, {"weierp", 8472}, {"real", 8476},
    {"trade", 8482}, {"alefsym", 8501}, {"larr", 8592}, {"uarr", 8593}, {"rarr", 8594}, {"darr", 8595},
    {"harr", 8596}, {"crarr", 8629}, {"lArr", 8656}, {"uArr", 8657}, {"rArr", 8658}, {"dArr", 8659},
    {"hArr", 8660}, {"forall", 8704}, {"part", 8706}, {"exist", 8707}, {"empty", 8709}, {"nabla", 8711},
    {"isin", 8712}, {"notin", 8713}, {"ni", 8715}, {"prod", 8719}, {"sum", 8721}, {"minus", 8722},
    {"lowast", 8727}, {"radic", 8730}, {"prop", 8733}, {"infin", 8734}, {"ang", 8736}, {"and", 8743},
    {"or", 8744}, {"cap", 8745}, {"cup", 8746}, {"int", 8747}, {"there4", 8756}, {"sim", 8764},
    {"cong", 8773}, {"asymp", 8776}, {"ne", 8800}, {"equiv", 8801}, {"le", 8804}, {"ge", 8805},
    {"sub", 8834}, {"sup", 8835}, {"nsub", 8836}, {"sube", 8838}, {"supe", 8839}, {"oplus", 8853},
    {"otimes", 8855}, {"perp", 8869}, {"sdot", 8901}, {"lceil", 8968}, {"rceil", 8969}, {"lfloor", 8970},
    {"rfloor", 8971}, {"lang", 9001}, {"rang", 9002}, {"loz", 9674}, {"spades", 9824}, {"clubs", 9827},
    {"hearts", 9829}, {"diams", 9830},
};

// Built once, on first use, from kEntities and never destroyed. Its keys are views of the table's
// literals, so a lookup by string_view copies nothing.
const std::unordered_map<std::string_view, uint32_t>& entities() {
  static const auto* m = [] {
    auto* t = new std::unordered_map<std::string_view, uint32_t>();
    for (const auto& e : kEntities) t->emplace(e.name, e.rune);
    return t;
  }();
  return *m;
}

// The four whitespace characters that XML allows between markup.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Characters that end a name in a tag.
bool endsName(char c) { return isSpace(c) || c == '>' || c == '/' || c == '=' || c == '<'; }

// A digit or "-" cannot start a name here, so "<1" is read as text. Bytes of 0x80 and up are let
// in so that names in any script can start a tag.
bool startsName(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// startTag refuses a tag once this many elements are open, and that ends the token stream.
constexpr size_t kMaxOpen = 65536;  // keeps a pathological nest from growing without end

// Character data with entities decoded and line ends as XML reads them.
std::string charData(std::string_view raw) {
  // Entities are decoded before line ends are folded, so a "&#13;" reference also becomes a
  // newline. Both "\r\n" and a lone "\r" turn into "\n": "a\r\nb\rc" gives "a\nb\nc".
  std::string s = decodeEntities(raw);
  if (s.find('\r') == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') i++;
    } else {
      out += s[i];
    }
  }
  return out;
}

// strconv.Atoi's reading: an optional sign and decimal digits.
std::optional<long long> parseIndex(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before each step, so that v * 10 + digit stays within INT64_MAX;
    // "99999999999999999999" is refused rather than wrapped. A lone sign or any non-digit is
    // refused too.
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

}  // namespace

// Drops the prefix up to the first colon, so "w:p" gives "p". A name that starts or ends with its
// colon, such as ":p" or "w:", is kept whole.
std::string_view localName(std::string_view q) {
  size_t c = q.find(':');
  if (c == std::string_view::npos || c < 1 || c + 2 > q.size()) return q;
  return q.substr(c + 1);
}

// Replaces each "&name;" found in the entity table, and each decimal or hex character reference,
// with its UTF-8. A reference that fails leaves its "&" in place, and scanning resumes just after
// it, so the rest passes through as written: "&amp;" gives "&", "&#x41;" gives "A", and "&bogus;"
// stays "&bogus;".
std::string decodeEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    i = amp + 1;
    size_t semi = s.find(';', i);
    // Names and numbers are short; a far-off ";" belongs to something else.
    if (semi == std::string_view::npos || semi - i > 32 || semi == i) {
      out += '&';
      continue;
    }
    std::string_view ref = s.substr(i, semi - i);
    bool ok = false;
    uint32_t rune = 0;
    if (ref[0] == '#') {
      std::string_view num = ref.substr(1);
      int base = 10;
      if (!num.empty() && (num[0] == 'x' || num[0] == 'X')) {
        base = 16;
        num.remove_prefix(1);
      }
      ok = !num.empty();
      uint64_t v = 0;
      for (char c : num) {
        int dv;
        if (c >= '0' && c <= '9') dv = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') dv = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') dv = c - 'A' + 10;
        else { ok = false; break; }
        v = v * base + dv;
        // Checked after every digit, so v never grows past the Unicode range however long the
        // digits run.
        if (v > 0x10FFFF) { ok = false; break; }
      }
      // Zero and surrogate code points are refused; UTF-8 cannot carry surrogates.
      if (ok && (v == 0 || (v >= 0xD800 && v < 0xE000))) ok = false;
      rune = static_cast<uint32_t>(v);
    } else {
      auto it = entities().find(ref);
      if (it != entities().end()) {
        ok = true;
        rune = it->second;
      }
    }
    if (!ok) {
      out += '&';
      continue;
    }
    base::AppendRune(out, rune);
    i = semi + 1;
  }
  return out;
}

// Fills t with the next token. It returns false at the end of the data, or at markup it cannot
// finish, such as an unclosed comment or an unclosed quoted value; callers then stop and keep what
// they have. End tokens come only for elements on the open stack, innermost first, and elements
// still open at the end of the data get none.
bool LenientXML::Next(XMLToken& t) {
  t.Attrs.clear();
  t.Text.clear();
  t.Local = {};
  // A self-closing tag gave its Start on the previous call; its End comes now, before any more
  // data is read.
  if (closeNow_) {
    closeNow_ = false;
    t.type = XMLToken::Type::End;
    t.Local = localName(open_.back());
    open_.pop_back();
    return true;
  }
  if (p_ >= d_.size()) return false;
  std::string_view rest = d_.substr(p_);
  // Text runs up to the next "<". A "<" that is the last byte is text too.
  if (rest[0] != '<' || rest.size() == 1) {
    size_t lt = d_.find('<', p_ + 1);
    if (lt == std::string_view::npos) lt = d_.size();
    t.type = XMLToken::Type::Text;
    t.Text = charData(d_.substr(p_, lt - p_));
    p_ = lt;
    return true;
  }
  // Moves past the next close at or after p_ + from. When there is none, the token stream ends.
  auto skipTo = [&](std::string_view close, size_t from) {
    size_t e = d_.find(close, p_ + from);
    if (e == std::string_view::npos) return false;
    p_ = e + close.size();
    return true;
  };
  if (rest.starts_with("<?")) {
    t.type = XMLToken::Type::Other;
    return skipTo("?>", 2);
  }
  if (rest.starts_with("<!--")) {
    t.type = XMLToken::Type::Other;
    return skipTo("-->", 4);
  }
  // CDATA content is taken as written, with no entity decoding and no line-end folding.
  if (rest.starts_with("<![CDATA[")) {
    size_t e = d_.find("]]>", p_ + 9);
    if (e == std::string_view::npos) return false;
    t.type = XMLToken::Type::Text;
    t.Text = std::string(d_.substr(p_ + 9, e - p_ - 9));
    p_ = e + 3;
    return true;
  }
  if (rest.starts_with("<!")) {
    // A declaration; an internal subset in brackets may hold ">" of its own.
    int bracket = 0;
    char quote = 0;
    // Quotes and bracket depth are tracked so that a ">" inside a quoted value or an internal
    // subset does not end the declaration. An unfinished declaration ends the stream.
    for (size_t i = p_ + 2; i < d_.size(); i++) {
      char c = d_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        bracket++;
      } else if (c == ']') {
        bracket--;
      } else if (c == '>' && bracket <= 0) {
        p_ = i + 1;
        t.type = XMLToken::Type::Other;
        return true;
      }
    }
    return false;
  }
  if (rest.starts_with("</")) {
    size_t n = p_ + 2;
    while (n < d_.size() && !endsName(d_[n])) n++;
    std::string_view name = d_.substr(p_ + 2, n - p_ - 2);
    size_t gt = d_.find('>', n);
    if (gt == std::string_view::npos) return false;
    // The closing name is matched against the open elements from the innermost outward, by its
    // qualified name as written.
    auto hit = std::find(open_.rbegin(), open_.rend(), name);
    if (hit == open_.rend()) {
      // Closes nothing that is open: dropped.
      p_ = gt + 1;
      t.type = XMLToken::Type::Other;
      return true;
    }
    // The End reports the innermost open element, not the name in the tag. With a and b open,
    // "</a>" first yields End b without moving p_, and on the next call yields End a and consumes
    // the tag.
    t.type = XMLToken::Type::End;
    t.Local = localName(open_.back());
    if (hit == open_.rbegin()) p_ = gt + 1;  // otherwise the inner element is closed first and the tag read again
    open_.pop_back();
    return true;
  }
  if (!startsName(rest[1])) {
    // A "<" that starts no markup is text.
    size_t lt = d_.find('<', p_ + 1);
    if (lt == std::string_view::npos) lt = d_.size();
    t.type = XMLToken::Type::Text;
    t.Text = charData(d_.substr(p_, lt - p_));
    p_ = lt;
    return true;
  }
  return startTag(t);
}

// Parses the tag at p_, collects attributes with local names and decoded values, and pushes the
// qualified element name onto the open stack. An attribute without "=" takes its own name as its
// value, an unquoted value runs to whitespace or ">", and a "/" not followed by ">" is skipped. p_
// moves only on success; a missing closing quote or the end of the data returns false.
bool LenientXML::startTag(XMLToken& t) {
  size_t i = p_ + 1;
  size_t n = i;
  while (n < d_.size() && !endsName(d_[n])) n++;
  std::string_view name = d_.substr(i, n - i);
  i = n;
  bool selfClose = false;
  for (;;) {
    while (i < d_.size() && isSpace(d_[i])) i++;
    if (i >= d_.size()) return false;
    char c = d_[i];
    if (c == '>') {
      i++;
      break;
    }
    if (c == '/') {
      if (i + 1 < d_.size() && d_[i + 1] == '>') {
        selfClose = true;
        i += 2;
        break;
      }
      i++;
      continue;
    }
    if (c == '<') break;  // the tag was never closed: end it here
    size_t a = i;
    while (i < d_.size() && !endsName(d_[i])) i++;
    if (i == a) {  // a stray "=": skip it
      i++;
      continue;
    }
    std::string_view attr = d_.substr(a, i - a);
    while (i < d_.size() && isSpace(d_[i])) i++;
    XMLAttr at{localName(attr), {}};
    if (i < d_.size() && d_[i] == '=') {
      i++;
      while (i < d_.size() && isSpace(d_[i])) i++;
      if (i >= d_.size()) return false;
      if (d_[i] == '"' || d_[i] == '\'') {
        size_t e = d_.find(d_[i], i + 1);
        if (e == std::string_view::npos) return false;
        at.Value = decodeEntities(d_.substr(i + 1, e - i - 1));
        i = e + 1;
      } else {
        size_t v = i;
        while (i < d_.size() && !isSpace(d_[i]) && d_[i] != '>') i++;
        at.Value = decodeEntities(d_.substr(v, i - v));
      }
    } else {
      at.Value = std::string(attr);
    }
    t.Attrs.push_back(std::move(at));
  }
  // The open stack is capped at kMaxOpen; past it, the stream ends instead of growing.
  if (open_.size() >= kMaxOpen) return false;
  // When the tag ended at a stray "<", i still points at it, so the next call reads it as new
  // markup.
  p_ = i;
  open_.push_back(name);
  // A self-closing tag gets its End on the next call to Next.
  closeNow_ = selfClose;
  t.type = XMLToken::Type::Start;
  t.Local = localName(name);
  return true;
}

// Elements whose start and end each write a newline when no Line element is open, so the text of
// neighbouring elements of these kinds lands on separate lines.
bool isBreak(std::string_view l) {
  return l == "p" || l == "br" || l == "tc" || l == "tr" || l == "row" || l == "sld" || l == "text-box";
}

// Maps a local name to how writeXMLText treats it. Line elements gather their text into one output
// line. Spaces, Tab, Break and Hyphen add those characters to the current line. Text under Apart
// elements is written on lines of its own instead of joining a line. Skip contents are dropped,
// and every other name is Plain.
Role roleOf(std::string_view l) {
  if (l == "p" || l == "h" || l == "si" || l == "is") return Role::Line;
  if (l == "s") return Role::Spaces;
  if (l == "tab") return Role::Tab;
  if (l == "br" || l == "line-break" || l == "cr") return Role::Break;
  if (l == "noBreakHyphen") return Role::Hyphen;
  if (l == "delText" || l == "instrText") return Role::Apart;
  if (l == "generator" || l == "Application" || l == "AppVersion") return Role::Skip;
  return Role::Plain;
}

// The count comes from the first "c" attribute, trimmed and clamped to 1..1024: "3" gives 3, "0"
// or "x" gives 1, and "5000" gives 1024. Without a "c" attribute it is 1.
size_t spacesOf(const std::vector<std::pair<std::string_view, std::string_view>>& attrs) {
  for (const auto& [k, v] : attrs) {
    if (k != "c") continue;
    auto n = parseIndex(base::TrimSpace(v));
    if (!n || *n < 1) return 1;
    return static_cast<size_t>(std::min<long long>(*n, 1024));
  }
  return 1;
}

// Decides which attribute values reach the text, each written as a line of its own.
bool shownAttribute(std::string_view el, std::string_view attr,
                    const std::vector<std::pair<std::string_view, std::string_view>>& attrs) {
  // A link out of the document (mailto:, https:, ...); a path to a part of
  // the package, such as a picture, is not something a person wrote.
  if (attr == "href") {
    for (const auto& [k, v] : attrs) {
      if (k != "href") continue;
      size_t colon = v.find(':');
      return colon != std::string_view::npos && colon > 0 && v.find('/') >= colon;
    }
    return false;
  }
  if (el == "table-cell" || el == "covered-table-cell") {
    return attr == "value" || attr == "string-value" || attr == "date-value" || attr == "time-value" ||
           attr == "formula";
  }
  // A sheet's name, and the same name keying its view settings.
  if (el == "table" || el == "sheet" || el == "config-item-map-entry") return attr == "name";
  // A relationship's target is shown only when the same element marks the relationship as
  // External.
  if (el == "Relationship" && attr == "Target") {
    for (const auto& [k, v] : attrs) {
      if (k == "TargetMode" && v == "External") return true;
    }
  }
  return false;
}

// Whitespace that holds a line break counts as indentation between elements and is dropped inside
// a line. A plain " " between runs has no newline, so it is kept as a real space.
bool isLayout(std::string_view text) {
  return text.find('\n') != std::string_view::npos && base::TrimSpace(text).empty();
}

namespace {

// Trims s and writes it as one line. Blank content writes nothing, so an empty paragraph leaves no
// empty line.
void writeLine(std::string& b, std::string_view s) {
  s = base::TrimSpace(s);
  if (s.empty()) return;
  b += s;
  b += '\n';
}

}  // namespace

// Appends the text of one XML part to b, one line per outermost Line element and one per piece of
// text outside any. roles mirrors the open elements, pushed on each Start and popped on each End,
// so an End knows what its element did. Inside a line, text joins line; elsewhere it is trimmed
// and written alone. In a cell marked t="s", a number in range is replaced by that entry of
// shared.
void writeXMLText(std::string& b, std::string_view data, const std::vector<std::string>& shared) {
  LenientXML x(data);
  XMLToken t;
  int depth = 0;
  // Set at each "c" start from its t attribute; while it is set, a bare number outside lines is
  // looked up in shared.
  bool sharedCell = false;
  // The line being put together, and how many line elements, elements read
  // apart and skipped elements are open.
  std::string line;
  int lines = 0, apart = 0, skip = 0;
  std::vector<Role> roles;
  std::vector<std::pair<std::string_view, std::string_view>> attrs;
  while (x.Next(t)) {
    switch (t.type) {
      case XMLToken::Type::Start: {
        // Past kMaxXMLDepth the part is abandoned, and any line still being built is not written.
        if (++depth > kMaxXMLDepth) return;
        if (t.Local == "c") {
          sharedCell = std::any_of(t.Attrs.begin(), t.Attrs.end(),
                                   [](const XMLAttr& a) { return a.Local == "t" && a.Value == "s"; });
        }
        // These newlines are appended directly, not through writeLine, and only while no line is
        // being built.
        if (isBreak(t.Local) && lines == 0) b += '\n';
        Role r = roleOf(t.Local);
        roles.push_back(r);
        attrs.clear();
        for (const auto& a : t.Attrs) attrs.emplace_back(a.Local, a.Value);
        if (skip == 0) {
          // Shown attributes are written at once, each on its own line, ahead of the element's
          // text.
          for (const auto& a : t.Attrs) {
            if (shownAttribute(t.Local, a.Local, attrs)) writeLine(b, a.Value);
          }
        }
        switch (r) {
          case Role::Line:
            // A line inside a line (a note, a frame in a paragraph) stands alone.
            if (lines > 0) {
              writeLine(b, line);
              line.clear();
            }
            lines++;
            break;
          case Role::Spaces:
            // Spacing characters count only inside a line and outside Apart elements.
            if (lines > 0 && apart == 0) line.append(spacesOf(attrs), ' ');
            break;
          case Role::Tab:
            if (lines > 0 && apart == 0) line += '\t';
            break;
          case Role::Break:
            if (lines > 0 && apart == 0) line += '\n';
            break;
          case Role::Hyphen:
            if (lines > 0 && apart == 0) line += '-';
            break;
          case Role::Apart:
            apart++;
            break;
          case Role::Skip:
            skip++;
            break;
          case Role::Plain:
            break;
        }
        break;
      }
      case XMLToken::Type::End: {
        depth--;
        Role r = roles.empty() ? Role::Plain : roles.back();
        if (!roles.empty()) roles.pop_back();
        // Closing a Line element writes whatever its line gathered. Each counter drops only when
        // an element of its role closes.
        if (r == Role::Line && lines > 0) {
          lines--;
          writeLine(b, line);
          line.clear();
        } else if (r == Role::Apart && apart > 0) {
          apart--;
        } else if (r == Role::Skip && skip > 0) {
          skip--;
        }
        if (isBreak(t.Local) && lines == 0) b += '\n';
        break;
      }
      case XMLToken::Type::Text: {
        // Text under a Skip element is dropped. This continue moves on to the next token, which
        // also passes over the size check below.
        if (skip > 0) continue;
        if (lines > 0 && apart == 0) {
          if (!isLayout(t.Text)) line += t.Text;
          // A line that grows past kMaxText is written out early, so one long element cannot make
          // it grow without end.
          if (line.size() > kMaxText) {
            writeLine(b, line);
            line.clear();
          }
          break;
        }
        std::string_view s = base::TrimSpace(t.Text);
        if (s.empty()) continue;
        if (sharedCell) {
          auto k = parseIndex(s);
          // With three shared strings, "2" becomes the third entry, while "3" or "-1" fall through
          // and are written as they are.
          if (k && *k >= 0 && static_cast<unsigned long long>(*k) < shared.size()) {
            b += shared[static_cast<size_t>(*k)];
            b += '\n';
            continue;
          }
        }
        b += s;
        b += '\n';
        break;
      }
      case XMLToken::Type::Other:
        break;
    }
    // Checked after each token, so b can overrun kMaxText by one token's text before reading
    // stops.
    if (b.size() > kMaxText) return;
  }
  // A part cut off inside a line keeps what it had.
  writeLine(b, line);
}

// Collects the text inside each si element in order, joining every text token under it, nested
// runs included; index k of the result is the k-th si. Collection stops after kMaxSharedStrings
// entries, and an si still open at the end of the data is not added.
std::vector<std::string> sharedStrings(std::string_view data) {
  std::vector<std::string> out;
  LenientXML x(data);
  XMLToken t;
  bool in = false;
  std::string cur;
  while (out.size() < kMaxSharedStrings && x.Next(t)) {
    if (t.type == XMLToken::Type::Start && t.Local == "si") {
      in = true;
      cur.clear();
    } else if (t.type == XMLToken::Type::End && t.Local == "si") {
      if (in) out.push_back(cur);
      in = false;
    } else if (t.type == XMLToken::Type::Text && in) {
      cur += t.Text;
    }
  }
  return out;
}

// Parts named with these extensions, in any letter case, are passed over; readParts does not count
// them as skipped.
bool readablePart(std::string_view name) {
  static constexpr std::string_view kSkip[] = {
      ".png", ".jpg", ".jpeg", ".gif", ".bmp",   ".tif", ".tiff", ".webp", ".ico", ".emf",
      ".wmf", ".mp3", ".mp4",  ".mov", ".avi",   ".wav", ".woff", ".woff2", ".ttf", ".otf",
      ".bin", ".zip", ".gz",   ".jar", ".class", ".so",  ".dll",  ".exe",
  };
  std::string l = base::ToLowerASCII(name);
  for (auto s : kSkip) {
    if (base::HasSuffix(l, s)) return false;
  }
  return true;
}

// Opens data read-only with libzip. On success the returned archive owns the source; on failure
// the source is freed here and nullptr is returned. The source reads the caller's bytes in place,
// so data must outlive the result.
ZipPtr openZip(std::string_view data) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  if (!src) {
    zip_error_fini(&err);
    return nullptr;
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  zip_error_fini(&err);
  if (!z) {
    zip_source_free(src);
    return nullptr;
  }
  return ZipPtr(z);
}

// The entry name in raw encoding, or "" when libzip gives none for the index.
std::string entryName(zip_t* z, zip_uint64_t index) {
  const char* n = zip_get_name(z, index, ZIP_FL_ENC_RAW);
  return n ? std::string(n) : std::string();
}

// Reads one entry and adds the bytes read to budget, which every read for one document shares. A
// part may be at most the smaller of kMaxPart and what is left of kMaxZipRead. Reading up to limit
// + 1 bytes tells a part exactly at the limit from a larger one.
std::optional<std::string> readEntry(zip_t* z, zip_uint64_t index, uint64_t& budget) {
  if (budget >= kMaxZipRead) return std::nullopt;
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (!f) return std::nullopt;
  uint64_t limit = std::min(kMaxPart, kMaxZipRead - budget);
  std::string out;
  zip_stat_t st;
  if (zip_stat_index(z, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
    // The declared size only sets the reservation, and it is capped at limit, so a huge declared
    // size reserves no more than could be read.
    out.reserve(static_cast<size_t>(std::min<uint64_t>(st.size, limit) + 1));
  }
  bool failed = false;
  char buf[65536];
  while (out.size() <= limit) {
    uint64_t want = std::min<uint64_t>(sizeof buf, limit + 1 - out.size());
    zip_int64_t n = zip_fread(f, buf, want);
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  zip_fclose(f);
  // Bytes count against the budget even when the part is refused. With 10 bytes left, a 20-byte
  // part reads 11 bytes and is refused, and budget ends past kMaxZipRead, so every later read is
  // refused at once.
  budget += out.size();
  if (failed || out.size() > limit) return std::nullopt;
  return out;
}

// An archive counts as an office document when any entry, compared without case, has one of these
// names.
bool officeLike(zip_t* z) {
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; i++) {
    std::string l = base::ToLowerASCII(entryName(z, static_cast<zip_uint64_t>(i)));
    if (l == "mimetype" || l == "content.xml" || l == "word/document.xml" || l == "[content_types].xml") return true;
  }
  return false;
}

// Finds the manifest without regard to case, and treats the package as encrypted when the manifest
// mentions encryption-data.
bool encryptedPackage(zip_t* z) {
  zip_int64_t i = zip_name_locate(z, "META-INF/manifest.xml", ZIP_FL_NOCASE);
  if (i < 0) return false;
  uint64_t budget = 0;  // the manifest's own; it is small
  auto m = readEntry(z, static_cast<zip_uint64_t>(i), budget);
  // Unreadable, it cannot be told apart from an encrypted one.
  if (!m) return true;
  return m->find("encryption-data") != std::string::npos;
}

namespace {

constexpr const char* kEncrypted = "this document is encrypted, so nothing in it could be examined";

// State of one readZip call, shared with nested reads: the text so far, the bytes read against
// kMaxZipRead, and the counts of parts read and skipped that choose the note.
struct ZipRead {
  std::string text;
  uint64_t budget = 0;
  size_t read = 0, skipped = 0;
};

// True when the data begins with a zip local file header.
bool isZip(std::string_view d) { return d.starts_with(std::string_view("PK\x03\x04", 4)); }
bool isCompound(std::string_view d) { return d.starts_with("\xD0\xCF\x11\xE0"); }

// Reads the parts of an open archive into r. A part that is itself a
// document is read as one when nested is false; deeper ones are skipped.
void readParts(zip_t* z, ZipRead& r, bool nested) {
  // Shared strings come first, from the first entry whose name ends in sharedstrings.xml, so that
  // cells in any later part can use them. Their bytes count against the budget.
  zip_int64_t count = zip_get_num_entries(z, 0);
  std::vector<std::string> shared;
  for (zip_int64_t i = 0; i < count; i++) {
    if (base::HasSuffix(base::ToLowerASCII(entryName(z, i)), "sharedstrings.xml")) {
      if (auto part = readEntry(z, i, r.budget)) shared = sharedStrings(*part);
      break;
    }
  }
  for (zip_int64_t i = 0; i < count; i++) {
    // Past kMaxParts, each remaining entry is counted as skipped without being opened.
    if (r.read >= kMaxParts) {
      r.skipped++;
      continue;
    }
    std::string name = entryName(z, i);
    // Directory entries, and media caught by readablePart, are passed over without counting as
    // skipped.
    if (name.ends_with('/')) continue;
    if (!readablePart(name)) continue;
    zip_stat_t st;
    // A declared size over kMaxPart is refused before any bytes are read or charged to the budget.
    if (zip_stat_index(z, i, 0, &st) != 0 || ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxPart)) {
      r.skipped++;
      continue;
    }
    auto part = readEntry(z, i, r.budget);
    if (!part) {
      r.skipped++;
      continue;
    }
    std::string l = base::ToLowerASCII(name);
    if (base::HasSuffix(l, ".xml") || base::HasSuffix(l, ".rels")) {
      writeXMLText(r.text, *part, shared);
    } else if (isZip(*part) || isCompound(*part)) {
      // A document sent inside a folder: read as the document it is, one
      // level deep. Anything else zipped or in the older binary formats
      // (encrypted open XML among them) is not read as if it were text.
      ZipPtr inner = isZip(*part) && !nested ? openZip(*part) : nullptr;
      if (!inner || !officeLike(inner.get()) || encryptedPackage(inner.get())) {
        r.skipped++;
        continue;
      }
      // The inner package reads into the same r, so its parts add to the shared counts and budget.
      // The entry that held it also counts once as read.
      readParts(inner.get(), r, true);
    } else {
      // Any other part is decoded like a plain text file and followed by a newline; decodeText's
      // note is dropped.
      r.text += decodeText(*part).first;
      r.text += '\n';
    }
    r.read++;
    // Once the text passes kMaxText, later entries are neither read nor counted.
    if (r.text.size() > kMaxText) break;
  }
}

// An encrypted open-XML document is a compound file holding the package as
// a stream of this name.
bool encryptedCompound(std::string_view data) {
  // The stream name as UTF-16LE: each ASCII character followed by a zero byte.
  static const std::string name = [] {
    std::string n;
    for (char c : std::string_view("EncryptedPackage")) {
      n += c;
      n += '\0';
    }
    return n;
  }();
  // The name is searched for anywhere in the data, not only where the compound file lists its
  // streams.
  return isCompound(data) && data.find(name) != std::string_view::npos;
}

}  // namespace

// Returns an office Doc carrying the encrypted note for an encrypted compound file, and a default
// Doc for any other data.
Doc readEncryptedCompound(std::string_view data) {
  Doc d;
  if (!encryptedCompound(data)) return d;
  d.Kind = "office";
  d.Note = kEncrypted;
  return d;
}

// Reads an archive into a Doc. officeLike sets Kind to office or archive, and an encrypted office
// package returns with only the note. Otherwise the parts are read, the text is capped with
// capText, and the note is chosen from the counts.
Doc readZip(std::string_view data) {
  Doc d;
  ZipPtr z = openZip(data);
  if (!z) {
    d.Note = "this file looks like an archive and could not be opened, so nothing in it was examined";
    return d;
  }
  bool office = officeLike(z.get());
  d.Kind = office ? "office" : "archive";
  if (office && encryptedPackage(z.get())) {
    d.Note = kEncrypted;
    return d;
  }
  ZipRead r;
  readParts(z.get(), r, false);
  d.Truncated = capText(r.text);
  d.Text = std::move(r.text);
  // First case: nothing was read and something was skipped. Second: nothing was readable at all,
  // as in an empty archive or one holding only folders and media. Third: some parts were read and
  // some skipped. When parts were read and none were skipped, there is no note.
  if (r.read == 0 && r.skipped > 0) {
    d.Note = "nothing inside this archive could be read, so it was recorded by name and size only";
  } else if (r.read == 0) {
    d.Note = "this archive holds nothing this can read";
  } else if (r.skipped > 0) {
    d.Note = "parts of this file were too large or unreadable and were skipped, so anything in them was not examined";
  }
  return d;
}

}  // namespace tessarydoc
