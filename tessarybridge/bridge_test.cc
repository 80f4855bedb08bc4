/*
 * Tests the bridge end to end: a fake cloud client hands a fixed policy to a real agent core
 * running on its own thread. Each test serves Handle on one end of a socket pair and plays the
 * browser on the other end with a small hand-written protobuf encoder and decoder. Requests go out
 * through encode and frame and come back through readFrame and parseAnswer. Events posted by the
 * core collect in FakeClient, where EventFor waits for them. The fixture shares a log sink and a
 * done flag with the handler threads, and TearDown cancels the root context before any thread is
 * joined.
 */
#include "tessarybridge/bridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "casproto/wire.h"

namespace tessarybridge {
namespace {

using namespace std::chrono_literals;

// The cloud API as the agent core sees it: one fixed policy, events kept.
class FakeClient : public tessaryagent::Client {
 public:
  explicit FakeClient(std::string policy) : policy_(std::move(policy)) {}

  // The agent core gets an empty directive for every device report.
  base::Result<tessaryagent::DeviceDirective> SendDevice(const base::Context&, const tessaryagent::Device&) override {
    return tessaryagent::DeviceDirective{};
  }
  // Appends the batch under the lock and wakes EventFor waiters; it reports every event as
  // accepted.
  base::Result<int> SendEvents(const base::Context&, const std::vector<tessaryagent::Event>& events,
                               uint64_t) override {
    std::lock_guard lk(mu_);
    events_.insert(events_.end(), events.begin(), events.end());
    cv_.notify_all();
    return static_cast<int>(events.size());
  }
  base::Status SendMessages(const base::Context&, const std::string&, const std::vector<tessaryagent::Message>&,
                            const std::vector<tessaryagent::Session>&) override {
    return base::Ok();
  }
  base::Result<std::string> SendScan(const base::Context&, std::string_view) override { return std::string(); }
  // Every policy fetch returns the same body under the same version, so the core never sees a
  // change.
  base::Result<tessaryagent::PolicyDoc> TessaryPolicy(const base::Context&, const std::string&) override {
    tessaryagent::PolicyDoc doc;
    doc.Version = "v1";
    doc.Body = policy_;
    return doc;
  }

  // The first posted event on a URL, waiting up to 5 seconds for it.
  std::optional<tessaryagent::Event> EventFor(const std::string& url) {
    std::unique_lock lk(mu_);
    std::optional<tessaryagent::Event> found;
    // The predicate rescans every kept event on each wake-up; after 5 seconds without a match it
    // gives up and the result is empty.
    cv_.wait_for(lk, 5s, [&] {
      // Each match overwrites found, so the most recently posted matching event is kept.
      for (const auto& e : events_)
        if (e.URL == url) found = e;
      return found.has_value();
    });
    return found;
  }

 private:
  std::string policy_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<tessaryagent::Event> events_;
};

// Each of the four site rules applies "always" to one domain and covers every kind the bridge can
// send; any other host falls to the default allow.
constexpr const char* kPolicy = R"({
  "mode": "enforce",
  "default": {"effect": "allow"},
  "sites": [
    {"name": "Blocked", "effect": "block", "when": "always", "domains": ["block.example"],
     "kinds": ["paste", "drop", "upload", "print", "download", "copy"]},
    {"name": "Masked", "effect": "redact", "when": "always", "domains": ["redact.example"],
     "kinds": ["paste", "drop", "upload", "print", "download", "copy"]},
    {"name": "Quiet", "effect": "ignore", "when": "always", "domains": ["ignore.example"],
     "kinds": ["paste", "drop", "upload", "print", "download", "copy"]},
    {"name": "Asked", "effect": "warn", "when": "always", "domains": ["warn.example"],
     "kinds": ["paste", "drop", "upload", "print", "download", "copy"]}
  ]
})";

