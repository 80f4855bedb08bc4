#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>

#include "base/json.h"
#include "base/text.h"
#include "tessaryagent/agenttest.h"
#include "tessaryagent/fakecloud.h"
#include "tessaryagent/server.h"

namespace tessaryagent {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::eventually;
using testing::FakeCloud;
using testing::Harness;
using testing::kT0Millis;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* kPolicy = "/api/v1/tessary/policy";
constexpr const char* kDevices = "/api/v1/tessary/devices";
constexpr const char* kEvents = "/api/v1/tessary/events";

std::string policyAnswer(const std::string& version, const std::string& doc) {
  return R"({"version":")" + version + R"(","policy":)" + doc + "}";
}

const std::string kDoc = R"({"mode":"enforce",
  "sites":[{"name":"Base","domains":["a.example.com","b.example.com"],"effect":"block"},
           {"name":"Again","domains":["b.example.com","c.example.com"],"effect":"warn"}],
  "packages":[{"id":"p1","name":"Strict","mode":"enforce",
               "sites":[{"name":"P1","domains":["d.example.com"],"effect":"block"}]}],
  "assignments":[{"user":"bob","package":"p1"}]})";

// A harness whose client speaks HTTP to a fake cloud API.
struct CloudHarness {
  FakeCloud cloud;
  std::shared_ptr<HTTPClient> client = [this] {
    auto c = std::make_shared<HTTPClient>();
    c->BaseURL = cloud.URL();
    c->APIKey = "key";
    c->DeviceID = "dev-1";
    return c;
  }();
  std::mutex mu;
  std::vector<std::string> calls;  // directive callbacks in order
  std::unique_ptr<Harness> h;      // after what its callbacks touch, so it goes first

  explicit CloudHarness(const std::function<void(Config&)>& tweak = {}) {
    h = std::make_unique<Harness>(
        "",
        [&](Config& c) {
          auto note = [this](const char* what) {
            return [this, what](const std::string& v) {
              std::lock_guard lk(mu);
              calls.push_back(std::string(what) + ":" + v);
            };
          };
          c.OnUpdate = note("update");
          c.OnScan = note("scan");
          c.OnRestart = note("restart");
          c.OnConnect = note("connect");
          c.OnEnforce = [this](bool on) {
            std::lock_guard lk(mu);
            calls.push_back(on ? "enforce:true" : "enforce:false");
          };
          if (tweak) tweak(c);
        },
        client);
  }
  Server& srv() { return *h->srv; }
  std::vector<std::string> callbacks() {
    std::lock_guard lk(mu);
    return calls;
  }
};

TEST(Refresh, OneFetchForManyWaitingDecisions) {
  CloudHarness ch;
  // The fetch does not end until every decision has: a decision that waited
  // for it rather than for the grace period would never return.
  ch.cloud.Default(kPolicy, Answer{.status = 200, .body = policyAnswer("v1", kDoc), .held = true});
  std::latch go(21);
  std::vector<std::jthread> deciders;
  std::atomic<int> withPolicy{0};
  for (int i = 0; i < 20; i++) {
    deciders.emplace_back([&] {
      go.arrive_and_wait();
      auto d = ch.srv().Probe({.Host = "a.example.com", .Text = "hello"});
      // No policy yet: every field of the policy in use is empty.
      if (d.Effect != "") withPolicy++;
    });
  }
  go.arrive_and_wait();
  deciders.clear();
  EXPECT_EQ(withPolicy.load(), 0);
  ASSERT_TRUE(ch.cloud.WaitFor(kPolicy, 1));
  ch.cloud.Release();
  ASSERT_TRUE(eventually([&] { return ch.srv().WatchHosts().Version == "v1"; }));
  EXPECT_EQ(ch.cloud.Count(kPolicy), 1u);
  EXPECT_FALSE(ch.cloud.Requests(kPolicy)[0].Has("If-None-Match"));
  EXPECT_EQ(ch.srv().Probe({.Host = "a.example.com", .Text = "4111 1111 1111 1111"}).Effect, "block");
}

TEST(Refresh, UnchangedPolicyChoosesThePackageAgain) {
  CloudHarness ch([](Config& c) { c.RefreshEvery = 5s; });
  ch.cloud.Script(kPolicy, Answer{200, {{"X-Quorvel-User", "ann"}}, policyAnswer("v1", kDoc)});
  ch.h->ready();
  EXPECT_EQ(ch.srv().Identity().User, "ann");
  EXPECT_THAT(ch.srv().WatchHosts().Hosts, ElementsAre("a.example.com", "b.example.com", "c.example.com"));

  ch.cloud.Script(kPolicy, Answer{304, {{"X-Quorvel-User", "bob"}, {"X-Quorvel-Groups", "eng, ops"}}, ""});
  ch.h->clock.ms += 5000;  // the snapshot is now stale
  (void)ch.srv().DetectConfig();
  ASSERT_TRUE(eventually([&] { return ch.srv().WatchHosts().Hosts == std::vector<std::string>{"d.example.com"}; }));
  EXPECT_EQ(ch.srv().WatchHosts().Version, "v1");
  auto reqs = ch.cloud.Requests(kPolicy);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("If-None-Match"), "\"v1\"");
  EXPECT_EQ(reqs[1].Header("X-Quorvel-Policy"), "v1");
  auto id = ch.srv().Identity();
  EXPECT_EQ(id.User, "bob");
  EXPECT_THAT(id.Groups, ElementsAre("eng", "ops"));

  // An answer without a user: the configured user, no groups.
  ch.h->settle();  // the last fetch has let go
  ch.cloud.Script(kPolicy, Answer{304, {{"X-Quorvel-Groups", "eng"}}, ""});
  ch.h->clock.ms += 5000;
  (void)ch.srv().DetectConfig();
  ASSERT_TRUE(eventually([&] { return ch.srv().Identity().User == "fallback-user"; }));
  EXPECT_THAT(ch.srv().Identity().Groups, IsEmpty());
}

