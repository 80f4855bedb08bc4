#include "tessaryext/host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <random>

#include "base/json.h"
#include "tessaryext/endpoint.h"
#include "tessaryext/framing.h"

using namespace tessaryext;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUnreachable = "the Quorvel agent could not be reached, so this was not examined";
constexpr const char* kStopped = "the Quorvel agent stopped answering, so this was not examined";
constexpr const char* kStopping = "the native host is stopping, so this was not examined";

// Reads a pipe with a deadline, for the browser's side of the test.
struct TimedReader {
  int fd;
  base::Clock::time_point until;
  base::Result<size_t> Read(char* buf, size_t n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - base::Clock::now()).count();
    if (left <= 0) return std::unexpected(base::ErrTimeout);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) == 0) return std::unexpected(base::ErrTimeout);
    ssize_t r = ::read(fd, buf, n);
    if (r < 0) return base::Fail("read failed");
    return static_cast<size_t>(r);
  }
};

struct Answer {
  std::string type;
  int64_t seq = 0;
  std::string message;
  std::string body;
};

Answer parse(const std::string& body) {
  Answer a;
  a.body = body;
  auto doc = base::json::Parse(body);
  if (!doc || !doc->IsObject()) return a;
  base::json::Reader r(*doc);
  r.Str("type", a.type).Int("seq", a.seq).Str("message", a.message);
  return a;
}

// A host between two pipes (the browser's side) and a fake agent: each dial
// hands the host one end of a fresh socket pair and keeps the other.
struct Rig {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  Host h;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<base::Conn>> agents;
  bool up = true;
  std::atomic<int> dials{0};
  std::atomic<int> revives{0};
  std::vector<std::string> logs;
  base::Context ctx = base::Context::Background().Child();
  std::thread runner;
  base::Status result;
  std::atomic<bool> finished{false};

  explicit Rig(bool agentUp = true) : up(agentUp) {
    base::IgnoreSigpipe();
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    h.In = in[0];
    h.Out = out[1];
    h.Dial = [this](const base::Context&) -> base::Result<std::unique_ptr<base::Conn>> {
      ++dials;
      std::lock_guard lk(mu);
      if (!up) return base::Fail("dial unix /run/agent-ext.sock: connect: No such file or directory");
      auto p = base::SocketPair();
      agents.push_back(std::shared_ptr<base::Conn>(std::move(p->first)));
      cv.notify_all();
      return std::move(p->second);
    };
    h.Revive = [this] { ++revives; };
    h.Log = [this](std::string_view l) {
      std::lock_guard lk(mu);
      logs.emplace_back(l);
    };
    runner = std::thread([this] {
      result = h.Run(ctx);
      finished = true;
    });
  }
  ~Rig() {
    closeInput();
    ctx.Cancel();
    if (runner.joinable()) runner.join();
    for (int fd : {in[0], out[0], out[1]})
      if (fd >= 0) ::close(fd);
  }
  void setUp(bool v) {
    std::lock_guard lk(mu);
    up = v;
  }
  void send(const std::string& body) {
    FdStream w(in[1]);
    ASSERT_TRUE(WriteFrame(w, body, 0));
  }
  void sendRaw(std::string_view bytes) {
    FdStream w(in[1]);
    ASSERT_TRUE(w.WriteAll(bytes));
  }
  void closeInput() {
    if (in[1] >= 0) ::close(in[1]);
    in[1] = -1;
  }
  std::optional<std::string> recvBody(base::Duration d = 5s) {
    TimedReader r{out[0], base::Clock::now() + d};
    auto b = ReadFrame(r, kMaxToBrowser);
    if (!b) return std::nullopt;
    return *b;
  }
  Answer recv() {
    auto b = recvBody();
    EXPECT_TRUE(b) << "no frame reached the browser";
    return b ? parse(*b) : Answer{};
  }
  // Nothing reaches the browser for d.
  bool quiet(base::Duration d = 300ms) {
    pollfd p{out[0], POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count())) == 0;
  }
  // The agent's end of the i-th connection, once dialled.
  std::shared_ptr<base::Conn> agent(size_t i) {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 5s, [&] { return agents.size() > i; })) << "the host never dialled connection " << i;
    return agents.size() > i ? agents[i] : nullptr;
  }
  // The agent's end of the i-th connection, or null when it is not dialled
  // within d.
  std::shared_ptr<base::Conn> dialled(size_t i, base::Duration d) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, d, [&] { return agents.size() > i; })) return nullptr;
    return agents[i];
  }
  static std::string agentRecv(base::Conn& c) {
    c.SetReadDeadline(base::Clock::now() + 5s);
    auto b = ReadFrame(c, 0);
    EXPECT_TRUE(b) << (b ? "" : b.error().What());
    return b ? *b : "";
  }
  base::Status finish() {
    if (runner.joinable()) runner.join();
    return result;
  }
};

