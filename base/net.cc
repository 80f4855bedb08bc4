/*
 * Wraps stream sockets over Unix paths and TCP in blocking Conn and Listener objects. A Conn
 * counts the calls inside it through enter and leave. Close shuts the socket down to wake those
 * calls, but the descriptor is closed only once no call holds it. Read and WriteAll do
 * non-blocking I/O and wait with poll until the deadline copied at entry, and Accept polls in
 * short slices so that Close is noticed. Failures come back as the named sentinel errors or as
 * text from Fail.
 */
#include "base/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace base {

// Named errors for a clean end of stream, a stream that ends partway through ReadFull, a passed
// deadline, and use after Close.
const Error ErrEOF = Error::Sentinel("EOF");
const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");
const Error ErrTimeout = Error::Sentinel("i/o timeout");
const Error ErrClosed = Error::Sentinel("use of closed network connection");

// Ignores SIGPIPE for the whole process, so writing to a socket whose peer has gone returns EPIPE
// instead of ending the process.
void IgnoreSigpipe() {
  struct sigaction sa{};
  sa.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &sa, nullptr);
}

namespace {

std::string errnoText(int e) { return std::strerror(e); }

// Waits until fd is ready for events or the deadline passes (none: zero time point).
// Returns 1 ready, 0 timed out, -1 error.
int waitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != Clock::time_point{}) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return 0;
      // The cast rounds down, so one millisecond is added to wake after the deadline rather than
      // just before it: 2.7 ms left polls for 3. The cap keeps the value in an int, and the loop
      // recomputes what is left.
      timeout = left > 1000000 ? 1000000 : static_cast<int>(left) + 1;
    }
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, timeout);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    if (rc == 0) continue;  // re-check the deadline
    return 1;
  }
}

}  // namespace

Conn::~Conn() {
  Close();
  // Nobody may use a connection while it is destroyed; a call still inside
  // (woken by the shutdown above) is waited out so the descriptor is closed once.
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return users_ == 0; });
  if (!released_) {
    released_ = true;
    ::close(fd_);
  }
}

// Copies the chosen deadline, read or write, under the lock, so a later change applies from the
// next call on. It counts the caller as a user so Close leaves the descriptor open. After Close it
// fails with ErrClosed, and every success must be matched by one leave.
Result<int> Conn::enter(Clock::time_point Conn::*deadline, Clock::time_point* dl) {
  std::lock_guard lk(mu_);
  if (closed_) return std::unexpected(ErrClosed);
  users_++;
  *dl = this->*deadline;
  return fd_;
}

// The last user out closes the descriptor if Close ran meanwhile, then wakes a destructor waiting
// for users_ to reach zero.
void Conn::leave() {
  std::lock_guard lk(mu_);
  if (--users_ > 0) return;
  if (closed_ && !released_) {
    released_ = true;
    ::close(fd_);
  }
  idle_.notify_all();
}

// Returns how many bytes arrived, with 0 meaning the stream ended, which includes a reset by the
// peer.
Result<size_t> Conn::Read(char* buf, size_t n) {
  Clock::time_point dl;
  auto claimed = enter(&Conn::readDeadline_, &dl);
  if (!claimed) return std::unexpected(claimed.error());
  int fd = *claimed;
  struct release {
    Conn* c;
    ~release() { c->leave(); }
  } rel{this};
  for (;;) {
    int w = waitFd(fd, POLLIN, dl);
    if (w == 0) return std::unexpected(ErrTimeout);
    ssize_t r = recv(fd, buf, n, MSG_DONTWAIT);
    if (r >= 0) return static_cast<size_t>(r);
    // A wake-up with nothing to read tries again unless Close ran in the meantime.
    if (errno == EINTR || errno == EAGAIN) {
      std::lock_guard lk(mu_);
      if (closed_) return std::unexpected(ErrClosed);
      continue;
    }
    if (errno == ECONNRESET) return 0;  // the peer went away: treat as the end
    return Fail("read: " + errnoText(errno));
  }
}

// Reads until n bytes arrive. It reports ErrEOF if the stream ended before the first byte and
// ErrUnexpectedEOF after some, e.g. 3 of 8; an n of zero succeeds without reading.
Status Conn::ReadFull(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = Read(buf + got, n - got);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return std::unexpected(got == 0 ? ErrEOF : ErrUnexpectedEOF);
    got += *r;
  }
  return {};
}

