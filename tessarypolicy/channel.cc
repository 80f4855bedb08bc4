/*
 * Sorts a request into one of eight channels from its kind and signals, and gives each channel its
 * plain words and the effects it can carry out. It also keeps the known signal names. Every
 * incoming word is passed through fold first, so lookups ignore case and surrounding space. Any
 * channel word not in the table falls back to the last row, "other".
 */
#include "tessarypolicy/channel.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace tessarypolicy {

namespace {

struct ChannelRow {
  std::string_view name;
  std::string_view words;
  std::vector<std::string_view> effects;
};

// Built once, on the first call. rowOf returns back() for unknown words, so "other" must stay the
// last row.
const std::vector<ChannelRow>& channelTable() {
  static const std::vector<ChannelRow> rows = {
      {"paste", "copy paste", {"allow", "warn", "redact", "block"}},
      {"typing", "typing", {"allow", "warn", "redact", "block"}},
      {"document", "documents", {"allow", "warn", "redact", "block"}},
      {"screenshot", "screenshots", {"allow", "warn", "redact", "block"}},
      {"dictation", "dictation", {"allow", "warn", "redact", "block"}},
      {"voice", "voice chat", {"allow", "block"}},
      {"library", "the assistant's library", {"allow"}},
      {"other", "other", {"allow", "warn", "redact", "block"}},
  };
  return rows;
}

// " Paste " folds to "paste" and finds its row. "fax" finds no row, so it gets the "other" row.
const ChannelRow& rowOf(std::string_view channel) {
  std::string c = fold(channel);
  for (const auto& r : channelTable())
    if (r.name == c) return r;
  return channelTable().back();  // "other"
}

// KnownSignals compares folded signals against these names, so each entry must stay lower-case
// with no surrounding space.
constexpr std::array<std::string_view, 21> kSignals = {
    "ocr",          "call",           "text",         "image",       "pasted",
    "unread",       "library",        "checksum",     "filename",    "dictation",
    "from_user",    "truncated",      "incomplete",   "scan_began",  "scan_ended",
    "over_budget",  "corroborated",   "not_stoppable", "from_assistant", "personal_account",
    "corporate_account"};

}  // namespace

std::string fold(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

// All flags are gathered before any is tested, so the order of the signals never matters. Signals
// outrank the kind: kind "upload" with signal "image" gives "screenshot", not "document".
std::string ChannelOf(std::string_view kind, const std::vector<std::string>& signals) {
  bool library = false, image = false, call = false, dictation = false, pasted = false;
  for (const auto& s : signals) {
    std::string f = fold(s);
    library |= f == "library";
    image |= f == "image";
    call |= f == "call";
    dictation |= f == "dictation";
    pasted |= f == "pasted";
  }
  if (library) return "library";
  if (image) return "screenshot";
  if (call) return "voice";
  if (dictation) return "dictation";
  if (pasted) return "paste";
  std::string k = fold(kind);
  if (k == "drop" || k == "upload") return "document";
  if (k == "send" || k == "type") return "typing";
  if (k == "paste") return "paste";
  if (k == "voice") return "voice";
  return "other";
}

std::string DescribeChannel(std::string_view channel) { return std::string(rowOf(channel).words); }

// Copies the row's views into owned strings, so callers never alias the static table.
std::vector<std::string> EffectsFor(std::string_view channel) {
  const auto& r = rowOf(channel);
  return std::vector<std::string>(r.effects.begin(), r.effects.end());
}

bool KnownChannel(std::string_view channel) {
  std::string c = fold(channel);
  for (const auto& r : channelTable())
    if (r.name == c) return true;
  return false;
}

// Unknown names are dropped and duplicates are checked after folding. {"OCR", " ocr", "x"} gives
// {"ocr"}.
std::vector<std::string> KnownSignals(const std::vector<std::string>& signals) {
  std::vector<std::string> out;
  for (const auto& s : signals) {
    std::string f = fold(s);
    if (std::find(kSignals.begin(), kSignals.end(), f) == kSignals.end()) continue;
    if (std::find(out.begin(), out.end(), f) != out.end()) continue;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace tessarypolicy
