#include "qvocr/words.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

namespace qvocr {

const qvdetect::Config& everyDetector() {
  static const qvdetect::Config cfg;
  return cfg;
}

namespace {

// The letters and digits a word ends in: a token's prefix before its "_"
// is a short run of them ("ghp", "sk live").
bool shortTail(const std::string& t) {
  size_t tail = 0;
  while (tail < t.size() && std::isalnum(static_cast<unsigned char>(t[t.size() - 1 - tail]))) tail++;
  return tail >= 1 && tail <= 6;
}

// Whether words from[0..n) joined by "_" where they may be (after a short
// run of letters and digits) hold a token they do not hold apart.
bool joinMakesToken(const std::vector<Word>& words, const size_t* from, size_t n) {
  std::string text, joined;
  for (size_t k = 0; k < n; k++) {
    const std::string& t = words[from[k]].Text;
    if (k > 0) {
      text += ' ';
      joined += shortTail(words[from[k - 1]].Text) ? '_' : ' ';
    }
    text += t;
    joined += t;
  }
  if (joined == text) return false;
  std::map<std::string, int> had;
  for (const auto& h : qvdetect::Scan(text, everyDetector()))
    if (h.Kind == "secret") had[h.Name] += h.Count;
  for (const auto& h : qvdetect::Scan(joined, everyDetector()))
    if (h.Kind == "secret" && h.Count > had[h.Name]) return true;
  return false;
}

}  // namespace

bool splitToken(const std::vector<Word>& words, const std::vector<size_t>& on) {
  return joinMakesToken(words, on.data(), on.size());
}

void joinSplit(std::vector<Word>& words, std::vector<int>& conf, std::vector<size_t> on, std::vector<bool>& gone) {
  for (bool more = true; more;) {
    more = false;
    // A token's prefix and its body (two words), or "sk live" and its body.
    for (size_t n = 2; n <= 4 && !more; n++)
      for (size_t k = 0; k + n <= on.size() && !more; k++) {
        bool gaps = true;
        for (size_t j = k; j + 1 < k + n; j++) gaps = gaps && shortTail(words[on[j]].Text);
        if (!gaps || !joinMakesToken(words, on.data() + k, n)) continue;
        Word& w = words[on[k]];
        int sure = on[k] < conf.size() ? conf[on[k]] : -1;
        for (size_t j = k + 1; j < k + n; j++) {
          const Word& o = words[on[j]];
          w.Text += (shortTail(words[on[j - 1]].Text) ? "_" : " ") + o.Text;
          w.Rect = {std::min(w.Rect.MinX, o.Rect.MinX), std::min(w.Rect.MinY, o.Rect.MinY),
                    std::max(w.Rect.MaxX, o.Rect.MaxX), std::max(w.Rect.MaxY, o.Rect.MaxY)};
          const int c = on[j] < conf.size() ? conf[on[j]] : -1;
          sure = sure < 0 || c < 0 ? -1 : std::min(sure, c);
          gone[on[j]] = true;
        }
        if (on[k] < conf.size()) conf[on[k]] = sure;
        on.erase(on.begin() + static_cast<ptrdiff_t>(k) + 1, on.begin() + static_cast<ptrdiff_t>(k + n));
        more = true;
      }
  }
}

}  // namespace qvocr