// A small protobuf writer of the test's own for the browser's side.
std::string varint(uint64_t v) {
  // Base-128: the low 7 bits go first, and the high bit marks that more follow. For example, 300
  // becomes 0xAC then 0x02.
  std::string out;
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7f) | 0x80));
  out.push_back(static_cast<char>(v));
  return out;
}
std::string bytesField(uint64_t field, const std::string& body) {
  // The tag is the field number shifted by three with wire type 2, followed by the length. For
  // example, field 5 with "tok" gives 0x2A 0x03 then the three bytes.
  return varint(field << 3 | 2) + varint(body.size()) + body;
}
// Wire type 0 needs no length, only the value.
std::string varintField(uint64_t field, uint64_t v) { return varint(field << 3) + varint(v); }

// Token and tag have values by default, so a request is answerable unless a test clears them; a
// negative printSize means no print data.
struct Req {
  std::string token = "tok";
  std::string url;
  int reason = 1;
  std::string text, path;
  int64_t printSize = -1;
  std::string tag = "dlp";
};
// Empty strings are left out and the reason is always written. The URL is nested one level, as
// field 1 of field 10, and the whole request is wrapped as field 1 of the outer message.
std::string encode(const Req& r) {
  std::string body;
  if (!r.token.empty()) body += bytesField(5, r.token);
  if (!r.url.empty()) body += bytesField(10, bytesField(1, r.url));
  if (!r.tag.empty()) body += bytesField(11, r.tag);
  if (!r.text.empty()) body += bytesField(13, r.text);
  if (!r.path.empty()) body += bytesField(14, r.path);
  if (r.printSize >= 0) body += bytesField(18, varintField(2, static_cast<uint64_t>(r.printSize)));
  body += varintField(19, static_cast<uint64_t>(r.reason));
  return bytesField(1, body);
}

// The parts of a response the bridge fills in.
struct Rule {
  int32_t action = 0;
  std::string name;
};
// results counts the field-4 entries, so a response with more than one result shows up here.
struct Answer {
  std::string token, tag;
  int32_t status = 0;
  int results = 0;
  std::vector<Rule> rules;
};
// Walks the buffer tag by tag. Length-delimited fields pass their payload and 0, varints pass an
// empty view and their value. Any other wire type or a truncated field fails the test and stops
// the walk.
template <class F>
void eachField(std::string_view buf, F f) {
  size_t pos = 0;
  while (pos < buf.size()) {
    auto t = casproto::readTag(buf, pos);
    ASSERT_TRUE(t.has_value());
    if (t->wire == casproto::WireBytes) {
      auto v = casproto::readBytes(buf, pos);
      ASSERT_TRUE(v.has_value());
      f(t->field, *v, 0);
    } else {
      ASSERT_EQ(t->wire, casproto::WireVarint);
      auto v = casproto::readVarint(buf, pos);
      ASSERT_TRUE(v.has_value());
      f(t->field, std::string_view(), *v);
    }
  }
}
// Every outer field must be 1. Inside it, field 1 is the token and field 4 a result; a result
// holds tag 1, status 2 and rules 3; a rule holds action 1 and name 2.
Answer parseAnswer(std::string_view msg) {
  Answer a;
  eachField(msg, [&](uint32_t f, std::string_view resp, uint64_t) {
    ASSERT_EQ(f, 1u);
    eachField(resp, [&](uint32_t f, std::string_view v, uint64_t) {
      if (f == 1) a.token = v;
      if (f != 4) return;
      a.results++;
      eachField(v, [&](uint32_t f, std::string_view v, uint64_t n) {
        if (f == 1) a.tag = v;
        if (f == 2) a.status = static_cast<int32_t>(n);
        if (f != 3) return;
        Rule r;
        eachField(v, [&](uint32_t f, std::string_view v, uint64_t n) {
          if (f == 1) r.action = static_cast<int32_t>(n);
          if (f == 2) r.name = v;
        });
        a.rules.push_back(r);
      });
    });
  });
  return a;
}

