#include "tessarydom/interceptor.h"
#include "tessarydom/wstest.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/loglines.h"
#include "base/json.h"
#include "base/net.h"
#include "base/text.h"

namespace tessarydom {
namespace {

using namespace std::chrono_literals;

// ---- a fake browser that records every command and answers it ----

struct Cmd {
  int64_t id = 0;
  std::string method;
  std::string session;
  base::json::Value params;  // null when absent
  std::string param(std::string_view k) const {
    const auto* v = params.Find(k);
    return v && v->IsString() ? v->text : "";
  }
  std::optional<int64_t> intParam(std::string_view k) const {
    const auto* v = params.Find(k);
    if (!v) return std::nullopt;
    return base::json::AsInt(*v);
  }
};

class FakeBrowser {
 public:
  // What to answer a command with: the reply's JSON text, or empty for none.
  using Responder = std::function<std::string(const Cmd&)>;

  FakeBrowser() {
    auto l = base::ListenTCP("127.0.0.1", 0);
    EXPECT_TRUE(l);
    l_ = std::move(*l);
  }
  ~FakeBrowser() {
    hangUp();
    if (reader_.joinable()) reader_.join();
  }

  static std::string ok(const Cmd& c, std::string result = "{}") {
    return fmt::format(R"({{"id":{},"result":{},"sessionId":{}}})", c.id, result, base::json::Quote(c.session));
  }
  static std::string fail(const Cmd& c, int code, std::string_view message) {
    return fmt::format(R"({{"id":{},"error":{{"code":{},"message":{}}},"sessionId":{}}})", c.id, code,
                       base::json::Quote(message), base::json::Quote(c.session));
  }

  void respond(Responder r) {
    std::lock_guard lk(mu_);
    responder_ = std::move(r);
  }

  std::shared_ptr<Session> attach() {
    std::thread t([this] {
      auto c = l_->Accept();
      if (!c) return;
      std::string req;
      char ch;
      while (!base::HasSuffix(req, "\r\n\r\n") && (*c)->ReadFull(&ch, 1)) req.push_back(ch);
      auto at = req.find("Sec-WebSocket-Key: ") + 19;
      std::string key = req.substr(at, req.find("\r\n", at) - at);
      (void)(*c)->WriteAll("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " +
                           wsAccept(key) + "\r\n\r\n");
      conn_ = std::move(*c);
    });
    auto s = Attach({"Fake/1", fmt::format("ws://127.0.0.1:{}/devtools/browser/f", base::ListenerPort(*l_))});
    t.join();
    EXPECT_TRUE(s) << s.error().What();
    if (!s || !conn_) return nullptr;
    reader_ = std::thread([this] { read(); });
    return *s;
  }

  void send(std::string_view text) {
    std::lock_guard lk(wmu_);
    if (conn_) (void)conn_->WriteAll(wsFrame(1, text));
  }
  void event(std::string_view method, std::string_view params, std::string_view session = "") {
    std::string m = fmt::format(R"({{"method":"{}","params":{})", method, params);
    if (!session.empty()) m += fmt::format(R"(,"sessionId":"{}")", session);
    send(m + "}");
  }
  void bindingCalled(std::string_view session, int64_t context, std::string_view payload,
                     std::string_view name = "__qvAsk") {
    event("Runtime.bindingCalled",
          fmt::format(R"({{"name":{},"payload":{},"executionContextId":{}}})", base::json::Quote(name),
                      base::json::Quote(payload), context),
          session);
  }
  // A tab opened straight onto url, or one made blank ("about:blank" or "").
  void attached(std::string_view session, std::string_view type, std::string_view url = "http://chat.example.com/") {
    event("Target.attachedToTarget",
          fmt::format(R"({{"sessionId":"{}","targetInfo":{{"targetId":"T-{}","type":"{}","url":{}}},)"
                      R"("waitingForDebugger":false}})",
                      session, session, type, base::json::Quote(url)));
  }
  // A document request paused at the browser for the frame frameId.
  void paused(std::string_view requestId, std::string_view frameId) {
    event("Fetch.requestPaused",
          fmt::format(R"({{"requestId":"{}","request":{{"url":"http://chat.example.com/","method":"GET"}},)"
                      R"("frameId":"{}","resourceType":"Document"}})",
                      requestId, frameId));
  }
  void hangUp() {
    std::lock_guard lk(wmu_);
    if (conn_) conn_->Shutdown();
  }

  std::vector<Cmd> commands() {
    std::lock_guard lk(mu_);
    return cmds_;
  }
  std::vector<Cmd> commandsOf(std::string_view session) {
    std::vector<Cmd> out;
    for (auto& c : commands())
      if (c.session == session) out.push_back(c);
    return out;
  }
  // Waits until pred holds over the commands seen so far.
  bool waitFor(std::function<bool(const std::vector<Cmd>&)> pred, base::Duration limit = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(cmds_); });
  }
  bool waitCount(size_t n, base::Duration limit = 5s) {
    return waitFor([n](const std::vector<Cmd>& c) { return c.size() >= n; }, limit);
  }

 private:
  void read() {
    for (;;) {
      unsigned char h[2];
      if (!conn_->ReadFull(reinterpret_cast<char*>(h), 2)) return;
      uint64_t n = h[1] & 0x7F;
      if (n >= 126) {
        size_t k = n == 126 ? 2 : 8;
        unsigned char e[8];
        if (!conn_->ReadFull(reinterpret_cast<char*>(e), k)) return;
        n = 0;
        for (size_t i = 0; i < k; i++) n = (n << 8) | e[i];
      }
      char key[4];
      if (!conn_->ReadFull(key, 4)) return;
      std::string p(n, '\0');
      if (n && !conn_->ReadFull(p.data(), n)) return;
      for (size_t i = 0; i < n; i++) p[i] ^= key[i & 3];
      if ((h[0] & 0x0F) != 1) continue;
      auto v = base::json::Parse(p);
      if (!v) continue;
      Cmd c;
      if (const auto* id = v->Find("id")) c.id = base::json::AsInt(*id).value_or(0);
      if (const auto* m = v->Find("method")) c.method = m->text;
      if (const auto* s = v->Find("sessionId")) c.session = s->text;
      if (const auto* ps = v->Find("params")) c.params = *ps;
      Responder r;
      {
        std::lock_guard lk(mu_);
        cmds_.push_back(c);
        r = responder_;
      }
      cv_.notify_all();
      std::string reply = r ? r(c) : ok(c);
      if (!reply.empty()) send(reply);
    }
  }

  std::unique_ptr<base::Listener> l_;
  std::unique_ptr<base::Conn> conn_;
  std::mutex wmu_;  // serialises frames to the session
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Cmd> cmds_;
  Responder responder_;
};

// ---- a decider that records what it is asked ----

class FakeDecider : public Decider {
 public:
  struct Seen {
    Ask ask;
    base::Duration budget;  // time left when Decide was called
  };
  std::function<Verdict(const base::Context&, const Ask&)> fn;

