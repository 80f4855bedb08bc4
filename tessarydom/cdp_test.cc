/*
 * Tests the DevTools layer at four levels. The first is the JSON forms of commands, replies and
 * events. The second is Discover against a one-connection HTTP server that plays back a scripted
 * answer. The third is Session against a FakeBrowser that completes the WebSocket handshake and
 * then lets the test read and write frames by hand. The last runs against a real headless
 * Chromium, when one is installed. In the session tests each sender runs on an Async thread, and
 * the test reads the written command off the socket before it answers, so reply matching,
 * cancellation and the session's end happen in a known order. Every server binds an ephemeral
 * loopback port.
 */
#include "tessarydom/cdp.h"
#include "tessarydom/wstest.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/net.h"
#include "base/text.h"

// Declared so Chromium::Start can copy the test's own environment, since posix_spawn takes an
// explicit envp.
extern char** environ;

namespace tessarydom {
namespace {

using namespace std::chrono_literals;

// ---- JSON forms ----

TEST(CdpJSON, CommandsAreWrittenInMemberOrder) {
  // A command paired with the exact text encodeCommand must produce for it.
  struct Case {
    Command cmd;
    std::string want;
  };
  const Case cases[] = {
      {{7, "Target.getTargets", {}, ""}, R"({"id":7,"method":"Target.getTargets"})"},
      {{1, "Target.setAutoAttach", {{"waitForDebuggerOnStart", false}, {"autoAttach", true}, {"flatten", true}}, ""},
       R"({"id":1,"method":"Target.setAutoAttach","params":{"autoAttach":true,"flatten":true,"waitForDebuggerOnStart":false}})"},
      {{2, "Runtime.evaluate", {{"expression", "a<b && c>d"}, {"contextId", 12}}, "S1"},
       R"({"id":2,"method":"Runtime.evaluate","params":{"contextId":12,"expression":"a\u003cb \u0026\u0026 c\u003ed"},"sessionId":"S1"})"},
      {{3, "Fetch.enable", {{"patterns", RawJSON{R"([{"urlPattern":"*"}])"}}}, ""},
       R"({"id":3,"method":"Fetch.enable","params":{"patterns":[{"urlPattern":"*"}]}})"},
  };
  // The comparison is byte for byte, so member order (id, method, params, sessionId) is part of
  // what is checked.
  for (const auto& c : cases) EXPECT_EQ(encodeCommand(c.cmd), c.want);
}

TEST(CdpJSON, Messages) {
  auto reply = decodeMessage(R"({"id":3,"result":{"targetId":"T"},"sessionId":"S"})");
  ASSERT_TRUE(reply) << reply.error().What();
  EXPECT_EQ(reply->ID, 3);
  // The result stays raw JSON text cut from the message; it is not parsed into a value.
  EXPECT_EQ(reply->Result, R"({"targetId":"T"})");
  EXPECT_EQ(reply->SessionID, "S");
  EXPECT_FALSE(reply->Error);

  // Member names match without regard to case: "METHOD" and "Params" still fill Method and Params.
  auto event = decodeMessage(R"({"METHOD":"Target.targetCreated","Params":{"targetInfo":{"type":"page"}}})");
  ASSERT_TRUE(event) << event.error().What();
  EXPECT_EQ(event->ID, 0);
  EXPECT_EQ(event->Method, "Target.targetCreated");
  EXPECT_EQ(event->Params, R"({"targetInfo":{"type":"page"}})");
  // An event carries no result, so Result stays empty.
  EXPECT_EQ(event->Result, "");

  auto err = decodeMessage(R"({"id":4,"error":{"code":-32601,"message":"'Foo.bar' wasn't found"}})");
  ASSERT_TRUE(err && err->Error);
  // Text() renders the code and message as "cdp error <code>: <message>".
  EXPECT_EQ(err->Error->Text(), "cdp error -32601: 'Foo.bar' wasn't found");

  // Rejected, in order: empty text, non-JSON, a top-level array, an id given as a string, a
  // fractional id, an error that is not an object, an error code that is not a number, and a
  // method that is not a string.
  for (std::string bad : {"", "<html>", "[1]", R"({"id":"3"})", R"({"id":1.5})", R"({"id":1,"error":"x"})",
                          R"({"id":1,"error":{"code":"x"}})", R"({"method":7})"}) {
    EXPECT_FALSE(decodeMessage(bad)) << bad;
  }
}

// ---- a one-connection HTTP server for discovery ----

struct HTTPServer {
  // Port 0 lets the kernel pick a free port, which ListenerPort reads back for the client.
  std::unique_ptr<base::Listener> l;
  int port = 0;
  // The request head up to and including its blank line. The thread finishes reading it before it
  // writes the answer, so it is complete once the client has that answer.
  std::string request;
  std::thread t;

  // Answers the first connection with answer (unless empty) and hangs up, or
  // holds it open for hold first.
  explicit HTTPServer(std::string answer, base::Duration hold = {}) {
    auto lr = base::ListenTCP("127.0.0.1", 0);
    EXPECT_TRUE(lr);
    l = std::move(*lr);
    port = base::ListenerPort(*l);
    // The thread accepts one connection and reads the request head. It sleeps for hold if one is
    // given, then writes the answer. When the lambda returns, the accepted connection goes out of
    // scope, which the "no framing" case needs to see the body end.
    t = std::thread([this, answer = std::move(answer), hold] {
      auto c = l->Accept();
      if (!c) return;
      char ch;
      while (!base::HasSuffix(request, "\r\n\r\n") && (*c)->ReadFull(&ch, 1)) request.push_back(ch);
      // With a hold longer than the client's limit, the answer arrives too late, which exercises
      // Discover's timeout.
      if (hold > base::Duration::zero()) std::this_thread::sleep_for(hold);
      if (!answer.empty()) (void)(*c)->WriteAll(answer);
    });
  }
  ~HTTPServer() {
    // Joins before closing: the thread uses l and request through this, so both must outlive it.
    t.join();
    l->Close();
  }
};

std::string httpAnswer(std::string status, std::string body, std::string extra = "") {
  // Content-Length comes from the body's size. The extra header lines go before the blank line and
  // must end in CRLF themselves.
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}\r\n{}", status,
                     body.size(), extra, body);
}

int closedPort() {
  // Binds and at once closes, giving a port with nobody listening, so a connect to it is refused.
  auto l = base::ListenTCP("127.0.0.1", 0);
  int port = base::ListenerPort(**l);
  (*l)->Close();
  return port;
}

TEST(CdpDiscover, Answers) {
  const std::string url = "ws://127.0.0.1:9222/devtools/browser/b0b";
  const std::string notBrowser = "127.0.0.1:{} answered something that is not a browser";
  const std::string noSocket = "the browser answered without a debugging socket";
  const std::string noBrowser = "no browser is listening for DevTools on 127.0.0.1:{}";
  struct Case {
    std::string name;
    std::string answer;
    std::string err;  // "{}" stands for the port; empty: accepted with url
    std::string url = "ws://127.0.0.1:9222/devtools/browser/b0b";
  };
  // The same body is sent split into two chunks and also as the plain body of the framing and
  // interim-answer cases.
  std::string chunked = R"({"Browser":"Chrome/1","webSocketDebuggerUrl":")" + url + "\"}";
  const Case cases[] = {
      {"browser", httpAnswer("200 OK", R"({"Browser":"Chrome/1","webSocketDebuggerUrl":")" + url + "\"}"), ""},
      {"status is not looked at", httpAnswer("404 Not Found", R"({"webSocketDebuggerUrl":")" + url + "\"}"), ""},
      {"capital letters", httpAnswer("200 OK", R"({"WEBSOCKETDEBUGGERURL":")" + url + "\"}"), ""},
      {"untrimmed url kept", httpAnswer("200 OK", R"({"webSocketDebuggerUrl":" )" + url + "\"}"), "", " " + url},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}\r\n", 10) +
                      chunked.substr(0, 10) + "\r\n" + fmt::format("{:X}\r\n", chunked.size() - 10) +
                      chunked.substr(10) + "\r\n0\r\n\r\n",
       ""},
      {"no framing, ends with the connection", "HTTP/1.0 200 OK\r\n\r\n" + chunked, ""},
      {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\n" + httpAnswer("200 OK", chunked), ""},
      {"html", httpAnswer("200 OK", "<html><body>hello</body></html>"), notBrowser},
      {"wrong member type", httpAnswer("200 OK", R"({"webSocketDebuggerUrl":5})"), notBrowser},
      {"an array", httpAnswer("200 OK", R"([{"webSocketDebuggerUrl":"ws://127.0.0.1:1/"}])"), notBrowser},
      {"cut at 1 MiB",
       httpAnswer("200 OK", R"({"Browser":")" + std::string(1 << 20, 'x') + R"(","webSocketDebuggerUrl":")" + url +
                                "\"}"),
       notBrowser},
      {"no url", httpAnswer("200 OK", R"({"Browser":"Chrome/1"})"), noSocket},
      {"blank url", httpAnswer("200 OK", R"({"webSocketDebuggerUrl":"   "})"), noSocket},
      {"not http", "SSH-2.0-OpenSSH_9.2\r\n", noBrowser},
      {"silent hang-up", "", noBrowser},
      {"another host",
       httpAnswer("200 OK", R"({"webSocketDebuggerUrl":"ws://192.0.2.7:9222/devtools/browser/x"})"),
       R"(the browser's debugging socket "ws://192.0.2.7:9222/devtools/browser/x" is not on this machine)"},
      {"a look-alike host",
       httpAnswer("200 OK", R"({"webSocketDebuggerUrl":"ws://127.0.0.1.evil.test:80/x"})"),
       R"(the browser's debugging socket "ws://127.0.0.1.evil.test:80/x" is not on this machine)"},
  };
  for (const auto& c : cases) {
    HTTPServer s(c.answer);
    auto v = Discover(base::Context::Background(), s.port);
    if (c.err.empty()) {
      ASSERT_TRUE(v) << c.name << ": " << v.error().What();
      EXPECT_EQ(v->WebSocketDebuggerURL, c.url) << c.name;
    } else {
      ASSERT_FALSE(v) << c.name;
      // c.err is only known at run time, so fmt::runtime is needed; "{}" becomes the server's
      // port.
      EXPECT_EQ(v.error().What(), fmt::format(fmt::runtime(c.err), s.port)) << c.name;
    }
  }
}

TEST(CdpDiscover, AsksForTheVersionOnLoopback) {
  // The URL uses "localhost", which Discover accepts as this machine just as it does 127.0.0.1.
  HTTPServer s(httpAnswer("200 OK", R"({"Browser":"Chrome/1","webSocketDebuggerUrl":"ws://localhost/x"})"));
  auto v = Discover(base::Context::Background(), s.port);
  ASSERT_TRUE(v) << v.error().What();
  EXPECT_EQ(v->Browser, "Chrome/1");
  EXPECT_TRUE(base::HasPrefix(s.request, "GET /json/version HTTP/1.1\r\n")) << s.request;
  EXPECT_NE(s.request.find(fmt::format("\r\nHost: 127.0.0.1:{}\r\n", s.port)), std::string::npos) << s.request;
}

TEST(CdpDiscover, BodyCutShortIsReturnedAsIs) {
  // The declared length is 100, but fewer bytes arrive before the hang-up.
  HTTPServer s("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"webSocket");
  auto v = Discover(base::Context::Background(), s.port);
  ASSERT_FALSE(v);
  // A short body surfaces as base::ErrUnexpectedEOF rather than the "not a browser" message.
  EXPECT_TRUE(v.error().Is(base::ErrUnexpectedEOF)) << v.error().What();
}

TEST(CdpDiscover, NothingListening) {
  int port = closedPort();
  auto v = Discover(base::Context::Background(), port);
  ASSERT_FALSE(v);
  // A refused connect gives the same message as a silent hang-up.
  EXPECT_EQ(v.error().What(), fmt::format("no browser is listening for DevTools on 127.0.0.1:{}", port));
}

TEST(CdpDiscover, NoAnswerWithinThreeSeconds) {
  // Something that accepts and never answers: the whole request is limited to 3 s.
  auto start = base::Clock::now();
  // The server holds for 3.2 s, longer than Discover's limit.
  HTTPServer s("", 3200ms);
  auto v = Discover(base::Context::Background(), s.port);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().What(), fmt::format("no browser is listening for DevTools on 127.0.0.1:{}", s.port));
  // Ending between 2.9 s and 3.15 s shows that Discover stopped at its own 3 s limit, before the
  // server would have hung up at 3.2 s.
  auto took = base::Clock::now() - start;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 3150ms);
}

TEST(CdpDiscover, CancellationEndsItSooner) {
  auto ctx = base::Context::Background().Child();
  // The server holds for 1.2 s, and the cancel comes at 100 ms.
  HTTPServer s("", 1200ms);
  std::thread cancel([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto start = base::Clock::now();
  auto v = Discover(ctx, s.port);
  cancel.join();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().What(), fmt::format("no browser is listening for DevTools on 127.0.0.1:{}", s.port));
  // Returning under 1 s shows that cancellation ended the wait, and the error text is the same as
  // for an absent browser.
  EXPECT_LT(base::Clock::now() - start, 1s);
}

// ---- a fake browser at the other end of a session ----

std::string readRequest(base::Conn& c) {
  std::string req;
  char ch;
  while (!base::HasSuffix(req, "\r\n\r\n") && c.ReadFull(&ch, 1)) req.push_back(ch);
  return req;
}

// Stands in for a browser's debugging socket on a loopback listener. attach opens one session,
// after which the test plays the browser through command, send and sendRaw.
class FakeBrowser {
 public:
  FakeBrowser() {
    auto l = base::ListenTCP("127.0.0.1", 0);
    EXPECT_TRUE(l);
    l_ = std::move(*l);
  }
  Version version() const {
    // Points Attach at this listener's port.
    return {"FakeChrome/1", fmt::format("ws://127.0.0.1:{}/devtools/browser/fake", base::ListenerPort(*l_))};
  }

  // Attaches a session to this browser.
  std::shared_ptr<Session> attach() {
    // The handshake reply is written on its own thread because Attach blocks until the 101 answer
    // arrives. The join comes before the result is used, so conn_ is set by then.
    std::thread t([this] {
      auto c = l_->Accept();
      if (!c) return;
      std::string req = readRequest(**c);
      // 19 is the length of "Sec-WebSocket-Key: "; the key runs up to the end of its line.
      auto at = req.find("Sec-WebSocket-Key: ") + 19;
      std::string key = req.substr(at, req.find("\r\n", at) - at);
      (void)(*c)->WriteAll("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " +
                           wsAccept(key) + "\r\n\r\n");
      conn_ = std::move(*c);
    });
    auto s = Attach(version());
    t.join();
    EXPECT_TRUE(s) << s.error().What();
    return s ? *s : nullptr;
  }

  // The next command the session wrote, as JSON.
  base::json::Value command() {
    // Reads one frame the session wrote. First come two header bytes. An extended length follows
    // when the 7-bit length is 126 (2 bytes) or 127 (8 bytes), read big-endian. Then come the
    // 4-byte mask and the payload. For example, a 300-byte payload arrives as 126 followed by 0x01
    // 0x2C, so n = 1×256 + 44 = 300.
    unsigned char h[2];
    if (!conn_->ReadFull(reinterpret_cast<char*>(h), 2)) return {};
    // h[0] (FIN and opcode) is not looked at; each call takes one frame as one whole command.
    uint64_t n = h[1] & 0x7F;
    if (n >= 126) {
      size_t k = n == 126 ? 2 : 8;
      unsigned char e[8];
      if (!conn_->ReadFull(reinterpret_cast<char*>(e), k)) return {};
      n = 0;
      for (size_t i = 0; i < k; i++) n = (n << 8) | e[i];
    }
    char key[4];
    if (!conn_->ReadFull(key, 4)) return {};
    std::string p(n, '\0');
    if (n && !conn_->ReadFull(p.data(), n)) return {};
    // The client's frames are masked: XOR with key byte i mod 4 restores the payload.
    for (size_t i = 0; i < n; i++) p[i] ^= key[i & 3];
    auto v = base::json::Parse(p);
    // Any read or parse failure yields an empty Value, for which idOf gives -1.
    return v ? *v : base::json::Value{};
  }
  static int64_t idOf(const base::json::Value& cmd) {
    const auto* id = cmd.Find("id");
    // -1 when "id" is missing or not an integer, a value that differs from every id Send assigns
    // in these tests, since they start at 1.
    return id ? base::json::AsInt(*id).value_or(-1) : -1;
  }

  // Opcode 1 makes a text frame.
  void send(std::string_view text) { ASSERT_TRUE(conn_->WriteAll(wsFrame(1, text))); }
  // Writes prebuilt bytes unchanged, such as a flood of frames or a close frame.
  void sendRaw(std::string_view bytes) { ASSERT_TRUE(conn_->WriteAll(bytes)); }
  // Drops the TCP connection without a close frame, as a killed browser does.
  void hangUp() { conn_->Close(); }
  base::Conn& conn() { return *conn_; }

 private:
  std::unique_ptr<base::Listener> l_;
  std::unique_ptr<base::Conn> conn_;
};

// Runs fn on its own thread; the result is read after join.
template <class T>
struct Async {
  // Written by the thread and read only after join, which orders the write before the read.
  std::optional<T> result;
  std::thread t;
  // The thread captures this, so an Async must stay where it was built; the tests keep them in
  // place or behind unique_ptr.
  explicit Async(std::function<T()> fn) : t([this, fn = std::move(fn)] { result = fn(); }) {}
  ~Async() {
    // Joins when get was never called, so the thread cannot outlive the captures it refers to.
    if (t.joinable()) t.join();
  }
  T get() {
    // Call get once only: it joins and moves the result out.
    t.join();
    return std::move(*result);
  }
};

// Eight senders run at once. Each of ids 1 to 8 must be used exactly once, whatever order the
// threads run in, and replies sent in reverse must each reach the sender whose command carried
// that id.
TEST(CdpSession, IdsFromOneAndRepliesMatchedAcrossThreads) {
  FakeBrowser b;
  auto s = b.attach();
  ASSERT_TRUE(s);
  constexpr int kSenders = 8;
  std::vector<std::unique_ptr<Async<base::Result<std::string>>>> sends;
  for (int i = 0; i < kSenders; i++) {
    sends.push_back(std::make_unique<Async<base::Result<std::string>>>([&s, i] {
      return s->Send(base::Context::Background(), {0, "Test.echo", {{"who", i}}, ""});
    }));
  }
  // Read every command first, then answer them in reverse order.
  std::vector<std::pair<int64_t, int64_t>> seen;  // id, who
  std::set<int64_t> ids;
  for (int i = 0; i < kSenders; i++) {
    auto cmd = b.command();
    int64_t id = FakeBrowser::idOf(cmd);
    ids.insert(id);
    seen.emplace_back(id, base::json::AsInt(*cmd.Find("params")->Find("who")).value_or(-1));
  }
  // Set equality: no id was skipped or repeated.
  EXPECT_EQ(ids, std::set<int64_t>({1, 2, 3, 4, 5, 6, 7, 8}));
  for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
    // Each reply echoes its "who" value, so a reply delivered to the wrong sender shows up as a
    // wrong value for sender i.
    b.send(fmt::format(R"({{"id":{},"result":{{"who":{}}}}})", it->first, it->second));
  }
  for (int i = 0; i < kSenders; i++) {
    auto r = sends[i]->get();
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(*r, fmt::format(R"({{"who":{}}})", i));
  }
}

TEST(CdpSession, ErrorRepliesAndEmptyResults) {
  FakeBrowser b;
  auto s = b.attach();
  ASSERT_TRUE(s);
  Async<base::Result<std::string>> bad([&] { return s->Send(base::Context::Background(), {0, "Foo.bar", {}, ""}); });
  auto cmd = b.command();
  // With no params, the written command has no "params" member.
  EXPECT_EQ(base::json::Write(cmd), R"({"id":1,"method":"Foo.bar"})");
  // Garbage and a reply nobody waits for are dropped on the way.
  b.send("this is not json");
  // Id 99 was never sent, so no one is waiting for it.
  b.send(R"({"id":99,"result":{}})");
  b.send(R"({"id":1,"error":{"code":-32601,"message":"'Foo.bar' wasn't found"}})");
  auto r = bad.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "cdp error -32601: 'Foo.bar' wasn't found");

  Async<base::Result<std::string>> empty([&] {
    return s->Send(base::Context::Background(), {0, "Page.enable", {}, "S1"});
  });
  cmd = b.command();
  EXPECT_EQ(base::json::Write(cmd), R"({"id":2,"method":"Page.enable","sessionId":"S1"})");
  // A reply with neither result nor error is a success with an empty string.
  b.send(R"({"id":2,"sessionId":"S1"})");
  r = empty.get();
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, "");
}

TEST(CdpSession, EventsQueueForOneConsumerAndOverflowIsDropped) {
  FakeBrowser b;
  auto s = b.attach();
  ASSERT_TRUE(s);
  // Nobody reads while the browser floods; the reader must not stall on it.
  std::string flood;
  // 4097 events, one more than kCapacity, each numbered so the order and the dropped one can be
  // checked.
  for (int i = 1; i <= 4097; i++) flood += wsFrame(1, fmt::format(R"({{"method":"E.n","params":{{"n":{}}}}})", i));
  // Written from another thread because the flood can fill the socket buffers until the session's
  // reader drains them.
  std::thread w([&] { b.sendRaw(flood); });
  // The reply to After comes after the whole flood on the same stream. Its arrival shows that the
  // reader got past every event without waiting for a consumer.
  Async<base::Result<std::string>> after([&] { return s->Send(base::Context::Background(), {0, "After", {}, ""}); });
  auto cmd = b.command();
  w.join();
  b.send(fmt::format(R"({{"id":{},"result":{{"ok":true}}}})", FakeBrowser::idOf(cmd)));
  auto r = after.get();
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, R"({"ok":true})");

  // The queue holds exactly kCapacity, which is 4096.
  EXPECT_EQ(s->Events.Size(), Session::EventQueue::kCapacity);
  auto ctx = base::Context::Background();
  // Events come out in arrival order, 1 to 4096. The one dropped is the 4097th, which arrived at a
  // full queue; the oldest is not evicted.
  for (int i = 1; i <= 4096; i++) {
    auto e = s->NextEvent(ctx);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->Params, fmt::format(R"({{"n":{}}})", i));
  }
  EXPECT_EQ(s->Events.Size(), 0u);  // the 4097th was dropped

  // A waiting consumer wakes for a new event, and for its own cancellation.
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    b.send(R"({"method":"E.late","sessionId":"S9"})");
  });
  // The 5 s limit is only a guard; the event arrives after about 50 ms.
  auto e = s->NextEvent(ctx.WithTimeout(5s));
  later.join();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Method, "E.late");
  EXPECT_EQ(e->SessionID, "S9");
  // With the queue empty, the 50 ms deadline ends the wait with nothing.
  EXPECT_FALSE(s->NextEvent(ctx.WithTimeout(50ms)));
}

