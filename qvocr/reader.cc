#include "qvocr/reader.h"

#include <algorithm>

#include "base/text.h"

namespace qvocr {

const base::Error ErrNothingMatched = base::Error::Sentinel("qvocr: nothing in this picture matched");

namespace {

// Letters recognisers misread for digits, each with its one digit.
struct lookalikeTable {
  char digit[256] = {0};
  lookalikeTable() {
    const std::pair<char, const char*> rows[] = {{'0', "OoDQ"}, {'1', "lI|i"}, {'2', "Zz"}, {'5', "Ss"},
                                                 {'6', "Gb"},   {'8', "B"},    {'9', "g"}};
    for (auto& [d, letters] : rows)
      for (const char* c = letters; *c; c++) digit[static_cast<unsigned char>(*c)] = d;
  }
};
const lookalikeTable lookalikes;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// A second digit a look-alike letter is misread for in serif faces; 0 for none.
char serifDigit(char c) { return c == 'S' ? '9' : 0; }
bool isLetterOfTable(char c) { return lookalikes.digit[static_cast<unsigned char>(c)] != 0; }
bool isDigitish(char c) { return isDigit(c) || isLetterOfTable(c); }

std::string digitsOnly(std::string_view s) {
  std::string out;
  for (char c : s)
    if (isDigit(c)) out += c;
  return out;
}

}  // namespace

namespace {

// Text built from another text, with the byte of the other text each of its
// bytes came from (-1 for bytes of its own, the line breaks).
struct mapped {
  std::string text;
  std::vector<int> from;
  void add(char c, int at) {
    text += c;
    from.push_back(at);
  }
};

void collapseInto(std::string_view t, mapped& out) {
  size_t i = 0, n = t.size();
  while (i < n) {
    if (!isDigitish(t[i])) {
      out.add(t[i], static_cast<int>(i));
      i++;
      continue;
    }
    size_t j = i, count = 1;
    while (j + 2 < n && t[j + 1] == ' ' && isDigitish(t[j + 2])) {
      j += 2;
      count++;
    }
    if (count >= 6) {
      for (size_t k = i; k <= j; k += 2) out.add(t[k], static_cast<int>(k));
      i = j + 1;
    } else {
      out.add(t[i], static_cast<int>(i));
      i++;
    }
  }
}

bool inRun(char c) { return isDigitish(c) || (c >= 'A' && c <= 'Z') || c == ' ' || c == '-'; }

// A dot or comma read between two digits of a grouped number ("7654.32" for
// "7654 32").
bool groupBreak(std::string_view t, size_t i) {
  return (t[i] == '.' || t[i] == ',') && i > 0 && i + 1 < t.size() && isDigit(t[i - 1]) && isDigit(t[i + 1]);
}

// The candidate runs as [start, end) byte ranges of the text, trimmed, of 11
// to 40 bytes or (longRuns) of 11 bytes or more: the repair reads values
// where they stand, so a label or a neighbour making a run long does not hide
// one. A dot or comma between digits joins two runs into one; when that makes
// a run too long (a list of numbers), the pieces count on their own.
std::vector<std::pair<size_t, size_t>> runsOf(std::string_view t, bool longRuns) {
  std::vector<std::pair<size_t, size_t>> runs;
  auto keep = [&](size_t a, size_t b) {
    while (a < b && t[a] == ' ') a++;
    while (b > a && t[b - 1] == ' ') b--;
    if (b - a >= 11 && (longRuns || b - a <= 40) && runs.size() < 64) runs.emplace_back(a, b);
  };
  size_t i = 0;
  while (i < t.size() && runs.size() < 64) {
    if (!inRun(t[i])) {
      i++;
      continue;
    }
    size_t j = i;
    bool joined = false;
    while (j < t.size() && (inRun(t[j]) || groupBreak(t, j))) joined |= !inRun(t[j++]);
    size_t a = i, b = j;
    while (a < b && t[a] == ' ') a++;
    while (b > a && t[b - 1] == ' ') b--;
    if (joined && b - a > 40 && !longRuns) {
      for (size_t k = i; k < j;) {
        size_t e = k;
        while (e < j && inRun(t[e])) e++;
        keep(k, e);
        k = e + 1;
      }
    } else {
      keep(i, j);
    }
    i = j;
  }
  return runs;
}

const qvdetect::Config& provenConfig() {
  static const qvdetect::Config cfg = [] {
    qvdetect::Config c;
    c.Enabled = {"tckn", "iban", "card"};
    return c;
  }();
  return cfg;
}

const qvdetect::Config& ibanConfig() {
  static const qvdetect::Config cfg = [] {
    qvdetect::Config c;
    c.Enabled = {"iban"};
    return c;
  }();
  return cfg;
}

bool isCapital(char c) { return c >= 'A' && c <= 'Z'; }

// An IBAN's head: two capital letters of the country and the two check
// digits (one of them may be misread as a look-alike letter).
bool ibanHead(std::string_view w) {
  if (w.size() < 4 || !isCapital(w[0]) || !isCapital(w[1]) || !isDigitish(w[2]) || !isDigitish(w[3])) return false;
  if (!isDigit(w[2]) && !isDigit(w[3])) return false;
  return std::all_of(w.begin(), w.end(), [](char c) { return isCapital(c) || isDigitish(c); });
}

// The readings of one run that a checksum proves, each where it stands in the
// run: words already holding a proven value are left out, and of the rest the
// longest stretch of whole words that gives a proven reading is taken, then
// the words on either side of it are tried on their own. So a label in front
// ("IBAN DEB9 ..."), a proven neighbour ("52761904318 DEB9 ...") or a date
// behind ("... 1111 12/28") no longer keeps a value from being read.
// Proofs the repair of one text may ask for: some tens of milliseconds,
// however the picture was made to read.
constexpr int textProofs = 8192;

class runRescuer {
 public:
  runRescuer(std::string_view run, int base, int& total)
      : src(run), base(base), budget(std::min(160 * static_cast<int>(1 + run.size() / 40), total)), total(total) {
    work.assign(run);
    for (char& c : work)
      if (c == '.' || c == ',') c = ' ';
    for (size_t i = 0; i < work.size();) {
      if (work[i] == ' ') {
        i++;
        continue;
      }
      size_t j = i;
      while (j < work.size() && work[j] != ' ') j++;
      words.push_back({i, j});
      i = j;
    }
  }

