/*
 * Tests of the event queue: how events are clamped, the ring's overflow and put-back order, the
 * drain limit, back-off values, and Run's timing, logging and shutdown posting. Poster records
 * each batch and can be told to fail. ManualClock moves the queue's clock by hand, while
 * eventually polls real time for conditions that the Run thread makes true. Tests that start Run
 * on a jthread cancel its context first, because the jthread joins on destruction and Run returns
 * only once its context ends.
 */
#include "tessaryagent/queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "base/loglines.h"
#include "base/json.h"
#include "base/text.h"

namespace tessaryagent {
namespace {

using namespace std::chrono_literals;

// IDs of the form "e<n>" let tests check which events went out, and in what order.
Event numbered(int n) {
  Event e;
  e.ID = "e" + std::to_string(n);
  return e;
}

std::vector<std::string> ids(const std::vector<Event>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e.ID);
  return out;
}

// A posting function that records batches and fails while told to.
struct Poster {
  std::mutex mu;
  std::vector<std::vector<Event>> batches;
  std::vector<uint64_t> dropped;
  // Both fields are atomic because the Run thread reads them while the test changes them; calls
  // counts failed attempts too.
  std::atomic<bool> fail{false};
  std::atomic<int> calls{0};

  PostFunc fn() {
    // The lambda captures this, so each test declares its Poster before the Queue that keeps the
    // function.
    return [this](const base::Context&, const std::vector<Event>& b, uint64_t d) -> base::Status {
      calls++;
      if (fail) return base::Fail("the API is down");
      std::lock_guard lk(mu);
      batches.push_back(b);
      dropped.push_back(d);
      return base::Ok();
    };
  }
  // Takes the lock because the Run thread may be appending batches at the same moment.
  size_t posted() {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& b : batches) n += b.size();
    return n;
  }
};

using Logs = base::LogLines;

TEST(Clamp, CutsAtCharacterBoundaries) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  };
  // A limit that falls inside a multi-byte sequence moves back to where that sequence starts: 3
  // bytes of "ab" plus a two-byte sequence gives 2 bytes.
  std::vector<Case> cases = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc"},
      {"ab\xC3\xA9", 3, "ab"},                  // é would be split
      {"a\xE2\x82\xAC" "b", 3, "a"},            // € would be split
      {"a\xE2\x82\xAC" "b", 4, "a\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", 2, ""},              // a four-byte character
  };
  for (const auto& c : cases) EXPECT_EQ(clampString(c.in, c.n), c.want) << c.in << " " << c.n;

  // A 3000-byte reason of two-byte characters ends within 2048 bytes, whole.
  std::string reason;
  while (reason.size() < 3000) reason += "\xC3\xA9";
  // Two-byte sequences start at even offsets, so a cut at 2048 lands on a boundary and the reason
  // comes out exactly 2048 bytes long.
  Event e;
  e.Reason = reason + "z";
  e.URL = std::string(3000, 'u');
  e.Title = std::string(2049, 't');
  e.Site = std::string(600, 's');
  e.Text = std::string(100000, 'x');
  e.Detectors = std::vector<std::string>(50, "email");
  clamp(e);
  EXPECT_EQ(e.Reason.size(), 2048u);
  EXPECT_TRUE(base::ValidUTF8(e.Reason));
  EXPECT_EQ(e.URL.size(), 2048u);
  EXPECT_EQ(e.Title.size(), 2048u);
  EXPECT_EQ(e.Site.size(), 512u);
  // Text and Detectors have no limit, so clamp must leave them untouched.
  EXPECT_EQ(e.Text.size(), 100000u) << "text is not limited";
  EXPECT_EQ(e.Detectors.size(), 50u) << "detectors are not limited";
}

