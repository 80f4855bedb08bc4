// The extension path whole: the page decider behind the endpoint on a socket
// of its own, the browser's native host on pipes, and a local process on the
// same socket. What the endpoint turns away or cuts off never lets a page's
// card out, and each of the page's asks has one row that says what happened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <thread>

#include "base/text.h"
#include "tessarybridge/domtest.h"
#include "tessarybridge/files.h"
#include "tessaryext/endpoint.h"
#include "tessaryext/framing.h"
#include "tessaryext/host.h"

using namespace tessaryext;
using namespace std::chrono_literals;

namespace {

const std::string kPage = "https://chat.example.com/c/9";
const std::string kCardText = "order notes: my card is 4111 1111 1111 1111";

// Reads a card out of every picture, once let go.
struct SlowPictures : tessarybridge::Recogniser {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int> reading{0};
  bool Accept(const std::string&, int64_t) override { return true; }
  base::Result<tessarybridge::Reading> Read(const std::string&, const std::string&, const std::string&) override {
    ++reading;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return go; });
    --reading;
    return tessarybridge::Reading{.Text = kCardText, .Note = ""};
  }
  void letGo() {
    std::lock_guard lk(mu);
    go = true;
    cv.notify_all();
  }
};

template <class Pred>
bool eventually(Pred p, base::Duration d = 10s) {
  for (auto until = base::Clock::now() + d; base::Clock::now() < until; std::this_thread::sleep_for(5ms))
    if (p()) return true;
  return p();
}

// One side that sends frames and collects the answers by seq.
struct Peer {
  std::function<bool(const std::string&)> write;
  std::mutex mu;
  std::map<int64_t, Frame> got;
  std::thread reader;
  std::atomic<bool> paused{false};
  int64_t seq = 0;

  template <class Stream>
  void readFrom(Stream* s) {
    reader = std::thread([this, s] {
      for (;;) {
        while (paused.load()) std::this_thread::sleep_for(5ms);
        auto b = ReadFrame(*s, 0);
        if (!b) return;
        auto f = DecodeFrame(*b);
        if (!f) continue;
        std::lock_guard lk(mu);
        got[f->Seq] = std::move(*f);
      }
    });
  }
  // Sends an ask; gives its seq.
  int64_t ask(tessarydom::Ask a, bool note = false) {
    const int64_t s = ++seq;
    a.ID = note ? 0 : s;
    if (a.URL.empty()) a.URL = kPage;
    Frame f;
    f.Type = "ask";
    f.Seq = s;
    f.Ask = std::move(a);
    EXPECT_TRUE(write(*f.encode()));
    return s;
  }
  int64_t plain(const std::string& type) {
    const int64_t s = ++seq;
    EXPECT_TRUE(write(fmt::format(R"({{"v":1,"type":"{}","seq":{}}})", type, s)));
    return s;
  }
  // The answer to a seq: "verdict <effect>" or "error <message>"; "" when none came in time.
  std::string answer(int64_t s, base::Duration d = 10s, std::string* message = nullptr) {
    std::string out;
    eventually([&] {
      std::lock_guard lk(mu);
      auto it = got.find(s);
      if (it == got.end()) return false;
      const Frame& f = it->second;
      out = f.Type + " " + (f.Verdict ? f.Verdict->Effect : f.Message);
      if (message && f.Verdict) *message = f.Verdict->Message;
      return true;
    }, d);
    return out;
  }
  std::string xfer(int64_t s) {
    answer(s);
    std::lock_guard lk(mu);
    auto it = got.find(s);
    return it != got.end() && it->second.Verdict ? it->second.Verdict->Xfer : "";
  }
};