  std::vector<mapped> all() {
    // Every value proven here has nine digits or more once read; most runs of
    // a page (capitals, short numbers) have fewer and cost nothing.
    if (std::count_if(src.begin(), src.end(), isDigit) < 9) return {};
    // Proven as the run stands, or once its single-spaced digits are closed
    // up (the repaired text's first line shows those already).
    std::vector<bool> standing(words.size(), false);
    auto stand = [&](size_t from, size_t to) {
      for (size_t w = 0; w < words.size(); w++)
        if (words[w].first < to && from < words[w].second) standing[w] = true;
    };
    for (const auto& s : qvdetect::Spans(src, provenConfig()))
      if (qvdetect::Checked(s.Name)) stand(s.Start, s.End);
    mapped closed;
    collapseInto(src, closed);
    if (closed.text.size() != src.size())
      for (const auto& s : qvdetect::Spans(closed.text, provenConfig()))
        if (qvdetect::Checked(s.Name) && s.Start < s.End)
          stand(closed.from[s.Start], closed.from[s.End - 1] + 1);
    // The groups of an IBAN-shaped run not proven as it stands (a typo in its
    // check digits, a misread letter) are an IBAN or nothing: their digits
    // closed up pass a card's check one time in ten.
    ibanOnly.assign(words.size(), false);
    for (size_t h = 0; h < words.size(); h++) {
      if (standing[h]) continue;
      // The head in one word ("DE42"), or its letters and digits apart ("DE 42").
      size_t next = h + 1;
      if (h + 1 < words.size() && !standing[h + 1] && word(h).size() == 2 && word(h + 1).size() == 2 &&
          ibanHead(std::string(word(h)) + std::string(word(h + 1))))
        next = h + 2;
      else if (!ibanHead(word(h)))
        continue;
      // The account part is at most 30 letters and digits, printed in groups
      // of four, the last one shorter.
      size_t rest = next == h + 2 ? 0 : word(h).size() - 4;
      for (size_t w = h; w < next; w++) ibanOnly[w] = true;
      for (size_t w = next; w < words.size() && !standing[w] && (w == next || word(w - 1).size() >= 4); w++) {
        rest += word(w).size();
        if (rest > 30) break;
        ibanOnly[w] = true;
      }
    }
    for (size_t a = 0; a < words.size();) {
      if (standing[a]) {
        a++;
        continue;
      }
      size_t b = a;
      while (b < words.size() && !standing[b]) b++;
      within(a, b);
      a = b;
    }
    std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<mapped> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
  }

