#include "tessaryext/host.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/json.h"
#include "tessaryext/endpoint.h"
#include "tessaryext/framing.h"

namespace tessaryext {

namespace {

constexpr const char* kUnreachable = "the Quorvel agent could not be reached, so this was not examined";
constexpr const char* kStopped = "the Quorvel agent stopped answering, so this was not examined";
constexpr int kWriteAttempts = 4;
constexpr const char* kStopping = "the native host is stopping, so this was not examined";

// The seq of a frame, read on its own so that a frame whose other members do
// not read still has its answer or refusal matched to it; 0 when there is none.
int64_t seqOf(std::string_view body) {
  auto doc = base::json::Parse(body);
  if (!doc || !doc->IsObject()) return 0;
  const auto* s = doc->Find("seq");
  if (!s) return 0;
  return base::json::AsInt(*s).value_or(0);
}

}  // namespace

FdStream::FdStream(int fd, const base::Context& wake) : fd_(fd) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without a wake-up descriptor reads still work; they just do not wake early.
  if (wakeFd_ < 0) return;
  int wfd = wakeFd_;
  reg_ = wake.OnCancel([wfd] {
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wfd, &one, sizeof one);
  });
}

FdStream::~FdStream() {
  // Unregistering waits for a callback in progress, so the descriptor is not
  // written after it is closed.
  reg_.reset();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

base::Result<size_t> FdStream::Read(char* buf, size_t n) {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const nfds_t np = wakeFd_ >= 0 ? 2 : 1;
    int rc = ::poll(p, np, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return base::Fail(std::string("read: ") + std::strerror(errno));
    }
    if (np == 2 && (p[1].revents & POLLIN)) return std::unexpected(base::ErrCanceled);
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR || errno == EAGAIN) continue;
    return base::Fail(std::string("read: ") + std::strerror(errno));
  }
}

base::Status FdStream::WriteAll(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd_, data.data() + off, data.size() - off);
    if (w > 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return base::Fail(std::string("write: ") + std::strerror(w < 0 ? errno : EIO));
  }
  return {};
}

base::Status Host::Run(const base::Context& ctx) {
  auto result = [&]() -> base::Status {
    FdStream in(In, ctx);
    for (;;) {
      if (ctx.Done()) return {};
      auto body = ReadFrame(in, kMaxFrame);
      if (!body) {
        const auto& e = body.error();
        if (ctx.Done() || e.Is(base::ErrEOF)) return {};
        if (e.Is(ErrTooLarge)) fail(0, "this frame is larger than the agent accepts");
        return std::unexpected(e);
      }
      auto p = Peek(*body);
      if (!p) {
        fail(seqOf(*body), "this frame was not readable as JSON");
        continue;
      }
      if (p->V != 1) {
        fail(p->Seq, "this host speaks version 1 of the extension protocol and this frame is not it");
        continue;
      }
      // Notes get no answer; every other frame does, an ask without an ask too.
      const bool note = p->Type == "ask" && p->AskID && *p->AskID == 0;
      forward(ctx, *body, p->Seq, !note);
    }
  }();
  dropAll();
  joinPumps(true);
  return result;
}

void Host::forward(const base::Context& ctx, std::string_view body, int64_t seq, bool expects) {
  const bool tracked = expects && seq != 0;
  // A connection the agent stopped reading (it gave way to a crowd of new
  // ones) is followed by a new one, a few times over: the agent serves every
  // new connection, so only an agent that cannot be dialled ends this at once.
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    auto l = agent(ctx);
    if (!l) {
      fail(seq, kUnreachable);
      return;
    }
    // Tracked before the write, so an answer cannot overtake it; a connection
    // dropped in the meantime counts as a failed write.
    if (tracked && !track(*l, seq)) continue;
    auto st = WriteFrame(*l->conn, body, kMaxFrame);
    if (st) {
      // Its connection ended while it was written: the agent closed it
      // without reading this, so no answer can come.
      if (tracked && !sent(*l, seq)) fail(seq, kStopped);
      return;
    }
    // Not sent: the agent stopped reading this connection (it gave way) or
    // went. A drop leaves a request still being written to its writer, so
    // this is sent again on a new connection, unless the host is stopping.
    const bool stillMine = !tracked || unsent(*l, seq);
    retire(l);
    if (!stillMine) return;
  }
  fail(seq, kUnreachable);
}

void Host::retire(const std::shared_ptr<link>& l) {
  // The agent stopped reading this connection (it gave way to another, or the
  // agent went). What was already sent on it is still answered there, so its
  // reader goes on until the agent closes it, and only what is then left
  // unanswered fails; new requests go on a new connection.
  {
    std::lock_guard lk(mu_);
    if (conn_ == l) conn_.reset();
  }
  // Nothing more is sent on it, so the agent reads to its end.
  ::shutdown(l->conn->fd(), SHUT_WR);
}

std::shared_ptr<Host::link> Host::agent(const base::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (conn_) return conn_;
  }
  // A host that is stopping makes no attempt, and so starts no revival.
  if (!Dial || ctx.Done()) return nullptr;
  auto c = Dial(ctx.WithTimeout(kDialLimit));
  if (!c) {
    base::LogTo(Log, "tessary: the native host could not reach the agent: {}", c.error().What());
    if (Revive) Revive();
    return nullptr;
  }
  auto l = std::make_shared<link>();
  l->conn = std::shared_ptr<base::Conn>(std::move(*c));
  std::shared_ptr<link> other;
  {
    std::lock_guard lk(mu_);
    if (conn_) {
      other = conn_;
    } else {
      l->gen = ++gen_;
      auto done = std::make_shared<std::atomic<bool>>(false);
      try {
        pumps_.push_back({std::thread([this, l, done] {
                            pump(l);
                            done->store(true);
                          }),
                          done});
        conn_ = l;
      } catch (const std::system_error& e) {
        base::LogTo(Log, "tessary: the native host could not start reading from the agent: {}", e.what());
        l = nullptr;
      }
    }
  }
  if (other) {
    l->conn->Close();
    return other;
  }
  joinPumps(false);
  return l;
}