TEST(Clamp, ListsDropLongAndEmptyEntries) {
  Event e;
  // Entries 3 and 7 are 65 bytes, over kMaxSignalBytes, and are removed before the cap of 12
  // applies. That keeps s0 to s13 without s3 and s7, so s14 falls to the cap.
  for (int i = 0; i < 15; i++) e.Signals.push_back(i == 3 || i == 7 ? std::string(65, 'x') : "s" + std::to_string(i));
  e.FileNames = {"", "", ""};
  clamp(e);
  std::vector<std::string> want = {"s0", "s1", "s2", "s4", "s5", "s6", "s8", "s9", "s10", "s11", "s12", "s13"};
  EXPECT_EQ(e.Signals, want);
  EXPECT_TRUE(e.FileNames.empty());
  // A list emptied by clamping is left out of the JSON entirely.
  EXPECT_EQ(base::json::Parse(ToJSON(e))->Find("fileNames"), nullptr);

  Event f;
  // The 129-byte name goes and the 128-byte one stays, since the limit is inclusive. The first
  // five survivors are then kept.
  f.FileNames = {"a", std::string(129, 'n'), std::string(128, 'm'), "b", "c", "d", "e"};
  clamp(f);
  EXPECT_EQ(f.FileNames, (std::vector<std::string>{"a", std::string(128, 'm'), "b", "c", "d"}));
}

TEST(QueueRing, OverflowDropsTheOldestAndCountsIt) {
  Poster p;
  // An empty config means a capacity of 4096, so the 4097th Add drops e1.
  Queue q({}, p.fn());
  for (int i = 1; i <= 4097; i++) q.Add(numbered(i));
  EXPECT_EQ(q.Depth(), 4096);
  auto t = q.take(200);
  EXPECT_EQ(t.events.front().ID, "e2");
  EXPECT_EQ(t.events.back().ID, "e201");
  EXPECT_EQ(t.dropped, 1u);
  // 4096 minus the 200 taken leaves 3896.
  EXPECT_EQ(q.Depth(), 3896);
}

TEST(QueueRing, FailedBatchGoesBackInFront) {
  Poster p;
  Queue q({.Capacity = 8, .Batch = 3}, p.fn());
  for (int i = 1; i <= 4; i++) q.Add(numbered(i));
  p.fail = true;
  // The failed batch e1 to e3 goes back ahead of e4, so e5 queues after it. The next drain then
  // posts e1 to e3, followed by e4 and e5.
  EXPECT_FALSE(q.drain(base::Context::Background()));
  q.Add(numbered(5));
  p.fail = false;
  ASSERT_TRUE(q.drain(base::Context::Background()));
  ASSERT_EQ(p.batches.size(), 2u);
  EXPECT_EQ(ids(p.batches[0]), (std::vector<std::string>{"e1", "e2", "e3"}));
  EXPECT_EQ(ids(p.batches[1]), (std::vector<std::string>{"e4", "e5"}));
}

TEST(QueueRing, PutBackIntoAFullRingLosesItsOldest) {
  Poster p;
  Queue q({.Capacity = 4, .Batch = 3}, p.fn());
  for (int i = 1; i <= 3; i++) q.Add(numbered(i));
  // take(3) empties the ring; the three Adds then leave room for just one event.
  auto t = q.take(3);
  for (int i = 4; i <= 6; i++) q.Add(numbered(i));  // the ring fills up meanwhile: room for one
  // Only the newest of the put-back events, e3, fits, so e1 and e2 are counted as dropped.
  q.putBack(std::move(t.events));
  EXPECT_EQ(q.Dropped(), 2u);
  auto all = q.take(10);
  EXPECT_EQ(ids(all.events), (std::vector<std::string>{"e3", "e4", "e5", "e6"}));
  // take reports the running total of drops, not just the drops since the last take.
  EXPECT_EQ(all.dropped, 2u);

  // Wrapping round the end of the ring keeps the order.
  for (int i = 7; i <= 9; i++) q.Add(numbered(i));
  auto u = q.take(2);
  q.Add(numbered(10));
  // e7 and e8 must go back in front of e9 and e10 even where the ring wraps; the two free slots
  // hold them with no drop.
  q.putBack(std::move(u.events));
  EXPECT_EQ(ids(q.take(10).events), (std::vector<std::string>{"e7", "e8", "e9", "e10"}));
  EXPECT_EQ(q.Dropped(), 2u);
}

TEST(QueueRing, DrainPostsAtMostEightBatches) {
  Poster p;
  Queue q({.Capacity = 4096, .Batch = 200}, p.fn());
  for (int i = 0; i < 2000; i++) q.Add(numbered(i));
  // kDrainPasses of 8 batches of 200 posts 1600 of the 2000 events, leaving 400.
  q.flushOnShutdown();
  EXPECT_EQ(p.batches.size(), 8u);
  EXPECT_EQ(p.posted(), 1600u);
  EXPECT_EQ(q.Depth(), 400);
}