TEST(Refresh, NotModifiedWithoutAPolicy) {
  CloudHarness ch;
  ch.cloud.Default(kPolicy, Answer{304, {{"X-Quorvel-User", "ann"}, {"X-Quorvel-Update", "2.0"}}, ""});
  (void)ch.srv().DetectConfig();
  ASSERT_TRUE(eventually([&] {
    return ch.h->logs.has("tessary: the API answered not-modified for a policy this agent does not have");
  }));
  EXPECT_EQ(ch.srv().Identity().User, "ann");
  EXPECT_EQ(ch.srv().WatchHosts().Version, "");
  EXPECT_THAT(ch.callbacks(), ElementsAre("update:2.0"));
}

TEST(Refresh, FailedFetchKeepsThePolicyAndCallsNothing) {
  CloudHarness ch([](Config& c) { c.RefreshEvery = 20ms; });
  ch.cloud.Script(kPolicy, Answer{200, {{"X-Quorvel-User", "ann"}}, policyAnswer("v1", kDoc)});
  ch.cloud.Default(kPolicy, Answer{500, {{"X-Quorvel-Update", "9.9"}}, ""});
  ch.h->ready();
  ASSERT_TRUE(ch.callbacks().empty());
  // The refresh loop keeps trying, once each back-off has passed.
  auto ctx = base::Context::Background().Child();
  std::jthread run([&] { ch.srv().Run(ctx); });
  EXPECT_TRUE(eventually([&] {
    ch.h->clock.ms += 60000;
    return ch.cloud.Count(kPolicy) >= 4;
  }));
  ctx.Cancel();
  run.join();
  EXPECT_TRUE(ch.h->logs.has(
      "tessary: policy refresh failed, keeping the policy already in hand: could not fetch the Tessary AI policy: the "
      "API answered 500 Internal Server Error"));
  EXPECT_EQ(ch.srv().WatchHosts().Version, "v1");
  EXPECT_EQ(ch.srv().Identity().User, "ann");
  for (const auto& c : ch.callbacks()) EXPECT_THAT(c, ::testing::Not(StartsWith("update:9.9")));
  // Decisions keep using the old policy.
  EXPECT_EQ(ch.srv().Probe({.Host = "a.example.com", .Text = "4111 1111 1111 1111"}).Effect, "block");
}

TEST(Refresh, AnOverlongVersionDoesNotStopLaterFetches) {
  CloudHarness ch;
  const std::string longVersion(700000, '7');
  ch.cloud.Script(kPolicy, Answer{200, {}, policyAnswer("v1", kDoc)});
  ch.cloud.Script(kPolicy, Answer{200, {}, policyAnswer(longVersion, R"({"mode":"off"})")});
  ch.cloud.Default(kPolicy, Answer{200, {}, policyAnswer("v2", kDoc)});
  ch.h->ready("v1");
  // Stale: the next decision fetches the overlong answer, which is refused
  // and leaves the policy in hand.
  ch.h->clock.ms += 60000;
  (void)ch.srv().DetectConfig();
  ASSERT_TRUE(ch.cloud.WaitFor(kPolicy, 2));
  ASSERT_TRUE(eventually([&] {
    return ch.h->logs.has(
        "tessary: policy refresh failed, keeping the policy already in hand: the Tessary AI policy response could not "
        "be read: its policy version is 700000 bytes long, and this agent keeps at most 256");
  }));
  ch.h->settle();
  EXPECT_EQ(ch.srv().WatchHosts().Version, "v1");
  EXPECT_EQ(ch.srv().Probe({.Host = "a.example.com", .Text = "4111 1111 1111 1111"}).Effect, "block");
  // The next fetch, once the back-off has passed, is sent with the version in
  // hand, and a newer policy arrives.
  ch.h->clock.ms += 5000;
  ch.h->ready("v2");
  auto asked = ch.cloud.Requests(kPolicy);
  ASSERT_GE(asked.size(), 3u);
  EXPECT_EQ(asked[2].Header("X-Quorvel-Policy"), "v1");
}

