/*
 * Reads the "detectors" section of a parsed JSON policy into a Detectors value, and copies that
 * value into the detection engine's configuration. parseDetectors handles custom patterns, phrase
 * lists, enabled names, the whitelist and the fingerprint set one after another. A member that
 * cannot be read adds a message to problems and falls back to its default, but the other members
 * are still read. Lists over their cap keep their first entries and report the cut. Policy::Config
 * then copies the stored fields one by one into a qvdetect::Config.
 */
#include "tessarypolicy/detectors.h"

#include <charconv>

#include "base/text.h"

namespace tessarypolicy {

using base::json::Value;

namespace {

// Caps on list length: once a list reaches its cap, one message is added and the remaining entries
// are dropped.
constexpr size_t kMaxCustom = 32;
constexpr size_t kMaxKeywords = 16;
constexpr size_t kMaxWhitelist = 500;
constexpr size_t kMaxHashes = 5000;

// Fails only when the member is present, non-null and not an array of strings; absent or null sets
// out to an empty list.
bool recordStrings(const Value& obj, std::string_view key, std::vector<std::string>& out) {
  auto list = optStrings(obj.Find(key));
  if (!list) return false;
  out = std::move(*list);
  return true;
}

// Accepts exactly 64 characters, each a digit or a lowercase a-f; uppercase hex fails.
bool isHash(const std::string& h) {
  if (h.size() != 64) return false;
  for (char c : h)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A record element: an object, or null read as an empty one.
bool recordLike(const Value& v) { return v.IsObject() || v.IsNull(); }

}  // namespace

std::optional<std::string> optString(const Value* v) {
  if (!v || v->IsNull()) return std::string();
  if (!v->IsString()) return std::nullopt;
  // Trimmed, whereas recordString and optStrings keep text as written.
  return std::string(base::TrimSpace(v->text));
}

std::optional<std::vector<std::string>> optStrings(const Value* v) {
  std::vector<std::string> out;
  if (!v || v->IsNull()) return out;
  if (!v->IsArray()) return std::nullopt;
  for (const auto& it : v->items) {
    if (!it.IsString()) return std::nullopt;
    out.push_back(it.text);
  }
  return out;
}

bool recordString(const Value& obj, std::string_view key, std::string& out) {
  const Value* v = obj.Find(key);
  // On absent or null, out keeps whatever it held; callers pass fresh strings, so it stays empty.
  if (!v || v->IsNull()) return true;
  if (!v->IsString()) return false;
  out = v->text;
  return true;
}

std::optional<int64_t> wholeNumber(const Value& v) {
  if (!v.IsNumber()) return std::nullopt;
  const std::string& t = v.text;
  int64_t n = 0;
  // The end-pointer check rejects a fraction or exponent: for "12.5", parsing stops at '.'. A
  // leading '+' also fails, and overflow sets a non-zero ec.
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return n;
}

Detectors parseDetectors(const Value& raw, std::vector<std::string>& problems) {
  Detectors d;
  const Value* custom = raw.IsObject() ? raw.Find("custom") : nullptr;
  const Value* keywords = raw.IsObject() ? raw.Find("keywords") : nullptr;
  // The section is rejected as a whole only when it is neither object nor null, or when custom or
  // keywords is present but is not an array.
  bool readable = recordLike(raw) && (!custom || custom->IsNull() || custom->IsArray()) &&
                  (!keywords || keywords->IsNull() || keywords->IsArray());
  if (!readable) {
    problems.push_back(
        "The \"detectors\" section is not an object, so this project is scanning for the built-in patterns only.");
    return d;
  }
  // A null section means every default, with no message.
  if (raw.IsNull()) return d;

  if (custom && custom->IsArray()) {
    size_t n = 0;
    for (const auto& el : custom->items) {
      ++n;
      // The cap is checked before each element, so the message appears only when a 33rd element
      // exists.
      if (d.Custom.size() == kMaxCustom) {
        problems.push_back("Only the first 32 custom patterns are used.");
        break;
      }
      CustomPattern c;
      bool ok = recordLike(el);
      // A null element leaves Regexp empty, so it is reported below like any unreadable pattern.
      if (ok && el.IsObject()) ok = recordString(el, "name", c.Name) && recordString(el, "regexp", c.Regexp);
      // A pattern the detection engine cannot compile (or not within the memory
      // one pattern may use) would be left out of every scan without a word.
      if (!ok || c.Regexp.empty() || !qvdetect::Compiles(c.Regexp)) {
        // n counts every element from 1, rejected ones included, so the number matches the
        // element's position in the JSON array.
        problems.push_back("Custom pattern " + std::to_string(n) + " could not be read and is not being scanned for.");
        continue;
      }
      d.Custom.push_back(std::move(c));
    }
  }

  if (keywords && keywords->IsArray()) {
    size_t n = 0;
    for (const auto& el : keywords->items) {
      ++n;
      if (d.Keywords.size() == kMaxKeywords) {
        problems.push_back("Only the first 16 phrase lists are used.");
        break;
      }
      KeywordList k;
      bool ok = recordLike(el);
      if (ok && el.IsObject())
        ok = recordString(el, "name", k.Name) && recordStrings(el, "words", k.Words) &&
             recordString(el, "severity", k.Severity);
      // A list with no words is rejected even when its other fields read fine.
      if (!ok || k.Words.empty()) {
        problems.push_back("Phrase list " + std::to_string(n) + " could not be read and is not being scanned for.");
        continue;
      }
      d.Keywords.push_back(std::move(k));
    }
  }

  // raw is an object by now, because null and non-object sections returned above; names that fold
  // to empty are dropped.
  if (const Value* enabled = raw.Find("enabled")) {
    auto list = optStrings(enabled);
    if (!list) {
      problems.push_back(
          "The \"enabled\" list could not be read, so every built-in pattern is being scanned for.");
    } else {
      for (const auto& e : *list)
        if (std::string f = fold(e); !f.empty()) d.Enabled.push_back(std::move(f));
    }
  }

  if (const Value* whitelist = raw.Find("whitelist")) {
    auto list = optStrings(whitelist);
    if (!list) {
      problems.push_back(
          "The \"whitelist\" could not be read, so nothing is being treated as allowed and every match is reported.");
    } else {
      for (auto& w : *list) {
        // Empty values are skipped before the cap check, so they do not count toward the 500.
        if (w.empty()) continue;
        if (d.Whitelist.size() == kMaxWhitelist) {
          problems.push_back("Only the first 500 whitelist values are used.");
          break;
        }
        d.Whitelist.push_back(std::move(w));
      }
    }
  }

  if (const Value* fp = raw.Find("fingerprint")) {
    std::vector<std::string> hashes;
    int64_t words = 0;
    std::string label;
    bool ok = recordLike(*fp);
    if (ok && fp->IsObject()) {
      ok = recordStrings(*fp, "hashes", hashes) && recordString(*fp, "label", label);
      // Present and non-null, words must be a whole number, or the whole set is rejected.
      if (const Value* w = fp->Find("words"); ok && w && !w->IsNull()) {
        auto n = wholeNumber(*w);
        if (n) words = *n;
        else ok = false;
      }
    }
    if (!ok) {
      problems.push_back(
          "The exact-data-match set could not be read, so nothing is being matched against your own data.");
    } else {
      for (const auto& h : hashes) {
        std::string f = fold(h);
        // Malformed hashes are dropped without a message and do not count toward the cap.
        if (!isHash(f)) continue;
        if (d.Fingerprint.Hashes.size() == kMaxHashes) {
          problems.push_back("Only the first 5000 fingerprints are used.");
          break;
        }
        d.Fingerprint.Hashes.push_back(std::move(f));
      }
      // Clamped to 1..8: an absent words gives 0, which becomes 1; 20 becomes 8.
      d.Fingerprint.Words = words < 1 ? 1 : words > 8 ? 8 : static_cast<int>(words);
      d.Fingerprint.Label = std::move(label);
    }
  }
  return d;
}

qvdetect::Config Policy::Config() const {
  qvdetect::Config c;
  for (const auto& p : Detectors.Custom) {
    qvdetect::Custom x;
    x.Name = p.Name;
    x.Regexp = p.Regexp;
    c.Custom.push_back(std::move(x));
  }
  for (const auto& k : Detectors.Keywords) {
    qvdetect::KeywordSet x;
    x.Name = k.Name;
    x.Words = k.Words;
    x.Severity = k.Severity;
    c.Keywords.push_back(std::move(x));
  }
  c.Whitelist = Detectors.Whitelist;
  c.Fingerprints = Detectors.Fingerprint.Hashes;
  c.FingerprintWords = Detectors.Fingerprint.Words;
  c.FingerprintLabel = Detectors.Fingerprint.Label;
  return c;
}

}  // namespace tessarypolicy
