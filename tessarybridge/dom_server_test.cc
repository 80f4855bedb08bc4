// The decider on the real agent core, with the cloud API in memory: what the
// page's asks leave behind as events and transcript lines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tessaryagent/agenttest.h"
#include "tessarybridge/dom.h"

namespace tessarybridge {
namespace {

using namespace std::chrono_literals;
using tessaryagent::testing::Harness;
using ::testing::EndsWith;
using ::testing::HasSubstr;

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

}  // namespace
}  // namespace tessarybridge