  Verdict Decide(const base::Context& ctx, const Ask& ask) override {
    {
      std::lock_guard lk(mu_);
      seen_.push_back({ask, ctx.Remaining()});
    }
    cv_.notify_all();
    if (fn) return fn(ctx, ask);
    return {};
  }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  bool waitCount(size_t n, base::Duration limit = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return seen_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

bool eventually(const std::function<bool()>& f, base::Duration limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

// Log lines, collected.
using Lines = base::LogLines;

// One interceptor running against a fake browser and a fake decider.
struct Rig {
  FakeBrowser browser;
  std::shared_ptr<Session> session;
  std::shared_ptr<FakeDecider> decider = std::make_shared<FakeDecider>();
  std::shared_ptr<Interceptor> ic;
  Lines log;
  base::Context ctx = base::Context::Background().Child();
  std::thread runner;

  Rig() {
    session = browser.attach();
    ic = NewInterceptor(session, decider);
    ic->Log = log.fn();
  }
  void run() {
    runner = std::thread([this] { ic->Run(ctx); });
  }
  ~Rig() {
    ctx.Cancel();
    if (runner.joinable()) runner.join();
    EXPECT_TRUE(ic->waitIdle(10s));
    session->Close();
    // The session's reader may still be in a hook that holds the interceptor:
    // the session is let go here, joining its reader, only once that is done,
    // so no reader outlives the test.
    ic.reset();
    EXPECT_TRUE(eventually([&] { return session.use_count() == 1; }));
    session.reset();
  }
};

std::vector<std::string> methods(const std::vector<Cmd>& cmds) {
  std::vector<std::string> out;
  for (auto& c : cmds) out.push_back(c.method);
  return out;
}

std::string askJSON(int64_t id, std::string_view kind, std::string_view text = "4111 1111 1111 1111") {
  return fmt::format(R"({{"id":{},"kind":"{}","url":"https://chat.example.com/c/1","title":"Chat","text":{}}})", id,
                     kind, base::json::Quote(text));
}

// ---- tests ----

// A watch list the tests change while the interceptor runs.
struct Watching {
  std::mutex mu;
  std::vector<std::string> hosts;
  void set(std::vector<std::string> h) {
    std::lock_guard lk(mu);
    hosts = std::move(h);
  }
  std::function<Config()> source() {
    return [this] {
      Config c = DefaultConfig();
      std::lock_guard lk(mu);
      c.Watch = hosts;
      return c;
    };
  }
};

// The hosts a Fetch.enable names, from its patterns' "https://host/*" forms.
std::vector<std::string> heldHosts(const Cmd& c) {
  std::vector<std::string> out;
  const auto* ps = c.params.Find("patterns");
  if (!ps || !ps->IsArray()) return out;
  for (const auto& p : ps->items) {
    std::string u = p.Find("urlPattern") ? p.Find("urlPattern")->text : "";
    if (base::HasPrefix(u, "https://") && base::HasSuffix(u, "/*")) out.push_back(u.substr(8, u.size() - 10));
  }
  return out;
}

TEST(Interceptor, InstallTurnsOnFlatAutoAttachAndHoldsOnlyTheWatchedSitesDocuments) {
  Watching w;  // outlives the rig, whose loop reads it
  Rig rig;
  w.set({" Chat.Example.com", "b.example.org", "chat.example.com", "localhost"});
  rig.ic->Configure(w.source());
  ASSERT_TRUE(rig.ic->Install(base::Context::Background().WithTimeout(5s)));
  auto cmds = rig.browser.commands();
  ASSERT_EQ(methods(cmds), (std::vector<std::string>{"Target.setAutoAttach", "Fetch.enable"}));
  EXPECT_EQ(cmds[0].session, "");
  EXPECT_EQ(base::json::Write(cmds[0].params), R"({"autoAttach":true,"flatten":true,"waitForDebuggerOnStart":false})");
  // The hosts as the page script reads them, each with its subdomains and any
  // port; documents only: a page's own requests never pass through here.
  EXPECT_EQ(cmds[1].session, "");
  EXPECT_EQ(heldHosts(cmds[1]), (std::vector<std::string>{"chat.example.com", "b.example.org"}));
  EXPECT_EQ(base::json::Write(*cmds[1].params.Find("patterns")->items.begin()),
            R"({"urlPattern":"http://chat.example.com/*","resourceType":"Document","requestStage":"Request"})");
  EXPECT_TRUE(rig.log.get().empty());

  // Without a configuration, or with no host watched, nothing is paused.
  for (bool configured : {false, true}) {
    Watching empty;
    Rig none;
    if (configured) none.ic->Configure(empty.source());
    ASSERT_TRUE(none.ic->Install(base::Context::Background().WithTimeout(5s)));
    EXPECT_EQ(methods(none.browser.commands()), std::vector<std::string>{"Target.setAutoAttach"}) << configured;
  }

  // A browser that cannot hold requests is watched as before, with one line said.
  Rig old;
  old.ic->Configure(w.source());
  old.browser.respond([](const Cmd& c) {
    return c.method == "Fetch.enable" ? FakeBrowser::fail(c, -32601, "'Fetch.enable' wasn't found") : FakeBrowser::ok(c);
  });
  ASSERT_TRUE(old.ic->Install(base::Context::Background().WithTimeout(5s)));
  w.set({"other.example.com"});
  old.ic->holdWatched(base::Context::Background());
  EXPECT_EQ(methods(old.browser.commands()),
            (std::vector<std::string>{"Target.setAutoAttach", "Fetch.enable", "Fetch.enable"}));
  auto lines = old.log.get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("tessarydom: new pages' documents cannot be held until their script is "
                                             "registered"));
  EXPECT_THAT(lines[0], ::testing::EndsWith(": cdp error -32601: 'Fetch.enable' wasn't found"));

  rig.browser.respond([](const Cmd& c) { return FakeBrowser::fail(c, -32000, "Not allowed"); });
  auto st = rig.ic->Install(base::Context::Background().WithTimeout(5s));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "cdp error -32000: Not allowed");
  EXPECT_EQ(rig.browser.commands().size(), 3u) << "nothing more once auto-attach failed";
}

// The browser's pause follows the watch list: re-sent when it changes, lifted
// when nothing is watched or more than the bound is, and not sent again for
// the same list.
TEST(Interceptor, ThePauseFollowsTheWatchedHosts) {
  struct Step {
    std::string name;
    std::vector<std::string> watch;
    std::vector<std::string> sent;  // "Fetch.enable host,host" or "Fetch.disable"
    std::vector<std::string> logged;
  };
  const std::string tooMany =
      "tessarydom: the policy watches 3 sites, more than the 2 whose new tabs can be held for their script without "
      "slowing every site's pages, so a tab opened straight onto a watched site may run the site's first scripts "
      "before the page script";
  const Step steps[] = {
      {"nothing watched at first", {}, {}, {}},
      {"a policy arrives", {"a.example.com", "b.example.com"}, {"Fetch.enable a.example.com,b.example.com"}, {}},
      {"the same list", {"a.example.com", "B.example.com "}, {}, {}},
      {"a host fewer", {"b.example.com"}, {"Fetch.enable b.example.com"}, {}},
      {"past the bound", {"a.example.com", "b.example.com", "c.example.com"}, {"Fetch.disable"}, {tooMany}},
      {"still past it", {"a.example.com", "b.example.com", "c.example.com", "d.example.com"}, {}, {}},
      {"at the bound", {"c.example.com", "d.example.com"}, {"Fetch.enable c.example.com,d.example.com"}, {}},
      {"past it again", {"a.example.com", "b.example.com", "c.example.com"}, {"Fetch.disable"}, {tooMany}},
      {"nothing watched, nothing paused already", {}, {}, {}},
      {"one host", {"c.example.com"}, {"Fetch.enable c.example.com"}, {}},
      {"nothing watched", {}, {"Fetch.disable"}, {}},
  };
  Watching w;  // outlives the rig, whose loop reads it
  Rig rig;
  rig.ic->Configure(w.source());
  rig.ic->maxHeldHosts = 2;
  ASSERT_TRUE(rig.ic->Install(base::Context::Background().WithTimeout(5s)));
  size_t seen = rig.browser.commands().size(), logged = 0;
  for (const auto& st : steps) {
    w.set(st.watch);
    rig.ic->holdWatched(base::Context::Background());
    auto cmds = rig.browser.commands();
    std::vector<std::string> sent;
    for (size_t i = seen; i < cmds.size(); i++) {
      EXPECT_EQ(cmds[i].session, "") << st.name;
      sent.push_back(cmds[i].method == "Fetch.enable" ? fmt::format("Fetch.enable {}", fmt::join(heldHosts(cmds[i]), ","))
                                                      : cmds[i].method);
    }
    seen = cmds.size();
    EXPECT_EQ(sent, st.sent) << st.name;
    auto lines = rig.log.get();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + logged, lines.end()), st.logged) << st.name;
    logged = lines.size();
  }
}