 private:
  std::string_view src;
  int base;
  std::string work;
  std::vector<std::pair<size_t, size_t>> words;
  std::vector<std::pair<size_t, mapped>> found;
  // Words of an IBAN-shaped run, read as nothing but an IBAN.
  std::vector<bool> ibanOnly;
  bool onlyIBAN = false;

  std::string_view word(size_t w) const {
    return std::string_view(work).substr(words[w].first, words[w].second - words[w].first);
  }
  // Proofs asked of the detection engine (a few microseconds each), in
  // proportion to the run's length and within the whole text's allowance: a
  // run of many short digit groups could otherwise ask for thousands.
  int budget;
  int& total;

  bool valid(std::string_view s) {
    if (budget <= 0 || total <= 0) return false;
    budget--;
    total--;
    if (!onlyIBAN) return validAny(s);
    for (const auto& h : qvdetect::Scan(s, ibanConfig()))
      if (qvdetect::Checked(h.Name)) return true;
    return false;
  }

  // Longest stretches first; a stretch of more than 40 bytes (20 words at
  // most) is no value.
  void within(size_t a, size_t b) {
    for (size_t len = std::min<size_t>(b - a, 20); len >= 1; len--)
      for (size_t s = a; s + len <= b; s++) {
        if (budget <= 0 || total <= 0) return;
        size_t from = words[s].first, to = words[s + len - 1].second;
        if (to - from > 40) continue;
        onlyIBAN = std::any_of(ibanOnly.begin() + static_cast<ptrdiff_t>(s),
                               ibanOnly.begin() + static_cast<ptrdiff_t>(s + len), [](bool v) { return v; });
        auto r = stretch(from, to, regrouped(s, s + len, a, b));
        if (!r) continue;
        // Only the words the proven value lies on are taken; the others of
        // the stretch are tried again on their own.
        int lo = -1, hi = -1;
        for (const auto& sp : qvdetect::Spans(r->text, onlyIBAN ? ibanConfig() : provenConfig())) {
          if (!qvdetect::Checked(sp.Name) || sp.Start >= sp.End) continue;
          int l = r->from[sp.Start] - base, h = r->from[sp.End - 1] - base + 1;
          lo = lo < 0 ? l : std::min(lo, l);
          hi = std::max(hi, h);
        }
        size_t s2 = s, e2 = s + len;
        if (lo >= 0) {
          while (s2 < e2 && words[s2].second <= static_cast<size_t>(lo)) s2++;
          while (e2 > s2 && words[e2 - 1].first >= static_cast<size_t>(hi)) e2--;
        }
        if (s2 == e2) continue;
        mapped kept;
        for (size_t i = 0; i < r->text.size(); i++) {
          size_t at = static_cast<size_t>(r->from[i] - base);
          if (at >= words[s2].first && at < words[e2 - 1].second) kept.add(r->text[i], r->from[i]);
        }
        found.emplace_back(words[s2].first, std::move(kept));
        within(a, s2);
        within(e2, b);
        return;
      }
  }

  // Whether the stretch [s, e) of the words [a, b) may be read with its groups
  // moved (dots as breaks, spaces closed up). A card's Luhn digit passes one
  // reading in ten, so only few are tried: in a run of 40 bytes or less, a
  // stretch from either end of the words (the value, then a date or a label
  // beside it); in a longer run (a grid of figures, lines joined), a stretch
  // that no other number touches.
  bool regrouped(size_t s, size_t e, size_t a, size_t b) const {
    if (src.size() <= 40) return s == a || e == b;
    auto number = [&](size_t w) {
      for (size_t k = words[w].first; k < words[w].second; k++)
        if (!isDigit(work[k])) return false;
      return true;
    };
    return (s == 0 || !number(s - 1)) && (e == words.size() || !number(e));
  }

