#include "tessaryext/endpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "tessaryext/framing.h"

using namespace tessaryext;
using namespace std::chrono_literals;

namespace {

// A decider that holds each question until released, and records notes.
struct SlowDecider : tessarydom::Decider {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> started{0};
  std::atomic<int> notes{0};
  std::vector<base::Duration> budgets;
  tessarydom::Verdict Decide(const base::Context& ctx, const tessarydom::Ask& a) override {
    ++started;
    {
      std::lock_guard lk(mu);
      budgets.push_back(ctx.Remaining());
    }
    if (a.ID == 0) {
      ++notes;
      return {};
    }
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return released; });
    tessarydom::Verdict v;
    v.Effect = a.Text == "card" ? "block" : "";
    return v;
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
};

struct Harness {
  std::unique_ptr<base::Conn> client;
  std::shared_ptr<base::Conn> server;
  std::thread serving;
  base::Context ctx = base::Context::Background().Child();

  explicit Harness(const Endpoint& ep) {
    auto p = base::SocketPair();
    client = std::move(p->first);
    server = std::shared_ptr<base::Conn>(std::move(p->second));
    serving = std::thread([this, ep] { ep.Handle(ctx, server); });
  }
  ~Harness() {
    client->Shutdown();
    if (serving.joinable()) serving.join();
  }
  void send(const std::string& body) { ASSERT_TRUE(WriteFrame(*client, body, 0)); }
  Frame recv() {
    client->SetReadDeadline(base::Clock::now() + 5s);
    auto b = ReadFrame(*client, 0);
    EXPECT_TRUE(b) << (b ? "" : b.error().What());
    if (!b) return {};
    auto f = DecodeFrame(*b);
    EXPECT_TRUE(f);
    return f ? *f : Frame{};
  }
  bool quiet(base::Duration d) {
    client->SetReadDeadline(base::Clock::now() + d);
    char c;
    auto r = client->Read(&c, 1);
    return !r && r.error().Is(base::ErrTimeout);
  }
};

std::string askFrame(int64_t seq, int64_t id, const std::string& kind, const std::string& text = "x") {
  return fmt::format(R"({{"v":1,"type":"ask","seq":{},"ask":{{"id":{},"kind":"{}","text":"{}"}}}})", seq, id, kind, text);
}

}  // namespace

TEST(Endpoint, HelloScriptAndRefusals) {
  Endpoint ep;
  ep.Version = "0.91.25";
  Harness h(ep);
  struct Case {
    std::string in;
    std::string want;
  };
  std::vector<Case> cases = {
      {R"({"v":1,"type":"hello","seq":3})", R"({"v":1,"type":"hello","seq":3,"agent":"0.91.25","ok":true})"},
      {R"({"v":1,"type":"script","seq":4})", R"({"v":1,"type":"script","seq":4})"},
      {R"({"v":2,"type":"hello","seq":5})",
       R"({"v":1,"type":"error","seq":5,"message":"this agent speaks version 1 of the extension protocol and this frame is not it"})"},
      {R"({"type":"hello","seq":6})",
       R"({"v":1,"type":"error","seq":6,"message":"this agent speaks version 1 of the extension protocol and this frame is not it"})"},
      {R"({"v":1,"type":"verdict","seq":7})", R"({"v":1,"type":"error","seq":7,"message":"this agent has no such request type"})"},
      {R"({"v":1,"type":"ask","seq":8})", R"({"v":1,"type":"error","seq":8,"message":"this ask frame carried no ask"})"},
      {"not json", R"({"v":1,"type":"error","message":"this frame was not readable as JSON"})"},
      // Readable head, unreadable ask: refused under its own seq.
      {R"({"v":1,"type":"ask","seq":9,"ask":{"id":1,"text":5}})",
       R"({"v":1,"type":"error","seq":9,"message":"this frame was not readable as JSON"})"},
      // No decider: questions and notes alike.
      {askFrame(10, 1, "paste"), R"({"v":1,"type":"error","seq":10,"message":"this agent has no decision behind it"})"},
      {askFrame(11, 0, "copy"), R"({"v":1,"type":"error","seq":11,"message":"this agent has no decision behind it"})"},
  };
  for (auto& c : cases) {
    h.send(c.in);
    EXPECT_EQ(*h.recv().encode(), c.want) << c.in;
  }
}

TEST(Endpoint, ScriptSourceIsAskedEachTime) {
  Endpoint ep;
  std::atomic<int> calls{0};
  ep.Scripts = std::make_shared<ScriptFunc>([&] {
    ++calls;
    return Script{"/*page*/", {"chat.example.com"}, false, {}};
  });
  Harness h(ep);
  h.send(R"({"v":1,"type":"script","seq":1})");
  EXPECT_EQ(*h.recv().encode(), R"({"v":1,"type":"script","seq":1,"script":"/*page*/","watch":["chat.example.com"]})");
  h.send(R"({"v":1,"type":"script","seq":2})");
  h.recv();
  EXPECT_EQ(calls, 2);
}

