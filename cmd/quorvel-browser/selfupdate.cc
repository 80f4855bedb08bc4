// The agent's self-update: a version the dashboard asks for is installed with
// npm and the vendor program's "repair" replaces this process; the installed
// version is watched and reported, and a restart into it is tried at most once
// a minute, counted across processes through a stamp file.

#include <glob.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/process.h"
#include "base/text.h"
#include "cmd/quorvel-browser/main.h"
#include "cmd/quorvel-browser/upkeep.h"
#include "tessaryagent/server.h"

namespace qvmain {

// Optional hook for user-facing update notes; `note()` calls it only when it is set, so an unset
// hook drops the note.
std::function<void(const std::string&)> setUpdateNote;
std::function<void()> nudgeAgent;

namespace {

// Set by `installOnRequest` through a compare-exchange and cleared by `installTask`'s guard on
// every return, so at most one install thread runs at a time.
std::atomic<bool> installing{false};
std::mutex installedMu;
// Versions npm installed successfully in this process. A repeat request for one of them retries
// the restart instead of reinstalling. The set lives only in memory.
std::set<std::string> installed;
std::mutex restartMu;
// `restartRetryDue` also reads the stamp file and uses whichever time is later, this value or the
// stamp.
int64_t lastRestartTry = 0;  // Unix nanoseconds; 0 before any
std::mutex versionMu;
// Last version read from `quorvel --version`. It is empty until the first good read, and
// `reportedVersion` falls back to `kVersion` while it is empty.
std::string installedVersion;

constexpr int64_t kRestartEvery = 60'000'000'000;  // ns
constexpr auto kNpmLimit = std::chrono::minutes(10);
constexpr auto kVersionLimit = std::chrono::seconds(4);
// "repair" replaces this process; a run that never ends would hold its thread.
constexpr auto kRepairLimit = std::chrono::minutes(5);

// Wall-clock time rather than a steady clock, because the value is written to the stamp file and
// compared by other processes.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void note(const std::string& s) {
  if (setUpdateNote) setUpdateNote(s);
}

// True for any non-directory with at least one execute bit (owner, group or other) set. It does
// not ask whether this user may actually run it.
bool isExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Returns the last line that is not blank after trimming; for example "a\n  b \n\n" gives "b". The
// `<=` lets the loop visit a final empty segment.
std::string lastLine(const std::string& out) {
  std::string last;
  size_t from = 0;
  while (from <= out.size()) {
    size_t nl = out.find('\n', from);
    auto line = base::TrimSpace(std::string_view(out).substr(from, nl == std::string::npos ? std::string::npos : nl - from));
    if (!line.empty()) last = std::string(line);
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return last;
}

// The program's own last output line is preferred over the exit text for the user note; `err` is
// used only when the output is blank.
std::string reasonOf(const std::string& err, const std::string& out) {
  auto l = lastLine(out);
  return l.empty() ? err : l;
}

bool alreadyInstalled(const std::string& v) {
  std::lock_guard lk(installedMu);
  return installed.contains(v);
}

// The in-memory time is set before the file is written, so a failed file write still throttles
// this process.
void stampRestartTry() {
  int64_t t = nowNanos();
  {
    std::lock_guard lk(restartMu);
    lastRestartTry = t;
  }
  // The stamp is written before "repair" runs, so the try stays recorded for the next process even
  // when this one is replaced.
  auto path = restartStampPath();
  if (path.empty()) return;
  auto dir = path.substr(0, path.rfind('/'));
  if (!base::MkdirAll(dir, 0755)) return;
  (void)base::WriteFile(path, std::to_string(t), 0644);
}

// Runs a program to its end; the error sentence (empty on success) and the
// output together.
std::pair<std::string, std::string> runProgram(const std::string& program, std::vector<std::string> args,
                                               std::vector<std::string> env, base::Duration limit) {
  base::Command cmd;
  cmd.Path = program;
  cmd.Args = std::move(args);
  cmd.Env = std::move(env);
  // Combined output lets the last line of either stream become the reason shown to the user.
  cmd.CombineOutput = true;
  cmd.Timeout = limit;
  auto r = base::Run(cmd);
  // The program could not be started at all, so there is no output to return.
  if (!r) return {r.error().What(), ""};
  // A nonzero exit or a timeout counts as failure, and the output is kept so `reasonOf` can use
  // it.
  if (r->ExitCode != 0 || r->TimedOut) return {exitText(r->ExitCode, r->Signal, r->TimedOut), r->Stdout};
  return {"", r->Stdout};
}

// Runs on a detached thread started by `installOnRequest`. The version has already passed
// `versionLine`.
void installTask(std::string version) {
  // Destructor guard: every return path, early or not, clears `installing` so a later request can
  // start a new install.
  struct clear {
    ~clear() { installing.store(false); }
  } c;
  base::Logf("tessary: the dashboard asked this machine to install {}", version);
  // npm is resolved again for each install, so a Node installed since the agent started is still
  // found.
  auto npm = resolveNPM();
  if (!npm.found) {
    base::Log("tessary: the install did not happen: npm was not found on this agent's PATH or in the usual locations");
    note("This machine has no npm the agent can find, so it cannot install " + version +
         ". Install Node.js, or run `quorvel update` in a terminal on that machine.");
    return;
  }
  // The child's PATH starts with npm's directory, so programs beside npm are found first.
  auto [err, out] = runProgram(npm.path, {"install", "-g", "@quorvel/proxy@" + version}, envWithDir(npm.dir), kNpmLimit);
  if (!err.empty()) {
    base::Logf("tessary: the install did not happen: {}: {}", err, trimOutput(out));
    note(reasonOf(err, out));
    return;
  }
  base::Logf("tessary: installed {}", version);
  {
    std::lock_guard lk(installedMu);
    // The version is recorded only after success, so a failed install is attempted again on the
    // next request.
    installed.insert(version);
  }
  restartIntoIt(version);
}

}  // namespace

// Returns empty when the home directory is unknown; callers then skip the stamp entirely.
std::string restartStampPath() {
  auto home = base::HomeDir();
  return home.empty() ? "" : home + "/.quorvel/.beat/agent-restart";
}

// Keeps the tail, where errors usually end: 1000 bytes of output become "..." plus the last 400
// bytes.
std::string trimOutput(const std::string& out) {
  if (out.size() <= 400) return out;
  return "..." + out.substr(out.size() - 400);
}

// Returns the first line accepted by `versionLine`, with a leading "v" dropped. For example
// "quorvel\nv1.4.0\n" gives "1.4.0". Returns empty if no line matches.
std::string firstVersionLine(const std::string& out) {
  size_t from = 0;
  while (from <= out.size()) {
    size_t nl = out.find('\n', from);
    std::string line(base::TrimSpace(std::string_view(out).substr(from, nl == std::string::npos ? std::string::npos : nl - from)));
    if (versionLine(line)) return line[0] == 'v' ? line.substr(1) : line;
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return "";
}

// Copies this process's environment with `dir` put in front of every PATH entry. For example, with
// dir "/opt/n/bin" and "PATH=/usr/bin" the result is "PATH=/opt/n/bin:/usr/bin". When there is no
// PATH entry, one holding just `dir` is added.
std::vector<std::string> envWithDir(const std::string& dir) {
  auto env = base::Environ();
  if (dir.empty()) return env;
  bool found = false;
  for (auto& e : env) {
    if (e.starts_with("PATH=")) {
      e = "PATH=" + dir + ":" + e.substr(5);
      found = true;
    }
  }
  if (!found) env.push_back("PATH=" + dir);
  return env;
}

// Expands `$NAME` and `${NAME}` from the environment, with an unset variable becoming an empty
// string. An unclosed brace is kept literally.
std::vector<std::string> expandGlob(const std::string& pattern) {
  // Environment references, plain or in braces.
  std::string s;
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] != '$') {
      s += pattern[i++];
      continue;
    }
    size_t j = i + 1;
    std::string name;
    if (j < pattern.size() && pattern[j] == '{') {
      size_t end = pattern.find('}', j);
      if (end == std::string::npos) {
        s += pattern.substr(i);
        break;
      }
      name = pattern.substr(j + 1, end - j - 1);
      i = end + 1;
    } else {
      while (j < pattern.size() && (std::isalnum(static_cast<unsigned char>(pattern[j])) || pattern[j] == '_')) j++;
      name = pattern.substr(i + 1, j - i - 1);
      i = j;
    }
    if (const char* v = std::getenv(name.c_str())) s += v;
  }
  // Only a leading "~" or "~/" is replaced; "~user" forms stay as written.
  if (s == "~" || s.starts_with("~/")) {
    auto home = base::HomeDir();
    if (!home.empty()) s = home + s.substr(1);
  }
  // With no wildcard the single path is returned whether or not it exists; callers check it with
  // `isExecutable`.
  if (s.find_first_of("*?[") == std::string::npos) return {s};
  std::vector<std::string> out;
  glob_t g{};
  // `glob` returns its matches sorted, and on no match or on error the list stays empty.
  if (::glob(s.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; i++) out.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  return out;
}

