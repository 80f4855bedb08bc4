#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "cmd/quorvel-browser/main.h"

namespace qvmain {
namespace {

using namespace std::chrono_literals;

std::string lines(const std::string& path) {
  auto b = base::ReadFile(path);
  return b ? *b : "";
}

// The vendor program started for a revival: found on the search path only,
// started once per window however often the host asks, and every outcome
// logged.
TEST(ReviveAgent, OneRepairPerWindowFromTheSearchPath) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / fmt::format("qv-revive-{}", getpid());
  fs::remove_all(dir);
  const fs::path good = dir / "good", broken = dir / "broken", empty = dir / "empty";
  for (const auto& d : {good, broken, empty}) fs::create_directories(d);
  const std::string record = (dir / "runs").string();
  auto script = [](const fs::path& p, const std::string& text) {
    std::ofstream(p) << text;
    chmod(p.c_str(), 0755);
  };
  script(good / "quorvel", "#!/bin/sh\necho \"$* QUORVEL_INTERNAL=$QUORVEL_INTERNAL\" >> '" + record + "'\n");
  // Executable, but its interpreter does not exist.
  script(broken / "quorvel", "#!/nonexistent/interpreter\n");

  std::mutex mu;
  std::vector<std::string> logged;
  base::SetLogSink([&](const std::string& l) {
    std::lock_guard lk(mu);
    auto at = l.find("tessary: ");
    std::string line = at == std::string::npos ? l : l.substr(at);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    logged.push_back(line);
  });
  const char* oldPath = getenv("PATH");
  const std::string savedPath = oldPath ? oldPath : "";
  // The stamp shared by host processes lives under the home directory.
  const char* oldHome = getenv("HOME");
  const std::string savedHome = oldHome ? oldHome : "";
  fs::create_directories(dir / "home");
  setenv("HOME", (dir / "home").c_str(), 1);
  const auto savedWindow = reviveWindow;
  reviveWindow = 1000ms;
  auto loggedCount = [&] {
    std::lock_guard lk(mu);
    return logged.size();
  };
  // Polls for a while: the attempt runs on a thread of its own.
  auto eventually = [](auto pred) {
    for (int i = 0; i < 200 && !pred(); ++i) std::this_thread::sleep_for(25ms);
    return pred();
  };

  struct Case {
    fs::path bin;
    std::string log;  // its prefix
    std::string runs;
  };
  std::vector<Case> cases = {
      {good, "tessary: the agent was not running; starting it", "repair QUORVEL_INTERNAL=1\n"},
      {empty, "tessary: the agent is not running and quorvel is not on this host's PATH to start it", ""},
      {broken, "tessary: the agent is not running and could not be started: ", ""},
      // The window has passed: the next call starts another run.
      {good, "tessary: the agent was not running; starting it", "repair QUORVEL_INTERNAL=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bin.string());
    fs::remove(record);
    {
      std::lock_guard lk(mu);
      logged.clear();
    }
    setenv("PATH", c.bin.c_str(), 1);
    for (int i = 0; i < 3; ++i) reviveAgent();
    ASSERT_TRUE(eventually([&] { return loggedCount() > 0; }));
    const auto attempted = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return lines(record) == c.runs; })) << lines(record);
    // Within the window a further call starts nothing.
    reviveAgent();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(lines(record), c.runs);
    {
      std::lock_guard lk(mu);
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].substr(0, c.log.size()), c.log);
    }
    std::this_thread::sleep_until(attempted + reviveWindow + 200ms);
  }

  setenv("PATH", savedPath.c_str(), 1);
  setenv("HOME", savedHome.c_str(), 1);
  reviveWindow = savedWindow;
  base::SetLogSink({});
  fs::remove_all(dir);
}

