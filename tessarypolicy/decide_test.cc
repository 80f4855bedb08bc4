/*
 * Table-driven tests for Decide and its helper functions. Each case parses a policy document built
 * by doc, builds an Event, supplies findings made with hit, and compares the resulting Decision
 * field by field. Later tests sweep every subset of a few detector names on the picture side and
 * the document side of an upload. They check three properties: Policy::MayStop agrees with whether
 * Decide can block or mask, a mixed upload's reason agrees with what it lists, and anything that
 * stops a document alone still stops it beside a screenshot. The last tests cover the word
 * helpers, Blocking, Ignores, SettingFor, haltCanAct and Event::Channel.
 */
#include "tessarypolicy/decide.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessarypolicy {
namespace {

using Strings = std::vector<std::string>;
using Hits = std::vector<qvdetect::Hit>;

// Builds one finding. Severity defaults to "high" and Count to 1. Count feeds confidence: the
// Confidence test expects 90 for one plain e-mail value and 100 for three.
qvdetect::Hit hit(std::string name, std::string severity = "high", int count = 1) {
  qvdetect::Hit h;
  h.Name = std::move(name);
  h.Severity = std::move(severity);
  h.Count = count;
  return h;
}

// A parse that reports problems records a failure, with err's What() when err is set, but does not
// abort. The policy is still returned, so the case runs and its later mismatches show too.
Policy mustParse(const std::string& doc) {
  auto r = Parse(doc);
  EXPECT_TRUE(r.policy.Problems.empty()) << (r.err ? r.err->What() : "");
  return r.policy;
}

// The sites text is spliced into the array as-is, so it may hold zero, one or several
// comma-separated rule objects. Extra is appended after a comma only when non-empty. For example,
// doc("enforce", "", R"("minBytes":8)") gives {"mode":"enforce","sites":[],"minBytes":8}.
std::string doc(const std::string& mode, const std::string& sites, const std::string& extra = "") {
  return R"({"mode":")" + mode + R"(","sites":[)" + sites + "]" + (extra.empty() ? "" : "," + extra) + "}";
}

// Host used by most events. Rules name it directly or through its parent example.com, which the
// redact and report cases show also covers subdomains.
const std::string H = "chat.example.com";
// Sentence StopSentence gives for a block on non-voice kinds. The cases expect it at the end of
// the reason whenever the final effect is block, and never when a block was downgraded to report.
const std::string kStopped = "It was stopped before it was sent, so nothing in it left this machine.";
// When monitor or off mode turns a block into a report, this sentence sits between the matched
// findings and the rule's effect sentence.
const std::string kMonitorBlock = "This policy is in monitor mode, so the block was recorded and nothing was stopped.";
// Expected when findings come only from recognised text (OCR) and none is checksum-proven. A block
// is then downgraded to report, and this sentence precedes the rule's effect sentence.
const std::string kRecogniser =
    "This was found in text a recogniser read rather than in text the browser handed over, and nothing in it "
    "satisfied a checksum, so it was recorded and nothing was stopped.";

// Expected values for one case. Detectors is left out because check compares it against
// DetectorNames of the case's own findings.
struct Want {
  std::string Effect, Reason, Message, Subtitle, Site;
  int Confidence = 0;
  bool Quiet = false, Unconditional = false;
  std::string Setting;
};

struct Case {
  std::string name, policy;
  Event ev;
  Hits hits;
  Want want;
};

// Each policy is parsed afresh per case. Two checks hold for every case: Detectors equals the
// input findings' names in order, and Effect is never "halt", because Decide turns a halt into
// block or report depending on the request.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decision d = Decide(mustParse(c.policy), c.ev, c.hits);
    EXPECT_EQ(d.Effect, c.want.Effect);
    EXPECT_EQ(d.Reason, c.want.Reason);
    EXPECT_EQ(d.Message, c.want.Message);
    EXPECT_EQ(d.Subtitle, c.want.Subtitle);
    EXPECT_EQ(d.Site, c.want.Site);
    EXPECT_EQ(d.Confidence, c.want.Confidence);
    EXPECT_EQ(d.Quiet, c.want.Quiet);
    EXPECT_EQ(d.Unconditional, c.want.Unconditional);
    EXPECT_EQ(d.Setting, c.want.Setting);
    EXPECT_EQ(d.Detectors, DetectorNames(c.hits));
    EXPECT_NE(d.Effect, "halt");
  }
}