TEST(Refresh, DocumentWithProblemsIsUsed) {
  CloudHarness ch;
  ch.cloud.Default(kPolicy, Answer{200, {}, policyAnswer("v3", R"({"mode":"sometimes","sites":[]})")});
  ch.h->ready("v3");
  EXPECT_TRUE(ch.h->logs.hasPrefix("tessary: policy version v3 was read with problems: "));
}

TEST(Refresh, FetchDirectivesInOrder) {
  CloudHarness ch;
  ch.cloud.Default(kPolicy, Answer{200,
                                   {{"X-Quorvel-Connect", "c"},
                                    {"X-Quorvel-Restart", "r"},
                                    {"X-Quorvel-Scan", "s"},
                                    {"X-Quorvel-Update", "u"}},
                                   policyAnswer("v1", kDoc)});
  ch.h->ready();
  EXPECT_THAT(ch.callbacks(), ElementsAre("update:u", "scan:s", "restart:r", "connect:c"));
}

// The cloud as a test turns it off and on: v1 is in hand when it is built;
// while down every fetch fails with the given status and Retry-After.
struct Outage {
  explicit Outage(const std::function<void(Config&)>& tweak = {}) : h(kDoc, tweak) {
    h.client->policyFn = [this](const std::string&) -> base::Result<PolicyDoc> {
      if (hold) hold->wait();
      if (down) return base::Fail(why);
      return PolicyDoc{.Version = version, .Body = kDoc};
    };
    h.ready();
  }
  // Changed only while no fetch runs.
  void fail(int status, std::string sentence, base::Duration retryAfter = {}) {
    down = true;
    why = std::move(sentence);
    h.client->failure = CallFailure{.Status = status, .RetryAfter = retryAfter};
  }
  void after(base::Duration d) { h.clock.ms += std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
  size_t fetches() {
    h.settle();
    return h.client->policyFetches();
  }
  // A decision now; gives the fetches made once any it started has ended.
  size_t decide() {
    (void)h.srv->Probe({.Host = "a.example.com", .Text = "hello"});
    return fetches();
  }
  std::vector<std::string> refreshLines() {
    std::vector<std::string> out;
    for (const auto& l : h.logs.get())
      if (l.starts_with("tessary: policy refresh")) out.push_back(l);
    return out;
  }

  Harness h;
  std::atomic<bool> down{false};
  std::string why;
  std::string version = "v1";
  std::latch* hold = nullptr;
};

constexpr const char* k500 = "could not fetch the Tessary AI policy: the API answered 500 Internal Server Error";
constexpr const char* k401 =
    "could not fetch the Tessary AI policy: this agent's API key was refused, so it needs pairing again";

TEST(RefreshPacing, DecisionsStartNoFetchWithinAGrowingBackOff) {
  Outage o;
  ASSERT_EQ(o.fetches(), 1u);
  o.fail(500, k500);
  o.after(5s);  // stale
  ASSERT_EQ(o.decide(), 2u);
  // From the refresh period, doubling to a minute, then a minute each time.
  for (auto wait : {5s, 10s, 20s, 40s, 60s, 60s}) {
    SCOPED_TRACE(wait.count());
    size_t before = o.fetches();
    for (int i = 0; i < 50; i++) o.decide();
    o.after(wait - 1ms);
    EXPECT_EQ(o.decide(), before) << "a fetch within the back-off";
    o.after(1ms);
    EXPECT_EQ(o.decide(), before + 1) << "no fetch once the back-off passed";
  }
  // All along, the policy in hand decided.
  EXPECT_EQ(o.h.srv->Probe({.Host = "a.example.com", .Text = "4111 1111 1111 1111"}).Effect, "block");
  EXPECT_EQ(o.h.srv->WatchHosts().Version, "v1");
}

TEST(RefreshPacing, RetryAfterIsHonouredUpToFiveMinutes) {
  struct Case {
    const char* name;
    base::Duration retryAfter;
    base::Duration want;
  };
  const Case cases[] = {
      {"longer than the back-off", 90s, 90s},
      {"shorter than the back-off", 2s, 5s},
      {"beyond the cap", 24h, 5min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outage o;
    o.fail(503, "could not fetch the Tessary AI policy: the API answered 503 Service Unavailable", c.retryAfter);
    o.after(5s);
    ASSERT_EQ(o.decide(), 2u);
    o.after(c.want - 1ms);
    EXPECT_EQ(o.decide(), 2u);
    o.after(1ms);
    EXPECT_EQ(o.decide(), 3u);
  }
}

TEST(RefreshPacing, ADecisionDoesNotWaitForARetry) {
  // Budget and grace so long that a decision waiting for the fetch would wait
  // for as long as the test holds it.
  Outage o([](Config& c) {
    c.Budget = 1h;
    c.RefreshGrace = 1h;
  });
  o.fail(500, k500);
  o.after(5s);
  ASSERT_EQ(o.decide(), 2u);
  o.after(5s);  // the back-off has passed: the next decision starts a retry
  std::latch hold(1);
  o.hold = &hold;
  std::atomic<bool> decided{false};
  std::string effect;
  std::jthread decision([&] {
    effect = o.h.srv->Probe({.Host = "a.example.com", .Text = "4111 1111 1111 1111"}).Effect;
    decided = true;
  });
  EXPECT_TRUE(eventually([&] { return decided.load(); })) << "the decision waited for the retry";
  hold.count_down();
  decision.join();
  EXPECT_EQ(effect, "block");
  EXPECT_EQ(o.fetches(), 3u);
  o.hold = nullptr;
}

TEST(RefreshPacing, ASuccessEndsTheBackOff) {
  Outage o;
  o.fail(500, k500);
  o.after(5s);
  o.decide();
  o.after(5s);
  o.decide();
  o.after(10s);
  ASSERT_EQ(o.decide(), 4u);  // three failures; the next try 20 s on
  o.down = false;
  o.version = "v2";
  o.after(20s);
  ASSERT_EQ(o.decide(), 5u);
  EXPECT_EQ(o.h.srv->WatchHosts().Version, "v2");
  // Fresh now, and stale again after the refresh period: a fetch at once.
  EXPECT_EQ(o.decide(), 5u);
  o.fail(500, k500);
  o.after(5s);
  EXPECT_EQ(o.decide(), 6u);
  // A new failure starts from the refresh period again, and is news again.
  o.after(5s);
  EXPECT_EQ(o.decide(), 7u);
  EXPECT_THAT(o.refreshLines(),
              ElementsAre(std::string("tessary: policy refresh failed, keeping the policy already in hand: ") + k500,
                          "tessary: policy refresh works again after 3 failures in 35s",
                          std::string("tessary: policy refresh failed, keeping the policy already in hand: ") + k500));
}

TEST(RefreshPacing, FailureLinesAreCollapsed) {
  Outage o;
  const std::string head = "tessary: policy refresh failed, keeping the policy already in hand: ";
  o.fail(401, k401);
  o.after(5s);
  o.decide();  // t = 0: news
  for (auto wait : {5s, 10s, 20s, 40s}) {
    for (int i = 0; i < 20; i++) o.decide();
    o.after(wait);
    o.decide();  // t = 5, 15, 35: held back; t = 75: a minute has passed
  }
  ASSERT_EQ(o.fetches(), 6u);
  // Another reason is news at once, however soon.
  o.h.settle();
  o.fail(500, k500);
  o.after(60s);
  o.decide();  // t = 135
  o.after(60s);
  o.decide();  // t = 195
  o.down = false;
  o.after(60s);
  o.decide();  // t = 255
  EXPECT_THAT(o.refreshLines(),
              ElementsAre(head + k401,
                          std::string("tessary: policy refresh failed 4 more times in 1m15s, keeping the policy "
                                      "already in hand, next try in 1m0s: ") +
                              k401,
                          head + k500,
                          std::string("tessary: policy refresh failed 1 more time in 1m0s, keeping the policy already "
                                      "in hand, next try in 1m0s: ") +
                              k500,
                          "tessary: policy refresh works again after 7 failures in 4m15s"));
}

TEST(RefreshPacing, TheRefreshLoopFollowsTheBackOff) {
  // A real 20 ms tick; the back-off counts on the test's clock, which stands
  // still until the test moves it.
  Outage o([](Config& c) {
    c.RefreshEvery = 20ms;
    c.HeartbeatEvery = 1h;
    c.FlushEvery = 1h;
  });
  o.fail(500, k500);
  auto ctx = base::Context::Background().Child();
  std::jthread run([&] { o.h.srv->Run(ctx); });
  ASSERT_TRUE(eventually([&] { return o.h.client->policyFetches() == 2; }));  // the loop's first fetch fails
  std::this_thread::sleep_for(300ms);  // some fifteen ticks
  EXPECT_EQ(o.h.client->policyFetches(), 2u) << "the loop fetched within the back-off";
  o.down = false;
  o.after(20ms);
  EXPECT_TRUE(eventually([&] { return o.h.client->policyFetches() == 3; }));
  ctx.Cancel();
  run.join();
  o.h.settle();  // the fetch counted above may still be ending
  EXPECT_EQ(o.refreshLines().back(), "tessary: policy refresh works again after 1 failure in 20ms");
}

// The stand-in cloud as the tests below drive it, on the test's clock: fetches
// are started by decisions, and counted once they have ended.
struct Stand {
  CloudHarness ch;
  size_t fetches() {
    ch.h->settle();
    return ch.cloud.Count(kPolicy);
  }
  size_t decide() {
    (void)ch.srv().Probe({.Host = "a.example.com", .Text = "hello"});
    return fetches();
  }
  void after(base::Duration d) {
    ch.h->clock.ms += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
  std::string card() { return ch.srv().Probe({.Host = "a.example.com", .Text = "4111 1111 1111 1111"}).Effect; }
  std::vector<std::string> refreshLines() {
    std::vector<std::string> out;
    for (const auto& l : ch.h->logs.get())
      if (l.starts_with("tessary: policy refresh") || l.starts_with("tessary: the API answered not-modified"))
        out.push_back(l);
    return out;
  }
  // Many decisions at once, then none until wait has passed; one fetch then.
  void expectPace(base::Duration wait) {
    size_t before = fetches();
    for (int i = 0; i < 30; i++) decide();
    after(wait - 1ms);
    EXPECT_EQ(decide(), before) << "a fetch within the back-off";
    after(1ms);
    EXPECT_EQ(decide(), before + 1) << "no fetch once the back-off passed";
  }
};

TEST(RefreshPacing, AnOutageAtStartIsAskedAtTheRefreshPeriodAndEndsAtOnce) {
  struct Case {
    const char* name;
    Answer down;
    base::Duration pace;
    const char* why;
  };
  const Case cases[] = {
      {"500", Answer{500, {}, ""}, 5s, "could not fetch the Tessary AI policy: the API answered 500 Internal Server Error"},
      {"503 asking for less than the period", Answer{503, {{"Retry-After", "2"}}, ""}, 5s,
       "could not fetch the Tessary AI policy: the API answered 503 Service Unavailable"},
      {"503 asking for longer", Answer{503, {{"Retry-After", "30"}}, ""}, 30s,
       "could not fetch the Tessary AI policy: the API answered 503 Service Unavailable"},
      {"429", Answer{429, {{"Retry-After", "12"}}, ""}, 12s,
       "could not fetch the Tessary AI policy: the API asked this agent to slow down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stand st;
    st.ch.cloud.Default(kPolicy, c.down);
    st.ch.cloud.Default(kEvents, Answer{200, {}, R"({"stored":1})"});
    ASSERT_EQ(st.decide(), 1u);
    // However long it lasts, the pace does not grow while nothing is held.
    for (int i = 0; i < 8; i++) st.expectPace(c.pace);
    EXPECT_EQ(st.ch.srv().WatchHosts().Version, "");

    // A decision meanwhile says that no policy had come, not what a rule did.
    auto d = st.ch.srv().Handle({.Host = "a.example.com", .Text = "card 4111 1111 1111 1111"});
    EXPECT_EQ(d.Reason,
              "No Tessary AI policy had been received yet, so no rule of the organisation decided this, and this "
              "content matched card.");
    st.ch.h->flush();
    auto posted = st.ch.cloud.Requests(kEvents);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_THAT(posted[0].body, ::testing::HasSubstr("No Tessary AI policy had been received yet"));

    // Back: the next try, one pace on, takes the policy.
    st.ch.cloud.Default(kPolicy, Answer{200, {}, policyAnswer("v1", kDoc)});
    size_t before = st.fetches();
    st.after(c.pace);
    EXPECT_EQ(st.decide(), before + 1);
    EXPECT_EQ(st.ch.srv().WatchHosts().Version, "v1");
    EXPECT_EQ(st.card(), "block");
    auto lines = st.refreshLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), std::string("tessary: policy refresh failed, and no policy has been received yet: ") + c.why);
    // Once a minute at most in between.
    EXPECT_LE(lines.size() - 2, static_cast<size_t>(9 * c.pace / 1min));
    for (size_t i = 1; i + 1 < lines.size(); i++) {
      EXPECT_THAT(lines[i], ::testing::HasSubstr(", with no policy received yet, next try in " +
                                                 base::DurationText(c.pace) + ": " + c.why));
    }
    EXPECT_THAT(lines.back(), StartsWith("tessary: policy refresh works again after 9 failures in "));
  }
}

// A policy read with problems is a policy: taken up as read within one
// refresh, at start and as an update, its problems logged and its version used.
// Only a policy that is not an object, or whose "sites" is not a list, is no
// policy: the one in hand (or none) stays and the failure is paced; the
// answer's identity and directives are handled all the same.
TEST(RefreshPacing, APolicyReadWithProblemsIsTakenUpAndOnlyNoPolicyIsRefused) {
  // Version 2 adds a site rule for e.example.com, beside one odd member.
  auto v2 = [](const std::string& odd) {
    return std::string(R"({"mode":"enforce",)") + (odd.empty() ? "" : odd + ",") +
           R"("sites":[{"name":"Base","domains":["a.example.com"],"effect":"block"},
                       {"name":"New","domains":["e.example.com"],"effect":"block"}]})";
  };
  struct Case {
    const char* name;
    std::string policy;  // the "policy" member as sent
    const char* refused;  // empty: taken up; else why it is not
    const char* card = "block";  // taken up: the card's verdict on e.example.com
  };
  const Case cases[] = {
      {"minBytes as protobuf writes int64", v2(R"("minBytes":"1024")"), ""},
      {"minBytes zero as a string", v2(R"("minBytes":"0")"), ""},
      {"minBytes false", v2(R"("minBytes":false)"), ""},
      {"default a bare word", v2(R"("default":"report")"), ""},
      {"images effect a number", v2(R"("images":{"effect":1})"), ""},
      {"custom an empty object", v2(R"("detectors":{"custom":{}})"), ""},
      {"detectors a word", v2(R"("detectors":"all")"), ""},
      {"packages an empty object", v2(R"("packages":{})"), ""},
      {"assignments an empty object", v2(R"("assignments":{})"), ""},
      // Read in monitor mode, as the reader says: recorded, not blocked.
      {"mode a number", R"({"mode":1,"sites":[{"domains":["e.example.com"],"effect":"block"}]})", "", "report"},
      {"null policy", "null", "the policy is null, not an object"},
      {"string policy", R"("enforce")", "the policy is a string, not an object"},
      {"number policy", "7", "the policy is a number, not an object"},
      {"list policy", "[]", "the policy is a list, not an object"},
      {"sites an object", R"({"mode":"enforce","sites":{"domains":["e.example.com"],"effect":"block"}})",
       "the policy's \"sites\" is an object, not a list"},
      {"sites a string", R"({"mode":"enforce","sites":"e.example.com"})",
       "the policy's \"sites\" is a string, not a list"},
  };
  const std::string head = "the Tessary AI policy response could not be read: ";
  const std::vector<std::pair<std::string, std::string>> directives = {{"X-Quorvel-Update", "9.9"}, {"X-Quorvel-User", "bob"}};
  for (bool held : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (held ? ", as an update" : ", at start"));
      const bool refused = *c.refused != 0;
      Stand st;
      if (held) {
        st.ch.cloud.Script(kPolicy, Answer{200, {}, policyAnswer("v1", kDoc)});
        st.ch.h->ready("v1");
        st.after(5s);
      }
      st.ch.cloud.Default(kPolicy, Answer{200, directives, R"({"version":"v2","policy":)" + c.policy + "}"});
      ASSERT_EQ(st.decide(), held ? 2u : 1u);
      auto onE = st.ch.srv().Probe({.Host = "e.example.com", .Text = "4111 1111 1111 1111"});
      // Whatever came of the policy, the identity and directive are the cloud's.
      EXPECT_EQ(st.ch.srv().Identity().User, "bob");
      EXPECT_THAT(st.ch.callbacks(), ElementsAre("update:9.9"));
      if (!refused) {
        EXPECT_EQ(st.ch.srv().WatchHosts().Version, "v2");
        EXPECT_EQ(onE.Effect, c.card);
        EXPECT_TRUE(st.ch.h->logs.hasPrefix("tessary: policy version v2 was read with problems: "));
        EXPECT_THAT(st.refreshLines(), IsEmpty());
        // Fresh: nothing is asked until the period passes.
        EXPECT_EQ(st.decide(), held ? 2u : 1u);
        continue;
      }
      EXPECT_EQ(st.ch.srv().WatchHosts().Version, held ? "v1" : "");
      EXPECT_NE(onE.Effect, "block");
      EXPECT_FALSE(st.ch.h->logs.hasPrefix("tessary: policy version v2 was read with problems"));
      const std::string line = held ? "tessary: policy refresh failed, keeping the policy already in hand: "
                                    : "tessary: policy refresh failed, and no policy has been received yet: ";
      EXPECT_THAT(st.refreshLines(), ElementsAre(line + head + c.refused));
      if (held) {
        // The policy in hand is kept and chosen for the person now named: bob
        // is on package p1.
        EXPECT_EQ(st.ch.srv().Probe({.Host = "d.example.com", .Text = "4111 1111 1111 1111"}).Effect, "block");
        // Paced like any failure, and the next fetch asks with the version in hand.
        for (auto wait : {5s, 10s, 20s}) st.expectPace(wait);
        EXPECT_EQ(st.ch.cloud.Requests(kPolicy).back().Header("X-Quorvel-Policy"), "v1");
      } else {
        for (int i = 0; i < 3; i++) st.expectPace(5s);
        EXPECT_THAT(st.ch.srv().Probe({.Host = "a.example.com", .Text = "hi"}).Reason,
                    StartsWith("No Tessary AI policy had been received yet"));
      }
      EXPECT_EQ(st.refreshLines().size(), 1u) << "said once";
    }
  }
}

