#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "base/json.h"
#include "base/text.h"
#include "tessaryagent/agenttest.h"

namespace tessaryagent {
namespace {

using namespace tessaryagent::testing;

base::json::Value parse(const std::string& s) {
  auto v = base::json::Parse(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v ? *v : base::json::Value{};
}

int64_t num(const base::json::Value& v, std::string_view key) {
  auto* m = v.Find(key);
  if (!m) return -1;
  return base::json::AsInt(*m).value_or(-1);
}

TEST(ScanReport, WritesMembersInOrderWithTheirOmitRules) {
  ScanState s;
  s.Host = "chat.example";
  s.Seen.push_back(ScanSeen{.Title = "t", .N = 0});
  s.Seen.push_back(ScanSeen{.Title = "u", .Found = {"iban"}, .Unread = true, .Code = 403, .N = 2});
  s.At = 5;
  EXPECT_EQ(ToJSON(s),
            R"({"host":"chat.example","done":0,"total":0,"found":0,"places":0,)"
            R"("seen":[{"title":"t","n":0},{"title":"u","found":["iban"],"unread":true,"code":403,"n":2}],)"
            R"("ended":false,"at":5})");
  ScanState e{.Host = "h", .Ended = true, .Refused = true, .Started = 7, .Left = 2, .Read = 3, .At = 9};
  EXPECT_EQ(ToJSON(e), R"({"host":"h","done":0,"total":0,"found":0,"places":0,"ended":true,"refused":true,)"
                       R"("started":7,"left":2,"read":3,"at":9})");
}

TEST(ScanReport, ABurstOfProgressIsSentAsAFewPacedReportsEndingWithTheLatest) {
  Harness h("{}");
  h.srv->ScanStarted("chat.example", 50);
  for (int i = 1; i <= 50; i++) {
    h.srv->ScanProgress("chat.example", i, 50, ScanSeen{.Title = "c" + std::to_string(i)}, i % 2, 50 - i);
  }
  ASSERT_TRUE(eventually([&] {
    auto b = h.client->scanBodies();
    return !b.empty() && num(parse(b.back()), "read") == 50;
  }));
  auto bodies = h.client->scanBodies();
  EXPECT_LE(bodies.size(), 4u);
  auto last = parse(bodies.back());
  EXPECT_EQ(num(last, "done"), 50);
  EXPECT_EQ(num(last, "found"), 25);
  EXPECT_EQ(num(last, "places"), 25);
  EXPECT_EQ(num(last, "started"), kT0Millis);
  auto* seen = last.Find("seen");
  ASSERT_NE(seen, nullptr);
  ASSERT_EQ(seen->items.size(), 30u);
  EXPECT_EQ(num(seen->items.front(), "n"), 21);
  EXPECT_EQ(num(seen->items.back(), "n"), 50);
}

TEST(ScanReport, StateRules) {
  auto srv = New(nullptr, Config{});  // no client: the state is kept, nothing is sent
  auto& s = *srv;

  // Done never goes back, and is at least the number of reports received.
  s.ScanProgress("a", 7, 10, {}, 0, 3);
  s.ScanProgress("a", 3, 0, {}, 2, 1);
  auto r = s.ScanReport();
  EXPECT_EQ(r.Done, 7);
  EXPECT_EQ(r.Total, 10);
  EXPECT_EQ(r.Found, 2);
  EXPECT_EQ(r.Places, 1);
  EXPECT_EQ(r.Read, 2);
  EXPECT_EQ(r.Started, 0);  // progress for a new host does not say when it started

  // A refusal while a scan with progress runs there changes nothing.
  s.ScanRefused("a");
  EXPECT_FALSE(s.ScanReport().Refused);
  EXPECT_EQ(s.ScanReport().Done, 7);

  // Ended for another host starts over for that host; counted is left alone.
  s.ScanEnded("b", 4, 9);
  r = s.ScanReport();
  EXPECT_EQ(r.Host, "b");
  EXPECT_EQ(r.Done, 4);
  EXPECT_TRUE(r.Ended);
  EXPECT_EQ(r.Read, 0);

  // Refused on an idle host; armed again clears everything, host included.
  s.ScanRefused("b");
  EXPECT_TRUE(s.ScanReport().Refused);
  s.ScanArmed("other");
  EXPECT_TRUE(s.ScanReport().Refused);
  s.ScanArmed("b");
  EXPECT_EQ(s.ScanReport().Host, "");
  EXPECT_FALSE(s.ScanReport().Ended);
}

TEST(ScanReport, WhatIsSentAndWhatIsNot) {
  Harness h("{}");
  auto waitBodies = [&](size_t n) {
    EXPECT_TRUE(eventually([&] { return h.client->scanBodies().size() >= n; })) << n;
    // and nothing further after the sender's pause
    std::this_thread::sleep_for(400ms);
    return h.client->scanBodies();
  };
  h.srv->ScanRefused("chat.example");
  auto b = waitBodies(1);
  ASSERT_EQ(b.size(), 1u);
  auto v = parse(b[0]);
  EXPECT_EQ(v.Find("refused")->boolean, true);
  EXPECT_EQ(v.Find("ended")->boolean, true);

  h.srv->ScanArmed("chat.example");
  b = waitBodies(2);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(parse(b[1]).Find("host")->text, "");

  h.srv->ScanEnded("chat.example", 3, 3);
  b = waitBodies(3);
  ASSERT_EQ(b.size(), 3u);
  h.srv->ScanAlive("chat.example");  // ended: no keep-alive
  h.srv->ScanAlive("elsewhere");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(h.client->scanBodies().size(), 3u);
}

TEST(ScanReport, AnAnswerCarryingAScanRequestReachesOnScanAndAFailureIsLogged) {
  std::mutex mu;
  std::vector<std::string> asked;
  Harness h("{}", [&](Config& c) {
    c.OnScan = [&](const std::string& v) {
      std::lock_guard lk(mu);
      asked.push_back(v);
    };
  });
  h.client->scanFn = [](int call) -> base::Result<std::string> {
    if (call == 1) return base::Fail(base::Error("the API is down"));
    return std::string("chat.example,other.example");
  };
  h.srv->ScanStarted("chat.example", 2);
  ASSERT_TRUE(eventually([&] { return h.logs.has("tessary: a scan progress line did not reach the API: the API is down"); }));
  h.srv->ScanProgress("chat.example", 1, 2, {}, 0, 1);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return !asked.empty();
  }));
  std::lock_guard lk(mu);
  EXPECT_EQ(asked[0], "chat.example,other.example");
}