// Cases where a site rule covers the host and decides, so Site carries the rule's name. Confidence
// is traced in the expectations: one card gives 100, two low e-mail hits 90, an OCR e-mail 35, the
// same with Count 3 gives 45, and an OCR card 80. Halt becomes block for a typed message and a
// picture paste, but report for a text paste. " Paste " shows the kind is trimmed and case-folded.
TEST(Decide, DecidingSiteRule) {
  const std::string block =
      R"({"name":"Chat","effect":"block","domains":["chat.example.com"],"message":"No cards.","subtitle":"Sub"})";
  // The halt rule's stopMessage replaces its message "m" as the Decision's Message, and its
  // Subtitle stays empty.
  const std::string halt =
      R"({"name":"Chat","effect":"halt","domains":["chat.example.com"],"message":"m","stopMessage":"Answer stopped."})";
  // Common reason prefix. A rule without a name is labelled by its first domain, as the warn case
  // expects "The rule for chat.example.com".
  const std::string covers = "The rule for Chat covers chat.example.com";
  std::vector<Case> cases = {
      {"block enforced", doc("enforce", block), {.Host = H, .Kind = "send"}, {hit("card")},
       {"block", covers + ", and this content matched card. The rule stops on a finding. " + kStopped, "No cards.",
        "Sub", "Chat", 100, false, false, "block"}},
      {"block in monitor mode", doc("monitor", block), {.Host = H, .Kind = "send"}, {hit("card")},
       {"report", covers + ", and this content matched card. " + kMonitorBlock + " The rule stops on a finding.",
        "No cards.", "Sub", "Chat", 100, false, false, "block"}},
      {"mode off acts like monitor", doc("off", block), {.Host = H, .Kind = "send"}, {hit("card")},
       {"report", covers + ", and this content matched card. " + kMonitorBlock + " The rule stops on a finding.",
        "No cards.", "Sub", "Chat", 100, false, false, "block"}},
      {"two findings of one detector", doc("enforce", block), {.Host = H, .Kind = "send"},
       {hit("email", "low"), hit("email", "low")},
       {"block", covers + ", and this content matched email, email. The rule stops on a finding. " + kStopped,
        "No cards.", "Sub", "Chat", 90, false, false, "block"}},
      {"recognised text without proof is only recorded", doc("enforce", block),
       {.Host = H, .Kind = "paste", .OCR = true}, {hit("email", "low")},
       {"report",
        covers + ", and this content matched email. " + kRecogniser + " The rule stops on a finding.",
        "No cards.", "Sub", "Chat", 35, false, false, "block"}},
      {"recognised text with a proven value is stopped", doc("enforce", block),
       {.Host = H, .Kind = "paste", .OCR = true}, {hit("card")},
       {"block", covers + ", and this content matched card. The rule stops on a finding. " + kStopped, "No cards.",
        "Sub", "Chat", 80, false, false, "block"}},
      {"recognised text with a recogniser gate then monitor gate", doc("monitor", block),
       {.Host = H, .Kind = "paste", .OCR = true}, {hit("email", "low", 3)},
       {"report",
        covers + ", and this content matched email. " + kRecogniser + " The rule stops on a finding.",
        "No cards.", "Sub", "Chat", 45, false, false, "block"}},
      {"halt on a typed message blocks", doc("enforce", halt), {.Host = H, .Kind = "type"}, {hit("card")},
       {"block", covers + ", and this content matched card. The rule stops the answer on a finding. " + kStopped,
        "Answer stopped.", "", "Chat", 100, false, false, "halt"}},
      {"halt on a text paste reports", doc("enforce", halt), {.Host = H, .Kind = " Paste "}, {hit("card")},
       {"report", covers + ", and this content matched card. The rule stops the answer on a finding.",
        "Answer stopped.", "", "Chat", 100, false, false, "halt"}},
      {"halt on a picture paste blocks", doc("enforce", halt), {.Host = H, .Kind = "paste", .Image = true},
       {hit("card")},
       {"block", covers + ", and this content matched card. The rule stops the answer on a finding. " + kStopped,
        "Answer stopped.", "", "Chat", 100, false, false, "halt"}},
      {"warn", doc("enforce", R"({"effect":"warn","domains":["chat.example.com"]})"), {.Host = H, .Kind = "send"},
       {hit("card")},
       {"warn",
        "The rule for chat.example.com covers chat.example.com, and this content matched card. The rule asks on a "
        "finding.",
        "", "", "chat.example.com", 100, false, false, "warn"}},
      {"redact", doc("enforce", R"({"name":"R","effect":"redact","domains":["example.com"]})"),
       {.Host = "eu." + H, .Kind = "send"}, {hit("card")},
       {"redact", "The rule for R covers eu.chat.example.com, and this content matched card. The rule masks on a finding.",
        "", "", "R", 100, false, false, "redact"}},
      {"report rule", doc("enforce", R"({"name":"R","effect":"report","domains":["example.com"]})"),
       {.Host = H, .Kind = "send"}, {hit("card")},
       {"report", "The rule for R covers chat.example.com, and this content matched card. The rule records this.",
        "", "", "R", 100, false, false, "report"}},
      {"ignore rule is quiet", doc("enforce", R"({"name":"Q","effect":"ignore","domains":["example.com"],"channels":["paste"]})"),
       {.Host = H, .Kind = "paste"}, {},
       {"ignore", "The rule for Q covers chat.example.com.", "", "", "Q", 0, true, false, "ignore"}},
      {"always rule on a channel",
       doc("enforce", R"({"name":"NoVoice","effect":"block","when":"Always","domains":["example.com"],"kinds":["voice"]})"),
       {.Host = H, .Kind = "voice"}, {},
       {"block",
        "The rule for NoVoice covers chat.example.com and stops everything on this channel, whatever is in it. The "
        "rule refuses this here, whatever is in it. The microphone was never handed over, so nothing was heard.",
        "", "", "NoVoice", 0, false, true, "never"}},
      {"voice block without always",
       doc("enforce", R"({"name":"V","effect":"block","domains":["example.com"],"channels":["voice"]})"),
       {.Host = H, .Kind = "voice"}, {},
       {"block",
        "The rule for V covers chat.example.com. The rule refuses this here, whatever is in it. The microphone was "
        "never handed over, so nothing was heard.",
        "", "", "V", 0, false, true, "block"}},
  };
  // Runs all cases through check, one trace scope per case name.
  check(cases);
}

// Cases where a rule covers the host but does not fire because it only acts on iban. The default
// rule then decides: Site is empty and Message comes from the default. Setting and the effect
// sentence still come from the covering rule. Under an allow rule, unreadable content is allowed
// by that rule itself, with Site "Docs".
TEST(Decide, CoveringRuleThatDidNotFire) {
  const std::string allowIban =
      R"({"name":"Docs","effect":"allow","domains":["chat.example.com"],"detectors":["iban"],"message":"ok","subtitle":"s"})";
  const std::string blockIban =
      R"({"name":"Docs","effect":"block","domains":["chat.example.com"],"detectors":["iban"],"message":"no","subtitle":"s"})";
  const std::string alwaysIban =
      R"({"name":"Docs","effect":"block","when":"always","domains":["chat.example.com"],"detectors":["iban"]})";
  // Default rule that records, with a message the decision carries when it falls back to the
  // default.
  const std::string deflt = R"("default":{"effect":"report","message":"Recorded."})";
  const std::string covers = "The rule for Docs covers chat.example.com";
  std::vector<Case> cases = {
      {"unreadable under an allow rule", doc("enforce", allowIban, deflt),
       {.Host = H, .Kind = "upload", .Unreadable = true}, {},
       {"allow", covers + ", and its contents were not read here. The rule allows this.", "ok", "s", "Docs", 0,
        false, false, "allow"}},
      {"unreadable under a block rule", doc("enforce", blockIban, deflt),
       {.Host = H, .Kind = "upload", .Unreadable = true}, {},
       {"report",
        covers + " and acts on what is found, and nothing here read this, so it did not fire. The rule stops on a "
                 "finding.",
        "Recorded.", "", "", 0, false, false, "block"}},
      {"finding the rule does not act on", doc("enforce", blockIban, deflt), {.Host = H, .Kind = "send"},
       {hit("email", "low")},
       {"report",
        covers + ", and this content matched email, which that rule does not act on. The rule stops on a finding.",
        "Recorded.", "", "", 90, false, false, "block"}},
      {"nothing found", doc("enforce", blockIban, deflt), {.Host = H, .Kind = "send"}, {},
       {"report", covers + ", and nothing sensitive was found in this. The rule stops on a finding.", "Recorded.", "",
        "", 0, false, false, "block"}},
      {"always rule decided by the default is unconditional", doc("enforce", alwaysIban, deflt),
       {.Host = H, .Kind = "send"}, {},
       {"report",
        covers + ", and nothing sensitive was found in this. The rule refuses this here, whatever is in it.",
        "Recorded.", "", "", 0, false, true, "never"}},
      {"default block after a covering rule", doc("enforce", blockIban, R"("default":{"effect":"block"})"),
       {.Host = H, .Kind = "send"}, {hit("email", "low")},
       {"block",
        covers + ", and this content matched email, which that rule does not act on. The rule stops on a finding. " +
            kStopped,
        "", "", "", 90, false, false, "block"}},
  };
  // Runs the covering-rule cases.
  check(cases);
}