tessarydom::Ask upload(std::vector<tessarydom::AskFile> files, const std::string& url = kPage) {
  tessarydom::Ask a;
  a.Kind = "upload";
  a.URL = url;
  a.Files = std::move(files);
  for (const auto& f : a.Files) a.Bytes += f.Size;
  a.Holdable = true;
  return a;
}
tessarydom::AskFile picture(const std::string& name) {
  return {.Name = name, .Type = "image/png", .Size = 8, .Role = "image"};
}
tessarydom::AskFile text(const std::string& name, size_t size) {
  return {.Name = name, .Type = "text/plain", .Size = static_cast<int64_t>(size), .Role = "doc"};
}
tessarydom::Ask chunk(const std::string& xfer, int index, const std::string& bytes, const std::string& url = kPage) {
  tessarydom::Ask a;
  a.Kind = "chunk";
  a.URL = url;
  a.Xfer = xfer;
  a.Index = index;
  a.Last = true;
  a.Data = base::Base64Encode(bytes);
  return a;
}
tessarydom::Ask seal(const std::string& xfer, const std::string& url = kPage) {
  tessarydom::Ask a;
  a.Kind = "xfer-seal";
  a.URL = url;
  a.Xfer = xfer;
  return a;
}
tessarydom::Ask paste(const std::string& t) {
  tessarydom::Ask a;
  a.Kind = "paste";
  a.Text = t;
  a.Via = "paste";
  a.Holdable = true;
  return a;
}

// The agent's endpoint with the page decider behind it, the browser's host on
// pipes, and local clients of the socket.
struct Agent {
  tessarybridge::testing::Rig rig;
  std::shared_ptr<SlowPictures> pictures = std::make_shared<SlowPictures>();
  std::filesystem::path dir;
  tessaryagent::ListenConfig cfg;
  std::unique_ptr<tessaryagent::Listener> l;
  base::Context ctx = base::Context::Background().Child();
  std::thread serving;
  // The browser's side of the host.
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  Host host;
  std::thread hosting;
  std::unique_ptr<FdStream> fromHost;
  Peer browser;
  std::vector<std::unique_ptr<base::Conn>> conns;
  std::vector<std::unique_ptr<Peer>> locals;

  // Pictures at the reader or waiting their turn there, each holding the
  // place its note was decided on.
  int atReader() { return pictures->reading + static_cast<int>(rig.d->pictureTurns().waiting()); }

  using Wrap = std::function<std::shared_ptr<tessarydom::Decider>(std::shared_ptr<tessarybridge::DOMDecider>)>;
  explicit Agent(const std::string& name, base::Duration writeLimit = {},
                 std::shared_ptr<ScriptSource> scripts = nullptr, const Wrap& wrap = nullptr) {
    base::IgnoreSigpipe();
    rig.d->Images = pictures;
    rig.core->script = [](const std::string&, const tessaryagent::Request& r) {
      const bool card = !r.Hits.empty() || r.Text.find("4111") != std::string::npos;
      return tessarybridge::testing::decision(card ? "block" : "allow", card ? std::vector<std::string>{"card"}
                                                                                : std::vector<std::string>{});
    };
    dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    cfg.SocketPath = (dir / "agent.sock").string();
    auto r = tessaryext::Listen(cfg);
    EXPECT_TRUE(r) << r.error().What();
    l = std::move(*r);
    Endpoint ep;
    ep.Decider = wrap ? wrap(rig.d) : rig.d;
    ep.Scripts = std::move(scripts);
    ep.WriteLimit = writeLimit;
    serving = std::thread([this, ep] { EXPECT_TRUE(ep.Serve(ctx, *l)); });

    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    host.In = in[0];
    host.Out = out[1];
    host.Dial = [this](const base::Context& c) { return DialEndpoint(c, cfg); };
    hosting = std::thread([this] { EXPECT_TRUE(host.Run(ctx)); });
    browser.write = [this](const std::string& body) {
      FdStream s(in[1]);
      return WriteFrame(s, body, 0).has_value();
    };
    fromHost = std::make_unique<FdStream>(out[0]);
    browser.readFrom(fromHost.get());
  }
  ~Agent() {
    pictures->letGo();
    ::close(in[1]);
    hosting.join();
    ::close(out[1]);
    browser.reader.join();
    for (auto& c : conns) c->Shutdown();
    for (auto& p : locals) p->reader.join();
    ctx.Cancel();
    serving.join();
    // Decisions the endpoint left running hold the decider; the test is over
    // only when they have returned, not while the process is being torn down.
    for (int i = 0; i < 1000 && rig.d.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rig.d.use_count(), 1) << "a decision still running after the test";
    for (int fd : {in[0], out[0]}) ::close(fd);
    std::filesystem::remove_all(dir);
  }
  // A local process's connection to the socket.
  Peer& local() {
    auto c = DialEndpoint(base::Context::Background().WithTimeout(5s), cfg);
    EXPECT_TRUE(c);
    conns.push_back(std::move(*c));
    base::Conn* conn = conns.back().get();
    locals.push_back(std::make_unique<Peer>());
    Peer& p = *locals.back();
    p.write = [conn](const std::string& body) { return WriteFrame(*conn, body, 0).has_value(); };
    p.readFrom(conn);
    return p;
  }
  // The rows filed for the page's own asks (a file name, or the paste text).
  std::vector<tessarybridge::testing::Call> rows(const std::function<bool(const tessaryagent::Request&)>& mine) {
    std::vector<tessarybridge::testing::Call> out;
    std::lock_guard lk(rig.core->mu);
    for (const auto& c : rig.core->calls)
      if (c.op != "Probe" && mine(c.req)) out.push_back(c);
    return out;
  }
};

