#pragma once
// The executable's pieces, split out so the tests can reach them.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tessarydom/inject.h"

namespace tessaryagent {
class Server;
struct ListenConfig;
}  // namespace tessaryagent

namespace tessarybridge {
class DOMDecider;
}  // namespace tessarybridge

namespace qvmain {

inline constexpr const char* kVersion = "0.91.25";
// The vendor's cloud API, the default of -api.
inline constexpr const char* kDefaultAPI = "https://api.quorvel.com";
// The extension's Firefox add-on id; a browser starting its native host passes it.
inline constexpr const char* kFirefoxAddonID = "tessaryai@quorvel.io";

struct credential {
  std::string APIKey;
  std::string ProjectID;
  std::string APIURL;  // read, never used: the base URL comes only from -api
};

std::string envOr(const std::string& name, const std::string& def);
base::Result<credential> credentials();
struct identity {
  std::string ID;
  std::string Label;
};
identity deviceIdentity(const std::string& labelFlag);
std::string newDeviceID();

// The extension path: endpoint, its page decider and reaper; returns when
// serving ends or the endpoint cannot listen.
void startExtension(const base::Context& ctx, const tessaryagent::ListenConfig& cfg,
                    std::shared_ptr<tessaryagent::Server> agent);

// A page path's decider, wired to the agent core, and its held-record reaper
// (every 10 seconds until ctx ends). The recogniser is looked for until ctx
// ends while its test only runs late.
std::shared_ptr<tessarybridge::DOMDecider> makeDecider(const base::Context& ctx,
                                                       std::shared_ptr<tessaryagent::Server> agent);
// The page configuration of both page paths, made afresh from the agent core's
// current policy.
tessarydom::Config pageConfig(const std::shared_ptr<tessaryagent::Server>& agent);
void heldReaper(const base::Context& ctx, std::shared_ptr<tessarybridge::DOMDecider> d);

// Footprint-scan requests (scan.cc): a page path registers its decider; the
// agent core's OnScan hands over the cloud's "host,host" or "stop,host,...".
void watchForScans(std::shared_ptr<tessarybridge::DOMDecider> d);
void scanOnRequest(const std::string& value);
void forgetScansForTest();

// Native-host mode (ext.cc): relays the browser's frames to the running agent
// until the browser lets go, then ends the process.
[[noreturn]] void runHostFromBrowser();
base::Status runNativeHost(const base::Context& ctx, const tessaryagent::ListenConfig& cfg);
// Starts the vendor program's "repair" without waiting, at most once per
// reviveWindow (changed by tests only, before the first call).
void reviveAgent();
extern std::chrono::milliseconds reviveWindow;
// The stamp every host process of this user shares, ~/.quorvel/.beat/agent-revive
// ("" without a home directory); true when this process takes the attempt.
std::string reviveStampPath();
bool takeReviveStamp(const std::string& path, std::chrono::milliseconds window);

int Main(int argc, char** argv);

}  // namespace qvmain
