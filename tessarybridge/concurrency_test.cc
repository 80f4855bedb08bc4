// Many asks, notes, answers and reaps at once (run under ThreadSanitizer too).

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace tessarybridge
