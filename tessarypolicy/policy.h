#pragma once
// The organisation's policy document: reading it (never failing hard), choosing a
// person's package, and the detector settings it gives.
//
// Parse returns the usable policy together with an optional error. The error is
// absent when the document had no problem; otherwise it names the count and the
// first problem (the policy still holds everything usable), or says the whole
// document was unusable (the policy is then the defaults). Callers log the error
// and use the policy either way.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "qvdetect/detect.h"
#include "tessarypolicy/channel.h"
#include "tessarypolicy/host.h"

namespace tessarypolicy {

struct Event;  // tessarypolicy/decide.h

// An effect rule ("default", "images").
struct Rule {
  std::string Effect = "report";  // one of the seven effects
  std::string Message;            // trimmed; empty leaves the wording to the caller
};

// One site rule. Lists are stored folded (Kinds, Channels, Detectors) or trimmed
// with case kept (Users, Groups); Domains are normalised hosts, never empty.
struct Site {
  std::string Name;
  std::vector<std::string> Domains;
  std::vector<std::string> Kinds;     // empty: every kind
  std::vector<std::string> Channels;  // empty: every channel
  std::string Effect;
  std::vector<std::string> Detectors;  // empty: any finding
  std::string Message;
  std::string StopMessage;  // the message of a halt rule
  std::string Subtitle;
  std::vector<std::string> Users;
  std::vector<std::string> Groups;
  std::string When;  // "always" or empty

  bool Always() const;
  // Name, else the first domain, else empty.
  std::string label() const;
  bool namesChannel(std::string_view channel) const;
  bool namesKind(std::string_view kind) const;
  // The number of labels of the best matching domain, and whether any matched.
  std::pair<int, bool> matchHost(std::string_view host) const;
  bool coversKind(std::string_view kind) const;
  bool coversChannel(std::string_view channel) const;
  bool coversPerson(std::string_view user, const std::vector<std::string>& groups) const;
  bool firesOn(std::string_view kind, std::string_view channel,
               const std::vector<qvdetect::Hit>& hits) const;
};

struct CustomPattern {
  std::string Name;
  std::string Regexp;
};

struct KeywordList {
  std::string Name;
  std::vector<std::string> Words;
  std::string Severity;
};

struct Fingerprint {
  std::vector<std::string> Hashes;  // 64 lower-case hexadecimal digits each
  int Words = 0;                    // 1..8 when the member was read; 0 otherwise
  std::string Label;
};

struct Detectors {
  std::vector<CustomPattern> Custom;  // at most 32
  std::vector<KeywordList> Keywords;  // at most 16
  std::vector<std::string> Enabled;   // folded names
  std::vector<std::string> Whitelist;  // at most 500
  ::tessarypolicy::Fingerprint Fingerprint;
};

struct Package;

struct Assignment {
  std::string User;
  std::string Group;
  std::string Package;  // the package's id
};

struct Policy {
  std::string Mode = "monitor";  // "off", "monitor" or "enforce"
  int64_t MinBytes = 0;
  std::vector<Site> Sites;
  Rule Default;
  Rule Images;
  ::tessarypolicy::Detectors Detectors;
  std::vector<Package> Packages;
  std::vector<Assignment> Assignments;
  std::vector<std::string> Problems;  // never written

  // The policy in force for this person: the package assigned to the user, else
  // to one of the groups, else this policy. Problems stay the base policy's.
  Policy For(std::string_view user, const std::vector<std::string>& groups) const;
  // The detector settings of the detector section (Enabled is not carried).
  qvdetect::Config Config() const;
  bool Watching() const;   // Mode is not "off"
  bool Enforcing() const;  // Mode is "enforce"
  // Whether some site rule names this host (false in mode "off").
  bool Watches(std::string_view host) const;
  // Whether every site named refuses every pasted picture (enforce mode only).
  bool RefusesEveryScreenshot() const;
  // The hosts whose pasted pictures are held until decided (enforce mode only).
  std::vector<std::string> ScreenshotHoldHosts() const;
  // The setting word of the site rule covering the request; empty when none.
  std::string SettingFor(const Event& record) const;
  // Whether the decision for this request could stop it, whatever its content
  // turns out to hold: some content of its kind (a picture's text being what
  // a recogniser read) that Decide, with this policy and this record, blocks
  // or masks. What refuses content it could not examine in time or room asks
  // this first. A few hundred decisions for a large policy: not for a loop.
  bool MayStop(const Event& record) const;
  // Small content with no finding, below MinBytes: allowed before any rule.
  bool Ignores(const Event& record, const std::vector<qvdetect::Hit>& findings) const;
};

struct Package {
  std::string ID;  // never empty
  std::string Name;
  ::tessarypolicy::Policy Policy;  // its own Packages, Assignments, Problems empty
};

struct ParseResult {
  ::tessarypolicy::Policy policy;
  std::optional<base::Error> err;
  // Set when the document is not a policy at all: it is not a JSON object, or
  // its "sites" is not a list, so every site rule would fall and every event go
  // to the default. Says which. The policy and err are as always; a caller
  // keeps the policy it holds (or none) rather than take this one. Any other
  // problem leaves the document a policy, used as read.
  std::optional<base::Error> wrongKind;
};

// Reads a policy document. Never fails: see the header comment.
ParseResult Parse(std::string_view document);

}  // namespace tessarypolicy