std::string question(int64_t seq, int64_t id = 1) {
  return fmt::format(R"({{"v":1,"type":"ask","seq":{},"ask":{{"id":{},"kind":"paste","text":"x"}}}})", seq, id);
}
std::string verdict(int64_t seq) {
  return fmt::format(R"({{"v":1,"type":"verdict","seq":{},"verdict":{{"id":1,"effect":"allow"}}}})", seq);
}

}  // namespace

TEST(Host, RelaysFramesUnchangedBothWaysOverOneConnection) {
  Rig r;
  // Unknown members, odd letter case and spacing pass as they are.
  const std::string hello = R"({"V":1, "Type":"hello","seq":1,"browser":"Chromium","extra":{"x":[1,2]}})";
  r.send(hello);
  auto a = r.agent(0);
  EXPECT_EQ(Rig::agentRecv(*a), hello);
  const std::string answer = R"({"v":1,"type":"hello","seq":1,"agent":"0.91.25","ok":true,"z":"\u003c\ud83d"})";
  ASSERT_TRUE(WriteFrame(*a, answer, 0));
  EXPECT_EQ(r.recvBody(), answer);

  // Answers come back in the agent's order.
  r.send(question(2));
  r.send(question(3));
  EXPECT_EQ(Rig::agentRecv(*a), question(2));
  EXPECT_EQ(Rig::agentRecv(*a), question(3));
  ASSERT_TRUE(WriteFrame(*a, verdict(3), 0));
  ASSERT_TRUE(WriteFrame(*a, verdict(2), 0));
  EXPECT_EQ(r.recv().seq, 3);
  EXPECT_EQ(r.recv().seq, 2);
  EXPECT_EQ(r.dials, 1);
  r.closeInput();
  EXPECT_TRUE(r.finish());
  EXPECT_TRUE(r.quiet());
}

TEST(Host, WithoutAnAgentEachRequestIsAnsweredByTheHostAndRevives) {
  Rig r(false);
  struct Case {
    std::string body;
    int64_t seq;
  };
  // A note gets the refusal too: the extension would otherwise not learn that
  // nothing was recorded.
  std::vector<Case> cases = {{question(5), 5}, {question(6, 0), 6}, {R"({"v":1,"type":"script","seq":7})", 7}};
  int n = 0;
  for (const auto& c : cases) {
    auto t0 = base::Clock::now();
    r.send(c.body);
    auto got = r.recv();
    EXPECT_EQ(got.type, "error");
    EXPECT_EQ(got.seq, c.seq);
    EXPECT_EQ(got.message, kUnreachable);
    EXPECT_LT(base::Clock::now() - t0, 1s);
    EXPECT_EQ(r.revives, ++n) << c.body;
  }
  {
    std::lock_guard lk(r.mu);
    ASSERT_FALSE(r.logs.empty());
    EXPECT_EQ(r.logs[0], "tessary: the native host could not reach the agent: dial unix /run/agent-ext.sock: connect: No such file or directory");
  }
  // The agent is back: the next request reaches it.
  r.setUp(true);
  r.send(question(8));
  EXPECT_EQ(Rig::agentRecv(*r.agent(0)), question(8));
  EXPECT_EQ(r.revives, 3);
}

TEST(Host, AConnectionThatBreaksFailsItsWaitingQuestionsButNotItsNotes) {
  Rig r;
  r.send(question(7));
  r.send(question(8));
  r.send(question(9, 0));
  auto a = r.agent(0);
  for (int i = 0; i < 3; ++i) Rig::agentRecv(*a);
  a->Close();
  std::map<int64_t, std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto f = r.recv();
    EXPECT_EQ(f.type, "error");
    got[f.seq] = f.message;
  }
  EXPECT_EQ(got, (std::map<int64_t, std::string>{{7, kStopped}, {8, kStopped}}));
  EXPECT_TRUE(r.quiet()) << "the note was answered";
  // The next request dials a new connection.
  r.send(question(10));
  EXPECT_EQ(Rig::agentRecv(*r.agent(1)), question(10));
  EXPECT_EQ(r.dials, 2);
  EXPECT_EQ(r.revives, 0);
}

