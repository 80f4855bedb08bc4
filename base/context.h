#pragma once
// Cancellation plus an optional deadline, shared by a tree of contexts.
// A child ends when its parent ends; cancelling a child leaves the parent alone.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// The Go sentences for why a context ended.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  // A context that never ends unless cancelled.
  static Context Background();

  Context Child() const;                                  // cancellable child
  Context WithDeadline(Clock::time_point deadline) const;  // earlier of this and the parent's
  Context WithTimeout(Duration d) const { return WithDeadline(Clock::now() + d); }

  void Cancel() const;
  bool Cancelled() const;  // cancelled explicitly (or through a parent)
  bool Done() const;       // cancelled or past its deadline
  // Why it ended: ErrCanceled, ErrDeadlineExceeded, or an empty error while running.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (max when there is none; zero when past).
  Duration Remaining() const;

  // Sleeps d or until the context ends; true when the whole time passed.
  bool Sleep(Duration d) const;
  // Blocks until the context ends.
  void WaitDone() const;
  // Waits on cv (with lk held) until pred() or the context ends; returns pred().
  template <class Lock, class Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lk, Pred pred) const {
    auto tok = token();
    if (auto d = Deadline()) return cv.wait_until(lk, tok, *d, pred);
    return cv.wait(lk, tok, pred);
  }
  // Same, but also gives up at until.
  template <class Lock, class Pred>
  bool WaitUntil(std::condition_variable_any& cv, Lock& lk, Clock::time_point until, Pred pred) const {
    auto tok = token();
    if (auto d = Deadline(); d && *d < until) until = *d;
    return cv.wait_until(lk, tok, until, pred);
  }

  // Runs fn once when the context is cancelled (not on the deadline alone), or at
  // once if it already is. The callback is unregistered when the handle is dropped.
  using Registration = std::unique_ptr<std::stop_callback<std::function<void()>>>;
  Registration OnCancel(std::function<void()> fn) const;

  std::stop_token token() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// A wake-up signal with room for one: Notify never blocks, and any number of
// notifications before a wait count as one.
class Signal {
 public:
  void Notify();
  // Waits for a notification, the timeout or the context's end; true when notified.
  bool Wait(const Context& ctx, Duration timeout = Duration::max());
  // Takes a pending notification without waiting.
  bool TryTake();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

// A ticker: Next waits until the next tick (every period, from construction) or
// the context's end; false when the context ended. Missed ticks are dropped.
class Ticker {
 public:
  explicit Ticker(Duration period) : period_(period), next_(Clock::now() + period) {}
  bool Next(const Context& ctx);
  void Reset() { next_ = Clock::now() + period_; }

 private:
  Duration period_;
  Clock::time_point next_;
};

}  // namespace base