void Host::pump(std::shared_ptr<link> l) {
  for (;;) {
    auto body = ReadFrame(*l->conn, kMaxFrame);
    if (!body) {
      drop(l);
      return;
    }
    const int64_t seq = seqOf(*body);
    if (seq != 0) untrack(l->gen, seq);
    auto st = write(*body);
    if (st) continue;
    if (st.error().Is(ErrTooLarge)) {
      fail(seq, "the agent's answer was too large to hand to the browser");
      continue;
    }
    base::LogTo(Log, "tessary: the native host could not hand the agent's answer to the browser: {}", st.error().What());
    drop(l);
    return;
  }
}

void Host::drop(const std::shared_ptr<link>& l) {
  std::vector<int64_t> seqs;
  {
    std::lock_guard lk(mu_);
    if (conn_ == l) conn_.reset();
    l->dropped = true;
    // Only the requests that went out on this connection: one sent on a newer
    // connection is still being answered there.
    seqs = takeOutstandingLocked(l->gen);
  }
  // Shut down rather than closed here: the reader still holds the descriptor,
  // which closes with the last holder, so its number cannot be reused under it.
  l->conn->Shutdown();
  for (int64_t seq : seqs) fail(seq, kStopped);
}

void Host::dropAll() {
  std::shared_ptr<link> l;
  std::vector<int64_t> seqs;
  {
    std::lock_guard lk(mu_);
    l = std::move(conn_);
    conn_.reset();
    for (const auto& e : outstanding_) seqs.push_back(e.first.second);
    outstanding_.clear();
  }
  if (l) l->conn->Shutdown();
  for (int64_t seq : seqs) fail(seq, kStopping);
}

bool Host::track(const link& l, int64_t seq) {
  std::lock_guard lk(mu_);
  // A connection already dropped would never answer or fail this request.
  if (!conn_ || conn_->gen != l.gen) return false;
  outstanding_.insert({{l.gen, seq}, false});
  return true;
}

// Its write ended: from now on the connection's drop answers it. False when
// the connection was dropped meanwhile (the entry is then gone); true too
// when it was answered already.
bool Host::sent(const link& l, int64_t seq) {
  std::lock_guard lk(mu_);
  auto it = writingLocked(l.gen, seq);
  if (it == outstanding_.end()) return true;
  if (l.dropped) {
    outstanding_.erase(it);
    return false;
  }
  it->second = true;
  return true;
}

// Its write failed: taken back, true when it was still waiting (not taken by
// a stopping host).
bool Host::unsent(const link& l, int64_t seq) {
  std::lock_guard lk(mu_);
  auto it = writingLocked(l.gen, seq);
  if (it == outstanding_.end()) return false;
  outstanding_.erase(it);
  return true;
}

// The entry of a request still being written, or end().
Host::Outstanding::iterator Host::writingLocked(uint64_t gen, int64_t seq) {
  auto [from, to] = outstanding_.equal_range({gen, seq});
  for (auto it = from; it != to; ++it)
    if (!it->second) return it;
  return outstanding_.end();
}

void Host::untrack(uint64_t gen, int64_t seq) {
  std::lock_guard lk(mu_);
  if (auto it = outstanding_.find({gen, seq}); it != outstanding_.end()) outstanding_.erase(it);
}

// The requests of a connection that ended whose write had ended too.
std::vector<int64_t> Host::takeOutstandingLocked(uint64_t gen) {
  std::vector<int64_t> seqs;
  auto it = outstanding_.lower_bound({gen, INT64_MIN});
  while (it != outstanding_.end() && it->first.first == gen) {
    if (!it->second) {
      ++it;
      continue;
    }
    seqs.push_back(it->first.second);
    it = outstanding_.erase(it);
  }
  return seqs;
}

void Host::fail(int64_t seq, std::string sentence) {
  auto body = errorFrame(seq, std::move(sentence)).encode();
  if (!body) return;
  if (auto st = write(*body); !st)
    base::LogTo(Log, "tessary: the native host could not tell the browser about a failure: {}", st.error().What());
}

base::Status Host::write(std::string_view body) {
  std::lock_guard lk(writeMu_);
  FdStream out(Out);
  return WriteFrame(out, body, kMaxToBrowser);
}

void Host::joinPumps(bool all) {
  std::vector<pumpThread> finished;
  {
    std::lock_guard lk(mu_);
    for (auto it = pumps_.begin(); it != pumps_.end();) {
      if (all || it->done->load()) {
        finished.push_back(std::move(*it));
        it = pumps_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& p : finished) p.t.join();
}

std::unique_ptr<Host> NewHost(const tessaryagent::ListenConfig& cfg) {
  auto h = std::make_unique<Host>();
  h->Dial = [cfg](const base::Context& ctx) { return DialEndpoint(ctx, cfg); };
  h->Log = base::StdLog();
  return h;
}

}  // namespace tessaryext
