/*
 * Reads a JSON policy document into a Policy, recording each member that cannot be read as a
 * plain-English problem rather than failing. Parse turns the text into a JSON value and hands
 * objects to parsePolicy, which reads mode, size floor, image and default rules, detectors and
 * site rules, then packages and assignments unless nested. A site rule that cannot be read is left
 * out whole; allow rules are refused whenever a restriction list is unreadable or empty after
 * cleaning, since an empty list would widen them to everything.
 */
#include "tessarypolicy/policy.h"

#include <array>

#include "base/json.h"
#include "base/text.h"
#include "tessarypolicy/detectors.h"
#include "tessarypolicy/packages.h"

namespace tessarypolicy {

using base::json::Value;

namespace {

// Includes ignore, which the site matching and screenshot questions treat apart.
constexpr std::array<std::string_view, 7> kEffects = {"allow", "warn", "block", "redact",
                                                      "halt",  "report", "ignore"};

bool knownEffect(std::string_view e) {
  for (auto k : kEffects)
    if (k == e) return true;
  return false;
}

std::string badEffect(const std::string& trimmed) {
  return "its \"effect\" is " + base::Quote(trimmed) +
         ", which is not one of allow, warn, block, redact, halt or report";
}

const std::string kAllowWider = ", so honouring it would let out more than was written";

struct RuleRead {
  Rule rule;
  std::string reason;  // empty when the rule was read
};

RuleRead parseRule(const Value& raw) {
  RuleRead r;
  if (!raw.IsObject() && !raw.IsNull()) {
    r.reason = "it is not an object";
    return r;
  }
  r.rule.Message = optString(raw.FindExact("message")).value_or("");
  auto effect = optString(raw.FindExact("effect"));
  if (!effect) {
    r.reason = "its \"effect\" is not a string";
    return r;
  }
  // An empty effect reads as report for the images and default rules, while parseSite refuses it
  // for a site rule.
  if (effect->empty()) {
    r.rule.Effect = "report";
    return r;
  }
  std::string f = fold(*effect);
  if (!knownEffect(f)) {
    r.reason = badEffect(*effect);
    return r;
  }
  r.rule.Effect = std::move(f);
  return r;
}

// Folds each entry and drops those left empty, so a list of blanks becomes empty.
std::vector<std::string> foldAll(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& s : in)
    if (std::string f = fold(s); !f.empty()) out.push_back(std::move(f));
  return out;
}

// Trims but does not fold, so people match case-sensitively.
std::vector<std::string> trimAll(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& s : in)
    if (auto t = base::TrimSpace(s); !t.empty()) out.emplace_back(t);
  return out;
}

struct SiteRead {
  Site site;
  std::string reason;
};

