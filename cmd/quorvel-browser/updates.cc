// The loopback update server: the staged extension's update manifest and
// package, served to the browsers whose force-install policy names this address.
//
// Any local process can reach it, so it is one poll loop over non-blocking
// sockets: a client that sends slowly, or reads slowly, holds a connection
// slot and never a thread, and every request head must arrive whole, within
// its byte limits, before a fixed deadline. When every slot is taken, the
// connection that has gone longest without finishing an answer gives way to a
// new one, so slow downloads cannot keep a browser from its manifest. The
// package is streamed from the file, at most one byte range a request.

#include <re2/re2.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <optional>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/platform.h"
#include "cmd/quorvel-browser/updates_request.h"
#include "cmd/quorvel-browser/upkeep.h"

namespace qvmain {

int updatePort = kUpdatePort;
updateServerLimits updateLimits{};

namespace {
const RE2& appIDPattern() {
  static const RE2 re("appid='([^']+)'");
  return re;
}
const RE2& updateVersionPattern() {
  static const RE2 re(R"(<updatecheck[^>]*\bversion='([^']+)')");
  return re;
}

// The response namespace of the published update-manifest protocol (2.0).
constexpr const char* kGupdateNamespace = "http://www.google.com/update2/response";

// Values taken from the staged files go into the manifest as XML text.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string packageAddress() { return "http://127.0.0.1:" + std::to_string(updatePort) + "/quorvel-tessary.crx"; }

const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 416: return "Requested Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 505: return "HTTP Version Not Supported";
  }
  return "Error";
}

// One answer: the head, a body held here or a stretch of an open file, and
// whether the connection ends after it.
struct answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  bool head = false;  // HEAD: the headers alone
  int file = -1;      // owned; closed when the answer is done
  int64_t fileStart = 0, fileLength = 0;

  void text(int st, std::string b) {
    status = st;
    headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    body = std::move(b);
  }
};

void serveUpdateManifest(answer& a) {
  auto f = stagedUpdateFacts();
  if (f.id.empty() || f.version.empty()) return a.text(404, "no extension staged\n");
  std::string body = "<?xml version='1.0' encoding='UTF-8'?>\n";
  body += std::string("<gupdate xmlns='") + kGupdateNamespace + "' protocol='2.0'>\n";
  body += "  <app appid='" + xmlEscape(f.id) + "'>\n";
  body += "    <updatecheck codebase='" + packageAddress() + "' version='" + xmlEscape(f.version) + "' />\n";
  body += "  </app>\n";
  body += "</gupdate>\n";
  a.status = 200;
  a.headers.emplace_back("Cache-Control", "no-store");
  a.headers.emplace_back("Content-Type", "application/xml");
  a.body = std::move(body);
}

// The package as HTTP serves content: HEAD, one byte range, and If-Range,
// which can never match here (no validator is announced) and so asks for the
// whole file. Several ranges are answered with the whole file.
void serveCRX(const httpRequest& req, answer& a) {
  auto home = extensionHome();
  int fd = home.empty() ? -1 : ::open((home + "/quorvel-tessary.crx").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st{};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) return a.text(404, "no crx\n");
  const int64_t size = st.st_size;
  a.headers.emplace_back("Cache-Control", "no-store");
  rangeChoice r;
  if (req.hasRange && !req.hasIfRange) r = chooseRange(req.range, size);
  if (r.kind == rangeChoice::Invalid || r.kind == rangeChoice::NoOverlap) {
    ::close(fd);
    if (r.kind == rangeChoice::NoOverlap) {
      a.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return a.text(416, "invalid range: failed to overlap\n");
    }
    return a.text(416, "invalid range\n");
  }
  a.headers.emplace_back("Accept-Ranges", "bytes");
  a.headers.emplace_back("Content-Type", "application/x-chrome-extension");
  a.file = fd;
  if (r.kind == rangeChoice::Part) {
    a.status = 206;
    a.fileStart = r.start;
    a.fileLength = r.length;
    a.headers.emplace_back("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                                std::to_string(r.start + r.length - 1) + "/" + std::to_string(size));
  } else {
    a.status = 200;
    a.fileLength = size;
  }
}

// Exact paths, any method; the query is not part of the path.
void route(const httpRequest& req, answer& a) {
  a.head = req.method == "HEAD";
  if (req.path == "/updates.xml") return serveUpdateManifest(a);
  if (req.path == "/quorvel-tessary.crx") return serveCRX(req, a);
  a.text(404, "404 page not found\n");
}

// ---- the loop ----

enum class phase { reading, writing, lingering };

struct conn {
  explicit conn(int f, const requestLimits& lim) : fd(f), reader(lim) {}
  int fd;
  requestReader reader;
  phase at = phase::reading;
  base::Clock::time_point deadline{};
  base::Clock::time_point since{};  // accepted, or its last answer finished
  std::string early;  // bytes of the next request that came with this one
  std::string out;    // the answer's head and held body, from outOff on
  size_t outOff = 0;
  int file = -1;
  off_t fileOff = 0, fileEnd = 0;
  bool closeAfter = false;
  int served = 0;
};

class updateServer {
 public:
  updateServer(int listenFd, int wakeFd) : lfd_(listenFd), wake_(wakeFd) {}
  ~updateServer() {
    for (auto& c : conns_) drop(c);
    ::close(lfd_);
    ::close(wake_);
  }
  void run(const base::Context& ctx);

 private:
  void accept(base::Clock::time_point now);
  void readable(conn& c, base::Clock::time_point now);
  void advance(conn& c, std::string_view data, base::Clock::time_point now);
  void respond(conn& c, answer a, bool close, base::Clock::time_point now);
  void write(conn& c, base::Clock::time_point now);
  void finished(conn& c, base::Clock::time_point now);
  void linger(conn& c, base::Clock::time_point now);
  void giveWay();
  void drop(conn& c) {
    if (c.file >= 0) ::close(c.file);
    if (c.fd >= 0) ::close(c.fd);
    c.file = c.fd = -1;
  }

  int lfd_, wake_;
  std::list<conn> conns_;
  base::Clock::time_point acceptPause_{};
};

// At most a full house of new connections a turn, each taking the place of
// the oldest when every place is taken.
void updateServer::accept(base::Clock::time_point now) {
  for (size_t taken = 0; taken < updateLimits.maxConns; taken++) {
    int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors: the waiting connection keeps the socket ready, so
      // a pause keeps this from spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        acceptPause_ = now + std::chrono::milliseconds(100);
      return;
    }
    giveWay();
    conns_.emplace_back(fd, updateLimits.request);
    conns_.back().deadline = now + updateLimits.headerWait;
    conns_.back().since = now;
  }
}