  std::optional<mapped> stretch(size_t from, size_t to, bool regroup) {
    std::string_view w = std::string_view(work).substr(from, to - from);
    if (w.size() < 11) return std::nullopt;
    auto same = [&] {
      mapped m;
      for (size_t k = from; k < to; k++) m.add(work[k], base + static_cast<int>(k));
      return m;
    };
    // Proven once its dots and commas are read as group breaks; the checksum
    // proves it whatever its share of letters (a bank code of letters).
    if (regroup && w != src.substr(from, to - from) && valid(w)) return same();
    // A look-alike letter read for one of an IBAN's check digits, the other
    // read as a digit, is the digit it stands for or, in a serif face, the
    // other digit it is read for (the "9" of "NL94" read "S"): the checksum
    // proves one of them or neither. Letters of a bank code ("INGB") do not
    // count against it, as they do against a run of figures.
    if (onlyIBAN && w.size() >= 4 && isCapital(w[0]) && isCapital(w[1])) {
      for (size_t at : {size_t{2}, size_t{3}}) {
        if (!isLetterOfTable(w[at]) || !isDigit(w[at == 2 ? 3 : 2])) continue;
        for (char d : {lookalikes.digit[static_cast<unsigned char>(w[at])], serifDigit(w[at])}) {
          if (!d) continue;
          mapped r = same();
          r.text[at] = d;
          if (valid(r.text)) return r;
        }
      }
    }
    int counted = 0, digits = 0;
    for (char c : w) {
      if (c == ' ' || c == '-') continue;
      counted++;
      if (isDigit(c)) digits++;
    }
    if (counted == 0 || static_cast<double>(digits) / counted < 0.8) return std::nullopt;
    // A group space lost or misplaced ("4111 111111111111") hides a card from
    // every expression; the stretch closed up is proven by its checksum or not.
    mapped closed;
    for (size_t k = from; k < to; k++)
      if (work[k] != ' ' && work[k] != '-') closed.add(work[k], base + static_cast<int>(k));
    if (regroup && closed.text.size() != w.size() && valid(closed.text)) return closed;
    std::vector<size_t> letters;
    for (size_t k = from; k < to; k++)
      if (isLetterOfTable(work[k])) letters.push_back(k);
    if (letters.empty() || letters.size() > 8) return std::nullopt;
    for (int k = 1; k <= 2; k++) {
      std::vector<mapped> ok;
      int tries = 0;
      auto attempt = [&](std::initializer_list<size_t> chosen) {
        mapped r = same();
        for (size_t i : chosen)
          r.text[letters[i] - from] = lookalikes.digit[static_cast<unsigned char>(work[letters[i]])];
        tries++;
        if (valid(r.text)) ok.push_back(std::move(r));
      };
      if (k == 1) {
        for (size_t a = 0; a < letters.size() && tries < 9; a++) attempt({a});
      } else {
        for (size_t a = 0; a < letters.size() && tries < 9; a++)
          for (size_t b = a + 1; b < letters.size() && tries < 9; b++) attempt({a, b});
      }
      if (ok.empty()) continue;
      std::string d = digitsOnly(ok[0].text);
      for (const auto& v : ok)
        if (digitsOnly(v.text) != d) return std::nullopt;
      return ok[0];
    }
    return std::nullopt;
  }
};

bool emailLocalByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '.' || c == '_' || c == '%' ||
         c == '+' || c == '-';
}
bool domainByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '.' || c == '-';
}
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The address that would stand around a sign of the given length at i of t
// if the sign were its "@": a plausible local part before it, a domain with a
// dot and a suffix of 2 to 24 letters after it. Gives [start, end) of the
// address, or nothing.
std::optional<std::pair<size_t, size_t>> addressAround(std::string_view t, size_t i, size_t sign) {
  size_t a = i;
  while (a > 0 && emailLocalByte(t[a - 1])) a--;
  while (a < i && !(letter(t[a]) || isDigit(t[a]))) a++;  // no leading dot or sign
  size_t e = i + sign;
  while (e < t.size() && domainByte(t[e])) e++;
  while (e > i + sign && (t[e - 1] == '.' || t[e - 1] == '-')) e--;
  std::string_view local = t.substr(a, i - a), domain = t.substr(i + sign, e - i - sign);
  size_t dot = domain.rfind('.');
  if (local.empty() || local.back() == '.' || domain.empty() || !(letter(domain[0]) || isDigit(domain[0])) ||
      dot == std::string_view::npos || domain.find("..") != std::string_view::npos)
    return std::nullopt;
  std::string_view top = domain.substr(dot + 1);
  if (top.size() < 2 || top.size() > 24 || !std::all_of(top.begin(), top.end(), letter)) return std::nullopt;
  return std::make_pair(a, e);
}

