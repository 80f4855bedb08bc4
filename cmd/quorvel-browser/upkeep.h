#pragma once
// The upkeep of the extension and of the agent: the loopback update server for
// the staged extension, "arrange" runs, the extension-health watch, the install
// sequence, and the agent's self-update and restart.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "cmd/quorvel-browser/updates_request.h"

#include "tessaryagent/client.h"

namespace tessaryagent {
class Server;
}

namespace qvmain {

// ---- loopback update server (updates.cc) ----
inline constexpr int kUpdatePort = 35747;
extern int updatePort;  // tests move it
// What the update server allows one client; tests shorten the times.
struct updateServerLimits {
  base::Duration headerWait = std::chrono::seconds(5);   // for a request's head, from the connection or the last answer
  base::Duration stall = std::chrono::seconds(60);       // an answer the client takes nothing of for this long is dropped
  base::Duration linger = std::chrono::milliseconds(500);  // after the last answer, before the close
  base::Duration drain = std::chrono::seconds(2);        // for answers in progress at shutdown
  size_t maxConns = 64;  // a further one takes the place of the longest without a finished answer
  int keepAlive = 8;                                     // requests on one connection
  requestLimits request{};
};
extern updateServerLimits updateLimits;
// ~/.quorvel/extension, or "" without a home directory.
std::string extensionHome();
struct updateFacts {
  std::string id;
  std::string version;
};
updateFacts stagedUpdateFacts();
// "http://127.0.0.1:<port>/updates.xml"
std::string manifestAddress();
// Serves until ctx ends; returns at once when the port cannot be taken.
void serveExtensionUpdates(const base::Context& ctx);
bool versionLine(const std::string& s);  // the installed-version line pattern
bool extensionIDFile(const std::string& name);

// ---- arrange runs and the extension-health watch (arrange.cc) ----
void runArrange(const std::string& reason, bool forced);
void arrangeUnwatched();
std::string findArranger();
std::string healthSignature();
void connectOnRequest(const std::string& target);
void watchBrowserHealth(const base::Context& ctx, std::shared_ptr<tessaryagent::Server> agent);
void forgetArrangeForTest();
// The agent core's callbacks for the heartbeat: the extension's health, and
// the enforcement directive (force-install policy file in or out).
std::vector<tessaryagent::BrowserExtension> extensionHealth();
void enforceOnRequest(bool on);

// ---- the install sequence (dance.cc) ----
extern std::atomic<bool> danceBusy;
// The whole sequence for one target ("all" or a browser's name); a target whose
// sequence runs, or ran less than 15 minutes ago, is not started again.
void installDance(const std::string& target);
std::string installedExtensionIDNow();
bool clearExtensionEntry(const std::string& file, const std::string& id);
void removeInstalledExtension(const std::string& profileRoot, const std::string& id);
void forgetDanceForTest();

// ---- self-update, restart and the installed-version watch (selfupdate.cc) ----
// Hooks set once at start-up: the agent core's update note (and a wake-up),
// and its heartbeat wake-up. Unset: skipped.
extern std::function<void(const std::string&)> setUpdateNote;
extern std::function<void()> nudgeAgent;
void installOnRequest(const std::string& version);
// The dashboard's restart: the process ends after 500 ms for its service to
// start it again.
void restartOnRequest(const std::string& value);
void restartIntoIt(const std::string& version);
bool readInstalledVersion();
void watchInstalledVersion(const base::Context& ctx, std::shared_ptr<tessaryagent::Server> agent);
std::string reportedVersion();
std::string installedVersionNow();
struct npmPlace {
  std::string path;
  std::string dir;
  bool found = false;
};
npmPlace resolveNPM();
std::string resolveQuorvel(const std::string& npmDir);
std::vector<std::string> envWithDir(const std::string& dir);
std::vector<std::string> expandGlob(const std::string& pattern);
bool restartRetryDue();
std::string restartStampPath();
std::string trimOutput(const std::string& out);
std::string firstVersionLine(const std::string& out);
void forgetSelfUpdateForTest();

// Go-style text of a finished child: "exit status N", "signal: killed", ...
std::string exitText(int exitCode, int signal, bool timedOut);

}  // namespace qvmain