// PATH wins. Otherwise the fixed candidates are tried in order, and the first executable absolute
// match is taken.
npmPlace resolveNPM() {
  npmPlace p;
  if (auto found = base::LookPath("npm")) {
    p.path = *found;
  } else {
    static const char* const candidates[] = {
        "/opt/homebrew/bin/npm", "/usr/local/bin/npm", "/opt/homebrew/opt/node/bin/npm", "/usr/local/opt/node/bin/npm",
        "/usr/bin/npm", "/usr/local/n/versions/node/*/bin/npm", "/snap/bin/npm", "$NVM_DIR/versions/node/*/bin/npm",
        "~/.nvm/versions/node/*/bin/npm", "~/.local/share/fnm/node-versions/*/installation/bin/npm",
        "~/Library/Application Support/fnm/node-versions/*/installation/bin/npm", "~/.volta/bin/npm",
        "~/.asdf/installs/nodejs/*/bin/npm", "~/.asdf/installs/node/*/bin/npm",
    };
    for (const char* c : candidates) {
      for (const auto& path : expandGlob(c)) {
        // Nothing runs from a relative path (an unknown home or an unset variable).
        if (path.empty() || path[0] != '/') continue;
        if (isExecutable(path)) {
          p.path = path;
          // This `break` ends only the loop over glob matches; the check below ends the loop over
          // candidates.
          break;
        }
      }
      if (!p.path.empty()) break;
    }
  }
  if (p.path.empty()) return p;
  p.found = true;
  // The directory is everything before the last slash, so "/npm" would give "" and is turned into
  // "/".
  p.dir = p.path.substr(0, p.path.rfind('/'));
  if (p.dir.empty()) p.dir = "/";
  return p;
}