// Same little-endian order as Bridge::write; for example, 5 gives 05 00 00 00.
std::string prefix(uint32_t n) {
  return {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
}
std::string frame(const std::string& msg) { return prefix(static_cast<uint32_t>(msg.size())) + msg; }

class BridgeTest : public ::testing::Test {
 protected:
  // A 20ms flush interval lets posted events reach FakeClient quickly enough for EventFor's wait.
  void SetUp() override {
    client_ = std::make_shared<FakeClient>(kPolicy);
    tessaryagent::Config cfg;
    cfg.DeviceID = "device-1";
    cfg.Budget = 5s;
    cfg.RefreshGrace = 5s;
    cfg.FlushEvery = 20ms;
    server_ = tessaryagent::New(client_, cfg);
    runner_ = std::jthread([this] { server_->Run(root_); });
  }
  // Cancelling first lets blocked handlers and the core's run loop return. Clearing handlers_ then
  // joins each handler jthread before the runner is joined.
  void TearDown() override {
    root_.Cancel();
    handlers_.clear();
    if (runner_.joinable()) runner_.join();
  }

  Bridge bridge(Framing framing = FramingLength) {
    Bridge b;
    b.Server = server_;
    b.Framing = framing;
    // The sink captures the shared Logs by value, so every copied Bridge keeps it alive and writes
    // to the same lines.
    b.Log = [logs = logs_](std::string_view line) {
      std::lock_guard lk(logs->mu);
      logs->lines.emplace_back(line);
    };
    return b;
  }

  // Runs Handle on one end of a socket pair; gives the browser's end.
  std::unique_ptr<base::Conn> serve(Bridge b, const base::Context& ctx) {
    auto pair = base::SocketPair();
    EXPECT_TRUE(pair.has_value());
    std::shared_ptr<base::Conn> agentEnd = std::move(pair->first);
    // The browser end gets a 20 second read deadline, so a test waiting for an answer that never
    // comes fails instead of hanging.
    pair->second->SetReadDeadline(base::Clock::now() + 20s);
    // done is captured by value, so a test that later replaces done_ leaves earlier handlers
    // flagging their own copy.
    handlers_.emplace_back([b = std::move(b), ctx, agentEnd, done = done_] {
      b.Handle(ctx, agentEnd);
      done->store(true);
    });
    return std::move(pair->second);
  }
  std::unique_ptr<base::Conn> serve(Bridge b) { return serve(std::move(b), root_); }

  // Decodes the same prefix as readBlocking but without the size limit, since it only reads the
  // bridge's answers.
  static base::Result<std::string> readFrame(base::Conn& c) {
    unsigned char head[4];
    if (auto st = c.ReadFull(reinterpret_cast<char*>(head), 4); !st) return base::Fail(st.error());
    uint32_t n = head[0] | head[1] << 8 | head[2] << 16 | static_cast<uint32_t>(head[3]) << 24;
    std::string msg(n, '\0');
    if (auto st = c.ReadFull(msg.data(), n); !st) return base::Fail(st.error());
    return msg;
  }
  // Sends one framed request and reads the framed answer.
  Answer ask(base::Conn& c, const Req& r) {
    EXPECT_TRUE(c.WriteAll(frame(encode(r))).has_value());
    auto got = readFrame(c);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().What());
    return got ? parseAnswer(*got) : Answer{};
  }
  // Waits for the bridge to close its end: the browser's end reads the end of the stream.
  static bool closedByBridge(base::Conn& c) {
    char b;
    auto r = c.Read(&b, 1);
    return r.has_value() && *r == 0;
  }
  // Polls every 10ms for up to 500 tries, about 5 seconds in all.
  bool handlerReturned() {
    for (int i = 0; i < 500 && !done_->load(); i++) std::this_thread::sleep_for(10ms);
    return done_->load();
  }
  void clearLogs() {
    std::lock_guard lk(logs_->mu);
    logs_->lines.clear();
  }
  std::vector<std::string> logs() {
    std::lock_guard lk(logs_->mu);
    return logs_->lines;
  }

  struct Logs {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  // A child of the background context, so TearDown can cancel everything the fixture started.
  base::Context root_ = base::Context::Background().Child();
  std::shared_ptr<FakeClient> client_;
  std::shared_ptr<tessaryagent::Server> server_;
  std::shared_ptr<Logs> logs_ = std::make_shared<Logs>();
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
  std::jthread runner_;
  std::vector<std::jthread> handlers_;
};

// Each case shows which input decides the kind: {1, 2} is settled by the reason, {9, 4} falls
// through to the connector, and {-1, 0} and {0, 99} reach the final default.
TEST(KindFor, ReasonThenConnector) {
  struct Case {
    int reason, connector;
    const char* kind;
  } cases[] = {
      {1, 2, "paste"},    {2, 0, "drop"},     {3, 0, "upload"},   {4, 0, "print"},    {5, 0, "print"},
      {6, 0, "download"}, {7, 0, "download"}, {8, 0, "copy"},     {0, 1, "download"}, {0, 2, "upload"},
      {0, 3, "paste"},    {0, 4, "print"},    {9, 4, "print"},    {-1, 0, "paste"},   {0, 99, "paste"},
  };
  for (const auto& c : cases) {
    casproto::ContentAnalysisRequest r;
    r.Reason = c.reason;
    r.AnalysisConnector = c.connector;
    EXPECT_EQ(KindFor(r), c.kind) << c.reason << "/" << c.connector;
  }
}

// None of the cases sets a reason or connector, and each expects "paste".
TEST(RequestFor, ContentDecidesSizeFilesAndWhatWasRead) {
  casproto::ContentAnalysisRequest text;
  text.setContentText("twelve bytes");
  text.RequestData.emplace();
  text.RequestData->URL = "https://a.example/x";
  text.RequestData->TabTitle = "Chat";

  // A copy of the text case with a file name: Files becomes 1 while Bytes is still the text's
  // length.
  casproto::ContentAnalysisRequest named = text;
  named.RequestData->Filename = "notes.txt";

  // Without request data, the URL and title stay empty, and a path adds no bytes.
  casproto::ContentAnalysisRequest path;
  path.setContentFile("/home/ayse/payroll.xlsx");

  // The print size, not any content, becomes the byte count.
  casproto::ContentAnalysisRequest print;
  print.setContentPrint({.Handle = 7, .Size = 4096});

  struct Case {
    const char* name;
    casproto::ContentAnalysisRequest req;
    int64_t bytes;
    int files;
    std::string_view unread;
    std::string text, url, title;
  } cases[] = {
      {"text", text, 12, 0, "", "twelve bytes", "https://a.example/x", "Chat"},
      {"text with a file name", named, 12, 1, "", "twelve bytes", "https://a.example/x", "Chat"},
      {"file path", path, 0, 1, kFileUnread, "", "", ""},
      {"print data", print, 4096, 0, kPrintUnread, "", "", ""},
      {"no content", {}, 0, 0, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = requestFor(c.req);
    EXPECT_EQ(r.Bytes, c.bytes);
    EXPECT_EQ(r.Files, c.files);
    EXPECT_EQ(r.Unread, c.unread);
    EXPECT_EQ(r.Text, c.text);
    EXPECT_EQ(r.URL, c.url);
    EXPECT_EQ(r.Title, c.title);
    // requestFor never fills Host, so every case expects it empty.
    EXPECT_EQ(r.Host, "");
    EXPECT_EQ(r.Kind, "paste");
  }
}

// Several requests on one connection, each decided by the agent core.
TEST_F(BridgeTest, AnswersEachRequestWithTheDecision) {
  auto c = serve(bridge());
  struct Case {
    const char* host;
    int action;  // 0: no triggered rule
    bool logsNoAction;
  } cases[] = {
      {"block.example", casproto::RuleBlock, false},
      {"redact.example", casproto::RuleBlock, false},
      {"warn.example", casproto::RuleWarn, false},
      {"ignore.example", casproto::RuleReportOnly, true},
      {"allow.example", 0, false},
  };
  // A distinct token per request checks that each answer belongs to its own request and not to an
  // earlier one.
  int n = 0;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.host);
    clearLogs();
    Req r;
    r.token = "tok-" + std::to_string(++n);
    r.url = std::string("https://") + cs.host + "/chat";
    r.text = "hello there";
    auto a = ask(*c, r);
    EXPECT_EQ(a.token, r.token);
    EXPECT_EQ(a.results, 1);
    EXPECT_EQ(a.tag, "dlp");
    EXPECT_EQ(a.status, 1);
    if (cs.action == 0) {
      EXPECT_TRUE(a.rules.empty());
    } else {
      ASSERT_EQ(a.rules.size(), 1u);
      EXPECT_EQ(a.rules[0].action, cs.action);
      // The rule name is the decision's reason.
      EXPECT_NE(a.rules[0].name.find(cs.host), std::string::npos) << a.rules[0].name;
    }
    // Only the ignore case may log, and only the line about the missing action.
    auto lines = logs();
    bool logged = std::find(lines.begin(), lines.end(),
                            "tessary: the policy asked for \"ignore\", which this protocol has no action for") !=
                  lines.end();
    EXPECT_EQ(logged, cs.logsNoAction);
  }
  // The agent core recorded the block with the request's kind, size and page.
  auto ev = client_->EventFor("https://block.example/chat");
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Verdict, "block");
  EXPECT_EQ(ev->Kind, "paste");
  EXPECT_EQ(ev->Bytes, 11);
}

