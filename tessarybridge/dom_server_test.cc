// The decider on the real agent core, with the cloud API in memory: what the
// page's asks leave behind as events and transcript lines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/text.h"

#include "tessaryagent/agenttest.h"
#include "tessarybridge/dom.h"

namespace tessarybridge {
namespace {

using namespace std::chrono_literals;
using tessaryagent::testing::Harness;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kPolicy = R"({"mode":"enforce","sites":[
  {"name":"Chat","domains":["chat.example.com"],"effect":"block"},
  {"name":"Ask","domains":["ask.example.com"],"effect":"warn"},
  {"name":"Mask","domains":["mask.example.com"],"effect":"redact"}]})";

tessarydom::Ask ask(const std::string& json) {
  auto a = tessarydom::DecodeAsk(json);
  EXPECT_TRUE(a.has_value()) << json;
  return a ? *a : tessarydom::Ask{};
}

// The events posted by one last run of the queue. (Harness::events waits for
// the core to be held only by the harness, and the decider holds it too.)
std::vector<tessaryagent::Event> events(Harness& h) {
  auto ctx = base::Context::Background().Child();
  ctx.Cancel();
  h.srv->Run(ctx);
  return h.client->takeEvents();
}

std::shared_ptr<DOMDecider> deciderOn(Harness& h) {
  auto d = std::make_shared<DOMDecider>();
  d->Server = h.srv;
  d->DetectConfig = [srv = h.srv.get()] { return srv->DetectConfig(); };
  d->Now = h.clock.fn();
  return d;
}

TEST(OnTheAgentCore, HeldWarningRecordedWhenAnswered) {
  Harness h(kPolicy);
  h.ready();
  auto d = deciderOn(h);
  auto ctx = base::Context::Background();
  const std::string page = R"("url":"https://ask.example.com/c/abcdef123456","conversation":"conv-1")";

  auto v = d->Decide(ctx, ask(R"({"id":1,"kind":"paste","text":"mail ann@example.org",)" + page +
                              R"(,"holdable":true})"));
  EXPECT_EQ(v.Effect, "warn");
  EXPECT_TRUE(v.Confirm);
  ASSERT_EQ(v.Hold.size(), 24u);
  EXPECT_TRUE(h.client->takeEvents().empty());

  // Typing is never recorded.
  d->Decide(ctx, ask(R"({"id":2,"kind":"type","text":"mail ann@example.org",)" + page + "}"));

  v = d->Decide(ctx, ask(R"({"id":0,"kind":"paste","text":"mail ann@example.org",)" + page + R"(,"hold":")" + v.Hold +
                         R"(","confirmed":true})"));
  EXPECT_EQ(v.Effect, "warn");
  auto evs = events(h);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Verdict, "warn");
  EXPECT_EQ(evs[0].Site, "ask.example.com");
  EXPECT_THAT(evs[0].Reason, EndsWith("they chose to send it, so the content reached the assistant."));

  std::lock_guard lk(h.client->mu);
  ASSERT_EQ(h.client->messageCalls.size(), 1u);
  ASSERT_EQ(h.client->messageCalls[0].size(), 1u);
  EXPECT_EQ(h.client->messageCalls[0][0].Kind, "paste");
  EXPECT_EQ(h.client->messageCalls[0][0].ConversationID, "conv-1");
}

TEST(OnTheAgentCore, StoppedAndReapedOutcomes) {
  Harness h(kPolicy);
  h.ready();
  auto d = deciderOn(h);
  auto ctx = base::Context::Background();

  d->Decide(ctx, ask(R"({"id":0,"kind":"send","url":"https://chat.example.com/c/abcdef123456","text":"hello",)"
                     R"("blocked":true})"));
  auto v = d->Decide(ctx, ask(R"({"id":1,"kind":"paste","url":"https://ask.example.com/","text":"ann@example.org","holdable":true})"));
  ASSERT_TRUE(v.Confirm);
  EXPECT_EQ(d->Reap(h.clock.fn()() + 600s), 1);

  auto evs = events(h);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].Verdict, "block");
  EXPECT_EQ(evs[0].Kind, "send");
  EXPECT_EQ(evs[1].Verdict, "report");
  EXPECT_THAT(evs[1].Reason, HasSubstr("the page never said what the person chose"));
}

