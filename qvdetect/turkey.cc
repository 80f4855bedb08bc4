// Turkish identifiers: national id, tax number, company registry number,
// registered e-mail, number plate and mobile number.

#include "qvdetect/internal.h"

namespace qvdetect::internal {


bool validTCKN(std::string_view s) {
  if (s.size() != 11) return false;
  int d[11];
  for (int i = 0; i < 11; i++) {
    if (!isDigit(static_cast<unsigned char>(s[i]))) return false;
    d[i] = s[i] - '0';
  }
  if (d[0] == 0) return false;
  bool same = true;
  for (int i = 1; i < 10; i++) same = same && d[i] == d[0];
  if (same) return false;
  int odd = d[0] + d[2] + d[4] + d[6] + d[8];
  int even = d[1] + d[3] + d[5] + d[7];
  int c10 = ((7 * odd - even) % 10 + 10) % 10;
  if (d[9] != c10) return false;
  int sum = 0;
  for (int i = 0; i < 10; i++) sum += d[i];
  return d[10] == sum % 10;
}

bool validVKN(std::string_view s) {
  if (s.size() != 10) return false;
  int d[10];
  bool zeros = true;
  for (int i = 0; i < 10; i++) {
    if (!isDigit(static_cast<unsigned char>(s[i]))) return false;
    d[i] = s[i] - '0';
    if (i < 9 && d[i] != 0) zeros = false;
  }
  if (zeros) return false;
  int sum = 0;
  for (int i = 1; i <= 9; i++) {
    int t = (d[i - 1] + 10 - i) % 10;
    if (t == 0) continue;
    int term = (t * (1 << (10 - i))) % 9;
    sum += term == 0 ? 9 : term;
  }
  return d[9] == (10 - sum % 10) % 10;
}

bool vTCKN(std::string_view t, size_t s, size_t e, std::string& v) {
  // The expression takes whole digit runs; a number glued to further digits
  // is not an identity number, also where a search looks inside a run.
  if (!validTCKN(t.substr(s, e - s)) || touchesDigit(t, s, e)) return false;
  v.assign(t.substr(s, e - s));
  return true;
}

bool vVKN(std::string_view t, size_t s, size_t e, std::string& v) {
  if (!validVKN(t.substr(s, e - s)) || touchesDigit(t, s, e)) return false;
  v.assign(t.substr(s, e - s));
  return true;
}

bool vMERSIS(std::string_view t, size_t s, size_t e, std::string& v) {
  if (e - s != 16) return false;
  for (size_t i = s; i < e; i++)
    if (!isDigit(static_cast<unsigned char>(t[i]))) return false;
  if (!validVKN(t.substr(s, 10)) || touchesDigit(t, s, e)) return false;
  v.assign(t.substr(s, e - s));
  return true;
}

bool vKEP(std::string_view t, size_t s, size_t e, std::string& v) {
  v = lowerUnicode(t.substr(s, e - s));
  return true;
}

bool vPlate(std::string_view t, size_t s, size_t e, std::string& v) {
  if (!wordStart(t, s)) return false;
  std::string up = upperUnicode(t.substr(s, e - s));
  if (up.size() < 2 || !isDigit(up[0]) || !isDigit(up[1])) return false;
  int province = (up[0] - '0') * 10 + (up[1] - '0');
  if (province < 1 || province > 81) return false;
  int letters = 0, digits = 0;
  for (size_t i = 2; i < up.size(); i++) {
    unsigned char c = up[i];
    if (isAlpha(c)) letters++;
    else if (isDigit(c)) digits++;
  }
  bool shape = (letters == 1 && (digits == 4 || digits == 5)) || (letters == 2 && (digits == 3 || digits == 4)) ||
               (letters == 3 && (digits == 2 || digits == 3));
  if (!shape) return false;
  size_t k = up.size();
  while (k > 0 && isDigit(up[k - 1])) k--;
  std::string_view last = std::string_view(up).substr(k);
  while (!last.empty() && last.front() == '0') last.remove_prefix(1);
  while (!last.empty() && last.back() == '0') last.remove_suffix(1);
  if (last.empty()) return false;
  if (!namedNearby(t, s, kPlateWords)) return false;
  v.clear();
  bool gap = false;
  for (char c : up) {
    if (c == '-' || c == ' ') {
      gap = !v.empty();
      continue;
    }
    if (gap) v.push_back(' ');
    gap = false;
    v.push_back(c);
  }
  return true;
}

bool vPhone(std::string_view t, size_t s, size_t e, std::string& v) {
  if (touchesDigit(t, s, e)) return false;
  std::string d = digitsOnly(t.substr(s, e - s));
  std::string_view n = d;
  if (n.size() == 14 && n.starts_with("0090")) n.remove_prefix(4);
  else if (n.size() == 12 && n.starts_with("90")) n.remove_prefix(2);
  if (n.size() == 11 && n.front() == '0') n.remove_prefix(1);
  if (n.size() != 10 || n.front() != '5') return false;
  v.assign(n);
  return true;
}

}  // namespace qvdetect::internal