TEST(Host, AnAnswerTooLargeForTheBrowserBecomesAnErrorUnderItsSeq) {
  Rig r;
  r.send(R"({"v":1,"type":"script","seq":11})");
  r.send(R"({"v":1,"type":"script","seq":12})");
  r.send(question(13));
  auto a = r.agent(0);
  for (int i = 0; i < 3; ++i) Rig::agentRecv(*a);
  struct Case {
    std::string body;
    int64_t seq;
  };
  std::vector<Case> cases = {
      {R"({"v":1,"type":"script","seq":11,"script":")" + std::string(600000, 'x') + "\"}", 11},
      // The rest of the frame does not read, its seq still does.
      {R"({"v":"one","type":"script","ask":5,"seq":12,"script":")" + std::string(524289, 'x') + "\"}", 12},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFrame(*a, c.body, 0));
    auto f = r.recv();
    EXPECT_EQ(f.type, "error");
    EXPECT_EQ(f.seq, c.seq);
    EXPECT_EQ(f.message, "the agent's answer was too large to hand to the browser");
  }
  // A frame of exactly the cap still passes, and so do later answers.
  std::string exact = R"({"v":1,"type":"verdict","seq":13,"pad":")";
  exact += std::string(kMaxToBrowser - exact.size() - 2, 'y') + "\"}";
  ASSERT_EQ(exact.size(), static_cast<size_t>(kMaxToBrowser));
  ASSERT_TRUE(WriteFrame(*a, exact, 0));
  EXPECT_EQ(r.recvBody(), exact);
  // Nothing is left waiting: the connection breaking fails no request.
  a->Close();
  EXPECT_TRUE(r.quiet());
  EXPECT_EQ(r.dials, 1);
}

TEST(Host, FramesTheHostRefusesAreNotRelayed) {
  Rig r;
  struct Case {
    std::string body;
    int64_t seq;
    std::string message;
  };
  std::vector<Case> cases = {
      {R"({"v":2,"type":"hello","seq":9})", 9, "this host speaks version 1 of the extension protocol and this frame is not it"},
      {R"({"type":"hello","seq":10})", 10, "this host speaks version 1 of the extension protocol and this frame is not it"},
      {"not json", 0, "this frame was not readable as JSON"},
      {"[1,2]", 0, "this frame was not readable as JSON"},
      // The head does not read as a whole; the seq does, so the refusal is matched.
      {R"({"v":1,"type":"ask","seq":14,"ask":5})", 14, "this frame was not readable as JSON"},
  };
  for (const auto& c : cases) {
    r.send(c.body);
    auto f = r.recv();
    EXPECT_EQ(f.type, "error") << c.body;
    EXPECT_EQ(f.seq, c.seq) << c.body;
    EXPECT_EQ(f.message, c.message) << c.body;
  }
  EXPECT_EQ(r.dials, 0);
}

TEST(Host, BrokenBrowserFramesEndTheHostWithAnError) {
  struct Case {
    std::string name;
    uint32_t length;
    bool refused;  // an error frame with seq 0 first
    std::string err;
  };
  std::vector<Case> cases = {
      {"over 8 MiB", 9000000, true,
       "the message is larger than this transport accepts: 9000000 bytes were declared and 8388608 is the most this reads"},
      {"zero length", 0, false, "the sender declared a zero length message"},
  };
  for (const auto& c : cases) {
    Rig r;
    char prefix[4];
    std::memcpy(prefix, &c.length, 4);
    r.sendRaw(std::string_view(prefix, 4));
    auto st = r.finish();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().What(), c.err) << c.name;
    if (c.refused) {
      EXPECT_TRUE(st.error().Is(ErrTooLarge));
      auto f = r.recv();
      EXPECT_EQ(f.seq, 0);
      EXPECT_EQ(f.message, "this frame is larger than the agent accepts");
    }
    EXPECT_TRUE(r.quiet(50ms)) << c.name;
  }
  // A frame cut off inside its body is an error as well.
  Rig r;
  r.sendRaw(std::string("\x10\0\0\0{\"v\"", 8));
  r.closeInput();
  auto st = r.finish();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrUnexpectedEOF));
}