// Addresses whose "@" was read as "&" or "©", each written with its "@".
std::vector<mapped> addressesOf(std::string_view t) {
  std::vector<mapped> out;
  for (size_t i = 0; i < t.size() && out.size() < 64; i++) {
    size_t sign = 0;
    if (t[i] == '&') sign = 1;
    else if (t.substr(i, 2) == "\xC2\xA9") sign = 2;
    else continue;
    auto at = addressAround(t, i, sign);
    if (!at) continue;
    auto [a, e] = *at;
    mapped m;
    for (size_t k = a; k < i; k++) m.add(t[k], static_cast<int>(k));
    m.add('@', static_cast<int>(i));
    for (size_t k = i + sign; k < e; k++) m.add(t[k], static_cast<int>(k));
    out.push_back(std::move(m));
    i = e > i ? e - 1 : i;
  }
  return out;
}

}  // namespace

std::string collapseDigits(std::string_view t) {
  mapped m;
  collapseInto(t, m);
  return std::move(m.text);
}

std::vector<std::string> candidateRuns(std::string_view t) {
  std::vector<std::string> runs;
  for (auto [a, b] : runsOf(t, false)) runs.emplace_back(t.substr(a, b - a));
  return runs;
}

bool validAny(std::string_view text) {
  for (const auto& h : qvdetect::Scan(text, provenConfig()))
    if (qvdetect::Checked(h.Name)) return true;
  return false;
}

std::vector<std::string> rescueAll(std::string_view run) {
  std::vector<std::string> out;
  int total = textProofs;
  for (auto& m : runRescuer(run, 0, total).all()) out.push_back(std::move(m.text));
  return out;
}

std::optional<std::string> rescue(std::string_view run) {
  auto all = rescueAll(run);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::string repairMapped(std::string_view text, std::vector<int>& from) {
  int total = textProofs;
  mapped out;
  if (text.empty()) {
    from.clear();
    return {};
  }
  collapseInto(text, out);
  auto line = [&](const mapped& m) {
    out.add('\n', -1);
    out.text += m.text;
    out.from.insert(out.from.end(), m.from.begin(), m.from.end());
  };
  for (auto [a, b] : runsOf(text, true))
    for (const auto& m : runRescuer(text.substr(a, b - a), static_cast<int>(a), total).all()) line(m);
  for (const auto& m : addressesOf(text)) line(m);
  from = std::move(out.from);
  return std::move(out.text);
}

std::string Repair(std::string_view text) {
  std::vector<int> from;
  return repairMapped(text, from);
}

namespace {

// Signs an enlarged reading of small text makes of an "@".
constexpr std::string_view brokenSigns[] = {"(d", "(G", "G"};

// The domain a word ends with ("example.com" of "<ayse(Gexample.com>"): a
// dot and a suffix of 2 to 24 letters, before closing marks; empty when it
// has none or holds an "@" already.
std::string_view domainEnd(std::string_view w) {
  if (w.find('@') != std::string_view::npos) return {};
  while (!w.empty() && std::string_view(">)]},;:'\"").find(w.back()) != std::string_view::npos) w.remove_suffix(1);
  size_t dot = w.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || w.size() - dot - 1 < 2 || w.size() - dot - 1 > 24) return {};
  if (!std::all_of(w.begin() + dot + 1, w.end(), letter)) return {};
  size_t a = dot;
  while (a > 0 && domainByte(w[a - 1])) a--;
  if (a == dot) return {};
  return w.substr(a);
}

// The address a word read again at the picture's own size holds: its local
// part and domain, or nothing.
std::optional<std::pair<std::string_view, std::string_view>> addressIn(std::string_view w) {
  size_t at = w.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto r = addressAround(w, at, 1);
  if (!r) return std::nullopt;
  return std::make_pair(w.substr(r->first, at - r->first), w.substr(at + 1, r->second - at - 1));
}

// The word with a broken sign read as the "@" of an address that the second
// reading shows at the same place (the same local part or the same domain).
std::optional<std::string> mended(std::string_view w, std::string_view local, std::string_view domain) {
  for (auto sign : brokenSigns)
    for (size_t i = w.find(sign); i != std::string_view::npos; i = w.find(sign, i + 1)) {
      auto r = addressAround(w, i, sign.size());
      if (!r) continue;
      std::string m = std::string(w.substr(0, i)) + "@" + std::string(w.substr(i + sign.size()));
      auto a = addressIn(std::string_view(m).substr(r->first));
      if (a && (a->first == local || a->second == domain)) return m;
    }
  return std::nullopt;
}

}  // namespace