TEST(QueueRing, WithoutAPostingFunctionNothingGoes) {
  // With no posting function, drain fails and the event stays queued.
  Queue q({}, nullptr);
  q.Add(numbered(1));
  auto s = q.drain(base::Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(), "this agent has no API client, so its events have nowhere to go");
  EXPECT_EQ(q.Depth(), 1);
}

TEST(QueueBackoff, DoublesToSixtySeconds) {
  struct Case {
    base::Duration cur, want;
  };
  // 0 s starts at 1 s. 32 s doubles to 64 s, which is capped at 60 s, and 90 s is cut to 60 s.
  std::vector<Case> cases = {{0s, 1s}, {1s, 2s}, {2s, 4s}, {32s, 60s}, {45s, 60s}, {60s, 60s}, {90s, 60s}};
  for (const auto& c : cases) EXPECT_EQ(nextBackoff(c.cur), c.want) << c.cur.count();
}

// A clock the test moves by hand.
struct ManualClock {
  // Atomic because the Run thread reads the clock while the test moves it.
  std::atomic<int64_t> ms{1'700'000'000'000};
  Clock fn() {
    return [this] { return Time(std::chrono::milliseconds(ms.load())); };
  }
};

// One more check after the deadline, so a condition that becomes true at the last moment still
// counts.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

TEST(QueueRun, BacksOffOnFailuresAndResetsOnSuccess) {
  Poster p;
  Logs logs;
  ManualClock clock;
  // Ticks come every 2 ms of real time, but the retry time follows ManualClock. Ticks therefore
  // post nothing until the test moves the clock.
  Queue q({.Capacity = 100, .Batch = 50, .FlushEvery = 2ms, .Now = clock.fn(), .Log = logs.fn()}, p.fn());
  q.Add(numbered(1));
  p.fail = true;
  auto ctx = base::Context::Background().Child();
  std::jthread run([&] { q.Run(ctx); });

  const std::string prefix = "tessary: could not post events, retrying in ";
  auto failures = [&] {
    int n = 0;
    for (auto& l : logs.get()) n += l.starts_with(prefix);
    return n;
  };
  ASSERT_TRUE(eventually([&] { return failures() == 1; }));
  // Ticks before the retry time do nothing.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(failures(), 1);
  // Moving the clock 1000 ms passes the 1 s back-off, so the next failure logs 2 s, then 4 s.
  clock.ms += 1000;
  ASSERT_TRUE(eventually([&] { return failures() == 2; }));
  clock.ms += 2000;
  ASSERT_TRUE(eventually([&] { return failures() == 3; }));
  auto lines = logs.get();
  EXPECT_EQ(lines[0], prefix + "1s: the API is down");
  EXPECT_EQ(lines[1], prefix + "2s: the API is down");
  EXPECT_EQ(lines[2], prefix + "4s: the API is down");

  p.fail = false;
  clock.ms += 4000;
  ASSERT_TRUE(eventually([&] { return p.posted() == 1; }));
  // Let that drain finish before the next event could join it.
  std::this_thread::sleep_for(50ms);
  // After a success a failure starts again at one second.
  p.fail = true;
  // A success resets the back-off, so this failure logs 1 s again.
  q.Add(numbered(2));
  ASSERT_TRUE(eventually([&] { return failures() == 4; }));
  EXPECT_EQ(logs.get().back(), prefix + "1s: the API is down");
  ctx.Cancel();
}

