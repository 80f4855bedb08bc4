/*
 * Tests the page-ask decider on its own, with a scripted core, a controllable clock and a captured
 * log from the test rig. Each test decodes a page ask from JSON, passes it through Decide or one
 * of its helpers, and checks four things: the encoded verdict the page would get, the core
 * operations in the order they were called, the transcript lines, and the log lines. Held warnings
 * and delivery holds are opened first and later settled by a follow-up note that carries the hold
 * ID, or else filed by Reap once their time runs out. Library uploads, voice, late answers and
 * failures each get their own tests.
 */
#include "tessarybridge/dom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "tessarybridge/domtest.h"

namespace tessarybridge {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::decision;
using testing::holdID;
using testing::kT0Millis;
using testing::Rig;
using tessarydom::Ask;
using tessarydom::DecodeAsk;
using tessarydom::EncodeVerdict;
using tessarypolicy::Decision;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The rig's starting time as a Time value. Reap deadlines and the start times of voice calls are
// counted from it, so a 1-second call ending now is expected to start at kT0 - 1s.
const Time kT0 = Time(std::chrono::milliseconds(kT0Millis));

// Decodes the ask and fails the test, printing the JSON, if it does not decode. It still returns
// an empty Ask so the rest of the test can run and report further differences.
Ask ask(const std::string& json) {
  auto a = DecodeAsk(json);
  EXPECT_TRUE(a.has_value()) << json;
  return a ? *a : Ask{};
}

// Every road of the dispatch: the ask in, the verdict out, and what the agent
// core was asked to do on the way.
TEST(Decide, Roads) {
  // Page fields written without braces so each ask can end with U + "}". The conversation ID goes
  // into transcript lines and messages.
  const std::string U = R"("url":"https://chat.example.com/c/abcdef123456","conversation":"conv-1")";
  // The warn message pageVerdict gives when the decision has no findings and no message of its own
  // (see VerdictSentences).
  const std::string warnText = "Quorvel wants you to look at this before it goes.";
  const std::string refuses = "A rule for this assistant refuses this here, whatever is in it.";
  // One dispatch road. probe is what the scripted core returns for "Probe" and handle is what it
  // returns for every other op. ops holds the expected core calls as "Op kind", or as "Record
  // effect kind" for records. lines holds the expected transcript lines.
  struct Road {
    std::string name;
    std::string ask;
    Decision probe;
    Decision handle;
    std::string verdict;
    std::vector<std::string> ops;
    std::vector<std::string> lines;
  };
  // Heartbeats, snapshots, empty turns and traces never reach the core. Typing only probes. A
  // refused microphone is probed and then handled. A held warning is only probed and comes back
  // with hold holdID(1). A page that reports itself gets the probe's verdict and no Handle. An
  // unknown kind is handled as a paste. A pasted send is observed, not handled, when the probe
  // would have masked it.
  std::vector<Road> roads = {
      {"heartbeat", R"({"id":1,"kind":"alive","scanning":true,)" + U + "}", decision("block"), decision("block"),
       R"({"effect":"allow"})", {}, {}},
      {"snapshot", R"({"id":0,"kind":"session","lines":[{"role":"user","messageId":"m1","text":"hi"}],)" + U + "}",
       decision("block"), decision("block"), R"({"effect":"allow"})", {}, {}},
      {"empty turn", R"({"id":0,"kind":"transcript","role":"user",)" + U + "}", decision("allow"), decision("allow"),
       R"({"effect":"allow"})", {}, {}},
      {"user turn", R"({"id":0,"kind":"transcript","role":"user","text":"hello",)" + U + "}", decision("block"),
       decision("block"), R"({"effect":"allow"})", {"Probe response"}, {"user message hello block"}},
      {"trace", R"({"id":0,"kind":"trace","text":"a sentence",)" + U + "}", decision("block"), decision("block"),
       R"({"effect":"allow"})", {}, {}},
      {"typing that warns", R"({"id":2,"kind":"type","text":"draft",)" + U + "}", decision("warn"), decision("block"),
       R"({"effect":"warn","message":")" + warnText + R"(","confirm":true})", {"Probe type"}, {}},
      {"typing that blocks", R"({"id":2,"kind":"type","text":"draft",)" + U + "}",
       decision("block", {"alpha"}, "", "Chat"), decision("allow"),
       R"({"effect":"block","message":"The rule for Chat stopped this: it contains alpha.","found":["alpha"],"rule":"Chat"})",
       {"Probe type"}, {}},
      {"microphone allowed", R"({"id":3,"kind":"voice","via":"dictation",)" + U + "}", decision("allow"),
       decision("block"), R"({"effect":"allow"})", {"Probe voice"}, {}},
      {"microphone refused", R"({"id":3,"kind":"voice",)" + U + "}", decision("block"), decision("block"),
       R"({"effect":"block","message":")" + refuses + R"("})", {"Probe voice", "Handle voice"}, {}},
      {"call ended", R"({"id":0,"kind":"voice","via":"call","seconds":5,)" + U + "}", decision("block"),
       decision("report"), R"({"effect":"report"})", {"Handle voice"}, {}},
      {"stopped by the page", R"({"id":0,"kind":"send","text":"plan","blocked":true,)" + U + "}",
       decision("block"), decision("allow"), R"({"effect":"block"})", {"Probe send", "Record block send"},
       {"user stopped plan block"}},
      {"halted by the page", R"({"id":0,"kind":"send","text":"plan","blocked":true,)" + U + "}", decision("halt"),
       decision("allow"), R"({"effect":"halt"})", {"Probe send", "Record halt send"}, {"user stopped plan halt"}},
      {"picture refused by the page", R"({"id":0,"kind":"paste","blocked":true,)" + U + "}", decision("allow"),
       decision("allow"), R"({"effect":"block"})", {"Record block paste"}, {}},
      {"masked copy went", R"({"id":0,"kind":"send","text":"plan","masked":true,)" + U + "}", decision("allow"),
       decision("allow"), R"({"effect":"allow"})", {"Probe send", "Record redact send"},
       {"user send plan redact"}},
      {"cancelled without a hold", R"({"id":0,"kind":"paste","text":"t","cancelled":true,)" + U + "}",
       decision("allow"), decision("allow"), R"({"effect":"block"})", {"Record block paste"}, {}},
      {"confirmed without a hold", R"({"id":0,"kind":"paste","text":"t","confirmed":true,)" + U + "}",
       decision("allow"), decision("warn"), R"({"effect":"warn"})", {"Handle paste"}, {"user paste t warn"}},
      {"note", R"({"id":0,"kind":"copy","text":"copied","from":"assistant",)" + U + "}", decision("allow"),
       decision("report"), R"({"effect":"report"})", {"Handle copy"}, {"assistant copy copied report"}},
      {"note with files is no announce",
       R"({"id":0,"kind":"upload","files":[{"name":"a.txt","type":"text/plain","size":3,"role":"doc"}],)" + U + "}",
       decision("allow"), decision("report"), R"({"effect":"report"})", {"Handle upload"}, {}},
      {"held warning", R"({"id":4,"kind":"paste","text":"t","holdable":true,)" + U + "}", decision("warn"),
       decision("allow"),
       R"({"effect":"warn","message":")" + warnText + R"(","confirm":true,"hold":")" + holdID(1) + R"("})",
       {"Probe paste"}, {}},
      {"page reports itself", R"({"id":4,"kind":"send","text":"t","holdable":true,"reports":true,)" + U + "}",
       decision("block"), decision("allow"), R"({"effect":"block","message":")" + refuses + R"("})",
       {"Probe send"}, {}},
      {"holdable without a warning", R"({"id":4,"kind":"paste","text":"t","holdable":true,)" + U + "}",
       decision("block"), decision("block"), R"({"effect":"block","message":")" + refuses + R"("})",
       {"Probe paste", "Handle paste"}, {"user paste t block"}},
      {"question", R"({"id":5,"kind":"send","text":"hello",)" + U + "}", decision("block"), decision("allow"),
       R"({"effect":"allow"})", {"Handle send"}, {"user send hello allow"}},
      {"unknown kind is a paste", R"({"id":6,"kind":"mystery","text":"x",)" + U + "}", decision("allow"),
       decision("report"), R"({"effect":"report"})", {"Handle paste"}, {}},
      // A pasted text's send is left to the paste's row, unless the rule would
      // have acted on what went.
      {"pasted send the rule lets go", R"({"id":0,"kind":"send","via":"paste","text":"plan","unstoppable":true,)" + U + "}",
       decision("allow"), decision("allow"), R"({"effect":"allow"})", {"Probe send", "Handle send"},
       {"user send plan allow"}},
      {"pasted send that went unmasked", R"({"id":0,"kind":"send","via":"paste","text":"plan","unstoppable":true,)" + U + "}",
       decision("redact"), decision("report"), R"({"effect":"report"})", {"Probe send", "Observe send"},
       {"user send plan report"}},
      {"library without files", R"({"id":7,"kind":"upload","via":"library","text":"x",)" + U + "}",
       decision("allow"), decision("allow"), R"({"effect":"allow"})", {"Handle upload"}, {"user upload x allow"}},
  };
  for (const auto& r : roads) {
    SCOPED_TRACE(r.name);
    Rig rig;
    // The script looks only at the op name, so Handle and Observe calls both get r.handle whatever
    // request they carry.
    rig.core->script = [&](const std::string& op, const tessaryagent::Request&) {
      return op == "Probe" ? r.probe : r.handle;
    };
    auto v = rig.decide(ask(r.ask));
    // Compared as encoded JSON, so field order, and leaving empty fields out, both count.
    EXPECT_EQ(EncodeVerdict(v), r.verdict);
    // Compared in order. Calling Handle before Probe, or adding an extra call, fails the road.
    EXPECT_EQ(rig.core->ops(), r.ops);
    EXPECT_EQ(rig.core->lines(), r.lines);
  }
}

// A question whose deadline had passed before it was decided (it waited behind
// others): the page has let it go on, so it is recorded as let through with a
// sentence saying so, never as stopped, and nothing is held for it.
TEST(Decide, ALateQuestionIsRecordedAsLetThrough) {
  // Every case here is decided under a context whose deadline has already passed, so the page has
  // already let the action go ahead.
  const std::string U = R"("url":"https://chat.example.com/c/abcdef123456")";
  const std::string stop = "It was stopped before it was sent, so nothing in it left this machine.";
  const std::string late =
      "This agent's answer did not reach the page in time, so the page let this through. Nothing was stopped.";
  // A refusing decision whose reason ends with the usual stop sentence. In the card paste case the
  // rule's first sentence is kept and the stop sentence is swapped for the late one: "The rule for
  // Chat stops on a finding. " + late.
  Decision refusing = decision("block", {"card"}, "", "Chat");
  refusing.Reason = "The rule for Chat stops on a finding. " + stop;
  struct Case {
    std::string name;
    std::string ask;
    Decision probe;
    std::vector<std::string> ops;
    std::string reason;  // of the one Record, or the Unread of the one Handle
  };
  // Late answers split by kind. Refusals and unheld warnings are probed and recorded as reports.
  // Allowed sends are handled as usual. Typing reaches the core not at all. A self-reporting send
  // is only probed. A late announce is handled with its files marked unread.
  std::vector<Case> cases = {
      {"card paste", R"({"id":4,"kind":"paste","text":"4111 1111 1111 1111","holdable":true,)" + U + "}", refusing,
       {"Probe paste", "Record report paste"}, "The rule for Chat stops on a finding. " + late},
      {"warning not held", R"({"id":4,"kind":"paste","text":"t","holdable":true,)" + U + "}", decision("warn"),
       {"Probe paste", "Record report paste"}, late},
      {"allowed", R"({"id":5,"kind":"send","text":"hello",)" + U + "}", decision("allow"),
       {"Probe send", "Handle send"}, ""},
      {"typing", R"({"id":2,"kind":"type","text":"draft",)" + U + "}", refusing, {}, ""},
      {"page reports itself", R"({"id":4,"kind":"send","text":"t","holdable":true,"reports":true,)" + U + "}",
       refusing, {"Probe send"}, ""},
      {"microphone refused", R"({"id":3,"kind":"voice",)" + U + "}", decision("block"),
       {"Probe voice", "Record report voice"}, late},
      {"announce", R"({"id":7,"kind":"upload","holdable":true,"files":[{"name":"a.txt","type":"text/plain","size":3,"role":"doc"}],)" + U + "}",
       refusing, {"Handle upload"},
       "this agent's answer did not reach the page in time, so the page handed the files on and their bytes never "
       "came here"},
  };
  // Deadline 1 ms in the past, so the context has already expired before Decide looks at it.
  auto expired = base::Context::Background().WithDeadline(base::Clock::now() - 1ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.core->script = [&](const std::string&, const tessaryagent::Request&) { return c.probe; };
    // Calls Decide directly so that this expired context is the one the decider sees.
    auto v = rig.d->Decide(expired, ask(c.ask));
    // However the rule answered, the page is told plain allow, because the action has already
    // happened.
    EXPECT_EQ(EncodeVerdict(v), R"({"effect":"allow"})");
    EXPECT_EQ(rig.core->ops(), c.ops);
    // A late answer must leave no hold and no receiving transfer open, or Reap would later file a
    // second row for the same action.
    EXPECT_EQ(rig.d->openHolds().size(), 0u);
    EXPECT_EQ(rig.d->openTransfers().receiving(), 0u);
    // Each late record, and each late upload handled, is marked unstoppable and carries the
    // expected sentence, in Record's reason or in Handle's Unread.
    for (const auto& call : rig.core->takeCalls()) {
      if (call.op == "Record") {
        EXPECT_EQ(call.reason, c.reason);
        EXPECT_TRUE(call.req.Unstoppable);
      }
      if (call.op == "Handle" && call.req.Kind == "upload") {
        EXPECT_EQ(call.req.Unread, c.reason);
        EXPECT_TRUE(call.req.Unstoppable);
      }
    }
    // No transcript line may say the content was blocked, since it went through.
    for (const auto& line : rig.core->lines()) EXPECT_EQ(line.find(" block"), std::string::npos) << line;
  }
}

// An announce answered too late: files the page handed on are recorded as
// gone unread, but a held picture is pasted only on an answer, so its record
// says it was not pasted and does not call it unstoppable.
TEST(Decide, ALateAnnounceRecordsWhatBecameOfTheFiles) {
  // Two unread sentences. Files the page handed on went to the assistant unread; a held picture
  // was never pasted at all.
  const std::string U = R"("url":"https://chat.example.com/c/abcdef123456")";
  const std::string handedOn =
      "this agent's answer did not reach the page in time, so the page handed the files on and their bytes never "
      "came here";
  const std::string notPasted =
      "this agent's answer did not reach the page in time, so the page did not paste the picture it was holding and "
      "its bytes never came here";
  // One picture file, spliced into asks of several kinds.
  const std::string picture = R"("files":[{"name":"shot.png","type":"image/png","size":900,"role":"image"}])";
  struct Case {
    std::string name;
    std::string ask;
    std::string op;
    std::string unread;
    bool unstoppable;
  };
  // Only the held picture paste is not unstoppable: the page pastes a held picture only on an
  // answer, so no answer means it was never pasted. The unheld paste, the upload and the drop went
  // ahead unread.
  std::vector<Case> cases = {
      {"held picture", R"({"id":7,"kind":"paste","via":"image","holdable":true,)" + picture + "," + U + "}",
       "Handle paste", notPasted, false},
      {"pasted picture, not held", R"({"id":7,"kind":"paste","via":"image","unstoppable":true,)" + picture + "," + U + "}",
       "Handle paste", handedOn, true},
      {"held upload", R"({"id":8,"kind":"upload","holdable":true,)" + picture + "," + U + "}", "Handle upload",
       handedOn, true},
      {"drop", R"({"id":9,"kind":"drop",)" + picture + "," + U + "}", "Handle drop", handedOn, true},
  };
  auto expired = base::Context::Background().WithDeadline(base::Clock::now() - 1ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.core->script = [&](const std::string&, const tessaryagent::Request&) { return decision("allow"); };
    // Every case gets plain allow and exactly one Handle of its own kind, with no transfer left
    // receiving.
    auto v = rig.d->Decide(expired, ask(c.ask));
    EXPECT_EQ(EncodeVerdict(v), R"({"effect":"allow"})");
    EXPECT_EQ(rig.core->ops(), std::vector<std::string>{c.op});
    EXPECT_EQ(rig.d->openTransfers().receiving(), 0u);
    for (const auto& call : rig.core->takeCalls()) {
      EXPECT_EQ(call.req.Unread, c.unread);
      EXPECT_EQ(call.req.Unstoppable, c.unstoppable);
    }
  }
}

// Heartbeats are counted and answered, but never reach the slow-decision log. With scanning false,
// neither StopScan nor Footprint is set on the reply.
TEST(Decide, HeartbeatsAreCountedAndNeverTimed) {
  Rig rig;
  rig.core->script = [&](const std::string&, const tessaryagent::Request&) { return decision("allow"); };
  auto v = rig.decide(ask(R"({"id":1,"kind":"alive","url":"https://a.example/","scanning":false})"));
  EXPECT_FALSE(v.StopScan);
  EXPECT_FALSE(v.Footprint);
  rig.decide(ask(R"({"id":2,"kind":"alive","url":"https://a.example/"})"));
  // Both alive asks count, with or without the scanning field.
  EXPECT_EQ(rig.d->aliveCount(), 2);
  EXPECT_THAT(rig.logs.get(), IsEmpty());
}

// Checks how request() turns an ask into the core's Request without calling the core: host, byte
// counts, times, kinds and signals.
TEST(Decide, RequestFromAsk) {
  struct Case {
    std::string name;
    std::string ask;
    std::function<void(const tessaryagent::Request&)> check;
  };
  std::vector<Case> cases = {
      {"host, copies and counts",
       R"({"id":3,"kind":"paste","url":"https://User@Chat.Example.com:8443/x?q#f","title":"T","text":"héllo",)"
       R"("browser":"chrome","os":"linux","opaque":"half of it","at":1772452800123})",
       [](const tessaryagent::Request& r) {
         // The host is lowercased, and the userinfo, port, path, query and fragment are dropped.
         EXPECT_EQ(r.Host, "chat.example.com");
         EXPECT_EQ(r.Title, "T");
         EXPECT_EQ(r.Kind, "paste");
         // "héllo" is 5 characters but 6 bytes, because é takes two bytes in UTF-8, so Bytes
         // counts bytes.
         EXPECT_EQ(r.Bytes, 6);
         EXPECT_FALSE(r.Unstoppable);
         // The page's opaque note becomes Unread.
         EXPECT_EQ(r.Unread, "half of it");
         // at is milliseconds since the epoch, converted to Time unchanged.
         EXPECT_EQ(r.At, Time(std::chrono::milliseconds(1772452800123)));
         EXPECT_EQ(r.Browser, "chrome");
         EXPECT_EQ(r.OS, "linux");
         EXPECT_THAT(r.Signals, ElementsAre("text"));
       }},
      {"target wins over the address and may be empty",
       R"({"id":3,"kind":"send","url":"https://chat.example.com/","target":"  ","bytes":99})",
       [](const tessaryagent::Request& r) {
         // A target field replaces the URL's host even when it is only spaces, which gives an
         // empty host.
         EXPECT_EQ(r.Host, "");
         // With no text, the page's own bytes count is used.
         EXPECT_EQ(r.Bytes, 99);
         // With no at field, the time is left unknown (Time{}).
         EXPECT_EQ(r.At, Time{});
       }},
      {"a page time beyond what the clock holds is unknown",
       R"({"id":3,"kind":"paste","url":"https://a.example/","at":9223372036854775807})",
       [](const tessaryagent::Request& r) { EXPECT_EQ(r.At, Time{}); }},
      {"a note is unstoppable; a transcript is a response",
       R"({"id":0,"kind":"transcript","url":"https://a.example/","text":"x"})",
       [](const tessaryagent::Request& r) {
         // A transcript note has already happened, so it is unstoppable, and its kind is mapped to
         // "response".
         EXPECT_TRUE(r.Unstoppable);
         EXPECT_EQ(r.Kind, "response");
       }},
      {"signals in their order",
       R"({"id":3,"kind":"drop","url":"https://a.example/","via":"image","from":"user","account":"corporate",)"
       R"("truncated":true,"text":"x","files":[{"name":"a.png","type":"image/png","size":1,"role":"image"},)"
       R"({"name":"","type":"text/plain","size":1,"role":"doc"},{"name":"b.png","type":"image/png","size":1,"role":"image"}]})",
       [](const tessaryagent::Request& r) {
         // A drop keeps its kind and is marked Image because it carries pictures.
         EXPECT_EQ(r.Kind, "drop");
         EXPECT_TRUE(r.Image);
         // Files counts all three entries, but FileNames leaves out the one with an empty name.
         EXPECT_EQ(r.Files, 3);
         EXPECT_THAT(r.FileNames, ElementsAre("a.png", "b.png"));
         // The expected signal order is fixed, so any reordering inside request() fails this case.
         EXPECT_THAT(r.Signals, ElementsAre("image", "image", "truncated", "from_user", "corporate_account", "image",
                                            "text"));
       }},
      {"more signals", R"({"id":3,"kind":"Send","url":"https://a.example/","via":"paste","from":"assistant","account":"personal"})",
       [](const tessaryagent::Request& r) {
         // "Send" with a capital letter is not a known kind, so it falls to paste; the pasted
         // signal comes from via.
         EXPECT_EQ(r.Kind, "paste") << "kinds are compared exactly";
         EXPECT_THAT(r.Signals, ElementsAre("from_assistant", "personal_account", "pasted"));
       }},
      {"library and call", R"({"id":3,"kind":"upload","url":"https://a.example/","via":"library"})",
       [](const tessaryagent::Request& r) { EXPECT_THAT(r.Signals, ElementsAre("library")); }},
      {"voice carries no words", R"({"id":3,"kind":"voice","url":"https://a.example/","via":"dictation","text":"spoken","bytes":9})",
       [](const tessaryagent::Request& r) {
         // Voice text and its bytes count are dropped, so no spoken words reach the core.
         EXPECT_EQ(r.Text, "");
         EXPECT_EQ(r.Bytes, 0);
         // A call gives no signal (next case); dictation gives "dictation".
         EXPECT_THAT(r.Signals, ElementsAre("dictation"));
       }},
      {"a call is not dictation", R"({"id":3,"kind":"voice","url":"https://a.example/","via":"call","text":"x"})",
       [](const tessaryagent::Request& r) { EXPECT_THAT(r.Signals, IsEmpty()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DOMDecider d;
    c.check(d.request(ask(c.ask)));
  }
}

// Checks how pageVerdict turns a core decision into the page's verdict and its sentence. A custom
// detector masks "bluebird", so redact cases have something to take out.
TEST(Decide, VerdictSentences) {
  DOMDecider d;
  d.DetectConfig = [] {
    qvdetect::Config c;
    c.Custom = {{"codeword", "bluebird"}};
    return c;
  };
  // Wraps decision() with defaults for message and site, so each case lists only what it needs.
  auto dec = [](std::string effect, std::vector<std::string> found, std::string message = "", std::string site = "") {
    Decision x = decision(effect, found, message, site);
    return x;
  };
  // Site " " is blank, so the generic refusal sentence is used, yet the rule is still sent as
  // given. Unconditional also keeps the findings out of the sentence.
  Decision unconditional = dec("block", {"alpha"}, "", " ");
  unconditional.Unconditional = true;
  struct Case {
    std::string kind;
    std::string text;
    Decision d;
    std::string verdict;
  };
  // Redact becomes warn with the masked text when the text holds the value. When there is nothing
  // to mask it becomes block, using the rule's message if it has one. Voice keeps redact and gets
  // no message. Findings are joined as "a, b and c".
  std::vector<Case> cases = {
      {"paste", "x", dec("allow", {}), R"({"effect":"allow"})"},
      {"paste", "x", dec("report", {"alpha"}, "m", "S"), R"({"effect":"report","message":"m","found":["alpha"],"rule":"S"})"},
      {"paste", "x", dec("warn", {}), R"({"effect":"warn","message":"Quorvel wants you to look at this before it goes."})"},
      {"paste", "x", dec("warn", {"a", "b", "c"}), R"({"effect":"warn","message":"This contains a, b and c.","found":["a","b","c"]})"},
      {"paste", "x", dec("warn", {"a"}, "Rule says"), R"({"effect":"warn","message":"Rule says","found":["a"]})"},
      {"paste", "x", dec("block", {}), R"({"effect":"block","message":"A rule for this assistant refuses this here, whatever is in it."})"},
      {"paste", "x", unconditional,
       R"({"effect":"block","message":"A rule for this assistant refuses this here, whatever is in it.","found":["alpha"],"rule":" "})"},
      {"paste", "x", dec("block", {"a", "b"}, "", "Chat"),
       R"({"effect":"block","message":"The rule for Chat stopped this: it contains a and b.","found":["a","b"],"rule":"Chat"})"},
      {"send", "x", dec("halt", {}, "", "Chat"),
       R"({"effect":"halt","message":"This was sent, and the rule for Chat stopped the assistant's reply. The message had already gone.","rule":"Chat"})"},
      {"send", "x", dec("halt", {"a"}),
       R"({"effect":"halt","message":"This was sent and it contains a. Under a rule for this assistant the assistant's reply was stopped, but the message had already gone.","found":["a"]})"},
      {"paste", "project bluebird", dec("redact", {"codeword"}),
       R"({"effect":"warn","message":"Quorvel removed codeword before this was sent.","text":"project [REDACTED:codeword]","found":["codeword"]})"},
      {"paste", "project bluebird", dec("redact", {}),
       R"({"effect":"warn","message":"Quorvel removed sensitive values before this was sent.","text":"project [REDACTED:codeword]"})"},
      {"paste", "nothing here", dec("redact", {"codeword"}),
       R"({"effect":"block","message":"Quorvel could not safely remove what it found, so this was stopped.","found":["codeword"]})"},
      {"paste", "nothing here", dec("redact", {}, "Rule text"), R"({"effect":"block","message":"Rule text"})"},
      {"voice", "project bluebird", dec("redact", {"codeword"}), R"({"effect":"redact","found":["codeword"]})"},
  };
  for (const auto& c : cases) {
    // A bare Ask with only kind and text; pageVerdict needs nothing else here.
    Ask a;
    a.Kind = c.kind;
    a.Text = c.text;
    EXPECT_EQ(EncodeVerdict(d.pageVerdict(a, c.d)), c.verdict) << c.d.Effect << " " << c.text;
  }
}

// Joins names with commas and a final "and", keeps duplicates, shows "fingerprint" as the
// organisation's own data, and uses qvdetect::Label for known detectors.
TEST(Decide, HumanList) {
  EXPECT_EQ(DOMDecider::humanList({}), "");
  EXPECT_EQ(DOMDecider::humanList({"a"}), "a");
  EXPECT_EQ(DOMDecider::humanList({"a", "a"}), "a and a");
  EXPECT_EQ(DOMDecider::humanList({"a", "b", "c", "d"}), "a, b, c and d");
  EXPECT_EQ(DOMDecider::humanList({"fingerprint", "zz"}), "your organisation's own data and zz");
  EXPECT_EQ(DOMDecider::humanList({"email"}), qvdetect::Label("email"));
}

// A masked draft comes back as warn with the masked text but without confirm, because typing is
// not held for an answer, and only the probe runs.
TEST(Decide, TypingWithARedactionIsNotConfirmed) {
  Rig rig;
  rig.d->DetectConfig = [] {
    qvdetect::Config c;
    c.Custom = {{"codeword", "bluebird"}};
    return c;
  };
  rig.core->script = [](const std::string&, const tessaryagent::Request&) { return decision("redact", {"codeword"}); };
  auto v = rig.decide(ask(R"({"id":1,"kind":"type","url":"https://a.example/","text":"bluebird"})"));
  EXPECT_EQ(v.Effect, "warn");
  EXPECT_EQ(v.Text, "[REDACTED:codeword]");
  EXPECT_FALSE(v.Confirm);
  EXPECT_THAT(rig.core->ops(), ElementsAre("Probe type"));
}

// A microphone ask with no seconds (or with 0) is probed. A voice ask with seconds is a call that
// ended and goes straight to Handle. The six calls are Probe+Handle, Handle, Probe+Handle, Handle.
TEST(Decide, VoiceRecordsAndLogs) {
  Rig rig;
  rig.core->script = [](const std::string& op, const tessaryagent::Request&) {
    return op == "Probe" ? decision("halt") : decision("block");
  };
  rig.decide(ask(R"({"id":1,"kind":"voice","url":"https://a.example/"})"));
  rig.decide(ask(R"({"id":0,"kind":"voice","url":"https://a.example/","seconds":1})"));
  rig.decide(ask(R"({"id":0,"kind":"voice","url":"https://a.example/","seconds":0})"));
  rig.core->script = [](const std::string&, const tessaryagent::Request&) { return decision("report"); };
  rig.decide(ask(R"({"id":0,"kind":"voice","url":"https://a.example/","seconds":65})"));

  auto calls = rig.core->takeCalls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[1].op, "Handle");
  EXPECT_EQ(calls[2].op, "Handle");
  // The seconds are written out in a sentence, singular for 1 and plural for 65.
  EXPECT_EQ(calls[2].req.Did, "The microphone was open for 1 second.");
  // The call's start is taken as now minus its length: kT0 - 1s.
  EXPECT_EQ(calls[2].req.At, kT0 - 1s);
  EXPECT_EQ(calls[3].op, "Probe") << "0 seconds is the microphone road";
  EXPECT_EQ(calls[5].req.Did, "The microphone was open for 65 seconds.");
  EXPECT_EQ(calls[5].req.At, kT0 - 65s);
  // The refused microphone is logged with the handle's "block", not the probe's "halt".
  EXPECT_THAT(rig.logs.get(), ElementsAre("tessary: voice: the microphone was asked for and refused, the rule says \"block\"",
                                          "tessary: voice: a call of 1s ended, the rule says \"block\"",
                                          "tessary: voice: the microphone was asked for and refused, the rule says \"block\"",
                                          "tessary: voice: a call of 65s ended, the rule says \"report\""));

  // A fresh rig with no script set; the log shows the rule's "allow".
  Rig quiet;
  quiet.decide(ask(R"({"id":1,"kind":"voice","url":"https://a.example/"})"));
  EXPECT_THAT(quiet.logs.get(), ElementsAre("tessary: voice: the microphone was asked for, the rule says \"allow\""));
}

// What the page stopped or masked itself is recorded with these reasons.
TEST(Decide, OutcomeReasons) {
  const std::string stopBlock = "It was stopped before it was sent, so nothing in it left this machine.";
  const std::string stopHalt =
      "It had already been sent, so the content reached the assistant and only the answer was stopped.";
  struct Case {
    std::string ask;
    Decision probe;
    std::string effect;
    std::string reason;
  };
  Decision ruled = decision("block");
  ruled.Reason = "The rule said so.";
  Decision ruledAllow = decision("allow");
  ruledAllow.Reason = "Nothing found.";
  Decision haltNoReason = decision("halt");
  // A page-refused picture gets the fixed pictures sentence even when the rule has a reason. A
  // masked send is recorded as redact even when the rule allowed it.
  std::vector<Case> cases = {
      {R"({"id":0,"kind":"send","text":"t","blocked":true})", ruled, "block", "The rule said so."},
      {R"({"id":0,"kind":"send","text":"t","blocked":true})", ruledAllow, "block",
       "The page stopped this on the answer this agent had already given for it. " + stopBlock},
      {R"({"id":0,"kind":"send","text":"t","blocked":true})", haltNoReason, "halt",
       "The page sent this and then stopped the assistant's turn, on the answer this agent had already given for it. " +
           stopHalt},
      {R"({"id":0,"kind":"paste","blocked":true})", ruled, "block",
       "The page refused this before it happened, because pictures are not allowed on this site. " + stopBlock},
      {R"({"id":0,"kind":"send","text":"t","masked":true})", ruledAllow, "redact",
       "The values this rule names were taken out of this message before it went."},
  };
  Decision redacting = decision("redact");
  redacting.Reason = "Taken out by the rule.";
  cases.push_back({R"({"id":0,"kind":"send","text":"t","masked":true})", redacting, "redact", "Taken out by the rule."});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ask);
    Rig rig;
    rig.core->script = [&](const std::string&, const tessaryagent::Request&) { return c.probe; };
    rig.decide(ask(c.ask));
    auto calls = rig.core->takeCalls();
    ASSERT_FALSE(calls.empty());
    // The outcome's Record is the last core call for every case.
    const Call& rec = calls.back();
    EXPECT_EQ(rec.op, "Record");
    EXPECT_EQ(rec.effect, c.effect);
    EXPECT_EQ(rec.reason, c.reason);
    // The page carried out the outcome itself, so the record is not marked unstoppable.
    EXPECT_FALSE(rec.req.Unstoppable) << "the page carried the outcome out";
  }
}

// Findings made here travel with a stopped send. The probe is told they are set, the Record
// carries the codeword hit, and the stopped message names it.
TEST(Decide, StoppedTextCarriesItsFindings) {
  Rig rig;
  rig.d->DetectConfig = [] {
    qvdetect::Config c;
    c.Custom = {{"codeword", "bluebird"}};
    return c;
  };
  rig.core->script = [](const std::string&, const tessaryagent::Request&) { return decision("block"); };
  rig.decide(ask(R"({"id":0,"kind":"send","url":"https://a.example/c/abcdef123456","text":"bluebird","blocked":true})"));
  auto calls = rig.core->takeCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].req.HitsSet) << "the probe judges the findings made here";
  ASSERT_EQ(calls[1].req.Hits.size(), 1u);
  EXPECT_EQ(calls[1].req.Hits[0].Name, "codeword");
  auto msgs = rig.core->takeMessages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_THAT(msgs[0].Detectors, ElementsAre("codeword"));
  EXPECT_EQ(msgs[0].Kind, "stopped");
}

// A decision is logged only when it takes strictly more than one second. The script advances the
// rig's clock by the case's time, so that time is exactly how long the decision took.
TEST(Decide, SlowDecisionsAreLogged) {
  struct Case {
    std::chrono::microseconds took;
    std::string written;  // the duration as logged; empty: not logged
  };
  // Strictly more than a second, whatever the rounding: 1000.5 ms is over it
  // and is written as its whole milliseconds.
  for (auto c : {Case{1000ms, ""}, Case{1000500us, "1000ms"}, Case{1001ms, "1001ms"}}) {
    SCOPED_TRACE(c.took.count());
    Rig rig;
    rig.core->script = [&](const std::string&, const tessaryagent::Request&) {
      rig.clock.advance(c.took);
      return decision("allow");
    };
    rig.decide(ask(R"({"id":3,"kind":"paste","url":"https://a.example/","text":"x"})"));
    if (!c.written.empty())
      EXPECT_THAT(rig.logs.get(), ElementsAre("tessary: a paste decision took " + c.written +
                                              ", which is long enough for the page to have given up on it"));
    else
      EXPECT_THAT(rig.logs.get(), IsEmpty());
  }
}

// An exception from the core turns into allow, with the error in the log, and even a holdable ask
// is not held.
TEST(Decide, FailureLetsThePageThrough) {
  Rig rig;
  rig.core->script = [](const std::string&, const tessaryagent::Request&) -> Decision {
    throw std::runtime_error("the core broke");
  };
  auto v = rig.decide(ask(R"({"id":3,"kind":"paste","url":"https://a.example/","text":"x","holdable":true})"));
  EXPECT_EQ(EncodeVerdict(v), R"({"effect":"allow"})");
  EXPECT_THAT(rig.logs.get(), ElementsAre("tessary: a paste decision failed, so the page was let through: the core broke"));

  Rig noCore;
  // With no core at all, the page is still allowed and there is nothing to reap.
  noCore.d->Core = nullptr;
  v = noCore.decide(ask(R"({"id":3,"kind":"send","url":"https://a.example/","text":"x"})"));
  EXPECT_EQ(v.Effect, "allow");
  EXPECT_EQ(noCore.d->Reap(kT0 + 1h), 0);
}

// Page traces are logged with a "page:" prefix, and cut to 200 bytes: 300 bytes in, 200 out.
TEST(Decide, TraceIsCutAt200Bytes) {
  Rig rig;
  std::string text(300, 'x');
  rig.decide(ask(R"({"id":0,"kind":"trace","url":"https://a.example/","text":")" + text + R"("})"));
  EXPECT_THAT(rig.logs.get(), ElementsAre("tessary: page: " + std::string(200, 'x')));

  // What the page writes cannot start a line of its own in the agent's log,
  // nor can an unknown kind it names.
  Rig forged;
  // Newlines, carriage returns and U+2028 in the trace are written as escape text, so they cannot
  // start a log line of their own.
  forged.decide(ask(R"({"id":0,"kind":"trace","url":"https://a.example/",)"
                    R"("text":"ok\n2026/12/14 10:00:00 tessary: policy refresh failed\r\u2028"})"));
  forged.core->script = [](const std::string&, const tessaryagent::Request&) -> Decision {
    throw std::runtime_error("broke\nhere");
  };
  // A kind with a newline in it, and an error message with one, are escaped the same way.
  forged.decide(ask(R"({"id":3,"kind":"x\ny","url":"https://a.example/","text":"t"})"));
  EXPECT_THAT(forged.logs.get(),
              ElementsAre(R"(tessary: page: ok\n2026/12/14 10:00:00 tessary: policy refresh failed\r\u2028)",
                          R"(tessary: a x\ny decision failed, so the page was let through: broke\nhere)"));
}

// --- holds ---

const std::string kHeld = R"({"id":4,"kind":"paste","url":"https://a.example/c/abcdef123456","conversation":"conv-1",)"
                          R"("text":"secret","holdable":true})";

// A rig whose probe warns about "alpha" and whose other ops allow, so every holdable ask is held.
struct HoldRig : Rig {
  HoldRig() {
    core->script = [](const std::string& op, const tessaryagent::Request&) {
      return op == "Probe" ? decision("warn", {"alpha"}) : decision("allow");
    };
  }
  // Makes a held warning and returns its hold ID, expecting the page to be asked to confirm.
  std::string hold(const std::string& json = kHeld) {
    auto v = decide(ask(json));
    EXPECT_TRUE(v.Confirm);
    return v.Hold;
  }
  // Builds the page's follow-up note, which names the hold and sets one outcome flag. The frame's
  // session and context are then set on the decoded Ask.
  Ask note(const std::string& hold, const std::string& outcome, const std::string& session = "",
           int64_t context = 0) {
    Ask a = ask(R"({"id":0,"kind":"paste","url":"https://a.example/c/abcdef123456","conversation":"conv-1",)"
                R"("text":"secret","hold":")" +
                hold + R"(",")" + outcome + R"(":true})");
    a.SessionID = session;
    a.ContextID = context;
    return a;
  }
};

// A cancel from the frame that asked settles the hold. It is recorded as block, with the warning's
// findings attached.
TEST(Holds, SettledByTheAskingFrame) {
  HoldRig rig;
  std::string id = rig.hold();
  // Hold IDs are given out in order, and the first is holdID(1).
  ASSERT_EQ(id, holdID(1));
  EXPECT_THAT(rig.core->ops(), ElementsAre("Probe paste")) << "nothing is recorded while held";
  rig.core->takeCalls();

  auto v = rig.decide(rig.note(id, "cancelled"));
  EXPECT_EQ(EncodeVerdict(v), R"({"effect":"block"})");
  auto calls = rig.core->takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "Record");
  EXPECT_EQ(calls[0].effect, "block");
  EXPECT_EQ(calls[0].reason,
            "Quorvel warned about what this paste contained and the person chose not to send it, so nothing left "
            "this machine.");
  // The person chose, so nothing happened that could not be stopped.
  EXPECT_FALSE(calls[0].req.Unstoppable);
  EXPECT_TRUE(calls[0].req.HitsSet);

  // The hold is gone: a second note finds nothing and records nothing.
  v = rig.decide(rig.note(id, "confirmed"));
  EXPECT_EQ(EncodeVerdict(v), R"({"effect":"allow"})");
  EXPECT_THAT(rig.core->takeCalls(), IsEmpty());
  EXPECT_EQ(rig.d->Reap(kT0 + 24h), 0);
}

// A confirm is not taken on trust: the held request is handled again with Chose set. The script
// returns report for it, so the report is both the page's verdict and the transcript line.
TEST(Holds, ConfirmedIsDecidedAfresh) {
  HoldRig rig;
  std::string id = rig.hold();
  rig.core->takeCalls();
  rig.core->script = [](const std::string&, const tessaryagent::Request& r) {
    return decision(r.Chose ? "report" : "warn");
  };
  auto v = rig.decide(rig.note(id, "confirmed"));
  EXPECT_EQ(EncodeVerdict(v), R"({"effect":"report"})");
  auto calls = rig.core->takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "Handle");
  EXPECT_TRUE(calls[0].req.Chose);
  // The stored request is handled, not the note, so fields come from the original holdable paste.
  EXPECT_FALSE(calls[0].req.Unstoppable) << "the held request, not the note's";
  EXPECT_THAT(rig.core->lines(), ElementsAre("user paste secret report"));
}

// Notes from a different session, a different context, or no frame at all cannot settle a hold.
// They get allow, and nothing is recorded.
TEST(Holds, ForeignFrameCannotSettle) {
  HoldRig rig;
  Ask held = ask(kHeld);
  held.SessionID = "S1";
  held.ContextID = 7;
  auto v = rig.decide(held);
  ASSERT_TRUE(v.Confirm);
  rig.core->takeCalls();

  for (auto [session, context] : {std::pair<std::string, int64_t>{"S2", 7}, {"S1", 8}, {"", 0}}) {
    auto r = rig.decide(rig.note(v.Hold, "cancelled", session, context));
    EXPECT_EQ(r.Effect, "allow");
  }
  EXPECT_THAT(rig.core->takeCalls(), IsEmpty());

  // Still open: it is reaped as a report once its 600 seconds are up.
  EXPECT_EQ(rig.d->Reap(kT0 + 599s), 0);
  EXPECT_EQ(rig.d->Reap(kT0 + 600s), 1);
  auto calls = rig.core->takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].effect, "report");
  EXPECT_EQ(calls[0].reason,
            "Quorvel warned about what this paste contained, and the page never said what the person chose, so it "
            "was recorded and nothing was stopped.");
  EXPECT_TRUE(calls[0].req.HitsSet);

  // The right frame now finds nothing.
  EXPECT_EQ(rig.decide(rig.note(v.Hold, "cancelled", "S1", 7)).Effect, "allow");
  EXPECT_THAT(rig.core->takeCalls(), IsEmpty());
}

// At most sixteen holds are open at once. The seventeenth warning cannot be held, so it gets no
// confirm and no hold ID.
TEST(Holds, AtMostSixteen) {
  for (bool reports : {true, false}) {
    SCOPED_TRACE(reports);
    HoldRig rig;
    for (int i = 0; i < 16; i++) EXPECT_EQ(rig.hold(), holdID(i + 1));
    rig.core->takeCalls();
    std::string json = kHeld;
    // Puts "reports":true just after the opening brace.
    if (reports) json.insert(1, R"("reports":true,)");
    auto v = rig.decide(ask(json));
    // A page that reports itself gets the probe's warn, and nothing is handled. Otherwise the
    // warning is handled now, and the handle's allow goes back.
    EXPECT_EQ(v.Effect, reports ? "warn" : "allow") << "the probe's verdict, or the recorded decision's";
    EXPECT_FALSE(v.Confirm);
    EXPECT_EQ(v.Hold, "");
    if (reports)
      EXPECT_THAT(rig.core->ops(), ElementsAre("Probe paste"));
    else
      EXPECT_THAT(rig.core->ops(), ElementsAre("Probe paste", "Handle paste"));
  }
}

// If no random hold ID can be made, nothing is held, and the ask is handled at once.
TEST(Holds, FailingRandomSourceHoldsNothing) {
  HoldRig rig;
  rig.d->Random = [](size_t) -> base::Result<std::string> { return base::Fail("no entropy"); };
  auto v = rig.decide(ask(kHeld));
  EXPECT_FALSE(v.Confirm);
  EXPECT_THAT(rig.core->ops(), ElementsAre("Probe paste", "Handle paste"));
}

// Delivery holds wait for the page to say whether the masked copy landed. Landed means handled,
// with the masked text and screenshot in the message. Not landed means recorded as block. Cancel
// wins even when confirmed is also set.
TEST(Holds, DeliveryHolds) {
  struct Case {
    std::string outcome;
    std::string verdict;
    std::vector<std::string> ops;
  };
  std::vector<Case> cases = {
      {R"("confirmed":true)", R"({"effect":"redact"})", {"Handle upload"}},
      {R"("confirmed":true,"cancelled":true)", R"({"effect":"block"})", {"Record block upload"}},
      {R"("cancelled":true)", R"({"effect":"block"})", {"Record block upload"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    Rig rig;
    rig.core->script = [](const std::string&, const tessaryagent::Request&) { return decision("redact"); };
    Ask up = ask(R"({"id":9,"kind":"upload","url":"https://a.example/c/abcdef123456","conversation":"conv-1"})");
    tessaryagent::Request req = rig.d->request(up);
    req.Text = "the masked text";
    req.Shot = "data:image/jpeg;base64,AA==";
    req.Sent = "sent-tag";
    req.Did = "Masked 1 value.";
    // Opened directly on the decider's hold table, with the masked text, screenshot, sent tag and
    // note already filled in on the request.
    auto [id, ok] = rig.d->openHolds().openDelivery(kT0, up, req);
    ASSERT_TRUE(ok);
    Ask n = ask(R"({"id":0,"kind":"upload","url":"https://a.example/c/abcdef123456","conversation":"conv-1","hold":")" +
                id + R"(",)" + c.outcome + "}");
    EXPECT_EQ(EncodeVerdict(rig.decide(n)), c.verdict);
    EXPECT_EQ(rig.core->ops(), c.ops);
    auto calls = rig.core->takeCalls();
    ASSERT_EQ(calls.size(), 1u);
    if (calls[0].op == "Record") {
      EXPECT_EQ(calls[0].reason,
                "The rule for this channel takes the values out before sending, and this machine did that, but the "
                "page could not put the copy without them where the original was. So nothing was sent, and the "
                "original is still only on this machine.");
      // A copy that did not land is filed with its sent tag and masking note cleared, since
      // nothing was sent.
      EXPECT_EQ(calls[0].req.Sent, "");
      EXPECT_EQ(calls[0].req.Did, "");
      EXPECT_THAT(rig.logs.get(), ElementsAre("tessary: attachment: the page reports the copy did not land"));
    } else {
      EXPECT_EQ(calls[0].req.Did, "Masked 1 value.");
      auto msgs = rig.core->takeMessages();
      ASSERT_EQ(msgs.size(), 1u);
      EXPECT_EQ(msgs[0].Kind, "upload");
      EXPECT_EQ(msgs[0].Text, "the masked text");
      EXPECT_EQ(msgs[0].Shot, "data:image/jpeg;base64,AA==");
      EXPECT_THAT(rig.logs.get(), ElementsAre("tessary: attachment: the page reports the copy landed"));
    }
  }
}

// Each open hold is filed once, at its own time: a delivery hold after 120 seconds and a paste
// hold after 600 seconds. After that nothing is left to reap.
TEST(Holds, ReaperFilesEachKindOnce) {
  Rig rig;
  Ask up = ask(R"({"id":9,"kind":"upload","url":"https://a.example/"})");
  tessaryagent::Request req = rig.d->request(up);
  req.Sent = "sent-tag";
  req.Did = "Masked.";
  ASSERT_TRUE(rig.d->openHolds().openDelivery(kT0, up, req).second);
  Ask pasted = ask(R"({"id":4,"kind":"paste","url":"https://a.example/","text":"x"})");
  ASSERT_TRUE(rig.d->openHolds().open(kT0, pasted, rig.d->request(pasted)).second);

  EXPECT_EQ(rig.d->Reap(kT0 + 119s), 0);
  EXPECT_EQ(rig.d->Reap(kT0 + 120s), 1);
  auto calls = rig.core->takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].effect, "report");
  EXPECT_EQ(calls[0].reason,
            "The rule for this channel takes the values out before sending, and this machine did that, but the page "
            "never said whether it received the copy without them. What the assistant got, if anything, is not "
            "known here.");
  // An unconfirmed delivery is filed as a report with its sent tag and masking note cleared, since
  // whether it arrived is unknown.
  EXPECT_EQ(calls[0].req.Sent, "");
  EXPECT_EQ(calls[0].req.Did, "");
  EXPECT_EQ(rig.d->Reap(kT0 + 599s), 0);
  EXPECT_EQ(rig.d->Reap(kT0 + 600s), 1);
  EXPECT_EQ(rig.d->Reap(kT0 + 6000s), 0);
}

// --- library files ---

TEST(Library, Decisions) {
  const std::string file = R"("files":[{"name":"plan.pdf","type":"application/pdf","size":10,"role":"doc"}])";
  const std::string U = R"("url":"https://a.example/c/abcdef123456","conversation":"conv-1")";
  const std::string copyMessage =
      "The values in this file cannot be taken out of a copy that is already on the assistant's servers, so it was "
      "not used here.";
  struct Case {
    std::string name;
    std::string ask;
    Decision probe;
    bool full;  // 16 holds already open
    std::string verdict;
    std::string recorded;  // effect
    std::string reason;
    std::vector<std::string> lines;
  };
  // The effect is allow, but the rule is set to mask. The file was not read, so nothing could be
  // masked, and it is refused.
  Decision redactSetting = decision("allow");
  redactSetting.Setting = "redact";
  Decision redacting = decision("redact", {"alpha"}, "", "Chat");
  redacting.Setting = "redact";
  // A message of " " is blank, so the library refusal sentence is used, while the subtitle is
  // passed on.
  Decision blocking = decision("block", {"alpha"}, " ", "Chat");
  blocking.Subtitle = "Sub";
  const std::string kept = "The page kept this file out of the message. It was already on the assistant's servers, so "
                           "only this conversation was stopped from using it.";
  std::vector<Case> cases = {
      {"warned and held", R"({"id":3,"kind":"upload","via":"library",)" + file + "," + U + "}", decision("warn"),
       false,
       R"({"effect":"warn","message":"Quorvel wants you to look at this before it goes.","confirm":true,"hold":")" +
           holdID(17) + R"("})",
       "", "", {}},
      {"warned with no room to hold", R"({"id":3,"kind":"upload","via":"library",)" + file + "," + U + "}",
       decision("warn", {"alpha"}), true,
       R"({"effect":"block","message":"Files already on the assistant's servers are not used here.","found":["alpha"]})",
       "block", kept, {}},
      {"masking rule, unread file", R"({"id":3,"kind":"upload","via":"library",)" + file + "," + U + "}",
       redactSetting, false,
       R"({"effect":"block","message":")" + copyMessage + R"(","subtitle":"It was already on the assistant's servers."})",
       "block",
       "The rule for this channel takes the values out before sending, and nothing here could read this file to take "
       "anything out of it: its bytes never passed through this machine. It was kept out of this message instead, and "
       "the copy on the assistant's servers is untouched.",
       {}},
      {"masking rule, read file", R"({"id":3,"kind":"upload","via":"library","text":"contents",)" + file + "," + U + "}",
       redacting, false,
       R"({"effect":"block","message":")" + copyMessage +
           R"(","subtitle":"It was already on the assistant's servers.","found":["alpha"],"rule":"Chat"})",
       "block",
       "The rule for this channel takes the values out before sending, and that could not be done to a file already "
       "on the assistant's servers. So it was kept out of this message instead, and the copy on their servers is "
       "untouched.",
       {}},
      {"blocked", R"({"id":3,"kind":"upload","via":"library","text":"contents",)" + file + "," + U + "}", blocking,
       false,
       R"({"effect":"block","message":"Files already on the assistant's servers are not used here.","subtitle":"Sub","found":["alpha"],"rule":"Chat"})",
       "block", kept, {}},
      {"allowed and read", R"({"id":3,"kind":"upload","via":"library","text":"contents",)" + file + "," + U + "}",
       decision("allow"), false, R"({"effect":"allow"})", "allow",
       "This file was attached from the assistant's own library, so it was already on their servers and nothing left "
       "this machine now. Its contents were fetched back and read on this machine, so what is named here is what is "
       "in it.",
       {"user upload contents allow"}},
      {"reported unread", R"({"id":3,"kind":"upload","via":"library","opaque":"it is encrypted",)" + file + "," + U + "}",
       decision("report"), false, R"({"effect":"allow"})", "report",
       "This file was attached from the assistant's own library, so it was already on their servers and nothing left "
       "this machine now. Its contents were not read here: it is encrypted.",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.core->script = [&](const std::string&, const tessaryagent::Request&) { return c.probe; };
    // A full table of sixteen holds stops the warning from being held, so it becomes a block.
    // Otherwise the counter is set so that the next hold is holdID(17).
    if (c.full)
      for (int i = 0; i < 16; i++) ASSERT_TRUE(rig.d->openHolds().open(kT0, Ask{}, {}).second);
    else
      rig.ids = 16;
    auto v = rig.decide(ask(c.ask));
    EXPECT_EQ(EncodeVerdict(v), c.verdict);
    auto calls = rig.core->takeCalls();
    ASSERT_FALSE(calls.empty());
    // Library decisions always start with a probe that is not unstoppable.
    EXPECT_EQ(calls[0].op, "Probe");
    EXPECT_FALSE(calls[0].req.Unstoppable);
    // No record expected means the probe was the only call, as when a hold is opened.
    if (c.recorded.empty()) {
      EXPECT_EQ(calls.size(), 1u);
    } else {
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[1].op, "Record");
      EXPECT_EQ(calls[1].effect, c.recorded);
      EXPECT_EQ(calls[1].reason, c.reason);
    }
    EXPECT_EQ(rig.core->lines(), c.lines);
  }
}

// Logs the file count, whether the file was read, the rule's setting and its answer. Masking an
// unread file adds a second line saying it was kept out.
TEST(Library, LogsWhatItDid) {
  Rig rig;
  Decision d = decision("allow");
  d.Setting = "redact";
  rig.core->script = [&](const std::string&, const tessaryagent::Request&) { return d; };
  rig.decide(ask(R"({"id":3,"kind":"upload","via":"library","url":"https://a.example/",)"
                 R"("files":[{"name":"a","type":"t","size":1,"role":"doc"},{"name":"b","type":"t","size":1,"role":"doc"}]})"));
  EXPECT_THAT(rig.logs.get(),
              ElementsAre("tessary: library: 2 file(s), read=false, the rule is set to \"redact\" and answered \"allow\"",
                          "tessary: library: the rule masks and this file could not be read, so it was kept out of the "
                          "message"));
}

// A cancelled library warning is recorded with a sentence saying only this conversation lost the
// file.
TEST(Library, CancelledHoldKeepsTheFileOut) {
  Rig rig;
  rig.core->script = [](const std::string&, const tessaryagent::Request&) { return decision("warn"); };
  auto v = rig.decide(ask(R"({"id":3,"kind":"upload","via":"library","url":"https://a.example/",)"
                          R"("files":[{"name":"a","type":"t","size":1,"role":"doc"}]})"));
  ASSERT_TRUE(v.Confirm);
  rig.core->takeCalls();
  auto r = rig.decide(ask(R"({"id":0,"kind":"upload","url":"https://a.example/","cancelled":true,"hold":")" + v.Hold +
                          R"("})"));
  EXPECT_EQ(r.Effect, "block");
  auto calls = rig.core->takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].reason,
            "Quorvel warned about what was in this file and the person chose not to use it here. It was already on "
            "the assistant's servers, so only this conversation was stopped from using it.");
  // The cancel note carries no files, so the unread note must come from the stored request.
  EXPECT_EQ(calls[0].req.Unread, "its bytes never passed through this machine") << "the held request is the one filed";
}

}  // namespace
}  // namespace tessarybridge