// A policy in monitor mode: a card is recorded as "report" and nothing could
// stop anything.
void monitoring(Agent& a) {
  a.rig.core->script = [](const std::string&, const tessaryagent::Request& r) {
    const bool card = !r.Hits.empty() || r.Text.find("4111") != std::string::npos;
    return tessarybridge::testing::decision(card ? "report" : "allow", card ? std::vector<std::string>{"card"}
                                                                             : std::vector<std::string>{});
  };
  a.rig.core->stops = [](const tessaryagent::Request&) { return false; };
}

bool named(const tessaryagent::Request& r, const std::string& name) {
  return std::find(r.FileNames.begin(), r.FileNames.end(), name) != r.FileNames.end();
}

}  // namespace

// A local process names the page's own site and holds its share of the seal
// places: thirteen pictures being read and three transfers never shipped, all
// sealed. The page's card picture, through the browser's host, is refused
// where the page holds it (never the error frame the page lets it through
// on), and its one row says it was refused for want of a wait, with the card.
// Under a monitoring policy nothing is refused: the picture goes and its row
// is the rule's report, with the card.
TEST(Relay, ASealPastItsSitesShareIsRefused) {
  for (bool monitor : {false, true}) {
  SCOPED_TRACE(monitor ? "monitoring" : "enforcing");
  Agent a("qv-relay-share");
  if (monitor) monitoring(a);
  Peer& evil = a.local();
  std::vector<std::string> xfers;
  for (int i = 0; i < 13; ++i) {
    std::string x = evil.xfer(evil.ask(upload({picture("shot" + std::to_string(i) + ".png")})));
    ASSERT_FALSE(x.empty()) << i;
    evil.ask(chunk(x, 0, "pngbytes"), true);
    xfers.push_back(x);
    ASSERT_TRUE(eventually([&] { return a.atReader() == i + 1; }));
  }
  for (int i = 0; i < 3; ++i) {
    std::string x = evil.xfer(evil.ask(upload({text("never" + std::to_string(i) + ".txt", 100)})));
    ASSERT_FALSE(x.empty());
    xfers.push_back(x);
  }
  std::vector<int64_t> theirs;
  for (const auto& x : xfers) theirs.push_back(evil.ask(seal(x)));
  std::this_thread::sleep_for(200ms);
  for (auto s : theirs) EXPECT_EQ(evil.answer(s, 0s), "");

  std::string x = a.browser.xfer(a.browser.ask(upload({picture("card.png")})));
  ASSERT_FALSE(x.empty());
  a.browser.ask(chunk(x, 0, "pngbytes"), true);
  std::string message;
  EXPECT_EQ(a.browser.answer(a.browser.ask(seal(x)), 10s, &message), monitor ? "verdict allow" : "verdict block");
  EXPECT_EQ(message.find("Try it again") != std::string::npos, !monitor) << message;

  a.pictures->letGo();
  for (size_t i = 0; i < 13; ++i) EXPECT_EQ(evil.answer(theirs[i], 10s), monitor ? "verdict report" : "verdict block");
  auto mine = [](const tessaryagent::Request& r) { return named(r, "card.png"); };
  ASSERT_TRUE(eventually([&] { return !a.rows(mine).empty(); }));
  std::this_thread::sleep_for(100ms);
  auto rows = a.rows(mine);
  ASSERT_EQ(rows.size(), 1u);
  if (monitor) {
    EXPECT_EQ(rows[0].op, "Handle");
  } else {
    EXPECT_EQ(rows[0].op, "Record");
    EXPECT_EQ(rows[0].effect, "block");
    EXPECT_NE(rows[0].reason.find("could not be waited for"), std::string::npos) << rows[0].reason;
  }
  EXPECT_EQ(tessarypolicy::DetectorNames(rows[0].req.Hits), std::vector<std::string>{"card"});
  }
}

