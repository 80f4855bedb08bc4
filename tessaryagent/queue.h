#pragma once
// The event queue: a bounded ring that decisions add to without waiting, posted
// to the cloud API in batches by one background activity.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "tessaryagent/client.h"

namespace tessaryagent {

struct QueueConfig {
  int Capacity = 0;             // 4096
  int Batch = 0;                // 200, lowered to Capacity
  base::Duration FlushEvery{};  // 5 s
  Clock Now{};                    // the system clock
  base::LogFunc Log{};            // silent
};

// Posts one batch with the count of events dropped so far.
using PostFunc = std::function<base::Status(const base::Context& ctx, const std::vector<Event>& batch,
                                            uint64_t dropped)>;

// Limits applied to every event on entry.
inline constexpr size_t kMaxURLBytes = 2048;
inline constexpr size_t kMaxTitleBytes = 2048;
inline constexpr size_t kMaxReasonBytes = 2048;
inline constexpr size_t kMaxSiteBytes = 512;
inline constexpr size_t kMaxSignals = 12;
inline constexpr size_t kMaxSignalBytes = 64;
inline constexpr size_t kMaxFileNames = 5;
inline constexpr size_t kMaxFileNameBytes = 128;
inline constexpr int kDrainPasses = 8;
inline constexpr base::Duration kMaxBackoff = std::chrono::seconds(60);
inline constexpr base::Duration kShutdownPostLimit = std::chrono::seconds(5);

// Keeps the lines about a repeating trouble (a failing peer, a full queue) few:
// its first occurrence, or one of another kind than the last, is logged at
// once; later ones are counted and logged at most once a minute with their
// number. Not locked: its owner's lock guards it.
class repeatLog {
 public:
  struct Line {
    bool fresh = false;      // the trouble starts, or changed its kind
    uint64_t count = 0;      // occurrences this line stands for
    base::Duration over{};   // since the line before (zero when fresh)
  };
  // One occurrence at t; the line to write now, if any.
  std::optional<Line> Note(Time t, std::string_view kind = {}, uint64_t n = 1);
  // The occurrences held back, once a minute has passed since the last line.
  // A run with nothing new for a minute ends, so the next occurrence is fresh.
  std::optional<Line> Tick(Time t);
  // Ends the run; gives its occurrences (0 when none) and how long it lasted.
  std::pair<uint64_t, base::Duration> End(Time t);

 private:
  static base::Duration span(Time from, Time to);

  bool active_ = false;
  std::string kind_;
  Time start_{};
  Time last_{};  // when the last line was written
  uint64_t held_ = 0;
  uint64_t total_ = 0;
};
inline constexpr base::Duration kRepeatLogEvery = std::chrono::minutes(1);

class Queue {
 public:
  Queue(QueueConfig cfg, PostFunc post);
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Clamps and appends the event; the oldest is dropped when the ring is full.
  void Add(Event e);
  int Depth() const;
  // Posts every FlushEvery or when a full batch waits; returns when ctx ends,
  // after one last posting.
  void Run(const base::Context& ctx);

  // Internal steps, public for tests.
  struct Taken {
    std::vector<Event> events;
    uint64_t dropped = 0;
  };
  Taken take(int n);
  void putBack(std::vector<Event> list);
  base::Status drain(const base::Context& ctx);
  void flushOnShutdown();
  // Writes the count of drops held back once a minute has passed (each wake-up
  // or tick of Run).
  void tickDrops();
  uint64_t Dropped() const;

 private:
  const QueueConfig cfg_;
  const PostFunc post_;
  mutable std::mutex mu_;
  std::vector<Event> buf_;
  size_t head_ = 0;
  size_t size_ = 0;
  uint64_t dropped_ = 0;
  repeatLog drops_;  // under mu_
  base::Signal wake_;

  void logDrops(const repeatLog::Line& l, uint64_t dropped);
};

std::unique_ptr<Queue> NewQueue(QueueConfig cfg, PostFunc post);

// Cuts s to at most n bytes without splitting a UTF-8 sequence.
std::string clampString(std::string s, size_t n);
void clamp(Event& e);
// The next back-off after a failure: 1 s, then doubling up to 60 s.
base::Duration nextBackoff(base::Duration cur);

}  // namespace tessaryagent