TEST(RefreshPacing, NotModifiedWithNothingHeldIsPacedAsAFailure) {
  Stand st;
  st.ch.cloud.Default(kPolicy, Answer{304, {{"X-Quorvel-User", "ann"}}, ""});
  ASSERT_EQ(st.decide(), 1u);
  // 13 tries 5 s apart: the line once, then once a minute with a count.
  for (int i = 0; i < 12; i++) st.expectPace(5s);
  EXPECT_EQ(st.ch.srv().WatchHosts().Version, "");
  EXPECT_EQ(st.ch.srv().Identity().User, "ann") << "the answer's identity is taken as from any answer";
  EXPECT_THAT(st.refreshLines(),
              ElementsAre("tessary: the API answered not-modified for a policy this agent does not have",
                          "tessary: policy refresh failed 12 more times in 1m0s, with no policy received yet, next "
                          "try in 5s: the API answered not-modified for a policy this agent does not have"));
  // The cloud finds its policy: taken at the next try.
  st.ch.cloud.Default(kPolicy, Answer{200, {}, policyAnswer("v1", kDoc)});
  st.after(5s);
  st.decide();
  EXPECT_EQ(st.ch.srv().WatchHosts().Version, "v1");
  EXPECT_EQ(st.refreshLines().back(), "tessary: policy refresh works again after 13 failures in 1m5s");
}