// Sends as much as the kernel takes and waits for room only when the buffer is full, failing with
// ErrTimeout once the deadline has passed. MSG_NOSIGNAL keeps a gone peer from raising SIGPIPE.
Status Conn::WriteAll(std::string_view data) {
  Clock::time_point dl;
  auto claimed = enter(&Conn::writeDeadline_, &dl);
  if (!claimed) return std::unexpected(claimed.error());
  int fd = *claimed;
  struct release {
    Conn* c;
    ~release() { c->leave(); }
  } rel{this};
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
      int r = waitFd(fd, POLLOUT, dl);
      if (r == 0) return std::unexpected(ErrTimeout);
      continue;
    }
    return Fail("write: " + errnoText(errno));
  }
  return {};
}

// A zero time point means no deadline.
void Conn::SetReadDeadline(Clock::time_point t) {
  std::lock_guard lk(mu_);
  readDeadline_ = t;
}
void Conn::SetWriteDeadline(Clock::time_point t) {
  std::lock_guard lk(mu_);
  writeDeadline_ = t;
}

// Ends the stream both ways and wakes blocked calls, but does not mark the Conn closed, so later
// calls still enter and meet the shut socket.
void Conn::Shutdown() {
  std::lock_guard lk(mu_);
  if (!released_) ::shutdown(fd_, SHUT_RDWR);
}

void Conn::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  // Wakes whoever waits on it; the number stays ours until the last one leaves.
  ::shutdown(fd_, SHUT_RDWR);
  // With no call inside, the descriptor is closed now; otherwise the last leave closes it.
  if (users_ == 0) {
    released_ = true;
    ::close(fd_);
  }
}

Listener::~Listener() { Close(); }

// Polls 200 ms at a time and checks closed_ after each wait, so a Close from another thread ends
// the loop with ErrClosed within one slice.
Result<std::unique_ptr<Conn>> Listener::Accept() {
  Duration pause{};
  for (;;) {
    int fd;
    {
      std::lock_guard lk(mu_);
      if (closed_) return std::unexpected(ErrClosed);
      fd = fd_;
    }
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, 200);
    {
      std::lock_guard lk(mu_);
      if (closed_) return std::unexpected(ErrClosed);
    }
    if (rc <= 0) continue;
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return std::make_unique<Conn>(c);
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors or memory: the waiting connection keeps the socket
      // ready, so trying again at once would spin. Pause, longer while it lasts.
      pause = pause == Duration::zero() ? kFirstAcceptPause : std::min(2 * pause, kMaxAcceptPause);
      std::unique_lock lk(mu_);
      closedCv_.wait_for(lk, pause, [&] { return closed_; });
      continue;
    }
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
    return Fail("accept: " + errnoText(errno));
  }
}

// Wakes an Accept paused on resource errors. The socket file is removed only when removeOnClose is
// set and the address is an absolute path.
void Listener::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  closedCv_.notify_all();
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  if (removeOnClose && !addr_.empty() && addr_[0] == '/') ::unlink(addr_.c_str());
}

// The path must fit in sun_path with its terminating NUL. While bind creates the file, the umask
// holds the complement of mode (0600 gives 0177), so the file never has more permission than mode.
// The umask is process-wide, so files other threads create in that window get it too. bind fails
// if a file already exists at the path.
Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path, unsigned mode) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return Fail("listen unix " + path + ": the socket path is too long");
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("listen unix " + path + ": " + errnoText(errno));
  // The file gets its mode from creation on: nobody else can connect in between.
  fchmod(fd, mode);
  mode_t old = umask(static_cast<mode_t>(~mode & 0777));
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int e = errno;
  umask(old);
  if (rc != 0) {
    close(fd);
    return Fail("listen unix " + path + ": bind: " + errnoText(e));
  }
  chmod(path.c_str(), mode);
  if (listen(fd, 128) != 0) {
    e = errno;
    close(fd);
    return Fail("listen unix " + path + ": " + errnoText(e));
  }
  auto l = std::make_unique<Listener>(fd, path);
  l->removeOnClose = true;
  return l;
}

