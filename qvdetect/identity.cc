// Rows 1-13: Turkish and personal identifiers, bank and card data, contact data
// and the classification marking; e-mail and IP address validators.

#include "qvdetect/internal.h"

namespace qvdetect::internal {

namespace {

// These are the bytes a local part may hold, the same set as the e-mail pattern's class. vEmail
// rejects a match preceded by one, and the e-mail detector uses this as its pivotRun.
bool emailLocalByte(unsigned char c) {
  return isAlnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}


// For each classification phrase, ASCII fragments it holds that avoid the
// Turkish i's (which match four spellings); a phrase can match only where all
// of its fragments occur. k and s also fold to U+212A and U+017F, so a text
// holding either of those is always searched.
bool mayClassify(const Features& f) {
  // Checked only when non-ASCII bytes are present; a text holding either sequence named above is
  // accepted before any fragment test.
  if (f.nonASCII && (f.pair(0xC5, 0xBF) || (f.pair(0xE2, 0x84) && f.pair(0x84, 0xAA)))) return true;
  // There is one entry per phrase, in the order of classificationPhrases. Within an entry every
  // fragment must be present, and any one full entry is enough; for example "çok gizli" needs both
  // "ok g" and "zl".
  static const std::vector<std::vector<std::string_view>> frags = {
      {"zmete"}, {"ok g", "zl"}, {"tasn", "f d"}, {"ye ", "zel"}, {"zel n", "tel"}, {"car", " s"},
      {"banka s", "rr"}, {"ter", " s", "rr"}, {"derecel"}, {"lemez"}, {"ctly conf"}, {"nternal u"},
      {"not for d"},
  };
  for (const auto& all : frags) {
    bool ok = true;
    for (auto fr : all) ok = ok && f.has(fr);
    if (ok) return true;
  }
  return false;
}

}  // namespace

// Built once; classificationExpr and classificationAlternation both derive from this list, and
// mayClassify keeps one fragment entry per phrase here.
const std::vector<std::string>& classificationPhrases() {
  // The thirteen classification phrases; the tenth is "i", U+0307 and "fşa edilemez".
  static const std::vector<std::string> phrases = {
      "hizmete özel", "çok gizli", "tasnif dışı", "kişiye özel", "özel nitelikli", "ticari sır", "banka sırrı",
      "müşteri sırrı", "gizlilik dereceli", "i\xCC\x87" "fşa edilemez", "strictly confidential",
      "internal use only", "not for distribution",
  };
  return phrases;
}

// Computed on the first call and kept for later calls; piiDetectors compiles it for the
// classification row.
const std::string& classificationExpr() {
  static const std::string expr = keywordExpr(classificationPhrases());
  return expr;
}

const std::string& classificationAlternation() {
  static const std::string expr = keywordAlternation(classificationPhrases());
  return expr;
}

// Rejects a match preceded by a local-part byte or '@', or followed by a letter, digit, '-', '_',
// or a '.' plus a letter or digit, since the address would continue past the match. It then splits
// at the first '@', which needs text on both sides. The local part must not start or end with '.',
// and the domain must not start with '.' or '-' or contain "..". The value is the match in ASCII
// lower case.
bool vEmail(std::string_view t, size_t s, size_t e, std::string& v) {
  unsigned char p = prevByte(t, s);
  if (emailLocalByte(p) || p == '@') return false;
  unsigned char n = nextByte(t, e);
  if (isAlnum(n) || n == '-' || n == '_') return false;
  if (n == '.' && isAlnum(nextByte(t, e + 1))) return false;
  std::string_view m = t.substr(s, e - s);
  size_t at = m.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= m.size()) return false;
  std::string_view local = m.substr(0, at), domain = m.substr(at + 1);
  if (local.front() == '.' || local.back() == '.') return false;
  if (domain.front() == '.' || domain.front() == '-' || domain.find("..") != std::string_view::npos) return false;
  v.resize(m.size());
  for (size_t i = 0; i < m.size(); i++) v[i] = char(lowerASCII(m[i]));
  return true;
}

// An address is not public when its top bits equal one listed base; bits 8 gives mask 0xFF000000
// and bits 15 gives 0xFFFE0000. Every entry has 8 to 24 bits, so the shift stays in range. A first
// octet of 224 or more is also rejected.
bool isPublicV4(uint32_t a) {
  struct Net {
    uint32_t base;
    int bits;
  };
  static const Net nets[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
      {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0586300, 24}, {0xC0A80000, 16},
      {0xC6120000, 15}, {0xC6336400, 24}, {0xCB007100, 24},
  };
  for (const auto& n : nets) {
    uint32_t mask = ~uint32_t(0) << (32 - n.bits);
    if ((a & mask) == n.base) return false;
  }
  return (a >> 24) < 224;
}

bool vIPv4(std::string_view t, size_t s, size_t e, std::string& v) {
  unsigned char p = prevByte(t, s);
  if (isDigit(p) || p == '.') return false;
  unsigned char n = nextByte(t, e);
  if (isDigit(n)) return false;
  if (n == '.' && isDigit(nextByte(t, e + 1))) return false;
  std::string_view m = t.substr(s, e - s);
  uint32_t addr = 0;
  int octets = 0;
  size_t i = 0;
  while (true) {
    size_t st = i;
    int val = 0;
    while (i < m.size() && isDigit(m[i]) && i - st < 4) val = val * 10 + (m[i++] - '0');
    size_t len = i - st;
    if (len < 1 || len > 3 || val > 255 || (len > 1 && m[st] == '0')) return false;
    addr = addr << 8 | uint32_t(val);
    octets++;
    if (i == m.size()) break;
    if (m[i] != '.' || octets == 4) return false;
    i++;
  }
  if (octets != 4 || !isPublicV4(addr)) return false;
  v.assign(m);
  return true;
}

