#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/platform.h"
#include "base/process.h"
#include "base/thread.h"
#include "cmd/quorvel-browser/main.h"
#include "cmd/quorvel-browser/pictures.h"
#include "tessaryagent/listener.h"
#include "tessaryagent/server.h"
#include "tessarybridge/dom.h"
#include "tessarydom/inject.h"
#include "tessaryext/endpoint.h"
#include "tessaryext/host.h"

namespace qvmain {

std::shared_ptr<tessarybridge::DOMDecider> makeDecider(const base::Context& ctx,
                                                       std::shared_ptr<tessaryagent::Server> agent) {
  auto d = std::make_shared<tessarybridge::DOMDecider>();
  d->Server = agent;
  std::weak_ptr<tessaryagent::Server> weak = agent;
  d->DetectConfig = [weak]() -> qvdetect::Config {
    if (auto a = weak.lock()) return a->DetectConfig();
    return {};
  };
  d->Log = base::StdLog();
  // Each decider reads pictures with its own reader; none without recognition.
  d->Images = newPictureReader(recognition(ctx), agent->Detectors());
  watchForScans(d);
  return d;
}

void heldReaper(const base::Context& ctx, std::shared_ptr<tessarybridge::DOMDecider> d) {
  base::Ticker tick(std::chrono::seconds(10));
  while (tick.Next(ctx)) {
    int n = d->Reap(std::chrono::system_clock::now());
    if (n > 0) base::Logf("tessary: {} held record(s) were filed because the page never finished with them", n);
  }
}

tessarydom::Config pageConfig(const std::shared_ptr<tessaryagent::Server>& agent) {
  tessarydom::Config cfg = tessarydom::DefaultConfig();
  cfg.Watch = agent->WatchHosts().Hosts;
  cfg.BlockImages = agent->BlocksImages();
  // The hosts as the agent core gives them: an empty list holds pictures on no
  // host (null would mean every watched host).
  cfg.HoldImages = agent->HoldImageHosts();
  return cfg;
}

tessaryext::Script extensionScript(const std::shared_ptr<tessaryagent::Server>& agent) {
  tessarydom::Config cfg = pageConfig(agent);
  tessaryext::Script s;
  s.Watch = cfg.Watch;
  s.BlockImages = cfg.BlockImages;
  s.HoldImages = *cfg.HoldImages;
  s.Source = tessarydom::BuildScript(cfg);
  return s;
}

void startExtension(const base::Context& ctx, const tessaryagent::ListenConfig& cfg,
                    std::shared_ptr<tessaryagent::Server> agent) {
  auto decider = makeDecider(ctx, agent);
  // Without the reaper, held records would never be filed: no transport then.
  if (auto started = base::Go([ctx, decider] { heldReaper(ctx, decider); }); !started) {
    base::Logf("tessary: the browser extension transport is unavailable on this machine: {}", started.error().What());
    return;
  }

  tessaryext::Endpoint ep;
  ep.Decider = decider;
  ep.Scripts = std::make_shared<tessaryext::ScriptFunc>([agent] { return extensionScript(agent); });
  ep.Version = kVersion;
  ep.Log = base::StdLog();

  auto l = tessaryext::Listen(cfg);
  if (!l) {
    base::Logf("tessary: the browser extension transport is unavailable on this machine: {}", l.error().What());
    return;
  }
  // The record names the socket actually listened on, as an absolute path, so a
  // host started by the browser with another environment or working folder
  // still finds it.
  tessaryagent::ListenConfig published = cfg;
  published.SocketPath = (*l)->Addr();
  std::error_code ec;
  if (auto abs = std::filesystem::absolute(published.SocketPath, ec); !ec) published.SocketPath = abs.string();
  if (auto st = tessaryext::Publish(published); !st)
    base::Logf("tessary: could not write down where the extension endpoint is: {}", st.error().What());
  base::Logf("tessary: the browser extension can reach this agent on {}", (*l)->Addr());
  auto served = ep.Serve(ctx, **l);
  if (!served && !ctx.Cancelled())
    base::Logf("tessary: the browser extension transport stopped: {}", served.error().What());
}

// ---- native-host mode ----

std::chrono::milliseconds reviveWindow{60000};

namespace {
// Set while an attempt to start the agent is recent.
std::atomic<bool> reviving{false};

// Makes a directory of ours; one that is there already must be a directory of
// this user's, not a link.
bool ownDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st{};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Honest holders keep the stamp's lock for a read and a write; one held longer
// (a host stopped while holding it, another process sitting on it) must not
// hold revival off.
constexpr std::chrono::milliseconds kStampLockWait{2000};

bool lockWithin(int fd, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
}  // namespace

std::string reviveStampPath() {
  auto home = base::HomeDir();
  return home.empty() ? "" : home + "/.quorvel/.beat/agent-revive";
}

// A browser starts one host per port, so the once-per-window limit is kept in
// a file every host process of this user shares: under its lock, the time of
// the last attempt is read and, when it is older than the window (or in the
// future: a clock set back), replaced by now. Without a usable stamp the
// process's own limit is all there is: so it is with a folder others can
// write in (their stamps would spend or fake our window), a stamp with other
// links (writing it would change another file), and a lock not had in time.
bool takeReviveStamp(const std::string& path, std::chrono::milliseconds window) {
  if (path.empty()) return true;
  const auto slash = path.rfind('/');
  const auto parent = path.substr(0, slash);
  const auto grand = parent.substr(0, parent.rfind('/'));
  if (!ownDir(grand) || !ownDir(parent)) return true;
  struct stat dir{};
  if (::lstat(parent.c_str(), &dir) != 0 || (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0) return true;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return true;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
      !lockWithin(fd, kStampLockWait)) {
    ::close(fd);
    return true;
  }
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  int64_t then = 0;
  bool known = n > 0;
  for (ssize_t i = 0; known && i < n; i++) {
    if (buf[i] < '0' || buf[i] > '9' || then > (INT64_MAX - 9) / 10) {
      known = false;
      break;
    }
    then = then * 10 + (buf[i] - '0');
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const int64_t w = window.count();
  const bool take = !known || now - then >= w || then - now > w;
  if (take) {
    // A stamp that cannot be written limits nobody: this attempt goes ahead.
    std::string text = std::to_string(now);
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return take;
}

void reviveAgent() {
  bool idle = false;
  if (!reviving.compare_exchange_strong(idle, true)) return;
  const auto window = reviveWindow;
  auto st = base::Go([window] {
    // Another host process of this user tried within the window.
    if (!takeReviveStamp(reviveStampPath(), window)) {
      std::this_thread::sleep_for(window);
      reviving = false;
      return;
    }
    // The search path only: the host runs with the browser's environment.
    auto found = base::LookPath("quorvel");
    if (!found) {
      base::Log("tessary: the agent is not running and quorvel is not on this host's PATH to start it");
    } else {
      base::Command cmd;
      cmd.Path = *found;
      cmd.Args = {"repair"};
      cmd.Env = base::WithEnv(base::Environ(), "QUORVEL_INTERNAL", "1");
      // Started with its own standard streams: ours carry the browser's frames.
      if (auto pid = base::Start(cmd); !pid)
        base::Logf("tessary: the agent is not running and could not be started: {}", pid.error().What());
      else
        base::Log("tessary: the agent was not running; starting it");
    }
    std::this_thread::sleep_for(window);
    reviving = false;
  });
  if (!st) {
    // The next ask that finds the agent away tries again.
    base::Logf("tessary: the agent is not running and could not be started: {}", st.error().What());
    reviving = false;
  }
}

base::Status runNativeHost(const base::Context& ctx, const tessaryagent::ListenConfig& cfg) {
  auto h = tessaryext::NewHost(cfg);
  h->Revive = reviveAgent;
  return h->Run(ctx);
}

void runHostFromBrowser() {
  // Standard output carries the browser's frames: log lines go to standard error.
  base::SetLogOutput(stderr);
  base::SetLogPrefix("quorvel-tessary-host: ");
  // SIGINT and SIGTERM are blocked before any thread starts and taken by one
  // waiter that cancels the host.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto ctx = base::Context::Background().Child();
  auto waiter = base::Go([set, ctx] {
    int sig = 0;
    sigwait(&set, &sig);
    ctx.Cancel();
  });
  if (!waiter) {
    // Nobody would take them: the signals keep their default, ending the host.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    base::Logf("a signal will end the host at once: {}", waiter.error().What());
  }

  auto st = runNativeHost(ctx, tessaryext::Published());
  int status = 0;
  if (!st) {
    base::Logf("the host stopped: {}", st.error().What());
    status = 1;
  }
  base::FlushLog();
  // A revival's timer may still be running: end without static destructors.
  _exit(status);
}

}  // namespace qvmain
