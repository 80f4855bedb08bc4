// The DevTools path: keeps a debugging session to the browser on a local port,
// installs the page script through the interceptor, and comes back after the
// browser goes away.

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "base/text.h"
#include "cmd/quorvel-browser/main.h"
#include "cmd/quorvel-browser/pictures.h"
#include "tessaryagent/server.h"
#include "tessarybridge/dom.h"
#include "tessarydom/cdp.h"
#include "tessarydom/inject.h"
#include "tessarydom/interceptor.h"

namespace qvmain {

using namespace std::chrono_literals;

namespace {

constexpr auto kRetryPause = 5s;

}  // namespace

// Waits d or until ctx ends.
void sleep(const base::Context& ctx, base::Duration d) { (void)ctx.Sleep(d); }

void runDOM(const base::Context& ctx, int64_t port, std::shared_ptr<tessaryagent::Server> agent) {
  // A number that cannot be a TCP port is never dialled as another one: it
  // finds no browser, like a port where nothing listens.
  const int dial = port > 0 && port <= 65535 ? int(port) : 0;
  auto decider = makeDecider(ctx, agent);
  if (auto pr = std::dynamic_pointer_cast<pictureReader>(decider->Images)) {
    // A recogniser still being looked for has said so when its test ran late.
    if (auto name = pr->Name(); !name.empty()) base::Logf("tessary: screenshots will be read with {}", name);
  } else {
    base::Log("tessary: no text recognition on this machine, so screenshots are recorded and not read");
  }
  std::thread([ctx, decider] { heldReaper(ctx, decider); }).detach();

  bool ran = false;  // a session has run since discovery last failed
  for (;;) {
    if (ctx.Done()) return;
    auto version = tessarydom::Discover(ctx, dial);
    if (!version) {
      if (ran) base::Logf("tessary: the browser on 127.0.0.1:{} is gone, waiting for it to come back", port);
      sleep(ctx, kRetryPause);
      ran = false;
      continue;
    }
    auto session = tessarydom::Attach(*version);
    if (!session) {
      sleep(ctx, kRetryPause);
      continue;
    }
    auto ic = tessarydom::NewInterceptor(*session, decider);
    ic->Configure([agent] { return pageConfig(agent); });
    ic->Log = base::StdLog();
    if (auto st = ic->Install(ctx); !st) {
      base::Logf("tessary: could not install the page script: {}", st.error().What());
      (void)(*session)->Close();
      sleep(ctx, kRetryPause);
      continue;
    }
    base::Logf("tessary: watching {} in the page", base::LogSafe(version->Browser));
    ic->Run(ctx);
    (void)(*session)->Close();
    ran = true;
  }
}

}  // namespace qvmain
