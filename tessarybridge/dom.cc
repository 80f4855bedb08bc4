/*
 * Turns each ask from a page into a verdict the page can act on, and files what happened with the
 * agent core. Decide catches every failure and answers allow, while decide routes an ask by kind
 * and flags to one helper. Most helpers build a Request with request(), ask the core through
 * probe, handle or observe (Core before Server, allow when neither is set), record the outcome,
 * and shape the page's answer with pageVerdict. A holdable ask that needs the person's choice
 * opens a hold in holds_, and a later note carrying Confirmed or Cancelled closes it through
 * settled. Reap files as reports the holds and transfers that no note ever closed.
 */
#include "tessarybridge/dom.h"

#include <exception>

#include "base/text.h"

namespace tessarybridge {

namespace {

using tessarydom::Ask;
using tessarydom::Verdict;
using tessaryagent::Request;
using tessarypolicy::Decision;

// The other fields keep their defaults, so the page gets an effect with no message, findings or
// rule.
Verdict only(const std::string& effect) {
  Verdict v;
  v.Effect = effect;
  return v;
}

// Used as the answer when neither Core nor Server is set, so a decider with no core lets
// everything through.
Decision allowing() {
  Decision d;
  d.Effect = "allow";
  return d;
}

// A "block" verdict for a library file, which the page takes out of the message.
Verdict libraryBlock(const std::string& message, const std::string& subtitle, const std::vector<std::string>& found,
                     const std::string& rule) {
  Verdict v = only("block");
  v.Message = message;
  v.Subtitle = subtitle;
  v.Found = found;
  v.Rule = rule;
  return v;
}

// A string of only spaces counts as blank, the same as an empty one.
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The agent core's kind for an ask's kind.
std::string domKind(const std::string& kind) {
  // Kinds in this list pass through unchanged and "transcript" becomes "response". Any other kind,
  // such as "xfer-part" or one the page invents, is sent to the core as "paste".
  static const char* const kept[] = {"copy", "drop", "send", "type", "paste", "voice", "upload", "network", "footprint"};
  for (const char* k : kept)
    if (kind == k) return kind;
  if (kind == "transcript") return "response";
  return "paste";
}

bool hasSignal(const std::vector<std::string>& signals, std::string_view s) {
  for (const auto& x : signals)
    if (x == s) return true;
  return false;
}

// The subject of a stop sentence: capitalised at the start of one.
std::string ruleSubject(const Decision& d, bool capital) {
  // With Site "mail", the capitalised subject is "The rule for mail". A blank or all-space Site
  // falls back to the wording for an unnamed rule.
  if (blank(d.Site)) return capital ? "A rule for this assistant" : "a rule for this assistant";
  return (capital ? "The rule for " : "the rule for ") + d.Site;
}

const char* kLibraryCancelled =
    "Quorvel warned about what was in this file and the person chose not to use it here. It was already on the "
    "assistant's servers, so only this conversation was stopped from using it.";
const char* kNotLanded =
    "The rule for this channel takes the values out before sending, and this machine did that, but the page could "
    "not put the copy without them where the original was. So nothing was sent, and the original is still only on "
    "this machine.";
const char* kNeverSaidLanded =
    "The rule for this channel takes the values out before sending, and this machine did that, but the page never "
    "said whether it received the copy without them. What the assistant got, if anything, is not known here.";
const char* kLibraryMessage =
    "The values in this file cannot be taken out of a copy that is already on the assistant's servers, so it was "
    "not used here.";
const char* kLibrarySubtitle = "It was already on the assistant's servers.";
const char* kDecidedTooLate =
    "This agent's answer did not reach the page in time, so the page let this through. Nothing was stopped.";
// Unlike the full-sentence reasons above, this one and kPictureTooLate begin in lower case; both
// are handed to fileAttachment by lateFiles.
const char* kFilesTooLate =
    "this agent's answer did not reach the page in time, so the page handed the files on and their bytes never "
    "came here";
const char* kPictureTooLate =
    "this agent's answer did not reach the page in time, so the page did not paste the picture it was holding and "
    "its bytes never came here";
const char* kLibraryPrefix =
    "This file was attached from the assistant's own library, so it was already on their servers and nothing left "
    "this machine now.";

}  // namespace

DOMDecider::~DOMDecider() {
  // Stops the answer timer thread and waits for it to end, so that thread is no longer running
  // once the object is gone.
  if (answerTimer_.joinable()) {
    answerTimer_.request_stop();
    answerTimer_.join();
  }
}

// An injected clock takes the place of the system clock.
Time DOMDecider::now() const { return Now ? Now() : std::chrono::system_clock::now(); }

// Without an injected detector config, every scan in this file uses a default-built one.
qvdetect::Config DOMDecider::detect() const { return DetectConfig ? DetectConfig() : qvdetect::Config{}; }

// --- the agent core ---

Decision DOMDecider::probe(Request req) {
  // Core wins over Server in this method and in every dispatcher below. In this file probe is used
  // where the file records the outcome itself or only needs the effect, and handle is used where
  // the core decides and the transcript is written afterwards.
  if (Core) return Core->Probe(std::move(req));
  if (Server) return Server->Probe(std::move(req));
  return allowing();
}

Decision DOMDecider::handle(Request req) {
  if (Core) return Core->Handle(std::move(req));
  if (Server) return Server->Handle(std::move(req));
  return allowing();
}

void DOMDecider::record(const std::string& effect, const std::string& reason, Request req) {
  // With neither Core nor Server set, nothing is recorded.
  if (Core) return Core->Record(effect, reason, std::move(req));
  if (Server) Server->Record(effect, reason, std::move(req));
}

Decision DOMDecider::observe(Request req) {
  if (Core) return Core->Observe(std::move(req));
  if (Server) return Server->Observe(std::move(req));
  return allowing();
}

bool DOMDecider::mayStop(Request req) {
  if (Core) return Core->MayStop(std::move(req));
  if (Server) return Server->MayStop(std::move(req));
  // Falls back to false when neither Core nor Server is set.
  return false;
}

bool DOMDecider::watches(const std::string& host) {
  if (Core) return Core->Watches(host);
  if (Server) return Server->Watches(host);
  return false;
}

void DOMDecider::recordMessage(tessaryagent::Message m) {
  if (Core) return Core->RecordMessage(std::move(m));
  if (Server) Server->RecordMessage(std::move(m));
}

void DOMDecider::recordSession(tessaryagent::Session s) {
  if (Core) return Core->RecordSession(std::move(s));
  if (Server) Server->RecordSession(std::move(s));
}

// --- deciding ---

Verdict DOMDecider::Decide(const base::Context& ctx, const Ask& ask) {
  if (ask.Kind == "alive") {
    // The page's heartbeat: the only road by which a footprint-scan offer or
    // call-off reaches a page.
    alive_.fetch_add(1);
    // Any exception from the footprint helpers is dropped, so a heartbeat always gets its allow
    // answer, with whatever footprint fields were set before the throw.
    Verdict v = only("allow");
    try {
      v.Footprint = footprintWanted(ask);
      v.StopScan = ask.Scanning && footprintStopped(ask);
    } catch (...) {
    }
    return v;
  }
  // timed is set only after the first clock read succeeds, so a failing clock never logs a made-up
  // duration.
  Time start{};
  bool timed = false;
  Verdict v = only("allow");
  bool failed = false;
  std::string why;
  try {
    start = now();
    timed = true;
    v = decide(ctx, ask);
  } catch (const std::exception& e) {
    failed = true;
    try {
      why = e.what();
    } catch (...) {
    }
  } catch (...) {
    failed = true;
  }
  // A failure anywhere in decide turns the answer into allow, whatever verdict was under way.
  if (failed) v = only("allow");
  try {
    if (failed) {
      if (why.empty())
        logf("a {} decision failed, so the page was let through", base::LogSafe(ask.Kind));
      else
        logf("a {} decision failed, so the page was let through: {}", base::LogSafe(ask.Kind), base::LogSafe(why));
    }
    // Compared before rounding: 1000.5 ms is over the second, and is written
    // as the whole milliseconds, 1000ms.
    auto took = now() - start;
    if (timed && took > kSlowDecision)
      logf("a {} decision took {}ms, which is long enough for the page to have given up on it", base::LogSafe(ask.Kind),
           std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  } catch (...) {
    // A failing log or clock must not take the verdict with it.
  }
  // The verdict is returned even when logging or the second clock read threw.
  return v;
}

Verdict DOMDecider::decide(const base::Context& ctx, const Ask& ask) {
  // The order of these checks sets the route. Footprint, session and transcript asks are handled
  // before any lateness or file check.
  if (ask.Kind == "footprint") return footprint(ask);
  if (ask.Kind == "session") {
    session(ask);
    return only("allow");
  }
  if (ask.Kind == "transcript") {
    // An empty transcript turn is ignored, with no probe and no record.
    if (ask.Text.empty()) return only("allow");
    // A turn with no role counts as the assistant's. Only assistant turns get the from_assistant
    // signal and go to settleAnswer, which follows an answer as it grows.
    std::string role = ask.Role.empty() ? "assistant" : ask.Role;
    Request req = request(ask);
    if (role == "assistant") req.Signals.push_back("from_assistant");
    Decision d = probe(req);
    recordTranscriptText(ask, role, "message", ask.Text, d);
    if (role == "assistant") settleAnswer(ask, req);
    return only("allow");
  }
  // A question whose deadline had passed before it could be decided (it waited
  // for a place behind others, or found none): the page's own wait has run out
  // or is about to, or it was refused, and either way it went on. It is
  // decided for the record only, as let through.
  const bool late = ask.ID != 0 && ctx.Done();
  // A late library ask with files skips this branch and the next two, then reaches tooLate below.
  if (late && ask.Via != "library" && !ask.Files.empty() && ask.Xfer.empty()) return lateFiles(ask);
  if (ask.Via == "library" && !ask.Files.empty() && ask.Xfer.empty() && !late) return library(ask);
  // An announce of files with no transfer yet, answered while the page still waits.
  if (!ask.Files.empty() && ask.Xfer.empty() && ask.ID != 0 && !late) return announced(ask);
  if (ask.Kind == "xfer-seal") return sealed(ctx, ask);
  if (ask.Kind == "xfer-part") return parted(ask);
  if (ask.Kind == "trace") {
    // At most the first 200 characters of a page trace reach the log; a shorter text is logged
    // whole.
    logf("page: {}", base::LogSafe(std::string_view(ask.Text).substr(0, 200)));
    return only("allow");
  }
  // Any remaining ask that names a transfer is a chunk of one; it is passed to chunked and always
  // allowed.
  if (!ask.Xfer.empty()) {
    chunked(ask);
    return only("allow");
  }

  Request req = request(ask);
  // A late ask that carries an outcome the page already acted on (blocked, masked, cancelled,
  // confirmed) still goes on to its own handler.
  if (late && !ask.Blocked && !ask.Masked && !ask.Cancelled && !ask.Confirmed) return tooLate(ask, std::move(req));
  // Typing is checked live: probed only, never recorded here, with Confirm set when the verdict
  // asks the person.
  if (ask.Kind == "type") {
    Verdict v = pageVerdict(ask, probe(req));
    v.Confirm = asksThePerson(v);
    return v;
  }
  if (ask.Kind == "voice") return voice(ask, std::move(req));
  if (ask.Blocked) return blocked(ask, std::move(req));
  if (ask.Masked) return masked(ask, std::move(req));
  if (ask.Cancelled || ask.Confirmed) return settled(ask, std::move(req));
  // An existing comment covers the reason; this branch only applies to notes, which are recorded
  // and never held.
  if (ask.ID == 0) {
    // A sent text whose paste was recorded is normally left to the paste's row,
    // but that row cannot stand for a send the rule would have acted on and that
    // went as it was (a masking too long to write into the box, say): such a
    // send is recorded as what went.
    if (ask.Kind == "send" && ask.Via == "paste") {
      // Unstoppable is cleared on a copy so the probe reports what the rule would have done, not
      // the let-through answer a note gets.
      Request raw = req;
      raw.Unstoppable = false;
      const std::string e = probe(std::move(raw)).Effect;
      // With e == "warn", the send is filed through observe as what went; with "allow", it goes on
      // to handle like any other note.
      if (e == "block" || e == "halt" || e == "warn" || e == "redact") {
        Decision d = observe(req);
        recordTranscript(ask, d);
        return only(d.Effect);
      }
    }
    Decision d = handle(req);
    recordTranscript(ask, d);
    return only(d.Effect);
  }
  // If the hold cannot be opened, the ask goes on without one. A page that reports its own outcome
  // then gets the verdict unrecorded, because its later note will be filed instead.
  if (ask.Holdable) {
    Decision p = probe(req);
    Verdict v = pageVerdict(ask, p);
    if (asksThePerson(v)) {
      auto [id, opened] = holds_.open(now(), ask, req, Random);
      if (opened) {
        v.Confirm = true;
        v.Hold = id;
        return v;
      }
    }
    if (ask.Reports) return v;
  }
  // Non-holdable questions, and holdable ones from pages that do not report, are decided and
  // recorded here in one step.
  Decision d = handle(req);
  recordTranscript(ask, d);
  return pageVerdict(ask, d);
}

Verdict DOMDecider::tooLate(const Ask& ask, Request req) {
  // The live check of typing is never recorded.
  if (ask.Kind == "type") return only("allow");
  Decision p = probe(req);
  // These four effects are the ones counted as the rule acting; anything else goes through handle
  // as a plain let-through.
  const bool acted = p.Effect == "block" || p.Effect == "halt" || p.Effect == "warn" || p.Effect == "redact";
  const bool voiceAsk = req.Kind == "voice";
  // The microphone is recorded only when the rule refuses it; a page that
  // reports files the outcome itself with a later note.
  if (voiceAsk && p.Effect != "block" && p.Effect != "halt") return only("allow");
  // A reporting page's held ask is left to its later note, so nothing is recorded now.
  if (!voiceAsk && ask.Holdable && ask.Reports) return only("allow");
  logf("a {} question was not answered in time, so it is recorded as let through", base::LogSafe(ask.Kind));
  if (!acted) {
    Decision d = handle(req);
    if (!voiceAsk) recordTranscript(ask, d);
    return only("allow");
  }
  // The stop sentence is cut off the reason because nothing was stopped. For a reason "Has a key.
  // <stop>", the record reads "Has a key. " followed by kDecidedTooLate, with effect report.
  std::string rest(base::TrimSpace(p.Reason));
  const std::string stop = tessarypolicy::StopSentence(p.Effect, req.Kind);
  if (!stop.empty() && rest.ends_with(stop)) rest = std::string(base::TrimSpace(rest.substr(0, rest.size() - stop.size())));
  const std::string reason = rest.empty() ? std::string(kDecidedTooLate) : rest + " " + kDecidedTooLate;
  // Marked unstoppable so the record does not read as if this machine could still have stopped it.
  req.Unstoppable = true;
  record("report", reason, req);
  Decision d = p;
  d.Effect = "report";
  d.Reason = reason;
  // Voice asks are recorded without a transcript line, as in the branch above.
  if (!voiceAsk) recordTranscript(ask, d);
  return only("allow");
}

Verdict DOMDecider::lateFiles(const Ask& ask) {
  logf("a {} announce was not answered in time, so its files are recorded as not read", base::LogSafe(ask.Kind));
  // A held picture is pasted only on an answer, so without one it stayed out
  // of the box. Any other file was handed on: nothing can hold it now.
  if (ask.Kind == "paste" && ask.Holdable) {
    fileAttachment(ask, kPictureTooLate);
    return only("allow");
  }
  // The copy carries Holdable false, so fileAttachment sees files that went on, while the caller's
  // ask is left as it was.
  Ask went = ask;
  went.Holdable = false;
  fileAttachment(went, kFilesTooLate);
  return only("allow");
}

Verdict DOMDecider::voice(const Ask& ask, Request req) {
  // Seconds of zero or less is the request for the microphone, decided before it opens. Only a
  // refusal goes through handle and is recorded; any other answer is only probed.
  if (ask.Seconds <= 0) {
    Decision p = probe(req);
    if (p.Effect == "block" || p.Effect == "halt") {
      Verdict v = pageVerdict(ask, handle(std::move(req)));
      logf("voice: the microphone was asked for and refused, the rule says {}", base::Quote(v.Effect));
      return v;
    }
    logf("voice: the microphone was asked for, the rule says {}", base::Quote(p.Effect));
    return pageVerdict(ask, p);
  }
  // Five seconds gives "The microphone was open for 5 seconds."; one gives "1 second.".
  req.Did = "The microphone was open for " + std::to_string(ask.Seconds) + " second" + (ask.Seconds == 1 ? "" : "s") +
            ".";
  // Backdated by the call's length, so the record is stamped at the moment the microphone opened.
  req.At = now() - std::chrono::seconds(ask.Seconds);
  Verdict v = pageVerdict(ask, handle(std::move(req)));
  logf("voice: a call of {}s ended, the rule says {}", ask.Seconds, base::Quote(v.Effect));
  return v;
}

Verdict DOMDecider::blocked(const Ask& ask, Request req) {
  // The page already stopped this, so it is recorded as stoppable even when it arrives as a note.
  req.Unstoppable = false;
  std::string effect = "block";
  std::string reason;
  std::string fixed;
  if (!ask.Text.empty()) {
    // The text is scanned again here so the record carries the findings alongside the page's
    // outcome.
    req.Hits = qvdetect::Scan(ask.Text, detect());
    req.HitsSet = true;
    Decision p = probe(req);
    // Only a halt from the probe changes the effect; any other answer keeps block.
    if (p.Effect == "halt") effect = "halt";
    if (p.Blocking() && !p.Reason.empty())
      reason = p.Reason;
    else if (effect == "halt")
      fixed = "The page sent this and then stopped the assistant's turn, on the answer this agent had already given "
              "for it.";
    else
      fixed = "The page stopped this on the answer this agent had already given for it.";
  } else {
    // A stop with no text is taken to be a refused picture.
    fixed = "The page refused this before it happened, because pictures are not allowed on this site.";
  }
  // The probe's own reason is kept when it is blocking and not empty; otherwise the fixed sentence
  // gets the stop sentence for the effect added to it.
  if (reason.empty()) reason = fixed + " " + tessarypolicy::StopSentence(effect, req.Kind);
  Decision d;
  d.Effect = effect;
  d.Reason = reason;
  d.Detectors = tessarypolicy::DetectorNames(req.Hits);
  d.Severity = qvdetect::Worst(req.Hits);
  record(effect, reason, req);
  recordTranscriptText(ask, "user", "stopped", ask.Text, d);
  return only(effect);
}

// The page already masked and sent the text, so the record always says redact and the page is
// always answered allow.
Verdict DOMDecider::masked(const Ask& ask, Request req) {
  req.Unstoppable = false;
  if (!ask.Text.empty()) {
    req.Hits = qvdetect::Scan(ask.Text, detect());
    req.HitsSet = true;
  }
  Decision p = probe(req);
  // A reason from a probe that did not say redact would not describe a masking, so a fixed one
  // replaces it.
  if (p.Effect != "redact") p.Reason = "The values this rule names were taken out of this message before it went.";
  p.Effect = "redact";
  record("redact", p.Reason, req);
  recordTranscriptText(ask, "user", "", ask.Text, p);
  return only("allow");
}

// --- the request and the verdict ---

Request DOMDecider::request(const Ask& ask) const {
  Request r;
  // An explicit Target host is normalised and used; otherwise the host comes from the page URL.
  r.Host = ask.Target.empty() ? tessarydom::HostOf(ask.URL) : tessarypolicy::NormalizeHost(ask.Target);
  r.URL = ask.URL;
  r.Title = ask.Title;
  r.Text = ask.Text;
  r.Browser = ask.Browser;
  r.OS = ask.OS;
  r.Kind = domKind(ask.Kind);
  // Without a byte count from the page, the text's size stands in; for "héllo" that is 6 bytes,
  // not 5 characters.
  r.Bytes = ask.Bytes > 0 ? ask.Bytes : static_cast<int64_t>(ask.Text.size());
  // Notes (ID 0) report what already happened, so they are always unstoppable.
  r.Unstoppable = ask.Unstoppable || ask.ID == 0;
  r.Unread = ask.Opaque;
  // The page's clock is the page's word: a time too far ahead for this clock to
  // hold would overflow it, and is treated as unknown (the agent core stamps an
  // unknown or future time with its own clock alike).
  constexpr int64_t kLatestMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(Time::duration::max()).count();
  // At is in milliseconds since the epoch. Zero, negative and overflowing values leave At unset.
  if (ask.At > 0 && ask.At <= kLatestMillis) r.At = Time(std::chrono::milliseconds(ask.At));
  r.Files = static_cast<int>(ask.Files.size());
  for (const auto& f : ask.Files)
    if (!f.Name.empty()) r.FileNames.push_back(f.Name);

  // An image file sets Image and the image signal; any other role sets FileText. A mix sets both.
  for (const auto& f : ask.Files) {
    if (f.Role == "image") {
      r.Signals.push_back("image");
      r.Image = true;
    } else {
      // A document's own text stays text beside any picture.
      r.FileText = true;
    }
  }
  if (ask.Truncated) r.Signals.push_back("truncated");
  if (ask.Via == "dictation") r.Signals.push_back("dictation");
  if (ask.Via == "call") r.Signals.push_back("call");
  if (ask.From == "assistant") r.Signals.push_back("from_assistant");
  if (ask.From == "user") r.Signals.push_back("from_user");
  if (ask.Account == "personal") r.Signals.push_back("personal_account");
  if (ask.Account == "corporate") r.Signals.push_back("corporate_account");
  if (ask.Via == "paste") r.Signals.push_back("pasted");
  if (ask.Via == "image") {
    r.Signals.push_back("image");
    r.Image = true;
  }
  if (ask.Via == "library") r.Signals.push_back("library");
  if (!ask.Text.empty()) r.Signals.push_back("text");

  // Runs after all signals are added, so a voice request ends up with at most the dictation signal
  // and no text or byte count.
  if (r.Kind == "voice") {
    // A voice request carries no words: only whether it was dictation.
    bool dictation = hasSignal(r.Signals, "dictation");
    r.Text.clear();
    r.Bytes = 0;
    r.Signals.clear();
    if (dictation) r.Signals.push_back("dictation");
  }
  return r;
}

Verdict DOMDecider::pageVerdict(const Ask& ask, const Decision& d) const {
  Verdict v = only(d.Effect);
  v.Message = d.Message;
  v.Subtitle = d.Subtitle;
  v.Found = d.Detectors;
  v.Rule = d.Site;
  // A message from the core is always kept; each effect only fills in its own wording when the
  // message is empty.
  if (d.Effect == "halt") {
    if (v.Message.empty()) v.Message = haltMessage(d);
  } else if (d.Effect == "warn") {
    if (v.Message.empty())
      v.Message = d.Detectors.empty() ? "Quorvel wants you to look at this before it goes."
                                      : "This contains " + humanList(d.Detectors) + ".";
  } else if (d.Effect == "block") {
    if (v.Message.empty()) v.Message = blockMessage(d);
  } else if (d.Effect == "redact") {
    // A voice verdict keeps redact as it is, since there is no text to mask.
    if (ask.Kind == "voice") return v;
    // If masking changes the text, the page gets warn with the masked text to send. If the text
    // comes back unchanged, nothing could be taken out, so the verdict becomes block.
    qvdetect::Redaction r = qvdetect::Redact(ask.Text, detect());
    if (r.Text != ask.Text) {
      v.Effect = "warn";
      v.Text = r.Text;
      if (v.Message.empty())
        v.Message = d.Detectors.empty() ? "Quorvel removed sensitive values before this was sent."
                                        : "Quorvel removed " + humanList(d.Detectors) + " before this was sent.";
    } else {
      v.Effect = "block";
      if (v.Message.empty()) v.Message = "Quorvel could not safely remove what it found, so this was stopped.";
    }
  }
  return v;
}

std::string DOMDecider::blockMessage(const Decision& d) {
  std::string subject = ruleSubject(d, true);
  // With no named findings, or a rule that refuses whatever is in the message, the message names
  // no findings.
  if (d.Unconditional || d.Detectors.empty()) return subject + " refuses this here, whatever is in it.";
  return subject + " stopped this: it contains " + humanList(d.Detectors) + ".";
}

std::string DOMDecider::haltMessage(const Decision& d) {
  std::string subject = ruleSubject(d, false);
  if (d.Detectors.empty())
    return "This was sent, and " + subject + " stopped the assistant's reply. The message had already gone.";
  return "This was sent and it contains " + humanList(d.Detectors) + ". Under " + subject +
         " the assistant's reply was stopped, but the message had already gone.";
}

// The names are turned into labels first. For three labels A, B and C, the loop builds "A, B",
// then " and C" is added, giving "A, B and C" with no comma before "and".
std::string DOMDecider::humanList(const std::vector<std::string>& names) {
  std::vector<std::string> labels;
  labels.reserve(names.size());
  for (const auto& n : names) labels.push_back(qvdetect::Label(n));
  if (labels.empty()) return "";
  if (labels.size() == 1) return labels[0];
  if (labels.size() == 2) return labels[0] + " and " + labels[1];
  std::string out;
  for (size_t i = 0; i + 1 < labels.size(); i++) {
    if (i > 0) out += ", ";
    out += labels[i];
  }
  return out + " and " + labels.back();
}

// --- holds and library files ---

Verdict DOMDecider::settled(const Ask& note, Request req) {
  bool fromLibrary = false;
  if (!note.Hold.empty()) {
    // No open hold under this id, because it was already closed, reaped or never opened, means the
    // note is dropped unrecorded. So a repeated note files nothing.
    auto held = holds_.close(note);
    if (!held) return only("allow");
    // The held request replaces the note's, so the record describes the ask that was held, not the
    // shorter note.
    req = std::move(held->req);
    fromLibrary = held->ask.Via == "library";
    if (held->deliver) return delivered(note, std::move(req), std::move(held->kept));
  }
  req.Unstoppable = false;
  if (note.Cancelled) {
    if (fromLibrary) {
      record("block", kLibraryCancelled, req);
    } else {
      // A scan already done is not repeated, and an empty text is not scanned.
      if (!req.HitsSet && !req.Text.empty()) {
        req.Hits = qvdetect::Scan(req.Text, detect());
        req.HitsSet = true;
      }
      std::string reason = "Quorvel warned about what this " + tessarypolicy::DescribeKind(req.Kind) +
                           " contained and the person chose not to send it, so nothing left this machine.";
      record("block", reason, req);
    }
    return only("block");
  }
  // Chose marks the record as the person's choice to go on after the warning.
  req.Chose = true;
  Decision d = handle(req);
  recordTranscriptText(note, "", "", note.Text, d);
  return only(d.Effect);
}

Verdict DOMDecider::delivered(const Ask& note, Request req, std::string kept) {
  req.Unstoppable = false;
  // A note that says both confirmed and cancelled counts as not landed.
  bool landed = note.Confirmed && !note.Cancelled;
  logf("attachment: the page reports the copy {}", landed ? "landed" : "did not land");
  if (!landed) {
    // Nothing was sent, so the sent list is cleared, and the kept description from the hold says
    // what stayed here.
    req.Sent.clear();
    req.Did = std::move(kept);
    record("block", kNotLanded, req);
    return only("block");
  }
  Decision d = handle(req);
  recordTranscriptShot(note, "user", "upload", req.Text, req.Shot, d);
  return only(d.Effect);
}

int DOMDecider::reapHolds(Time at) {
  int n = 0;
  // Every hold past its time at the given moment is filed as a report, never a block, since no
  // choice was ever heard.
  for (auto& held : holds_.expired(at)) {
    Request req = std::move(held.req);
    req.Unstoppable = false;
    if (held.deliver) {
      req.Sent.clear();
      req.Did = std::move(held.kept);
      record("report", kNeverSaidLanded, req);
    } else {
      if (!held.ask.Text.empty()) {
        req.Hits = qvdetect::Scan(held.ask.Text, detect());
        req.HitsSet = true;
      }
      std::string reason = "Quorvel warned about what this " + tessarypolicy::DescribeKind(req.Kind) +
                           " contained, and the page never said what the person chose, so it was recorded and "
                           "nothing was stopped.";
      record("report", reason, req);
    }
    n++;
  }
  return n;
}

// The count is the number of records both tables filed; a step that throws adds nothing for itself
// but does not stop the other.
int DOMDecider::Reap(Time at) {
  int n = 0;
  // The two tables are filed apart, so a failure in one leaves the other's
  // records to be filed.
  for (auto step : {&DOMDecider::reapHolds, &DOMDecider::reapTransfers}) {
    try {
      n += (this->*step)(at);
    } catch (const std::exception& e) {
      logf("filing the held records failed: {}", e.what());
    } catch (...) {
      logf("filing the held records failed");
    }
  }
  return n;
}

Verdict DOMDecider::library(const Ask& ask) {
  Request req = request(ask);
  req.Unstoppable = false;
  // Text from the page means the file was read here, so any unread note is dropped; with no text
  // and no note from the page, a default reason is supplied.
  if (!ask.Text.empty()) {
    req.Hits = qvdetect::Scan(ask.Text, detect());
    req.HitsSet = true;
    req.Unread.clear();
  } else if (req.Unread.empty()) {
    req.Unread = "its bytes never passed through this machine";
  }
  Decision d = probe(req);
  logf("library: {} file(s), read={}, the rule is set to {} and answered {}", ask.Files.size(),
       req.Unread.empty() ? "true" : "false", base::Quote(d.Setting), base::Quote(d.Effect));

  // A warning opens a hold so the person can choose. If no hold is opened, the ask falls through
  // to the checks below.
  if (d.Effect == "warn") {
    auto [id, opened] = holds_.open(now(), ask, req, Random);
    if (opened) {
      Verdict v = pageVerdict(ask, d);
      v.Confirm = true;
      v.Hold = id;
      return v;
    }
  }
  // A rule set to mask that gets an unread file cannot take anything out, so the file is kept out
  // of the message, whatever effect the probe answered.
  if (d.Setting == "redact" && !req.Unread.empty()) {
    logf("library: the rule masks and this file could not be read, so it was kept out of the message");
    record("block",
           "The rule for this channel takes the values out before sending, and nothing here could read this file to "
           "take anything out of it: " +
               req.Unread +
               ". It was kept out of this message instead, and the copy on the assistant's servers is untouched.",
           req);
    return libraryBlock(kLibraryMessage, kLibrarySubtitle, {}, d.Site);
  }
  // Even a read file cannot be masked once it is on the assistant's servers, so a redact answer
  // becomes a block as well.
  if (d.Effect == "redact") {
    record("block",
           "The rule for this channel takes the values out before sending, and that could not be done to a file "
           "already on the assistant's servers. So it was kept out of this message instead, and the copy on their "
           "servers is untouched.",
           req);
    return libraryBlock(kLibraryMessage, kLibrarySubtitle, d.Detectors, d.Site);
  }
  if (d.Blocking()) {
    record("block",
           "The page kept this file out of the message. It was already on the assistant's servers, so only this "
           "conversation was stopped from using it.",
           req);
    std::string message = blank(d.Message) ? "Files already on the assistant's servers are not used here." : d.Message;
    return libraryBlock(message, d.Subtitle, d.Detectors, d.Site);
  }
  // Whatever is left is recorded with the probe's own effect, and the page is allowed to use the
  // file.
  std::string reason = std::string(kLibraryPrefix) +
                       (req.Unread.empty()
                            ? " Its contents were fetched back and read on this machine, so what is named here is "
                              "what is in it."
                            : " Its contents were not read here: " + req.Unread + ".");
  record(d.Effect, reason, req);
  recordTranscriptShot(ask, "user", "upload", req.Text, "", d);
  return only("allow");
}

}  // namespace tessarybridge
