// Bank and card data: IBAN, payment card numbers and bank codes.

#include <array>

#include "qvdetect/internal.h"

namespace qvdetect::internal {


namespace {

// Exact IBAN length per country; 0 where the country has no length rule.
const std::array<uint8_t, 26 * 26>& ibanLengths() {
  // Built once on first call; each two-letter code gets its own slot among the 676, and codes not
  // listed stay 0.
  static const auto t = [] {
    std::array<uint8_t, 26 * 26> t{};
    static const struct {
      const char* cc;
      int n;
    } rows[] = {
        {"AD", 24}, {"AE", 23}, {"AL", 28}, {"AT", 20}, {"AZ", 28}, {"BA", 20}, {"BE", 16}, {"BG", 22},
        {"BH", 22}, {"BR", 29}, {"BY", 28}, {"CH", 21}, {"CR", 22}, {"CY", 28}, {"CZ", 24}, {"DE", 22},
        {"DK", 18}, {"DO", 28}, {"EE", 20}, {"EG", 29}, {"ES", 24}, {"FI", 18}, {"FO", 18}, {"FR", 27},
        {"GB", 22}, {"GE", 22}, {"GI", 23}, {"GL", 18}, {"GR", 27}, {"GT", 28}, {"HR", 21}, {"HU", 28},
        {"IE", 22}, {"IL", 23}, {"IQ", 23}, {"IS", 26}, {"IT", 27}, {"JO", 30}, {"KW", 30}, {"KZ", 20},
        {"LB", 28}, {"LC", 32}, {"LI", 21}, {"LT", 20}, {"LU", 20}, {"LV", 21}, {"LY", 25}, {"MC", 27},
        {"MD", 24}, {"ME", 22}, {"MK", 19}, {"MR", 27}, {"MT", 31}, {"MU", 30}, {"NL", 18}, {"NO", 15},
        {"PK", 24}, {"PL", 28}, {"PS", 29}, {"PT", 25}, {"QA", 29}, {"RO", 24}, {"RS", 22}, {"SA", 24},
        {"SC", 31}, {"SE", 24}, {"SI", 19}, {"SK", 24}, {"SM", 27}, {"ST", 25}, {"SV", 28}, {"TL", 23},
        {"TN", 24}, {"TR", 26}, {"UA", 29}, {"VA", 22}, {"VG", 24}, {"XK", 20},
    };
    // The slot is the first letter times 26 plus the second; for example "DE" gives 3*26+4 = 82.
    for (const auto& r : rows) t[(r.cc[0] - 'A') * 26 + (r.cc[1] - 'A')] = uint8_t(r.n);
    return t;
  }();
  return t;
}

// Works out the remainder mod 97 of the number made by moving the first four characters to the end
// and writing each letter as two digits, A or a as 10 up to Z as 35. Returns -1 if any character
// is neither a digit nor a letter. r stays below 97, so 100*r + 35 cannot overflow an int.
int mod97(std::string_view s) {
  int r = 0;
  auto step = [&](unsigned char c) {
    if (isDigit(c)) {
      r = (10 * r + (c - '0')) % 97;
    } else if (isAlpha(c)) {
      r = (100 * r + (lowerASCII(c) - 'a' + 10)) % 97;
    } else {
      return false;
    }
    return true;
  };
  for (size_t i = 4; i < s.size(); i++)
    if (!step(s[i])) return -1;
  // The country code and check digits are fed last, after the rest. The bound keeps an input
  // shorter than four within range.
  for (size_t i = 0; i < 4 && i < s.size(); i++)
    if (!step(s[i])) return -1;
  return r;
}

}  // namespace

// Accepts 15 to 34 characters that start with two letters and two digits. The length must match
// the country's listed length when there is one, and the rearranged number must leave 1 mod 97.
// The country code may be in either letter case.
bool validIBAN(std::string_view s) {
  if (s.size() < 15 || s.size() > 34) return false;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (!isAlpha(b(0)) || !isAlpha(b(1)) || !isDigit(b(2)) || !isDigit(b(3))) return false;
  unsigned a = lowerASCII(b(0)) - 'a', c = lowerASCII(b(1)) - 'a';
  int want = ibanLengths()[a * 26 + c];
  if (want && int(s.size()) != want) return false;
  return mod97(s) == 1;
}

bool vIBAN(std::string_view t, size_t s, size_t e, std::string& v) {
  if (isAlnum(prevByte(t, s))) return false;
  std::string_view m = t.substr(s, e - s);
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (size_t i = 0; i <= m.size(); i++) {
    if (i == m.size() || m[i] == ' ') {
      parts.push_back(m.substr(from, i - from));
      from = i + 1;
    }
  }
  std::string cand;
  // Groups are tried longest first, dropping trailing groups one at a time, so trailing text
  // picked up by the pattern is shed. The first valid prefix wins, uppercased and with its spaces
  // removed.
  for (size_t k = parts.size(); k >= 1; k--) {
    // The candidate built from every group is skipped when the match runs on into a letter or
    // digit, so only a shorter prefix of groups can be accepted then.
    if (k == parts.size() && isAlnum(nextByte(t, e))) continue;
    cand.clear();
    for (size_t i = 0; i < k; i++)
      for (char c : parts[i]) cand.push_back(isLower(static_cast<unsigned char>(c)) ? char(c - 32) : c);
    if (validIBAN(cand)) {
      v = cand;
      return true;
    }
  }
  return false;
}

std::string_view cardBrand(std::string_view d) {
  size_t n = d.size();
  auto lead = [&](size_t k) {
    int x = 0;
    for (size_t i = 0; i < k && i < n; i++) x = x * 10 + (d[i] - '0');
    return x;
  };
  auto in = [](int x, int lo, int hi) { return x >= lo && x <= hi; };
  // The rules are tried in order and the first that fits decides; for example 16 digits starting
  // with 4 return visa before any later rule is checked.
  if ((n == 13 || n == 16 || n == 19) && lead(1) == 4) return "visa";
  if (n == 16 && (in(lead(2), 51, 55) || in(lead(4), 2221, 2720))) return "mastercard";
  if (n == 15 && (lead(2) == 34 || lead(2) == 37)) return "amex";
  if (in(int(n), 16, 19) && lead(4) == 9792) return "troy";
  if (in(int(n), 16, 19) && (lead(4) == 6011 || in(lead(3), 644, 649) || lead(2) == 65)) return "discover";
  if (in(int(n), 16, 19) && in(lead(4), 3528, 3589)) return "jcb";
  if (in(int(n), 14, 19) && (in(lead(3), 300, 305) || lead(4) == 3095 || lead(2) == 36 || in(lead(2), 38, 39)))
    return "diners";
  if (in(int(n), 16, 19) && lead(2) == 62) return "unionpay";
  if (in(int(n), 13, 19) && (lead(2) == 50 || in(lead(2), 56, 58))) return "maestro";
  return "";
}

bool vCard(std::string_view t, size_t s, size_t e, std::string& v) {
  if (isDigit(prevByte(t, s)) || isDigit(nextByte(t, e))) return false;
  std::string d = digitsOnly(t.substr(s, e - s));
  // Accepts only 13 to 19 digits once separators are dropped, and they must pass the Luhn check
  // and fit a brand rule.
  if (d.size() < 13 || d.size() > 19 || !luhn(d) || cardBrand(d).empty()) return false;
  v = std::move(d);
  return true;
}

bool vBIC(std::string_view t, size_t s, size_t e, std::string& v) {
  if (!wordStart(t, s) || !namedNearby(t, s, kBICWords)) return false;
  v.assign(t.substr(s, e - s));
  return true;
}

}  // namespace qvdetect::internal
