#pragma once
// The event queue: a bounded ring that decisions add to without waiting, posted
// to the cloud API in batches by one background activity.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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
  uint64_t Dropped() const;

 private:
  const QueueConfig cfg_;
  const PostFunc post_;
  mutable std::mutex mu_;
  std::vector<Event> buf_;
  size_t head_ = 0;
  size_t size_ = 0;
  uint64_t dropped_ = 0;
  base::Signal wake_;
};

std::unique_ptr<Queue> NewQueue(QueueConfig cfg, PostFunc post);

// Cuts s to at most n bytes without splitting a UTF-8 sequence.
std::string clampString(std::string s, size_t n);
void clamp(Event& e);
// The next back-off after a failure: 1 s, then doubling up to 60 s.
base::Duration nextBackoff(base::Duration cur);

}  // namespace tessaryagent