// A long paste under a masking rule: the page could not write the masking into
// the box, so the card went. The paste's row says the rule masks; the send is
// recorded too, as what went, with the value it carried and nothing masked.
TEST(OnTheAgentCore, PastedSendThatWentUnmaskedIsRecorded) {
  Harness h(kPolicy);
  h.ready();
  auto d = deciderOn(h);
  auto ctx = base::Context::Background();
  const std::string page = R"("url":"https://mask.example.com/c/abcdef123456")";
  const std::string text = std::string(200, 'x') + " card 4111 1111 1111 1111 " + std::string(300, 'y');

  auto v = d->Decide(ctx, ask(R"({"id":1,"kind":"paste","text":")" + text + R"(","truncated":true,"holdable":true,)" +
                              page + "}"));
  EXPECT_EQ(v.Effect, "warn");
  EXPECT_NE(v.Text.find("[REDACTED:"), std::string::npos);
  d->Decide(ctx, ask(R"({"id":0,"kind":"send","via":"paste","text":")" + text +
                     R"(","truncated":true,"unstoppable":true,)" + page + "}"));
  // A clean pasted text's send stays with its paste's row.
  d->Decide(ctx, ask(R"({"id":0,"kind":"send","via":"paste","text":"hello there","unstoppable":true,)" + page + "}"));

  auto evs = events(h);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].Kind, "paste");
  EXPECT_EQ(evs[0].Verdict, "redact");
  EXPECT_EQ(evs[1].Kind, "send");
  EXPECT_EQ(evs[1].Verdict, "report");
  EXPECT_NE(evs[1].Text.find("4111 1111 1111 1111"), std::string::npos);
  EXPECT_THAT(evs[1].Reason, HasSubstr("could not be stopped from here"));
  EXPECT_THAT(evs[1].Signals, ::testing::IsSupersetOf({"not_stoppable", "pasted"}));
  EXPECT_FALSE(evs[1].Detectors.empty());
}