// Looks in PATH first, then beside npm. Returns empty when neither holds an executable quorvel.
std::string resolveQuorvel(const std::string& npmDir) {
  if (auto found = base::LookPath("quorvel")) return *found;
  if (!npmDir.empty() && npmDir[0] == '/' && isExecutable(npmDir + "/quorvel")) return npmDir + "/quorvel";
  return "";
}

// A retry is due when neither memory nor the stamp holds a time, or when the later of the two is
// at least `kRestartEvery` old. For example, with a stamp at t, t+59s is not due and t+60s is.
bool restartRetryDue() {
  std::lock_guard lk(restartMu);
  int64_t last = lastRestartTry;
  if (auto path = restartStampPath(); !path.empty()) {
    if (auto data = base::ReadFile(path)) {
      std::string t(base::TrimSpace(*data));
      char* end = nullptr;
      // `errno` is cleared so that an out-of-range value reported by `strtoll` can be told apart.
      // Any stamp content that is not a whole decimal number is ignored.
      errno = 0;
      long long v = t.empty() ? 0 : std::strtoll(t.c_str(), &end, 10);
      if (!t.empty() && end && *end == '\0' && errno == 0 && v > last) last = v;
    }
  }
  // A stamp time in the future gives a negative difference, so the retry is not due.
  return last == 0 || nowNanos() - last >= kRestartEvery;
}