// A policy naming more hosts than the page script watches: the hosts past
// the first 200 (counted as the script counts them, repeats and bad entries
// left out) are named once for each such list, however often it is looked at.
TEST(Interceptor, AWatchListCutAtTheBoundIsSaidOnce) {
  auto many = [](int n) {
    std::vector<std::string> out = {"localhost", "H0.example.com "};  // dropped, and a repeat
    for (int i = 0; i < n; i++) out.push_back(fmt::format("h{}.example.com", i));
    return out;
  };
  const auto cut = [](int n) {
    return fmt::format(
        "tessarydom: the policy watches {} sites and the page script only the first 200, so {} are not watched: "
        "their pages are neither held for the script nor gated: h200.example.com, h201.example.com, "
        "h202.example.com, h203.example.com, h204.example.com and {} more",
        200 + n, n, n - 5);
  };
  struct Step {
    std::string name;
    std::vector<std::string> watch;
    std::vector<std::string> logged;
  };
  const Step steps[] = {
      {"250 hosts", many(250), {cut(50)}},
      {"the same 250 again", many(250), {}},
      {"one more", many(251), {cut(51)}},
      {"200 hosts", many(200), {}},
      {"250 again", many(250), {cut(50)}},
  };
  Watching w;  // outlives the rig, whose loop reads it
  Rig rig;
  rig.ic->Configure(w.source());
  ASSERT_TRUE(rig.ic->Install(base::Context::Background().WithTimeout(5s)));
  size_t logged = rig.log.get().size();
  for (const auto& st : steps) {
    w.set(st.watch);
    for (int i = 0; i < 3; i++) rig.ic->holdWatched(base::Context::Background());
    auto lines = rig.log.get();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + logged, lines.end()), st.logged) << st.name;
    logged = lines.size();
  }
  // The 200 watched are the ones held.
  std::vector<std::string> last;
  for (auto& c : rig.browser.commands())
    if (c.method == "Fetch.enable") last = heldHosts(c);
  ASSERT_EQ(last.size(), 200u);
  EXPECT_EQ(last.front(), "h0.example.com");
  EXPECT_EQ(last.back(), "h199.example.com");
}

// Run looks at the watch list every watchEvery, and at once when a page's
// set-up finds it changed.
TEST(Interceptor, RunKeepsThePauseInStepWithTheWatchList) {
  Watching w;  // outlives the rig, whose loop reads it
  Rig rig;
  rig.ic->Configure(w.source());
  rig.ic->watchEvery = 100ms;
  ASSERT_TRUE(rig.ic->Install(base::Context::Background().WithTimeout(5s)));
  rig.run();
  w.set({"chat.example.com"});
  auto enabled = [&](std::string host) {
    return rig.browser.waitFor([&](const std::vector<Cmd>& cs) {
      for (auto& c : cs)
        if (c.method == "Fetch.enable" && heldHosts(c) == std::vector<std::string>{host}) return true;
      return false;
    });
  };
  ASSERT_TRUE(enabled("chat.example.com"));

  Rig slow;
  slow.ic->Configure(w.source());
  slow.ic->watchEvery = 1h;
  ASSERT_TRUE(slow.ic->Install(base::Context::Background().WithTimeout(5s)));
  slow.run();
  w.set({"other.example.com"});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(methods(slow.browser.commands()), (std::vector<std::string>{"Target.setAutoAttach", "Fetch.enable"}))
      << "Install's pause only, until a page is set up";
  slow.browser.attached("P1", "page");
  auto enables = [&] {
    std::vector<std::vector<std::string>> out;
    for (auto& c : slow.browser.commands())
      if (c.method == "Fetch.enable") out.push_back(heldHosts(c));
    return out;
  };
  ASSERT_TRUE(eventually([&] { return enables().size() == 2; }, 5s));
  EXPECT_EQ(enables(), (std::vector<std::vector<std::string>>{{"chat.example.com"}, {"other.example.com"}}));
}

// The browser matches a pattern against the whole address: "*" takes any
// run of characters, "?" one, and a backslash makes the next one literal.
bool globMatch(std::string_view s, std::string_view p) {
  if (p.empty()) return s.empty();
  if (p[0] == '*') {
    for (size_t i = 0; i <= s.size(); i++)
      if (globMatch(s.substr(i), p.substr(1))) return true;
    return false;
  }
  if (p[0] == '\\' && p.size() > 1) return !s.empty() && s[0] == p[1] && globMatch(s.substr(1), p.substr(2));
  return !s.empty() && (p[0] == '?' || s[0] == p[0]) && globMatch(s.substr(1), p.substr(1));
}

TEST(Interceptor, HoldPatternsTakeTheWatchedHostsAndTheirSubdomainsOnly) {
  struct Case {
    std::string url;
    bool held;
  };
  const Case cases[] = {
      {"https://chat.example.com/", true},
      {"http://chat.example.com/c/1?x=1", true},
      {"https://chat.example.com:8443/", true},
      {"https://eu.chat.example.com/", true},
      {"https://a.b.chat.example.com:81/x", true},
      {"https://odd*.example.net/", true},
      {"https://example.com/", false},
      {"https://notchat.example.com/", false},
      {"https://chat.example.com.evil.net/", false},
      {"https://chatXexample.com/", false},
      {"https://oddly.example.net/", false},
      {"https://search.example/?q=chat.example", false},
      {"https://chat.example.community/", false},
      {"ftp://chat.example.com/", false},
      // Look-alikes and addresses that only name the host: the browser
      // matches the address without its fragment.
      {"https://evilchat.example.com/", false},
      {"https://www.chat.example.com.evil.net/", false},
      {"https://a.chat.example.com.evil.net:81/", false},
      {"http://other.example.net/p/nav/x?next=http://chat.example.com/c/1", false},
      {"http://other.example.net/p/nav/x?next=http%3A%2F%2Fwww.chat.example.com%2Fc%2F1", false},
      {"http://other.example.net/r?to=www.chat.example.com&x=1", false},
      {"http://other.example.net/?q=chat.example.com", false},
      {"http://user@other.example.net/", false},
      {"http://chat.example.com@other.example.net/", false},
      {"http://other.example.net/chat.example.com/", false},
      // What no pattern of the browser's can tell from a subdomain: the name
      // of one (or the host after a dot) followed by "/" or ":" in the path,
      // the query or the user part, and the host itself before ":" there.
      {"http://other.example.net/p/nav/x?next=http://www.chat.example.com/c/1", true},
      {"http://other.example.net/www.chat.example.com/x", true},
      {"http://other.example.net/x?u=a.chat.example.com:1", true},
      {"http://www.chat.example.com:pw@other.example.net/", true},
      {"http://chat.example.com:pw@other.example.net/", true},
  };
  auto patterns = base::json::Parse(holdPatterns({"chat.example.com", "odd*.example.net"}));
  ASSERT_TRUE(patterns && patterns->IsArray());
  for (const auto& c : cases) {
    bool held = false;
    for (const auto& p : patterns->items) {
      EXPECT_EQ(p.Find("resourceType")->text, "Document");
      held = held || globMatch(c.url, p.Find("urlPattern")->text);
    }
    EXPECT_EQ(held, c.held) << c.url;
  }
  EXPECT_EQ(holdPatterns({}), "[]");
}

