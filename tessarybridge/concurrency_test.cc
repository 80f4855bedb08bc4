// Many asks, notes, answers and reaps at once (run under ThreadSanitizer too).

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "tessarybridge/dom.h"
#include "tessarybridge/domtest.h"

namespace tessarybridge {
namespace {

using namespace std::chrono_literals;
using testing::decision;
using testing::Rig;
using tessarydom::Ask;

Ask ask(const std::string& json) {
  auto a = tessarydom::DecodeAsk(json);
  EXPECT_TRUE(a.has_value()) << json;
  return a ? *a : Ask{};
}

// Every hold that was opened is filed exactly once: by the person's answer or
// by the reaper, whichever comes first, however they race.
TEST(Concurrency, AsksSettlesAndReaps) {
  Rig rig;
  rig.core->script = [](const std::string& op, const tessaryagent::Request& r) {
    if (op == "Probe" && r.Kind == "paste") return decision("warn", {"alpha"});
    return decision("allow");
  };
  std::mutex mu;
  std::set<std::string> opened;
  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;

  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; i++) {
        Ask a;
        a.ID = i + 1;
        a.Kind = "paste";
        a.URL = "https://chat.example.com/c/abcdef123456";
        a.Text = "text " + std::to_string(t) + "/" + std::to_string(i);
        a.Holdable = true;
        auto v = rig.decide(a);
        if (v.Hold.empty()) continue;
        {
          std::lock_guard lk(mu);
          opened.insert(v.Hold);
        }
        if (i % 3 == 0) continue;  // left for the reaper
        Ask note = a;
        note.ID = 0;
        note.Holdable = false;
        note.Hold = v.Hold;
        (i % 2 ? note.Cancelled : note.Confirmed) = true;
        rig.decide(note);
        rig.decide(note);  // a repeated note finds nothing
      }
    });
  }
  // Transcript turns and growing answers while the clock moves.
  threads.emplace_back([&] {
    for (int i = 0; i < 200; i++) {
      Ask a;
      a.Kind = "transcript";
      a.URL = "https://chat.example.com/c/abcdef123456";
      a.Conversation = i % 2 ? "conv-a" : "new:x";
      a.Mid = "m" + std::to_string(i / 4);
      a.Text = std::string(1 + i % 4, 'w') + std::to_string(i / 4);
      rig.decide(a);
      rig.clock.advance(1s);
      rig.d->wakeAnswers();
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      rig.d->Reap(rig.clock.now() + 600s);
      std::this_thread::sleep_for(100us);
    }
  });
  for (size_t i = 0; i + 1 < threads.size(); i++) threads[i].join();
  stop = true;
  threads.back().join();
  rig.d->Reap(rig.clock.now() + 600s);

  int filed = 0;
  for (const auto& c : rig.core->takeCalls()) {
    if (c.op == "Record") filed++;
    if (c.op == "Handle" && c.req.Chose) filed++;
  }
  EXPECT_EQ(filed, static_cast<int>(opened.size()));
  EXPECT_EQ(rig.d->openHolds().size(), 0u);
}

// An agent core that, on every call, makes sure each of the decider's tables
// can be locked from another thread: a table locked across the call would
// leave that thread waiting. The wait is bounded, so a fault fails the test
// instead of hanging it.
struct LockCheckingCore : testing::FakeCore {
  DOMDecider* d = nullptr;
  std::mutex checkMu;
  std::vector<std::string> lockedDuring;
  std::vector<std::thread> checkers;
  std::atomic<int> n{0};

  void check(const std::string& op) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    int i = n++;
    std::thread t([this, done, i] {
      d->settlingAnswers();                                         // answers
      d->openHolds().size();                                        // holds
      d->claimPending("lock-check.invalid", "x");                   // parked lines
      d->saidAlready("lock-check", "user", "copy", std::to_string(i));  // repeats
      done->set_value();
    });
    bool free = f.wait_for(5s) == std::future_status::ready;
    std::lock_guard lk(checkMu);
    if (!free) lockedDuring.push_back(op);
    checkers.push_back(std::move(t));
  }
  tessarypolicy::Decision Probe(tessaryagent::Request r) override {
    check("Probe");
    return FakeCore::Probe(std::move(r));
  }
  tessarypolicy::Decision Handle(tessaryagent::Request r) override {
    check("Handle");
    return FakeCore::Handle(std::move(r));
  }
  tessarypolicy::Decision Observe(tessaryagent::Request r) override {
    check("Observe");
    return FakeCore::Observe(std::move(r));
  }
  void Record(const std::string& effect, const std::string& reason, tessaryagent::Request r) override {
    check("Record");
    FakeCore::Record(effect, reason, std::move(r));
  }
  bool Watches(const std::string& host) override {
    check("Watches");
    return FakeCore::Watches(host);
  }
  void RecordMessage(tessaryagent::Message m) override {
    check("RecordMessage");
    FakeCore::RecordMessage(std::move(m));
  }
  void RecordSession(tessaryagent::Session s) override {
    check("RecordSession");
    FakeCore::RecordSession(std::move(s));
  }
};

