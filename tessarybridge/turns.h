#pragma once
// Turns at the picture reader: who reads next, and how many bytes of pictures
// may wait for it at once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"

namespace tessarybridge {

// The bytes of pictures waiting for their turn at the reader, all callers
// together. Past it, whoever holds more than its share of them is turned away.
inline constexpr size_t kWaitingPictureBytes = 64u << 20;
// How fast what a caller had of the reader is forgotten: halved every this long.
inline constexpr std::chrono::seconds kReaderHalfLife{30};

// Turns at the picture reader, which reads one picture at a time. When it
// frees, the waiting caller who has had the least of it lately goes next (ties:
// the one that came first), so a crowd of huge pictures from one page or
// client leaves another page's screenshot waiting for one picture at most,
// not for the crowd. Work that cannot start before its answer is due is not
// started: it is handed back as late, so what waits is never older than the
// answers it is owed.
class readerTurns {
 public:
  enum class Got { Turn, Late, Pushed };
  // Waits for the reader on behalf of `who` until `by`. Turn: the reader is
  // the caller's until give(). Late: `by` came first. Pushed: the pictures
  // waiting held as many bytes as are held at once and the caller's (or,
  // while it waited, its own) share was the one past it.
  Got take(const std::string& who, size_t bytes, base::Clock::time_point by);
  // Ends the turn taken; its caller is charged the time it held the reader.
  void give();
  size_t waiting();
  size_t waitingBytes();

  // A turn held for a scope.
  class held {
   public:
    held(readerTurns& r, Got g) : r_(g == Got::Turn ? &r : nullptr) {}
    held(const held&) = delete;
    held& operator=(const held&) = delete;
    ~held() {
      if (r_) r_->give();
    }
    explicit operator bool() const { return r_ != nullptr; }

   private:
    readerTurns* r_;
  };

 private:
  struct waiter {
    std::string who;
    size_t bytes = 0;
    uint64_t order = 0;
    bool pushed = false;
  };
  struct usage {
    double seconds = 0;  // reader time, decayed to `at`
    base::Clock::time_point at{};
  };
  double usedLocked(const std::string& who, base::Clock::time_point now) const;
  waiter* nextLocked(base::Clock::time_point now) const;
  void removeLocked(waiter* w);
  // Makes room for `w` under the bytes bound; false when `w` is the one turned away.
  bool roomLocked(waiter& w);
  void forgetLocked(base::Clock::time_point now);

  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
  std::string holder_;
  base::Clock::time_point since_{};
  uint64_t order_ = 0;
  size_t bytes_ = 0;
  std::vector<waiter*> queue_;
  std::map<std::string, usage> used_;
};

}  // namespace tessarybridge