base::Result<std::vector<Word>> wordsOf(const base::Context& ctx, Boxed& engine, const Prepared& p,
                                        std::string_view data, bool blue) {
  auto got = engine.Words(ctx, p);
  if (!got || p.Scale <= 1) return got;
  std::vector<Word> words = std::move(*got);
  // Lines of text: bands of inked rows of a line's height (an enlarged
  // picture's lines are under 12 rows; rules, specks and the edges of bubbles
  // are lower than half the lines read, pictures taller), not painted solid,
  // within the rows read.
  std::vector<Prepared::Band> lines;
  const int lowest = std::max(4, lowestLine(p, words));
  for (size_t li = 0; li < p.Rows.size(); li++) {
    const auto& b = p.Rows[li];
    if (b.Y1 - b.Y0 < lowest || b.Y1 - b.Y0 > 36 || solidBand(p, li)) continue;
    if (!p.Within.empty() && std::none_of(p.Within.begin(), p.Within.end(), [&](const Prepared::Band& w) {
          return w.Y0 < b.Y1 && b.Y0 < w.Y1;
        }))
      continue;
    lines.push_back(b);
  }
  auto onLine = [](const Rect& r, const Prepared::Band& b) { return r.MinY < b.Y1 && b.Y0 < r.MaxY; };
  // Lines left out, and words with a domain but no "@" (an address whose
  // sign the enlargement broke, or a domain name).
  std::vector<size_t> dropped, broken;
  for (size_t i = 0; i < lines.size(); i++)
    if (std::none_of(words.begin(), words.end(), [&](const Word& w) { return onLine(w.Rect, lines[i]); }))
      dropped.push_back(i);
  for (size_t i = 0; i < words.size(); i++)
    if (!domainEnd(words[i].Text).empty()) broken.push_back(i);
  // A page of names (links, a file listing) is not read again for them.
  if (broken.size() > 8) broken.clear();
  // Runs of nine digits or more beside the values a checksum proves in them,
  // that no repair proves either (an IBAN's "GB82" read "GBS2"): their words.
  std::vector<std::vector<size_t>> numbers;
  {
    // The words joined, a line break between lines, so a run keeps to one line.
    std::string text;
    std::vector<size_t> starts;
    for (size_t k = 0; k < words.size(); k++) {
      if (k > 0) {
        const Rect &a = words[k - 1].Rect, &b = words[k].Rect;
        text += a.MinY < b.MaxY && b.MinY < a.MaxY ? ' ' : '\n';
      }
      starts.push_back(text.size());
      text += words[k].Text;
    }
    for (auto [a, b] : runsOf(text, true)) {
      std::string_view run = std::string_view(text).substr(a, b - a);
      std::vector<bool> proven(run.size(), false);
      for (const auto& sp : qvdetect::Spans(run, provenConfig()))
        if (qvdetect::Checked(sp.Name))
          for (int k = std::max(sp.Start, 0); k < sp.End && k < static_cast<int>(run.size()); k++) proven[k] = true;
      int loose = 0;
      for (size_t k = 0; k < run.size(); k++) loose += isDigit(run[k]) && !proven[k];
      if (loose < 9 || loose > 40 || !rescueAll(run).empty()) continue;
      std::vector<size_t> in;
      for (size_t k = 0; k < words.size(); k++)
        if (starts[k] < b && a < starts[k] + words[k].Text.size()) in.push_back(k);
      numbers.push_back(std::move(in));
      // A page of figures (a statement, a spreadsheet) is not read again for them.
      if (numbers.size() > 8) {
        numbers.clear();
        break;
      }
    }
  }
  if (dropped.empty() && broken.empty() && numbers.empty()) return words;

  // Each such line is read again on the picture at its own size (as given,
  // when it is light), from the middle of the gap above it to the middle of
  // the gap below.
  auto top = [&](const Prepared::Band& b) { return lineWithGaps(p, b).Y0; };
  auto bottom = [&](const Prepared::Band& b) { return lineWithGaps(p, b).Y1; };
  std::vector<Prepared::Band> again;
  auto add = [&](int y0, int y1) {
    if (!again.empty() && y0 <= again.back().Y1) again.back().Y1 = std::max(again.back().Y1, y1);
    else again.push_back({y0, y1});
  };
  std::vector<Prepared::Band> want;
  for (size_t i : dropped) want.push_back({top(lines[i]), bottom(lines[i])});
  auto around = [&](const Rect& r) {
    want.push_back({std::max(r.MinY - r.Dy() / 2, 0), std::min(r.MaxY + r.Dy() / 2, p.Source.Dy())});
  };
  for (size_t i : broken) around(words[i].Rect);
  for (const auto& n : numbers)
    for (size_t i : n) around(words[i].Rect);
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.Y0 < b.Y0; });
  for (const auto& w : want) add(w.Y0, w.Y1);
  auto q = PrepareEye(data, 1, blue);
  if (!q) return words;
  q->Within = std::move(again);
  q->Seen = p.Seen;
  auto more = engine.Words(ctx, *q);
  // The first reading stands when the second cannot be had.
  if (!more) return words;

  // A word takes the "@" the second reading shows at its place; where the
  // enlargement's sign cannot be told ("yilmazexample.com"), the second
  // reading's word stands in for the words under it.
  std::vector<std::pair<std::vector<Word>, Rect>> standIns;
  for (size_t i : broken) {
    Word& w = words[i];
    for (const auto& m : *more) {
      auto a = m.Rect.Overlaps(w.Rect) ? addressIn(m.Text) : std::nullopt;
      if (!a) continue;
      if (auto fixed = mended(w.Text, a->first, a->second)) {
        w.Text = std::move(*fixed);
        break;
      }
      if (domainEnd(w.Text).ends_with(a->second)) {
        standIns.push_back({{m}, w.Rect});
        break;
      }
    }
  }
  // A number the second reading proves where the first proved none: the
  // words it was read from stand in for the words under them.
  for (const auto& n : numbers) {
    std::vector<Word> near;
    for (const auto& m : *more)
      if (std::any_of(n.begin(), n.end(), [&](size_t i) { return m.Rect.Overlaps(words[i].Rect); }))
        near.push_back(m);
    std::string text;
    std::vector<size_t> owner;
    for (size_t k = 0; k < near.size(); k++) {
      if (!text.empty()) text += ' ', owner.push_back(k);
      text += near[k].Text;
      owner.resize(text.size(), k);
    }
    std::vector<int> from;
    const std::string repaired = repairMapped(text, from);
    std::vector<bool> used(near.size(), false);
    for (const auto& sp : qvdetect::Spans(repaired, provenConfig())) {
      if (!qvdetect::Checked(sp.Name)) continue;
      for (int k = std::max(sp.Start, 0); k < sp.End && k < static_cast<int>(from.size()); k++)
        if (from[k] >= 0) used[owner[from[k]]] = true;
    }
    std::vector<Word> group;
    for (size_t k = 0; k < near.size(); k++)
      if (used[k]) group.push_back(near[k]);
    if (!group.empty()) standIns.push_back({std::move(group), Rect{}});
  }
  // Each word of a group takes the place of the words under it (their middle
  // within it, on its line), or follows the one before it.
  for (const auto& [group, at] : standIns) {
    size_t last = words.size();
    for (const auto& m : group) {
      auto under = [&](const Word& w) {
        int mid = (w.Rect.MinX + w.Rect.MaxX) / 2;
        return w.Rect == at || (m.Rect.MinX <= mid && mid < m.Rect.MaxX && w.Rect.Overlaps(m.Rect));
      };
      size_t pos = static_cast<size_t>(std::find_if(words.begin(), words.end(), under) - words.begin());
      if (pos < words.size()) {
        words.erase(std::remove_if(words.begin() + static_cast<ptrdiff_t>(pos), words.end(), under), words.end());
      } else if (last < words.size()) {
        pos = last + 1;
      } else {
        continue;
      }
      pos = std::min(pos, words.size());
      words.insert(words.begin() + static_cast<ptrdiff_t>(pos), m);
      last = pos;
    }
  }
  // The words of each dropped line go in before the first word below it.
  for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) {
    const auto& b = lines[*it];
    const int y0 = top(b), y1 = bottom(b);
    std::vector<Word> found;
    for (const auto& m : *more) {
      int mid = (m.Rect.MinY + m.Rect.MaxY) / 2;
      if (y0 <= mid && mid < y1) found.push_back(m);
    }
    if (found.empty()) continue;
    auto pos = std::find_if(words.begin(), words.end(), [&](const Word& w) { return w.Rect.MinY >= b.Y1; });
    words.insert(pos, found.begin(), found.end());
  }
  return words;
}