TEST(Interceptor, PagesAndFramesAreSetUpUnderTheirOwnSession) {
  Rig rig;
  Config cfg = DefaultConfig();
  cfg.Watch = {"chat.example.com"};
  std::atomic<int> asked{0};
  rig.ic->Configure([&] {
    asked++;
    return cfg;
  });
  const std::string want = BuildScript(cfg);
  rig.run();
  rig.browser.attached("P1", "page");
  rig.browser.attached("W1", "worker");
  rig.browser.attached("SW1", "service_worker");
  rig.browser.event("Target.attachedToTarget", R"({"sessionId":"X1","targetInfo":"page"})");  // does not decode
  rig.browser.event("Target.attachedToTarget", "[1,2]");
  rig.browser.attached("F1", "iframe");
  ASSERT_TRUE(rig.browser.waitCount(16));
  ASSERT_TRUE(rig.ic->waitIdle(5s));

  // Every target is told to run, though the browser says none is waiting (it
  // says so of a held popup too); a page or frame only once its script is
  // registered, so its first document starts with it.
  const std::vector<std::string> order = {"Target.setAutoAttach", "Runtime.enable", "Page.enable",
                                          "Runtime.addBinding", "Page.addScriptToEvaluateOnNewDocument",
                                          "Runtime.runIfWaitingForDebugger", "Runtime.evaluate"};
  for (std::string target : {"P1", "F1"}) {
    auto cmds = rig.browser.commandsOf(target);
    ASSERT_EQ(methods(cmds), order) << target;
    EXPECT_EQ(base::json::Write(cmds[0].params), R"({"autoAttach":true,"flatten":true,"waitForDebuggerOnStart":false})");
    EXPECT_TRUE(cmds[1].params.IsNull());
    EXPECT_TRUE(cmds[2].params.IsNull());
    EXPECT_EQ(base::json::Write(cmds[3].params), R"({"name":"__qvAsk"})");
    EXPECT_EQ(cmds[4].param("source"), want) << target;
    EXPECT_TRUE(cmds[5].params.IsNull());
    EXPECT_EQ(cmds[6].param("expression"), want) << target;
    ASSERT_NE(cmds[6].params.Find("awaitPromise"), nullptr);
    EXPECT_FALSE(cmds[6].params.Find("awaitPromise")->boolean);
  }
  for (std::string target : {"W1", "SW1"}) {
    EXPECT_EQ(methods(rig.browser.commandsOf(target)), std::vector<std::string>{"Runtime.runIfWaitingForDebugger"})
        << target;
  }
  EXPECT_EQ(rig.browser.commands().size(), 16u);  // nothing for undecodable events
  EXPECT_EQ(asked.load(), 2);                     // one configuration per target
  EXPECT_NE(want.find("chat.example.com"), std::string::npos);
  EXPECT_TRUE(rig.log.get().empty());
}

// Replies to the commands a test names are kept back until it lets them go.
struct Withheld {
  std::mutex mu;
  std::vector<Cmd> kept;
  std::function<bool(const Cmd&)> keep;
  FakeBrowser::Responder responder() {
    return [this](const Cmd& c) {
      std::lock_guard lk(mu);
      if (keep && keep(c)) {
        kept.push_back(c);
        return std::string();
      }
      return FakeBrowser::ok(c);
    };
  }
  void answerAll(FakeBrowser& b) {
    std::vector<Cmd> go;
    {
      std::lock_guard lk(mu);
      go.swap(kept);
      keep = nullptr;
    }
    for (auto& c : go) b.send(FakeBrowser::ok(c));
  }
};

// The position of the first command of method for the request or session
// given, or -1.
int indexOf(const std::vector<Cmd>& cmds, std::string_view method, std::string_view requestId = "",
            std::string_view session = "") {
  for (size_t i = 0; i < cmds.size(); i++) {
    if (cmds[i].method != method) continue;
    if (!requestId.empty() && cmds[i].param("requestId") != requestId) continue;
    if (!session.empty() && cmds[i].session != session) continue;
    return static_cast<int>(i);
  }
  return -1;
}

bool continued(FakeBrowser& b, std::string_view requestId, base::Duration limit = 5s) {
  return b.waitFor([&](const std::vector<Cmd>& c) { return indexOf(c, "Fetch.continueRequest", requestId) >= 0; },
                   limit);
}