// Through the browser's host, a hostile tab takes the connection's places:
// with seals sent as notes (which take none), or with sixty-four pictures
// being read. Another tab's twenty card pastes are refused, never given the
// error frame, and its twenty-file upload is refused at its seal, its row
// saying its piece was turned away; or, with nothing taking places, examined.
// Under a monitoring policy nothing is refused: the pastes are answered as
// the rule answers them and the upload goes, its row saying what was not read.
TEST(Relay, AHostileTabCannotTakeTheHostsPlaces) {
  struct Case {
    std::string name;
    bool pictures;      // the hostile tab fills the places with pictures being read
    std::string upload; // the upload's row: "Handle block", or the Record's unread
  };
  const std::string turned =
      "a piece of it was turned away because this agent was already deciding as many things at once as it will";
  for (bool monitor : {false, true})
  for (const Case& c : std::vector<Case>{{"sixty-four seals sent as notes", false, "Handle block"},
                                         {"sixty-four pictures being read", true, turned}}) {
    SCOPED_TRACE(c.name + (monitor ? ", monitoring" : ", enforcing"));
    Agent a("qv-relay-tab");
    if (monitor) monitoring(a);
    Peer& b = a.browser;
    std::vector<tessarydom::AskFile> files;
    for (int i = 0; i < 20; ++i) files.push_back(text("f" + std::to_string(i) + ".txt", kCardText.size()));
    const std::string up = b.xfer(b.ask(upload(files)));
    ASSERT_FALSE(up.empty());
    if (c.pictures) {
      for (int i = 0; i < kMaxDecisions; ++i) {
        const std::string site = "https://fake" + std::to_string(i / 4) + ".example/c";
        // The place the upload's ask held is given back just after its
        // answer: the last place's chunk can come before that, and is then
        // turned away as one too many, as a page sees it, which turns its
        // whole transfer away. It tries again with a new upload, as a page
        // told to try again does.
        for (int tries = 0;; ++tries) {
          std::string x = b.xfer(b.ask(upload({picture("p.png")}, site)));
          ASSERT_FALSE(x.empty()) << i;
          const int64_t s = b.ask(chunk(x, 0, "pngbytes", site), true);
          ASSERT_TRUE(eventually([&] { return a.atReader() == i + 1 || !b.answer(s, 0s).empty(); })) << i;
          if (a.atReader() == i + 1) break;
          ASSERT_EQ(b.answer(s, 0s), "error this agent is already deciding as many things at once as it will") << i;
          ASSERT_LT(tries, 50) << i;
          std::this_thread::sleep_for(20ms);
        }
      }
    } else {
      const std::string evil = "https://evil.example/c";
      std::string x = b.xfer(b.ask(upload({text("e.txt", 10)}, evil)));
      for (int i = 0; i < kMaxDecisions; ++i) b.ask(seal(x, evil), true);
    }
    for (int i = 0; i < 20; ++i) b.ask(chunk(up, i, kCardText), true);
    std::vector<int64_t> pastes;
    for (int i = 0; i < 20; ++i) pastes.push_back(b.ask(paste(kCardText + " #" + std::to_string(i))));
    for (auto s : pastes) EXPECT_EQ(b.answer(s), monitor ? "verdict report" : "verdict block");
    EXPECT_EQ(b.answer(b.ask(seal(up))), monitor ? (c.pictures ? "verdict allow" : "verdict report") : "verdict block");
    a.pictures->letGo();

    auto isPaste = [](const tessaryagent::Request& r) { return r.Kind == "paste"; };
    ASSERT_TRUE(eventually([&] { return a.rows(isPaste).size() >= 20; }));
    for (const auto& r : a.rows(isPaste))
      EXPECT_EQ(r.op == "Record" ? r.effect : r.op, c.pictures && !monitor ? "block" : "Handle");
    auto isUpload = [](const tessaryagent::Request& r) { return named(r, "f0.txt"); };
    ASSERT_TRUE(eventually([&] { return !a.rows(isUpload).empty(); }));
    std::this_thread::sleep_for(100ms);
    auto rows = a.rows(isUpload);
    ASSERT_EQ(rows.size(), 1u);
    if (c.pictures && monitor) {
      EXPECT_EQ(rows[0].op, "Handle");
      EXPECT_EQ(rows[0].req.Unread.substr(0, turned.size()), turned);
    } else if (c.pictures) {
      EXPECT_EQ(rows[0].op + " " + rows[0].effect, "Record block");
      EXPECT_EQ(rows[0].req.Unread.substr(0, turned.size()), turned);
    } else {
      EXPECT_EQ(rows[0].op, "Handle");
      EXPECT_EQ(rows[0].req.Unread, "");
    }
  }
}