TEST(CdpSession, CancelledCommandLeavesNoReplyBehind) {
  FakeBrowser b;
  auto s = b.attach();
  ASSERT_TRUE(s);
  auto ctx = base::Context::Background().Child();
  Async<base::Result<std::string>> first([&] { return s->Send(ctx, {0, "Slow", {}, ""}); });
  // The command is read first, so the cancel lands while Send waits for its reply, not before the
  // write.
  EXPECT_EQ(FakeBrowser::idOf(b.command()), 1);
  ctx.Cancel();
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled)) << r.error().What();

  // A deadline behaves like a cancel but reports ErrDeadlineExceeded; the command was still
  // written, using id 2.
  auto timed = s->Send(base::Context::Background().WithTimeout(50ms), {0, "Slower", {}, ""});
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(base::ErrDeadlineExceeded)) << timed.error().What();
  EXPECT_EQ(FakeBrowser::idOf(b.command()), 2);

  Async<base::Result<std::string>> next([&] { return s->Send(base::Context::Background(), {0, "Next", {}, ""}); });
  EXPECT_EQ(FakeBrowser::idOf(b.command()), 3);
  // Replies for the abandoned ids 1 and 2 come before id 3's; they must be discarded, not handed
  // to the sender now waiting.
  b.send(R"({"id":1,"result":{"stale":1}})");
  b.send(R"({"id":2,"result":{"stale":2}})");
  b.send(R"({"id":3,"result":{"fresh":3}})");
  r = next.get();
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, R"({"fresh":3})");
}

