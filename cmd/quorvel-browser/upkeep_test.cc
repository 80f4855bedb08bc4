#include "cmd/quorvel-browser/upkeep.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "tessaryext/health.h"

namespace qvmain {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

// A temporary HOME and system root, fake programs first on PATH, and the log.
struct Machine {
  std::string dir, home, root, bin, oldHome, oldPath;
  std::mutex mu;
  std::vector<std::string> lines;
  Machine() {
    char tmpl[] = "/tmp/qv-upkeep-XXXXXX";
    dir = mkdtemp(tmpl);
    home = dir + "/home";
    root = dir + "/root";
    bin = dir + "/bin";
    for (const auto& d : {home, root, bin}) fs::create_directories(d);
    if (const char* h = getenv("HOME")) oldHome = h;
    if (const char* p = getenv("PATH")) oldPath = p;
    setenv("HOME", home.c_str(), 1);
    setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
    tessaryext::systemRoot = root;
    forgetArrangeForTest();
    forgetSelfUpdateForTest();
    forgetDanceForTest();
    base::SetLogSink([this](const std::string& l) {
      std::lock_guard lk(mu);
      auto at = l.find("tessary: ");
      std::string line = at == std::string::npos ? l : l.substr(at);
      while (!line.empty() && line.back() == '\n') line.pop_back();
      lines.push_back(line);
    });
  }
  ~Machine() {
    base::SetLogSink({});
    setenv("HOME", oldHome.c_str(), 1);
    setenv("PATH", oldPath.c_str(), 1);
    tessaryext::systemRoot.clear();
    setUpdateNote = nullptr;
    nudgeAgent = nullptr;
    fs::remove_all(dir);
  }
  bool logged(const std::string& prefix) {
    std::lock_guard lk(mu);
    for (const auto& l : lines)
      if (l.starts_with(prefix)) return true;
    return false;
  }
  void write(const std::string& path, const std::string& body, unsigned mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(base::WriteFile(path, body, mode));
    ::chmod(path.c_str(), mode);
  }
  // A program that appends its arguments (and QUORVEL_INTERNAL) to a log and
  // ends with status.
  std::string fake(const std::string& path, int status = 0, const std::string& out = "") {
    std::string log = path + ".calls";
    write(path, "#!/bin/sh\necho \"$* internal=$QUORVEL_INTERNAL\" >> '" + log + "'\nprintf '%s' '" + out + "'\nexit " +
                    std::to_string(status) + "\n",
          0755);
    return log;
  }
  std::vector<std::string> calls(const std::string& path) {
    std::vector<std::string> out;
    std::string body = base::ReadFile(path + ".calls").value_or("");
    for (size_t from = 0; from < body.size();) {
      size_t nl = body.find('\n', from);
      out.push_back(body.substr(from, nl - from));
      from = nl == std::string::npos ? body.size() : nl + 1;
    }
    return out;
  }
};

TEST(UpdateServer, ServesTheStagedManifestAndPackage) {
  Machine m;
  updatePort = freePort();
  auto ext = m.home + "/.quorvel/extension";
  auto ctx = base::Context::Background().Child();
  std::thread srv([ctx] { serveExtensionUpdates(ctx); });
  httplib::Client c("127.0.0.1", updatePort);
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200; i++) {
      if (c.Get("/other")) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }());

  auto r = c.Get("/updates.xml");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "no extension staged\n");

  m.write(ext + "/update.xml", "<gupdate><app appid='abc&lt;'><updatecheck codebase='x' version='1.2.3' /></app></gupdate>");
  r = c.Get("/updates.xml?x=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/xml");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(r->body, "<?xml version='1.0' encoding='UTF-8'?>\n"
                     "<gupdate xmlns='http://www.google.com/update2/response' protocol='2.0'>\n"
                     "  <app appid='abc&amp;lt;'>\n"
                     "    <updatecheck codebase='http://127.0.0.1:" + std::to_string(updatePort) +
                     "/quorvel-tessary.crx' version='1.2.3' />\n"
                     "  </app>\n"
                     "</gupdate>\n");
  m.write(ext + "/update.xml", "<app appid='abc'><updatecheck codebase='x' />");
  EXPECT_EQ(c.Get("/updates.xml")->status, 404);
  EXPECT_EQ(c.Get("/updates.xml/")->status, 404);

  EXPECT_EQ(c.Get("/quorvel-tessary.crx")->body, "no crx\n");
  m.write(ext + "/quorvel-tessary.crx", "0123456789");
  r = c.Get("/quorvel-tessary.crx", {{"Range", "bytes=2-4"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->body, "234");
  r = c.Head("/quorvel-tessary.crx");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/x-chrome-extension");
  EXPECT_EQ(r->body, "");

  // A request body is refused, not kept, however much is said to follow.
  r = c.Post("/other", std::string(64 * 1024, 'a'), "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);

  // A second server cannot take the port.
  serveExtensionUpdates(ctx);
  EXPECT_TRUE(m.logged("tessary: the extension update server could not take 127.0.0.1:" + std::to_string(updatePort) + ": "));
  ctx.Cancel();
  srv.join();
  updatePort = kUpdatePort;
}

// A running update server on a free port with the given limits; stopped and
// the limits restored when it goes.
struct UpdateRig {
  base::Context ctx = base::Context::Background().Child();
  std::thread srv;
  updateServerLimits saved = updateLimits;
  explicit UpdateRig(const updateServerLimits& lim = {}) {
    updatePort = freePort();
    updateLimits = lim;
    srv = std::thread([c = ctx] { serveExtensionUpdates(c); });
    httplib::Client c("127.0.0.1", updatePort);
    for (int i = 0; i < 500 && !c.Get("/other"); i++) std::this_thread::sleep_for(10ms);
  }
  ~UpdateRig() {
    ctx.Cancel();
    srv.join();
    updateLimits = saved;
    updatePort = kUpdatePort;
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", updatePort);
    c.set_read_timeout(30, 0);
    return c;
  }
};

// A raw connection to the update server, as a hostile local process has.
struct Raw {
  int fd = -1;
  Raw() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(updatePort));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{30, 0};  // a safety net: no wait here is meant to come near it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Raw() { ::close(fd); }
  bool send(std::string_view s) { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // Everything until the server closes (or the safety net).
  std::string all() {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // Whether the server has closed this connection, without waiting.
  bool closedByServer() {
    char b;
    ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
};

long peakKiB() {
  std::string status = base::ReadFile("/proc/self/status").value_or("");
  auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

TEST(UpdateServer, RangesAndConditionalRanges) {
  Machine m;
  m.write(m.home + "/.quorvel/extension/quorvel-tessary.crx", "0123456789");
  UpdateRig rig;
  auto c = rig.client();
  struct Case {
    std::string method;
    httplib::Headers headers;
    int status;
    std::string body, contentRange;
  };
  const Case cases[] = {
      {"GET", {}, 200, "0123456789", ""},
      {"GET", {{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {"GET", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {"GET", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"GET", {{"Range", "bytes=5-100"}}, 206, "56789", "bytes 5-9/10"},
      {"GET", {{"Range", "bytes= 20-30 , 2-4"}}, 206, "234", "bytes 2-4/10"},
      {"GET", {{"Range", "bytes=0-,0-,0-"}}, 200, "0123456789", ""},
      {"GET", {{"Range", "bytes=0-1,3-4"}}, 200, "0123456789", ""},
      {"GET", {{"Range", "bytes=20-"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"GET", {{"Range", "bytes=4-2"}}, 416, "invalid range\n", ""},
      {"GET", {{"Range", "items=0-1"}}, 416, "invalid range\n", ""},
      // No validator is announced, so none matches: the whole file.
      {"GET", {{"Range", "bytes=2-4"}, {"If-Range", "\"abc\""}}, 200, "0123456789", ""},
      {"GET", {{"Range", "bytes=2-4"}, {"If-Range", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 200, "0123456789", ""},
      {"HEAD", {{"Range", "bytes=2-4"}}, 206, "", "bytes 2-4/10"},
  };
  for (const auto& k : cases) {
    auto r = k.method == "HEAD" ? c.Head("/quorvel-tessary.crx", k.headers) : c.Get("/quorvel-tessary.crx", k.headers);
    ASSERT_TRUE(r) << k.method;
    std::string what = k.method + " " + (k.headers.empty() ? "" : k.headers.begin()->second);
    EXPECT_EQ(r->status, k.status) << what;
    EXPECT_EQ(r->body, k.body) << what;
    EXPECT_EQ(r->get_header_value("Content-Range"), k.contentRange) << what;
    if (k.status != 416) {
      EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store") << what;
    }
  }
  auto head = c.Head("/quorvel-tessary.crx", {{"Range", "bytes=2-4"}});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->get_header_value("Content-Length"), "3");
}

// Each of up to 2,700 ranges once named the whole package and the answer was
// built in memory, one copy each: now it is the package once, from the file.
TEST(UpdateServer, AMultiRangeRequestIsAnsweredWithThePackageOnce) {
  Machine m;
  std::string pkg(4 << 20, 'p');
  m.write(m.home + "/.quorvel/extension/quorvel-tessary.crx", pkg);
  UpdateRig rig;
  std::string ranges = "bytes=0-";
  for (int i = 0; i < 2000; i++) ranges += ",0-";
  long before = peakKiB();
  for (int i = 0; i < 3; i++) {
    auto c = rig.client();
    auto r = c.Get("/quorvel-tessary.crx", {{"Range", ranges}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), pkg.size());
  }
  EXPECT_LT(peakKiB() - before, 64 << 10) << "KiB of peak growth";
  EXPECT_EQ(rig.client().Get("/updates.xml")->status, 404);  // still serving
}

// The head's limits are answered at once: an endless header with 431, a long
// address with 414, a body with 413; malformed heads with 400 or 505.
TEST(UpdateServer, HeadLimitsAreAnswered) {
  Machine m;
  updateServerLimits lim;
  lim.headerWait = std::chrono::seconds(60);  // an answer here comes from a limit, never the clock
  UpdateRig rig(lim);
  {
    Raw endless;
    std::atomic<bool> answered{false};
    std::thread feed([&] {
      ASSERT_TRUE(endless.send("GET /updates.xml HTTP/1.1\r\nHost: x\r\n"));
      for (size_t sent = 0; !answered && sent < (64u << 20); sent += 6)
        if (!endless.send("a: b\r\n")) break;
    });
    auto got = endless.all();
    answered = true;
    feed.join();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << got.substr(0, 80);
  }
  struct Case {
    std::string request, status;
  };
  const Case cases[] = {
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n", "414"},
      {"GET /" + std::string(9000, 'a'), "414"},
      {"POST /other HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", "413"},
      {"POST /other HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "413"},
      {"GET /updates.xml HTTP/2.0\r\n\r\n", "505"},
      {"GET /updates.xml\r\n\r\n", "400"},
      {"GET /updates.xml HTTP/1.1\r\nno colon\r\n\r\n", "400"},
      {"GET /updates.xml HTTP/1.1\r\n folded: x\r\n\r\n", "400"},
      {"GET /updates%zz HTTP/1.1\r\n\r\n", "400"},
      {"GET /updates.xml HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "400"},
  };
  for (const auto& c : cases) {
    Raw r;
    ASSERT_TRUE(r.send(c.request));
    auto got = r.all();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status + " ")) << c.request.substr(0, 60) << " -> " << got.substr(0, 60);
  }
}

// A client that sends "Expect: 100-continue" waits for the server before its
// body; nothing here reads a body, so it is answered at once and the
// connection then ends (a body sent late is not taken for a request).
TEST(UpdateServer, AnswersAClientWaitingToSendItsBody) {
  Machine m;
  m.write(m.home + "/.quorvel/extension/update.xml", "<app appid='abc'><updatecheck version='1.2.3' />");
  updateServerLimits lim;
  lim.headerWait = std::chrono::seconds(60);  // an answer here never comes from the clock
  UpdateRig rig(lim);
  struct Case {
    std::string what, head, late, status;
  };
  const Case cases[] = {
      {"a body held back", "POST /updates.xml HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 12\r\n\r\n", "", "200"},
      {"the body sent after the answer",
       "POST /updates.xml HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 37\r\n\r\n",
       "GET /quorvel-tessary.crx HTTP/1.1\r\n\r\n", "200"},
      {"no body at all", "GET /updates.xml HTTP/1.1\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n", "", "200"},
      {"a body too long to take", "POST /updates.xml HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 100000\r\n\r\n", "", "413"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Raw r;
    ASSERT_TRUE(r.send(c.head));
    char b;
    ASSERT_EQ(::recv(r.fd, &b, 1, MSG_PEEK), 1) << "answered before the body";
    if (!c.late.empty()) (void)r.send(c.late);
    auto got = r.all();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status + " ")) << got.substr(0, 60);
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "one answer only";
    if (c.status == "200") {
      EXPECT_NE(got.find("appid='abc'"), std::string::npos);
    }
    EXPECT_TRUE(r.closedByServer());
  }
}

// Requests on one connection, sent together: each answered in turn; the
// eighth says it is the last.
TEST(UpdateServer, KeepsConnectionsForUpToEightRequests) {
  Machine m;
  UpdateRig rig;
  Raw r;
  std::string many;
  for (int i = 0; i < 10; i++) many += "GET /updates.xml?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(r.send(many));
  auto got = r.all();
  size_t answers = 0;
  for (size_t at = 0; (at = got.find("HTTP/1.1 404 Not Found\r\n", at)) != std::string::npos; at++) answers++;
  EXPECT_EQ(answers, 8u);
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(got.ends_with("no extension staged\n"));

  Raw once;
  ASSERT_TRUE(once.send("GET /other HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(once.all().ends_with("404 page not found\n"));
}

// Clients that drip their heads a byte at a time, one that sends an endless
// header, and one that asks for the package and reads nothing: the manifest is
// answered while they all still hold their connections.
TEST(UpdateServer, TheManifestIsAnsweredWhileHostileClientsHoldConnections) {
  Machine m;
  m.write(m.home + "/.quorvel/extension/update.xml", "<app appid='abc'><updatecheck version='1.2.3' />");
  m.write(m.home + "/.quorvel/extension/quorvel-tessary.crx", std::string(8 << 20, 'p'));
  updateServerLimits lim;
  lim.headerWait = std::chrono::seconds(60);
  lim.stall = std::chrono::seconds(60);
  UpdateRig rig(lim);

  std::vector<std::unique_ptr<Raw>> drips;
  for (int i = 0; i < 5; i++) {
    drips.push_back(std::make_unique<Raw>());
    ASSERT_TRUE(drips.back()->send("GET /updates.xml HTTP/1.1\r\nX"));
  }
  Raw deaf;  // asks for 8 MiB and takes none of it
  int small = 4096;
  ::setsockopt(deaf.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(deaf.send("GET /quorvel-tessary.crx HTTP/1.1\r\n\r\n"));
  std::atomic<bool> stop{false};
  std::thread dripping([&] {
    while (!stop) {
      for (auto& d : drips) (void)d->send("x");
      std::this_thread::sleep_for(50ms);
    }
  });
  Raw endless;
  std::thread flood([&] {
    (void)endless.send("GET /updates.xml HTTP/1.1\r\n");
    for (size_t sent = 0; !stop && sent < (64u << 20); sent += 6)
      if (!endless.send("a: b\r\n")) break;
  });

  for (int i = 0; i < 5; i++) {
    auto r = rig.client().Get("/updates.xml");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("appid='abc'"), std::string::npos);
  }
  for (auto& d : drips) EXPECT_FALSE(d->closedByServer()) << "the drips still hold their connections";
  EXPECT_FALSE(deaf.closedByServer());
  stop = true;
  dripping.join();
  flood.join();
}

// A head that does not arrive whole within the wait, and an answer nobody
// takes, lose their connections; the server goes on.
TEST(UpdateServer, SlowHeadsAndStalledReadersAreDropped) {
  Machine m;
  m.write(m.home + "/.quorvel/extension/quorvel-tessary.crx", std::string(8 << 20, 'p'));
  updateServerLimits lim;
  lim.headerWait = std::chrono::milliseconds(300);
  lim.stall = std::chrono::milliseconds(300);
  {
    UpdateRig rig(lim);
    Raw silent, partial;
    ASSERT_TRUE(partial.send("GET /updates.xml HTTP/1.1\r\nHost:"));
    EXPECT_EQ(silent.all(), "");
    EXPECT_EQ(partial.all(), "");
  }
  // One place: a client that asks for the package and takes nothing gives
  // it up to the next.
  lim.maxConns = 1;
  UpdateRig rig(lim);
  Raw deaf;
  int small = 4096;
  ::setsockopt(deaf.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(deaf.send("GET /quorvel-tessary.crx HTTP/1.1\r\n\r\n"));
  char b;
  ASSERT_EQ(::recv(deaf.fd, &b, 1, MSG_PEEK), 1);  // being answered
  auto r = rig.client().Get("/updates.xml");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

// Downloads kept slow on purpose, each pipelining requests for the package
// and taking a little of it now and then, never trip the stall; when they
// hold every place, each new connection takes the place of the one that has
// gone longest without finishing an answer, so the manifest is answered.
TEST(UpdateServer, TheManifestIsAnsweredWhenSlowDownloadsHoldEveryPlace) {
  Machine m;
  m.write(m.home + "/.quorvel/extension/update.xml", "<app appid='abc'><updatecheck version='1.2.3' />");
  m.write(m.home + "/.quorvel/extension/quorvel-tessary.crx", std::string(8 << 20, 'p'));
  updateServerLimits lim;
  lim.maxConns = 4;  // the places a crowd of slow readers has to fill
  UpdateRig rig(lim);

  std::string eight;
  for (int i = 0; i < 8; i++) eight += "GET /quorvel-tessary.crx HTTP/1.1\r\n\r\n";
  std::vector<std::unique_ptr<Raw>> slow;
  for (size_t i = 0; i < lim.maxConns; i++) {
    slow.push_back(std::make_unique<Raw>());
    int small = 4096;
    ::setsockopt(slow.back()->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(slow.back()->send(eight));
    char b;
    ASSERT_EQ(::recv(slow.back()->fd, &b, 1, MSG_PEEK), 1);  // being answered
  }
  std::atomic<bool> stop{false};
  std::thread sipping([&] {
    char buf[1024];
    while (!stop) {
      for (auto& s : slow) (void)::recv(s->fd, buf, sizeof buf, MSG_DONTWAIT);
      std::this_thread::sleep_for(50ms);
    }
  });
  for (int i = 0; i < 3; i++) {
    auto r = rig.client().Get("/updates.xml");
    ASSERT_TRUE(r) << "manifest request " << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("appid='abc'"), std::string::npos);
  }
  stop = true;
  sipping.join();
}

TEST(Arrange, OneRunAnHourUnlessForced) {
  Machine m;
  runArrange("first", false);
  EXPECT_TRUE(m.logged("tessary: first, but the quorvel CLI binary is not on this machine to install with"));
  // The attempt counted for the hour although there was no program.
  auto program = m.home + "/.quorvel/bin/quorvel";
  m.fake(program);
  runArrange("second", false);
  EXPECT_TRUE(m.calls(program).empty());
  runArrange("forced", true);
  EXPECT_EQ(m.calls(program), std::vector<std::string>{"arrange internal=1"});
  EXPECT_TRUE(m.logged("tessary: extension installed/refreshed"));

  // A failing run: the output is logged whole.
  forgetArrangeForTest();
  m.fake(program, 3, "stage failed");
  runArrange("again", false);
  EXPECT_TRUE(m.logged("tessary: extension install did not finish: exit status 3\nstage failed"));
}

TEST(Arrange, FindsTheProgramInNpmRootsAndMakesItRunnable) {
  Machine m;
  auto p = m.root + "/usr/lib/node_modules/@quorvel/dovra-b/quorvel";
  m.write(p, "#!/bin/sh\n", 0644);
  m.write(m.root + "/usr/lib/node_modules/@quorvel/other/quorvel", "#!/bin/sh\n", 0755);
  EXPECT_EQ(findArranger(), p);
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The home's own copy comes first; without a home nothing relative is tried.
  m.write(m.home + "/.quorvel/bin/quorvel", "#!/bin/sh\n", 0755);
  EXPECT_EQ(findArranger(), m.home + "/.quorvel/bin/quorvel");
  unsetenv("HOME");
  EXPECT_EQ(findArranger(), p);
}

TEST(SelfUpdate, VersionLinesEnvironmentAndGlobs) {
  Machine m;
  struct Case {
    std::string out, want;
  };
  const Case cases[] = {
      {"quorvel proxy\nv1.4.2\n", "1.4.2"},
      {"1.4\n", ""},
      {"  2.0.0-beta.1  \n", "2.0.0-beta.1"},
      {"version 1.2.3\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(firstVersionLine(c.out), c.want) << c.out;

  unsetenv("PATH");
  auto env = envWithDir("/opt/node/bin");
  EXPECT_NE(std::find(env.begin(), env.end(), "PATH=/opt/node/bin"), env.end());
  setenv("PATH", "/usr/bin", 1);
  env = envWithDir("/opt/node/bin");
  EXPECT_NE(std::find(env.begin(), env.end(), "PATH=/opt/node/bin:/usr/bin"), env.end());

  for (const auto& v : {"20.1.0", "18.2.0", "19.0.0"}) m.write(m.dir + "/nvm/versions/node/" + v + "/bin/npm", "", 0755);
  setenv("NVM_DIR", (m.dir + "/nvm").c_str(), 1);
  auto got = expandGlob("${NVM_DIR}/versions/node/*/bin/npm");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], m.dir + "/nvm/versions/node/18.2.0/bin/npm");
  EXPECT_EQ(expandGlob("~/x"), std::vector<std::string>{m.home + "/x"});
  unsetenv("NVM_DIR");
}

TEST(SelfUpdate, InstallsOnlyPlainVersionsAndRestartsAtMostOnceAMinute) {
  Machine m;
  std::mutex mu;
  std::vector<std::string> notes;
  setUpdateNote = [&](const std::string& n) {
    std::lock_guard lk(mu);
    notes.push_back(n);
  };
  auto npm = m.bin + "/npm";
  auto quorvel = m.bin + "/quorvel";
  m.fake(npm);
  m.fake(quorvel);
  for (const char* bad : {"latest", "../../x", "1.2.3 --registry=http://evil", "file:/tmp/x", "1.2", "github:a/b"}) {
    installOnRequest(bad);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(m.calls(npm).empty());

  installOnRequest("1.2.3");
  auto wait = [&](const std::string& path, size_t n) {
    for (int i = 0; i < 500 && m.calls(path).size() < n; i++) std::this_thread::sleep_for(10ms);
    return m.calls(path);
  };
  EXPECT_EQ(wait(npm, 1), std::vector<std::string>{"install -g @quorvel/proxy@1.2.3 internal="});
  EXPECT_EQ(wait(quorvel, 1), std::vector<std::string>{"repair internal=1"});
  // The line follows the program's end: wait for it.
  for (int i = 0; i < 500 && !m.logged("tessary: repair finished; waiting to be replaced: "); i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(m.logged("tessary: repair finished; waiting to be replaced: "));
  // Asked again for the version it installed: the restart was tried just now.
  installOnRequest("1.2.3");
  installOnRequest("1.2.3");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(m.calls(quorvel).size(), 1u);
  EXPECT_EQ(m.calls(npm).size(), 1u);
  auto stamp = base::ReadFile(restartStampPath());
  ASSERT_TRUE(stamp);
  EXPECT_FALSE(restartRetryDue());

  // A stamp from another process 30 s ago still holds the next try back.
  forgetSelfUpdateForTest();
  auto then = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  (std::chrono::system_clock::now() - 30s).time_since_epoch()).count();
  m.write(restartStampPath(), std::to_string(then));
  EXPECT_FALSE(restartRetryDue());
  m.write(restartStampPath(), std::to_string(then - 31'000'000'000LL));
  EXPECT_TRUE(restartRetryDue());

  // npm failing: its last line is the note.
  forgetSelfUpdateForTest();
  m.fake(npm, 1, "npm ERR! 404 Not Found\n");
  installOnRequest("9.9.9");
  for (int i = 0; i < 500; i++) {
    std::lock_guard lk(mu);
    if (!notes.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lk(mu);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back(), "npm ERR! 404 Not Found");
}

TEST(Dance, ClearingAnExtensionEntryKeepsEverythingElseExactly) {
  Machine m;
  const std::string id = "abcdefghijklmnopabcdefghijklmnop";
  auto file = m.dir + "/Preferences";
  std::string without = R"({"extensions":{"settings":{"other":{"v":1}}},"n":123456789012345678901234567890})";
  m.write(file, without);
  EXPECT_FALSE(clearExtensionEntry(file, id));
  EXPECT_EQ(base::ReadFile(file).value_or(""), without);  // byte for byte
  m.write(file, R"({"z":1.50,"extensions":{"settings":{")" + id + R"(":{"x":1},"other":{"v":1}}},"n":123456789012345678901234567890})");
  EXPECT_TRUE(clearExtensionEntry(file, id));
  EXPECT_EQ(base::ReadFile(file).value_or(""),
            R"({"extensions":{"settings":{"other":{"v":1}}},"n":123456789012345678901234567890,"z":1.50})");
}

TEST(Dance, ArmsMergesClosesNothingItDidNotFindAndStartsTheBrowser) {
  Machine m;
  const std::string id = "abcdefghijklmnopabcdefghijklmnop";
  auto ext = m.home + "/.quorvel/extension";
  m.write(ext + "/external/" + id + ".json", "{}");
  auto arranger = m.home + "/.quorvel/bin/quorvel";
  m.fake(arranger);
  auto pgrep = m.bin + "/pgrep";
  m.fake(pgrep, 1);  // nothing running
  auto chromium = m.bin + "/chromium";
  m.fake(chromium);
  auto userData = m.home + "/.config/chromium";
  m.write(userData + "/Default/Extensions/" + id + "/1.0/manifest.json", "{}");
  m.write(userData + "/Default/Preferences", R"({"extensions":{"settings":{")" + id + R"(":{}}}})");
  auto managed = m.root + "/etc/chromium/policies/managed";
  m.write(managed + "/org.json", R"({"ExtensionInstallForcelist":["aaaa;https://org.example/u.xml"],"Other":1})");

  installDance("CHROMIUM");
  installDance("CHROMIUM");  // just ran: not again
  EXPECT_EQ(m.calls(arranger).size(), 2u);
  EXPECT_EQ(base::ReadFile(managed + "/zz-quorvel-forceinstall.json").value_or(""),
            R"({"ExtensionInstallForcelist":["aaaa;https://org.example/u.xml",")" + id +
                ";http://127.0.0.1:35747/updates.xml\"]}");
  EXPECT_EQ(base::ReadFile(managed + "/org.json").value_or(""),
            R"({"ExtensionInstallForcelist":["aaaa;https://org.example/u.xml"],"Other":1})");  // left as it was
  EXPECT_TRUE(m.logged("tessary: install dance targets: 1 browser(s) for \"CHROMIUM\""));
  EXPECT_FALSE(fs::exists(userData + "/Default/Extensions/" + id));
  EXPECT_EQ(base::ReadFile(userData + "/Default/Preferences").value_or(""), R"({"extensions":{"settings":{}}})");
  for (int i = 0; i < 200 && m.calls(chromium).empty(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(m.calls(chromium), std::vector<std::string>{"--restore-last-session chrome://extensions/?id=" + id + " internal="});
  EXPECT_FALSE(danceBusy.load());
}

}  // namespace
}  // namespace qvmain