// Reads fields in a fixed order and stops at the first refusal, so later lists are never read for
// a refused rule.
SiteRead parseSite(const Value& raw) {
  SiteRead r;
  Site& s = r.site;
  if (!raw.IsObject() && !raw.IsNull()) {
    r.reason = "it is not an object";
    return r;
  }
  s.Name = optString(raw.FindExact("name")).value_or("");
  s.Message = optString(raw.FindExact("message")).value_or("");
  s.StopMessage = optString(raw.FindExact("stopMessage")).value_or("");
  s.Subtitle = optString(raw.FindExact("subtitle")).value_or("");

  auto effect = optString(raw.FindExact("effect"));
  if (!effect) {
    r.reason = "its \"effect\" is not a string";
    return r;
  }
  if (effect->empty()) {
    r.reason = "it has no \"effect\", so there is nothing for it to do";
    return r;
  }
  s.Effect = fold(*effect);
  if (!knownEffect(s.Effect)) {
    r.reason = badEffect(*effect);
    return r;
  }
  // allow is the only effect whose unreadable or emptied lists refuse the rule; other effects read
  // them as empty, covering everything.
  const bool allow = s.Effect == "allow";

  auto domains = optStrings(raw.FindExact("domains"));
  if (!domains) {
    r.reason = "its \"domains\" is not a list of strings";
    return r;
  }
  // Domains are normalised here, so matching code compares lower-case bare hosts; blank or
  // unusable entries are dropped.
  for (const auto& d : *domains)
    if (std::string h = NormalizeHost(d); !h.empty()) s.Domains.push_back(std::move(h));
  if (s.Domains.empty()) {
    r.reason = "it lists no usable domain, so it can never match a site";
    return r;
  }

  auto kinds = optStrings(raw.FindExact("kinds"));
  auto detectors = optStrings(raw.FindExact("detectors"));
  if ((!kinds || !detectors) && allow) {
    r.reason = "it is an \"allow\" rule and its \"kinds\" or \"detectors\" is not a list of strings" + kAllowWider;
    return r;
  }
  // value_or makes an unreadable list empty for non-allow rules, which covers every kind or reacts
  // to any finding.
  s.Kinds = foldAll(kinds.value_or(std::vector<std::string>{}));
  s.Detectors = foldAll(detectors.value_or(std::vector<std::string>{}));
  // A written list whose every entry is blank would read as "every kind" or
  // "any finding".
  if (allow && ((kinds && !kinds->empty() && s.Kinds.empty()) || (detectors && !detectors->empty() && s.Detectors.empty()))) {
    r.reason = "it is an \"allow\" rule and its \"kinds\" or \"detectors\" names nothing" + kAllowWider;
    return r;
  }

  // An unreadable person list would widen the rule to everyone; an allow rule
  // must not cover more people than it names.
  auto users = optStrings(raw.FindExact("users"));
  auto groups = optStrings(raw.FindExact("groups"));
  if ((!users || !groups) && allow) {
    r.reason = "it is an \"allow\" rule and its \"users\" or \"groups\" is not a list of strings" + kAllowWider;
    return r;
  }
  s.Users = trimAll(users.value_or(std::vector<std::string>{}));
  s.Groups = trimAll(groups.value_or(std::vector<std::string>{}));
  if (allow && ((users && !users->empty() && s.Users.empty()) || (groups && !groups->empty() && s.Groups.empty()))) {
    r.reason = "it is an \"allow\" rule and its \"users\" or \"groups\" names nobody" + kAllowWider;
    return r;
  }

  auto channels = optStrings(raw.FindExact("channels"));
  if (!channels && allow) {
    r.reason = "it is an \"allow\" rule and its \"channels\" is not a list of strings" + kAllowWider;
    return r;
  }
  // Unknown channel names are dropped rather than refused.
  for (const auto& c : channels.value_or(std::vector<std::string>{}))
    if (std::string f = fold(c); KnownChannel(f)) s.Channels.push_back(std::move(f));
  // A written channel list that keeps nothing would cover every channel.
  if (allow && channels && !channels->empty() && s.Channels.empty()) {
    r.reason = "it is an \"allow\" rule and its \"channels\" names no known channel" + kAllowWider;
    return r;
  }

  auto when = optString(raw.FindExact("when"));
  // When is kept only as "always"; anything else reads as empty.
  if (when && fold(*when) == "always") s.When = "always";
  return r;
}

// Used only in problem text; a missing, non-string or empty name reads as unnamed.
std::string describeSite(const Value& raw) {
  if (raw.IsObject())
    if (const Value* n = raw.Find("name"); n && n->IsString() && !n->text.empty()) return n->text;
  return "unnamed";
}

constexpr std::array<std::string_view, 6> kKindNames = {"null",   "a boolean", "a number",
                                                        "a string", "a list",    "an object"};

// Indexes by the value's type, so this table has to follow the order of the type enum.
std::string_view kindName(const Value& v) { return kKindNames[static_cast<size_t>(v.type)]; }

// The first top-level section of the document whose kind cannot be read at all,
// in a sentence; null reads as an empty section.
std::optional<std::string> wrongSection(const Value& doc) {
  // Only a "sites" that is not a list is told apart: read as it stands, every
  // site rule falls and every event goes to the default, a policy of another
  // kind than the one written. A single value of the wrong kind elsewhere loses
  // that value alone and is an ordinary problem.
  const Value* v = doc.FindExact("sites");
  if (v && !v->IsNull() && !v->IsArray())
    return "the policy's \"sites\" is " + std::string(kindName(*v)) + ", not a list";
  return std::nullopt;
}

}  // namespace