// Three ways a session can end. In each, all three waiting Sends and a waiting NextEvent return,
// Done is set, a second Close still succeeds, and a later Send fails.
TEST(CdpSession, BrowserGoneFailsEveryWaitingCommand) {
  struct Case {
    std::string name;
    std::function<void(FakeBrowser&, Session&)> end;
  };
  const Case cases[] = {
      {"TCP dropped", [](FakeBrowser& b, Session&) { b.hangUp(); }},
      {"close frame", [](FakeBrowser& b, Session&) { b.sendRaw(wsFrame(8, "\x03\xe8")); }},
      {"owner closes", [](FakeBrowser&, Session& s) { EXPECT_TRUE(s.Close()); }},
  };
  for (const auto& c : cases) {
    FakeBrowser b;
    auto s = b.attach();
    ASSERT_TRUE(s);
    b.send(R"({"method":"Queued.first"})");
    b.send(R"({"method":"Queued.second"})");

    // The queued events are read first, so the queue is empty when the consumer below starts
    // waiting; otherwise NextEvent would return an event instead of ending.
    EXPECT_EQ(s->NextEvent(base::Context::Background()).value_or(Message{}).Method, "Queued.first");
    EXPECT_EQ(s->NextEvent(base::Context::Background()).value_or(Message{}).Method, "Queued.second");
    std::vector<std::unique_ptr<Async<base::Result<std::string>>>> sends;
    for (int i = 0; i < 3; i++) {
      sends.push_back(std::make_unique<Async<base::Result<std::string>>>(
          [&s] { return s->Send(base::Context::Background(), {0, "Wait", {}, ""}); }));
    }
    // Reading all three commands shows that each Send has registered and written before the end
    // comes.
    for (int i = 0; i < 3; i++) b.command();  // all three written and waiting
    // A consumer waiting for events returns when the session ends.
    Async<std::optional<Message>> consumer([&] { return s->NextEvent(base::Context::Background()); });
    c.end(b, *s);
    for (auto& a : sends) {
      auto r = a->get();
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Is(ErrConnectionClosed)) << c.name << ": " << r.error().What();
      EXPECT_EQ(r.error().What(), "the browser connection closed");
    }
    EXPECT_FALSE(consumer.get()) << c.name;
    EXPECT_TRUE(s->Done()) << c.name;
    EXPECT_TRUE(s->Close()) << c.name;
    auto later = s->Send(base::Context::Background(), {0, "Later", {}, ""});
    ASSERT_FALSE(later) << c.name;
    // A Send after the end may fail as a closed socket or as a closed connection; either is
    // accepted.
    EXPECT_TRUE(later.error().Is(base::ErrClosed) || later.error().Is(ErrConnectionClosed)) << later.error().What();
  }
}

