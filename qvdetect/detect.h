#pragma once
// The detection engine: finds sensitive values in a text (personal, finance and
// government identifiers, VAT numbers, secret tokens, phrase lists, custom
// patterns and exact-data fingerprints), lists where they lie and takes them out.
//
// Every operation is pure and safe from any number of threads. The built-in table
// is built once (on first use, or by Init at start-up) and is read-only after.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qvdetect {

// A custom pattern: an RE2 expression.
struct Custom {
  std::string Name;
  std::string Regexp;
};

// A phrase list.
struct KeywordSet {
  std::string Name;
  std::vector<std::string> Words;
  std::string Severity;
};

// The detector settings of one call.
struct Config {
  std::vector<std::string> Enabled;  // built-in detector names; empty means all
  std::vector<qvdetect::Custom> Custom;
  std::vector<KeywordSet> Keywords;
  std::vector<std::string> Whitelist;     // exact matched texts that are never findings
  std::vector<std::string> Fingerprints;  // SHA-256, 64 hexadecimal digits each
  int FingerprintWords = 0;               // shingle length, clamped to 1..8
  std::string FingerprintLabel;           // carried for callers; the engine ignores it
};

// One detector's finding in a scan.
struct Hit {
  std::string Name;      // detector name
  std::string Kind;      // "pii", "finance", "secret", "custom" or "fingerprint"
  std::string Severity;  // "low", "medium" or "high"
  int Count = 0;         // distinct values found, 1 to 100

  bool operator==(const Hit&) const = default;
};

// Where one finding lies: byte offsets [Start, End).
struct Span {
  int Start = 0;
  int End = 0;
  std::string Name;

  bool operator==(const Span&) const = default;
};

// The public description of a built-in detector.
struct Pattern {
  std::string Name;
  std::string Label;
  std::string Kind;
  std::string Severity;
  bool Checked = false;  // a checksum or structure test proves its values

  bool operator==(const Pattern&) const = default;
};

// The result of Redact.
struct Redaction {
  std::string Text;        // the text with each found value replaced by "[REDACTED:<name>]"
  std::vector<Hit> Hits;   // what Scan gives for the same text and configuration
  bool Changed = false;    // whether anything was replaced
};

// Builds the built-in table and the shared expressions now. Optional: every
// other operation builds them on first use; call it at start-up so that no
// decision pays for it.
void Init();

// One hit per detector that found a value: built-ins in table order, then custom
// patterns, then phrase lists (configuration order), then at most one
// fingerprint hit.
std::vector<Hit> Scan(std::string_view text, const Config& cfg);

// A configuration compiled ahead of its scans, so that no scan waits for it.
// Immutable; shared by any number of threads.
struct Prepared;
// Compiles cfg (custom patterns, phrase lists, whitelist, fingerprints). Callers
// asking at the same time for the same configuration share one compile.
std::shared_ptr<const Prepared> Prepare(const Config& cfg);
// The same as Scan(text, cfg) for the configuration p was prepared from.
std::vector<Hit> Scan(std::string_view text, const Prepared& p);

// Whether a custom pattern's expression, trimmed, compiles within the memory one
// pattern may use (an expression with the any-byte escape \C does not). Scan
// leaves out a pattern that does not, as it does an empty or over-long one.
bool Compiles(std::string_view regexp);

// The built-in detectors in table order (118 entries).
const std::vector<Pattern>& Patterns();

// Whether the built-in detector of that exact name is proven by a checksum or
// structure test; false for an unknown name.
bool Checked(std::string_view name);

// Display words of a detector name; the name itself when it is unknown.
std::string Label(std::string_view name);

// The severity word of the first hit with the highest rank ("low" < "medium" <
// "high"); "" when none ranks.
std::string Worst(const std::vector<Hit>& hits);

// Where the found values lie, sorted by Start. Whitelisted values are included.
std::vector<Span> Spans(std::string_view text, const Config& cfg);

// The text with every found value replaced by its marker.
Redaction Redact(std::string_view text, const Config& cfg);

// Scan and Redact for a text of any length, such as a file's: Scan and Redact
// look at most at 262144 bytes of a text (its head and tail when it is
// longer); these search all of it, in consecutive windows of at most that
// many bytes that overlap by 32768, so that a value lying across a cut is
// whole in the window that counts it. Distinct values are counted over the
// whole text. stop, when given, is asked before each window after the first;
// when it says yes the search ends there and Whole is false.
struct WholeScan {
  std::vector<Hit> Hits;
  bool Whole = true;    // every window was searched
  size_t Searched = 0;  // bytes from the start of the text that were searched
};
WholeScan ScanWhole(std::string_view text, const Config& cfg, const std::function<bool()>& stop = nullptr);

struct WholeRedaction {
  Redaction R;       // Text, Hits and Changed as Redact gives them
  bool Whole = true;  // when false, R is not to be used: part of the text was not searched
};
WholeRedaction RedactWhole(std::string_view text, const Config& cfg, const std::function<bool()>& stop = nullptr);

}  // namespace qvdetect