TEST(RefreshPacing, TheLoopTriesAgainWhenAShortBackOffEnds) {
  // On the real clock: a failed fetch ends a little after the tick that
  // started it, so its back-off of one period ends a little after the next
  // tick. Waiting for the tick after that would ask every two periods.
  constexpr auto kPeriod = 500ms;
  // Before the harness, which waits for the last fetch to let go when it goes.
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> at;
  Harness h(kDoc, [&](Config& c) {
    c.Now = [] { return std::chrono::system_clock::now(); };
    c.RefreshEvery = kPeriod;
    c.HeartbeatEvery = 1h;
    c.FlushEvery = 1h;
  });
  h.client->policyFn = [&](const std::string&) -> base::Result<PolicyDoc> {
    std::this_thread::sleep_for(5ms);  // an answer takes a moment
    std::lock_guard lk(mu);
    at.push_back(std::chrono::steady_clock::now());
    return base::Fail("could not fetch the Tessary AI policy: the API answered 500 Internal Server Error");
  };
  auto ctx = base::Context::Background().Child();
  std::jthread run([&] { h.srv->Run(ctx); });
  ASSERT_TRUE(eventually([&] { return h.client->policyFetches() >= 8; }, 30s));
  ctx.Cancel();
  run.join();
  h.settle();
  std::lock_guard lk(mu);
  std::vector<std::chrono::milliseconds> gaps;
  for (size_t i = 1; i < at.size(); i++)
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]));
  for (auto g : gaps) EXPECT_GE(g, kPeriod - 10ms) << "asked sooner than the back-off";
  // A busy machine may delay some; a loop that skips a tick doubles them all.
  std::sort(gaps.begin(), gaps.end());
  EXPECT_LT(gaps[gaps.size() / 2], kPeriod * 17 / 10);
}