void restartIntoIt(const std::string& version) {
  // Returning here writes no stamp, so the next call that finds the version installed and a retry
  // due tries again.
  if (danceBusy.load()) {
    base::Logf("tessary: {} is installed, but an extension install is in progress; deferring the restart until it finishes",
               version);
    return;
  }
  // The stamp is written before quorvel is looked up, so even a missing quorvel limits retries to
  // once per `kRestartEvery`.
  stampRestartTry();
  auto npm = resolveNPM();
  auto program = resolveQuorvel(npm.dir);
  if (program.empty()) {
    base::Logf("tessary: {} is installed, but quorvel is not on this agent's PATH", version);
    note(version + " is installed, but this agent cannot find quorvel on its PATH to restart into it.");
    return;
  }
  base::Logf("tessary: {} is installed; restarting into it", version);
  auto env = envWithDir(npm.dir);
  env.push_back("QUORVEL_INTERNAL=1");
  auto [err, out] = runProgram(program, {"repair"}, env, kRepairLimit);
  if (!err.empty()) {
    base::Logf("tessary: the restart into {} failed: {}: {}", version, err, trimOutput(out));
    note(version + " is installed, but the restart into it failed: " + reasonOf(err, out));
    return;
  }
  // On success this process keeps running and only logs; "repair" is expected to replace it.
  base::Logf("tessary: repair finished; waiting to be replaced: {}", trimOutput(out));
}

// Returns at once; any install runs on its own thread.
void installOnRequest(const std::string& version) {
  // Only a plain version reaches npm: nothing it could read as a path, an
  // address, a tag or another package.
  if (!versionLine(version)) {
    base::Logf("tessary: the dashboard asked this machine to install {}, which is not a version; nothing was installed",
               base::Quote(version));
    return;
  }
  if (alreadyInstalled(version)) {
    // The version is already installed, so the restart is retried, throttled by the shared stamp.
    if (restartRetryDue()) {
      base::Logf("tessary: {} is installed and still asked for; the restart did not take, trying it again", version);
      restartIntoIt(version);
    }
    return;
  }
  bool expected = false;
  // A request arriving while an install runs is dropped, not queued.
  if (!installing.compare_exchange_strong(expected, true)) return;
  std::thread(installTask, version).detach();
}

// Returns true only when an already known version changed. The first successful read and any
// failure return false.
bool readInstalledVersion() {
  auto npm = resolveNPM();
  auto program = resolveQuorvel(npm.dir);
  if (program.empty()) return false;
  base::Command cmd;
  cmd.Path = program;
  cmd.Args = {"--version"};
  auto env = envWithDir(npm.dir);
  env.push_back("QUORVEL_INTERNAL=1");
  cmd.Env = env;
  cmd.Timeout = kVersionLimit;
  auto r = base::Run(cmd);
  // On any failure the previously read version is left in place.
  if (!r || r->ExitCode != 0 || r->TimedOut) return false;
  auto v = firstVersionLine(r->Stdout);
  if (v.empty()) return false;
  std::lock_guard lk(versionMu);
  bool changed = !installedVersion.empty() && installedVersion != v;
  installedVersion = v;
  return changed;
}

std::string installedVersionNow() {
  std::lock_guard lk(versionMu);
  return installedVersion;
}

std::string reportedVersion() {
  auto v = installedVersionNow();
  return v.empty() ? kVersion : v;
}

// Every 5 seconds the installed version is read, and the agent is nudged when it changes. A
// restart is tried whenever the installed version differs from the running `kVersion`, throttled
// by `restartRetryDue`.
void watchInstalledVersion(const base::Context& ctx, std::shared_ptr<tessaryagent::Server> agent) {
  base::Ticker tick(std::chrono::seconds(5));
  while (tick.Next(ctx)) {
    if (readInstalledVersion() && agent) agent->Nudge();
    auto v = installedVersionNow();
    if (v.empty() || v == kVersion || !restartRetryDue()) continue;
    base::Logf("tessary: {} is on this machine and this process is {}; restarting into it", v, kVersion);
    restartIntoIt(v);
  }
}

void restartOnRequest(const std::string&) {
  base::Log("tessary: a restart was requested from the dashboard; exiting for the service to bring the agent back");
  // The 500 ms delay lets the request's caller and the log flush finish first; `_exit` then ends
  // the process without running destructors or atexit handlers.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    base::FlushLog();
    ::_exit(0);
  }).detach();
}

// Resets the in-memory state only; the stamp file is left as it is, so `restartRetryDue` can still
// see a recent try.
void forgetSelfUpdateForTest() {
  {
    std::lock_guard lk(installedMu);
    installed.clear();
  }
  {
    std::lock_guard lk(restartMu);
    lastRestartTry = 0;
  }
  std::lock_guard lk(versionMu);
  installedVersion.clear();
}

}  // namespace qvmain
