#include "cmd/quorvel-browser/upkeep.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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