TEST(Concurrency, NoTableIsLockedWhileTheAgentCoreIsCalled) {
  Rig rig;
  auto core = std::make_shared<LockCheckingCore>();
  core->d = rig.d.get();
  rig.d->Core = core;
  rig.core = core;
  core->script = [](const std::string& op, const tessaryagent::Request& r) {
    if (op == "Probe" && (r.Kind == "paste" || r.Kind == "upload")) return decision("warn");
    return decision("allow");
  };
  const std::string page = R"("url":"https://chat.example.com/c/abcdef123456")";

  // Parked lines claimed by a real conversation, then a repeat.
  rig.decide(ask(R"({"id":0,"kind":"copy","conversation":"new:1","text":"a",)" + page + "}"));
  for (int i = 0; i < 2; i++) rig.decide(ask(R"({"id":0,"kind":"copy","conversation":"c1","text":"b",)" + page + "}"));
  // A paste note asks whether the site is watched.
  rig.decide(ask(R"({"id":0,"kind":"paste","conversation":"c1","text":"p",)" + page + "}"));
  rig.decide(ask(R"({"id":0,"kind":"session","conversation":"c1","lines":[{"role":"user","messageId":"m","text":"x"}],)" +
                 page + "}"));
  // Held warnings: one confirmed, one cancelled, one reaped; a library file held.
  std::vector<std::string> holds;
  for (int i = 0; i < 3; i++)
    holds.push_back(rig.decide(ask(R"({"id":1,"kind":"paste","text":"t","holdable":true,)" + page + "}")).Hold);
  rig.decide(ask(R"({"id":2,"kind":"upload","via":"library","files":[{"name":"f","type":"t","size":1,"role":"doc"}],)" +
                 page + "}"));
  rig.decide(ask(R"({"id":0,"kind":"paste","text":"t","confirmed":true,"hold":")" + holds[0] + R"(",)" + page + "}"));
  rig.decide(ask(R"({"id":0,"kind":"paste","text":"t","cancelled":true,"hold":")" + holds[1] + R"(",)" + page + "}"));
  EXPECT_EQ(rig.d->Reap(rig.clock.now() + 600s), 2);
  // Outcomes the page carried out itself.
  rig.decide(ask(R"({"id":0,"kind":"send","text":"s","blocked":true,)" + page + "}"));
  rig.decide(ask(R"({"id":0,"kind":"send","text":"s","masked":true,)" + page + "}"));
  // Answers: one observed at once, one by the timer.
  rig.decide(ask(R"({"id":0,"kind":"transcript","text":"now",)" + page + "}"));
  rig.decide(ask(R"({"id":0,"kind":"transcript","conversation":"c1","messageId":"m9","text":"later",)" + page + "}"));
  rig.clock.advance(4s);
  rig.d->wakeAnswers();
  auto end = std::chrono::steady_clock::now() + 20s;
  while (rig.d->settlingAnswers() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  auto observed = [&] {
    std::lock_guard lk(core->mu);
    return std::count_if(core->calls.begin(), core->calls.end(), [](const auto& c) { return c.op == "Observe"; });
  };
  while (observed() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(observed(), 2);

  std::set<std::string> seen;
  {
    std::lock_guard lk(core->mu);
    for (const auto& c : core->calls) seen.insert(c.op);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"Probe", "Handle", "Observe", "Record"}));
  EXPECT_FALSE(core->sessions.empty());
  EXPECT_FALSE(core->messages.empty());

  std::lock_guard lk(core->checkMu);
  for (auto& t : core->checkers) t.join();
  EXPECT_EQ(core->lockedDuring, std::vector<std::string>{});
  EXPECT_GE(core->n.load(), 20);
}

}  // namespace
}  // namespace tessarybridge