// Host processes started together (a browser starts one per port) race for
// the one stamp: one of them takes the attempt, the others find it recent.
TEST(ReviveAgent, HostProcessesRacingTakeOneRevival) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / fmt::format("qv-revive-race-{}", getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string stamp = (dir / ".quorvel" / ".beat" / "agent-revive").string();

  constexpr int kHosts = 12;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> hosts;
  for (int i = 0; i < kHosts; i++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Every host waits for the start, then races.
      close(go[1]);
      char c;
      (void)!read(go[0], &c, 1);
      _exit(takeReviveStamp(stamp, 60s) ? 1 : 0);
    }
    hosts.push_back(pid);
  }
  close(go[0]);
  close(go[1]);  // the start: every read returns
  int took = 0;
  for (pid_t pid : hosts) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    took += WEXITSTATUS(status);
  }
  EXPECT_EQ(took, 1);
  struct stat st{};
  ASSERT_EQ(stat((dir / ".quorvel" / ".beat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(stamp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Past the window the next one takes it; a stamp from the future (a clock
  // set back) does not hold revival off for good; nonsense is no stamp.
  EXPECT_FALSE(takeReviveStamp(stamp, 60s));
  EXPECT_TRUE(takeReviveStamp(stamp, 0ms));
  for (const std::string text : {"99999999999999", "garbage", ""}) {
    std::ofstream(stamp, std::ios::trunc) << text;
    EXPECT_TRUE(takeReviveStamp(stamp, 60s)) << text;
    EXPECT_FALSE(takeReviveStamp(stamp, 60s)) << text;
  }
  // A link in the stamp's place is not followed or written through.
  const fs::path target = dir / "elsewhere";
  std::ofstream(target) << "keep";
  fs::remove(stamp);
  fs::create_symlink(target, stamp);
  EXPECT_TRUE(takeReviveStamp(stamp, 60s));
  EXPECT_EQ(lines(target.string()), "keep");
  fs::remove_all(dir);
}

// A stamp this process cannot trust or cannot have in time is passed over:
// the attempt goes ahead under the process's own limit, and nothing is written
// through it. Each case starts from a stamp taken a moment ago, which a usable
// stamp would honour by refusing the attempt.
TEST(ReviveAgent, AStampThatCannotBeTrustedFallsBackToTheProcessLimit) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / fmt::format("qv-revive-stamp-{}", getpid());
  const fs::path beat = dir / ".quorvel" / ".beat";
  const std::string stamp = (beat / "agent-revive").string();
  const fs::path other = dir / "other";
  struct Case {
    std::string what;
    std::function<void()> spoil;  // after the stamp was taken
    bool honoured;                // the recent stamp still refuses the attempt
    std::string otherAfter;       // the unrelated file's content afterwards
  };
  int holder = -1;
  const Case cases[] = {
      {"a usable stamp", [] {}, true, "keep"},
      // Another process (or a stopped host) sits on the lock.
      {"a lock held elsewhere",
       [&] {
         holder = ::open(stamp.c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_EQ(::flock(holder, LOCK_EX), 0);
       },
       false, "keep"},
      // The stamp is a second name of another file of this user's.
      {"a hard link",
       [&] {
         fs::remove(stamp);
         fs::create_hard_link(other, stamp);
       },
       false, "keep"},
      {"a folder its group can write", [&] { ::chmod(beat.c_str(), 0770); }, false, "keep"},
      {"a folder anyone can write", [&] { ::chmod(beat.c_str(), 0703); }, false, "keep"},
      {"a folder others can read", [&] { ::chmod(beat.c_str(), 0755); }, true, "keep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(other) << "keep";
    ASSERT_TRUE(takeReviveStamp(stamp, 60s));
    const std::string taken = lines(stamp);
    c.spoil();
    EXPECT_EQ(takeReviveStamp(stamp, 60s), !c.honoured);
    EXPECT_EQ(lines(other.string()), c.otherAfter);
    if (!fs::exists(stamp) || fs::equivalent(stamp, other)) continue;
    EXPECT_EQ(lines(stamp), taken) << "the stamp passed over is not written";
    if (holder >= 0) {
      ::close(holder);
      holder = -1;
      // The lock free again, the stamp counts again.
      EXPECT_FALSE(takeReviveStamp(stamp, 60s));
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qvmain
