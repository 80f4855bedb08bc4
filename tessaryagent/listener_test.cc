/*
 * Exercises the unix listener and Serve against real sockets inside a fresh temporary directory
 * for each test. ListenerTest makes that directory in SetUp and removes it in TearDown, and its
 * helpers read a path's permission bits or socket type through lstat, so a symbolic link is
 * examined itself rather than followed. EnvGuard sets or unsets environment variables and puts the
 * earlier values back when it is destroyed, which keeps table cases from leaking into one another.
 * The tests cover the choice of default path, Describe, modes and staging cleanup, the handling of
 * stale and live sockets, error sentences, and how Serve ends on cancellation, on a listener
 * failure and when no thread can be started.
 */
#include "tessaryagent/listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/loglines.h"
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <system_error>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tessaryagent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/qvagentXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits, so a socket compares equal to a plain 0600.
  static unsigned mode(const std::string& p) {
    struct stat st{};
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static bool isSocket(const std::string& p) {
    struct stat st{};
    return lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }
  std::string dir;
};

struct EnvGuard {
  // Each entry holds the variable's earlier value, or nullopt if it was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const char* k, const char* v) {
    const char* old = std::getenv(k);
    saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    if (v) setenv(k, v, 1);
    else unsetenv(k);
  }
  ~EnvGuard() {
    // Restoring in reverse order means that, when one key was set twice, its first saved value is
    // the one left in place.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }
};

TEST(DefaultSocketPath, FirstThatApplies) {
  struct Case {
    const char *xdg, *home, *tmp, *want;
  };
  // A null pointer unsets a variable and an empty string is treated as unset, so each row falls
  // through to the next source. The last three rows check that a trailing slash is cleaned by
  // lexically_normal and no "//" appears.
  std::vector<Case> cases = {
      {"/run/user/1000", "/home/ann", "/var/tmp", "/run/user/1000/quorvel/tessary-agent.sock"},
      {"", "/home/ann", "/var/tmp", "/home/ann/.quorvel/tessary-agent.sock"},
      {nullptr, "/home/ann", nullptr, "/home/ann/.quorvel/tessary-agent.sock"},
      {nullptr, "", "/var/tmp", "/var/tmp/quorvel-tessary-agent.sock"},
      {nullptr, nullptr, "", "/tmp/quorvel-tessary-agent.sock"},
      {"/run/user/1000/", "/home/ann", nullptr, "/run/user/1000/quorvel/tessary-agent.sock"},
      {nullptr, "/home/ann/", nullptr, "/home/ann/.quorvel/tessary-agent.sock"},
      {nullptr, nullptr, "/var/tmp/", "/var/tmp/quorvel-tessary-agent.sock"},
  };
  for (const auto& c : cases) {
    // The guard lives inside the loop, so each case starts from the environment the test began
    // with.
    EnvGuard env;
    env.set("XDG_RUNTIME_DIR", c.xdg);
    env.set("HOME", c.home);
    env.set("TMPDIR", c.tmp);
    EXPECT_EQ(DefaultSocketPath(), c.want);
  }
}

TEST_F(ListenerTest, DescribeNamesThePath) {
  // The expected sentence assumes that base::KernelWord() gives "linux" on the test host.
  EXPECT_EQ(Describe({.SocketPath = dir + "/a.sock"}),
            "listening on " + dir + "/a.sock. No browser on linux can reach a local content analysis agent, so this "
            "socket serves tooling only");
  EnvGuard env;
  env.set("XDG_RUNTIME_DIR", "/run/user/7");
  // An empty SocketPath makes Describe use DefaultSocketPath, so setting XDG_RUNTIME_DIR makes the
  // expected path predictable.
  EXPECT_THAT(Describe({}), ::testing::StartsWith("listening on /run/user/7/quorvel/tessary-agent.sock. "));
}

TEST_F(ListenerTest, CreatesPrivateDirectoryAndSocket) {
  // Two levels that do not exist yet, so MkdirAll has to create both; the test expects each of
  // them to end up 0700.
  std::string sock = dir + "/a/b/agent.sock";
  auto l = Listen({.SocketPath = sock});
  ASSERT_TRUE(l) << l.error().What();
  EXPECT_EQ((*l)->Addr(), sock);
  EXPECT_TRUE(isSocket(sock));
  EXPECT_EQ(mode(sock), 0600u);
  EXPECT_EQ(mode(dir + "/a/b"), 0700u);
  EXPECT_EQ(mode(dir + "/a"), 0700u);
  // Nothing of the private staging directory is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/a/b"), fs::directory_iterator()), 1);

  // Dialing before Accept works because the listen backlog holds the connection until it is
  // accepted.
  auto c = base::DialUnix(sock, 1s);
  ASSERT_TRUE(c) << c.error().What();
  auto a = (*l)->Accept();
  ASSERT_TRUE(a);

  EXPECT_TRUE((*l)->Close());
  EXPECT_FALSE(fs::exists(sock));
  // Close runs its body through call_once, so the second call neither closes nor unlinks again.
  EXPECT_TRUE((*l)->Close()) << "a second close does nothing";
}