// With every place taken, the connection that has gone longest without
// finishing an answer is dropped: a download kept slow (or a head never
// finished) holds its place only until someone else needs it.
void updateServer::giveWay() {
  conn* oldest = nullptr;
  size_t live = 0;
  for (auto& c : conns_) {
    if (c.fd < 0) continue;
    live++;
    if (!oldest || c.since < oldest->since) oldest = &c;
  }
  if (live >= updateLimits.maxConns && oldest) drop(*oldest);
}

void updateServer::readable(conn& c, base::Clock::time_point now) {
  char buf[4096];
  ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) return drop(c);
  if (c.at == phase::lingering) return;  // read only to let the answer arrive whole
  advance(c, std::string_view(buf, static_cast<size_t>(n)), now);
}

void updateServer::advance(conn& c, std::string_view data, base::Clock::time_point now) {
  size_t used = c.reader.Feed(data);
  switch (c.reader.state()) {
    case requestReader::State::More:
      return;
    case requestReader::State::Refused: {
      answer a;
      a.text(c.reader.status(), std::to_string(c.reader.status()) + " " + reasonOf(c.reader.status()));
      return respond(c, std::move(a), true, now);
    }
    case requestReader::State::Done: {
      // What came with this request waits until its answer is written.
      c.early.assign(data.substr(used));
      const auto& req = c.reader.request();
      answer a;
      route(req, a);
      // A body held back may still come: it is not read as a next request.
      bool close = !req.keepAlive || req.bodyHeld || c.served + 1 >= updateLimits.keepAlive;
      return respond(c, std::move(a), close, now);
    }
  }
}

void updateServer::respond(conn& c, answer a, bool close, base::Clock::time_point now) {
  int64_t length = a.file >= 0 ? a.fileLength : static_cast<int64_t>(a.body.size());
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reasonOf(a.status) + "\r\n";
  for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(length) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!a.head) out += a.body;
  c.out = std::move(out);
  c.outOff = 0;
  if (a.file >= 0 && !a.head && a.fileLength > 0) {
    c.file = a.file;
    c.fileOff = static_cast<off_t>(a.fileStart);
    c.fileEnd = static_cast<off_t>(a.fileStart + a.fileLength);
  } else if (a.file >= 0) {
    ::close(a.file);
  }
  c.closeAfter = close;
  c.at = phase::writing;
  c.deadline = now + updateLimits.stall;
  write(c, now);
}

void updateServer::write(conn& c, base::Clock::time_point now) {
  for (;;) {
    ssize_t n;
    if (c.outOff < c.out.size()) {
      n = ::send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) c.outOff += static_cast<size_t>(n);
    } else if (c.file >= 0 && c.fileOff < c.fileEnd) {
      n = ::sendfile(c.fd, c.file, &c.fileOff, static_cast<size_t>(std::min<off_t>(c.fileEnd - c.fileOff, 1 << 20)));
      if (n == 0) return drop(c);  // the file shrank under the answer: it cannot be finished
    } else {
      return finished(c, now);
    }
    if (n > 0) {
      c.deadline = now + updateLimits.stall;
      continue;
    }
    if (errno == EAGAIN || errno == EINTR) return;
    return drop(c);
  }
}

