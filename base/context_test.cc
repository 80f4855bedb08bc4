/*
 * Tests the context tree and the two waiting helpers built on it. The checks cover cancellation
 * reaching children but not parents, the earliest deadline winning, cancellation waking blocked
 * waits and late OnCancel calls, Signal folding repeated notifications into one, and Ticker ending
 * with its context.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto root = base::Context::Background();
  auto child = root.Child();
  auto grand = child.WithTimeout(1h);
  // The grandchild ends without touching its parent.
  grand.Cancel();
  EXPECT_TRUE(grand.Done());
  EXPECT_FALSE(child.Done());
  child.Cancel();
  EXPECT_FALSE(root.Done());
  // Made before root.Cancel, so the stop is carried through the child's forwarding callback.
  auto other = root.Child();
  root.Cancel();
  EXPECT_TRUE(other.Done());
  EXPECT_TRUE(other.Err().Is(base::ErrCanceled));
}

TEST(Context, DeadlineEndsWaitsAndKeepsTheEarlier) {
  auto root = base::Context::Background();
  auto ctx = root.WithTimeout(30ms);
  // 1h is later than the inherited 30ms, so the earlier deadline is kept.
  auto later = ctx.WithTimeout(1h);
  EXPECT_EQ(*later.Deadline(), *ctx.Deadline());
  auto start = base::Clock::now();
  EXPECT_FALSE(ctx.Sleep(10s));
  EXPECT_LT(base::Clock::now() - start, 5s);
  EXPECT_TRUE(ctx.Err().Is(base::ErrDeadlineExceeded));
  EXPECT_EQ(later.Remaining(), base::Duration::zero());
}

TEST(Context, CancelWakesASleeperAndAWait) {
  auto ctx = base::Context::Background().Child();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // The predicate never holds, so only the cancel from the other thread can end this wait.
  EXPECT_FALSE(ctx.Wait(cv, lk, [] { return false; }));
  t.join();
  EXPECT_FALSE(ctx.Sleep(10s));
  bool called = false;
  // Registered after cancellation, so fn runs before OnCancel returns.
  auto reg = ctx.OnCancel([&] { called = true; });
  EXPECT_TRUE(called);
}

TEST(Context, SignalHasRoomForOne) {
  base::Signal s;
  s.Notify();
  s.Notify();
  auto ctx = base::Context::Background();
  EXPECT_TRUE(s.Wait(ctx, 1s));
  // Both earlier Notify calls were used up by the previous Wait.
  EXPECT_FALSE(s.Wait(ctx, 10ms));
  std::thread t([&] { s.Notify(); });
  EXPECT_TRUE(s.Wait(ctx));
  t.join();
}

TEST(Context, TickerStopsWithTheContext) {
  auto ctx = base::Context::Background().Child();
  base::Ticker tk(5ms);
  EXPECT_TRUE(tk.Next(ctx));
  EXPECT_TRUE(tk.Next(ctx));
  ctx.Cancel();
  EXPECT_FALSE(tk.Next(ctx));
}