// Acknowledgements, cancellations and undecodable messages get no answer and
// leave the connection open for the next request.
TEST_F(BridgeTest, UnansweredMessagesKeepTheConnection) {
  auto c = serve(bridge());
  // Outer fields 2 and 3 carry no request, so answer returns none without logging.
  ASSERT_TRUE(c->WriteAll(frame(bytesField(2, bytesField(1, "tok-0") + varintField(2, 1)))).has_value());
  ASSERT_TRUE(c->WriteAll(frame(bytesField(3, bytesField(1, "action-1")))).has_value());
  ASSERT_TRUE(c->WriteAll(frame(std::string("\x0a\x05", 2))).has_value());  // claims more than it has
  // A request without a token is decided and recorded, but cannot be answered.
  Req noToken;
  noToken.token = "";
  noToken.url = "https://block.example/no-token";
  noToken.text = "hello";
  ASSERT_TRUE(c->WriteAll(frame(encode(noToken))).has_value());
  Req r;
  r.token = "tok-after";
  r.url = "https://allow.example/";
  r.text = "hi";
  // None of the earlier messages is answered, so the first frame read back must be the answer to
  // tok-after.
  auto a = ask(*c, r);
  EXPECT_EQ(a.token, "tok-after");
  // Exactly two lines: the parse failure and the unbuildable response. The two messages without a
  // request add nothing.
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "tessary: a message from the browser did not parse: casproto: a field claims more bytes than "
                        "the message contains, so the frame is malformed",
                        "tessary: building a response failed: casproto: a response needs the request token from the "
                        "request, because Chrome drops a verdict it cannot match and then applies its own default, "
                        "which is to allow",
                    }));
  EXPECT_TRUE(client_->EventFor("https://block.example/no-token").has_value());
}