bool Reader::Accept(const std::string& mime, int64_t size) const {
  if (!Engine) return false;
  if (size < 1 || size > 8388608) return false;
  std::string m = base::ToLowerASCII(base::TrimSpace(mime));
  return m.empty() || m == "image/png" || m == "image/jpeg" || m == "image/jpg" || m == "image/gif" ||
         m == "image/bmp";
}

void Reader::remember(const std::string& hash, std::vector<Word> w, std::shared_ptr<Recognised> seen) {
  for (auto it = kept.begin(); it != kept.end(); ++it)
    if (it->hash == hash) {
      keptWords -= it->words.size();
      kept.erase(it);
      break;
    }
  keptWords += w.size();
  kept.push_back({hash, std::move(w), std::move(seen)});
  while (kept.size() > 1 && (kept.size() > RememberPictures || keptWords > RememberWords)) {
    keptWords -= kept.front().words.size();
    kept.pop_front();
  }
}

std::optional<std::vector<Word>> Reader::recall(const std::string& hash) const {
  for (auto it = kept.rbegin(); it != kept.rend(); ++it)
    if (it->hash == hash) return it->words;
  return std::nullopt;
}

std::shared_ptr<Recognised> Reader::recallSeen(const std::string& hash) const {
  for (auto it = kept.rbegin(); it != kept.rend(); ++it)
    if (it->hash == hash) return it->seen;
  return nullptr;
}

