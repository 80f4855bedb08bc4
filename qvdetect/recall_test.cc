// Values are found whatever stands around them, and redacted text stays as it
// is when redacted again. The generated texts are the net under any change to
// how the engine searches: fixed seed, and fast.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qvdetect/detect.h"

namespace qvdetect {
namespace {

struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  size_t pick(size_t n) { return size_t(next() % n); }
  template <class T>
  const T& of(const std::vector<T>& v) { return v[pick(v.size())]; }
  std::string digits(size_t n) {
    std::string d;
    for (size_t i = 0; i < n; i++) d.push_back(char('0' + pick(10)));
    return d;
  }
};

// ---- values with correct check digits ----

std::string group(const std::string& s, const std::vector<int>& sizes, char sep) {
  std::string out;
  size_t at = 0;
  for (int n : sizes) {
    if (at >= s.size()) break;
    if (!out.empty()) out.push_back(sep);
    out += s.substr(at, size_t(n));
    at += size_t(n);
  }
  return out;
}

std::string iban(Rng& r) {
  struct Country {
    const char* cc;
    std::string (*bban)(Rng&);
  };
  static const std::vector<Country> countries = {
      {"TR", [](Rng& r) { return r.digits(5) + "0" + r.digits(16); }},
      {"DE", [](Rng& r) { return r.digits(18); }},
      {"GB", [](Rng& r) { return std::string("WEST") + r.digits(14); }},
      {"FR", [](Rng& r) { return r.digits(10) + "R0VWC1I" + r.digits(2) + "X" + r.digits(3); }},
      {"NL", [](Rng& r) { return std::string("ABNA") + r.digits(10); }},
      {"ES", [](Rng& r) { return r.digits(20); }},
      {"IT", [](Rng& r) { return "X" + r.digits(22); }},
      {"NO", [](Rng& r) { return r.digits(11); }},
      {"CH", [](Rng& r) { return r.digits(17); }},
      {"PL", [](Rng& r) { return r.digits(24); }},
  };
  const Country& c = r.of(countries);
  std::string bban = c.bban(r);
  // Check digits: 98 minus the remainder of BBAN + country + "00".
  std::string rearranged = bban + c.cc + "00";
  int rem = 0;
  for (char ch : rearranged) {
    if (ch >= '0' && ch <= '9') rem = (rem * 10 + (ch - '0')) % 97;
    else rem = (rem * 100 + (ch - 'A' + 10)) % 97;
  }
  int check = 98 - rem;
  std::string plain = std::string(c.cc) + char('0' + check / 10) + char('0' + check % 10) + bban;
  if (r.pick(2)) return plain;
  return group(plain, std::vector<int>(9, 4), ' ');
}

char luhnDigit(const std::string& body) {
  int sum = 0;
  bool dbl = true;  // the check digit will be the rightmost
  for (size_t i = body.size(); i-- > 0;) {
    int d = body[i] - '0';
    if (dbl) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    dbl = !dbl;
  }
  return char('0' + (10 - sum % 10) % 10);
}

std::string card(Rng& r) {
  struct Brand {
    const char* prefix;
    size_t length;
  };
  static const std::vector<Brand> brands = {
      {"4", 16}, {"4", 13}, {"4", 19}, {"51", 16}, {"55", 16}, {"2221", 16}, {"2720", 16}, {"34", 15}, {"37", 15},
      {"9792", 16}, {"6011", 16}, {"65", 16}, {"3530", 16}, {"62", 16}, {"36", 14},
  };
  const Brand& b = r.of(brands);
  std::string body = b.prefix + r.digits(b.length - std::char_traits<char>::length(b.prefix) - 1);
  std::string digits = body + luhnDigit(body);
  char sep = " -"[r.pick(2)];
  if (r.pick(3) == 0) return digits;
  if (digits.size() == 16) return group(digits, {4, 4, 4, 4}, sep);
  if (digits.size() == 15) return group(digits, {4, 6, 5}, sep);
  if (digits.size() == 19) return group(digits, {4, 4, 4, 4, 3}, sep);
  return digits;
}

std::string tckn(Rng& r) {
  int d[11];
  do {
    d[0] = 1 + int(r.pick(9));
    for (int i = 1; i < 9; i++) d[i] = int(r.pick(10));
    d[9] = ((7 * (d[0] + d[2] + d[4] + d[6] + d[8]) - (d[1] + d[3] + d[5] + d[7])) % 10 + 10) % 10;
  } while (std::all_of(d + 1, d + 10, [&](int x) { return x == d[0]; }));
  int sum = 0;
  for (int i = 0; i < 10; i++) sum += d[i];
  d[10] = sum % 10;
  std::string s;
  for (int x : d) s.push_back(char('0' + x));
  return s;
}

// ---- neighbourhoods ----

const std::vector<std::string> kNoise = {
    "Order AB12345", "ref TR12", "cd34", "INV-2024-0042", "PO#88812", "REF 2024/118", "X9Y8", "2024-03-15",
    "15.03.2024",    "03/15/2024", "2024", "IBAN", "IBAN:", "card", "kart no", "T.C. kimlik", "thanks", "ödeme",
    "hesap",         "1.250,00 TL", "$1,299.99", "12", "(", ")", "AB12CD", "GB83", "exp 12/30", "CVV 123", "—",
    "Müşteri", "EUR", "#",
};
const std::vector<std::string> kGlue = {" ", " ", ", ", ": ", " - ", "\n", " / ", "; ", " (", ") "};

struct Placed {
  size_t start, end;
  std::string name;
};

// A text of noise and values, with where each value was put.
std::string sentence(Rng& r, std::vector<Placed>& placed) {
  std::string t;
  int pieces = 3 + int(r.pick(8));
  for (int i = 0; i < pieces; i++) {
    if (!t.empty()) t += r.of(kGlue);
    if (r.pick(3) == 0) {
      std::string name, v;
      switch (r.pick(3)) {
        case 0: name = "iban", v = iban(r); break;
        case 1: name = "card", v = card(r); break;
        default: name = "tckn", v = tckn(r); break;
      }
      placed.push_back({t.size(), t.size() + v.size(), name});
      t += v;
    } else {
      t += r.of(kNoise);
    }
  }
  return t;
}

TEST(Recall, ValuesBesideRefusedMatches) {
  struct Case {
    std::string text;
    std::vector<std::string> want;  // the texts of the spans, in order
  } cases[] = {
      // A reference code before the value takes it into a match that is refused.
      {"Order AB12345 IBAN GB82 WEST 1234 5698 7654 32", {"GB82 WEST 1234 5698 7654 32"}},
      {"ref TR12 IBAN TR33 0006 1005 1978 6457 8413 26", {"TR33 0006 1005 1978 6457 8413 26"}},
      {"cd34 IBAN DE89 3704 0044 0532 0130 00", {"DE89 3704 0044 0532 0130 00"}},
      {"Order AB12345 4451-0321-4808-0111, thanks", {"4451-0321-4808-0111"}},
      {"2024 4111 1111 1111 1111", {"4111 1111 1111 1111"}},
      // A following group is taken into the match.
      {"card 4111 1111 1111 1111 4111 1111 1111 1111", {"4111 1111 1111 1111", "4111 1111 1111 1111"}},
      {"4111-1111-1111-1111-5555-5555-5555-4444", {"4111-1111-1111-1111", "5555-5555-5555-4444"}},
      {"GB82WEST12345698765432 DE89370400440532013000", {"GB82WEST12345698765432", "DE89370400440532013000"}},
      {"GB82 WEST 1234 5698 7654 32 AB12CD", {"GB82 WEST 1234 5698 7654 32"}},
      // What stays refused: values glued to more of their kind.
      {"123456789012 and 4111 1111 1111 11112", {}},
      {"XTR330006100519786457841326", {}},
      {"1.2.3.4.5", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& sp : Spans(c.text, Config{})) got.push_back(c.text.substr(size_t(sp.Start), size_t(sp.End - sp.Start)));
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(Recall, GeneratedValuesInNoisyText) {
  Rng r(20261214);
  int values = 0;
  for (int iter = 0; iter < 800; iter++) {
    std::vector<Placed> placed;
    std::string text = sentence(r, placed);
    auto spans = Spans(text, Config{});
    std::map<std::string, std::set<std::string>> distinct;
    for (const auto& p : placed) {
      values++;
      bool found = std::any_of(spans.begin(), spans.end(), [&](const Span& sp) {
        return size_t(sp.Start) == p.start && size_t(sp.End) == p.end && sp.Name == p.name;
      });
      EXPECT_TRUE(found) << p.name << " \"" << text.substr(p.start, p.end - p.start) << "\" in \"" << text << "\"";
      std::string key;
      for (char ch : text.substr(p.start, p.end - p.start))
        if (ch != ' ' && ch != '-') key.push_back(ch);
      distinct[p.name].insert(key);
    }
    // Scanning counts every one of them too.
    auto hits = Scan(text, Config{});
    for (const auto& [name, set] : distinct) {
      auto h = std::find_if(hits.begin(), hits.end(), [&](const Hit& x) { return x.Name == name; });
      ASSERT_NE(h, hits.end()) << name << " in \"" << text << "\"";
      EXPECT_GE(h->Count, int(set.size())) << name << " in \"" << text << "\"";
    }
  }
  EXPECT_GT(values, 1000);
}

// One value of every kind next to the words that let it be found.
const std::vector<std::string> kKinds = {
    "IBAN TR33 0006 1005 1978 6457 8413 26", "kart 4111 1111 1111 1111", "TCKN 10000000146", "VKN 1234567890",
    "MERSIS 0123456789000015", "kep: firma@hs01.kep.tr", "SWIFT DEUTDEFF500", "pasaport U12345678",
    "plaka 34 ABC 123", "tel +90 (532) 123 45 67", "mail bob@example.com", "sunucu 8.8.8.8", "çok gizli",
    "SSN 123-45-6789", "NINO AB123456C", "CF RSSMRA85T10A562S", "DNI 12345678Z", "SIN 046-454-286",
    "CPF 123.456.789-09", "CNPJ 11.222.333/0001-81", "USt DE123456789", "BTW NL123456789B01",
    "AKIA" + std::string("ABCDEFGHIJKLMNOP"), "ghp_" + std::string(36, 'a'), "sk-ant-api03-" + std::string(30, 'b'),
    "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----", "proje Zümrüt", "kod QX-7731",
};

TEST(Recall, SecondRedactionChangesNothing) {
  Config cfg;
  cfg.Keywords = {{"projects", {"zümrüt", "iban", "redacted"}, "high"}};
  cfg.Custom = {{"codes", "QX-[0-9]{4}"}, {"marker letters", "(?i)redacted"}};
  Rng r(7);
  for (int iter = 0; iter < 300; iter++) {
    std::string text;
    int n = 1 + int(r.pick(6));
    for (int i = 0; i < n; i++) {
      if (!text.empty()) text += r.of(kGlue);
      text += r.pick(4) ? r.of(kKinds) : r.of(kNoise);
    }
    auto once = Redact(text, cfg);
    auto twice = Redact(once.Text, cfg);
    EXPECT_EQ(twice.Text, once.Text) << "from \"" << text << "\"";
    EXPECT_FALSE(twice.Changed) << "from \"" << text << "\"";
  }
}

TEST(Recall, MarkersAreNotMatchedAgain) {
  Config cfg;
  cfg.Keywords = {{"kw", {"iban", "access key"}, "high"}};
  cfg.Custom = {{"marker letters", "(?i)redacted"}};
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"IBAN [REDACTED:iban]", {"IBAN"}},
      {"[REDACTED:iban] [REDACTED:AWS access key] [REDACTED:marker letters]", {}},
      // The name in a marker is no bank-code context for what follows it ...
      {"=[REDACTED:iban]&CONCATENATE(A1)", {}},
      // ... but a word after the marker is.
      {"[REDACTED:iban] BIC DEUTDEFF", {"DEUTDEFF"}},
      // A value right next to a marker is still found.
      {"[REDACTED:card]bob@example.com", {"bob@example.com"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& sp : Spans(c.text, cfg)) got.push_back(c.text.substr(size_t(sp.Start), size_t(sp.End - sp.Start)));
    std::sort(got.begin(), got.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.text;
  }
  // Spans keep pointing into the text as given.
  auto spans = Spans("[REDACTED:iban] mail bob@example.com", Config{});
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].Start, 21);
}

}  // namespace
}  // namespace qvdetect