TEST(Interceptor, ANewPagesDocumentWaitsForItsScript) {
  Rig rig;
  Withheld w;
  // The page's script registration is slow to be answered.
  w.keep = [](const Cmd& c) { return c.method == "Page.addScriptToEvaluateOnNewDocument"; };
  rig.browser.respond(w.responder());
  rig.run();
  rig.browser.attached("P1", "page");
  ASSERT_TRUE(rig.browser.waitFor(
      [](const std::vector<Cmd>& c) { return indexOf(c, "Page.addScriptToEvaluateOnNewDocument") >= 0; }));
  rig.browser.paused("R1", "T-P1");  // its first document
  // A document of a frame that is no page being set up (a frame inside a page
  // that has its script, or a frame of another site not attached yet) goes at once.
  rig.browser.paused("R2", "F-inside");
  ASSERT_TRUE(continued(rig.browser, "R2"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(indexOf(rig.browser.commands(), "Fetch.continueRequest", "R1"), -1) << "went before the script";
  EXPECT_EQ(rig.ic->held(), 1u);

  w.answerAll(rig.browser);
  ASSERT_TRUE(continued(rig.browser, "R1"));
  ASSERT_TRUE(rig.ic->waitIdle(5s));
  auto cmds = rig.browser.commands();
  EXPECT_EQ(cmds[indexOf(cmds, "Fetch.continueRequest", "R1")].session, "") << "answered where it was paused";
  EXPECT_LT(indexOf(cmds, "Fetch.continueRequest", "R1"), indexOf(cmds, "Runtime.runIfWaitingForDebugger", "", "P1"));
  EXPECT_EQ(rig.ic->held(), 0u);

  // The page set up, its next documents (a reload, a link) are not held.
  auto before = base::Clock::now();
  rig.browser.paused("R3", "T-P1");
  ASSERT_TRUE(continued(rig.browser, "R3"));
  EXPECT_LT(base::Clock::now() - before, 1s);
  EXPECT_EQ(rig.browser.commands().size(), cmds.size() + 1);
  EXPECT_TRUE(rig.log.get().empty());
}

// A tab made blank goes to another renderer for its first document, and
// nothing of its set-up is answered while that document is held: it goes on
// at once, said, never waiting out the bound, whether or not its set-up had
// begun to be answered. A page attached onto a site is held (as ever).
TEST(Interceptor, ABlankTabsDocumentIsNotHeldForItsSetUp) {
  Rig rig;
  rig.ic->holdLimit = 1h;
  Withheld w;
  w.keep = [](const Cmd& c) {
    return c.session == "B1" || c.method == "Page.addScriptToEvaluateOnNewDocument";
  };
  rig.browser.respond(w.responder());
  rig.run();
  const std::string early =
      "tessarydom: a tab made blank went on to a site before the browser would set it up, so the site's first scripts "
      "may run before the page script";
  struct Case {
    std::string session, url, withheld;
  };
  const Case cases[] = {
      {"B1", "about:blank", "everything"},
      {"B2", "", "its script"},
      {"B3", "about:blank", "its script"},
  };
  for (const auto& c : cases) {
    rig.browser.attached(c.session, "page", c.url);
    ASSERT_TRUE(rig.browser.waitFor([&](const std::vector<Cmd>& cmds) {
      return indexOf(cmds, "Page.addScriptToEvaluateOnNewDocument", "", c.session) >= 0 ||
             (c.session == "B1" && indexOf(cmds, "Runtime.enable", "", c.session) >= 0);
    }));
    const std::string id = "R-" + c.session;
    rig.browser.paused(id, "T-" + c.session);
    ASSERT_TRUE(continued(rig.browser, id)) << c.session << " attached at \"" << c.url << "\", " << c.withheld << " withheld";
    EXPECT_EQ(rig.ic->held(), 0u);
    EXPECT_EQ(rig.log.get().back(), early);
  }
  // Onto a site: held until its script is registered.
  const size_t lines = rig.log.get().size();
  rig.browser.attached("P1", "page");
  ASSERT_TRUE(rig.browser.waitFor(
      [](const std::vector<Cmd>& c) { return indexOf(c, "Page.addScriptToEvaluateOnNewDocument", "", "P1") >= 0; }));
  rig.browser.paused("R-P1", "T-P1");
  ASSERT_TRUE(eventually([&] { return rig.ic->held() == 1; }, 5s));
  w.answerAll(rig.browser);
  ASSERT_TRUE(continued(rig.browser, "R-P1"));
  ASSERT_TRUE(rig.ic->waitIdle(5s));
  EXPECT_EQ(rig.log.get().size(), lines);
}

// A paused document is answered as soon as the session reads it, without the
// event loop: here no Run loop is going at all. Only a page still being set up
// holds its documents, and then for holdLimit at most.
TEST(Interceptor, APausedDocumentIsAnsweredWithoutTheEventLoop) {
  {
    Rig rig;
    rig.ic->holdLimit = 1h;  // a document held would not go on in this test
    rig.browser.attached("P1", "page");
    rig.browser.paused("R1", "F-set-up-long-ago");  // a reload, a link, a form post
    ASSERT_TRUE(continued(rig.browser, "R1"));
    EXPECT_EQ(rig.ic->held(), 0u);
    // A page attached a moment ago holds its first document.
    rig.browser.paused("R2", "T-P1");
    ASSERT_TRUE(eventually([&] { return rig.ic->held() == 1; }, 5s));
    // Its set-up, once the loop starts it, lets it go.
    rig.run();
    ASSERT_TRUE(continued(rig.browser, "R2"));
  }
  // With no loop to start its set-up, the page's document waits only until
  // the bound.
  Rig rig;
  rig.ic->holdLimit = 300ms;
  rig.browser.attached("P1", "page");
  rig.browser.paused("R2", "T-P1");
  ASSERT_TRUE(eventually([&] { return rig.ic->held() == 1; }, 5s));
  ASSERT_TRUE(continued(rig.browser, "R2"));
  EXPECT_EQ(rig.log.get(), std::vector<std::string>{"tessarydom: a new page's document went on before its script "
                                                    "was registered, after 300 ms"});
  EXPECT_TRUE(rig.browser.commandsOf("P1").empty()) << "nothing set it up";
}

// The loop that owned the interceptor and its session may end while the
// session's reader is in a hook: the reader then holds both last, and letting
// go of them must not end the session on the reader itself (whose end waits
// for the reader).
TEST(Interceptor, TheReaderMayBeTheLastToLetGo) {
  FakeBrowser browser;
  auto session = browser.attach();
  ASSERT_TRUE(session);
  auto ic = NewInterceptor(session, std::make_shared<FakeDecider>());
  std::mutex mu;
  std::condition_variable cv;
  bool inHook = false, go = false;
  // A held document's bound is started from the reader's hook; here that
  // start waits until the owner has let go, and the bound never runs.
  ic->spawn = [&](std::function<void()> fn) {
    std::unique_lock lk(mu);
    inHook = true;
    cv.notify_all();
    cv.wait(lk, [&] { return go; });
    fn = nullptr;
  };
  browser.attached("P1", "page");  // marked as being set up on the reader
  browser.paused("R1", "T-P1");
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return inHook; }));
  }
  std::weak_ptr<Session> gone = session;
  session->Close();
  ic.reset();
  session.reset();
  {
    std::lock_guard lk(mu);
    go = true;
  }
  cv.notify_all();
  EXPECT_TRUE(eventually([&] { return gone.expired(); }));
  std::this_thread::sleep_for(100ms);  // the session's end joins its reader
}

// An event the full queue drops still has what it asked of us settled: a
// paused document goes on, and a page that will not be set up holds nothing
// and is let run.
TEST(Interceptor, WhatTheFullEventQueueDropsIsSettled) {
  Rig rig;
  rig.ic->holdLimit = 1h;  // a document held would not go on in this test
  // Nothing takes events: the queue fills.
  for (size_t i = 0; i < Session::EventQueue::kCapacity; i++) rig.browser.event("Runtime.consoleAPICalled", "{}", "S");
  ASSERT_TRUE(eventually([&] { return rig.session->Events.Size() == Session::EventQueue::kCapacity; }));
  rig.browser.attached("P1", "page");
  ASSERT_TRUE(rig.browser.waitFor(
      [](const std::vector<Cmd>& c) { return indexOf(c, "Runtime.runIfWaitingForDebugger", "", "P1") >= 0; }));
  rig.browser.paused("R1", "T-P1");
  ASSERT_TRUE(continued(rig.browser, "R1")) << "not held for a set-up that never comes";
  EXPECT_EQ(rig.ic->held(), 0u);
  EXPECT_TRUE(rig.log.get().empty());
}

