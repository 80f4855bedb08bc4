#include "tessaryext/endpoint.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "base/loglines.h"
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
  std::atomic<int> forTheRecord{0};  // questions decided with their deadline already passed
  std::vector<base::Duration> budgets;
  tessarydom::Verdict Decide(const base::Context& ctx, const tessarydom::Ask& a) override {
    if (a.ID != 0 && ctx.Done()) {
      // As the page decider does: decided for the record, never waiting.
      ++forTheRecord;
      return {};
    }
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
      // A version number beyond 32 bits is a wrong version, not an unreadable frame.
      {R"({"v":4294967297,"type":"hello","seq":12})",
       R"({"v":1,"type":"error","seq":12,"message":"this agent speaks version 1 of the extension protocol and this frame is not it"})"},
      {R"({"V":1,"TYPE":"hello","Seq":13})", R"({"v":1,"type":"hello","seq":13,"agent":"0.91.25","ok":true})"},
      {R"({"v":1,"type":"Hello","seq":14})", R"({"v":1,"type":"error","seq":14,"message":"this agent has no such request type"})"},
      {R"({"v":1,"type":"error","seq":15})", R"({"v":1,"type":"error","seq":15,"message":"this agent has no such request type"})"},
      {R"({"v":1,"type":"ask","seq":16,"ask":null})", R"({"v":1,"type":"error","seq":16,"message":"this ask frame carried no ask"})"},
      {"[1]", R"({"v":1,"type":"error","message":"this frame was not readable as JSON"})"},
      {"null", R"({"v":1,"type":"error","message":"this frame was not readable as JSON"})"},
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

TEST(Endpoint, AnAnswerOverEightMiBIsLoggedAndNeverSent) {
  Endpoint ep;
  ep.Scripts = std::make_shared<ScriptFunc>([] { return Script{std::string(8 * 1024 * 1024, 'x'), {}, false, {}}; });
  ep.Version = "v";
  std::vector<std::string> logs;
  std::mutex logMu;
  ep.Log = [&](std::string_view m) {
    std::lock_guard lk(logMu);
    logs.emplace_back(m);
  };
  Harness h(ep);
  h.send(R"({"v":1,"type":"script","seq":1})");
  h.send(R"({"v":1,"type":"hello","seq":2})");
  // The connection goes on: the next answer is the hello.
  EXPECT_EQ(h.recv().Seq, 2);
  std::lock_guard lk(logMu);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0],
            "tessary: answering the browser extension failed: the message is larger than this transport accepts: 8388651 "
            "bytes were built and 8388608 is the most this writes");
}