Reading Reader::Read(const std::string&, const std::string&, const std::string& data) {
  if (!Engine) return {"", "there is no text recognition on this machine", ErrNoRecogniser};
  // Prepared on the reader's turn: a picture waiting for it holds its bytes
  // only, never its enlarged pixels.
  std::lock_guard lk(mu);
  auto p = Prepare(data);
  if (!p) {
    if (p.error().Is(ErrTooLarge)) return {"", "the picture is larger than this reads", std::nullopt};
    return {"", "this picture could not be decoded, so nothing in it was examined", std::nullopt};
  }
  // The deadline starts once the reader is ours (waiting for it is not counted).
  auto ctx = base::Context::Background().WithTimeout(ReadTimeout);
  // What the recogniser printed for the first frame's files goes with its
  // words, for a masking of the same picture to take.
  auto seen = std::make_shared<Recognised>();
  p->Seen = seen;
  auto recognise = [&](const Prepared& pic, bool keep) -> std::optional<std::string> {
    if (auto* boxed = dynamic_cast<Boxed*>(Engine.get())) {
      // The second look reads the picture itself again: only for its first frame.
      auto ws = keep ? wordsOf(ctx, *boxed, pic, data, false) : boxed->Words(ctx, pic);
      if (!ws) return std::nullopt;
      std::string t = Join(*ws).Text;
      if (keep) remember(base::SHA256(data), std::move(*ws), seen);
      return t;
    }
    auto t = Engine->Text(ctx, pic);
    if (!t) return std::nullopt;
    return std::move(*t);
  };
  bool inverted = p->Inverted, looks = p->LooksLikeText();
  std::string text;
  if (looks) {
    auto t = recognise(*p, true);
    if (!t) return {"", "the picture could not be read on this machine", std::nullopt};
    text = std::move(*t);
  }
  *p = Prepared{};  // the first frame's pixels go before the next frame's come
  // An animated picture is also read as the frame a viewer is left with.
  const char* partly = "only the first frame of this animated picture was read";
  auto shown = PrepareShown(data);
  bool whole = true;
  if (!shown) {
    whole = false;
  } else if (*shown && (*shown)->LooksLikeText()) {
    looks = true;
    auto t = recognise(**shown, false);
    if (!t) {
      whole = false;
    } else if (!base::TrimSpace(*t).empty()) {
      if (!text.empty()) text += '\n';
      text += *t;
    }
  }
  if (!looks) return {"", whole ? "this picture does not look like text, so it was not read" : partly, std::nullopt};
  if (base::TrimSpace(text).empty()) return {"", whole ? "no text was found in this picture" : partly, std::nullopt};
  std::string note;
  if (!whole) note = partly;
  else if (inverted) note = "the picture was light text on a dark ground and was turned over before it was read";
  return {Repair(text), note, std::nullopt};
}

base::Result<std::shared_ptr<Reader>> NewReader(const qvdetect::Config& cfg) {
  auto e = Open();
  if (!e) return base::Fail(ErrNoRecogniser);
  auto r = std::make_shared<Reader>();
  r->Engine = *e;
  r->Detect = cfg;
  return r;
}

}  // namespace qvocr