// A cloud that cannot be reached fails every report of a running scan, each
// time with another text: the failure is said once, then once a minute with a
// count, and its end once.
TEST(ScanReport, FailingReportsAreSaidAtAPace) {
  // Each report waits in the transport until the test has set the clock for
  // it, so the sender sees the time the test means.
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0, released = 0;
  bool down = true;
  auto client = std::make_shared<HTTPClient>();
  client->BaseURL = "http://127.0.0.1:9";
  client->HTTP = [&](const base::Context&, const HTTPRequest& req, size_t) -> base::Result<HTTPResponse> {
    if (!req.URL.ends_with("/scan")) return HTTPResponse{.StatusCode = 500, .Status = "500 Internal Server Error"};
    std::unique_lock lk(mu);
    int n = ++entered;
    cv.notify_all();
    cv.wait(lk, [&] { return released >= n; });
    if (down)
      return base::Fail("Failed to connect to 127.0.0.1 port 9 after " + std::to_string(n) +
                        " ms: Couldn't connect to server");
    return HTTPResponse{.StatusCode = 200, .Status = "200 OK", .Body = "{}"};
  };
  Harness h("{}", {}, client);
  h.srv->ScanStarted("chat.example", 10);
  // Reports 20 s apart: the one at 0 s said, those at 20 and 40 s held, the one
  // at 60 s said with them, the one at 80 s held; the one at 100 s goes.
  for (int i = 1; i <= 6; i++) {
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return entered == i; })) << i;
      h.clock.ms = kT0Millis + 20000 * (i - 1);
      down = i < 6;
      released = i;
    }
    cv.notify_all();
    if (i < 6) h.srv->ScanProgress("chat.example", i, 10, {}, 0, 10 - i);
  }
  ASSERT_TRUE(eventually([&] { return h.logs.hasPrefix("tessary: scan progress lines reach the API again"); }));
  std::vector<std::string> lines;
  for (const auto& l : h.logs.get())
    if (l.find("scan progress") != std::string::npos) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "tessary: a scan progress line did not reach the API: Failed to connect to 127.0.0.1 port 9 "
                       "after 1 ms: Couldn't connect to server",
                       "tessary: 3 more scan progress lines did not reach the API in 1m0s: Failed to connect to "
                       "127.0.0.1 port 9 after 4 ms: Couldn't connect to server",
                       "tessary: scan progress lines reach the API again after 5 failures in 1m40s",
                   }));
}

TEST(ScanReport, ASenderThatCannotStartIsLoggedAndTheNextChangeTriesAgain) {
  std::atomic<int> refuse{1};
  Harness h("{}", [&](Config& c) {
    c.Spawn = [&](std::function<void()> fn) {
      if (refuse.fetch_sub(1) > 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      std::thread(std::move(fn)).detach();
    };
  });
  h.srv->ScanStarted("chat.example", 2);
  EXPECT_TRUE(h.logs.hasPrefix("tessary: a scan progress line did not reach the API: no thread could be started: "));
  EXPECT_TRUE(h.client->scanBodies().empty());
  // The failed start left no sender marked as running: the next change is sent,
  // carrying the first one too.
  h.srv->ScanProgress("chat.example", 1, 2, ScanSeen{.Title = "t"}, 0, 1);
  ASSERT_TRUE(eventually([&] { return !h.client->scanBodies().empty(); }));
  auto v = parse(h.client->scanBodies().back());
  EXPECT_EQ(num(v, "started"), kT0Millis);
  EXPECT_EQ(num(v, "done"), 1);
}

TEST(ScanReport, OneReportIsBoundedWhateverThePageSends) {
  auto srv = New(nullptr, Config{});
  std::string huge(1 << 20, 'x');
  std::string accented;
  for (int i = 0; i < 400; i++) accented += "\xc3\xa9";  // two bytes a character
  for (int i = 0; i < 40; i++) {
    ScanSeen seen{.Title = i % 2 ? huge : accented, .Found = std::vector<std::string>(100, std::string(300, 'n'))};
    srv->ScanProgress(huge, i + 1, 40, std::move(seen), 1, 0);
  }
  auto r = srv->ScanReport();
  EXPECT_EQ(r.Host.size(), kMaxScanHostBytes);
  EXPECT_EQ(r.Done, 40);  // every report counted for the one (clipped) host
  ASSERT_EQ(r.Seen.size(), kMaxScanSeen);
  for (const auto& seen : r.Seen) {
    EXPECT_LE(seen.Title.size(), kMaxScanTitleBytes);
    EXPECT_TRUE(base::ValidUTF8(seen.Title));
    EXPECT_EQ(seen.Found.size(), kMaxScanFound);
    for (const auto& n : seen.Found) EXPECT_EQ(n.size(), kMaxScanNameBytes);
  }
  EXPECT_LT(ToJSON(r).size(), 256u << 10);
}

}  // namespace
}  // namespace tessaryagent