// Connects without blocking so a full backlog fails at once, retrying every 5 ms on a fresh socket
// until timeout passes, or forever when timeout is not positive. Other errors fail immediately,
// and a connected socket is switched back to blocking mode.
Result<std::unique_ptr<Conn>> DialUnix(const std::string& path, Duration timeout) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return Fail("dial unix " + path + ": the socket path is too long");
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  auto deadline = timeout > Duration::zero() ? Clock::now() + timeout : Clock::time_point{};
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Fail("dial unix " + path + ": " + errnoText(errno));
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (rc == 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return std::make_unique<Conn>(fd);
    }
    int e = errno;
    close(fd);
    // A full backlog refuses a non-blocking connect outright (nothing stays
    // pending), so try again until the time is up.
    if (e == EAGAIN || e == EINTR) {
      if (deadline != Clock::time_point{} && Clock::now() >= deadline) return Fail("dial unix " + path + ": i/o timeout");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    return Fail("dial unix " + path + ": connect: " + errnoText(e));
  }
}

namespace {
Result<sockaddr_storage> resolve(const std::string& host, int port, socklen_t* len) {
  sockaddr_storage ss{};
  std::string h = host == "localhost" || host.empty() ? "127.0.0.1" : host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof(sockaddr_in);
    return ss;
  }
  if (inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    *len = sizeof(sockaddr_in6);
    return ss;
  }
  return Fail("the address " + host + " is not a numeric address");
}
}  // namespace

namespace {
// Reads the port the socket is bound to, so a listener asked for port 0 reports the one the system
// chose; returns 0 when the port cannot be read.
int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}
}  // namespace

// The address kept is host:port with the bound port, and localhost or the empty host is written as
// 127.0.0.1.
Result<std::unique_ptr<Listener>> ListenTCP(const std::string& host, int port) {
  socklen_t len;
  auto ss = resolve(host, port, &len);
  if (!ss) return std::unexpected(ss.error());
  int fd = socket(ss->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("listen tcp: " + errnoText(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&*ss), len) != 0 || listen(fd, 128) != 0) {
    int e = errno;
    close(fd);
    return Fail("listen tcp " + host + ":" + std::to_string(port) + ": " + errnoText(e));
  }
  std::string h = host == "localhost" || host.empty() ? "127.0.0.1" : host;
  return std::make_unique<Listener>(fd, h + ":" + std::to_string(boundPort(fd)));
}

// Takes the digits after the last colon, so [::1]:8080 gives 8080; an address with no colon, such
// as a Unix path, gives 0.
int ListenerPort(const Listener& l) {
  auto k = l.Addr().rfind(':');
  if (k == std::string::npos) return 0;
  return std::atoi(l.Addr().c_str() + k + 1);
}

// A connect still in progress is waited on for writability up to timeout, or forever when timeout
// is not positive, and SO_ERROR then gives the outcome. A failed wait is reported as a timeout.
// TCP_NODELAY sends small writes without delay.
Result<std::unique_ptr<Conn>> DialTCP(const std::string& host, int port, Duration timeout) {
  socklen_t len;
  auto ss = resolve(host, port, &len);
  if (!ss) return std::unexpected(ss.error());
  std::string where = host + ":" + std::to_string(port);
  int fd = socket(ss->ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail("dial tcp " + where + ": " + errnoText(errno));
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&*ss), len);
  if (rc != 0 && errno != EINPROGRESS) {
    int e = errno;
    close(fd);
    return Fail("dial tcp " + where + ": connect: " + errnoText(e));
  }
  if (rc != 0) {
    auto dl = timeout > Duration::zero() ? Clock::now() + timeout : Clock::time_point{};
    if (waitFd(fd, POLLOUT, dl) != 1) {
      close(fd);
      return Fail("dial tcp " + where + ": i/o timeout");
    }
    int err = 0;
    socklen_t elen = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err) {
      close(fd);
      return Fail("dial tcp " + where + ": connect: " + errnoText(err));
    }
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_unique<Conn>(fd);
}

// A connected pair of Unix stream sockets, each in its own Conn.
Result<std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>> SocketPair() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Fail("socketpair: " + errnoText(errno));
  return std::make_pair(std::make_unique<Conn>(sv[0]), std::make_unique<Conn>(sv[1]));
}

}  // namespace base