TEST(Endpoint, SixtyFourDecisionsAtOnceAndNotesUnanswered) {
  auto d = std::make_shared<SlowDecider>();
  Endpoint ep;
  ep.Decider = d;
  Harness h(ep);
  for (int i = 1; i <= 64; ++i) h.send(askFrame(i, i, i == 1 ? "alive" : "paste", i == 2 ? "card" : "x"));
  for (int i = 0; i < 200 && d->started < 64; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(d->started, 64);
  // The 65th, a note, is refused at once under its seq.
  h.send(askFrame(65, 0, "copy"));
  EXPECT_EQ(*h.recv().encode(),
            R"({"v":1,"type":"error","seq":65,"message":"this agent is already deciding as many things at once as it will"})");
  d->release();
  std::map<int64_t, std::string> effects;
  for (int i = 0; i < 64; ++i) {
    Frame f = h.recv();
    ASSERT_EQ(f.Type, "verdict");
    effects[f.Seq] = f.Verdict->Effect;
  }
  EXPECT_EQ(effects.size(), 64u);
  EXPECT_EQ(effects[2], "block");
  EXPECT_EQ(effects[3], "allow");  // an empty effect goes out as allow
  // Slots are back: a note is decided and nothing comes back.
  h.send(askFrame(66, 0, "copy"));
  for (int i = 0; i < 200 && d->notes < 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(d->notes, 1);
  EXPECT_TRUE(h.quiet(100ms));
  // Budgets follow the kind: "alive" 200 ms, a note 5 s, others 1.2 s.
  std::lock_guard lk(d->mu);
  bool sawAlive = false, sawNote = false;
  for (auto b : d->budgets) {
    if (b <= 200ms) sawAlive = true;
    if (b > 1200ms) sawNote = true;
  }
  EXPECT_TRUE(sawAlive);
  EXPECT_TRUE(sawNote);
}

TEST(Endpoint, ClosingWhileDecidingWaitsForTheDecisions) {
  auto d = std::make_shared<SlowDecider>();
  Endpoint ep;
  ep.Decider = d;
  std::vector<std::string> logs;
  std::mutex logMu;
  ep.Log = [&](std::string_view m) {
    std::lock_guard lk(logMu);
    logs.emplace_back(m);
  };
  auto p = base::SocketPair();
  std::shared_ptr<base::Conn> server(std::move(p->second));
  std::atomic<bool> done{false};
  std::thread t([&] {
    ep.Handle(base::Context::Background(), server);
    done = true;
  });
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(WriteFrame(*p->first, askFrame(i, i, "paste"), 0));
  for (int i = 0; i < 200 && d->started < 3; ++i) std::this_thread::sleep_for(5ms);
  p->first->Close();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done);  // still waiting for its three decisions
  d->release();
  t.join();
  EXPECT_TRUE(done);
  std::lock_guard lk(logMu);
  for (auto& l : logs) EXPECT_EQ(l.rfind("tessary: answering the browser extension failed: ", 0), 0u) << l;
}

TEST(Endpoint, ReadErrorsAreLoggedAndEndTheConnection) {
  Endpoint ep;
  std::vector<std::string> logs;
  ep.Log = [&](std::string_view m) { logs.emplace_back(m); };
  auto p = base::SocketPair();
  std::shared_ptr<base::Conn> server(std::move(p->second));
  uint32_t zero = 0;
  ASSERT_TRUE(p->first->WriteAll(std::string(reinterpret_cast<char*>(&zero), 4)));
  ep.Handle(base::Context::Background(), server);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "tessary: reading from the browser extension failed: the sender declared a zero length message");
}

TEST(EndpointConfig, NamesAndPaths) {
  struct Case {
    std::string name, path, wantName, wantPath;
  };
  std::vector<Case> cases = {
      {"", "/run/user/1/quorvel/tessary-agent.sock", "brcm_chrm_cas-ext", "/run/user/1/quorvel/tessary-agent-ext.sock"},
      {"  custom  ", "/tmp/sock", "custom-ext", "/tmp/sock-ext"},
      {"custom-ext", "/tmp/a.dir/sock", "custom-ext", "/tmp/a.dir/sock-ext"},
      {"x", "/tmp/tessary-agent-ext.sock", "x-ext", "/tmp/tessary-agent-ext.sock"},
  };
  for (auto& c : cases) {
    tessaryagent::ListenConfig cfg;
    cfg.Name = c.name;
    cfg.SocketPath = c.path;
    auto got = EndpointConfig(cfg);
    EXPECT_EQ(got.Name, c.wantName);
    EXPECT_EQ(got.SocketPath, c.wantPath);
    auto twice = EndpointConfig(got);
    EXPECT_EQ(twice.Name, got.Name);
    EXPECT_EQ(twice.SocketPath, got.SocketPath);
  }
  tessaryagent::ListenConfig def;
  auto got = EndpointConfig(def);
  auto agent = tessaryagent::DefaultSocketPath();
  EXPECT_EQ(got.SocketPath, agent.substr(0, agent.rfind('.')) + "-ext.sock");
}

TEST(EndpointRecord, PublishAndRead) {
  auto home = std::filesystem::temp_directory_path() / ("qv-ext-home-" + std::to_string(getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  const char* old = getenv("HOME");
  std::string oldHome = old ? old : "";
  setenv("HOME", home.c_str(), 1);

  EXPECT_TRUE(Published().SocketPath.empty());
  tessaryagent::ListenConfig cfg;
  cfg.SocketPath = "/tmp/qv/tessary-agent-ext.sock";
  cfg.UserSID = "never recorded";
  ASSERT_TRUE(Publish(cfg));
  auto path = RecordPath();
  std::ifstream in(path);
  std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(body, R"({"socketPath":"/tmp/qv/tessary-agent-ext.sock"})");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((home / ".quorvel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Published().SocketPath, cfg.SocketPath);
  EXPECT_TRUE(Published().UserSID.empty());

  std::ofstream(path) << "{broken";
  EXPECT_TRUE(Published().SocketPath.empty());

  unsetenv("HOME");
  EXPECT_EQ(RecordPath(), "");
  EXPECT_TRUE(Publish(cfg));
  setenv("HOME", oldHome.c_str(), 1);
  std::filesystem::remove_all(home);
}
