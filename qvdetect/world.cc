// Rows 14-48: government identifiers of other countries and VAT numbers.

#include "qvdetect/internal.h"

namespace qvdetect::internal {

namespace {

bool keep(std::string_view t, size_t s, size_t e, std::string& v) {
  v.assign(t.substr(s, e - s));
  return true;
}

bool vSSN(std::string_view t, size_t s, size_t e, std::string& v) {
  if (!notWordEdges(t, s, e)) return false;
  std::string_view m = t.substr(s, e - s);  // ddd-dd-dddd
  if (m.substr(0, 3) == "000" || m.substr(0, 3) == "666" || m[0] == '9') return false;
  if (m.substr(4, 2) == "00" || m.substr(7, 4) == "0000") return false;
  return keep(t, s, e, v);
}

bool vEdges(std::string_view t, size_t s, size_t e, std::string& v) {
  return notWordEdges(t, s, e) && keep(t, s, e, v);
}

bool vDNI(std::string_view t, size_t s, size_t e, std::string& v) {
  if (!notWordEdges(t, s, e)) return false;
  std::string_view m = t.substr(s, e - s);
  std::string num(m.substr(0, m.size() - 1));
  if (num.empty()) return false;
  if (num[0] == 'X') num[0] = '0';
  else if (num[0] == 'Y') num[0] = '1';
  else if (num[0] == 'Z') num[0] = '2';
  uint64_t n = 0;
  for (char c : num) {
    if (!isDigit(c)) return false;
    n = n * 10 + uint64_t(c - '0');
  }
  static constexpr std::string_view letters = "TRWAGMYFPDXBNJZSQVHLCKE";
  if (m.back() != letters[n % 23]) return false;
  return keep(t, s, e, v);
}

bool vSIN(std::string_view t, size_t s, size_t e, std::string& v) {
  return notWordEdges(t, s, e) && luhn(digitsOnly(t.substr(s, e - s))) && keep(t, s, e, v);
}

bool vCPF(std::string_view t, size_t s, size_t e, std::string& v) {
  if (!notWordEdges(t, s, e)) return false;
  std::string d = digitsOnly(t.substr(s, e - s));
  if (d.size() != 11) return false;
  if (d.find_first_not_of(d[0]) == std::string::npos) return false;
  auto check = [&](int n) {
    int sum = 0;
    for (int i = 1; i <= n; i++) sum += (d[i - 1] - '0') * (n + 2 - i);
    int c = (10 * sum) % 11;
    return c == 10 ? 0 : c;
  };
  if (check(9) != d[9] - '0' || check(10) != d[10] - '0') return false;
  return keep(t, s, e, v);
}

bool vCNPJ(std::string_view t, size_t s, size_t e, std::string& v) {
  if (!notWordEdges(t, s, e)) return false;
  std::string d = digitsOnly(t.substr(s, e - s));
  if (d.size() != 14) return false;
  static const int w1[] = {5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
  static const int w2[] = {6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
  int r1 = 0, r2 = 0;
  for (int i = 0; i < 12; i++) r1 += (d[i] - '0') * w1[i];
  for (int i = 0; i < 13; i++) r2 += (d[i] - '0') * w2[i];
  r1 %= 11;
  r2 %= 11;
  if ((r1 < 2 ? 0 : 11 - r1) != d[12] - '0' || (r2 < 2 ? 0 : 11 - r2) != d[13] - '0') return false;
  return keep(t, s, e, v);
}

bool vVAT(std::string_view t, size_t s, size_t e, std::string& v) {
  return notLeftLetter(t, s) && !isWordByte(nextByte(t, e)) && keep(t, s, e, v);
}

}  // namespace

void governmentIDs(std::vector<Detector>& out) {
  auto row = [&](const char* name, const char* label, std::string_view expr, Validator v, Possible p) {
    Detector d;
    d.pat = Pattern{name, label, "pii", "high", true};
    d.re = mustCompile(expr);
    d.validate = v;
    d.possible = p;
    d.retry = 18;  // the longest of these, a CNPJ
    out.push_back(std::move(d));
  };
  row("us_ssn", "US Social Security number", "[0-9]{3}-[0-9]{2}-[0-9]{4}", vSSN,
      [](const Features& f) { return f.digitDashDigit; });
  out.back().find = findSSN;
  row("uk_nino", "UK National Insurance number", "[ABCEGHJ-PRSTW-Z][ABCEGHJ-NPRSTW-Z][0-9]{6}[A-D]", vEdges,
      [](const Features& f) { return f.maxDigitAfterUpper >= 6; });
  out.back().find = findNINO;
  row("it_codice_fiscale", "Italian tax code", "[A-Z]{6}[0-9]{2}[A-EHLMPR-T][0-9]{2}[A-Z][0-9]{3}[A-Z]", vEdges,
      [](const Features& f) { return f.maxDigitAfterUpper >= 2 && f.maxUpperRun() >= 6; });
  out.back().find = findCodiceFiscale;
  row("es_dni_nie", "Spanish national id", "(?:[0-9]{8}|[XYZ][0-9]{7})[A-Z]", vDNI,
      [](const Features& f) { return f.maxDigitRun >= 7; });
  out.back().find = findDNI;
  row("ca_sin", "Canadian Social Insurance Number", "[0-9]{3}-[0-9]{3}-[0-9]{3}", vSIN,
      [](const Features& f) { return f.digitDashDigit; });
  out.back().find = findSIN;
  row("br_cpf", "Brazilian CPF", "[0-9]{3}\\.[0-9]{3}\\.[0-9]{3}-[0-9]{2}", vCPF,
      [](const Features& f) { return f.digitDotDigit && f.digitDashDigit; });
  out.back().find = findCPF;
  row("br_cnpj", "Brazilian CNPJ", "[0-9]{2}\\.[0-9]{3}\\.[0-9]{3}/[0-9]{4}-[0-9]{2}", vCNPJ,
      [](const Features& f) { return f.digitDotDigit && f.digitSlashDigit && f.digitDashDigit; });
  out.back().find = findCNPJ;
}

void vatNumbers(std::vector<Detector>& out) {
  struct Row {
    const char* name;
    const char* label;
    const char* sev;
    const char* expr;
    const char* prefix;  // the expression's literal start
    int digits;          // fewest digits right after an upper-case letter in any match
  };
  static const Row rows[] = {
      {"vat_at", "Austrian VAT number", "high", "ATU[0-9]{8}", "ATU", 8},
      {"vat_be", "Belgian VAT number", "medium", "BE0[0-9]{9}", "BE0", 10},
      {"vat_bg", "Bulgarian VAT number", "medium", "BG[0-9]{9,10}", "BG", 9},
      {"vat_cy", "Cypriot VAT number", "high", "CY[0-9]{8}[A-Z]", "CY", 8},
      {"vat_cz", "Czech VAT number", "medium", "CZ[0-9]{8,10}", "CZ", 8},
      {"vat_de", "German VAT number", "medium", "DE[0-9]{9}", "DE", 9},
      {"vat_dk", "Danish VAT number", "medium", "DK[0-9]{8}", "DK", 8},
      {"vat_ee", "Estonian VAT number", "medium", "EE[0-9]{9}", "EE", 9},
      {"vat_el", "Greek VAT number", "medium", "EL[0-9]{9}", "EL", 9},
      {"vat_es", "Spanish VAT number", "high", "ES[0-9A-Z][0-9]{7}[0-9A-Z]", "ES", 7},
      {"vat_fi", "Finnish VAT number", "medium", "FI[0-9]{8}", "FI", 8},
      {"vat_fr", "French VAT number", "medium", "FR[0-9A-Z]{2}[0-9]{9}", "FR", 9},
      {"vat_hr", "Croatian VAT number", "medium", "HR[0-9]{11}", "HR", 11},
      {"vat_hu", "Hungarian VAT number", "medium", "HU[0-9]{8}", "HU", 8},
      {"vat_ie", "Irish VAT number", "high", "IE[0-9][0-9A-Z+*][0-9]{5}[A-Z]{1,2}", "IE", 1},
      {"vat_it", "Italian VAT number", "medium", "IT[0-9]{11}", "IT", 11},
      {"vat_lt", "Lithuanian VAT number", "medium", "LT(?:[0-9]{12}|[0-9]{9})", "LT", 9},
      {"vat_lu", "Luxembourg VAT number", "medium", "LU[0-9]{8}", "LU", 8},
      {"vat_lv", "Latvian VAT number", "medium", "LV[0-9]{11}", "LV", 11},
      {"vat_mt", "Maltese VAT number", "medium", "MT[0-9]{8}", "MT", 8},
      {"vat_nl", "Dutch VAT number", "high", "NL[0-9]{9}B[0-9]{2}", "NL", 9},
      {"vat_pl", "Polish VAT number", "medium", "PL[0-9]{10}", "PL", 10},
      {"vat_pt", "Portuguese VAT number", "medium", "PT[0-9]{9}", "PT", 9},
      {"vat_ro", "Romanian VAT number", "medium", "RO[0-9]{2,10}", "RO", 2},
      {"vat_se", "Swedish VAT number", "medium", "SE[0-9]{12}", "SE", 12},
      {"vat_si", "Slovenian VAT number", "medium", "SI[0-9]{8}", "SI", 8},
      {"vat_sk", "Slovak VAT number", "medium", "SK[0-9]{10}", "SK", 10},
      {"vat_gb", "UK VAT number", "medium", "GB(?:[0-9]{12}|[0-9]{9}|GD[0-9]{3}|HA[0-9]{3})", "GB", 3},
  };
  // The prefilter needs the row's prefix and digit count without captures, so
  // each row gets its own function through the index.
  static_assert(sizeof(rows) / sizeof(rows[0]) == 28);
  static const Possible checks[28] = {
#define QV_VAT_CHECK(i) \
  [](const Features& f) { return f.maxDigitAfterUpper >= rows[i].digits && f.has(rows[i].prefix); }
      QV_VAT_CHECK(0),  QV_VAT_CHECK(1),  QV_VAT_CHECK(2),  QV_VAT_CHECK(3),  QV_VAT_CHECK(4),  QV_VAT_CHECK(5),
      QV_VAT_CHECK(6),  QV_VAT_CHECK(7),  QV_VAT_CHECK(8),  QV_VAT_CHECK(9),  QV_VAT_CHECK(10), QV_VAT_CHECK(11),
      QV_VAT_CHECK(12), QV_VAT_CHECK(13), QV_VAT_CHECK(14), QV_VAT_CHECK(15), QV_VAT_CHECK(16), QV_VAT_CHECK(17),
      QV_VAT_CHECK(18), QV_VAT_CHECK(19), QV_VAT_CHECK(20), QV_VAT_CHECK(21), QV_VAT_CHECK(22), QV_VAT_CHECK(23),
      QV_VAT_CHECK(24), QV_VAT_CHECK(25), QV_VAT_CHECK(26), QV_VAT_CHECK(27),
#undef QV_VAT_CHECK
  };
  for (size_t i = 0; i < 28; i++) {
    Detector d;
    d.pat = Pattern{rows[i].name, rows[i].label, "pii", rows[i].sev, false};
    d.re = mustCompile(rows[i].expr);
    d.validate = vVAT;
    d.possible = checks[i];
    d.retry = 14;  // the longest of these rows' matches
    d.left = kNotLetter;
    out.push_back(std::move(d));
  }
}

}  // namespace qvdetect::internal