// Appends the detectors in a fixed order. Each out.back() setting after a row call changes the
// detector that call just pushed, so it must come before the next row.
void piiDetectors(std::vector<Detector>& out) {
  auto row = [&](const char* name, const char* label, const char* kind, const char* sev, bool checked,
                 std::string_view expr, Validator v, Possible p) {
    Detector d;
    d.pat = Pattern{name, label, kind, sev, checked};
    d.re = mustCompile(expr);
    d.validate = v;
    d.possible = p;
    out.push_back(std::move(d));
  };
  // The prefilter's run of 11 digits mirrors the pattern's minimum of 11.
  row("tckn", "Turkish national id", "pii", "high", true, "[0-9]{11,}", vTCKN,
      [](const Features& f) { return f.maxDigitRun >= 11; });
  out.back().find = findDigits11;
  out.back().retry = 11;
  out.back().left = out.back().right = kNotDigit;
  row("vkn", "Turkish tax number (VKN)", "pii", "high", true, "[0-9]{10,}", vVKN,
      [](const Features& f) { return f.maxDigitRun >= 10; });
  out.back().find = findDigits10;
  out.back().retry = 10;
  out.back().left = out.back().right = kNotDigit;
  row("iban", "Bank account number (IBAN)", "finance", "high", true,
      "[A-Za-z]{2}[0-9]{2}(?:[ ]?[A-Za-z0-9]){11,30}", vIBAN, [](const Features& f) { return f.lettersThenDigits; });
  out.back().find = findIBAN;
  out.back().retry = 64;  // two letters, two digits and 30 units of at most two bytes
  out.back().partial = true;
  // The prefilter allows either a run of 13 digits, for the last alternative, or card groups for
  // the separated forms.
  row("card", "Payment card number", "finance", "high", true,
      "[0-9]{4}[ -][0-9]{6}[ -][0-9]{5}|[0-9]{4}(?:[ -][0-9]{4}){3}(?:[ -][0-9]{3})?|[0-9]{13,}", vCard,
      [](const Features& f) { return f.maxDigitRun >= 13 || f.cardGroups; });
  out.back().find = findCard;
  out.back().retry = 23;
  out.back().left = out.back().right = kNotDigit;
  row("mersis", "Company registry number (MERSIS)", "pii", "medium", true, "[0-9]{16,}", vMERSIS,
      [](const Features& f) { return f.maxDigitRun >= 16; });
  out.back().find = findDigits16;
  out.back().retry = 16;
  out.back().left = out.back().right = kNotDigit;
  row("kep", "Registered e-mail (KEP)", "pii", "medium", false,
      "(?i)[A-Z0-9._%+\\-]+@[A-Z0-9.\\-]*\\.kep\\.tr\\b", vKEP,
      [](const Features& f) { return f.at && f.has("ep.tr"); });
  // In any letter case: U+017F and U+212A fold to s and k, so bytes outside
  // ASCII may belong to a match.
  out.back().pivot = '@';
  out.back().pivotRun = [](unsigned char c) { return emailLocalByte(c) || c >= 0x80; };
  row("bic", "Bank code (SWIFT/BIC)", "finance", "medium", false,
      "\\b[A-Z]{4}[A-Z]{2}[A-Z0-9]{2}(?:[A-Z0-9]{3})?\\b", vBIC,
      [](const Features& f) { return f.mayName(kBICWords) && f.maxUpperRun() >= 6; });
  out.back().retry = 11;
  row("tr_passport", "Turkish passport number", "pii", "medium", false, "\\b[A-Z][0-9]{8}\\b", nullptr,
      [](const Features& f) { return f.maxDigitAfterUpper >= 8; });
  out.back().find = findPassport;
  row("tr_plate", "Turkish number plate", "pii", "low", false,
      "(?i)\\b([0-8][0-9])[ -]?([ABCDEFGHIJKLMNOPRSTUVYZ]{1,3})[ -]?([0-9]{2,5})\\b", vPlate,
      [](const Features& f) { return f.maxDigitRun >= 2 && f.mayName(kPlateWords); });
  out.back().retry = 12;
  row("tr_phone", "Turkish mobile number", "pii", "medium", false,
      "(?:\\+90|0090|\\(0\\)|\\(0|0)[ .\\-]?\\(?5[0-9]{2}\\)?[ .\\-]?[0-9]{3}[ .\\-]?[0-9]{2}[ .\\-]?[0-9]{2}", vPhone,
      [](const Features& f) { return f.phone; });
  out.back().find = findPhone;
  out.back().retry = 20;
  out.back().left = out.back().right = kNotDigit;
  // Unlike the KEP row, the pivot run here is the local-part set alone, without bytes from 0x80
  // up.
  row("email", "Email address", "pii", "low", false, "[A-Za-z0-9._%+\\-]+@[A-Za-z0-9.\\-]+\\.[A-Za-z]{2,24}", vEmail,
      [](const Features& f) { return f.at; });
  out.back().pivot = '@';
  out.back().pivotRun = emailLocalByte;
  out.back().retry = 64;
  out.back().left = kNotEmail;
  row("ip_address", "Public IP address", "pii", "low", false, "[0-9]{1,3}(?:\\.[0-9]{1,3}){3}", vIPv4,
      [](const Features& f) { return f.dottedQuad; });
  out.back().find = findIPv4;
  out.back().retry = 15;
  out.back().left = kNotIP;
  out.back().right = kNotDigit;
  row("classification", "Document classification marking", "pii", "high", false,
      classificationExpr(), phraseValidator(), mayClassify);
  out.back().gate = 0;
}

}  // namespace qvdetect::internal