void updateServer::finished(conn& c, base::Clock::time_point now) {
  if (c.file >= 0) ::close(c.file);
  c.file = -1;
  c.out.clear();
  c.out.shrink_to_fit();
  c.served++;
  c.since = now;
  if (c.closeAfter) return linger(c, now);
  c.reader.Reset();
  c.at = phase::reading;
  c.deadline = now + updateLimits.headerWait;
  if (!c.early.empty()) {
    std::string early = std::move(c.early);
    c.early.clear();
    advance(c, early, now);
  }
}

// The answer is followed by the end of our side; what the client still sends
// is read and dropped for a moment, so that closing does not reset the
// connection before the client has read the answer.
void updateServer::linger(conn& c, base::Clock::time_point now) {
  ::shutdown(c.fd, SHUT_WR);
  c.early.clear();
  c.at = phase::lingering;
  c.deadline = now + updateLimits.linger;
}

void updateServer::run(const base::Context& ctx) {
  std::optional<base::Clock::time_point> stopBy;
  std::vector<pollfd> fds;
  for (;;) {
    auto now = base::Clock::now();
    if (ctx.Done() && !stopBy) {
      // Shutting down: no new connections, nothing more read; answers being
      // written get a little time to finish.
      stopBy = now + updateLimits.drain;
      for (auto& c : conns_)
        if (c.at != phase::writing) drop(c);
    }
    for (auto& c : conns_)
      if (c.fd >= 0 && now >= c.deadline) drop(c);  // a head too slow, a reader stalled, a linger over
    conns_.remove_if([](const conn& c) { return c.fd < 0; });
    if (stopBy && (conns_.empty() || now >= *stopBy)) return;

    fds.clear();
    fds.push_back({wake_, POLLIN, 0});
    bool listening = !stopBy && now >= acceptPause_;
    if (listening) fds.push_back({lfd_, POLLIN, 0});
    auto wakeAt = now + std::chrono::seconds(1);
    if (stopBy) wakeAt = std::min(wakeAt, *stopBy);
    if (!listening && acceptPause_ > now) wakeAt = std::min(wakeAt, acceptPause_);
    for (auto& c : conns_) {
      fds.push_back({c.fd, static_cast<short>(c.at == phase::writing ? POLLOUT : POLLIN), 0});
      wakeAt = std::min(wakeAt, c.deadline);
    }
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
    int rc = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(ms, 0)));
    if (rc < 0 && errno != EINTR) return;
    if (rc <= 0) continue;
    if (fds[0].revents) {
      uint64_t n;
      (void)!::read(wake_, &n, sizeof n);  // taken, so it does not wake every turn while answers drain
    }
    now = base::Clock::now();
    size_t i = listening ? 2 : 1;
    for (auto& c : conns_) {
      short ev = fds[i++].revents;
      if (ev == 0 || c.fd < 0) continue;
      if (c.at == phase::writing)
        write(c, now);
      else
        readable(c, now);
    }
    if (listening && fds[1].revents) accept(now);
  }
}

}  // namespace

bool versionLine(const std::string& s) {
  static const RE2 re(R"(^v?\d+\.\d+\.\d+(-[0-9A-Za-z.]+)?$)");
  return RE2::FullMatch(s, re);
}

bool extensionIDFile(const std::string& name) {
  static const RE2 re(R"(^[a-p]{32}\.json$)");
  return RE2::FullMatch(name, re);
}

std::string extensionHome() {
  auto home = base::HomeDir();
  return home.empty() ? "" : home + "/.quorvel/extension";
}

updateFacts stagedUpdateFacts() {
  updateFacts f;
  // Without a home directory nothing is read from a relative path.
  auto home = extensionHome();
  if (home.empty()) return f;
  auto xml = base::ReadFile(home + "/update.xml");
  if (!xml) return f;
  RE2::PartialMatch(*xml, appIDPattern(), &f.id);
  RE2::PartialMatch(*xml, updateVersionPattern(), &f.version);
  return f;
}

std::string manifestAddress() { return "http://127.0.0.1:" + std::to_string(updatePort) + "/updates.xml"; }

void serveExtensionUpdates(const base::Context& ctx) {
  auto failed = [](const char* step, int e) {
    std::string why = std::strerror(e);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    base::Logf("tessary: the extension update server could not take 127.0.0.1:{}: listen tcp 127.0.0.1:{}: {}{}",
               updatePort, updatePort, step, why);
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failed("socket: ", errno);
  // Not SO_REUSEPORT: a second agent must fail to take the port, not share it.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(updatePort));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return failed("bind: ", e);
  }
  if (::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return failed("", e);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return failed("eventfd: ", e);
  }
  updateServer srv(fd, wake);
  // Cancellation wakes the loop at once; a deadline is seen within a second.
  auto woken = ctx.OnCancel([wake] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  base::Logf("tessary: serving the extension update manifest on {}", manifestAddress());
  srv.run(ctx);
}

}  // namespace qvmain