// The browser stops reading its host while five page scripts and a card
// paste are asked. The endpoint gives up on the host's connection, but reads
// what it had sent: the paste, which the page was told went unanswered, has
// one row saying the page let it through, and nothing is left unrecorded.
TEST(Relay, AHostCutOffHasWhatItSentRecorded) {
  Agent a("qv-relay-cut", 300ms,
          std::make_shared<ScriptFunc>([] { return Script{std::string(256 << 10, 's'), {}, false, {}}; }));
  Peer& b = a.browser;
  EXPECT_EQ(b.answer(b.plain("hello")), "hello ");
  b.paused = true;
  std::vector<int64_t> scripts;
  for (int i = 0; i < 5; ++i) scripts.push_back(b.plain("script"));
  const int64_t p = b.ask(paste(kCardText));
  auto isPaste = [](const tessaryagent::Request& r) { return r.Kind == "paste"; };
  EXPECT_TRUE(eventually([&] { return !a.rows(isPaste).empty(); }));
  b.paused = false;
  EXPECT_EQ(b.answer(p), "error the Quorvel agent stopped answering, so this was not examined");
  auto rows = a.rows(isPaste);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].op + " " + rows[0].effect, "Record report");
  EXPECT_NE(rows[0].reason.find("let this through"), std::string::npos) << rows[0].reason;
  for (auto s : scripts) EXPECT_NE(b.answer(s), "");
}