// Reads a card out of a screenshot once the test lets it go.
struct GatedReader : Recogniser {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> reading{0};
  bool Accept(const std::string&, int64_t) override { return true; }
  base::Result<Reading> Read(const std::string&, const std::string&, const std::string&) override {
    ++reading;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
    return Reading{.Text = "card 4111 1111 1111 1111 exp 09/29", .Note = ""};
  }
  void letGo() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

// A recogniser that has not answered its start-up test yet (a busy machine).
struct NotReadyReader : Recogniser {
  bool Accept(const std::string&, int64_t) override { return true; }
  base::Result<Reading> Read(const std::string&, const std::string&, const std::string&) override {
    return Reading{.Text = "", .Note = "text recognition has not answered its test yet", .Later = true};
  }
};

// A screenshot upload the page holds, under each mode and rule effect, on the
// four roads where it cannot be examined in time: its seal waits out its
// time, its picture gets no turn at the reader before it is too late to
// answer, the pictures waiting for the reader already hold all the bytes
// they may, or the recogniser has not answered its test yet. Only an enforcing rule that blocks or masks refuses it (the page
// keeps it and is asked to try again); otherwise the page is answered as the
// rule answers what was examined, and no row says "block".
TEST(OnTheAgentCore, RefusedForTimeOrRoomOnlyWhereTheRuleWouldStop) {
  enum class Road { WaitedOut, NoTurnInTime, WaitingBytesFull, NotReady };
  const std::pair<Road, std::string> roads[] = {{Road::WaitedOut, "the seal waits out its time"},
                                                {Road::NoTurnInTime, "no turn at the reader in time"},
                                                {Road::WaitingBytesFull, "the waiting pictures hold all they may"},
                                                {Road::NotReady, "the recogniser has not answered its test"}};
  const std::string url = "https://chat.example.com/c/abcdef123456";
  for (const auto& [road, roadName] : roads)
    for (std::string mode : {"monitor", "enforce"})
      for (std::string effect : {"block", "redact", "report", "warn", "allow"}) {
        SCOPED_TRACE(roadName + ", " + mode + ", " + effect);
        const bool stops = mode == "enforce" && (effect == "block" || effect == "redact");
        Harness h(R"({"mode":")" + mode + R"(","sites":[{"name":"Chat","domains":["chat.example.com"],"effect":")" +
                  effect + R"("}]})");
        h.ready();
        auto d = deciderOn(h);
        auto reader = std::make_shared<GatedReader>();
        d->Images = reader;
        if (road == Road::NotReady) d->Images = std::make_shared<NotReadyReader>();
        d->SealTimeout = 200ms;
        auto ctx = base::Context::Background();

        auto a = d->Decide(ctx, ask(R"({"id":1,"kind":"upload","url":")" + url +
                                    R"(","files":[{"name":"card.png","type":"image/png","size":8,"role":"image"}],)"
                                    R"("holdable":true})"));
        ASSERT_FALSE(a.Xfer.empty());
        auto& turns = d->pictureTurns();
        std::jthread crowd;
        if (road == Road::NoTurnInTime || road == Road::WaitingBytesFull) {
          // Another page's picture holds the reader.
          ASSERT_EQ(turns.take("site:crowd.example", 1, base::Clock::now() + 5s), readerTurns::Got::Turn);
          if (road == Road::WaitingBytesFull) {
            // This page's own pictures already wait with all the bytes there is room for.
            crowd = std::jthread([&turns] {
              if (turns.take("site:chat.example.com", kWaitingPictureBytes - 4, base::Clock::now() + 5s) ==
                  readerTurns::Got::Turn)
                turns.give();
            });
            while (turns.waiting() == 0) std::this_thread::sleep_for(1ms);
          }
        }
        std::jthread bytes([&] {
          d->Decide(ctx, ask(R"({"id":0,"kind":"chunk","url":")" + url + R"(","xfer":")" + a.Xfer +
                             R"(","index":0,"seq":0,"last":true,"data":")" + base::Base64Encode("PNGbytes") +
                             R"("})"));
        });
        if (road == Road::WaitedOut) {
          while (reader->reading.load() == 0) std::this_thread::sleep_for(1ms);
        } else {
          // The picture is turned away (or late) and the rest decided.
          bytes.join();
        }
        auto s = d->Decide(ctx, ask(R"({"id":2,"kind":"xfer-seal","url":")" + url + R"(","xfer":")" + a.Xfer + R"("})"));
        reader->letGo();
        if (road == Road::NoTurnInTime || road == Road::WaitingBytesFull) turns.give();
        if (bytes.joinable()) bytes.join();
        if (crowd.joinable()) crowd.join();

        auto evs = events(h);
        ASSERT_EQ(evs.size(), 1u);
        const auto& row = evs[0];
        if (stops) {
          EXPECT_EQ(s.Effect, "block");
          EXPECT_THAT(s.Message, HasSubstr("Try it again"));
          EXPECT_EQ(row.Verdict, "block");
          continue;
        }
        EXPECT_NE(s.Effect, "block");
        EXPECT_NE(s.Effect, "redact");
        EXPECT_THAT(s.Message, Not(HasSubstr("Try it again")));
        EXPECT_NE(row.Verdict, "block");
        EXPECT_NE(row.Verdict, "redact");
        if (road == Road::WaitedOut) {
          // The page was answered before the decision: it let the picture go.
          EXPECT_EQ(s.Effect, "allow");
          EXPECT_EQ(row.Detectors, std::vector<std::string>{"card"});
          if (mode == "enforce" && effect == "warn") {
            EXPECT_THAT(row.Reason, HasSubstr("ready too late"));
          }
          if (mode == "monitor" && effect != "report" && effect != "allow") {
            EXPECT_THAT(row.Reason, HasSubstr("monitor mode"));
          }
        } else {
          // Answered as the rule answers the rest, the picture recorded as not read.
          EXPECT_EQ(s.Effect, row.Verdict);
          EXPECT_TRUE(std::find(row.Signals.begin(), row.Signals.end(), "unread") != row.Signals.end());
          EXPECT_THAT(row.Reason, HasSubstr(road == Road::NotReady ? "has not answered its test yet"
                                                                   : "card.png was not read because"));
        }
      }
}


// Reads the same text off every picture.
struct ScriptedReader : Recogniser {
  std::string text;
  explicit ScriptedReader(std::string t) : text(std::move(t)) {}
  bool Accept(const std::string&, int64_t) override { return true; }
  base::Result<Reading> Read(const std::string&, const std::string&, const std::string&) override {
    return Reading{.Text = text, .Note = ""};
  }
};

const std::string kChatURL = "https://chat.example.com/c/abcdef123456";
const std::string kKey = "sk-proj-" + std::string("Qm7rT2vX9kL4pW8zN3bH6cJ1dF5gS0aE");

// An announce of the named files from the chat page; pictures end in ".png".
tessarydom::Ask uploadOf(int64_t id, const std::vector<std::string>& names) {
  std::string files;
  for (const auto& n : names) {
    if (!files.empty()) files += ",";
    const bool picture = n.ends_with(".png");
    files += R"({"name":")" + n + R"(","type":")" + (picture ? "image/png" : "text/plain") + R"(","size":64,"role":")" +
             (picture ? "image" : "doc") + R"("})";
  }
  return ask(R"({"id":)" + std::to_string(id) + R"(,"kind":"upload","url":")" + kChatURL + R"(","files":[)" + files +
             R"(],"holdable":true})");
}