// Whatever goes wrong, a held document goes on: the browser would otherwise
// show a page that never loads.
TEST(Interceptor, AHeldDocumentAlwaysGoesOn) {
  struct Case {
    std::string name;
    std::function<bool(const Cmd&)> keep;         // replies never given
    std::function<void(Rig&)> then;               // after the document paused
    base::Duration atLeast, within;
    std::vector<std::string> logged;              // prefixes
  };
  const auto never = [](const Cmd& c) { return c.method == "Runtime.addBinding"; };
  const Case cases[] = {
      {"the set-up never answers", never, [](Rig&) {}, 400ms, 2s,
       {"tessarydom: a new page's document went on before its script was registered, after 400 ms"}},
      {"the page goes away", never,
       [](Rig& r) { r.browser.event("Target.detachedFromTarget", R"({"sessionId":"P1","targetId":"T-P1"})"); }, 0ms,
       300ms, {}},
      {"the binding cannot be added", nullptr, [](Rig&) {}, 0ms, 300ms,
       {"tessarydom: could not add the binding to a page: "}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.ic->holdLimit = 400ms;
    Withheld w;
    w.keep = c.keep;
    auto keepOrFail = w.responder();
    rig.browser.respond([&](const Cmd& cmd) {
      if (c.name == "the binding cannot be added" && cmd.method == "Runtime.addBinding") {
        std::this_thread::sleep_for(150ms);  // the document pauses first
        return FakeBrowser::fail(cmd, -32000, "boom");
      }
      return keepOrFail(cmd);
    });
    rig.run();
    rig.browser.attached("P1", "page");
    ASSERT_TRUE(rig.browser.waitFor(
        [](const std::vector<Cmd>& cs) { return indexOf(cs, "Runtime.addBinding") >= 0; }));
    auto start = base::Clock::now();
    rig.browser.paused("R1", "T-P1");
    c.then(rig);
    ASSERT_TRUE(continued(rig.browser, "R1")) << c.name;
    auto took = base::Clock::now() - start;
    EXPECT_GE(took, c.atLeast) << c.name;
    EXPECT_LT(took, c.within) << c.name;
    EXPECT_EQ(rig.ic->held(), 0u) << c.name;
    auto lines = rig.log.get();
    ASSERT_EQ(lines.size(), c.logged.size()) << c.name;
    for (size_t i = 0; i < lines.size(); i++) EXPECT_THAT(lines[i], ::testing::StartsWith(c.logged[i])) << c.name;
    // Let the set-up finish so the rig can end: it sends nothing more for R1.
    w.answerAll(rig.browser);
    ASSERT_TRUE(rig.ic->waitIdle(5s));
    int n = 0;
    for (auto& cmd : rig.browser.commands()) n += cmd.method == "Fetch.continueRequest";
    EXPECT_EQ(n, 1) << c.name << ": let go once";
  }
}

TEST(Interceptor, WithoutAConfigurationTheDefaultScriptIsUsed) {
  Rig rig;
  EXPECT_EQ(rig.ic->script(), defaultScript());
  rig.ic->setUpTarget(base::Context::Background(), "P");
  auto cmds = rig.browser.commandsOf("P");
  ASSERT_EQ(cmds.size(), 7u);
  EXPECT_EQ(cmds[4].param("source"), defaultScript());
}

TEST(Interceptor, SetUpFailures) {
  struct Case {
    std::string failing;
    std::vector<std::string> sent;  // after the failing command, what else went out
    std::string logged;
  };
  const std::vector<std::string> all = {"Target.setAutoAttach",
                                        "Runtime.enable",
                                        "Page.enable",
                                        "Runtime.addBinding",
                                        "Page.addScriptToEvaluateOnNewDocument",
                                        "Runtime.runIfWaitingForDebugger",
                                        "Runtime.evaluate"};
  // A target that cannot be hooked is still let run: a held popup would
  // otherwise freeze its opener for good.
  const Case cases[] = {
      {"Target.setAutoAttach", all, ""},
      {"Runtime.enable", all, ""},
      {"Page.enable", all, ""},
      {"Runtime.runIfWaitingForDebugger", all, ""},
      {"Runtime.evaluate", all, ""},
      {"Runtime.addBinding",
       {"Target.setAutoAttach", "Runtime.enable", "Page.enable", "Runtime.addBinding",
        "Runtime.runIfWaitingForDebugger"},
       "tessarydom: could not add the binding to a page: cdp error -32000: boom"},
      {"Page.addScriptToEvaluateOnNewDocument",
       {"Target.setAutoAttach", "Runtime.enable", "Page.enable", "Runtime.addBinding",
        "Page.addScriptToEvaluateOnNewDocument", "Runtime.runIfWaitingForDebugger"},
       "tessarydom: could not install the script in a page: cdp error -32000: boom"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.browser.respond([&](const Cmd& cmd) {
      return cmd.method == c.failing ? FakeBrowser::fail(cmd, -32000, "boom") : FakeBrowser::ok(cmd);
    });
    rig.ic->setUpTarget(base::Context::Background(), "S");
    EXPECT_EQ(methods(rig.browser.commands()), c.sent) << c.failing;
    auto lines = rig.log.get();
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty()) << c.failing << ": " << lines[0];
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.logged}) << c.failing;
    }
  }
}

TEST(Interceptor, AsksAreDecidedAndAnsweredInTheAskingFrame) {
  struct Case {
    std::string name;
    std::string session;
    int64_t context;
    std::string payload;
    Verdict verdict;
    std::string expression;        // empty: nothing is evaluated
    std::optional<int64_t> contextId;
  };
  Verdict empty;
  Verdict block;
  block.Effect = "block";
  block.Message = "Card numbers </script> & more";
  block.Found = {"card"};
  const Case cases[] = {
      {"empty effect becomes allow", "S1", 12, askJSON(7, "paste"), empty, R"(window.__qvVerdict(7,{"effect":"allow"}))",
       12},
      {"default context", "S2", 0, askJSON(3, "type"), empty, R"(window.__qvVerdict(3,{"effect":"allow"}))",
       std::nullopt},
      {"escaped for a script", "S1", 5, askJSON(41, "paste"), block,
       R"(window.__qvVerdict(41,{"effect":"block","message":"Card numbers \u003c/script\u003e \u0026 more","found":["card"]}))",
       5},
      {"member names in any case", "S1", 9, R"({"ID":8,"Kind":"send","TEXT":"x","fid":"dropped"})", empty,
       R"(window.__qvVerdict(8,{"effect":"allow"}))", 9},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.decider->fn = [&](const base::Context&, const Ask&) { return c.verdict; };
    rig.run();
    rig.browser.bindingCalled(c.session, c.context, c.payload);
    ASSERT_TRUE(rig.browser.waitCount(1)) << c.name;
    ASSERT_TRUE(rig.ic->waitIdle(5s));
    auto seen = rig.decider->seen();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].ask.SessionID, c.session) << c.name;
    EXPECT_EQ(seen[0].ask.ContextID, c.context) << c.name;
    auto cmds = rig.browser.commands();
    ASSERT_EQ(cmds.size(), 1u) << c.name;
    EXPECT_EQ(cmds[0].method, "Runtime.evaluate");
    EXPECT_EQ(cmds[0].session, c.session) << c.name;
    EXPECT_EQ(cmds[0].param("expression"), c.expression) << c.name;
    EXPECT_EQ(cmds[0].intParam("contextId"), c.contextId) << c.name;
    ASSERT_NE(cmds[0].params.Find("awaitPromise"), nullptr);
    EXPECT_FALSE(cmds[0].params.Find("awaitPromise")->boolean);
    EXPECT_TRUE(rig.log.get().empty()) << c.name;
  }
}

TEST(Interceptor, NotesAndUnreadableCallsAreNeverAnswered) {
  Rig rig;
  rig.decider->fn = [](const base::Context&, const Ask&) {
    Verdict v;
    v.Effect = "block";
    return v;
  };
  rig.run();
  rig.browser.bindingCalled("S", 4, askJSON(0, "copy"));                // a note: decided, not answered
  rig.browser.bindingCalled("S", 4, "{not json");                       // not an ask: nothing
  rig.browser.bindingCalled("S", 4, askJSON(2, "paste"), "__other");    // another binding: nothing
  rig.browser.event("Runtime.bindingCalled", R"({"name":"__qvAsk","payload":7})", "S");  // does not decode
  rig.browser.event("Runtime.consoleAPICalled", R"({"type":"log"})", "S");
  ASSERT_TRUE(rig.decider->waitCount(1));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(rig.ic->waitIdle(5s));
  auto seen = rig.decider->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ask.Kind, "copy");
  EXPECT_GT(seen[0].budget, 4500ms);
  EXPECT_LE(seen[0].budget, 5s);
  EXPECT_TRUE(rig.browser.commands().empty());
}