TEST_F(BridgeTest, FramingLimits) {
  // Field 200's tag needs two varint bytes and the length 8388602 needs four, making the 6 bytes
  // that bring the frame to exactly the limit.
  std::string big = bytesField(200, std::string(kMaxMessageBytes - 6, 'x'));  // an unknown field, 6 bytes of tag and length
  ASSERT_EQ(big.size(), kMaxMessageBytes);
  struct Case {
    const char* name;
    std::string bytes;
    std::string log;  // empty: the connection stays open
  } cases[] = {
      {"zero length", std::string(4, '\0'),
       "tessary: reading from the browser failed: the browser sent a zero length message"},
      {"one byte over the limit", prefix(kMaxMessageBytes + 1),
       "tessary: reading from the browser failed: the browser sent a message larger than this agent accepts"},
      {"the largest message", frame(big), ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    clearLogs();
    // A fresh flag per case, so handlerReturned watches only this case's handler.
    done_ = std::make_shared<std::atomic<bool>>(false);
    auto c = serve(bridge());
    // A large write can block until the bridge reads, so it runs on its own thread. When the
    // bridge rejects the frame, the writer's failure is ignored and the jthread is joined at the
    // end of the iteration.
    std::jthread writer([&] { (void)c->WriteAll(cs.bytes); });
    // The accepted case joins the writer first; the same connection must then answer a further
    // request without logging.
    if (cs.log.empty()) {
      writer.join();
      Req r;
      r.url = "https://allow.example/";
      r.text = "after the big one";
      EXPECT_EQ(ask(*c, r).token, "tok");
      EXPECT_TRUE(logs().empty());
      continue;
    }
    EXPECT_TRUE(closedByBridge(*c));
    EXPECT_TRUE(handlerReturned());
    EXPECT_EQ(logs(), std::vector<std::string>{cs.log});
  }
}

// Resident memory of this process, in bytes.
size_t residentBytes() {
  // The second number in statm is resident pages, which is multiplied by the page size to give
  // bytes.
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Connections that declare the largest message and send nothing more hold no
// more than their bytes; a message whose body comes later is still read whole.
TEST_F(BridgeTest, DeclaredLengthHoldsNoMemoryBeforeItsBytes) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer's shadow of forty reader threads outweighs what the
  // readers hold; the other builds measure it.
  GTEST_SKIP() << "resident memory is not measurable under ThreadSanitizer";
#endif
  const size_t before = residentBytes();
  std::vector<std::unique_ptr<base::Conn>> idle;
  // Forty connections each declare the largest allowed message and send no body, leaving forty
  // readers waiting for bytes.
  for (int i = 0; i < 40; i++) {
    idle.push_back(serve(bridge()));
    ASSERT_TRUE(idle.back()->WriteAll(prefix(kMaxMessageBytes)).has_value());
  }
  Req r;
  r.url = "https://block.example/";
  r.text = "sent in two steps";
  const std::string msg = encode(r);
  auto late = serve(bridge());
  // Only the prefix is sent now. The sleep gives every reader time to start before memory is
  // measured, and the body follows later.
  ASSERT_TRUE(late->WriteAll(prefix(static_cast<uint32_t>(msg.size()))).has_value());
  std::this_thread::sleep_for(300ms);
  // Forty times the declared length would be 320 MiB.
  EXPECT_LT(residentBytes(), before + (64u << 20));
  ASSERT_TRUE(late->WriteAll(msg).has_value());
  auto got = readFrame(*late);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(parseAnswer(*got).token, "tok");
  // Shutting down the idle connections ends their readers instead of leaving them to wait out the
  // message wait.
  for (auto& c : idle) c->Shutdown();
}

// No thread to read a message on ends that connection with a log line, not
// the process; other connections are served as before.
TEST_F(BridgeTest, AReaderThatCannotStartEndsOnlyItsConnection) {
  Bridge starved = bridge();
  // Every attempt to start a reader throws. The expected log shows that error reaching Handle as a
  // read failure rather than escaping it.
  starved.Spawn = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
  };
  auto c = serve(starved);
  EXPECT_TRUE(closedByBridge(*c));
  EXPECT_TRUE(handlerReturned());
  EXPECT_EQ(logs(), std::vector<std::string>{"tessary: reading from the browser failed: no thread could be started: "
                                             "thread: " +
                                             std::make_error_code(std::errc::resource_unavailable_try_again).message()});
  Req r;
  r.url = "https://block.example/";
  r.text = "still answered";
  // A second connection, served by a normal bridge, is still answered.
  auto other = serve(bridge());
  EXPECT_EQ(ask(*other, r).token, "tok");
}