// The longest path an address holds, with a name shorter than the staging one.
TEST_F(ListenerTest, AShortNameAtTheLongestPath) {
  std::string sub = dir + "/";
  // The padding brings sub to 105 bytes, and adding "/s" gives 107. With its NUL that fills the
  // 108-byte sun_path exactly, while the longer staging name does not fit and forces the bind
  // through /proc/self/fd.
  sub += std::string(107 - sub.size() - 2, 'd');
  std::string sock = sub + "/s";
  ASSERT_EQ(sock.size(), 107u);
  auto l = Listen({.SocketPath = sock});
  ASSERT_TRUE(l) << l.error().What();
  EXPECT_EQ(mode(sock), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(sub), fs::directory_iterator()), 1);
  EXPECT_TRUE(base::DialUnix(sock, 1s));
  (*l)->Close();
  // One more byte makes the path 108 bytes, which the size check in bindPrivate rejects.
  EXPECT_FALSE(Listen({.SocketPath = sock + "x"}));
}

TEST_F(ListenerTest, LeavesTheModeOfAGivenDirectory) {
  // The directory already exists, so created stays false and Listen must not chmod it.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  auto l = Listen({.SocketPath = dir + "/agent.sock"});
  ASSERT_TRUE(l) << l.error().What();
  EXPECT_EQ(mode(dir), 0755u);
  EXPECT_EQ(mode(dir + "/agent.sock"), 0600u);
}

TEST_F(ListenerTest, ReplacesAStaleSocketOnly) {
  std::string sock = dir + "/agent.sock";
  {
    // With removeOnClose turned off, the socket file outlives its listener, so nothing answers on
    // it and Listen unlinks it as stale.
    auto old = base::ListenUnix(sock, 0666);
    ASSERT_TRUE(old);
    (*old)->removeOnClose = false;
    (*old)->Close();
  }
  ASSERT_TRUE(isSocket(sock));
  auto l = Listen({.SocketPath = sock});
  ASSERT_TRUE(l) << l.error().What();
  EXPECT_EQ(mode(sock), 0600u);
  (*l)->Close();

  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  // The symbolic link points at a system file, to check that lstat sees the link and that neither
  // the link nor its target is touched.
  std::vector<Case> cases = {
      {"regular file", [](const std::string& p) { std::ofstream(p) << "keep me"; }},
      {"directory", [](const std::string& p) { fs::create_directory(p); }},
      {"symbolic link", [](const std::string& p) { fs::create_symlink("/etc/passwd", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = dir + "/" + c.name;
    c.make(p);
    auto r = Listen({.SocketPath = p});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "the Tessary AI agent could not clear the old socket at " + p + ": " + p +
                                    " is not a socket, so it was left in place");
    // symlink_status tests the entry itself, so the check holds for the link even if its target
    // were gone.
    EXPECT_TRUE(fs::exists(fs::symlink_status(p)));
  }
  std::ifstream in(dir + "/regular file");
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");
}

TEST_F(ListenerTest, ALiveSocketIsNotTakenOver) {
  std::string sock = dir + "/agent.sock";
  auto first = Listen({.SocketPath = sock});
  ASSERT_TRUE(first) << first.error().What();
  // Here the connect in socketAnswers succeeds against the first listener, so the second Listen
  // refuses to take the path.
  auto second = Listen({.SocketPath = sock});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().What(),
            "the Tessary AI agent could not clear the old socket at " + sock + ": another agent is listening on it");
  // The first agent still has its socket.
  auto c = base::DialUnix(sock, std::chrono::seconds(1));
  EXPECT_TRUE(c);
  (*first)->Close();
}

TEST_F(ListenerTest, ErrorSentencesNameThePath) {
  std::ofstream(dir + "/file") << "x";
  auto r = Listen({.SocketPath = dir + "/file/agent.sock"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "the Tessary AI agent could not create " + dir + "/file: mkdir " + dir +
                                  "/file: Not a directory");
  std::string longPath = dir + "/" + std::string(120, 'x') + ".sock";
  r = Listen({.SocketPath = longPath});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), ::testing::StartsWith("the Tessary AI agent could not listen on " + longPath + ": "));
}