// How the host ends: the browser closing standard input, or a signal while it
// waits for the browser. Either way it ends at once with success and answers
// the request still waiting.
TEST(Host, EndsOnEndOfInputOrCancellationAnsweringWhatWaits) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "end of input");
    Rig r;
    r.send(R"({"v":1,"type":"script","seq":15})");
    auto a = r.agent(0);
    Rig::agentRecv(*a);
    std::this_thread::sleep_for(50ms);  // the host is back to reading the browser
    auto t0 = base::Clock::now();
    if (cancel)
      r.ctx.Cancel();
    else
      r.closeInput();
    auto f = r.recv();
    EXPECT_EQ(f.seq, 15);
    EXPECT_EQ(f.message, kStopping);
    EXPECT_TRUE(r.finish()) << cancel;
    EXPECT_LT(base::Clock::now() - t0, 1s) << cancel;
    // The agent connection was let go.
    a->SetReadDeadline(base::Clock::now() + 2s);
    char c;
    auto got = a->Read(&c, 1);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 0u);
  }
}

TEST(Host, AnIdleHostEndsPromptlyOnCancellationWithoutDialling) {
  Rig r;
  std::this_thread::sleep_for(50ms);
  auto t0 = base::Clock::now();
  r.ctx.Cancel();
  EXPECT_TRUE(r.finish());
  EXPECT_LT(base::Clock::now() - t0, 500ms);
  EXPECT_EQ(r.dials, 0);
  EXPECT_EQ(r.revives, 0);
  EXPECT_TRUE(r.quiet(50ms));
}

// A write to a connection the agent has closed, while that connection's reader
// is still busy handing a long answer to a slow browser: the host sends the
// request once more on a fresh connection (or refuses it when there is none),
// and when the old connection's reader later sees the break, the request now
// waiting on the new connection is not failed with it.
TEST(Host, AnOlderConnectionsDropLeavesRequestsOnANewerOneAlone) {
  for (bool back : {true, false}) {
    SCOPED_TRACE(back ? "agent back" : "agent gone");
    Rig r;
    r.send(R"({"v":1,"type":"script","seq":1})");
    auto a = r.agent(0);
    Rig::agentRecv(*a);
    // An answer larger than the pipe holds: the reader of connection 0 blocks
    // on the browser until the test reads.
    const std::string big = R"({"v":1,"type":"script","seq":1,"script":")" + std::string(300000, 's') + "\"}";
    ASSERT_TRUE(WriteFrame(*a, big, 0));
    const int pipeSize = fcntl(r.out[0], F_GETPIPE_SZ);
    for (int i = 0; i < 500; ++i) {
      int queued = 0;
      ioctl(r.out[0], FIONREAD, &queued);
      if (queued >= pipeSize) break;
      std::this_thread::sleep_for(5ms);
    }
    a->Close();
    if (!back) r.setUp(false);
    r.send(question(2));
    if (back) EXPECT_EQ(Rig::agentRecv(*r.agent(1)), question(2));
    else std::this_thread::sleep_for(100ms);

    // The browser drains: the long answer, then the old reader meets the break.
    EXPECT_EQ(r.recvBody(), big);
    if (back) {
      ASSERT_TRUE(WriteFrame(*r.agent(1), verdict(2), 0));
      auto f = r.recv();
      EXPECT_EQ(f.type, "verdict");
      EXPECT_EQ(f.seq, 2);
      EXPECT_EQ(r.revives, 0);
    } else {
      auto f = r.recv();
      EXPECT_EQ(f.seq, 2);
      EXPECT_EQ(f.message, kUnreachable);
      EXPECT_EQ(r.revives, 1);
    }
    EXPECT_TRUE(r.quiet()) << "a second frame for seq 2";
    EXPECT_EQ(r.dials, 2);
  }
}