// Local processes on four connections send notes of a transfer nobody
// announced as fast as they can, two of them never reading what they are
// sent, while the browser's host pastes cards. Every paste is refused as
// usual, and the agent stops in the middle of the flood.
TEST(Relay, AFloodOfNotesOnManyConnectionsLeavesTheHostServed) {
  // The page decider, with notes holding their places until let go, as on a
  // busy machine: the flood fills every connection's places and is turned away.
  struct HeldNotes : tessarydom::Decider, tessarydom::Refuser {
    std::shared_ptr<tessarybridge::DOMDecider> d;
    std::mutex mu;
    std::condition_variable_any cv;
    bool go = false;
    tessarydom::Verdict Decide(const base::Context& ctx, const tessarydom::Ask& a) override {
      if (a.ID == 0) {
        std::unique_lock lk(mu);
        ctx.Wait(cv, lk, [&] { return go; });
      }
      return d->Decide(ctx, a);
    }
    std::optional<tessarydom::Verdict> TurnedAway(const tessarydom::Ask& a, const std::string& why) override {
      return d->TurnedAway(a, why);
    }
    void letGo() {
      std::lock_guard lk(mu);
      go = true;
      cv.notify_all();
    }
  };
  auto held = std::make_shared<HeldNotes>();
  Agent a("qv-relay-flood", 300ms, nullptr, [held](std::shared_ptr<tessarybridge::DOMDecider> d) {
    held->d = std::move(d);
    return held;
  });
  // Many notes in one write, as a process flooding the socket sends them.
  std::string batch;
  for (int i = 0; i < 64; ++i) {
    tessarydom::Ask n = chunk("0123456789abcdef01234567", 0, std::string(300, 'x'));
    n.Seq = i;
    Frame f;
    f.Type = "ask";
    f.Seq = i + 1;
    f.Ask = std::move(n);
    const std::string body = *f.encode();
    const auto n32 = static_cast<uint32_t>(body.size());
    batch.append(reinterpret_cast<const char*>(&n32), 4).append(body);
  }
  std::atomic<bool> stop{false};
  std::atomic<int64_t> batches{0};
  std::atomic<int64_t> back{0};
  std::vector<std::unique_ptr<base::Conn>> conns;
  std::vector<std::thread> flood;
  auto stopFlood = [&] {
    stop = true;
    held->letGo();
    for (auto& c : conns) c->Shutdown();
    for (auto& t : flood)
      if (t.joinable()) t.join();
  };
  struct Then {
    std::function<void()> f;
    ~Then() { f(); }
  } then{stopFlood};
  for (int i = 0; i < 4; ++i) {
    auto c = DialEndpoint(base::Context::Background().WithTimeout(5s), a.cfg);
    ASSERT_TRUE(c) << c.error().What();
    base::Conn* conn = c->get();
    conns.push_back(std::move(*c));
    flood.emplace_back([&, conn] {
      while (!stop.load() && conn->WriteAll(batch)) batches.fetch_add(1);
    });
    if (i % 2 == 0)
      flood.emplace_back([conn, &back] {
        std::string buf(1 << 16, '\0');
        while (true) {
          auto r = conn->Read(buf.data(), buf.size());
          if (!r || *r == 0) return;
          back += *r;
        }
      });
  }
  // Some thousands of notes, several times what the places hold.
  constexpr int64_t want = 32;
  ASSERT_TRUE(eventually([&] { return batches.load() >= 8; })) << batches.load();
  Peer& b = a.browser;
  for (int i = 0; i < 10 || batches.load() < want; ++i)
    ASSERT_EQ(b.answer(b.ask(paste(kCardText + " #" + std::to_string(i)))), "verdict block") << i;
  EXPECT_EQ(b.answer(b.plain("hello")), "hello ");
  // The connections that read are told their notes were turned away.
  EXPECT_TRUE(eventually([&] { return back.load() > 0; }));
  held->letGo();
  // The agent stops while the notes still pour in.
  a.ctx.Cancel();
  a.serving.join();
  a.serving = std::thread([] {});
  stopFlood();
  // Its decider is the page decider's last holder but one.
  held->d.reset();
}