TEST(Heartbeat, ReportsAndDirectives) {
  CloudHarness ch([](Config& c) {
    c.HeartbeatEvery = 1h;
    c.RefreshEvery = 1h;
    c.APIKeyID = "key-7";
    c.Label = "Ann's <Mac>";
    c.Browser = "Chromium";
    c.AgentVersion = "1.0";
    c.AgentVersionFunc = [] { return std::string("1.1"); };
    c.ExtensionHealth = [] {
      return std::vector<BrowserExtension>{{"Chrome", "enabled", "1.2"}, {"Firefox", "absent", ""}};
    };
  });
  ch.cloud.Default(kPolicy, Answer{200, {{"X-Quorvel-User", "ann"}}, policyAnswer("v1", kDoc)});
  ch.cloud.Script(kDevices, Answer{200, {}, R"({"enforce":true,"update":"u2","scan":"s2"})"});
  ch.cloud.Script(kDevices, Answer{200, {}, R"({"enforce":false})"});
  ch.cloud.Script(kDevices, Answer{200, {}, "<html>oops</html>"});
  ch.cloud.Default(kDevices, Answer{503, {}, ""});
  ch.h->ready();
  ch.srv().SetUpdateNote("the newer agent could not be installed");

  auto ctx = base::Context::Background().Child();
  std::jthread run([&] { ch.srv().Run(ctx); });
  ASSERT_TRUE(ch.cloud.WaitFor(kDevices, 1));
  ASSERT_TRUE(eventually([&] { return ch.callbacks().size() == 3; }));
  ch.srv().Nudge();
  ASSERT_TRUE(ch.cloud.WaitFor(kDevices, 2));
  ASSERT_TRUE(eventually([&] { return ch.callbacks().size() == 4; }));
  ch.srv().Nudge();
  ASSERT_TRUE(ch.cloud.WaitFor(kDevices, 3));
  ASSERT_TRUE(eventually([&] { return ch.h->logs.hasPrefix("tessary: heartbeat failed: "); }));
  ch.srv().Nudge();
  ASSERT_TRUE(eventually([&] { return ch.h->logs.hasPrefix("tessary: heartbeat failed: could not register"); }));
  ctx.Cancel();
  run.join();

  // Enforcement every time, then update and scan; an unreadable or failed
  // answer calls nothing.
  EXPECT_THAT(ch.callbacks(), ElementsAre("enforce:true", "update:u2", "scan:s2", "enforce:false"));
  auto logs = ch.h->logs.get();
  std::vector<std::string> failures;
  for (const auto& l : logs)
    if (l.starts_with("tessary: heartbeat failed: ")) failures.push_back(l);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_THAT(failures[0], StartsWith("tessary: heartbeat failed: the answer to this device's registration could not "
                                      "be read: "));
  EXPECT_EQ(failures[1], "tessary: heartbeat failed: could not register this device: the API answered 503 Service "
                         "Unavailable");

  auto posts = ch.cloud.Requests(kDevices);
  const std::string want =
      R"({"id":"dev-1","userId":"ann","apiKeyId":"key-7","label":"Ann's \u003cMac\u003e","os":"linux","browser":"Chromium","agentVersion":"1.1","policyVersion":"v1","lastSeen":)" +
      std::to_string(kT0Millis / 1000) +
      R"(,"updateNote":"the newer agent could not be installed","extension":[{"browser":"Chrome","state":"enabled","version":"1.2"},{"browser":"Firefox","state":"absent"}]})";
  EXPECT_EQ(posts[0].body, want);
  EXPECT_EQ(posts[1].body, want) << "the note stays until replaced";
  ch.srv().SetUpdateNote("");
}