TEST(Interceptor, EachKindIsDecidedWithinItsBudget) {
  struct Case {
    std::string kind;
    base::Duration budget;
  };
  const Case cases[] = {{"xfer-seal", 26s}, {"alive", 200ms}, {"xfer-part", 2s}, {"paste", 1200ms}};
  Rig rig;
  rig.run();
  int64_t id = 1;
  for (const auto& c : cases) rig.browser.bindingCalled("S", 1, askJSON(id++, c.kind));
  ASSERT_TRUE(rig.decider->waitCount(std::size(cases)));
  ASSERT_TRUE(rig.ic->waitIdle(5s));
  for (const auto& s : rig.decider->seen()) {
    for (const auto& c : cases) {
      if (c.kind != s.ask.Kind) continue;
      EXPECT_LE(s.budget, c.budget) << c.kind;
      EXPECT_GT(s.budget, c.budget - 150ms) << c.kind;
    }
  }
}

TEST(Interceptor, DeliveryFailuresAreLogged) {
  struct Case {
    std::string name;
    std::string kind;
    base::Duration decideFor;
    std::function<std::string(const Cmd&)> reply;
    std::string logged;
  };
  const Case cases[] = {
      // Late: still written, but the wait for the browser's reply ends at once.
      {"decision overran its budget", "alive", 300ms, [](const Cmd&) { return std::string(); },
       "tessarydom: a verdict could not be delivered: context deadline exceeded"},
      {"the frame is gone", "paste", 0ms,
       [](const Cmd& c) { return FakeBrowser::fail(c, -32000, "Cannot find context with specified id"); },
       "tessarydom: a verdict could not be delivered: cdp error -32000: Cannot find context with specified id"},
      {"the page threw", "paste", 0ms,
       [](const Cmd& c) {
         return FakeBrowser::ok(
             c, R"({"result":{"type":"object","subtype":"error","className":"TypeError"},)"
                R"("exceptionDetails":{"exceptionId":1,"text":"Uncaught","lineNumber":0,"columnNumber":7,)"
                R"("exception":{"type":"object","subtype":"error","className":"TypeError",)"
                R"("description":"TypeError: window.__qvVerdict is not a function\n    at <anonymous>:1:8"}}})");
       },
       "tessarydom: a verdict could not be delivered: the page threw an exception while taking it: "
       "TypeError: window.__qvVerdict is not a function"},
      {"the page threw a bare value", "paste", 0ms,
       [](const Cmd& c) {
         return FakeBrowser::ok(c, R"({"result":{"type":"string","value":"no"},)"
                                   R"("exceptionDetails":{"text":"Uncaught","exception":{"type":"string","value":"no"}}})");
       },
       "tessarydom: a verdict could not be delivered: the page threw an exception while taking it: no"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.decider->fn = [&](const base::Context&, const Ask&) {
      std::this_thread::sleep_for(c.decideFor);
      return Verdict{};
    };
    rig.browser.respond(c.reply);
    rig.run();
    auto start = base::Clock::now();
    rig.browser.bindingCalled("S", 3, askJSON(1, c.kind));
    ASSERT_TRUE(rig.browser.waitCount(1)) << c.name;
    ASSERT_TRUE(rig.ic->waitIdle(5s));
    EXPECT_LT(base::Clock::now() - start, c.decideFor + 1s) << c.name;
    EXPECT_EQ(rig.browser.commands()[0].param("expression"), R"(window.__qvVerdict(1,{"effect":"allow"}))");
    EXPECT_EQ(rig.log.get(), std::vector<std::string>{c.logged}) << c.name;
  }
}

TEST(Interceptor, PageExceptionText) {
  struct Case {
    std::string result;
    std::string want;
  };
  const Case cases[] = {
      {R"({"result":{"type":"undefined"}})", ""},
      {R"({"result":{"type":"undefined"},"exceptionDetails":null})", ""},
      {"", ""},
      {R"({"exceptionDetails":{"text":"Uncaught"}})", "the page threw an exception while taking it: Uncaught"},
      {R"({"exceptionDetails":{}})", "the page threw an exception while taking it"},
      {R"({"exceptionDetails":{"exception":{"description":"Error: a\u0007b\r\nsecond line"}}})",
       "the page threw an exception while taking it: Error: a b"},
      {R"({"exceptionDetails":{"exception":{"description":")" + std::string(300, 'x') + R"("}}})",
       "the page threw an exception while taking it: " + std::string(200, 'x') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(pageException(c.result), c.want) << c.result;
}

// A decider that holds every decision until it is let go: all at once, or
// one at a time.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int passes = 0;
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open || passes > 0; });
    if (!open) passes--;
  }
  void release() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
  void letOne() {
    {
      std::lock_guard lk(mu);
      passes++;
    }
    cv.notify_one();
  }
};

TEST(Interceptor, AtMost64AsksAreDecidedAtOnceAndTheRestWaitInOrder) {
  Rig rig;
  Gate gate;
  rig.decider->fn = [&](const base::Context&, const Ask&) {
    gate.wait();
    Verdict v;
    v.Effect = "block";
    return v;
  };
  rig.run();
  // 63 questions and one note fill the table (seals: a long budget, so the
  // answers are still waited for when the decisions are let go).
  for (int i = 1; i <= 63; i++) rig.browser.bindingCalled("S", 2, askJSON(i, "xfer-seal"));
  rig.browser.bindingCalled("S", 2, askJSON(0, "copy"));
  ASSERT_TRUE(rig.decider->waitCount(64));
  EXPECT_EQ(rig.ic->deciding(), 64);
  // Further asks wait for a thread: nothing is answered before they are decided.
  rig.browser.bindingCalled("S", 2, askJSON(65, "xfer-seal", "first waiting"));
  rig.browser.bindingCalled("S", 2, askJSON(0, "send", "a note waiting"));
  rig.browser.bindingCalled("S", 2, askJSON(66, "xfer-seal", "last waiting"));
  ASSERT_TRUE(eventually([&] { return rig.ic->queued() == 3; }));
  EXPECT_TRUE(rig.browser.commands().empty());
  EXPECT_EQ(rig.decider->seen().size(), 64u);

  // Each decision let go frees one thread, which takes the longest-waiting ask:
  // let them go one at a time so the order they are taken in shows.
  for (size_t n = 65; n <= 67; n++) {
    gate.letOne();
    ASSERT_TRUE(rig.decider->waitCount(n));
  }
  gate.release();
  ASSERT_TRUE(rig.browser.waitCount(63 + 2));
  ASSERT_TRUE(rig.ic->waitIdle(5s));
  EXPECT_EQ(rig.ic->deciding(), 0);
  EXPECT_EQ(rig.ic->queued(), 0u);
  auto seen = rig.decider->seen();
  ASSERT_EQ(seen.size(), 67u) << "every ask decided, the note too";
  // Served in order of arrival, each with its own session and context.
  EXPECT_EQ(seen[64].ask.Text, "first waiting");
  EXPECT_EQ(seen[65].ask.Text, "a note waiting");
  EXPECT_EQ(seen[66].ask.Text, "last waiting");
  EXPECT_EQ(seen[66].ask.SessionID, "S");
  EXPECT_EQ(seen[66].ask.ContextID, 2);
  std::set<std::string> answered;
  for (auto& c : rig.browser.commands()) answered.insert(c.param("expression"));
  for (int i : {1, 63, 65, 66})
    EXPECT_TRUE(answered.count(fmt::format(R"(window.__qvVerdict({},{{"effect":"block"}}))", i))) << i;
  EXPECT_EQ(rig.ic->undecided(), 0u);
  EXPECT_TRUE(rig.log.get().empty());
}