TEST(CdpSession, CloseKeepsQueuedEventsAndHangsUp) {
  FakeBrowser b;
  auto s = b.attach();
  ASSERT_TRUE(s);
  b.send(R"({"method":"Queued"})");
  // Polls up to 5 s (500 × 10 ms) until the reader has queued the event, so Close does not race
  // its arrival.
  for (int i = 0; i < 500 && s->Events.Size() == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(s->Close());
  EXPECT_FALSE(s->NextEvent(base::Context::Background()));  // the end comes first
  auto left = s->Events.TryPop();                            // but what was queued stays readable
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Method, "Queued");
  s.reset();  // the last holder lets go: the session closes and its reader ends
  char ch;
  // A read of 0 bytes is the end of the stream: the session's socket has been closed.
  auto r = b.conn().Read(&ch, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
}

TEST(CdpAttach, RefusesADebuggingSocketOffThisMachine) {
  struct Case {
    std::string url;
    std::string err;
  };
  const Case cases[] = {
      // Would hang in connect if it were dialled: documentation addresses route nowhere.
      {"ws://192.0.2.1:9222/devtools/browser/x",
       R"(the browser's debugging socket "ws://192.0.2.1:9222/devtools/browser/x" is not on this machine)"},
      {"ws://example.invalid/devtools/browser/x",
       R"(the browser's debugging socket "ws://example.invalid/devtools/browser/x" is not on this machine)"},
      {"wss://127.0.0.1:9222/x", R"(tessarydom: "wss://127.0.0.1:9222/x" is not a ws:// endpoint on this machine)"},
  };
  for (const auto& c : cases) {
    auto start = base::Clock::now();
    auto s = Attach({"", c.url});
    ASSERT_FALSE(s) << c.url;
    EXPECT_EQ(s.error().What(), c.err);
    // Under 1 s shows that no dial was tried for these URLs.
    EXPECT_LT(base::Clock::now() - start, 1s) << c.url;
  }
  // Loopback with nobody listening fails at connect; the message is not checked.
  auto refused = Attach({"", fmt::format("ws://127.0.0.1:{}/devtools/browser/x", closedPort())});
  EXPECT_FALSE(refused);
}

// ---- against a real Chromium ----

constexpr const char* kChromium = "/usr/bin/chromium";

// A headless Chromium in its own process group, with every file it writes
// under one temporary directory; killed and cleaned up on destruction.
class Chromium {
 public:
  ~Chromium() {
    // The browser is killed before its directory is removed. The error_code overload keeps a
    // failed removal from throwing out of the destructor.
    Kill();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // Starts the browser and waits for its DevTools port.
  base::Status Start() {
    char tmpl[] = "/tmp/qv-cdp-test-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so tmpl then holds the created path.
    if (!mkdtemp(tmpl)) return base::Fail("mkdtemp failed");
    dir_ = tmpl;
    std::string profile = dir_ + "/profile";
    // --remote-debugging-port=0 lets the browser pick its port. It writes that port into
    // DevToolsActivePort in the profile directory, which the loop below reads.
    std::vector<std::string> args = {kChromium,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--remote-debugging-port=0",
                                     "--user-data-dir=" + profile,
                                     "about:blank"};
    // Its home and caches in the temporary directory too, so nothing lands in
    // the real home (certificate stores, crash reports).
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
      std::string_view kv(*e);
      // HOME and all XDG_ variables are dropped, so the replacements pushed below are the only
      // ones.
      if (base::HasPrefix(kv, "HOME=") || base::HasPrefix(kv, "XDG_")) continue;
      env.emplace_back(kv);
    }
    env.push_back("HOME=" + dir_);
    env.push_back("XDG_CONFIG_HOME=" + dir_ + "/config");
    env.push_back("XDG_CACHE_HOME=" + dir_ + "/cache");
    env.push_back("XDG_DATA_HOME=" + dir_ + "/data");
    std::vector<char*> argv, envp;
    // argv and envp point into the strings in args and env, which stay alive until posix_spawn
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Process group 0 makes the browser the leader of a new group, so Kill can signal it and all
    // of its children without touching the test process.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input, output and error go to /dev/null so the browser's output does not mix with
    // the test's.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, kChromium, &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns an error number rather than setting errno.
    if (rc != 0) {
      pid_ = 0;
      return base::Fail(fmt::format("chromium did not start: {}", rc));
    }
    // Polls every 50 ms for up to 30 s; the file's first line is the port.
    auto until = base::Clock::now() + 30s;
    while (base::Clock::now() < until) {
      std::ifstream f(profile + "/DevToolsActivePort");
      std::string line;
      if (f && std::getline(f, line) && !line.empty()) {
        port_ = std::stoi(line);
        return base::Ok();
      }
      // WNOHANG checks for an early exit without blocking, and reaps the process if it has exited.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return base::Fail("chromium exited before it opened its DevTools port");
      }
      std::this_thread::sleep_for(50ms);
    }
    return base::Fail("chromium did not open its DevTools port within 30 seconds");
  }

  // SIGKILL to the browser's own group only; no close frame reaches the session.
  void Kill() {
    if (pid_ <= 0) return;
    // A negative pid sends the signal to the whole process group.
    kill(-pid_, SIGKILL);
    // Reaps the browser so no zombie is left behind.
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  int port() const { return port_; }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
  std::string dir_;
};

std::string stringAt(const std::string& json, std::initializer_list<std::string_view> path) {
  // Walks object members along path. It returns "" when parsing fails, a member is missing, or the
  // final value is not a string.
  auto v = base::json::Parse(json);
  if (!v) return "";
  const base::json::Value* at = &*v;
  for (auto k : path) {
    at = at->Find(k);
    if (!at) return "";
  }
  return at->IsString() ? at->text : "";
}

TEST(CdpChromium, DiscoverAttachCommandsEventsAndTheBrowserGoingAway) {
  if (access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
  Chromium browser;
  auto started = browser.Start();
  ASSERT_TRUE(started) << started.error().What();
  auto bg = base::Context::Background();

  auto v = Discover(bg, browser.port());
  ASSERT_TRUE(v) << v.error().What();
  EXPECT_NE(v->Browser.find("Chrome"), std::string::npos) << v->Browser;
  EXPECT_TRUE(base::HasPrefix(v->WebSocketDebuggerURL,
                              fmt::format("ws://127.0.0.1:{}/devtools/browser/", browser.port())))
      << v->WebSocketDebuggerURL;

  auto attached = Attach(*v);
  ASSERT_TRUE(attached) << attached.error().What();
  auto s = *attached;
  // A single 20 s deadline covers every step below, so a stuck browser fails the test instead of
  // hanging it.
  auto ctx = bg.WithTimeout(20s);

  auto r = s->Send(ctx, {0, "Target.setDiscoverTargets", {{"discover", true}}, ""});
  ASSERT_TRUE(r) << r.error().What();
  r = s->Send(ctx, {0, "Target.getTargets", {}, ""});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_NE(r->find("\"targetInfos\""), std::string::npos) << *r;

  r = s->Send(ctx, {0, "Target.createTarget", {{"url", "about:blank"}}, ""});
  ASSERT_TRUE(r) << r.error().What();
  std::string target = stringAt(*r, {"targetId"});
  ASSERT_FALSE(target.empty()) << *r;
  bool created = false;
  while (!created) {
    auto e = s->NextEvent(ctx);
    ASSERT_TRUE(e) << "no Target.targetCreated for the new target";
    // Other events, including creations of other targets, are skipped until this target's creation
    // arrives.
    created = e->Method == "Target.targetCreated" && stringAt(e->Params, {"targetInfo", "targetId"}) == target;
  }

  r = s->Send(ctx, {0, "Foo.bar", {}, ""});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().What(), "cdp error -32601: ")) << r.error().What();

  // A command on the page's own session that the browser will never answer.
  r = s->Send(ctx, {0, "Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, ""});
  ASSERT_TRUE(r) << r.error().What();
  std::string page = stringAt(*r, {"sessionId"});
  ASSERT_FALSE(page.empty()) << *r;
  Async<base::Result<std::string>> waiting([&] {
    // awaitPromise on a promise that never settles: the browser will not reply until it dies.
    return s->Send(ctx, {0, "Runtime.evaluate", {{"expression", "new Promise(() => {})"}, {"awaitPromise", true}}, page});
  });
  // Gives the command time to be written and left waiting before the kill.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(s->Done());

  // SIGKILL sends no close frame, so the session learns of the end only from the dropped TCP
  // connection.
  browser.Kill();
  auto w = waiting.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().What(), "the browser connection closed");
  EXPECT_TRUE(s->Done());
  EXPECT_FALSE(s->NextEvent(bg.WithTimeout(5s)));
  EXPECT_TRUE(s->Close());

  // The killed browser's port has no listener now, so the message is the same as for nothing
  // listening.
  v = Discover(bg, browser.port());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().What(), fmt::format("no browser is listening for DevTools on 127.0.0.1:{}", browser.port()));
}

}  // namespace
}  // namespace tessarydom