// A clean end before any byte logs nothing. An end inside the prefix, right after it, or two bytes
// into a declared five-byte body logs an unexpected EOF.
TEST_F(BridgeTest, EndsOfTheStream) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> logs;
  } cases[] = {
      {"clean end", "", {}},
      {"end inside the length", std::string("\x05\x00", 2),
       {"tessary: reading from the browser failed: unexpected EOF"}},
      {"end after the length", std::string("\x05\x00\x00\x00", 4),
       {"tessary: reading from the browser failed: unexpected EOF"}},
      {"end inside the message", std::string("\x05\x00\x00\x00\x0a\x00", 6),
       {"tessary: reading from the browser failed: unexpected EOF"}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    clearLogs();
    done_ = std::make_shared<std::atomic<bool>>(false);
    auto c = serve(bridge());
    ASSERT_TRUE(c->WriteAll(cs.bytes).has_value());
    // Shutting down the browser's end ends the stream the bridge reads.
    c->Shutdown();
    EXPECT_TRUE(handlerReturned());
    EXPECT_EQ(logs(), cs.logs);
  }
}

TEST_F(BridgeTest, SilenceClosesTheConnection) {
  auto b = bridge();
  // A short wait keeps the test quick; the bounds below allow for scheduling slack around 300ms.
  b.Wait = 300ms;
  auto c = serve(b);
  Req r;
  r.url = "https://allow.example/";
  r.text = "one";
  EXPECT_EQ(ask(*c, r).token, "tok");
  auto answered = std::chrono::steady_clock::now();
  EXPECT_TRUE(closedByBridge(*c));
  auto after = std::chrono::steady_clock::now() - answered;
  EXPECT_GE(after, 250ms);
  EXPECT_LT(after, 5s);
  EXPECT_TRUE(handlerReturned());
  EXPECT_EQ(logs(), std::vector<std::string>{
                        "tessary: reading from the browser failed: the browser opened a connection and sent nothing"});

  // A connection that never sends anything, and a message that stops part way.
  for (std::string sent : {std::string(), std::string("\x09\x00\x00\x00\x0a", 5)}) {
    clearLogs();
    done_ = std::make_shared<std::atomic<bool>>(false);
    c = serve(b);
    ASSERT_TRUE(c->WriteAll(sent).has_value());
    EXPECT_TRUE(closedByBridge(*c));
    EXPECT_TRUE(handlerReturned());
    EXPECT_EQ(logs(), std::vector<std::string>{"tessary: reading from the browser failed: the browser opened a "
                                               "connection and sent nothing"});
  }
}