TEST(Interceptor, AQuestionWaitingForAThreadKeepsTheBudgetFromItsArrival) {
  Rig rig;
  Gate gate;
  rig.decider->fn = [&](const base::Context&, const Ask& a) {
    if (a.Kind == "xfer-seal") gate.wait();
    return Verdict{};
  };
  rig.run();
  for (int i = 1; i <= 64; i++) rig.browser.bindingCalled("S", 1, askJSON(i, "xfer-seal"));
  ASSERT_TRUE(rig.decider->waitCount(64));
  rig.browser.bindingCalled("S", 1, askJSON(65, "paste"));
  ASSERT_TRUE(eventually([&] { return rig.ic->queued() == 1; }));
  std::this_thread::sleep_for(400ms);
  gate.release();
  ASSERT_TRUE(rig.decider->waitCount(65));
  ASSERT_TRUE(rig.ic->waitIdle(5s));
  auto seen = rig.decider->seen();
  EXPECT_EQ(seen[64].ask.Kind, "paste");
  EXPECT_LE(seen[64].budget, 1200ms - 400ms) << "the wait counts against the paste's budget";
}

// A card paste that waited behind 64 slow seals until its page gave up is
// decided with its deadline already passed (the decider records it as let
// through) and is not answered: the page went on long ago.
TEST(Interceptor, AQuestionPastItsDeadlineIsDecidedForTheRecordOnly) {
  Rig rig;
  Gate gate;
  std::atomic<bool> lateAtEntry{false};
  rig.decider->fn = [&](const base::Context& ctx, const Ask& a) {
    if (a.Kind == "xfer-seal") gate.wait();
    if (a.Kind == "paste") lateAtEntry = ctx.Done();
    Verdict v;
    v.Effect = a.Kind == "paste" ? "block" : "allow";
    return v;
  };
  rig.run();
  for (int i = 1; i <= 64; i++) rig.browser.bindingCalled("S", 1, askJSON(i, "xfer-seal"));
  ASSERT_TRUE(rig.decider->waitCount(64));
  rig.browser.bindingCalled("S", 1, askJSON(65, "paste"));
  ASSERT_TRUE(eventually([&] { return rig.ic->queued() == 1; }));
  // Past the paste's 1.2 s budget before any thread comes free.
  std::this_thread::sleep_for(1300ms);
  gate.release();
  ASSERT_TRUE(rig.decider->waitCount(65));
  ASSERT_TRUE(rig.browser.waitCount(64));
  ASSERT_TRUE(rig.ic->waitIdle(5s));
  EXPECT_TRUE(lateAtEntry.load());
  for (auto& c : rig.browser.commands())
    EXPECT_EQ(c.param("expression").find("window.__qvVerdict(65,"), std::string::npos) << "the late paste is not answered";
  EXPECT_EQ(rig.ic->undecided(), 0u);
}

TEST(Interceptor, WhatAFullQueueCannotHoldIsLetThroughCountedAndLogged) {
  Rig rig;
  Gate gate;
  rig.decider->fn = [&](const base::Context&, const Ask&) {
    gate.wait();
    return Verdict{};
  };
  rig.run();
  const int held = Interceptor::kMaxDecisions + static_cast<int>(Interceptor::kMaxQueued);
  for (int i = 1; i <= held; i++) rig.browser.bindingCalled("S", 3, askJSON(i, "xfer-seal", "x"));
  ASSERT_TRUE(eventually([&] { return rig.ic->queued() == Interceptor::kMaxQueued; }));
  rig.browser.bindingCalled("S", 3, askJSON(held + 1, "paste"));
  rig.browser.bindingCalled("S", 3, askJSON(0, "copy"));
  ASSERT_TRUE(rig.browser.waitCount(1));
  auto cmds = rig.browser.commands();
  EXPECT_EQ(cmds[0].param("expression"), fmt::format(R"(window.__qvVerdict({},{{"effect":"allow"}}))", held + 1));
  ASSERT_TRUE(eventually([&] { return rig.ic->undecided() == 2; }));

  gate.release();
  ASSERT_TRUE(rig.decider->waitCount(static_cast<size_t>(held)));
  ASSERT_TRUE(rig.ic->waitIdle(10s));
  EXPECT_EQ(rig.decider->seen().size(), static_cast<size_t>(held)) << "every ask the queue took was decided";
  auto lines = rig.log.get();
  ASSERT_FALSE(lines.empty());
  std::string all;
  for (auto& l : lines) all += l + "\n";
  EXPECT_THAT(all, ::testing::HasSubstr("ask(s) from pages were let through without a decision"));
  EXPECT_THAT(lines.back(), ::testing::HasSubstr("(2 in all on this browser connection)"));
}

TEST(Interceptor, AThreadThatCannotStartIsLoggedAndTheAskLetThrough) {
  Rig rig;
  rig.ic->spawn = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
  };
  rig.run();
  rig.browser.bindingCalled("S", 6, askJSON(4, "paste"));
  rig.browser.attached("P", "page");
  ASSERT_TRUE(rig.browser.waitCount(2));
  for (int i = 0; i < 200 && rig.log.get().size() < 3; i++) std::this_thread::sleep_for(10ms);
  auto cmds = rig.browser.commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].param("expression"), R"(window.__qvVerdict(4,{"effect":"allow"}))");
  EXPECT_EQ(cmds[0].session, "S");
  // The page that could not be set up is not left held.
  EXPECT_EQ(cmds[1].method, "Runtime.runIfWaitingForDebugger");
  EXPECT_EQ(cmds[1].session, "P");
  EXPECT_EQ(rig.ic->deciding(), 0);
  EXPECT_TRUE(rig.decider->seen().empty());
  auto lines = rig.log.get();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(base::HasPrefix(lines[0], "tessarydom: a decision could not start: thread: ")) << lines[0];
  EXPECT_EQ(lines[1],
            "tessarydom: 1 ask(s) from pages were let through without a decision, because 0 were already waiting for "
            "one or no thread could be started (1 in all on this browser connection)");
  EXPECT_TRUE(base::HasPrefix(lines[2], "tessarydom: a page could not be set up: thread: ")) << lines[2];
  EXPECT_EQ(rig.ic->undecided(), 1u);
  // Nor are its documents held for a set-up that never started.
  rig.browser.paused("R1", "T-P");
  ASSERT_TRUE(continued(rig.browser, "R1", 2s));
  EXPECT_EQ(rig.ic->held(), 0u);
}

TEST(Interceptor, RunEndsWithTheSessionOrTheCancellation) {
  {
    Rig rig;
    rig.run();
    rig.browser.hangUp();  // the browser quits; the cancellation has not ended
    rig.runner.join();
    EXPECT_TRUE(rig.session->Done());
  }
  {
    Rig rig;
    rig.run();
    std::this_thread::sleep_for(50ms);
    rig.ctx.Cancel();
    rig.runner.join();
    EXPECT_FALSE(rig.session->Done());
  }
}

TEST(Interceptor, AsksInFlightWhenTheBrowserQuitsFailQuietlyEnough) {
  Rig rig;
  std::atomic<bool> go{false};
  rig.decider->fn = [&](const base::Context&, const Ask&) {
    while (!go) std::this_thread::sleep_for(5ms);
    return Verdict{};
  };
  rig.run();
  rig.browser.bindingCalled("S", 1, askJSON(1, "xfer-seal"));
  ASSERT_TRUE(rig.decider->waitCount(1));
  rig.browser.hangUp();
  rig.runner.join();
  go = true;
  ASSERT_TRUE(rig.ic->waitIdle(5s));
  auto lines = rig.log.get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(base::HasPrefix(lines[0], "tessarydom: a verdict could not be delivered: ")) << lines[0];
}

}  // namespace
}  // namespace tessarydom