// Ships every wanted file whole (a picture's bytes are what the reader is
// handed; a document's are its text) and seals the transfer.
tessarydom::Verdict shipAndSeal(DOMDecider& d, const tessarydom::Verdict& a, const std::vector<std::string>& names,
                                const std::string& docText) {
  auto ctx = base::Context::Background();
  for (int i : a.Want) {
    const std::string bytes = names[static_cast<size_t>(i)].ends_with(".png") ? "PNGbytes" : docText;
    d.Decide(ctx, ask(R"({"id":0,"kind":"chunk","url":")" + kChatURL + R"(","xfer":")" + a.Xfer + R"(","index":)" +
                      std::to_string(i) + R"(,"seq":0,"last":true,"data":")" + base::Base64Encode(bytes) + R"("})"));
  }
  return d.Decide(ctx, ask(R"({"id":2,"kind":"xfer-seal","url":")" + kChatURL + R"(","xfer":")" + a.Xfer + R"("})"));
}

// A document's own text is judged as text beside a screenshot in the same
// upload; only what was read off the picture meets the gate on recognised
// text, so its unproven value is recorded and the upload goes.
TEST(OnTheAgentCore, AFileBesideAScreenshotIsJudgedAsText) {
  const std::string keys = R"({"mode":"enforce","sites":[{"name":"Keys","domains":["chat.example.com"],)"
                           R"("effect":"block","detectors":["OpenAI key"]}]})";
  const std::string mail = R"({"mode":"enforce","sites":[{"name":"Mail","domains":["chat.example.com"],)"
                           R"("effect":"block","detectors":["email"]}]})";
  const std::string shotsAndMail =
      R"({"mode":"enforce","sites":[{"name":"Shots","domains":["chat.example.com"],"effect":"ignore",)"
      R"("channels":["screenshot"]},{"name":"Mail","domains":["chat.example.com"],"effect":"block",)"
      R"("detectors":["email"]}]})";
  struct Case {
    std::string name, policy, inPicture, inFile, verdict;  // no verdict: no row
    std::vector<std::string> detectors;
  };
  const std::vector<Case> cases = {
      {"a key in the document", keys, "the team chart for March", "deploy with " + kKey, "block", {"OpenAI key"}},
      {"a key on the screenshot", keys, "deploy with " + kKey, "meeting notes", "report", {"OpenAI key"}},
      {"an address in the document", mail, "the team chart for March", "write to ann@example.org", "block", {"email"}},
      {"an address on the screenshot", mail, "write to ann@example.org", "meeting notes", "report", {"email"}},
      // The row names what the picture showed too, and its reason names it.
      {"an address in the document beside a card on the screenshot", shotsAndMail, "card 4111 1111 1111 1111",
       "write to ann@example.org", "block", {"card", "email"}},
      // Screenshots ignored and nothing in the document: no row.
      {"a card on an ignored screenshot, the document clean", shotsAndMail, "card 4111 1111 1111 1111",
       "meeting notes", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.policy);
    h.ready();
    auto d = deciderOn(h);
    d->Images = std::make_shared<ScriptedReader>(c.inPicture);
    const std::vector<std::string> names = {"shot.png", "notes.txt"};
    auto a = d->Decide(base::Context::Background(), uploadOf(1, names));
    ASSERT_FALSE(a.Xfer.empty());
    auto s = shipAndSeal(*d, a, names, c.inFile);
    auto evs = events(h);
    if (c.verdict.empty()) {
      EXPECT_TRUE(evs.empty());
      EXPECT_NE(s.Effect, "block");
      continue;
    }
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].Verdict, c.verdict);
    EXPECT_EQ(evs[0].Detectors, c.detectors);
    std::string listed;
    for (const auto& n : c.detectors) listed += (listed.empty() ? "" : ", ") + n;
    EXPECT_THAT(evs[0].Reason, HasSubstr("this content matched " + listed));
    if (c.verdict == "block") {
      EXPECT_EQ(s.Effect, "block");
    } else {
      EXPECT_NE(s.Effect, "block");
      EXPECT_THAT(evs[0].Reason, HasSubstr("recogniser read"));
    }
  }
}

