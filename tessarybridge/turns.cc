#include "tessarybridge/turns.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace tessarybridge {

double readerTurns::usedLocked(const std::string& who, base::Clock::time_point now) const {
  auto it = used_.find(who);
  if (it == used_.end()) return 0;
  const double ago = std::chrono::duration<double>(now - it->second.at).count();
  return it->second.seconds * std::exp2(-std::max(ago, 0.0) / static_cast<double>(kReaderHalfLife.count()));
}

readerTurns::waiter* readerTurns::nextLocked(base::Clock::time_point now) const {
  waiter* best = nullptr;
  double bestUsed = 0;
  for (auto* w : queue_) {
    const double u = usedLocked(w->who, now);
    if (!best || u < bestUsed || (u == bestUsed && w->order < best->order)) {
      best = w;
      bestUsed = u;
    }
  }
  return best;
}

void readerTurns::removeLocked(waiter* w) {
  auto it = std::find(queue_.begin(), queue_.end(), w);
  if (it == queue_.end()) return;
  queue_.erase(it);
  bytes_ -= w->bytes;
}

bool readerTurns::roomLocked(waiter& w) {
  while (bytes_ + w.bytes > kWaitingPictureBytes) {
    std::map<std::string, size_t> held;
    for (const auto* q : queue_) held[q->who] += q->bytes;
    const size_t callers = held.size() + (held.contains(w.who) ? 0 : 1);
    const size_t share = kWaitingPictureBytes / std::max<size_t>(callers, 1);
    // The one pushing past its share is turned away, not one within it. A
    // caller with nothing waiting always has room for its picture: callers
    // made up by the hundred cannot shrink the share below one picture.
    if (held[w.who] > 0 && held[w.who] + w.bytes > share) return false;
    std::string most;
    for (const auto& [who, n] : held)
      if (who != w.who && (most.empty() || n > held[most])) most = who;
    if (most.empty() || (held[w.who] > 0 && held[most] <= share)) return false;
    // Of whoever holds the most, the picture waiting longest gives way.
    waiter* out = nullptr;
    for (auto* q : queue_)
      if (q->who == most && (!out || q->order < out->order)) out = q;
    out->pushed = true;
    removeLocked(out);
    cv_.notify_all();
  }
  return true;
}

void readerTurns::forgetLocked(base::Clock::time_point now) {
  constexpr size_t kMaxRemembered = 1024;
  std::set<std::string> live;
  for (const auto* q : queue_) live.insert(q->who);
  if (busy_) live.insert(holder_);
  for (auto it = used_.begin(); it != used_.end();) {
    if (!live.contains(it->first) && usedLocked(it->first, now) < 0.01)
      it = used_.erase(it);
    else
      ++it;
  }
  // Many callers that each had a little: the least of them are forgotten
  // first, which only moves them to the front, where they were nearly.
  while (used_.size() > kMaxRemembered) {
    auto least = used_.end();
    double l = 0;
    for (auto it = used_.begin(); it != used_.end(); ++it) {
      if (live.contains(it->first)) continue;
      const double u = usedLocked(it->first, now);
      if (least == used_.end() || u < l) {
        least = it;
        l = u;
      }
    }
    if (least == used_.end()) break;
    used_.erase(least);
  }
}

readerTurns::Got readerTurns::take(const std::string& who, size_t bytes, base::Clock::time_point by) {
  // Never waited for longer than the longest answer anyone waits for.
  by = std::min(by, base::Clock::now() + std::chrono::minutes(5));
  std::unique_lock lk(mu_);
  forgetLocked(base::Clock::now());
  waiter w{.who = who, .bytes = bytes, .order = ++order_, .pushed = false};
  if (!roomLocked(w)) return Got::Pushed;
  queue_.push_back(&w);
  bytes_ += w.bytes;
  for (;;) {
    if (w.pushed) return Got::Pushed;
    const auto now = base::Clock::now();
    if (!busy_ && nextLocked(now) == &w) {
      removeLocked(&w);
      busy_ = true;
      holder_ = who;
      since_ = now;
      return Got::Turn;
    }
    if (now >= by) {
      removeLocked(&w);
      // Whoever was behind it may be next now.
      cv_.notify_all();
      return Got::Late;
    }
    cv_.wait_until(lk, by);
  }
}

void readerTurns::give() {
  {
    std::lock_guard lk(mu_);
    const auto now = base::Clock::now();
    usage& u = used_[holder_];
    u.seconds = usedLocked(holder_, now) + std::chrono::duration<double>(now - since_).count();
    u.at = now;
    busy_ = false;
    holder_.clear();
  }
  cv_.notify_all();
}

size_t readerTurns::waiting() {
  std::lock_guard lk(mu_);
  return queue_.size();
}

size_t readerTurns::waitingBytes() {
  std::lock_guard lk(mu_);
  return bytes_;
}

}  // namespace tessarybridge