TEST(QueueRun, DropsAreLoggedWhenTheyStartThenOnceAMinute) {
  Poster p;
  Logs logs;
  ManualClock clock;
  // Run is not started here; the test drives tickDrops by hand.
  Queue q({.Capacity = 4, .Batch = 4, .Now = clock.fn(), .Log = logs.fn()}, p.fn());
  const std::string start = "tessary: the event queue is full (4 events), so its oldest events are being dropped";
  auto more = [](int n, const char* over, int total) {
    return fmt::format("tessary: the event queue dropped {} more of its oldest events in {} ({} since start)", n, over,
                       total);
  };
  int n = 0;
  for (; n < 4; n++) q.Add(numbered(n));
  EXPECT_THAT(logs.get(), ::testing::IsEmpty());
  // The first drop is logged at once; the next 100 are held back.
  for (int i = 0; i < 101; i++) q.Add(numbered(n++));  // 1 logged, 100 held back
  clock.ms += 59000;
  // At 59 s, under a minute since the first line, the 101st held drop writes nothing.
  q.Add(numbered(n++));
  q.tickDrops();
  EXPECT_THAT(logs.get(), ::testing::ElementsAre(start));
  clock.ms += 1000;
  // At 60 s this drop brings the held count to 102, giving "102 more" with a total of 103.
  q.Add(numbered(n++));  // a minute since the first line
  // Drops that stop are still told by the posting's next tick a minute on.
  q.Add(numbered(n++));
  clock.ms += 60000;
  // The held drop from the line before is written by this tick, with a total of 104.
  q.tickDrops();
  // A minute without drops ends the run: the next drop is news again.
  clock.ms += 60000;
  q.tickDrops();
  // After a minute with no drops the run has ended, so drop 105 is logged as a new start.
  q.Add(numbered(n++));
  // A failed batch put back into a full ring loses its oldest, counted alike.
  auto t = q.take(2);
  q.Add(numbered(n++));
  q.Add(numbered(n++));
  clock.ms += 60000;
  // take(2) freed two slots and the two Adds filled them. Putting two back drops two, which is
  // logged a minute on as "2 more", 107 in all.
  q.putBack(std::move(t.events));
  EXPECT_THAT(logs.get(), ::testing::ElementsAre(start, more(102, "1m0s", 103), more(1, "1m0s", 104), start,
                                                 more(2, "1m0s", 107)));
  EXPECT_EQ(q.Dropped(), 107u);
}

TEST(QueueRun, AFullBatchWakesThePosting) {
  Poster p;
  // FlushEvery of 1 h means only a full batch of 10 can wake the posting.
  Queue q({.Capacity = 100, .Batch = 10, .FlushEvery = 1h}, p.fn());
  auto ctx = base::Context::Background().Child();
  std::jthread run([&] { q.Run(ctx); });
  for (int i = 0; i < 9; i++) q.Add(numbered(i));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(p.calls.load(), 0);
  q.Add(numbered(9));
  EXPECT_TRUE(eventually([&] { return p.posted() == 10; }));
  ctx.Cancel();
}

TEST(QueueRun, ShutdownPostsOnceMore) {
  Poster p;
  Logs logs;
  Queue q({.Capacity = 100, .Batch = 50, .FlushEvery = 1h, .Log = logs.fn()}, p.fn());
  auto ctx = base::Context::Background().Child();
  std::jthread run([&] { q.Run(ctx); });
  for (int i = 0; i < 5; i++) q.Add(numbered(i));
  ctx.Cancel();
  run.join();
  EXPECT_EQ(p.posted(), 5u);
  EXPECT_TRUE(logs.get().empty());

  // A failing last posting is logged with what was lost.
  Queue q2({.Capacity = 100, .Batch = 50, .FlushEvery = 1h, .Log = logs.fn()}, p.fn());
  for (int i = 0; i < 7; i++) q2.Add(numbered(i));
  p.fail = true;
  auto ctx2 = base::Context::Background().Child();
  ctx2.Cancel();
  // The context is already cancelled, so Run makes only its last posting. That posting fails, and
  // one line gives the 7 events lost.
  q2.Run(ctx2);
  ASSERT_EQ(logs.get().size(), 1u);
  EXPECT_EQ(logs.get()[0],
            "tessary: 7 events were still queued at shutdown and could not be posted: the API is down");
}

TEST(QueueRun, AddWhilePostingFromManyThreads) {
  Poster p;
  // 8 threads of 500 Adds each is 4000 events, under the capacity of 10000, so nothing may drop.
  Queue q({.Capacity = 10000, .Batch = 100, .FlushEvery = 1ms}, p.fn());
  auto ctx = base::Context::Background().Child();
  std::jthread run([&] { q.Run(ctx); });
  std::vector<std::jthread> adders;
  for (int t = 0; t < 8; t++)
    adders.emplace_back([&, t] {
      for (int i = 0; i < 500; i++) q.Add(numbered(t * 1000 + i));
    });
  // Clearing the vector joins every adder thread, so all 4000 Adds have finished.
  adders.clear();
  EXPECT_TRUE(eventually([&] { return p.posted() == 4000; }));
  ctx.Cancel();
  run.join();
  EXPECT_EQ(q.Dropped(), 0u);
}

}  // namespace
}  // namespace tessaryagent
