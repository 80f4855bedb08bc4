#pragma once
// Unix-domain and TCP socket helpers. Every descriptor is close-on-exec; writes
// use MSG_NOSIGNAL; a blocked reader is woken by Shutdown before Close.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace base {

// Ignores SIGPIPE process-wide; call once at start-up (idempotent).
void IgnoreSigpipe();

// A connected stream socket.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads up to n bytes; 0 at a clean end. Honours the read deadline.
  Result<size_t> Read(char* buf, size_t n);
  // Reads exactly n bytes; "EOF" at a clean end before any byte, "unexpected EOF" after some.
  Status ReadFull(char* buf, size_t n);
  Status WriteAll(std::string_view data);
  // Deadlines for reads and writes (none when zero time point).
  void SetReadDeadline(Clock::time_point t);
  void SetWriteDeadline(Clock::time_point t);
  void SetDeadline(Clock::time_point t) { SetReadDeadline(t); SetWriteDeadline(t); }
  // Wakes blocked readers and writers; safe from any thread, idempotent.
  void Shutdown();
  // Shuts the descriptor down at once and closes it when no read or write is
  // left using it, so a thread still waiting on it never touches a number the
  // system has meanwhile given to another file. Safe from any thread.
  void Close();
  int fd() const { return fd_; }

 private:
  // Claims the descriptor for one read or write; ErrClosed after Close.
  Result<int> enter(Clock::time_point Conn::*deadline, Clock::time_point* dl);
  void leave();

  int fd_;
  std::mutex mu_;
  std::condition_variable idle_;  // the last user left
  bool closed_ = false;
  bool released_ = false;  // the descriptor itself was closed
  int users_ = 0;          // reads and writes in progress
  Clock::time_point readDeadline_{}, writeDeadline_{};
};

extern const Error ErrEOF;            // "EOF"
extern const Error ErrUnexpectedEOF;  // "unexpected EOF"
extern const Error ErrTimeout;        // "i/o timeout"
extern const Error ErrClosed;         // "use of closed network connection"

// Reads exactly n bytes from a stream with Read(char*, size_t) -> Result<size_t>.
// The buffer grows (doubling) as bytes arrive, so a length a peer declared
// never becomes memory before its bytes do. ErrEOF when the stream ends before
// the first byte, ErrUnexpectedEOF when it ends inside.
inline constexpr size_t kFirstReadChunk = 64 << 10;
template <class Stream>
Result<std::string> ReadDeclared(Stream& s, size_t n) {
  std::string buf;
  buf.resize(n < kFirstReadChunk ? n : kFirstReadChunk);
  size_t got = 0;
  while (got < n) {
    if (got == buf.size()) buf.resize(n - got < got ? n : 2 * got);
    auto r = s.Read(buf.data() + got, buf.size() - got);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return std::unexpected(got == 0 ? ErrEOF : ErrUnexpectedEOF);
    got += *r;
  }
  return buf;
}

// A listening socket.
class Listener {
 public:
  explicit Listener(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Blocks for a connection; ErrClosed after Close.
  Result<std::unique_ptr<Conn>> Accept();
  const std::string& Addr() const { return addr_; }
  // Wakes a blocked Accept and closes; removes a unix socket file it created.
  void Close();

  bool removeOnClose = false;

 private:
  int fd_;
  std::string addr_;
  std::mutex mu_;
  std::condition_variable closedCv_;  // wakes an accept that pauses
  bool closed_ = false;
};

// How long Accept pauses when the process is out of descriptors: doubling from
// the first pause to the longest while the shortage lasts.
inline constexpr Duration kFirstAcceptPause = std::chrono::milliseconds(10);
inline constexpr Duration kMaxAcceptPause = std::chrono::seconds(1);

// Listens on a unix socket path with the given file mode applied from creation on.
Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path, unsigned mode);
// A full backlog is waited out until timeout (zero: no limit).
Result<std::unique_ptr<Conn>> DialUnix(const std::string& path, Duration timeout);
// TCP on a host (numeric address or "localhost") and port; port 0 picks one.
Result<std::unique_ptr<Listener>> ListenTCP(const std::string& host, int port);
Result<std::unique_ptr<Conn>> DialTCP(const std::string& host, int port, Duration timeout);
// The port a TCP listener is bound to.
int ListenerPort(const Listener& l);

// A connected pair (for tests).
Result<std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>> SocketPair();

}  // namespace base
