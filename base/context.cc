/*
 * Implements the context tree: each Context shares a State holding a std::stop_source, an optional
 * deadline and its parent. Child registers a stop_callback on the parent's token that forwards
 * cancellation into the child's own source, so cancellation flows down but never up. Deadlines are
 * copied when a child is made and can only be tightened. Done and Err check the stop flag first
 * and the steady clock second. The blocking helpers all go through Wait or WaitUntil, which wake
 * on the stop token and cap the wait at the deadline.
 */
#include "base/context.h"

#include <thread>

namespace base {

// A sentinel keeps its sentence as its identity, so Err().Is(ErrCanceled) still holds after Wrap
// or With.
const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

// Shared by every copy of a Context, so cancelling any copy cancels them all.
struct Context::State {
  std::stop_source src;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the chain alive for Deadline lookups
  // Forwards the parent's cancellation to this context.
  std::unique_ptr<std::stop_callback<std::function<void()>>> link;
};

Context Context::Background() {
  auto s = std::make_shared<State>();
  return Context(std::move(s));
}


Context Context::Child() const {
  auto s = std::make_shared<State>();
  s->deadline = s_->deadline;
  s->parent = s_;
  // The callback captures a weak pointer because the child's State owns the callback through link;
  // a strong capture would make State own itself.
  std::weak_ptr<State> weak = s;
  // A stop_callback built on an already stopped token runs at once, so a child of a cancelled
  // parent starts cancelled. Destroying link unregisters it from the parent.
  s->link = std::make_unique<std::stop_callback<std::function<void()>>>(
      s_->src.get_token(), std::function<void()>([weak] {
        if (auto c = weak.lock()) c->src.request_stop();
      }));
  return Context(std::move(s));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = Child();
  // Only an earlier deadline replaces the inherited one: a parent at now+30ms and a request for
  // now+1h keeps now+30ms.
  if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  return c;
}

void Context::Cancel() const { s_->src.request_stop(); }
bool Context::Cancelled() const { return s_->src.stop_requested(); }
bool Context::Done() const {
  // Cancellation is checked first, so a context that is both cancelled and expired reports
  // ErrCanceled.
  if (s_->src.stop_requested()) return true;
  return s_->deadline && Clock::now() >= *s_->deadline;
}
Error Context::Err() const {
  if (s_->src.stop_requested()) return ErrCanceled;
  if (s_->deadline && Clock::now() >= *s_->deadline) return ErrDeadlineExceeded;
  return Error();
}
std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }
Duration Context::Remaining() const {
  if (!s_->deadline) return Duration::max();
  auto left = *s_->deadline - Clock::now();
  return left > Duration::zero() ? std::chrono::duration_cast<Duration>(left) : Duration::zero();
}

bool Context::Sleep(Duration d) const {
  // The local mutex and condition variable exist only so the stop token has a wait to interrupt;
  // nothing else notifies cv.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  auto until = Clock::now() + d;
  // Duration::max means no time limit.
  if (d == Duration::max()) until = Clock::time_point::max();
  // WaitUntil returns the predicate, so ended is true only when cancellation stopped the sleep.
  bool ended = WaitUntil(cv, lk, until, [&] { return Cancelled(); });
  if (ended) return false;
  // A deadline earlier than until also ends the wait, leaving now before until, so Sleep returns
  // false.
  return Clock::now() >= until;
}

// Loops because a wait can return before Done holds; each pass re-checks cancellation and the
// deadline.
void Context::WaitDone() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  while (!Done()) Wait(cv, lk, [&] { return Cancelled(); });
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  // Dropping the returned handle unregisters fn; if the context is already cancelled, fn runs in
  // this call.
  return std::make_unique<std::stop_callback<std::function<void()>>>(s_->src.get_token(), std::move(fn));
}

std::stop_token Context::token() const { return s_->src.get_token(); }

void Signal::Notify() {
  {
    std::lock_guard lk(mu_);
    pending_ = true;
  }
  // Notifying after the lock is released lets woken waiters take mu_ without blocking on it.
  cv_.notify_all();
}

bool Signal::Wait(const Context& ctx, Duration timeout) {
  std::unique_lock lk(mu_);
  auto until = timeout == Duration::max() ? Clock::time_point::max() : Clock::now() + timeout;
  // The result is ignored: pending_ is read again under the lock, so a notification that arrives
  // as the context ends still counts.
  ctx.WaitUntil(cv_, lk, until, [&] { return pending_; });
  if (pending_) {
    // Consuming the flag here is what makes several Notify calls before one Wait count once.
    pending_ = false;
    return true;
  }
  return false;
}

bool Signal::TryTake() {
  std::lock_guard lk(mu_);
  bool p = pending_;
  pending_ = false;
  return p;
}

bool Ticker::Next(const Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // Returns at next_, at the context's deadline, or on cancellation, whichever comes first.
  ctx.WaitUntil(cv, lk, next_, [&] { return ctx.Cancelled(); });
  // Done rather than Cancelled, so a passed deadline also ends the ticker.
  if (ctx.Done()) return false;
  // Stepping by whole periods past now drops missed ticks: with period 5ms, next_ at 5 and a wake
  // at 17, next_ becomes 20.
  auto now = Clock::now();
  while (next_ <= now) next_ += period_;
  return true;
}

}  // namespace base