// Cases where no rule matches. Setting stays empty and the reason names the kind: "send" and
// "type" become typing, "response" becomes the assistant's own answer, "drop" becomes documents,
// and "print" becomes this print job. A blank Host falls back to the URL's host, lowercased. A
// default halt blocks a send but only reports a paste. Voice is always Unconditional. Only the
// exact lowercase kind "network" is Quiet, and only while the effect does not act.
TEST(Decide, NoRuleCovers) {
  const std::string pastes = R"({"name":"Pastes","effect":"block","domains":["chat.example.com"],"channels":["paste"]})";
  std::vector<Case> cases = {
      {"host has rules, typing not covered", doc("enforce", pastes), {.Host = H, .Kind = "type"}, {},
       {"report", "The rules for chat.example.com do not cover typing, and nothing sensitive was detected.", "", "",
        "", 0, false, false, ""}},
      {"host has rules, with a finding", doc("enforce", pastes), {.Host = H, .Kind = "send"}, {hit("card")},
       {"report", "The rules for chat.example.com do not cover typing, and this content matched card.", "", "", "",
        100, false, false, ""}},
      {"assistant's answer", doc("enforce", pastes), {.Host = H, .Kind = "response"}, {},
       {"report",
        "The rules for chat.example.com do not cover the assistant's own answer, and nothing sensitive was "
        "detected.",
        "", "", "", 0, false, false, ""}},
      {"other kind", doc("enforce", pastes), {.Host = H, .Kind = "print"}, {},
       {"report", "The rules for chat.example.com do not cover this print job, and nothing sensitive was detected.",
        "", "", "", 0, false, false, ""}},
      {"documents", doc("enforce", pastes), {.Host = H, .Kind = "drop"}, {},
       {"report", "The rules for chat.example.com do not cover documents, and nothing sensitive was detected.", "",
        "", "", 0, false, false, ""}},
      {"host without rules", doc("enforce", pastes), {.Host = "other.com", .Kind = "type"}, {},
       {"report", "No site rule covers other.com and nothing sensitive was detected.", "", "", "", 0, false, false,
        ""}},
      {"host without rules, with findings", doc("enforce", pastes), {.Host = "other.com", .Kind = "type"},
       {hit("card"), hit(""), hit("iban")},
       {"report", "No site rule covers other.com, and this content matched card, iban.", "", "", "", 100, false,
        false, ""}},
      {"no address at all", doc("enforce", pastes), {.Kind = "send"}, {},
       {"report",
        "No site rule covers this page, whose address the browser did not send and nothing sensitive was detected.",
        "", "", "", 0, false, false, ""}},
      {"page address when the host is unusable", doc("enforce", pastes),
       {.Host = " ", .URL = "https://Chat.Example.com/c/1", .Kind = "type"}, {},
       {"report", "The rules for chat.example.com do not cover typing, and nothing sensitive was detected.", "", "",
        "", 0, false, false, ""}},
      {"default block", doc("enforce", "", R"("default":{"effect":"block","message":"Not here."})"),
       {.Host = "other.com", .Kind = "send"}, {hit("card")},
       {"block", "No site rule covers other.com, and this content matched card. " + kStopped, "Not here.", "", "", 100,
        false, false, ""}},
      {"default halt on a send", doc("enforce", "", R"("default":{"effect":"halt"})"),
       {.Host = "other.com", .Kind = "send"}, {hit("card")},
       {"block", "No site rule covers other.com, and this content matched card. " + kStopped, "", "", "", 100, false,
        false, ""}},
      {"default halt on a paste", doc("enforce", "", R"("default":{"effect":"halt"})"),
       {.Host = "other.com", .Kind = "paste"}, {hit("card")},
       {"report", "No site rule covers other.com, and this content matched card.", "", "", "", 100, false, false, ""}},
      {"default ignore is quiet", doc("enforce", "", R"("default":{"effect":"ignore"})"),
       {.Host = "other.com", .Kind = "send"}, {},
       {"ignore", "No site rule covers other.com and nothing sensitive was detected.", "", "", "", 0, true, false, ""}},
      {"voice is unconditional", doc("enforce", ""), {.Host = "other.com", .Kind = "Voice"}, {},
       {"report", "No site rule covers other.com and nothing sensitive was detected.", "", "", "", 0, false, true,
        ""}},
      {"network request is quiet", doc("enforce", ""), {.Host = "other.com", .Kind = "network"}, {},
       {"report", "No site rule covers other.com and nothing sensitive was detected.", "", "", "", 0, true, false,
        ""}},
      {"network with a capital is not", doc("enforce", ""), {.Host = "other.com", .Kind = "Network"}, {},
       {"report", "No site rule covers other.com and nothing sensitive was detected.", "", "", "", 0, false, false,
        ""}},
      {"network that acts is not quiet", doc("enforce", "", R"("default":{"effect":"block"})"),
       {.Host = "other.com", .Kind = "network"}, {hit("card")},
       {"block", "No site rule covers other.com, and this content matched card. " + kStopped, "", "", "", 100, false,
        false, ""}},
  };
  // Runs the no-rule cases.
  check(cases);
}

