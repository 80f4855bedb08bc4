/*
 * Runs the browser agent: a browser's native-messaging launch or one of -native-host, -version,
 * -check or -ocr ends early, and otherwise it loads the paired credentials, builds the HTTP client
 * and agent core, and serves the bridge on the configured socket or pipe. Every background path
 * shares one root context, which SIGINT or SIGTERM cancels, and each holds its own reference to
 * the agent. The signal binding is built before any of these threads start so they inherit the
 * blocked mask. Every exit, normal or failed, goes through exitNow.
 */
#include "cmd/quorvel-browser/main.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "base/flags.h"
#include "base/log.h"
#include "base/net.h"
#include "base/platform.h"
#include "base/text.h"
#include "cmd/quorvel-browser/upkeep.h"
#include "qvocr/engine.h"
#include "tessaryagent/client.h"
#include "tessaryagent/listener.h"
#include "tessaryagent/server.h"
#include "tessarybridge/bridge.h"

namespace qvmain {

// The DevTools path (dom.cc): returns when ctx ends.
void runDOM(const base::Context& ctx, int64_t port, std::shared_ptr<tessaryagent::Server> agent);

namespace {

[[noreturn]] void exitNow(int status) {
  // A recognition in flight would leave its child running and a copy of the
  // picture in the temporary folder.
  qvocr::Shutdown(std::chrono::seconds(2));
  // _exit skips stdio and log flushing, so buffered output is pushed out here or it is lost.
  base::FlushLog();
  fflush(stdout);
  // Threads may still be running: end without running static destructors.
  _exit(status);
}

// SIGINT and SIGTERM are blocked in every thread and taken by one waiter that
// cancels the root.
struct SignalBinding {
  sigset_t set;
  std::thread waiter;
  SignalBinding() {
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Threads inherit the creating thread's mask, so only threads started after this line have
    // both signals blocked.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  void bind(base::Context root) {
    // Capturing this is sound because Main never returns: it ends through exitNow, so the binding
    // on its stack outlives the detached waiter.
    waiter = std::thread([this, root] {
      int sig = 0;
      // Only the first signal cancels the root; a later one stays blocked and pending, and the
      // shutdown watchdog ends the process instead.
      sigwait(&set, &sig);
      root.Cancel();
    });
    waiter.detach();
  }
};

}  // namespace

int Main(int argc, char** argv) {
  base::IgnoreSigpipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  // A browser starting its native-messaging host names the extension among the
  // arguments; then this process is only the host.
  for (const auto& a : args)
    if (a.starts_with("chrome-extension://") || a == kFirefoxAddonID) runHostFromBrowser();

  base::FlagSet fs("quorvel-browser");
  auto* api = fs.String("api", envOr("QUORVEL_API_URL", kDefaultAPI), "API base URL");
  auto* socket = fs.String("socket", "", "unix socket path (POSIX only, development)");
  auto* pipe = fs.String("pipe", "", "named pipe service name (Windows)");
  auto* userPipe = fs.Bool("user-pipe", false, "listen on the per-user pipe rather than the system one");
  auto* label = fs.String("label", "", "how this device is named on the roster");
  auto* cdp = fs.Int("cdp", 0, "attach to a browser's DevTools port and intercept in the page");
  auto* version = fs.Bool("version", false, "print the version and exit");
  auto* check = fs.Bool("check", false, "print what this agent would listen on, and exit");
  auto* ocr = fs.Bool("ocr", false, "print what will read screenshots on this machine, and exit");
  auto* nativeHost = fs.Bool("native-host", false, "speak native messaging on stdio (the browser starts this, not a person)");
  // A returned status ends Main with that status.
  if (auto status = fs.ParseOrStatus(args)) return *status;
  if (*nativeHost) runHostFromBrowser();
  if (*version) {
    std::cout << kVersion << "\n";
    return 0;
  }
  tessaryagent::ListenConfig lc;
  lc.Name = *pipe;
  lc.UserSpecific = *userPipe;
  lc.SocketPath = *socket;
  if (*check) {
    std::cout << tessaryagent::Describe(lc) << "\n";
    return 0;
  }
  if (*ocr) {
    auto [name, why] = qvocr::Look();
    if (!name.empty()) {
      std::cout << "screenshots are read with " << name << "\n";
      return 0;
    }
    std::cout << "screenshots are recorded and not read\n" << why << "\n";
    // Exit status 2 separates "no recogniser on this machine" from success, and the reason is
    // printed under it.
    return 2;
  }

  auto cred = credentials();
  if (!cred) {
    base::Logf("tessary: {}\n  Pair this machine first: quorvel login", cred.error().What());
    exitNow(1);
  }
  identity id = deviceIdentity(*label);

  auto client = std::make_shared<tessaryagent::HTTPClient>();
  std::string base = *api;
  while (!base.empty() && base.back() == '/') base.pop_back();
  client->BaseURL = base;
  client->APIKey = cred->APIKey;
  client->UserAgent = std::string("quorvel-browser/") + kVersion;
  client->DeviceID = id.ID;
  client->AgentVersion = kVersion;
  client->AgentVersionFunc = reportedVersion;

  tessaryagent::Config cfg;
  cfg.ProjectID = cred->ProjectID;
  cfg.DeviceID = id.ID;
  cfg.Label = id.Label;
  cfg.OS = base::OSWord();
  cfg.AgentVersion = kVersion;
  cfg.Log = base::StdLog();
  cfg.AgentVersionFunc = reportedVersion;
  cfg.OnScan = scanOnRequest;
  cfg.ExtensionHealth = extensionHealth;
  cfg.OnEnforce = enforceOnRequest;
  cfg.OnUpdate = installOnRequest;
  cfg.OnRestart = restartOnRequest;
  cfg.OnConnect = connectOnRequest;
  auto agent = tessaryagent::New(client, cfg);
  // The global hooks hold only a weak reference, so they never keep the agent alive and do nothing
  // once it is gone.
  std::weak_ptr<tessaryagent::Server> weakAgent = agent;
  setUpdateNote = [weakAgent](const std::string& note) {
    if (auto a = weakAgent.lock()) {
      a->SetUpdateNote(note);
      a->Nudge();
    }
  };
  nudgeAgent = [weakAgent] {
    if (auto a = weakAgent.lock()) a->Nudge();
  };

  tessarybridge::Bridge bridge;
  bridge.Server = agent;
  bridge.Framing = 1;
  bridge.Log = base::StdLog();

  SignalBinding signals;
  auto listener = tessaryagent::Listen(lc);
  if (!listener) {
    base::Logf("tessary: could not listen: {}", listener.error().What());
    exitNow(1);
  }

  auto root = base::Context::Background().Child();
  signals.bind(root);
  // A watchdog: once the root is cancelled, shutdown gets 5 seconds before the process exits with
  // status 0.
  std::thread([root] {
    root.WaitDone();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    base::Log("tessary: shutdown did not finish in time; exiting now");
    exitNow(0);
  }).detach();
  base::Logf("tessary: listening on {} as {}", (*listener)->Addr(), id.Label);

  std::thread([agent, root] { agent->Run(root); }).detach();
  std::thread([agent, root] { watchBrowserHealth(root, agent); }).detach();
  (void)readInstalledVersion();
  std::thread([agent, root] { watchInstalledVersion(root, agent); }).detach();
  std::thread([root] { serveExtensionUpdates(root); }).detach();
  std::thread([root, lc, agent] { startExtension(root, lc, agent); }).detach();
  // The DevTools path starts only for a positive -cdp port; 0 leaves it off.
  if (*cdp > 0) std::thread([root, port = *cdp, agent] { runDOM(root, port, agent); }).detach();

  // Serve blocks the main thread; capturing bridge by reference holds because Main never returns
  // normally.
  auto served = tessaryagent::Serve(
      root, **listener,
      [&bridge](const base::Context& c, std::shared_ptr<base::Conn> conn) { bridge.Handle(c, std::move(conn)); },
      {.Log = base::StdLog()});
  // An error after the root was cancelled counts as an ordinary stop, not a failure.
  if (!served && !root.Cancelled()) {
    base::Logf("tessary: stopped serving: {}", served.error().What());
    exitNow(1);
  }
  // The detached threads get 3 seconds to wind down, which ends before the 5-second watchdog
  // fires.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  base::Log("tessary: stopped");
  exitNow(0);
}

}  // namespace qvmain