// The handler's context is cancelled while its reader is blocked. It must close well before the 30
// second message wait, and without a log line.
TEST_F(BridgeTest, CancellationEndsQuietly) {
  auto ctx = root_.Child();
  auto c = serve(bridge(), ctx);
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  ctx.Cancel();
  EXPECT_TRUE(closedByBridge(*c));
  EXPECT_TRUE(handlerReturned());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(logs().empty());
}

TEST_F(BridgeTest, OneReadIsOneMessage) {
  // Framing 0: the request goes bare, and the answer comes back without a length prefix.
  auto c = serve(bridge(/*framing=*/0));
  Req r;
  r.token = "tok-bare";
  r.url = "https://block.example/";
  r.text = "hello";
  ASSERT_TRUE(c->WriteAll(encode(r)).has_value());
  std::string buf(4096, '\0');
  auto n = c->Read(buf.data(), buf.size());
  ASSERT_TRUE(n.has_value());
  buf.resize(*n);
  auto a = parseAnswer(buf);  // no length before it
  EXPECT_EQ(a.token, "tok-bare");
  ASSERT_EQ(a.rules.size(), 1u);
  EXPECT_EQ(a.rules[0].action, casproto::RuleBlock);

  // The shutdown ends the stream, which ends the handler without a log line.
  c->Shutdown();
  EXPECT_TRUE(handlerReturned());
  EXPECT_TRUE(logs().empty());
}