TEST(Endpoint, SixtyFourDecisionsAtOnceAndNotesUnanswered) {
  auto d = std::make_shared<SlowDecider>();
  Endpoint ep;
  ep.Decider = d;
  Harness h(ep);
  for (int i = 1; i <= 64; ++i) h.send(askFrame(i, i, i == 1 ? "alive" : "paste", i == 2 ? "card" : "x"));
  for (int i = 0; i < 2000 && d->started < 64; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(d->started, 64);
  // The 65th, a note, is refused at once under its seq, and still filed; a
  // question turned away is decided for the record.
  h.send(askFrame(65, 0, "copy"));
  EXPECT_EQ(*h.recv().encode(),
            R"({"v":1,"type":"error","seq":65,"message":"this agent is already deciding as many things at once as it will"})");
  EXPECT_EQ(d->notes, 1);
  h.send(askFrame(67, 67, "paste", "card"));
  EXPECT_EQ(*h.recv().encode(),
            R"({"v":1,"type":"error","seq":67,"message":"this agent is already deciding as many things at once as it will"})");
  EXPECT_EQ(d->forTheRecord, 1);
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
  for (int i = 0; i < 2000 && d->notes < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(d->notes, 2);
  EXPECT_TRUE(h.quiet(100ms));
}

// A page holding every seal it can: four transfers whose bytes never come,
// sealed again and again. The seals of one transfer wait on one decision and
// none takes a decision place, so another tab's card paste is still decided in
// time; every seal is answered once its transfer's decision is out.
// As the page decider treats seals: a seal waits for its transfer's decision;
// one that stops waiting before the decision (its context ended) marks the
// transfer as answered too late, which is what its record then says. Questions
// with the text "card" are refused; "slow" ones wait to be let go, whatever
// their budget.
struct TransferDecider : tessarydom::Decider, tessarydom::Refuser {
  struct xfer {
    std::optional<std::string> decided;
    bool early = false;
    std::string refused;  // why its seal or a piece of it was turned away
  };
  std::mutex mu;
  std::condition_variable_any cv;
  std::map<std::string, xfer> xfers;
  bool slowGo = false;
  std::atomic<int> sealWaits{0}, slowWaits{0}, forTheRecord{0}, notes{0}, refusedAsks{0};

  // As the page decider does: a seal turned away gets its transfer's decision
  // when it is out, else a refusal; a piece turned away refuses its transfer;
  // a card paste turned away is refused.
  std::optional<tessarydom::Verdict> TurnedAway(const tessarydom::Ask& a, const std::string& why) override {
    std::lock_guard lk(mu);
    tessarydom::Verdict v;
    v.Effect = "block";
    if (a.Kind == "xfer-seal") {
      auto& x = xfers[a.Xfer];
      if (x.decided) {
        v.Effect = *x.decided;
      } else {
        x.refused = why;
      }
      return v;
    }
    if (a.ID == 0) {
      if (!a.Xfer.empty()) xfers[a.Xfer].refused = why;
      return std::nullopt;
    }
    if (a.Text != "card") return std::nullopt;
    ++refusedAsks;
    return v;
  }
  std::string refused(const std::string& id) {
    std::lock_guard lk(mu);
    return xfers[id].refused;
  }

  void open(const std::string& id) {
    std::lock_guard lk(mu);
    xfers[id];
  }
  void decide(const std::string& id, const std::string& effect) {
    std::lock_guard lk(mu);
    xfers[id].decided = effect;
    cv.notify_all();
  }
  void letSlowGo() {
    std::lock_guard lk(mu);
    slowGo = true;
    cv.notify_all();
  }
  bool early(const std::string& id) {
    std::lock_guard lk(mu);
    return xfers[id].early;
  }
  tessarydom::Verdict Decide(const base::Context& ctx, const tessarydom::Ask& a) override {
    tessarydom::Verdict v;
    v.Effect = "allow";
    std::unique_lock lk(mu);
    if (a.ID == 0) ++notes;
    if (a.Kind != "xfer-seal") {
      if (a.ID != 0 && ctx.Done()) {
        ++forTheRecord;
        return v;
      }
      if (a.Text == "slow") {
        // Past its budget too: the endpoint sends whatever comes, however late.
        ++slowWaits;
        cv.wait(lk, [&] { return slowGo; });
        --slowWaits;
      }
      if (a.Text == "card" || a.Text == "slow") v.Effect = "block";
      return v;
    }
    auto it = xfers.find(a.Xfer);
    if (it == xfers.end()) return v;
    ++sealWaits;
    ctx.Wait(cv, lk, [&] { return it->second.decided.has_value(); });
    --sealWaits;
    if (it->second.decided) {
      v.Effect = *it->second.decided;
    } else {
      it->second.early = true;
    }
    return v;
  }
};

std::string sealFrame(int64_t seq, const std::string& xfer, const std::string& site) {
  return fmt::format(R"({{"v":1,"type":"ask","seq":{},"ask":{{"id":{},"kind":"xfer-seal","url":"https://{}/c","xfer":"{}"}}}})",
                     seq, seq, site, xfer);
}

template <class Pred>
bool eventually(Pred p, base::Duration d = 10s) {
  for (auto until = base::Clock::now() + d; base::Clock::now() < until; std::this_thread::sleep_for(5ms))
    if (p()) return true;
  return p();
}

// One page sealing one transfer that never ships, 1,100 times, and twenty
// more of its own: it gets a few waits and its share of the places, and is
// turned away past them. Another page's card picture is still waited for and
// answered with its decision, and a card paste is decided in time; nothing
// turned away marks another seal's transfer as answered early.
TEST(Endpoint, OnePagesSealsDoNotUseUpAnotherPagesWaits) {
  auto d = std::make_shared<TransferDecider>();
  Endpoint ep;
  ep.Decider = d;
  base::LogLines logs;
  ep.Log = logs.fn();
  Harness h(ep);
  const std::string evil = "evil.example";
  d->open("never");
  for (int i = 0; i < 20; ++i) d->open("e" + std::to_string(i));
  d->open("card");
  // Sent while the refusals are read, as a page's host reads its answers.
  std::thread sender([&] {
    int64_t seq = 1;
    for (; seq <= 1100; ++seq) h.send(sealFrame(seq, "never", evil));
    for (int i = 0; i < 20; ++i, ++seq) h.send(sealFrame(seq, "e" + std::to_string(i), evil));
  });
  // Past the repeats and the page's share, each is turned away at once: a
  // repeat with the error frame (the first seals still wait), a transfer past
  // the share refused where the page holds its files.
  std::map<int64_t, std::string> refused;
  int refusedSeals = 0;
  for (int i = 0; i < 1100 - kSealRepeats + 20 - (kMaxSealsPage - 1); ++i) {
    Frame f = h.recv();
    if (f.Type == "verdict") {
      EXPECT_EQ(f.Verdict->Effect, "block");
      ++refusedSeals;
      continue;
    }
    ASSERT_EQ(f.Type, "error");
    EXPECT_EQ(f.Message, "this agent is already deciding as many things at once as it will");
    refused[f.Seq] = f.Message;
  }
  sender.join();
  EXPECT_EQ(refusedSeals, 20 - (kMaxSealsPage - 1));
  EXPECT_FALSE(refused.count(1));
  EXPECT_TRUE(refused.count(kSealRepeats + 1));
  ASSERT_TRUE(eventually([&] { return d->sealWaits == kMaxSealsPage; }));
  // The page pushing past its share had its own transfers refused; the one
  // it keeps sealing is left to its decision.
  EXPECT_FALSE(d->early("never"));
  EXPECT_EQ(d->refused("never"), "");
  EXPECT_FALSE(d->early("e19"));
  EXPECT_EQ(d->refused("e19"), "this agent was already waiting on as many attachments of that page as it will");

  // The other tab, through the same connection.
  h.send(sealFrame(5000, "card", "chat.example.com"));
  h.send(askFrame(5001, 5001, "paste", "card"));
  Frame paste = h.recv();
  EXPECT_EQ(paste.Seq, 5001);
  EXPECT_EQ(paste.Verdict ? paste.Verdict->Effect : paste.Message, "block");
  EXPECT_TRUE(h.quiet(100ms)) << "the card picture's seal did not wait for its decision";
  d->decide("card", "block");
  Frame card = h.recv();
  EXPECT_EQ(card.Seq, 5000);
  EXPECT_EQ(card.Verdict ? card.Verdict->Effect : card.Message, "block");
  EXPECT_FALSE(d->early("card"));

  // The seals let wait are answered with their transfers' decisions.
  d->decide("never", "report");
  std::set<int64_t> never;
  for (int i = 0; i < kSealRepeats; ++i) {
    Frame f = h.recv();
    ASSERT_EQ(f.Type, "verdict");
    EXPECT_EQ(f.Verdict->Effect, "report");
    never.insert(f.Seq);
  }
  EXPECT_EQ(never, (std::set<int64_t>{1, 2, 3, 4}));
  for (int i = 0; i < 20; ++i) d->decide("e" + std::to_string(i), "allow");
  for (int i = 0; i < kMaxSealsPage - 1; ++i) EXPECT_EQ(h.recv().Type, "verdict");
  // Turned away is logged when it starts, then paced.
  auto lines = logs.get();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "tessary: the browser extension endpoint was already waiting on as many seals of that page as it will, so a "
            "seal was turned away");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), lines[0]), 1);
}

