#include "base/net.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

using namespace std::chrono_literals;

TEST(Net, UnixListenModeDialAndShutdownWakesReader) {
  base::IgnoreSigpipe();
  auto dir = std::filesystem::temp_directory_path() / ("qv-net-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "s.sock").string();
  auto l = base::ListenUnix(path, 0600);
  ASSERT_TRUE(l) << l.error().What();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::unique_ptr<base::Conn> server;
  std::thread acc([&] {
    auto c = (*l)->Accept();
    ASSERT_TRUE(c);
    server = std::move(*c);
  });
  auto c = base::DialUnix(path, 1s);
  ASSERT_TRUE(c) << c.error().What();
  acc.join();
  ASSERT_TRUE((*c)->WriteAll("hello"));
  char buf[5];
  ASSERT_TRUE(server->ReadFull(buf, 5));
  EXPECT_EQ(std::string(buf, 5), "hello");

  // A reader blocked with no deadline is woken by Shutdown.
  std::thread reader([&] {
    char b[1];
    auto r = server->ReadFull(b, 1);
    EXPECT_FALSE(r);
  });
  std::this_thread::sleep_for(20ms);
  server->Shutdown();
  reader.join();

  // A read deadline gives i/o timeout.
  (*c)->SetReadDeadline(base::Clock::now() + 20ms);
  char b[1];
  auto r = (*c)->Read(b, 1);
  ASSERT_TRUE(r);  // the peer shut down: clean end
  EXPECT_EQ(*r, 0u);

  // Accept is woken by Close, and the socket file goes.
  std::thread acc2([&] { EXPECT_FALSE((*l)->Accept()); });
  std::this_thread::sleep_for(20ms);
  (*l)->Close();
  acc2.join();
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::remove_all(dir);
}

TEST(Net, TCPLoopbackAndTimeouts) {
  auto l = base::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l);
  int port = base::ListenerPort(**l);
  EXPECT_GT(port, 0);
  auto c = base::DialTCP("127.0.0.1", port, 1s);
  ASSERT_TRUE(c);
  auto s = (*l)->Accept();
  ASSERT_TRUE(s);
  (*s)->SetReadDeadline(base::Clock::now() + 30ms);
  char b[1];
  auto r = (*s)->Read(b, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrTimeout));
  (*l)->Close();
  EXPECT_FALSE(base::DialTCP("127.0.0.1", port, 1s));
}

TEST(Net, UnixDialWaitsOutAFullBacklogAndNeverGivesAnUnconnectedSocket) {
  auto dir = std::filesystem::temp_directory_path() / ("qv-backlog-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "s.sock").string();
  auto l = base::ListenUnix(path, 0600);
  ASSERT_TRUE(l);
  std::vector<std::unique_ptr<base::Conn>> held;
  bool sawTimeout = false;
  for (int i = 0; i < 400 && !sawTimeout; ++i) {
    auto c = base::DialUnix(path, 20ms);
    if (!c) {
      EXPECT_EQ(c.error().What(), "dial unix " + path + ": i/o timeout");
      sawTimeout = true;
      break;
    }
    // Every connection handed out is really connected.
    ASSERT_TRUE((*c)->WriteAll("x")) << i;
    held.push_back(std::move(*c));
  }
  EXPECT_TRUE(sawTimeout);
  // Once the agent accepts, a waiting dial gets through.
  std::thread acceptor([&] {
    for (int i = 0; i < 5; ++i) (void)(*l)->Accept();
  });
  auto late = base::DialUnix(path, 5s);
  EXPECT_TRUE(late);
  acceptor.join();
  (*l)->Close();
  std::filesystem::remove_all(dir);
}

namespace {

int spareFd = -1;
void closeSpare(int) { ::close(spareFd); }

}  // namespace

// Out of descriptors, accepting pauses instead of spinning, and takes the
// waiting connection once a descriptor is free again. The limit is set only in
// a child process made for it.
TEST(Net, AcceptPausesWhileDescriptorsRunOut) {
  auto dir = std::filesystem::temp_directory_path() / ("qv-net-nofile-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "s.sock").string();
  auto l = base::ListenUnix(path, 0600);
  ASSERT_TRUE(l) << l.error().What();
  std::vector<std::unique_ptr<base::Conn>> clients;
  for (int i = 0; i < 3; i++) {
    auto c = base::DialUnix(path, 1s);
    ASSERT_TRUE(c) << c.error().What();
    clients.push_back(std::move(*c));
  }
  int report[2];
  ASSERT_EQ(pipe(report), 0);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child: every descriptor number below the limit is taken, one of them
    // by a spare that a timer closes after a second.
    spareFd = dup(2);
    int lowestFree = dup(2);
    ::close(lowestFree);
    rlimit lim{static_cast<rlim_t>(lowestFree), static_cast<rlim_t>(lowestFree)};
    if (spareFd < 0 || setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(3);
    struct sigaction sa {};
    sa.sa_handler = closeSpare;
    sigaction(SIGALRM, &sa, nullptr);
    alarm(1);
    auto got = (*l)->Accept();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    long cpuMs = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000;
    std::string msg = (got ? "accepted " : "failed ") + std::to_string(cpuMs);
    (void)!write(report[1], msg.data(), msg.size());
    _exit(0);
  }
  ::close(report[1]);
  std::string msg;
  char buf[64];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(msg.starts_with("accepted ")) << msg;
  long cpuMs = std::stol(msg.substr(9));
  // About a second of waiting: spinning burnt all of it.
  EXPECT_LT(cpuMs, 300) << "CPU milliseconds spent waiting for a descriptor";
  std::filesystem::remove_all(dir);
}

// Closing a connection another thread is reading: the reader wakes with the
// end or "use of closed network connection", and never reads from whatever
// the system hands the same descriptor number to next.
TEST(Net, CloseUnderAWaitingReaderNeverLetsItReadAnotherFile) {
  base::IgnoreSigpipe();
  for (int i = 0; i < 200; i++) {
    auto pair = base::SocketPair();
    ASSERT_TRUE(pair);
    auto& [a, b] = *pair;
    std::atomic<bool> inside{false};
    base::Result<size_t> got = 0;
    char buf[8];
    // A deadline, so that a reader left on another file fails instead of hanging.
    a->SetReadDeadline(base::Clock::now() + 5s);
    std::thread reader([&] {
      inside = true;
      got = a->Read(buf, sizeof buf);
    });
    while (!inside) std::this_thread::yield();
    a->Close();
    // Whatever number was freed is taken at once, with a byte waiting on it.
    auto other = base::SocketPair();
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->second->WriteAll("x"));
    reader.join();
    if (got) {
      EXPECT_EQ(*got, 0u) << "round " << i;
    } else {
      EXPECT_EQ(got.error().What(), base::ErrClosed.What()) << "round " << i;
    }
  }
}
