#include "tessarypolicy/decide.h"

#include <algorithm>
#include <set>

#include "base/text.h"

namespace tessarypolicy {

namespace {

const char kNoAddress[] = "this page, whose address the browser did not send";
const char kRecognised[] =
    "This was found in text a recogniser read rather than in text the browser handed over, and nothing in it "
    "satisfied a checksum, so it was recorded and nothing was stopped.";

bool acts(std::string_view effect) {
  return effect == "block" || effect == "warn" || effect == "redact" || effect == "halt";
}

// Any word outside the seven effects reads as "report".
std::string effectOr(std::string_view effect) {
  std::string f = fold(effect);
  for (std::string_view e : {"allow", "warn", "block", "redact", "halt", "report", "ignore"})
    if (f == e) return f;
  return "report";
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

void appendSentence(std::string& reason, const std::string& sentence) {
  if (sentence.empty()) return;
  if (!reason.empty()) reason += ' ';
  reason += sentence;
}

std::string withStopSentence(std::string_view effect, std::string reason, std::string_view kind) {
  appendSentence(reason, StopSentence(effect, kind));
  return reason;
}

std::string settingSentence(std::string_view effect, std::string_view when, std::string_view kind) {
  std::string e = fold(effect);
  if (e == "halt") return "The rule stops the answer on a finding.";
  if (e == "warn") return "The rule asks on a finding.";
  if (e == "allow") return "The rule allows this.";
  if (e == "block") {
    if (fold(when) == "always" || fold(kind) == "voice") return "The rule refuses this here, whatever is in it.";
    return "The rule stops on a finding.";
  }
  if (e == "redact") return "The rule masks on a finding.";
  if (e == "report") return "The rule records this.";
  return "";
}

// The words for what a covering rule left out, in "The rules for ... do not cover ...".
std::string actInRuleWords(std::string_view channel, std::string_view kind) {
  std::string c = fold(channel);
  if (!c.empty() && c != "other") return DescribeChannel(c);
  if (fold(kind) == "response") return "the assistant's own answer";
  return "this " + DescribeKind(kind);
}

int confidence(const Event& record, const std::vector<qvdetect::Hit>& findings) {
  if (findings.empty()) return 0;
  int c = record.OCR ? 35 : 90;
  for (const auto& h : findings)
    if (qvdetect::Checked(h.Name)) {
      c += 45;
      break;
    }
  for (const auto& h : findings)
    if (h.Count >= 3) {
      c += 10;
      break;
    }
  return c > 100 ? 100 : c;
}

}  // namespace

std::string Event::Channel() const {
  std::vector<std::string> signals;
  if (Library) signals.push_back("library");
  if (Image) signals.push_back("image");
  if (Call) signals.push_back("call");
  if (Dictation) signals.push_back("dictation");
  if (Pasted) signals.push_back("pasted");
  return ChannelOf(Kind, signals);
}

bool Decision::Blocking() const { return acts(Effect); }

bool haltCanAct(const Event& record) {
  if (fold(record.Kind) == "paste") return false;
  for (const auto& e : EffectsFor(record.Channel()))
    if (e == "halt") return true;
  return false;
}

std::string SettingOf(std::string_view effect, std::string_view when) {
  std::string e = fold(effect);
  if (e == "block") return fold(when) == "always" ? "never" : "block";
  for (std::string_view w : {"halt", "warn", "allow", "ignore", "redact", "report"})
    if (e == w) return e;
  return "";
}

std::string DescribeKind(std::string_view kind) {
  static const std::pair<std::string_view, std::string_view> words[] = {
      {"copy", "copy"},          {"drop", "drop"},         {"send", "message"},
      {"type", "message being typed"}, {"paste", "paste"},   {"print", "print job"},
      {"voice", "voice session"}, {"upload", "upload"},     {"network", "request"},
      {"download", "download"},
  };
  std::string k = fold(kind);
  for (const auto& [name, w] : words)
    if (k == name) return std::string(w);
  return "content";
}

std::string StopSentence(std::string_view effect, std::string_view kind) {
  std::string e = fold(effect);
  if (e == "halt") return "It had already been sent, so the content reached the assistant and only the answer was stopped.";
  if (e == "block") {
    if (fold(kind) == "voice") return "The microphone was never handed over, so nothing was heard.";
    return "It was stopped before it was sent, so nothing in it left this machine.";
  }
  return "";
}

std::vector<std::string> DetectorNames(const std::vector<qvdetect::Hit>& findings) {
  std::vector<std::string> out;
  for (const auto& h : findings)
    if (!h.Name.empty()) out.push_back(h.Name);
  return out;
}

bool Policy::Ignores(const Event& record, const std::vector<qvdetect::Hit>& findings) const {
  return findings.empty() && MinBytes > 0 && record.Bytes > 0 && record.Bytes < MinBytes;
}

std::string Policy::SettingFor(const Event& record) const {
  std::string host = NormalizeHost(record.Host);
  if (host.empty()) host = NormalizeHost(record.URL);
  const Site* s = coveringSite(*this, host, record.Kind, record.Channel(), record.User, record.Groups);
  return s ? SettingOf(s->Effect, s->When) : "";
}

namespace {

// One content judged one way: the whole of Decide for a record whose text is
// all of one sort. listed, when given, is what the decision names (detectors,
// severity and the names in its reason) where that is more than what it
// judges: the rest of an upload it is chosen for.
Decision decideOne(const Policy& policy, const Event& record, const std::vector<qvdetect::Hit>& findings,
                   const std::vector<qvdetect::Hit>* listed = nullptr) {
  std::string host = NormalizeHost(record.Host);
  if (host.empty()) host = NormalizeHost(record.URL);
  const std::string hostWords = host.empty() ? kNoAddress : host;

  Decision d;
  d.Effect = "report";
  d.Severity = qvdetect::Worst(listed ? *listed : findings);
  d.Detectors = DetectorNames(listed ? *listed : findings);
  const std::string names = join(d.Detectors);

  auto finish = [&]() {
    d.Quiet = d.Effect == "ignore" || (record.Kind == "network" && !acts(d.Effect));
    return d;
  };

  if (policy.Ignores(record, findings)) {
    d.Effect = "allow";
    d.Reason = "This " + DescribeKind(record.Kind) + " is smaller than the size this policy watches.";
    return finish();
  }

  if (record.Image && effectOr(policy.Images.Effect) == "block") {
    d.Effect = "block";
    d.Message = policy.Images.Message;
    d.Reason = "Pictures are not allowed into " + hostWords + ", and this " + DescribeKind(record.Kind) +
               " carried one.";
    if (policy.Mode != "enforce") {
      d.Reason += " This policy is in monitor mode, so the block was recorded and nothing was stopped.";
      d.Effect = "report";
    }
    d.Reason = withStopSentence(d.Effect, d.Reason, record.Kind);
    return finish();
  }

  const std::string channel = record.Channel();
  bool remembered = false;
  std::string ruleEffect, ruleWhen;

  if (const Site* s = matchSite(policy, host, record.Kind, channel, record.User, record.Groups, findings)) {
    d.Effect = s->Effect;
    d.Message = s->Effect == "halt" ? s->StopMessage : s->Message;
    d.Subtitle = s->Subtitle;
    d.Site = s->label();
    const std::string covers = "The rule for " + d.Site + " covers " + hostWords;
    if (s->Always() && (!s->Kinds.empty() || !s->Channels.empty()))
      d.Reason = covers + " and stops everything on this channel, whatever is in it.";
    else if (!names.empty())
      d.Reason = covers + ", and this content matched " + names + ".";
    else
      d.Reason = covers + ".";
    remembered = true;
    ruleEffect = s->Effect;
    ruleWhen = s->When;
  } else if (const Site* s = coveringSite(policy, host, record.Kind, channel, record.User, record.Groups)) {
    const std::string covers = "The rule for " + s->label() + " covers " + hostWords;
    if (record.Unreadable && !acts(s->Effect)) {
      d.Effect = s->Effect;
      d.Message = s->Message;
      d.Subtitle = s->Subtitle;
      d.Site = s->label();
      d.Reason = covers + ", and its contents were not read here.";
    } else {
      d.Effect = policy.Default.Effect;
      d.Message = policy.Default.Message;
      if (record.Unreadable)
        d.Reason = covers + " and acts on what is found, and nothing here read this, so it did not fire.";
      else if (!names.empty())
        d.Reason = covers + ", and this content matched " + names + ", which that rule does not act on.";
      else
        d.Reason = covers + ", and nothing sensitive was found in this.";
    }
    remembered = true;
    ruleEffect = s->Effect;
    ruleWhen = s->When;
  } else {
    d.Effect = policy.Default.Effect;
    d.Message = policy.Default.Message;
    if (hostHasRule(policy, host))
      d.Reason = "The rules for " + hostWords + " do not cover " + actInRuleWords(channel, record.Kind) +
                 (names.empty() ? ", and nothing sensitive was detected" : ", and this content matched " + names) +
                 ".";
    else
      d.Reason = "No site rule covers " + hostWords +
                 (names.empty() ? " and nothing sensitive was detected" : ", and this content matched " + names) +
                 ".";
  }

  // Halt needs a channel that can stop an answer; none can, so it becomes a
  // block, or a report for a paste of text, which is already on the page.
  if (d.Effect == "halt" && !haltCanAct(record))
    d.Effect = fold(record.Kind) == "paste" && !record.Image ? "report" : "block";

  d.Confidence = confidence(record, findings);

  if (acts(d.Effect) && !findings.empty() && d.Confidence < 80) {
    d.Reason += std::string(" ") + kRecognised;
    d.Effect = "report";
  }

  if (policy.Mode != "enforce" && acts(d.Effect)) {
    d.Reason += " This policy is in monitor mode, so the " + d.Effect + " was recorded and nothing was stopped.";
    d.Effect = "report";
  }

  d.Unconditional = (remembered && fold(ruleWhen) == "always") || fold(record.Kind) == "voice";
  if (remembered) {
    d.Setting = SettingOf(ruleEffect, ruleWhen);
    appendSentence(d.Reason, settingSentence(ruleEffect, ruleWhen, record.Kind));
  }
  d.Reason = withStopSentence(d.Effect, d.Reason, record.Kind);
  return finish();
}

// How far an effect goes in stopping content; ignore least, as it leaves no row.
int weight(std::string_view effect) {
  if (effect == "block") return 4;
  if (effect == "redact") return 3;
  if (effect == "warn") return 2;
  if (effect == "ignore") return 0;
  return 1;
}

bool stops(const Decision& d) { return d.Effect == "block" || d.Effect == "redact"; }

qvdetect::Hit finding(const std::string& name, int count) {
  return qvdetect::Hit{.Name = name, .Kind = "", .Severity = "", .Count = count};
}

// A finding's name counts in a decision only through the rules that name it
// (and a rule on another host never fires) and through whether a checksum
// proves its values. So one name of each such sort stands for all of that
// sort: each name a rule on this host acts on, one proven and one unproven
// name no such rule names, from the built-in detectors, the policy's own
// patterns, phrase lists and fingerprint, and a name nothing knows (a
// pattern of the agent's own settings, say).
std::vector<std::string> findingNames(const Policy& p, std::string_view host) {
  std::set<std::string> named;  // rule detectors are stored folded
  for (const auto& s : p.Sites)
    if (s.matchHost(host).second) named.insert(s.Detectors.begin(), s.Detectors.end());
  std::vector<std::string> out;
  std::set<std::pair<std::string, bool>> seen;
  auto add = [&](const std::string& n, bool checked) {
    std::string f = fold(n);
    if (!f.empty() && seen.emplace(named.contains(f) ? f : "", checked).second) out.push_back(n);
  };
  for (const auto& pat : qvdetect::Patterns()) add(pat.Name, pat.Checked);
  // The policy's own names are proven only where they are a built-in's.
  for (const auto& c : p.Detectors.Custom) add(c.Name, qvdetect::Checked(c.Name));
  for (const auto& k : p.Detectors.Keywords) add(k.Name, qvdetect::Checked(k.Name));
  if (!p.Detectors.Fingerprint.Hashes.empty()) add("fingerprint", qvdetect::Checked("fingerprint"));
  for (const auto& n : named) add(n, qvdetect::Checked(n));
  std::string other = "another detector";
  while (named.contains(other) || qvdetect::Checked(other)) other += "'";
  add(other, false);
  return out;
}

}  // namespace

Decision Decide(const Policy& policy, const Event& record, const std::vector<qvdetect::Hit>& findings) {
  Decision d = decideOne(policy, record, findings);
  if (!record.FileText || !record.Image) return d;
  // A file's own text is judged as that file would be alone, whatever else
  // came with it.
  Event text = record;
  text.Image = false;
  text.OCR = false;
  text.FileText = false;
  text.FileFindings.clear();
  // It names everything the upload held, as the whole upload's decision
  // would, so its reason says what it lists.
  Decision t = decideOne(policy, text, record.FileFindings, &findings);
  if (weight(t.Effect) <= weight(d.Effect)) return d;
  // A file with nothing found in it, which its rule would only record or
  // allow, adds nothing to what the whole upload's decision says: a
  // screenshot the policy ignores is not filed for the clean document beside it.
  if (record.FileFindings.empty() && !acts(t.Effect)) return d;
  // As sure as the surer reading of what it lists.
  t.Confidence = std::max(t.Confidence, d.Confidence);
  return t;
}

// Asked of the decision itself, about content this request could carry: none
// at all, and a finding of each sort of detector. A picture's text is what a
// recogniser read, so its findings meet the gate on recognised text here as
// they would in its decision; and since that gate weighs all of a picture's
// findings together, a value it lets through alone is tried again beside each
// sort of value a checksum proves. A rule's choice among the findings of any
// content is its choice for one of them, and nothing else of a content but
// its proof and counts moves a decision, so these answer for every content.
bool Policy::MayStop(const Event& record) const {
  Event ev = record;
  // Content that cannot be read stops no more than content read and clean.
  ev.Unreadable = false;
  if (ev.Image) ev.OCR = true;
  auto stopsOn = [this](Event e, std::vector<qvdetect::Hit> hits) {
    if (e.FileText) e.FileFindings = hits;
    return stops(Decide(*this, e, hits));
  };
  if (stopsOn(ev, {})) return true;
  std::string host = NormalizeHost(record.Host);
  if (host.empty()) host = NormalizeHost(record.URL);
  const std::vector<std::string> names = findingNames(*this, host);
  Event asText = ev;
  asText.OCR = false;
  std::vector<std::string> gated;
  // Many values: more of them never make a decision milder.
  constexpr int kMany = 100;
  for (const auto& n : names) {
    if (stopsOn(ev, {finding(n, kMany)})) return true;
    if (ev.OCR && stopsOn(asText, {finding(n, kMany)})) gated.push_back(n);
  }
  for (const auto& n : gated)
    for (const auto& proven : names)
      if (qvdetect::Checked(proven) && stopsOn(ev, {finding(n, kMany), finding(proven, kMany)})) return true;
  return false;
}

}  // namespace tessarypolicy