// With every seal place taken by the transfers of many pages, a seal of
// another transfer is answered without waiting: its transfer's decision when
// it is out, else a refusal where the page holds the files, never the error
// frame the page would let the files through on.
TEST(Endpoint, ASealWithoutAPlaceIsAnsweredWithoutWaiting) {
  auto d = std::make_shared<TransferDecider>();
  Endpoint ep;
  ep.Decider = d;
  Harness h(ep);
  for (int i = 1; i <= kMaxSeals; ++i) {
    d->open("x" + std::to_string(i));
    h.send(sealFrame(i, "x" + std::to_string(i), "site" + std::to_string(i % 8) + ".example"));
  }
  ASSERT_TRUE(eventually([&] { return d->sealWaits == kMaxSeals; }));
  d->open("late");
  d->open("done");
  d->decide("done", "block");
  h.send(sealFrame(1000, "late", "chat.example.com"));
  h.send(sealFrame(1001, "done", "chat.example.com"));
  Frame late = h.recv();
  EXPECT_EQ(late.Seq, 1000);
  EXPECT_EQ(late.Verdict ? late.Verdict->Effect : late.Type, "block");
  EXPECT_EQ(d->refused("late"), "this agent was already waiting on as many attachments as it will");
  EXPECT_FALSE(d->early("late"));
  Frame done = h.recv();
  EXPECT_EQ(done.Seq, 1001);
  EXPECT_EQ(done.Verdict ? done.Verdict->Effect : done.Message, "block");
  for (int i = 1; i <= kMaxSeals; ++i) d->decide("x" + std::to_string(i), "allow");
  for (int i = 0; i < kMaxSeals; ++i) EXPECT_EQ(h.recv().Type, "verdict");
}

