#pragma once
// The native-messaging host: a second copy of the program, started by the
// browser, that relays the extension's frames between the browser (standard
// input and output) and the agent's extension endpoint, unchanged, and answers
// the browser itself for requests the agent cannot answer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/net.h"
#include "tessaryagent/listener.h"

namespace tessaryext {

// How long one attempt to reach the agent may take.
inline constexpr auto kDialLimit = std::chrono::milliseconds(800);

// A pipe end (standard input or output) read and written whole. A read also
// wakes when the context given to the stream is cancelled, so a host waiting
// for the browser stops at once on a signal.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  FdStream(int fd, const base::Context& wake);
  ~FdStream();
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  // Up to n bytes; 0 at the end of the stream; ErrCanceled once woken.
  base::Result<size_t> Read(char* buf, size_t n);
  base::Status WriteAll(std::string_view data);

 private:
  int fd_;
  int wakeFd_ = -1;
  base::Context::Registration reg_;
};

using DialFunc = std::function<base::Result<std::unique_ptr<base::Conn>>(const base::Context&)>;

class Host {
 public:
  int In = 0;   // frames from the browser
  int Out = 1;  // frames to the browser
  DialFunc Dial;                 // opens a connection to the extension endpoint
  base::LogFunc Log;             // empty: silent
  std::function<void()> Revive;  // called after every failed attempt to reach the agent

  Host() = default;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Relays until the browser closes standard input or ctx is cancelled
  // (success), or reading from the browser fails (the error). Every request
  // still waiting is answered with an error frame before it returns.
  base::Status Run(const base::Context& ctx);

 private:
  // One agent connection; gen tells connections apart in the outstanding set.
  struct link {
    std::shared_ptr<base::Conn> conn;
    uint64_t gen = 0;
    bool dropped = false;  // its reader met the end; guarded by mu_
  };
  // (connection, seq) of a relayed request, and whether its write has ended.
  using Outstanding = std::multimap<std::pair<uint64_t, int64_t>, bool>;
  struct pumpThread {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void forward(const base::Context& ctx, std::string_view body, int64_t seq, bool expects);
  std::shared_ptr<link> agent(const base::Context& ctx);
  void pump(std::shared_ptr<link> l);
  void drop(const std::shared_ptr<link>& l);
  void retire(const std::shared_ptr<link>& l);
  void dropAll();
  bool track(const link& l, int64_t seq);
  bool sent(const link& l, int64_t seq);
  bool unsent(const link& l, int64_t seq);
  void untrack(uint64_t gen, int64_t seq);
  Outstanding::iterator writingLocked(uint64_t gen, int64_t seq);
  std::vector<int64_t> takeOutstandingLocked(uint64_t gen);
  void fail(int64_t seq, std::string sentence);
  base::Status write(std::string_view body);
  void joinPumps(bool all);

  std::mutex mu_;  // guards conn_, outstanding_, gen_, pumps_
  std::shared_ptr<link> conn_;
  // Each relayed request still waiting for its answer; one still being
  // written is the writer's to send again or fail.
  Outstanding outstanding_;
  uint64_t gen_ = 0;
  std::vector<pumpThread> pumps_;
  std::mutex writeMu_;  // one whole frame at a time to Out
};

// A host on standard input and output that dials the extension endpoint of cfg
// and logs to the process-wide logger; the caller sets Revive.
std::unique_ptr<Host> NewHost(const tessaryagent::ListenConfig& cfg);

}  // namespace tessaryext