TEST_F(BridgeTest, WriteFailureIsLogged) {
  auto c = serve(bridge());
  Req r;
  r.url = "https://allow.example/";
  r.text = "gone before the answer";
  ASSERT_TRUE(c->WriteAll(frame(encode(r))).has_value());
  // The request is already in the socket when the browser closes its end, so the bridge reads it
  // and then fails writing the answer.
  c->Close();
  EXPECT_TRUE(handlerReturned());
  auto lines = logs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("tessary: answering the browser failed: ")) << lines[0];
}

// A path or a print job is never read here: the decision and the event say so
// instead of reporting the content as clean.
TEST_F(BridgeTest, ReferencedContentIsRecordedAsUnread) {
  auto c = serve(bridge());
  Req file;
  file.url = "https://files.example/up";
  file.reason = 3;
  file.path = "/home/ayse/payroll.xlsx";
  Req print;
  print.url = "https://files.example/print";
  print.reason = 4;
  print.printSize = 2048;
  struct Case {
    Req req;
    std::string start;
  } cases[] = {
      {file, "This upload was not examined: the file was given by its path and Quorvel did not open it."},
      {print,
       "This print job was not examined: the print job was handed over by reference and Quorvel did not read it."},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.req.url);
    auto a = ask(*c, cs.req);
    ASSERT_EQ(a.rules.size(), 1u);
    EXPECT_EQ(a.rules[0].action, casproto::RuleReportOnly);
    EXPECT_TRUE(a.rules[0].name.starts_with(cs.start)) << a.rules[0].name;
    auto ev = client_->EventFor(cs.req.url);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->Verdict, "report");
    EXPECT_TRUE(ev->Reason.starts_with(cs.start)) << ev->Reason;
    EXPECT_NE(std::find(ev->Signals.begin(), ev->Signals.end(), "unread"), ev->Signals.end());
  }
}

// The answer on the socket is what the protobuf tools read as a response.
TEST_F(BridgeTest, ProtocReadsTheAnswer) {
  // Skipped when protoc is missing; the proto files come from QV_SOURCE_DIR, or from ".." relative
  // to the working directory.
  if (std::system("protoc --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "protoc is not installed";
  const char* root = std::getenv("QV_SOURCE_DIR");
  std::string proto = (root ? std::string(root) : std::string("..")) + "/casproto/testdata";
  auto c = serve(bridge());
  Req r;
  r.token = "tok-protoc";
  r.url = "https://block.example/chat";
  r.text = "hello";
  ASSERT_TRUE(c->WriteAll(frame(encode(r))).has_value());
  auto got = readFrame(*c);
  ASSERT_TRUE(got.has_value());

  // A per-process directory keeps runs apart. It is removed before the exit code is checked, so a
  // failed decode leaves nothing behind.
  auto dir = std::filesystem::temp_directory_path() / ("bridge-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "answer.bin", std::ios::binary) << *got;
  std::string cmd = "protoc --proto_path='" + proto + "' --decode=casprototest.AgentToChrome casproto.proto <'" +
                    (dir / "answer.bin").string() + "' >'" + (dir / "answer.txt").string() + "' 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream in(dir / "answer.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  ASSERT_EQ(rc, 0) << text;
  EXPECT_TRUE(text.starts_with("response {\n  request_token: \"tok-protoc\"\n  results {\n    tag: \"dlp\"\n"
                               "    status: 1\n    triggered_rules {\n      action: 3\n      rule_name: \"The rule for "
                               "Blocked covers block.example"))
      << text;
}

}  // namespace
}  // namespace tessarybridge