// Size floor and the images rule. With minBytes 8, a 5-byte paste with no findings is allowed and
// named by DescribeKind ("paste", or "request" for network). Findings, Bytes 0 and Bytes exactly 8
// all skip the floor. An images rule that blocks decides before the site rules, with Site empty
// and confidence 0. An images rule that only warns leaves the decision to the sites.
TEST(Decide, SmallContentAndPictures) {
  // Floor of 8 bytes and a default that blocks, so any request past the floor is blocked even with
  // no findings.
  const std::string small = R"("minBytes":8,"default":{"effect":"block"})";
  // Images rule that refuses pictures, with the message such a refusal carries.
  const std::string images = R"("images":{"effect":"block","message":"No pictures."})";
  const std::string block = R"({"name":"Chat","effect":"block","domains":["chat.example.com"]})";
  std::vector<Case> cases = {
      {"small paste", doc("enforce", "", small), {.Host = H, .Kind = "paste", .Bytes = 5}, {},
       {"allow", "This paste is smaller than the size this policy watches.", "", "", "", 0, false, false, ""}},
      {"small network request", doc("enforce", "", small), {.Host = H, .Kind = "network", .Bytes = 7}, {},
       {"allow", "This request is smaller than the size this policy watches.", "", "", "", 0, true, false, ""}},
      {"small but with a finding", doc("enforce", "", small), {.Host = H, .Kind = "paste", .Bytes = 5},
       {hit("card")},
       {"block", "No site rule covers chat.example.com, and this content matched card. " + kStopped, "", "", "", 100,
        false, false, ""}},
      {"size zero is never small", doc("enforce", "", small), {.Host = H, .Kind = "paste", .Bytes = 0}, {},
       {"block", "No site rule covers chat.example.com and nothing sensitive was detected. " + kStopped, "", "", "",
        0, false, false, ""}},
      {"size at the limit", doc("enforce", "", small), {.Host = H, .Kind = "paste", .Bytes = 8}, {},
       {"block", "No site rule covers chat.example.com and nothing sensitive was detected. " + kStopped, "", "", "",
        0, false, false, ""}},
      {"picture blocked", doc("enforce", block, images), {.Host = H, .Kind = "paste", .Image = true}, {hit("card")},
       {"block", "Pictures are not allowed into chat.example.com, and this paste carried one. " + kStopped,
        "No pictures.", "", "", 0, false, false, ""}},
      {"picture in monitor mode", doc("monitor", block, images), {.Host = H, .Kind = "upload", .Image = true}, {},
       {"report", "Pictures are not allowed into chat.example.com, and this upload carried one. " + kMonitorBlock,
        "No pictures.", "", "", 0, false, false, ""}},
      {"picture without an address", doc("enforce", "", images), {.Kind = "drop", .Image = true}, {},
       {"block",
        "Pictures are not allowed into this page, whose address the browser did not send, and this drop carried "
        "one. " + kStopped,
        "No pictures.", "", "", 0, false, false, ""}},
      {"images rule that warns goes through the sites", doc("enforce", block, R"("images":{"effect":"warn"})"),
       {.Host = H, .Kind = "paste", .Image = true}, {hit("card")},
       {"block", "The rule for Chat covers chat.example.com, and this content matched card. The rule stops on a "
                 "finding. " + kStopped,
        "", "", "Chat", 100, false, false, "block"}},
  };
  // Runs the size and picture cases.
  check(cases);
}

// Confidence against an empty policy "{}" for a send. Plain text: one e-mail gives 90, Count 3
// gives 100, and a card gives 100. Recognised text: one e-mail gives 35, Count 3 gives 45, e-mail
// beside iban 80, and three detectors with one proven 90. Detector names are compared exactly:
// "IBAN" counts as unproven and stays at 35.
TEST(Decide, Confidence) {
  Policy p = mustParse("{}");
  struct Case {
    bool ocr;
    Hits hits;
    int want;
  } cases[] = {
      {false, {}, 0},
      {true, {}, 0},
      {false, {hit("email")}, 90},
      {false, {hit("email", "low", 3)}, 100},
      {false, {hit("card")}, 100},
      {true, {hit("email")}, 35},
      {true, {hit("email", "low", 3)}, 45},
      {true, {hit("email"), hit("iban")}, 80},
      {true, {hit("iban"), hit("card"), hit("email", "low", 5)}, 90},
      {true, {hit("IBAN")}, 35},  // proven detectors are named exactly
  };
  for (const auto& c : cases) {
    Decision d = Decide(p, {.Host = H, .Kind = "send", .OCR = c.ocr}, c.hits);
    // The message prints the OCR flag and the number of findings to tell failing rows apart.
    EXPECT_EQ(d.Confidence, c.want) << c.ocr << " " << c.hits.size();
  }
}

// Severity is the worst across findings, so high beats medium. A finding with an empty name is
// dropped from Detectors but still counted for severity. No findings give an empty Severity.
TEST(Decide, SeverityAndDetectors) {
  Decision d = Decide(mustParse("{}"), {.Host = H, .Kind = "send"},
                      {hit("email", "medium"), hit("", "high"), hit("card", "high")});
  EXPECT_EQ(d.Severity, "high");
  EXPECT_EQ(d.Detectors, (Strings{"email", "card"}));
  EXPECT_TRUE(Decide(mustParse("{}"), {.Kind = "send"}, {}).Severity.empty());
}