// What a connection asks past its places: a card paste is refused where the
// page holds it and a piece refuses its transfer, never an error frame the
// page lets content out on. Seals sent as notes ask for nothing and take no
// place at all, however many come.
TEST(Endpoint, AsksPastThePlacesAreRefusedAndSealNotesTakeNone) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> fill;  // what comes before the page's asks
    bool slowFill;                       // fill holds every place until let go
    std::string paste;                   // the card paste's answer
    int refusedAsks;                     // asks the decider refused as turned away
  };
  std::vector<Case> cases = {
      {"64 questions still being decided",
       [](Harness& h) {
         for (int i = 1; i <= kMaxDecisions; ++i) h.send(askFrame(i, i, "paste", "slow"));
       },
       true, "verdict block", 1},
      {"128 seals sent as notes",
       [](Harness& h) {
         for (int i = 1; i <= 2 * kMaxDecisions; ++i)
           h.send(fmt::format(R"({{"v":1,"type":"ask","seq":{},"ask":{{"id":0,"kind":"xfer-seal","url":"https://evil.example/c","xfer":"never"}}}})", i));
       },
       false, "verdict block", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = std::make_shared<TransferDecider>();
    d->open("never");
    d->open("up");
    Endpoint ep;
    ep.Decider = d;
    Harness h(ep);
    c.fill(h);
    if (c.slowFill) {
      ASSERT_TRUE(eventually([&] { return d->slowWaits == kMaxDecisions; }));
    }
    h.send(askFrame(500, 500, "paste", "card"));
    h.send(R"({"v":1,"type":"ask","seq":501,"ask":{"id":0,"kind":"chunk","xfer":"up","index":0,"seq":3,"data":"eA=="}})");
    Frame paste = h.recv();
    EXPECT_EQ(paste.Seq, 500);
    EXPECT_EQ(paste.Type + (paste.Verdict ? " " + paste.Verdict->Effect : " " + paste.Message), c.paste);
    EXPECT_EQ(d->refusedAsks, c.refusedAsks);
    if (c.slowFill) {
      Frame piece = h.recv();
      EXPECT_EQ(piece.Seq, 501);
      EXPECT_EQ(d->refused("up"), "this agent was already deciding as many things at once as it will");
      d->letSlowGo();
      for (int i = 0; i < kMaxDecisions; ++i) EXPECT_EQ(h.recv().Type, "verdict");
    } else {
      EXPECT_EQ(d->refused("up"), "");
      EXPECT_TRUE(eventually([&] { return d->notes == 1; }));
    }
    // Nothing waited on a seal, and nothing was given up.
    EXPECT_EQ(d->sealWaits, 0);
    EXPECT_FALSE(d->early("never"));
    EXPECT_TRUE(h.quiet(100ms));
  }
}

// With no thread to be had, an ask is turned away as one with no place is: a
// card paste is refused and recorded, not answered with an error the page takes
// as let through; a question is decided for the record; a piece refuses its
// transfer; a seal is answered with its transfer's decision as it stands. The
// failure is logged once, not once per ask of a flood.
TEST(Endpoint, AnAskWithNoThreadIsTurnedAwayAsOneWithNoPlace) {
  auto d = std::make_shared<TransferDecider>();
  d->open("up");
  d->open("sealed");
  base::LogLines logs;
  Endpoint ep;
  ep.Decider = d;
  ep.Log = logs.fn();
  ep.Spawn = [](std::function<void()>) { throw std::system_error(EAGAIN, std::generic_category()); };
  Harness h(ep);
  struct Case {
    std::string name;
    std::string frame;
    std::string want;  // the answer: type, then effect or message
  };
  std::vector<Case> cases = {
      {"card paste", askFrame(1, 1, "paste", "card"), "verdict block"},
      {"plain question", askFrame(2, 2, "paste", "hello"),
       "error this agent is already deciding as many things at once as it will"},
      {"note", askFrame(3, 0, "send", "hello"), "error this agent is already deciding as many things at once as it will"},
      {"piece of a transfer",
       R"({"v":1,"type":"ask","seq":4,"ask":{"id":0,"kind":"chunk","xfer":"up","index":0,"seq":3,"data":"eA=="}})",
       "error this agent is already deciding as many things at once as it will"},
      {"seal", sealFrame(5, "sealed", "chat.example.com"), "verdict allow"},
  };
  for (const auto& c : cases) h.send(c.frame);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Frame f = h.recv();
    EXPECT_EQ(f.Seq, static_cast<int64_t>(i + 1));
    EXPECT_EQ(f.Type + " " + (f.Verdict ? f.Verdict->Effect : f.Message), cases[i].want);
  }
  EXPECT_EQ(d->refusedAsks, 1);
  EXPECT_EQ(d->forTheRecord, 1);
  EXPECT_EQ(d->notes, 1);
  EXPECT_EQ(d->refused("up"), "this machine had no thread left to decide it on");
  EXPECT_TRUE(d->early("sealed"));
  for (int i = 0; i < 50; ++i) h.send(askFrame(100 + i, 0, "send", "hello"));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(h.recv().Type, "error");
  int lines = 0;
  for (const auto& l : logs.get())
    lines += l.starts_with("tessary: a decision for the browser extension could not start: no thread could be started");
  EXPECT_EQ(lines, 1);
}

// A connection cut off for not taking its answers still has what it had sent
// read: its questions decided for the record (its page was told the agent
// stopped answering, and went on) and its notes filed, nothing left unread.
TEST(Endpoint, ACutOffConnectionHasWhatItSentRecorded) {
  auto d = std::make_shared<TransferDecider>();
  Endpoint ep;
  ep.Decider = d;
  ep.Scripts = std::make_shared<ScriptFunc>([] { return Script{std::string(4 << 20, 's'), {}, false, {}}; });
  ep.WriteLimit = 200ms;
  base::LogLines logs;
  ep.Log = logs.fn();
  Harness h(ep);
  h.send(R"({"v":1,"type":"script","seq":1})");
  h.send(R"({"v":1,"type":"script","seq":2})");
  h.send(askFrame(3, 3, "paste", "card"));
  h.send(askFrame(4, 0, "send", "card"));
  ASSERT_TRUE(eventually([&] {
    pollfd p{h.client->fd(), 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
  }));
  EXPECT_TRUE(eventually([&] { return d->forTheRecord == 1 && d->notes == 1; }));
  EXPECT_TRUE(eventually([&] {
    auto l = logs.get();
    return std::count(l.begin(), l.end(),
                      "tessary: a browser extension connection was cut off with asks still unread, so they were "
                      "recorded as unanswered") == 1;
  }));
}

// Records the time left on each ask's deadline, and answers late when told to.
struct BudgetDecider : tessarydom::Decider {
  std::mutex mu;
  std::map<int64_t, base::Duration> left;  // by ask id; notes by their text
  std::atomic<int> calls{0};
  tessarydom::Verdict Decide(const base::Context& ctx, const tessarydom::Ask& a) override {
    {
      std::lock_guard lk(mu);
      left[a.ID ? a.ID : -std::stoll(a.Text)] = ctx.Remaining();
    }
    if (a.Text == "late") std::this_thread::sleep_for(400ms);
    ++calls;
    tessarydom::Verdict v;
    v.Effect = "report";
    return v;
  }
};

TEST(Endpoint, EachAskIsDecidedWithinItsKindsBudgetAndAnsweredHoweverLate) {
  auto d = std::make_shared<BudgetDecider>();
  Endpoint ep;
  ep.Decider = d;
  Harness h(ep);
  struct Case {
    int64_t id;
    std::string kind;
    base::Duration budget;
  };
  std::vector<Case> cases = {
      {1, "alive", 200ms},      {2, "network", 500ms}, {3, "xfer-part", 2000ms}, {4, "xfer-seal", 26000ms},
      {5, "paste", 1200ms},     {6, "Alive", 1200ms},  // kinds compare exactly
      {0, "alive", 5000ms},  // a note: 5 s whatever its kind
  };
  for (auto& c : cases) h.send(askFrame(c.id + 100, c.id, c.kind, c.id ? "x" : "7"));
  for (int i = 0; i < 400 && d->calls < int(cases.size()); ++i) std::this_thread::sleep_for(5ms);
  for (size_t i = 0; i + 1 < cases.size(); ++i) EXPECT_EQ(h.recv().Type, "verdict");
  std::lock_guard lk(d->mu);
  for (auto& c : cases) {
    auto it = d->left.find(c.id ? c.id : -7);
    ASSERT_NE(it, d->left.end()) << c.kind;
    EXPECT_LE(it->second, c.budget) << c.kind;
    EXPECT_GT(it->second, c.budget - 150ms) << c.kind;
  }
}

TEST(Endpoint, AVerdictPastItsBudgetIsStillSent) {
  auto d = std::make_shared<BudgetDecider>();
  Endpoint ep;
  ep.Decider = d;
  Harness h(ep);
  h.send(askFrame(5, 9, "alive", "late"));  // 200 ms budget, answered after 400 ms
  Frame f = h.recv();
  EXPECT_EQ(f.Type, "verdict");
  EXPECT_EQ(f.Seq, 5);
  ASSERT_TRUE(f.Verdict);
  EXPECT_EQ(f.Verdict->Effect, "report");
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
  for (int i = 0; i < 2000 && d->started < 3; ++i) std::this_thread::sleep_for(5ms);
  p->first->Close();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done);  // still waiting for its three decisions
  d->release();
  t.join();
  EXPECT_TRUE(done);
  // Each of the three verdicts was attempted; the writes failed and said so.
  std::lock_guard lk(logMu);
  EXPECT_EQ(logs.size(), 3u);
  for (auto& l : logs) EXPECT_EQ(l.rfind("tessary: answering the browser extension failed: ", 0), 0u) << l;
}

TEST(Endpoint, ServesItsSocketAndEndsQuietlyWithTheCancellation) {
  auto dir = std::filesystem::temp_directory_path() / ("qv-ext-sock-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  tessaryagent::ListenConfig cfg;
  cfg.SocketPath = (dir / "tessary-agent.sock").string();
  auto l = tessaryext::Listen(cfg);
  ASSERT_TRUE(l) << l.error().What();
  EXPECT_EQ((*l)->Addr(), (dir / "tessary-agent-ext.sock").string());

  auto d = std::make_shared<SlowDecider>();
  Endpoint ep;
  ep.Decider = d;
  ep.Version = "v9";
  std::vector<std::string> logs;
  std::mutex logMu;
  ep.Log = [&](std::string_view m) {
    std::lock_guard lk(logMu);
    logs.emplace_back(m);
  };
  auto ctx = base::Context::Background().Child();
  std::atomic<bool> served{false};
  std::thread t([&] {
    EXPECT_TRUE(ep.Serve(ctx, **l));
    served = true;
  });
  // Dialled with the agent's configuration, the endpoint's own path is found.
  auto c = DialEndpoint(base::Context::Background().WithTimeout(2s), cfg);
  ASSERT_TRUE(c) << c.error().What();
  ASSERT_TRUE(WriteFrame(**c, R"({"v":1,"type":"hello","seq":1})", 0));
  (*c)->SetReadDeadline(base::Clock::now() + 5s);
  auto hello = ReadFrame(**c, 0);
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, R"({"v":1,"type":"hello","seq":1,"agent":"v9","ok":true})");

  // A question is still being decided when serving is told to stop: serving
  // waits for it, and its answer to the connection serving shut is dropped
  // without a word.
  ASSERT_TRUE(WriteFrame(**c, askFrame(2, 2, "paste"), 0));
  for (int i = 0; i < 2000 && d->started < 1; ++i) std::this_thread::sleep_for(5ms);
  ctx.Cancel();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(served);
  d->release();
  t.join();
  EXPECT_TRUE(served);
  std::lock_guard lk(logMu);
  EXPECT_TRUE(logs.empty()) << logs.front();
  std::filesystem::remove_all(dir);
}

TEST(DialEndpoint, WaitsOutAFullBacklogUntilItsCancellation) {
  auto dir = std::filesystem::temp_directory_path() / ("qv-ext-dial-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  tessaryagent::ListenConfig cfg;
  cfg.SocketPath = (dir / "agent.sock").string();
  // A listener that never accepts, with the smallest backlog, filled up.
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string path = (dir / "agent-ext.sock").string();
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(lfd, 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 16; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      break;
    }
    queued.push_back(fd);
  }
  ASSERT_LT(queued.size(), 16u);

  auto t0 = base::Clock::now();
  auto gaveUp = DialEndpoint(base::Context::Background().WithTimeout(150ms), cfg);
  ASSERT_FALSE(gaveUp);
  EXPECT_EQ(gaveUp.error().What(), "dial unix " + path + ": context deadline exceeded");
  EXPECT_GE(base::Clock::now() - t0, 150ms);

  // Room made while a dial waits lets it through.
  std::thread room([&] {
    std::this_thread::sleep_for(100ms);
    int a = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (a >= 0) close(a);
  });
  auto ok = DialEndpoint(base::Context::Background().WithTimeout(5s), cfg);
  room.join();
  EXPECT_TRUE(ok) << ok.error().What();

  auto missing = cfg;
  missing.SocketPath = (dir / "none.sock").string();
  auto refused = DialEndpoint(base::Context::Background(), missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "dial unix " + (dir / "none-ext.sock").string() + ": connect: No such file or directory");
  for (int fd : queued) close(fd);
  close(lfd);
  std::filesystem::remove_all(dir);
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
      {"x", "/tmp/tessary-agent.ext.sock", "x-ext", "/tmp/tessary-agent.ext-ext.sock"},
      // Kept untrimmed when not blank.
      {"x", " /tmp/a.sock", "x-ext", " /tmp/a-ext.sock"},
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
  auto agent = tessaryagent::DefaultSocketPath();
  ASSERT_TRUE(agent.ends_with(".sock")) << agent;
  for (std::string blank : {"", "  "}) {
    tessaryagent::ListenConfig def;
    def.SocketPath = blank;
    def.UserSpecific = true;
    def.UserSID = "S-1";
    auto got = EndpointConfig(def);
    EXPECT_EQ(got.SocketPath, agent.substr(0, agent.size() - 5) + "-ext.sock");
    EXPECT_TRUE(got.UserSpecific);
    EXPECT_EQ(got.UserSID, "S-1");
  }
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

  // A later start rewrites the whole file.
  cfg.Name = "n";
  cfg.UserSpecific = true;
  cfg.SocketPath = "/s";
  ASSERT_TRUE(Publish(cfg));
  std::ifstream again(path);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), R"({"name":"n","userSpecific":true,"socketPath":"/s"})");
  auto back = Published();
  EXPECT_EQ(back.Name, "n");
  EXPECT_TRUE(back.UserSpecific);

  for (const char* bad : {"{broken", R"({"socketPath":7})", "[]"}) {
    std::ofstream(path, std::ios::trunc) << bad;
    auto got = Published();
    EXPECT_TRUE(got.SocketPath.empty() && got.Name.empty() && !got.UserSpecific) << bad;
  }

  // A home that does not exist yet is made, with the record's folder, private.
  auto deeper = home / "new" / "home";
  setenv("HOME", deeper.c_str(), 1);
  ASSERT_TRUE(Publish(cfg));
  ASSERT_EQ(stat((deeper / ".quorvel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(deeper.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // No home: nothing is written, and the native host falls back to the default endpoint.
  unsetenv("HOME");
  EXPECT_EQ(RecordPath(), "");
  EXPECT_TRUE(Publish(cfg));
  auto none = Published();
  EXPECT_TRUE(none.SocketPath.empty() && none.Name.empty());
  EXPECT_EQ(EndpointConfig(none).Name, "brcm_chrm_cas-ext");
  setenv("HOME", oldHome.c_str(), 1);
  std::filesystem::remove_all(home);
}

namespace {

// The endpoint served on a socket of its own, for tests with many connections.
struct Served {
  std::filesystem::path dir;
  tessaryagent::ListenConfig cfg;
  std::unique_ptr<tessaryagent::Listener> l;
  base::Context ctx = base::Context::Background().Child();
  std::thread serving;
  std::vector<std::string> logs;
  std::mutex logMu;

  Served(Endpoint ep, const std::string& name) {
    dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    cfg.SocketPath = (dir / "agent.sock").string();
    auto r = tessaryext::Listen(cfg);
    EXPECT_TRUE(r) << r.error().What();
    l = std::move(*r);
    ep.Log = [this](std::string_view m) {
      std::lock_guard lk(logMu);
      logs.emplace_back(m);
    };
    serving = std::thread([this, ep] { EXPECT_TRUE(ep.Serve(ctx, *l)); });
  }
  ~Served() {
    ctx.Cancel();
    serving.join();
    std::filesystem::remove_all(dir);
  }
  std::unique_ptr<base::Conn> dial() {
    auto c = DialEndpoint(base::Context::Background().WithTimeout(5s), cfg);
    EXPECT_TRUE(c) << c.error().What();
    return c ? std::move(*c) : nullptr;
  }
};

// Reads one frame; "EOF" when the endpoint closed the connection.
std::string next(base::Conn& c, base::Duration d = 5s) {
  c.SetReadDeadline(base::Clock::now() + d);
  auto b = ReadFrame(c, 0);
  if (!b) return b.error().Is(base::ErrEOF) ? "EOF" : b.error().What();
  auto f = DecodeFrame(*b);
  if (!f) return "unreadable";
  return f->Type + " " + std::to_string(f->Seq) + (f->Verdict ? " " + f->Verdict->Effect : "");
}

std::string hello(base::Conn& c, int64_t seq, base::Duration d = 5s) {
  if (!WriteFrame(c, fmt::format(R"({{"v":1,"type":"hello","seq":{}}})", seq), 0)) return "write failed";
  return next(c, d);
}

size_t threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace

// A browser's native hosts need a handful of connections. One more takes the
// place of the connection idle longest, preferring one with nothing being
// answered; what a connection giving way asked is still answered.
TEST(Endpoint, AHandfulOfConnectionsAreServed) {
  auto d = std::make_shared<SlowDecider>();
  Endpoint ep;
  ep.Decider = d;
  Served s(ep, "qv-ext-conns");
  std::vector<std::unique_ptr<base::Conn>> c;
  for (int i = 0; i < kMaxConnections; ++i) {
    c.push_back(s.dial());
    ASSERT_EQ(hello(*c.back(), i + 1), "hello " + std::to_string(i + 1));
  }
  // The first is waiting for an answer, so the second is the one to go.
  ASSERT_TRUE(WriteFrame(*c[0], askFrame(50, 50, "paste", "card"), 0));
  for (int i = 0; i < 2000 && d->started < 1; ++i) std::this_thread::sleep_for(5ms);
  auto extra = s.dial();
  EXPECT_EQ(hello(*extra, 60), "hello 60");
  EXPECT_EQ(next(*c[1]), "EOF");
  for (int i = 2; i < kMaxConnections; ++i) EXPECT_EQ(hello(*c[i], 70 + i), "hello " + std::to_string(70 + i));
  // The busy first one has now been quiet longest, but an idle one goes
  // before it.
  auto another = s.dial();
  EXPECT_EQ(hello(*another, 80), "hello 80");
  EXPECT_EQ(next(*extra), "EOF");
  d->release();
  EXPECT_EQ(next(*c[0]), "verdict 50 block");
  EXPECT_EQ(hello(*c[0], 90), "hello 90");
  std::lock_guard lk(s.logMu);
  ASSERT_FALSE(s.logs.empty());
  EXPECT_EQ(s.logs[0],
            "tessary: the browser extension endpoint was serving as many connections as it will, so the one idle "
            "longest gave way to a new one");
}

// A crowd of connections each sealing transfers that never finish: the seals
// wait on the endpoint's places, a thread each, whatever the number of
// connections; the connections past the bound give way, and a new one is
// still served.
TEST(Endpoint, ACrowdOfSealingConnectionsIsBounded) {
  struct SealDecider : tessarydom::Decider {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    int waiting = 0, most = 0;
    tessarydom::Verdict Decide(const base::Context& ctx, const tessarydom::Ask&) override {
      tessarydom::Verdict v;
      v.Effect = "allow";
      if (ctx.Done()) return v;
      std::unique_lock lk(mu);
      most = std::max(most, ++waiting);
      cv.notify_all();
      ctx.Wait(cv_, lk, [&] { return released; });
      --waiting;
      return v;
    }
    std::condition_variable_any cv_;
  };
  auto d = std::make_shared<SealDecider>();
  Endpoint ep;
  ep.Decider = d;
  const size_t before = threads();
  {
    Served s(ep, "qv-ext-crowd");
    std::vector<std::unique_ptr<base::Conn>> c;
    for (int i = 0; i < 5 * kMaxConnections; ++i) {
      c.push_back(s.dial());
      for (int x = 0; x < 16; ++x)
        (void)WriteFrame(*c.back(), sealFrame(x + 1, fmt::format("c{}x{}", i, x), fmt::format("c{}.example", i)), 0);
    }
    {
      std::unique_lock lk(d->mu);
      d->cv.wait_for(lk, 10s, [&] { return d->waiting >= kMaxSeals; });
      EXPECT_EQ(d->waiting, kMaxSeals);
    }
    // Handlers of the connections (those that gave way stay while their
    // seals wait), the seal waits, the serving.
    const size_t bound = before + 5 * kMaxConnections + kMaxSeals + 4;
    for (int i = 0; i < 2000 && threads() > bound; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_LE(threads(), bound);
    // The crowd cannot keep a browser's host out.
    auto late = s.dial();
    EXPECT_EQ(hello(*late, 1), "hello 1");
    {
      std::lock_guard lk(d->mu);
      d->released = true;
    }
    d->cv_.notify_all();
    // Giving way and turning away each have their own clock: both are
    // logged as they start, within the same second, once each.
    std::lock_guard lk(s.logMu);
    for (std::string line : {"tessary: the browser extension endpoint was serving as many connections as it will, so "
                             "the one idle longest gave way to a new one",
                             "tessary: the browser extension endpoint was already waiting on as many seals as it "
                             "will, so a seal was turned away"})
      EXPECT_EQ(std::count(s.logs.begin(), s.logs.end(), line), 1) << line;
  }
  EXPECT_EQ(d->most, kMaxSeals);
}

namespace {

// Reads what a connection is sent until the endpoint ends it; false when it
// is still open at the deadline.
bool endedByTheEndpoint(base::Conn& c, base::Duration d) {
  c.SetReadDeadline(base::Clock::now() + d);
  std::string buf(1 << 16, '\0');
  for (;;) {
    auto r = c.Read(buf.data(), buf.size());
    if (!r) {
      ADD_FAILURE() << r.error().What();
      return false;
    }
    if (*r == 0) return true;
  }
}

}  // namespace

// Connections that ask for answers and never read them, many more than the
// endpoint reads at once: the browser's host still gets in and is answered at
// once; each crowd connection is cut off once an answer has waited out the
// write limit, one whose seal was owed has it given up as the seal's own limit
// would (so its record says it went unanswered), and every thread ends.
TEST(Endpoint, ACrowdThatDoesNotReadCannotKeepTheHostOut) {
  auto d = std::make_shared<TransferDecider>();
  Endpoint ep;
  ep.Decider = d;
  // More than a socket holds.
  ep.Scripts = std::make_shared<ScriptFunc>([] { return Script{std::string(256 << 10, 's'), {}, false, {}}; });
  ep.WriteLimit = 300ms;
  d->open("deaf");
  const size_t before = threads();
  {
    Served s(ep, "qv-ext-deaf");
    std::vector<std::unique_ptr<base::Conn>> crowd;
    for (int i = 0; i < 3 * kMaxConnections; ++i) {
      crowd.push_back(s.dial());
      auto& c = *crowd.back();
      if (i == 0) (void)WriteFrame(c, sealFrame(1, "deaf", "deaf.example"), 0);
      for (int k = 0; k < 4; ++k) (void)WriteFrame(c, fmt::format(R"({{"v":1,"type":"script","seq":{}}})", 10 + k), 0);
      (void)WriteFrame(c, R"({"v":1,"type":"hello","seq":20})", 0);
    }
    // Served at all: turned away, it would have met the end at once.
    // An idle connection gives way to a newer one, and a crowd connection's
    // thread may register after the host's: like the browser's host, the test
    // dials again when what it sends no longer goes in.
    auto host = s.dial();
    EXPECT_EQ(hello(*host, 1, 30s), "hello 1");
    if (!WriteFrame(*host, askFrame(2, 2, "paste", "card"), 0)) {
      host = s.dial();
      ASSERT_TRUE(WriteFrame(*host, askFrame(2, 2, "paste", "card"), 0));
    }
    EXPECT_EQ(next(*host, 30s), "verdict 2 block");
    // Left unread, every crowd connection is cut off: both ways shut, seen
    // without reading it. Read now, it ends after what had been written.
    for (size_t i = 0; i < crowd.size(); ++i) {
      EXPECT_TRUE(eventually([&] {
        pollfd p{crowd[i]->fd(), 0, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
      }, 30s)) << "crowd connection " << i;
      EXPECT_TRUE(endedByTheEndpoint(*crowd[i], 5s)) << "crowd connection " << i;
    }
    EXPECT_TRUE(eventually([&] { return d->early("deaf"); }));
    // Still served once the crowd is gone, on a new connection for the same
    // reason.
    auto again = s.dial();
    EXPECT_EQ(hello(*again, 3, 30s), "hello 3");
    std::lock_guard lk(s.logMu);
    const std::string unwritable =
        "tessary: a browser extension connection did not take its answers in time, so it gave way";
    EXPECT_EQ(std::count(s.logs.begin(), s.logs.end(), unwritable), 1) << fmt::format("{}", fmt::join(s.logs, "\n"));
  }
  EXPECT_TRUE(eventually([&] { return threads() <= before; })) << threads() << " threads, " << before << " before";
}

// Connections that each ask as much as they may and then give way to newer
// ones fill every decision place; the browser's host, connecting after them,
// still has its card paste decided rather than turned away.
TEST(Endpoint, DecisionsOfConnectionsThatGaveWayLeaveRoomForTheHost) {
  auto d = std::make_shared<SlowDecider>();
  Endpoint ep;
  ep.Decider = d;
  Served s(ep, "qv-ext-full");
  std::vector<std::unique_ptr<base::Conn>> crowd;
  for (int i = 0; i < kMaxDecidingAll / kMaxDecisions; ++i) {
    crowd.push_back(s.dial());
    for (int k = 0; k < kMaxDecisions; ++k)
      ASSERT_TRUE(WriteFrame(*crowd.back(), askFrame(k + 1, k + 1, "paste"), 0));
    ASSERT_TRUE(eventually([&] { return d->started.load() == (i + 1) * kMaxDecisions; }, 30s)) << d->started.load();
  }
  auto host = s.dial();
  ASSERT_TRUE(WriteFrame(*host, askFrame(1, 1, "paste", "card"), 0));
  EXPECT_TRUE(eventually([&] { return d->started.load() == kMaxDecidingAll + 1; }, 30s)) << d->started.load();
  d->release();
  EXPECT_EQ(next(*host, 30s), "verdict 1 block");
  EXPECT_EQ(d->forTheRecord, 0);
}

// The browser's host is displaced mid-flight by a crowd of busy connections:
// it can send nothing more on that connection, but its card picture's seal
// and its question are still answered with their decisions, not given up,
// and then the connection closes. A new connection of the host gets in.
TEST(Endpoint, AConnectionThatGivesWayGetsWhatItIsOwed) {
  auto d = std::make_shared<TransferDecider>();
  Endpoint ep;
  ep.Decider = d;
  d->open("pic");
  Served s(ep, "qv-ext-owed");
  auto host = s.dial();
  ASSERT_TRUE(WriteFrame(*host, sealFrame(1, "pic", "chat.example.com"), 0));
  ASSERT_TRUE(WriteFrame(*host, askFrame(2, 2, "paste", "slow"), 0));
  ASSERT_TRUE(eventually([&] { return d->sealWaits == 1 && d->slowWaits == 1; }));
  std::vector<std::unique_ptr<base::Conn>> crowd;
  for (int i = 0; i < 2 * kMaxConnections; ++i) {
    crowd.push_back(s.dial());
    ASSERT_TRUE(WriteFrame(*crowd.back(), askFrame(1, 1, "paste", "slow"), 0));
    ASSERT_TRUE(eventually([&] { return d->slowWaits == i + 2; }));
  }
  // Read no further: what the host sends now does not go in.
  EXPECT_FALSE(WriteFrame(*host, R"({"v":1,"type":"hello","seq":3})", 0));
  d->decide("pic", "block");
  d->letSlowGo();
  std::set<std::string> got = {next(*host), next(*host)};
  EXPECT_EQ(got, (std::set<std::string>{"verdict 1 block", "verdict 2 block"}));
  EXPECT_EQ(next(*host), "EOF");
  EXPECT_FALSE(d->early("pic"));
  EXPECT_EQ(d->forTheRecord, 0);
  auto again = s.dial();
  EXPECT_EQ(hello(*again, 4), "hello 4");
  std::lock_guard lk(s.logMu);
  const std::string displaced =
      "tessary: the browser extension endpoint was serving as many connections as it will, so the one idle longest "
      "gave way to a new one";
  ASSERT_FALSE(s.logs.empty());
  EXPECT_EQ(s.logs[0], displaced);
  EXPECT_EQ(std::count(s.logs.begin(), s.logs.end(), displaced), 1);
}

// The browser's host, which reads its answers, pauses for most of a second
// while a crowd of connections that never read keeps arriving: the host gave
// way to them, and its answers wait on it, but it is not cut off by the rule
// that cuts the crowd off. Once it reads again it has every answer it asked.
// One that read a single answer and then stopped is cut off a little later.
TEST(Endpoint, AHostThatReadsIsNotCutOffByTheCrowdForAPause) {
  auto d = std::make_shared<TransferDecider>();
  Endpoint ep;
  ep.Decider = d;
  ep.Scripts = std::make_shared<ScriptFunc>([] { return Script{std::string(256 << 10, 's'), {}, false, {}}; });
  Served s(ep, "qv-ext-pause");
  auto host = s.dial();
  ASSERT_EQ(hello(*host, 1), "hello 1");
  // Five page scripts and a card paste, then the pause.
  for (int k = 0; k < 5; ++k) ASSERT_TRUE(WriteFrame(*host, fmt::format(R"({{"v":1,"type":"script","seq":{}}})", 10 + k), 0));
  ASSERT_TRUE(WriteFrame(*host, askFrame(20, 20, "paste", "card"), 0));
  auto impostor = s.dial();
  ASSERT_EQ(hello(*impostor, 1), "hello 1");
  for (int k = 0; k < 5; ++k)
    ASSERT_TRUE(WriteFrame(*impostor, fmt::format(R"({{"v":1,"type":"script","seq":{}}})", 10 + k), 0));
  std::vector<std::unique_ptr<base::Conn>> crowd;
  std::thread crowding([&] {
    const auto until = base::Clock::now() + kStuckReader + 1s;
    while (base::Clock::now() < until) {
      crowd.push_back(s.dial());
      for (int k = 0; k < 4; ++k)
        (void)WriteFrame(*crowd.back(), fmt::format(R"({{"v":1,"type":"script","seq":{}}})", 10 + k), 0);
      std::this_thread::sleep_for(30ms);
    }
  });
  std::this_thread::sleep_for(900ms);
  std::set<std::string> got;
  for (int k = 0; k < 6; ++k) got.insert(next(*host, 10s));
  EXPECT_EQ(got, (std::set<std::string>{"script 10", "script 11", "script 12", "script 13", "script 14",
                                        "verdict 20 block"}));
  EXPECT_EQ(d->forTheRecord, 0);
  crowding.join();
  EXPECT_TRUE(eventually([&] {
    pollfd p{impostor->fd(), 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
  }, 1s)) << "cut off only by the write limit";
  // The crowd was cut off all the same.
  std::lock_guard lk(s.logMu);
  EXPECT_EQ(std::count(s.logs.begin(), s.logs.end(),
                       "tessary: a browser extension connection did not take its answers in time, so it gave way"),
            1);
}