// Many requests while the agent keeps dropping its connections: every question
// gets an answer or an error, never two errors, and nothing hangs.
TEST(Host, EveryQuestionIsAnsweredWhileConnectionsComeAndGo) {
  Rig r;
  std::atomic<bool> stop{false};
  // The fake agent answers what it reads and drops every connection after a
  // few frames.
  std::thread agentSide([&] {
    std::mt19937 rng(7);
    for (size_t i = 0; !stop; ++i) {
      auto c = r.dialled(i, 100ms);
      if (!c) {
        --i;
        continue;
      }
      const int keep = 1 + static_cast<int>(rng() % 6);
      for (int k = 0; k < keep && !stop; ++k) {
        c->SetReadDeadline(base::Clock::now() + 200ms);
        auto b = ReadFrame(*c, 0);
        if (!b) break;
        if (auto seq = parse(*b).seq; seq != 0) (void)WriteFrame(*c, verdict(seq), 0);
      }
      c->Close();
    }
  });
  constexpr int kN = 300;
  std::map<int64_t, int> answers, errors;
  std::thread reader([&] {
    while (static_cast<int>(answers.size()) < kN) {
      auto b = r.recvBody(10s);
      if (!b) break;
      auto f = parse(*b);
      answers[f.seq]++;
      if (f.type == "error") errors[f.seq]++;
    }
  });
  for (int i = 1; i <= kN; ++i) {
    r.send(question(i));
    if (i % 16 == 0) std::this_thread::sleep_for(1ms);
  }
  reader.join();
  stop = true;
  agentSide.join();
  EXPECT_EQ(static_cast<int>(answers.size()), kN);
  for (const auto& [seq, n] : errors) EXPECT_EQ(n, 1) << seq;
  EXPECT_GT(r.dials, 1);
}

// The agent stops reading the host's connection (it gave way to a crowd of
// others) while a question waits on it: the next request goes on a new
// connection, and the waiting question still gets the agent's own answer on
// the old one, not the host's stopped-answering refusal.
TEST(Host, AConnectionTheAgentStopsReadingStillDeliversWhatItOwes) {
  Rig r;
  r.send(question(1));
  auto old = r.agent(0);
  EXPECT_EQ(Rig::agentRecv(*old), question(1));
  ASSERT_EQ(::shutdown(old->fd(), SHUT_RD), 0);
  r.send(question(2));
  auto fresh = r.agent(1);
  EXPECT_EQ(Rig::agentRecv(*fresh), question(2));
  ASSERT_TRUE(WriteFrame(*fresh, verdict(2), 0));
  ASSERT_TRUE(WriteFrame(*old, verdict(1), 0));
  std::map<int64_t, std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto f = r.recv();
    got[f.seq] = f.type;
  }
  EXPECT_EQ(got, (std::map<int64_t, std::string>{{1, "verdict"}, {2, "verdict"}}));
  // The old connection ends once the agent is done with it; nothing is owed.
  old->Close();
  EXPECT_TRUE(r.quiet());
  EXPECT_EQ(r.dials, 2);
  // What the old one still owed when the agent closed it is refused then.
  r.send(question(3));
  EXPECT_EQ(Rig::agentRecv(*fresh), question(3));
  ASSERT_EQ(::shutdown(fresh->fd(), SHUT_RD), 0);
  r.send(question(4));
  EXPECT_EQ(Rig::agentRecv(*r.agent(2)), question(4));
  fresh->Close();
  auto f = r.recv();
  EXPECT_EQ(f.seq, 3);
  EXPECT_EQ(f.message, kStopped);
}

// The agent lets the host's idle connection give way (it reads what was
// already sent, answers it and closes) just as the browser asks again: a
// question the agent never got goes on a new connection and gets the agent's
// answer, never the host's stopped-answering refusal.
TEST(Host, AQuestionSentAsItsIdleConnectionGivesWayGoesOnANewOne) {
  Rig r;
  std::atomic<bool> stop{false};
  std::thread agentSide([&] {
    for (size_t i = 0; !stop; ++i) {
      auto c = r.dialled(i, 100ms);
      if (!c) {
        --i;
        continue;
      }
      // One question answered, then the connection gives way: what is
      // already queued is still read and answered, then it closes.
      for (bool givenWay = false;;) {
        c->SetReadDeadline(base::Clock::now() + (givenWay ? 5s : 200ms));
        auto b = ReadFrame(*c, 0);
        if (!b) break;
        if (auto seq = parse(*b).seq; seq != 0) (void)WriteFrame(*c, verdict(seq), 0);
        if (!givenWay) {
          ::shutdown(c->fd(), SHUT_RD);
          givenWay = true;
        }
      }
      c->Close();
    }
  });
  // Each question as soon as the one before is answered: the moment its
  // connection gives way.
  constexpr int kN = 1500;
  std::map<int64_t, std::string> got;
  for (int i = 1; i <= kN; ++i) {
    r.send(question(i));
    auto b = r.recvBody(10s);
    if (!b) break;
    auto f = parse(*b);
    got[f.seq] = f.type == "error" ? f.message : f.type;
  }
  stop = true;
  agentSide.join();
  ASSERT_EQ(static_cast<int>(got.size()), kN);
  for (const auto& [seq, what] : got) EXPECT_EQ(what, "verdict") << "question " << seq;
}
