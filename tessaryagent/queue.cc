// The event queue.

#include "tessaryagent/queue.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "base/text.h"

namespace tessaryagent {

// Cuts s to at most n bytes. If the byte at the cut is a UTF-8 continuation byte (10xxxxxx), the
// cut moves back to a character boundary; for example "aé" with n = 2 has a continuation byte at
// index 2, so the result is "a".
std::string clampString(std::string s, size_t n) {
  if (s.size() <= n) return s;
  // Never leave half a character: back off while the byte past the cut continues one.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  s.resize(n);
  return s;
}

namespace {

// Skips empty and over-long entries, and keeps the first maxCount of the rest in their original
// order; entries that were skipped do not count toward maxCount.
std::vector<std::string> dropLong(std::vector<std::string> list, size_t maxLen, size_t maxCount) {
  std::vector<std::string> out;
  for (auto& s : list) {
    if (s.empty() || s.size() > maxLen) continue;
    if (out.size() == maxCount) break;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

void clamp(Event& e) {
  e.URL = clampString(std::move(e.URL), kMaxURLBytes);
  e.Title = clampString(std::move(e.Title), kMaxTitleBytes);
  e.Reason = clampString(std::move(e.Reason), kMaxReasonBytes);
  e.Site = clampString(std::move(e.Site), kMaxSiteBytes);
  e.Signals = dropLong(std::move(e.Signals), kMaxSignalBytes, kMaxSignals);
  e.FileNames = dropLong(std::move(e.FileNames), kMaxFileNameBytes, kMaxFileNames);
}

// The delay starts at 1 s and doubles: 1, 2, 4, 8 s and so on, up to kMaxBackoff. Returning the
// cap before doubling keeps cur * 2 from growing past it.
base::Duration nextBackoff(base::Duration cur) {
  if (cur <= base::Duration::zero()) return std::chrono::seconds(1);
  if (cur >= kMaxBackoff) return kMaxBackoff;
  return std::min<base::Duration>(cur * 2, kMaxBackoff);
}

// Starts a run when none is active, resetting start_ and total_, and total_ adds up every kind
// seen during that run. A new kind returns a fresh line right away; a repeat of the same kind is
// held and reported only through Tick.
std::optional<repeatLog::Line> repeatLog::Note(Time t, std::string_view kind, uint64_t n) {
  if (!active_) {
    start_ = t;
    total_ = 0;
  }
  total_ += n;
  if (!active_ || kind != kind_) {
    active_ = true;
    kind_ = std::string(kind);
    last_ = t;
    held_ = 0;
    return Line{.fresh = true, .count = n};
  }
  held_ += n;
  return Tick(t);
}

base::Duration repeatLog::span(Time from, Time to) {
  // Whole seconds read better in a log line; short spans keep their milliseconds.
  auto d = std::chrono::duration_cast<base::Duration>(to - from);
  if (d >= std::chrono::seconds(1)) return std::chrono::round<std::chrono::seconds>(d);
  return std::chrono::round<std::chrono::milliseconds>(d);
}

// Reports the held count at most once per kRepeatLogEvery. If a whole period passes with nothing
// held, the run ends quietly, so the next drop produces a fresh line.
std::optional<repeatLog::Line> repeatLog::Tick(Time t) {
  if (!active_ || t - last_ < kRepeatLogEvery) return std::nullopt;
  if (held_ == 0) {
    active_ = false;
    return std::nullopt;
  }
  Line l{.count = held_, .over = span(last_, t)};
  held_ = 0;
  last_ = t;
  return l;
}

// Returns the run's total and the span since the run started, and makes the log inactive.
std::pair<uint64_t, base::Duration> repeatLog::End(Time t) {
  if (!active_) return {0, {}};
  active_ = false;
  held_ = 0;
  return {total_, span(start_, t)};
}

// Normalizes the config: a capacity or batch that is not positive becomes 4096 or 200, the batch
// is capped at the capacity, and the flush period and clock get defaults. The ring's size is fixed
// to the capacity here.
Queue::Queue(QueueConfig cfg, PostFunc post)
    : cfg_([&] {
        if (cfg.Capacity <= 0) cfg.Capacity = 4096;
        if (cfg.Batch <= 0) cfg.Batch = 200;
        if (cfg.Batch > cfg.Capacity) cfg.Batch = cfg.Capacity;
        if (cfg.FlushEvery <= base::Duration::zero()) cfg.FlushEvery = std::chrono::seconds(5);
        if (!cfg.Now) cfg.Now = [] { return std::chrono::system_clock::now(); };
        return cfg;
      }()),
      post_(post ? std::move(post)
                 : PostFunc([](const base::Context&, const std::vector<Event>&, uint64_t) -> base::Status {
                     return base::Fail("this agent has no API client, so its events have nowhere to go");
                   })),
      buf_(static_cast<size_t>(cfg_.Capacity)) {}

std::unique_ptr<Queue> NewQueue(QueueConfig cfg, PostFunc post) {
  return std::make_unique<Queue>(std::move(cfg), std::move(post));
}

void Queue::Add(Event e) {
  clamp(e);
  const size_t cap = buf_.size();
  bool full;
  uint64_t dropped;
  std::optional<repeatLog::Line> line;
  {
    std::lock_guard lk(mu_);
    // The ring is full: the oldest slot is cleared and skipped, and that counts as a drop.
    if (size_ == cap) {
      buf_[head_] = Event{};
      head_ = (head_ + 1) % cap;
      size_--;
      dropped_++;
      line = drops_.Note(cfg_.Now());
    }
    // The tail slot is (head + size) mod capacity; for example, with capacity 4, head 3 and size
    // 2, the event goes into slot 1.
    buf_[(head_ + size_) % cap] = std::move(e);
    size_++;
    full = size_ >= static_cast<size_t>(cfg_.Batch);
    dropped = dropped_;
  }
  // Logging and waking happen after the lock is released, so a slow log call does not hold up
  // other callers.
  if (line) logDrops(*line, dropped);
  if (full) wake_.Notify();
}

void Queue::logDrops(const repeatLog::Line& l, uint64_t dropped) {
  // A fresh line announces the queue's capacity; later lines give the count since the last line
  // and the total so far.
  if (l.fresh) {
    base::LogTo(cfg_.Log, "tessary: the event queue is full ({} events), so its oldest events are being dropped",
                buf_.size());
    return;
  }
  base::LogTo(cfg_.Log, "tessary: the event queue dropped {} more of its oldest events in {} ({} since start)", l.count,
              base::DurationText(l.over), dropped);
}

int Queue::Depth() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(size_);
}

uint64_t Queue::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

// Removes up to n events from the head, and reports the drop count at that moment so the post can
// include it.
Queue::Taken Queue::take(int n) {
  Taken t;
  const size_t cap = buf_.size();
  std::lock_guard lk(mu_);
  t.dropped = dropped_;
  if (size_ == 0 || n <= 0) return t;
  size_t k = std::min(static_cast<size_t>(n), size_);
  t.events.reserve(k);
  for (size_t i = 0; i < k; i++) {
    // Moving out leaves the slot empty, so a posted event is not kept alive.
    t.events.push_back(std::exchange(buf_[(head_ + i) % cap], Event{}));
  }
  head_ = (head_ + k) % cap;
  size_ -= k;
  return t;
}

void Queue::putBack(std::vector<Event> list) {
  if (list.empty()) return;
  const size_t cap = buf_.size();
  std::optional<repeatLog::Line> line;
  uint64_t dropped;
  {
    std::lock_guard lk(mu_);
    // Events put back go in front of newer ones, so that order is kept. When room is short, the
    // oldest events of the batch are skipped.
    size_t room = cap - size_;
    size_t skip = 0;
    if (list.size() > room) {
      // The ring filled up meanwhile: the batch's oldest events give way.
      skip = list.size() - room;
      dropped_ += skip;
      line = drops_.Note(cfg_.Now(), {}, skip);
    }
    size_t n = list.size() - skip;
    // The head moves back by n; for example, with capacity 8, head 2 and n 3, the new head is 7.
    // Taking n mod capacity handles n equal to the capacity, which leaves the head where it was.
    head_ = (head_ + cap - n % cap) % cap;
    for (size_t i = 0; i < n; i++) buf_[(head_ + i) % cap] = std::move(list[skip + i]);
    size_ += n;
    dropped = dropped_;
  }
  if (line) logDrops(*line, dropped);
}

void Queue::tickDrops() {
  std::optional<repeatLog::Line> line;
  uint64_t dropped;
  {
    std::lock_guard lk(mu_);
    line = drops_.Tick(cfg_.Now());
    dropped = dropped_;
  }
  if (line) logDrops(*line, dropped);
}

base::Status Queue::drain(const base::Context& ctx) {
  // Posts at most kDrainPasses batches. A failed post puts its batch back and returns that error.
  for (int pass = 0; pass < kDrainPasses; pass++) {
    Taken t = take(cfg_.Batch);
    if (t.events.empty()) return base::Ok();
    if (auto s = post_(ctx, t.events, t.dropped); !s) {
      putBack(std::move(t.events));
      return s;
    }
  }
  // More may be waiting: go round again at once rather than on the next tick.
  wake_.Notify();
  return base::Ok();
}

void Queue::flushOnShutdown() {
  if (Depth() == 0) return;
  // The run's context has already ended, so the final flush gets its own context, bounded by
  // kShutdownPostLimit.
  auto ctx = base::Context::Background().WithTimeout(kShutdownPostLimit);
  if (auto s = drain(ctx); !s) {
    base::LogTo(cfg_.Log, "tessary: {} events were still queued at shutdown and could not be posted: {}", Depth(),
                s.error().What());
  }
}

void Queue::Run(const base::Context& ctx) {
  using Steady = std::chrono::steady_clock;
  // Ticks are timed on the steady clock, while retry times use cfg_.Now so that a test clock can
  // control them.
  auto nextTick = Steady::now() + cfg_.FlushEvery;
  base::Duration backoff{};
  std::optional<Time> retryAt;
  for (;;) {
    auto left = std::max<base::Duration>(nextTick - Steady::now(), base::Duration::zero());
    bool woke = wake_.Wait(ctx, left);
    if (ctx.Done()) break;
    if (!woke) {
      auto now = Steady::now();
      // A wait that timed out before the tick goes back to waiting.
      if (now < nextTick) continue;
      // Missed ticks are dropped, as a ticker does.
      while (nextTick <= now) nextTick += cfg_.FlushEvery;
    }
    tickDrops();
    // Until the retry time, wakes and ticks only report drops and do not post.
    if (retryAt && cfg_.Now() < *retryAt) continue;
    if (auto s = drain(ctx); s) {
      backoff = {};
      retryAt.reset();
    } else {
      backoff = nextBackoff(backoff);
      retryAt = cfg_.Now() + std::chrono::duration_cast<Time::duration>(backoff);
      base::LogTo(cfg_.Log, "tessary: could not post events, retrying in {}: {}", base::DurationText(backoff),
                  s.error().What());
    }
  }
  // After the context ends, the events still queued get one last attempt.
  flushOnShutdown();
}

}  // namespace tessaryagent