// With every receiving place of the site held by announces not yet shipped,
// an upload is refused for want of room exactly where its decision could
// stop content of its kind; where the policy would only allow or record it,
// it gets the rule's answer and goes, its row saying it was not examined.
// A screenshot under a rule blocking only e-mail addresses or only keys can
// be stopped: beside a card number, which a checksum proves, the rule acts on
// what was read off it.
TEST(OnTheAgentCore, AnUploadWithNoRoomIsRefusedOnlyWhereItsDecisionCouldStopIt) {
  const std::string chat = R"("domains":["chat.example.com"])";
  struct Policy {
    std::string name, doc;
    std::vector<std::string> groups;
    bool document, picture, both;  // refused when there is no room
  };
  const std::vector<Policy> policies = {
      {"e-mail addresses blocked",
       R"({"mode":"enforce","sites":[{"name":"Mail",)" + chat + R"(,"effect":"block","detectors":["email"]}]})",
       {}, true, true, true},
      {"OpenAI keys blocked",
       R"({"mode":"enforce","sites":[{"name":"Keys",)" + chat + R"(,"effect":"block","detectors":["OpenAI key"]}]})",
       {}, true, true, true},
      {"the parent domain blocked, the site allowed",
       R"({"mode":"enforce","sites":[{"name":"Parent","domains":["example.com"],"effect":"block"},{"name":"Chat",)" +
           chat + R"(,"effect":"allow"}]})",
       {}, false, false, false},
      {"the person's group allowed before everyone blocked",
       R"({"mode":"enforce","sites":[{"name":"Finance",)" + chat + R"(,"groups":["finance"],"effect":"allow"},)"
       R"({"name":"Everyone",)" + chat + R"(,"effect":"block"}]})",
       {"finance"}, false, false, false},
      {"the default blocks", R"({"mode":"enforce","sites":[{"name":"Chat",)" + chat + R"(,"effect":"report"}],)"
                             R"("default":{"effect":"block"}})",
       {}, true, true, true},
      {"pictures refused", R"({"mode":"enforce","sites":[{"name":"Chat",)" + chat + R"(,"effect":"report"}],)"
                           R"("images":{"effect":"block"}})",
       {}, false, true, true},
      {"e-mail addresses blocked in monitor mode",
       R"({"mode":"monitor","sites":[{"name":"Mail",)" + chat + R"(,"effect":"block","detectors":["email"]}]})",
       {}, false, false, false},
  };
  const std::string seen = "write to ann@example.org, deploy with " + kKey;
  const std::vector<std::pair<std::vector<std::string>, std::string>> uploads = {
      {{"shot.png"}, "a screenshot"}, {{"notes.txt"}, "a document"}, {{"shot.png", "notes.txt"}, "both"}};
  for (const auto& p : policies)
    for (size_t k = 0; k < uploads.size(); k++) {
      const auto& [names, what] = uploads[k];
      SCOPED_TRACE(p.name + ", " + what);
      const bool refused = k == 0 ? p.picture : k == 1 ? p.document : p.both;
      auto core = [&p](Harness& h) {
        h.client->policy.User = "ann";
        h.client->policy.Groups = p.groups;
        h.ready();
      };
      // With room, as the policy decides it once read.
      std::string withRoom;
      {
        Harness h(p.doc);
        core(h);
        auto d = deciderOn(h);
        d->Images = std::make_shared<ScriptedReader>(seen);
        auto a = d->Decide(base::Context::Background(), uploadOf(1, names));
        withRoom = a.Xfer.empty() ? a.Effect : shipAndSeal(*d, a, names, seen).Effect;
        if (withRoom == "block" || withRoom == "redact") {
          EXPECT_TRUE(refused) << "stopped with room, so it must be refused without";
        }
      }
      Harness h(p.doc);
      core(h);
      auto d = deciderOn(h);
      d->Images = std::make_shared<ScriptedReader>(seen);
      for (int i = 0; i < 4; i++)
        EXPECT_FALSE(d->Decide(base::Context::Background(), uploadOf(10 + i, {"held.txt"})).Xfer.empty());
      (void)events(h);
      auto v = d->Decide(base::Context::Background(), uploadOf(20, names));
      EXPECT_TRUE(v.Xfer.empty());
      auto evs = events(h);
      ASSERT_EQ(evs.size(), 1u);
      if (refused) {
        EXPECT_EQ(v.Effect, "block");
        EXPECT_EQ(evs[0].Verdict, "block");
        continue;
      }
      EXPECT_NE(v.Effect, "block");
      EXPECT_NE(v.Effect, "redact");
      EXPECT_THAT(v.Message, Not(HasSubstr("Try it again")));
      EXPECT_NE(evs[0].Verdict, "block");
      EXPECT_THAT(evs[0].Reason, HasSubstr("already reading as many attachments"));
    }
}

}  // namespace
}  // namespace tessarybridge