// The first matching rule in order decides. Group " finance " matches after trimming. A user whose
// name is "finance" does not satisfy a groups condition. An always allow rule gives Setting
// "allow", not "never", yet still makes the decision Unconditional.
TEST(Decide, UsersAndGroupsChooseTheRule) {
  Policy p = mustParse(doc("enforce", R"(
    {"name":"Finance may paste","effect":"allow","domains":["chat.example.com"],"groups":["finance"],"channels":["paste"],"when":"always"},
    {"name":"Everyone else","effect":"block","domains":["chat.example.com"]})"));
  Decision fin = Decide(p, {.Host = H, .Groups = {" finance "}, .Kind = "paste"}, {hit("card")});
  EXPECT_EQ(fin.Effect, "allow");
  EXPECT_EQ(fin.Site, "Finance may paste");
  EXPECT_EQ(fin.Setting, "allow");
  EXPECT_TRUE(fin.Unconditional);
  Decision other = Decide(p, {.Host = H, .User = "finance", .Kind = "paste"}, {hit("card")});
  EXPECT_EQ(other.Effect, "block");
  EXPECT_EQ(other.Site, "Everyone else");
}

// Whether a decision could stop a request whatever it holds: only an
// enforcing policy with a blocking or masking rule for that site, kind,
// channel and person (or the images rule for a picture, or the default rule).
// Where it says no, no content decides a stop.
TEST(Decide, MayStop) {
  // Builds a rule named Chat for the host with the given effect. The second argument is appended
  // inside the object and so must start with a comma.
  auto rule = [](const std::string& effect, const std::string& more = "") {
    return R"({"name":"Chat","effect":")" + effect + R"(","domains":["chat.example.com"])" + more + "}";
  };
  // A text upload and an uploaded picture whose text a recogniser read. Channel maps these to
  // different channels, so channel-limited rules differ between them.
  const Event upload{.Host = H, .Kind = "upload"};
  const Event picture{.Host = H, .Kind = "upload", .OCR = true, .Image = true};
  struct Case {
    std::string name, policy;
    Event ev;
    bool may;
  };
  std::vector<Case> cases = {
      {"enforce, block", doc("enforce", rule("block")), upload, true},
      {"enforce, redact", doc("enforce", rule("redact")), picture, true},
      {"enforce, halt on an upload becomes a block", doc("enforce", rule("halt")), upload, true},
      {"enforce, halt on a text paste becomes a report", doc("enforce", rule("halt")), {.Host = H, .Kind = "paste"},
       false},
      {"enforce, warn", doc("enforce", rule("warn")), upload, false},
      {"enforce, report", doc("enforce", rule("report")), picture, false},
      {"enforce, allow", doc("enforce", rule("allow")), picture, false},
      {"monitor, block", doc("monitor", rule("block")), upload, false},
      {"monitor, redact", doc("monitor", rule("redact")), picture, false},
      {"off, block", doc("off", rule("block")), upload, false},
      {"monitor, pictures refused", doc("monitor", "", R"("images":{"effect":"block"})"), picture, false},
      {"enforce, pictures refused", doc("enforce", rule("report"), R"("images":{"effect":"block"})"), picture, true},
      {"enforce, pictures refused, a document", doc("enforce", rule("report"), R"("images":{"effect":"block"})"),
       upload, false},
      {"enforce, block on another site", doc("enforce", rule("block")), {.Host = "ask.example.com", .Kind = "upload"},
       false},
      {"enforce, block on a parent domain",
       doc("enforce", R"({"effect":"block","domains":["example.com"]})"), upload, true},
      {"enforce, block for documents only, a picture", doc("enforce", rule("block", R"(,"channels":["document"])")),
       picture, false},
      {"enforce, block for screenshots, a picture", doc("enforce", rule("block", R"(,"channels":["screenshot"])")),
       picture, true},
      {"enforce, block on one detector", doc("enforce", rule("block", R"(,"detectors":["card"])")), picture, true},
      {"enforce, block for another group", doc("enforce", rule("block", R"(,"groups":["finance"])")), upload, false},
      {"enforce, block for this group", doc("enforce", rule("block", R"(,"groups":["finance"])")),
       {.Host = H, .Groups = {"finance"}, .Kind = "upload"}, true},
      {"enforce, the default blocks", doc("enforce", rule("report"), R"("default":{"effect":"block"})"), upload,
       true},
      {"enforce, the default masks, no rules", doc("enforce", "", R"("default":{"effect":"redact"})"), upload, true},
      {"enforce, nothing stops", doc("enforce", ""), picture, false},
  };
  // Contents tried wherever MayStop says no: nothing, a proven card, three unproven e-mails, and
  // two proven values.
  const std::vector<Hits> contents = {{}, {hit("card")}, {hit("email", "low", 3)}, {hit("card"), hit("iban")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Policy p = mustParse(c.policy);
    EXPECT_EQ(p.MayStop(c.ev), c.may);
    // Only the negative direction is checked here: where MayStop is false, no content may lead to
    // block or redact. The next test checks that a yes is reachable.
    if (c.may) continue;
    for (const auto& hits : contents) {
      for (bool unreadable : {false, true}) {
        Event ev = c.ev;
        // Unreadable is set only with no findings, since an unreadable request carries no read
        // findings.
        ev.Unreadable = unreadable && hits.empty();
        const std::string e = Decide(p, ev, hits).Effect;
        EXPECT_TRUE(e != "block" && e != "redact") << e;
      }
    }
  }
}

// The refusal test asked of the decision itself: for each policy, and for a
// picture, a document and both in one upload, MayStop says yes exactly where
// some content of that kind is blocked or masked by Decide. Contents are
// every set of a few findings a picture and a document could carry (none,
// an e-mail address, an OpenAI key, a card number and an IBAN, which
// checksums prove, and a pattern no rule names), one value or many.
TEST(Decide, MayStopIsWhatTheDecisionCouldDo) {
  // Domain clause shared by the rules below, spliced into each rule object.
  const std::string chat = R"("domains":["chat.example.com"])";
  // One policy with the groups the person belongs to. doc, pic and both say whether some content
  // of that kind should be blocked or masked in enforce mode.
  struct Rules {
    std::string name, sites, extra;
    Strings groups;
    bool doc, pic, both;  // in enforce mode; monitor mode stops nothing
  };
  const std::vector<Rules> policies = {
      // A picture's address or key alone is only recorded, but beside a card
      // number the gate lets the rule act on it.
      {"a rule blocking only e-mail addresses", R"({"name":"Mail","effect":"block",)" + chat + R"(,"detectors":["email"]})",
       "", {}, true, true, true},
      {"a rule blocking only OpenAI keys",
       R"({"name":"Keys","effect":"block",)" + chat + R"(,"detectors":["OpenAI key"]})", "", {}, true, true, true},
      {"a rule masking only card numbers", R"({"name":"Cards","effect":"redact",)" + chat + R"(,"detectors":["card"]})",
       "", {}, true, true, true},
      {"a block on the parent domain, an allow for the site",
       R"({"name":"Parent","effect":"block","domains":["example.com"]},{"name":"Chat","effect":"allow",)" + chat + "}", "",
       {}, false, false, false},
      {"an allow for the person's group before a block for everyone",
       R"({"name":"Finance","effect":"allow",)" + chat + R"(,"groups":["finance"]},{"name":"Everyone","effect":"block",)" +
           chat + "}",
       "", {"finance"}, false, false, false},
      {"the same for someone outside the group",
       R"({"name":"Finance","effect":"allow",)" + chat + R"(,"groups":["finance"]},{"name":"Everyone","effect":"block",)" +
           chat + "}",
       "", {"sales"}, true, true, true},
      {"a default rule that blocks", R"({"name":"Chat","effect":"report",)" + chat + "}", R"("default":{"effect":"block"})",
       {}, true, true, true},
      {"an images rule that blocks", R"({"name":"Chat","effect":"report",)" + chat + "}", R"("images":{"effect":"block"})",
       {}, false, true, true},
      {"a rule blocking documents only", R"({"name":"Docs","effect":"block",)" + chat + R"(,"channels":["document"]})", "",
       {}, true, false, true},
      {"a halt rule, which no upload can carry out", R"({"name":"Halt","effect":"halt",)" + chat + "}", "", {}, true, true,
       true},
      {"a rule that warns", R"({"name":"Ask","effect":"warn",)" + chat + "}", "", {}, false, false, false},
  };
  // A plain address, a key, two checksum-proven values (card, iban) and a name no rule mentions.
  const Strings names = {"email", "OpenAI key", "card", "iban", "Order number"};
  // Every set of those findings, with one value each and with many.
  std::vector<Hits> sets;
  // Each bitmask m picks a subset of the five names. With Count 1 this gives 32 sets, including
  // the empty one. With Count 5 it gives 31 more, because the empty set is added only once. That
  // makes 63 sets in all.
  for (int count : {1, 5})
    for (unsigned m = 0; m < (1u << names.size()); m++) {
      Hits h;
      for (size_t i = 0; i < names.size(); i++)
        if (m & (1u << i)) h.push_back(hit(names[i], "high", count));
      if (count == 1 || !h.empty()) sets.push_back(h);
    }
  const Event document{.Host = H, .Kind = "upload"};
  const Event picture{.Host = H, .Kind = "upload", .OCR = true, .Image = true};
  // Picture plus a document whose own text was read. Only this event gets FileFindings varied.
  Event both = picture;
  both.FileText = true;
  // The event is taken by value, so setting FileFindings per try does not leak between calls. For
  // a picture or a document alone, only an empty file side is tried. For the mixed upload, every
  // pair is tried, 63 × 63 combinations.
  auto anyStops = [&](const Policy& p, Event ev, bool mixed) {
    for (const auto& inPicture : sets)
      for (const auto& inFile : mixed ? sets : std::vector<Hits>{{}}) {
        Hits all = inPicture;
        all.insert(all.end(), inFile.begin(), inFile.end());
        ev.FileFindings = inFile;
        const std::string e = Decide(p, ev, all).Effect;
        if (e == "block" || e == "redact") return true;
      }
    return false;
  };
  for (const auto& r : policies)
    for (std::string mode : {"enforce", "monitor"}) {
      SCOPED_TRACE(r.name + ", " + mode);
      const Policy p = mustParse(doc(mode, r.sites, r.extra));
      // Every kind's expectation is false in monitor mode, since monitor mode never stops
      // anything.
      const bool enforce = mode == "enforce";
      struct Kind {
        std::string name;
        Event ev;
        bool mixed, want;
      } kinds[] = {{"a document", document, false, enforce && r.doc},
                   {"a picture", picture, false, enforce && r.pic},
                   {"a picture and a document", both, true, enforce && r.both}};
      for (auto& k : kinds) {
        SCOPED_TRACE(k.name);
        k.ev.Groups = r.groups;
        const bool some = anyStops(p, k.ev, k.mixed);
        EXPECT_EQ(some, k.want) << "some content is stopped";
        // MayStop must match exactly what the sweep found reachable, in both directions.
        EXPECT_EQ(p.MayStop(k.ev), some);
        // The page's announce asks before anything is read: no recogniser
        // flag, and the same answer.
        Event announced = k.ev;
        announced.OCR = false;
        EXPECT_EQ(p.MayStop(announced), some);
      }
    }

  // Why a picture under the e-mail rule could be stopped: alone its address
  // is only recorded, beside a proven card number it is blocked.
  const Policy mail = mustParse(doc("enforce", policies[0].sites));
  // One e-mail value read off a picture is only recorded.
  EXPECT_EQ(Decide(mail, picture, {hit("email")}).Effect, "report");
  // A proven card beside it passes the recognised-text gate, and the Mail rule then blocks.
  EXPECT_EQ(Decide(mail, picture, {hit("email"), hit("card")}).Effect, "block");
}

// A document's own text is judged as text whatever else is in the upload:
// only values read off a picture meet the gate on recognised text, and the
// documents' own rule still holds for a document sent with a screenshot.
TEST(Decide, AFileBesideAPictureIsJudgedAsText) {
  const std::string chat = R"("domains":["chat.example.com"])";
  const std::string mail = R"({"name":"Mail","effect":"block",)" + chat + R"(,"detectors":["email"]})";
  const std::string keys = R"({"name":"Keys","effect":"block",)" + chat + R"(,"detectors":["OpenAI key"]})";
  // A screenshot upload with file text. Each case sets the file side's findings, and the full
  // finding list is picture findings followed by file findings.
  Event both{.Host = H, .Kind = "upload", .OCR = true, .Image = true};
  both.FileText = true;
  struct Case {
    std::string name, policy;
    Hits inPicture, inFile;
    std::string effect;
    Strings detectors;
  };
  const std::vector<Case> cases = {
      {"the picture's address, the document clean", doc("enforce", mail), {hit("email")}, {}, "report", {"email"}},
      {"the document's address", doc("enforce", mail), {}, {hit("email")}, "block", {"email"}},
      {"the document's key beside the picture's address, keys blocked", doc("enforce", keys), {hit("email")},
       {hit("OpenAI key")}, "block", {"email", "OpenAI key"}},
      {"the picture's key beside the document's address, keys blocked", doc("enforce", keys), {hit("OpenAI key")},
       {hit("email")}, "report", {"OpenAI key", "email"}},
      {"the document's address in monitor mode", doc("monitor", mail), {}, {hit("email")}, "report", {"email"}},
      {"a rule for documents only", doc("enforce", R"({"name":"Docs","effect":"block",)" + chat + R"(,"channels":["document"]})"),
       {}, {hit("OpenAI key")}, "block", {"OpenAI key"}},
      {"pictures refused, the document clean", doc("enforce", "", R"("images":{"effect":"block"})"), {}, {}, "block", {}},
      {"screenshots masked, the document's key refused",
       doc("enforce", R"({"name":"Shots","effect":"redact",)" + chat + R"(,"channels":["screenshot"]},)" + keys),
       {hit("card")}, {hit("OpenAI key")}, "block", {"card", "OpenAI key"}},
      {"screenshots ignored, the document's key still recorded",
       doc("enforce", R"({"name":"Shots","effect":"ignore",)" + chat + R"(,"channels":["screenshot"]})"), {},
       {hit("OpenAI key")}, "report", {"OpenAI key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Policy p = mustParse(c.policy);
    Event ev = both;
    ev.FileFindings = c.inFile;
    Hits all = c.inPicture;
    all.insert(all.end(), c.inFile.begin(), c.inFile.end());
    // The picture's e-mail alone only reports, while the same e-mail in the document blocks. A key
    // on the picture beside the document's e-mail only reports under a keys rule: the picture's
    // key is unproven, and the file's e-mail is not what that rule acts on.
    const Decision d = Decide(p, ev, all);
    EXPECT_EQ(d.Effect, c.effect);
    EXPECT_EQ(d.Detectors, c.detectors);
  }
  // Without a picture the mark changes nothing.
  const Policy p = mustParse(doc("enforce", keys));
  Event plain{.Host = H, .Kind = "upload"};
  plain.FileText = true;
  EXPECT_EQ(Decide(p, plain, {hit("OpenAI key")}).Effect, "block");
  plain.FileFindings = {hit("email")};
  EXPECT_EQ(Decide(p, plain, {hit("email")}).Effect, "report");
}

// Where the files' own decision is chosen for a mixed upload, its reason,
// detectors, severity and confidence speak of one decision: everything the
// upload held, named as the reason for the rule it chose names it. A clean
// document beside a screenshot the policy ignores leaves it ignored.
TEST(Decide, AMixedUploadsReasonSaysWhatItLists) {
  const std::string chat = R"("domains":["chat.example.com"])";
  const std::string shots = R"({"name":"Shots","effect":"ignore",)" + chat + R"(,"channels":["screenshot"]})";
  const std::string mail = R"({"name":"Mail","effect":"block",)" + chat + R"(,"detectors":["email"]})";
  const std::string keys = R"({"name":"Keys","effect":"block",)" + chat + R"(,"detectors":["OpenAI key"]})";
  // Severities chosen so Severity shows the worst across both sides: card and key high, phone
  // medium, e-mail low.
  const qvdetect::Hit card = hit("card", "high"), email = hit("email", "low"), phone = hit("tr_phone", "medium"),
                      key = hit("OpenAI key", "high");
  Event both{.Host = H, .Kind = "upload", .OCR = true, .Image = true};
  both.FileText = true;
  struct Case {
    std::string name, policy;
    Hits inPicture, inFile;
    std::string effect, reason;
    Strings detectors;
    std::string severity;
    int confidence;
    bool quiet;
  };
  // The card on an ignored screenshot with a clean document stays ignored and Quiet at confidence
  // 80. Once the document holds a phone number, the Mail rule's decision is chosen, at confidence
  // 90, naming both findings. A lone unproven phone under a blocking default is blocked at
  // confidence 35.
  const std::vector<Case> cases = {
      {"screenshots ignored, a card on the screenshot, the document clean", doc("enforce", shots + "," + mail), {card},
       {}, "ignore", "The rule for Shots covers chat.example.com, and this content matched card.", {"card"}, "high", 80,
       true},
      {"screenshots ignored, a card on the screenshot, a phone number in the document",
       doc("enforce", shots + "," + mail), {card}, {phone}, "report",
       "The rule for Mail covers chat.example.com, and this content matched card, tr_phone, which that rule does not "
       "act on. The rule stops on a finding.",
       {"card", "tr_phone"}, "high", 90, false},
      {"screenshots ignored, the document's address", doc("enforce", shots + "," + mail), {card}, {email}, "block",
       "The rule for Mail covers chat.example.com, and this content matched card, email. The rule stops on a finding. " +
           kStopped,
       {"card", "email"}, "high", 90, false},
      {"screenshots ignored, no rule for documents, the document's key", doc("enforce", shots), {card}, {key}, "report",
       "The rules for chat.example.com do not cover documents, and this content matched card, OpenAI key.",
       {"card", "OpenAI key"}, "high", 90, false},
      {"the document's key beside the screenshot's address", doc("enforce", keys), {email}, {key}, "block",
       "The rule for Keys covers chat.example.com, and this content matched email, OpenAI key. The rule stops on a "
       "finding. " + kStopped,
       {"email", "OpenAI key"}, "high", 90, false},
      {"a clean document that the default rule blocks, beside an unproven value", doc("enforce", mail,
       R"("default":{"effect":"block"})"), {phone}, {}, "block",
       "The rule for Mail covers chat.example.com, and this content matched tr_phone, which that rule does not act "
       "on. The rule stops on a finding. " + kStopped,
       {"tr_phone"}, "medium", 35, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event ev = both;
    ev.FileFindings = c.inFile;
    Hits all = c.inPicture;
    all.insert(all.end(), c.inFile.begin(), c.inFile.end());
    const Decision d = Decide(mustParse(c.policy), ev, all);
    EXPECT_EQ(d.Effect, c.effect);
    EXPECT_EQ(d.Reason, c.reason);
    EXPECT_EQ(d.Detectors, c.detectors);
    EXPECT_EQ(d.Severity, c.severity);
    EXPECT_EQ(d.Confidence, c.confidence);
    // Quiet is compared because a decision taken from the file side must drop the ignoring rule's
    // quietness.
    EXPECT_EQ(d.Quiet, c.quiet);
  }
}

// The same over many policies and every few findings on either side: the
// reason never says nothing was found while the decision names a finding; a
// clean document moves the decision for the upload only to stop or ask; and
// what stops a document alone stops it beside a screenshot.
TEST(Decide, AMixedUploadAgreesWithItself) {
  const std::string chat = R"("domains":["chat.example.com"])";
  const std::string shots = R"({"name":"Shots","effect":"ignore",)" + chat + R"(,"channels":["screenshot"]})";
  const std::string mail = R"({"name":"Mail","effect":"block",)" + chat + R"(,"detectors":["email"]})";
  // Eleven policies mixing an ignored screenshot channel, detector-limited blocks, an always
  // document block, blocking and warning defaults, an allowed document channel, a masked
  // screenshot channel, a picture refusal, and one monitor-mode policy.
  const std::vector<std::string> policies = {
      doc("enforce", shots + "," + mail),
      doc("enforce", shots),
      doc("enforce", mail),
      doc("enforce", R"({"name":"Keys","effect":"block",)" + chat + R"(,"detectors":["OpenAI key"]})"),
      doc("enforce", R"({"name":"Docs","effect":"block",)" + chat + R"(,"channels":["document"],"when":"always"})"),
      doc("enforce", mail, R"("default":{"effect":"block"})"),
      doc("enforce", mail, R"("default":{"effect":"warn"})"),
      doc("enforce", shots + R"(,{"name":"Docs","effect":"allow",)" + chat + R"(,"channels":["document"]})"),
      doc("enforce", R"({"name":"Shots","effect":"redact",)" + chat + R"(,"channels":["screenshot"]},)" + mail),
      doc("enforce", mail, R"("images":{"effect":"block"})"),
      doc("monitor", shots + "," + mail),
  };
  const std::vector<qvdetect::Hit> names = {hit("email", "low"), hit("card", "high"), hit("OpenAI key", "high"),
                                            hit("tr_phone", "medium")};
  std::vector<Hits> sets;
  // All 16 subsets of four findings. Each policy is then checked on all 256 pairs of picture and
  // file findings.
  for (unsigned m = 0; m < (1u << names.size()); m++) {
    Hits h;
    for (size_t i = 0; i < names.size(); i++)
      if (m & (1u << i)) h.push_back(names[i]);
    sets.push_back(h);
  }
  const Event document{.Host = H, .Kind = "upload"};
  const Event picture{.Host = H, .Kind = "upload", .OCR = true, .Image = true};
  auto stops = [](const Decision& d) { return d.Effect == "block" || d.Effect == "redact"; };
  for (const auto& text : policies) {
    SCOPED_TRACE(text);
    const Policy p = mustParse(text);
    for (const auto& inPicture : sets)
      for (const auto& inFile : sets) {
        Event ev = picture;
        ev.FileText = true;
        ev.FileFindings = inFile;
        Hits all = inPicture;
        all.insert(all.end(), inFile.begin(), inFile.end());
        const Decision d = Decide(p, ev, all);
        SCOPED_TRACE(d.Effect + ": " + d.Reason);
        ASSERT_EQ(d.Detectors, DetectorNames(all));
        // Severity must equal the worst across the picture's and the file's findings together,
        // whichever side decided.
        ASSERT_EQ(d.Severity, qvdetect::Worst(all));
        if (!all.empty()) {
          ASSERT_EQ(d.Reason.find("nothing sensitive"), std::string::npos);
          std::string listed;
          for (const auto& n : d.Detectors) listed += (listed.empty() ? "" : ", ") + n;
          // The images rule decides before confidence is weighed.
          if (!d.Reason.starts_with("Pictures are not allowed")) {
            ASSERT_GT(d.Confidence, 0);
          }
          // Reasons from the images rule or an always rule do not list findings. Every other
          // reason must list exactly the detectors, comma-separated, after "matched ".
          if (!d.Reason.starts_with("Pictures are not allowed") &&
              d.Reason.find("whatever is in it") == std::string::npos) {
            ASSERT_NE(d.Reason.find("matched " + listed), std::string::npos);
          }
        }
        // A clean document may move the decision only to block, redact or warn. Otherwise the
        // result must equal deciding the picture alone, reason and quietness included.
        if (inFile.empty() && d.Effect != "block" && d.Effect != "redact" && d.Effect != "warn") {
          const Decision whole = Decide(p, picture, all);
          ASSERT_EQ(d.Effect, whole.Effect);
          ASSERT_EQ(d.Reason, whole.Reason);
          ASSERT_EQ(d.Quiet, whole.Quiet);
        }
        // Anything that stops the document's findings alone must still stop them beside any
        // screenshot.
        if (stops(Decide(p, document, inFile))) {
          ASSERT_TRUE(stops(d));
        }
      }
  }
}

// Kinds are trimmed and case-folded before lookup, as " SEND " shows. An unknown kind and an empty
// kind both read "content". StopSentence answers only for halt and block, and voice gets the
// microphone sentence. SettingOf folds case and spaces too: block with always gives "never",
// "sometimes" is treated as not always, and an unknown effect like "deny" gives an empty string.
TEST(Words, DescribeKindStopSentenceSettingOf) {
  struct Kind {
    std::string kind, words;
  } kinds[] = {{"copy", "copy"},       {"drop", "drop"},         {" SEND ", "message"},
               {"type", "message being typed"}, {"paste", "paste"}, {"print", "print job"},
               {"voice", "voice session"}, {"upload", "upload"},   {"network", "request"},
               {"download", "download"}, {"response", "content"},   {"", "content"}};
  for (const auto& k : kinds) EXPECT_EQ(DescribeKind(k.kind), k.words) << k.kind;

  struct Stop {
    std::string effect, kind, want;
  } stops[] = {
      {" HALT ", "send", "It had already been sent, so the content reached the assistant and only the answer was stopped."},
      {"block", "send", kStopped},
      {"Block", " Voice", "The microphone was never handed over, so nothing was heard."},
      {"warn", "send", ""},
      {"report", "voice", ""},
  };
  for (const auto& s : stops) EXPECT_EQ(StopSentence(s.effect, s.kind), s.want) << s.effect;

  struct Setting {
    std::string effect, when, want;
  } settings[] = {
      {" BLOCK ", "  Always ", "never"}, {"block", "", "block"},   {"block", "sometimes", "block"},
      {"halt", "always", "halt"},       {"Warn", "", "warn"},     {"allow", "", "allow"},
      {"ignore", "", "ignore"},         {"redact", "", "redact"}, {"report", "always", "report"},
      {"deny", "always", ""},           {"", "", ""},
  };
  for (const auto& s : settings) EXPECT_EQ(SettingOf(s.effect, s.when), s.want) << s.effect;
}

// Blocking compares the effect exactly, so "Block" does not act, while warn and halt do.
TEST(Words, BlockingIgnoresSettingFor) {
  for (auto [effect, acts] : std::vector<std::pair<std::string, bool>>{
           {"block", true}, {"warn", true}, {"redact", true}, {"halt", true},
           {"allow", false}, {"report", false}, {"ignore", false}, {"Block", false}}) {
    Decision d;
    d.Effect = effect;
    EXPECT_EQ(d.Blocking(), acts) << effect;
  }

  // With minBytes 10, only a request of 1 to 9 bytes with no findings is ignored. Ten bytes, zero
  // bytes or any finding are not. A policy without minBytes ignores nothing.
  Policy p = mustParse(R"({"minBytes":10})");
  EXPECT_TRUE(p.Ignores({.Bytes = 9}, {}));
  EXPECT_FALSE(p.Ignores({.Bytes = 10}, {}));
  EXPECT_FALSE(p.Ignores({.Bytes = 0}, {}));
  EXPECT_FALSE(p.Ignores({.Bytes = 9}, {hit("card")}));
  EXPECT_FALSE(mustParse("{}").Ignores({.Bytes = 1}, {}));

  // SettingFor reads the first covering rule. A pasted picture maps to the screenshot channel, so
  // the always block there gives "never". A send with no Host takes its host from the URL. An
  // upload by anyone but ann matches no rule, which gives "".
  Policy s = mustParse(doc("enforce", R"(
    {"effect":"block","when":"always","domains":["chat.example.com"],"channels":["screenshot"]},
    {"effect":"warn","domains":["chat.example.com"],"kinds":["send"]},
    {"effect":"allow","domains":["chat.example.com"],"users":["ann"]})"));
  EXPECT_EQ(s.SettingFor({.Host = H, .Kind = "paste", .Image = true}), "never");
  EXPECT_EQ(s.SettingFor({.URL = "https://chat.example.com/x", .Kind = "send"}), "warn");
  EXPECT_EQ(s.SettingFor({.Host = H, .Kind = "upload"}), "");
  EXPECT_EQ(s.SettingFor({.Host = H, .User = "ann", .Kind = "upload"}), "allow");
  EXPECT_EQ(s.SettingFor({.Host = "other.com", .Kind = "send"}), "");

  // haltCanAct is false for every listed kind, including uploads from the library.
  for (const char* kind : {"send", "paste", "voice", "upload"}) {
    EXPECT_FALSE(haltCanAct({.Kind = kind})) << kind;
    EXPECT_FALSE(haltCanAct({.Kind = kind, .Library = true})) << kind;
  }
}

// Signals override the kind. Image with Pasted gives screenshot, and Pasted on a send gives paste.
// Call outranks Dictation, giving voice. Library outranks Image. OCR alone is not an image signal,
// so an OCR upload stays a document.
TEST(EventChannel, FlagsAreSignals) {
  EXPECT_EQ((Event{.Kind = "paste", .Image = true, .Pasted = true}).Channel(), "screenshot");
  EXPECT_EQ((Event{.Kind = "send", .Pasted = true}).Channel(), "paste");
  EXPECT_EQ((Event{.Kind = "voice", .Dictation = true}).Channel(), "dictation");
  EXPECT_EQ((Event{.Kind = "send", .Dictation = true, .Call = true}).Channel(), "voice");
  EXPECT_EQ((Event{.Kind = "upload", .Image = true, .Library = true}).Channel(), "library");
  EXPECT_EQ((Event{.Kind = "upload", .OCR = true}).Channel(), "document");
}

}  // namespace
}  // namespace tessarypolicy