TEST(PageSettings, FromTheSnapshotAsItIs) {
  Harness none("{}");
  EXPECT_FALSE(none.srv->Watches("a.example.com"));
  EXPECT_TRUE(none.srv->WatchHosts().Hosts.empty());
  EXPECT_EQ(none.srv->WatchHosts().Version, "");
  EXPECT_FALSE(none.srv->BlocksImages());
  EXPECT_TRUE(none.srv->HoldImageHosts().empty());
  EXPECT_EQ(none.client->policyVersionsAsked.size(), 0u) << "reading page settings starts no fetch";

  Harness on(kDoc);
  on.ready();
  EXPECT_TRUE(on.srv->Watches("A.example.com"));
  EXPECT_FALSE(on.srv->Watches("z.example.com"));
  EXPECT_THAT(on.srv->WatchHosts().Hosts, ElementsAre("a.example.com", "b.example.com", "c.example.com"));

  Harness off(R"({"mode":"off","sites":[{"domains":["a.example.com"],"effect":"block"}]})");
  off.ready();
  EXPECT_TRUE(off.srv->WatchHosts().Hosts.empty());
  EXPECT_EQ(off.srv->WatchHosts().Version, "v1");
  EXPECT_FALSE(off.srv->Watches("a.example.com"));

  Harness pics(R"({"mode":"enforce","sites":[{"domains":["a.example.com"],"channels":["screenshot"],"effect":"block","when":"always"}]})");
  pics.ready();
  EXPECT_TRUE(pics.srv->BlocksImages());
}