TEST_F(ListenerTest, ServeClosesEverythingWhenTheContextEnds) {
  auto l = Listen({.SocketPath = dir + "/agent.sock"});
  ASSERT_TRUE(l);
  std::atomic<int> started{0}, finished{0};
  auto ctx = base::Context::Background().Child();
  base::Status served;
  std::jthread server([&] {
    // The echo loop blocks in Read until Serve's shutdown makes Read fail or return 0.
    served = Serve(ctx, **l, [&](const base::Context&, std::shared_ptr<base::Conn> c) {
      started++;
      char buf[16];
      // Blocks until the connection is shut down.
      while (true) {
        auto n = c->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        (void)c->WriteAll(std::string_view(buf, *n));
      }
      finished++;
    });
  });
  std::vector<std::unique_ptr<base::Conn>> clients;
  for (int i = 0; i < 3; i++) {
    auto c = base::DialUnix(dir + "/agent.sock", 1s);
    ASSERT_TRUE(c);
    clients.push_back(std::move(*c));
  }
  ASSERT_TRUE((clients[0]->WriteAll("ping")));
  char buf[4];
  // A full round trip shows that client 0 has a running handler; the polling loop below waits for
  // the other two.
  ASSERT_TRUE(clients[0]->ReadFull(buf, 4));
  EXPECT_EQ(std::string(buf, 4), "ping");
  for (int i = 0; i < 500 && started < 3; i++) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(started.load(), 3);

  // Cancelling makes Serve's closer close the listener and shut down each open connection, which
  // wakes the blocked reads. Serve then waits for the running count to reach zero.
  ctx.Cancel();
  server.join();
  EXPECT_TRUE(served);
  EXPECT_EQ(finished.load(), 3) << "Serve returns after its handlers";
  for (auto& c : clients) {
    // Serve's leave step closes every connection, so each client reads end of file or an error.
    auto n = c->Read(buf, 1);
    EXPECT_TRUE(!n || *n == 0) << "the agent's side is closed";
  }
  // Closing the listener unlinks its socket file.
  EXPECT_FALSE(fs::exists(dir + "/agent.sock"));
}

TEST_F(ListenerTest, ServeReturnsTheListenersFailure) {
  auto l = Listen({.SocketPath = dir + "/agent.sock"});
  ASSERT_TRUE(l);
  // The background context never ends, so inner.Done() stays false and Serve returns Accept's
  // error instead of success.
  auto ctx = base::Context::Background();
  std::jthread closer([&] {
    // The delay gives Serve time to block in Accept before the close; Accept fails either way.
    std::this_thread::sleep_for(20ms);
    (void)(*l)->Close();
  });
  auto s = Serve(ctx, **l, [](const base::Context&, std::shared_ptr<base::Conn>) {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(), "use of closed network connection");
}

// With no thread to be had, a connection is refused and logged, and serving
// goes on: the next connection that gets a thread is served.
TEST_F(ListenerTest, AConnectionWithoutAThreadIsRefusedAndServingGoesOn) {
  auto l = Listen({.SocketPath = dir + "/agent.sock"});
  ASSERT_TRUE(l);
  std::atomic<bool> refuse{false};
  base::LogLines logs;
  ServeOptions opts;
  opts.Log = logs.fn();
  opts.Spawn = [&](std::function<void()> fn) {
    // Throwing makes base::Go report failure, and the expected log line below shows how that
    // failure is worded.
    if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    std::thread(std::move(fn)).detach();
  };
  auto ctx = base::Context::Background().Child();
  base::Status served;
  std::jthread server([&] {
    served = Serve(
        ctx, **l,
        [](const base::Context&, std::shared_ptr<base::Conn> c) {
          char buf[16];
          auto n = c->Read(buf, sizeof buf);
          if (n && *n > 0) (void)c->WriteAll(std::string_view(buf, *n));
        },
        opts);
  });
  auto echo = [&](const char* word) -> std::string {
    auto c = base::DialUnix(dir + "/agent.sock", 1s);
    if (!c) return "no connection";
    (*c)->SetReadDeadline(base::Clock::now() + 5s);
    // A refused connection may be closed before the word is even written.
    if (!(*c)->WriteAll(word)) return "closed";
    char buf[16];
    auto n = (*c)->Read(buf, sizeof buf);
    if (!n) return n.error().Is(base::ErrTimeout) ? "timed out" : "closed";
    return *n == 0 ? "closed" : std::string(buf, *n);
  };
  EXPECT_EQ(echo("one"), "one");
  refuse = true;
  // A refused connection is closed at once by leave, so the client reads end of file or gets a
  // write error.
  EXPECT_EQ(echo("two"), "closed");
  EXPECT_EQ(echo("three"), "closed");
  refuse = false;
  // Serving goes on after the refusals, so the next connection that gets a thread is echoed.
  EXPECT_EQ(echo("four"), "four");
  ctx.Cancel();
  server.join();
  EXPECT_TRUE(served);
  const std::string line =
      "tessary: a connection to " + dir + "/agent.sock was refused: no thread could be started: thread: " +
      std::make_error_code(std::errc::resource_unavailable_try_again).message();
  // Two refusals give two identical log lines, one for "two" and one for "three".
  EXPECT_EQ(logs.get(), (std::vector<std::string>{line, line}));
}

}  // namespace
}  // namespace tessaryagent
