#include <filesystem>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "cmd/quorvel-browser/main.h"
#include "cmd/quorvel-browser/pictures.h"
#include "tessaryagent/listener.h"
#include "tessaryagent/server.h"
#include "tessarybridge/dom.h"
#include "tessarydom/inject.h"
#include "tessaryext/endpoint.h"

namespace qvmain {

std::shared_ptr<tessarybridge::DOMDecider> makeDecider(std::shared_ptr<tessaryagent::Server> agent) {
  auto d = std::make_shared<tessarybridge::DOMDecider>();
  d->Server = agent;
  std::weak_ptr<tessaryagent::Server> weak = agent;
  d->DetectConfig = [weak]() -> qvdetect::Config {
    if (auto a = weak.lock()) return a->DetectConfig();
    return {};
  };
  d->Log = base::StdLog();
  // Each decider reads pictures with its own reader; none without recognition.
  d->Images = newPictureReader(agent->Detectors());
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
  auto decider = makeDecider(agent);
  std::thread([ctx, decider] { heldReaper(ctx, decider); }).detach();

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

}  // namespace qvmain
