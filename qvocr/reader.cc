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
bool isLetterOfTable(char c) { return lookalikes.digit[static_cast<unsigned char>(c)] != 0; }
bool isDigitish(char c) { return isDigit(c) || isLetterOfTable(c); }

std::string digitsOnly(std::string_view s) {
  std::string out;
  for (char c : s)
    if (isDigit(c)) out += c;
  return out;
}

}  // namespace

std::string collapseDigits(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  size_t i = 0, n = t.size();
  while (i < n) {
    if (!isDigitish(t[i])) {
      out += t[i++];
      continue;
    }
    size_t j = i, count = 1;
    while (j + 2 < n && t[j + 1] == ' ' && isDigitish(t[j + 2])) {
      j += 2;
      count++;
    }
    if (count >= 6) {
      for (size_t k = i; k <= j; k += 2) out += t[k];
      i = j + 1;
    } else {
      out += t[i++];
    }
  }
  return out;
}

std::vector<std::string> candidateRuns(std::string_view t) {
  std::vector<std::string> runs;
  auto inRun = [](char c) { return isDigitish(c) || (c >= 'A' && c <= 'Z') || c == ' ' || c == '-'; };
  size_t i = 0;
  while (i < t.size() && runs.size() < 64) {
    if (!inRun(t[i])) {
      i++;
      continue;
    }
    size_t j = i;
    while (j < t.size() && inRun(t[j])) j++;
    auto run = base::TrimSpace(t.substr(i, j - i));
    if (run.size() >= 11 && run.size() <= 40) runs.emplace_back(run);
    i = j;
  }
  return runs;
}

bool validAny(std::string_view text) {
  static const qvdetect::Config cfg = [] {
    qvdetect::Config c;
    c.Enabled = {"tckn", "iban", "card"};
    return c;
  }();
  for (const auto& h : qvdetect::Scan(text, cfg))
    if (qvdetect::Checked(h.Name)) return true;
  return false;
}

std::optional<std::string> rescue(std::string_view run) {
  int counted = 0, digits = 0;
  for (char c : run) {
    if (c == ' ' || c == '-') continue;
    counted++;
    if (isDigit(c)) digits++;
  }
  double share = counted == 0 ? 0 : static_cast<double>(digits) / counted;
  if (share < 0.8) return std::nullopt;
  if (validAny(run)) return std::nullopt;
  // A group space lost or misplaced ("4111 111111111111") hides a card from
  // every expression; the run closed up is proven by its checksum or not.
  // Closed up from a word of the run on, the last such word first, so a
  // leading word ("TR") stays out of the value; not when closing
  // single-spaced digits already shows it.
  if (!validAny(collapseDigits(run))) {
    for (size_t from = run.size(); from-- > 0;) {
      if (from > 0 && run[from - 1] != ' ') continue;
      std::string closed;
      for (char c : run.substr(from))
        if (c != ' ' && c != '-') closed += c;
      if (closed.size() != run.size() - from && validAny(closed)) return closed;
    }
  }
  std::vector<size_t> letters;
  for (size_t i = 0; i < run.size(); i++)
    if (isLetterOfTable(run[i])) letters.push_back(i);
  if (letters.empty() || letters.size() > 8) return std::nullopt;
  for (int k = 1; k <= 2; k++) {
    std::vector<std::string> valid;
    int tries = 0;
    auto tryReading = [&](std::initializer_list<size_t> chosen) {
      std::string r(run);
      for (size_t i : chosen) r[letters[i]] = lookalikes.digit[static_cast<unsigned char>(r[letters[i]])];
      tries++;
      if (validAny(r)) valid.push_back(std::move(r));
    };
    if (k == 1) {
      for (size_t a = 0; a < letters.size() && tries < 9; a++) tryReading({a});
    } else {
      for (size_t a = 0; a < letters.size() && tries < 9; a++)
        for (size_t b = a + 1; b < letters.size() && tries < 9; b++) tryReading({a, b});
    }
    if (valid.empty()) continue;
    std::string d = digitsOnly(valid[0]);
    for (const auto& v : valid)
      if (digitsOnly(v) != d) return std::nullopt;
    return valid[0];
  }
  return std::nullopt;
}

std::string Repair(std::string_view text) {
  if (text.empty()) return {};
  std::string out = collapseDigits(text);
  for (const auto& run : candidateRuns(text)) {
    if (auto r = rescue(run)) {
      out += '\n';
      out += *r;
    }
  }
  return out;
}

bool Reader::Accept(const std::string& mime, int64_t size) const {
  if (!Engine) return false;
  if (size < 1 || size > 8388608) return false;
  std::string m = base::ToLowerASCII(base::TrimSpace(mime));
  return m.empty() || m == "image/png" || m == "image/jpeg" || m == "image/jpg" || m == "image/gif" ||
         m == "image/bmp";
}

void Reader::remember(const std::string& hash, std::vector<Word> w) {
  for (auto it = kept.begin(); it != kept.end(); ++it)
    if (it->hash == hash) {
      keptWords -= it->words.size();
      kept.erase(it);
      break;
    }
  keptWords += w.size();
  kept.push_back({hash, std::move(w)});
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
  auto recognise = [&](const Prepared& pic, bool keep) -> std::optional<std::string> {
    if (auto* boxed = dynamic_cast<Boxed*>(Engine.get())) {
      auto ws = boxed->Words(ctx, pic);
      if (!ws) return std::nullopt;
      std::string t = Join(*ws).Text;
      if (keep) remember(base::SHA256(data), std::move(*ws));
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