TEST(RunLifecycle, ShutdownPostsQueuedEvents) {
  CloudHarness ch([](Config& c) {
    c.FlushEvery = 1h;
    c.HeartbeatEvery = 1h;
  });
  ch.cloud.Default(kPolicy, Answer{200, {}, policyAnswer("v1", kDoc)});
  ch.cloud.Script(kEvents, Answer{200, {}, R"({"stored":1})"});
  ch.cloud.Default(kEvents, Answer{200, {}, R"({"stored":2})"});
  ch.h->ready();
  auto ctx = base::Context::Background().Child();
  std::jthread run([&] { ch.srv().Run(ctx); });
  ch.srv().Handle({.Host = "a.example.com", .Text = "one"});
  ch.srv().Handle({.Host = "a.example.com", .Text = "two"});
  auto start = std::chrono::steady_clock::now();
  ctx.Cancel();
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_EQ(ch.cloud.Count(kEvents), 1u);
  // The API stored only one: the shortfall is logged and nothing is sent again.
  EXPECT_TRUE(ch.h->logs.has("tessary: the API stored 1 of 2 events in a batch"));
  EXPECT_EQ(ch.srv().QueueDepth(), 0);
}

TEST(PageSettings, FiftyThousandWatchedHostsInLinearTime) {
  // A few hosts named twice, and one rule that allows pictures on one of them.
  constexpr int kHosts = 50000;
  std::string doc = R"({"mode":"enforce","sites":[
    {"name":"Pictures","domains":["h7.example.com"],"channels":["screenshot"],"effect":"allow"},
    {"name":"Many","effect":"block","domains":[)";
  for (int i = 0; i < kHosts; i++) doc += (i ? ",\"h" : "\"h") + std::to_string(i) + ".example.com\"";
  doc += R"(,"h1.example.com","H2.example.com","h49999.example.com"]}]})";
  Harness h(doc);
  (void)h.srv->DetectConfig();
  ASSERT_TRUE(eventually([&] { return h.srv->Watches("h1.example.com"); }));

  // A complexity guard, not a speed goal: the quadratic way took over ten
  // seconds for these; the linear one a small part of a second.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr auto kLimit = 60s;
#else
  constexpr auto kLimit = 4s;
#endif
  auto start = std::chrono::steady_clock::now();
  auto w = h.srv->WatchHosts();
  auto hold = h.srv->HoldImageHosts();
  bool refuses = h.srv->BlocksImages();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLimit);

  ASSERT_EQ(w.Hosts.size(), static_cast<size_t>(kHosts));
  EXPECT_EQ(w.Hosts[0], "h7.example.com");
  EXPECT_EQ(w.Hosts[1], "h0.example.com");
  EXPECT_EQ(w.Hosts.back(), "h49999.example.com");
  EXPECT_EQ(hold.size(), static_cast<size_t>(kHosts - 1)) << "every host but the one whose pictures are allowed";
  EXPECT_EQ(std::find(hold.begin(), hold.end(), "h7.example.com"), hold.end());
  EXPECT_FALSE(refuses);
}

}  // namespace
}  // namespace tessaryagent