// Members are read independently; a bad one adds a problem and leaves its default in place, so one
// mistake never discards the rest.
Policy parsePolicy(const Value& doc, bool nested) {
  Policy p;
  auto& problems = p.Problems;

  if (const Value* v = doc.FindExact("mode")) {
    auto mode = optString(v);
    if (!mode) {
      problems.push_back("\"mode\" is not a string, so this policy runs in monitor mode and blocks nothing.");
    } else if (std::string f = fold(*mode); f == "enforce" || f == "monitor" || f == "off") {
      p.Mode = f;
    } else {
      problems.push_back("\"mode\" is " + base::Quote(*mode) +
                         ", which is none of \"off\", \"monitor\" or \"enforce\", so this policy runs in monitor "
                         "mode and blocks nothing.");
    }
  }

  // A null minBytes is treated as absent; a negative or non-whole number is a problem.
  if (const Value* v = doc.FindExact("minBytes"); v && !v->IsNull()) {
    auto n = wholeNumber(*v);
    if (!n || *n < 0)
      problems.push_back(
          "\"minBytes\" is not a whole number of bytes, so no size is ignored and everything is scanned.");
    else
      p.MinBytes = *n;
  }

  if (const Value* v = doc.FindExact("images")) {
    auto r = parseRule(*v);
    if (r.reason.empty())
      p.Images = std::move(r.rule);
    else
      problems.push_back("\"images\" could not be read (" + r.reason +
                         "), so pictures are recorded and allowed through.");
  }
  if (const Value* v = doc.FindExact("default")) {
    auto r = parseRule(*v);
    if (r.reason.empty())
      p.Default = std::move(r.rule);
    else
      problems.push_back("\"default\" could not be read (" + r.reason +
                         "), so anything no site rule covers is recorded.");
  }

  if (const Value* v = doc.FindExact("detectors")) p.Detectors = parseDetectors(*v, problems);

  if (const Value* v = doc.FindExact("sites"); v && !v->IsNull()) {
    if (!v->IsArray()) {
      problems.push_back(
          "\"sites\" is not a list, so no site rule in this policy is in force and every event falls to the "
          "default.");
    } else {
      // Site rules are numbered from 1 over every element, refused ones included, and kept rules
      // stay in written order.
      size_t n = 0;
      for (const auto& el : v->items) {
        ++n;
        auto r = parseSite(el);
        if (r.reason.empty())
          p.Sites.push_back(std::move(r.site));
        else
          problems.push_back("Site rule " + std::to_string(n) + " (" + describeSite(el) +
                             ") is not in force: " + r.reason);
      }
    }
  }

  // A package's policy stops here, so packages cannot nest.
  if (nested) return p;
  if (const Value* v = doc.FindExact("packages")) p.Packages = parsePackages(*v, problems);
  if (const Value* v = doc.FindExact("assignments")) p.Assignments = parseAssignments(*v, problems);
  return p;
}

ParseResult Parse(std::string_view document) {
  ParseResult out;
  auto doc = base::json::Parse(document);
  // Text that is not JSON, or JSON other than an object or null, leaves the default policy and
  // sets both err and wrongKind.
  if (!doc || (!doc->IsObject() && !doc->IsNull())) {
    std::string why;
    if (!doc) {
      why = doc.error().What();
      out.wrongKind = base::Error("the policy is not JSON: " + why);
    } else {
      // The reader's own words for an array, kept as they were.
      why = "the document is " + std::string(doc->IsArray() ? "an array" : kindName(*doc)) + ", not an object";
      out.wrongKind = base::Error("the policy is " + std::string(kindName(*doc)) + ", not an object");
    }
    out.err = base::Error(
        "the Tessary AI policy is not a JSON object, so none of it can be enforced and everything will be "
        "recorded instead: " +
        why);
    return out;
  }
  // Null also sets both errors, with its own wording.
  if (doc->IsNull()) {
    out.wrongKind = base::Error("the policy is null, not an object");
    out.err = base::Error(
        "the Tessary AI policy document is null rather than an object, so there are no rules to enforce and "
        "everything will be recorded instead");
    return out;
  }
  out.policy = parsePolicy(*doc, false);
  // wrongKind is set beside the ordinary problems only when sites is not a list; err then also
  // reports that among the problems.
  if (auto why = wrongSection(*doc)) out.wrongKind = base::Error(std::move(*why));
  const auto& problems = out.policy.Problems;
  // err carries the count and the first problem: three problems give "read with 3 problem(s), the
  // first being: " followed by the first one.
  if (!problems.empty())
    out.err = base::Error("the Tessary AI policy was read with " + std::to_string(problems.size()) +
                          " problem(s), the first being: " + problems.front());
  return out;
}

// Any mode other than "off", including an empty one, counts as watching.
bool Policy::Watching() const { return Mode != "off"; }
bool Policy::Enforcing() const { return Mode == "enforce"; }

}  // namespace tessarypolicy
