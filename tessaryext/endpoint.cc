#include "tessaryext/endpoint.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <sys/socket.h>

#include "base/json.h"
#include "tessaryext/framing.h"

namespace tessaryext {

using base::json::Reader;
using base::json::Writer;

base::Result<std::string> Frame::encode() const {
  Writer w;
  w.BeginObject().Field("v", 1).Field("type", Type).Omit("seq", Seq).Omit("browser", Browser).Omit("version", Version);
  w.Omit("agent", Agent).Omit("ok", OK).Omit("script", Script).Omit("watch", Watch).Omit("blockImages", BlockImages);
  w.Omit("holdImages", HoldImages);
  if (Ask) {
    w.Key("ask");
    tessarydom::WriteAsk(w, *Ask);
  }
  if (Verdict) {
    w.Key("verdict");
    tessarydom::WriteVerdict(w, *Verdict);
  }
  w.Omit("message", Message).EndObject();
  return w.take();
}

base::Result<Frame> DecodeFrame(std::string_view body) {
  auto doc = base::json::Parse(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->IsObject()) return base::Fail("the frame is not a JSON object");
  Frame f;
  Reader r(*doc);
  r.Int("v", f.V).Str("type", f.Type).Int("seq", f.Seq).Str("browser", f.Browser).Str("version", f.Version);
  r.Str("agent", f.Agent).Bool("ok", f.OK).Str("script", f.Script).StrList("watch", f.Watch);
  r.Bool("blockImages", f.BlockImages).StrList("holdImages", f.HoldImages).Str("message", f.Message);
  if (!r.ok()) return std::unexpected(r.err());
  if (const auto* a = doc->Find("ask"); a && !a->IsNull()) {
    auto ask = tessarydom::ReadAsk(*a);
    if (!ask) return std::unexpected(ask.error());
    f.Ask = std::move(*ask);
  }
  if (const auto* v = doc->Find("verdict"); v && !v->IsNull()) {
    auto verdict = tessarydom::ReadVerdict(*v);
    if (!verdict) return std::unexpected(verdict.error());
    f.Verdict = std::move(*verdict);
  }
  return f;
}

base::Result<peek> Peek(std::string_view body) {
  auto doc = base::json::Parse(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->IsObject()) return base::Fail("the frame is not a JSON object");
  peek p;
  Reader r(*doc);
  r.Int("v", p.V).Str("type", p.Type).Int("seq", p.Seq);
  if (const auto* a = doc->Find("ask"); a && !a->IsNull()) {
    if (!a->IsObject()) return base::Fail("the frame's ask is not an object");
    int64_t id = 0;
    Reader ar(*a);
    ar.Int("id", id);
    if (!ar.ok()) return std::unexpected(ar.err());
    p.AskID = id;
  }
  if (!r.ok()) return std::unexpected(r.err());
  return p;
}

Frame errorFrame(int64_t seq, std::string sentence) {
  Frame f;
  f.V = 1;
  f.Type = "error";
  f.Seq = seq;
  f.Message = std::move(sentence);
  return f;
}

std::chrono::milliseconds budgetFor(std::string_view kind) { return tessarydom::budgetFor(kind); }

namespace {

// Every frame written to one connection goes through its lock, whole.
struct frameWriter {
  std::mutex mu;
  std::shared_ptr<base::Conn> w;
  // The connection's serving context: once it is cancelled, serving has shut
  // the connection down, and a failed write is one to a closed connection.
  base::Context served = base::Context::Background();

  base::Status write(std::string_view body) {
    std::lock_guard lk(mu);
    return WriteFrame(*w, body, kMaxFrame);
  }
};

// Seals one connection may have waiting, repeats included: each is an entry on
// its transfer's wait, not a thread.
constexpr int kMaxSealWaiters = 16 * kMaxSeals;

// The decisions one connection has running, and its seals waiting for their
// transfers' decisions. A seal can wait for most of half a minute, so seals do
// not take the decision places: they wait on the endpoint's seal places.
struct slots {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int waiting = 0;  // seals of this connection not yet answered
  bool leaving = false;  // given way: its seals no longer wait; guarded by the hub's lock
  std::atomic<base::Clock::rep> lastRead{base::Clock::now().time_since_epoch().count()};

  bool take() {
    std::lock_guard lk(mu);
    if (running >= kMaxDecisions) return false;
    ++running;
    return true;
  }
  void give() {
    std::lock_guard lk(mu);
    --running;
    cv.notify_all();
  }
  bool waitSeal() {
    std::lock_guard lk(mu);
    if (waiting >= kMaxSealWaiters) return false;
    ++waiting;
    return true;
  }
  void sealAnswered() {
    std::lock_guard lk(mu);
    --waiting;
    cv.notify_all();
  }
  bool idle() {
    std::lock_guard lk(mu);
    return running == 0 && waiting == 0;
  }
  void waitAll() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return running == 0 && waiting == 0; });
  }
};

// One seal waiting for its transfer's answer.
struct waiter {
  std::shared_ptr<frameWriter> fw;
  std::shared_ptr<slots> sl;
  int64_t seq = 0;
  int64_t id = 0;  // the seal ask's id
};

// What the connections of one endpoint share: the seal places, each transfer's
// seal waiting once whichever connections sealed it, and the connections
// served. The lock is taken before a connection's own.
struct hub {
  enum class Seal { Joined, Started, Full };
  struct served {
    std::shared_ptr<base::Conn> conn;
    std::shared_ptr<slots> sl;
    bool leaving = false;
  };

  std::mutex mu;
  int sealing = 0;
  std::map<std::string, std::vector<waiter>> seals;  // transfer id -> the seals waiting for its answer
  std::map<uint64_t, served> conns;
  uint64_t next = 0;
  base::Clock::time_point loggedAt{};
  int unlogged = 0;

  Seal joinSeal(const std::string& xfer, const waiter& w) {
    std::lock_guard lk(mu);
    if (w.sl->leaving || !w.sl->waitSeal()) return Seal::Full;
    if (auto it = seals.find(xfer); it != seals.end()) {
      it->second.push_back(w);
      return Seal::Joined;
    }
    if (sealing >= kMaxSeals) {
      w.sl->sealAnswered();
      return Seal::Full;
    }
    ++sealing;
    seals[xfer] = {w};
    return Seal::Started;
  }
  // The seals that waited for this transfer's answer; frees its place.
  std::vector<waiter> endSeal(const std::string& xfer) {
    std::vector<waiter> out;
    std::lock_guard lk(mu);
    if (auto it = seals.find(xfer); it != seals.end()) {
      out = std::move(it->second);
      seals.erase(it);
    }
    --sealing;
    return out;
  }
  // A connection's seals, taken off their waits: a connection giving way
  // does not hold on to its place for as long as a seal can wait.
  std::vector<std::pair<std::string, waiter>> takeSeals(const std::shared_ptr<slots>& sl) {
    std::vector<std::pair<std::string, waiter>> out;
    std::lock_guard lk(mu);
    for (auto& [xfer, ws] : seals)
      for (auto it = ws.begin(); it != ws.end();) {
        if (it->sl == sl) {
          out.emplace_back(xfer, std::move(*it));
          it = ws.erase(it);
        } else {
          ++it;
        }
      }
    return out;
  }
  // A crowd of connections is logged when it starts, then once a minute.
  void note(const base::LogFunc& log, std::string_view what) {
    auto now = base::Clock::now();
    int before = 0;
    {
      std::lock_guard lk(mu);
      if (loggedAt != base::Clock::time_point{} && now - loggedAt < std::chrono::minutes(1)) {
        ++unlogged;
        return;
      }
      loggedAt = now;
      before = unlogged;
      unlogged = 0;
    }
    if (before > 0)
      base::LogTo(log, "tessary: {} ({} more since the last note)", what, before);
    else
      base::LogTo(log, "tessary: {}", what);
  }
};

void send(const base::LogFunc& log, frameWriter& fw, const Frame& f) {
  auto body = f.encode();
  if (!body) {
    base::LogTo(log, "tessary: building an answer for the browser extension failed: {}", body.error().What());
    return;
  }
  auto st = fw.write(*body);
  if (st) return;
  const bool closed = st.error().Is(base::ErrClosed) || (fw.served.Cancelled() && !st.error().Is(ErrTooLarge));
  if (!closed) base::LogTo(log, "tessary: answering the browser extension failed: {}", st.error().What());
}

Frame scriptFrame(const std::shared_ptr<ScriptSource>& scripts, int64_t seq) {
  Frame f;
  f.V = 1;
  f.Type = "script";
  f.Seq = seq;
  if (!scripts) return f;
  Script s = scripts->Script();
  f.Script = std::move(s.Source);
  f.Watch = std::move(s.Watch);
  f.BlockImages = s.BlockImages;
  f.HoldImages = std::move(s.HoldImages);
  return f;
}

Frame verdictFrame(int64_t seq, tessarydom::Verdict v) {
  if (v.Effect.empty()) v.Effect = "allow";
  Frame f;
  f.V = 1;
  f.Type = "verdict";
  f.Seq = seq;
  f.Verdict = std::move(v);
  return f;
}

void decide(const Endpoint& ep, const base::Context& ctx, frameWriter& fw, const tessarydom::Ask& ask, int64_t seq) {
  if (!ep.Decider) {
    send(ep.Log, fw, errorFrame(seq, "this agent has no decision behind it"));
    return;
  }
  if (ask.ID == 0) {
    ep.Decider->Decide(ctx.WithTimeout(tessarydom::NoteBudget), ask);
    return;
  }
  tessarydom::Verdict v = ep.Decider->Decide(ctx.WithTimeout(budgetFor(ask.Kind)), ask);
  // Sent however late: the page ignores an answer it no longer waits for.
  send(ep.Log, fw, verdictFrame(seq, std::move(v)));
}

// A context whose deadline has passed: a question decided with it is decided
// for the record only, without waiting (the page is not answered by it).
base::Context ended(const base::Context& ctx) { return ctx.WithDeadline(base::Clock::now()); }

constexpr const char* kTooMany = "this agent is already deciding as many things at once as it will";

// A seal: waits for its transfer's decision on one of the endpoint's places,
// once per transfer.
void seal(const std::shared_ptr<Endpoint>& self, const std::shared_ptr<hub>& hb, const base::Context& ctx,
          const std::shared_ptr<frameWriter>& fw, const std::shared_ptr<slots>& sl, tessarydom::Ask ask, int64_t seq) {
  const std::string xfer = ask.Xfer;
  auto answer = [self](const std::vector<waiter>& ws, const tessarydom::Verdict& v) {
    for (const auto& w : ws) {
      send(self->Log, *w.fw, verdictFrame(w.seq, v));
      w.sl->sealAnswered();
    }
  };
  switch (hb->joinSeal(xfer, waiter{fw, sl, seq, ask.ID})) {
    case hub::Seal::Joined:
      // Answered with the first seal of this transfer.
      return;
    case hub::Seal::Full:
      // No place to wait: the transfer's decision as it stands, without
      // waiting; a seal answered before the decision leaves the record saying
      // the files went.
      send(self->Log, *fw, verdictFrame(seq, self->Decider->Decide(ended(ctx), ask)));
      return;
    case hub::Seal::Started:
      break;
  }
  // Shared, so the ask is still here when no thread starts.
  auto a = std::make_shared<const tessarydom::Ask>(std::move(ask));
  try {
    std::thread([self, hb, ctx, xfer, a, answer] {
      tessarydom::Verdict v = self->Decider->Decide(ctx.WithTimeout(budgetFor(a->Kind)), *a);
      answer(hb->endSeal(xfer), v);
    }).detach();
  } catch (const std::system_error& e) {
    base::LogTo(self->Log, "tessary: a decision for the browser extension could not start: {}", e.what());
    // Not waited for: decided as it stands.
    tessarydom::Verdict v = self->Decider->Decide(ended(ctx), *a);
    answer(hb->endSeal(xfer), v);
  }
}

// Serves one connection with the places it shares with the endpoint's others;
// ended runs once every answer is out, before the connection is closed.
void serveConn(const std::shared_ptr<Endpoint>& self, const std::shared_ptr<hub>& hb, const std::shared_ptr<slots>& sl,
               const base::Context& ctx, const std::shared_ptr<base::Conn>& conn, const std::function<void()>& ended_) {
  const Endpoint& ep = *self;
  auto fw = std::make_shared<frameWriter>();
  fw->w = conn;
  fw->served = ctx;
  const base::Context dctx = ctx;
  for (;;) {
    if (ctx.Done()) break;
    auto body = ReadFrame(*conn, kMaxFrame);
    sl->lastRead.store(base::Clock::now().time_since_epoch().count());
    if (!body) {
      const auto& e = body.error();
      if (!e.Is(base::ErrEOF) && !e.Is(base::ErrUnexpectedEOF) && !e.Is(base::ErrClosed))
        base::LogTo(ep.Log, "tessary: reading from the browser extension failed: {}", e.What());
      break;
    }
    auto f = DecodeFrame(*body);
    if (!f) {
      // A frame whose head still reads gets its refusal under its own seq, so the
      // extension's request is not left waiting.
      int64_t seq = 0;
      if (auto p = Peek(*body)) seq = p->Seq;
      send(ep.Log, *fw, errorFrame(seq, "this frame was not readable as JSON"));
      continue;
    }
    if (f->V != 1) {
      send(ep.Log, *fw, errorFrame(f->Seq, "this agent speaks version 1 of the extension protocol and this frame is not it"));
      continue;
    }
    if (f->Type == "ask") {
      if (!f->Ask) {
        send(ep.Log, *fw, errorFrame(f->Seq, "this ask frame carried no ask"));
        continue;
      }
      tessarydom::Ask ask = std::move(*f->Ask);
      ask.SessionID.clear();
      ask.ContextID = 0;
      int64_t seq = f->Seq;
      if (ep.Decider && ask.ID != 0 && ask.Kind == "xfer-seal") {
        seal(self, hb, dctx, fw, sl, std::move(ask), seq);
        continue;
      }
      if (!sl->take()) {
        // Turned away, but not unrecorded: a question is decided here for the
        // record (as let through, which is what the page does with this
        // refusal), a note is filed. Chunks are not read here; their transfer
        // records the hole they leave.
        if (ep.Decider && ask.ID != 0)
          ep.Decider->Decide(ended(dctx), ask);
        else if (ep.Decider && ask.Xfer.empty())
          ep.Decider->Decide(dctx.WithTimeout(tessarydom::NoteBudget), ask);
        send(ep.Log, *fw, errorFrame(seq, kTooMany));
        continue;
      }
      try {
        std::thread([self, dctx, fw, sl, ask = std::move(ask), seq] {
          decide(*self, dctx, *fw, ask, seq);
          sl->give();
        }).detach();
      } catch (const std::system_error& e) {
        sl->give();
        base::LogTo(ep.Log, "tessary: a decision for the browser extension could not start: {}", e.what());
        send(ep.Log, *fw, errorFrame(seq, kTooMany));
      }
    } else if (f->Type == "hello") {
      Frame h;
      h.V = 1;
      h.Type = "hello";
      h.Seq = f->Seq;
      h.Agent = ep.Version;
      h.OK = true;
      send(ep.Log, *fw, h);
    } else if (f->Type == "script") {
      send(ep.Log, *fw, scriptFrame(ep.Scripts, f->Seq));
    } else {
      send(ep.Log, *fw, errorFrame(f->Seq, "this agent has no such request type"));
    }
  }
  sl->waitAll();
  if (ended_) ended_();
  conn->Close();
}

}  // namespace

void Endpoint::Handle(const base::Context& ctx, std::shared_ptr<base::Conn> conn) const {
  // A copy of this endpoint keeps the decider alive for the threads.
  serveConn(std::make_shared<Endpoint>(*this), std::make_shared<hub>(), std::make_shared<slots>(), ctx, conn, {});
}

base::Status Endpoint::Serve(const base::Context& ctx, tessaryagent::Listener& l) const {
  auto self = std::make_shared<Endpoint>(*this);
  auto hb = std::make_shared<hub>();
  auto handler = [self, hb](const base::Context& c, std::shared_ptr<base::Conn> conn) {
    auto sl = std::make_shared<slots>();
    uint64_t id = 0;
    bool refused = false, displaced = false;
    std::shared_ptr<slots> leaving;
    {
      std::lock_guard lk(hb->mu);
      int active = 0;
      for (const auto& [i, s] : hb->conns) active += !s.leaving;
      if (active >= kMaxConnections) {
        if (hb->conns.size() >= 2 * static_cast<size_t>(kMaxConnections)) {
          refused = true;
        } else {
          // The connection idle longest gives way, one with nothing being
          // answered before one still busy. It is only no longer read: what
          // it asked is still answered, then it closes.
          hub::served* victim = nullptr;
          bool victimIdle = false;
          for (auto& [i, s] : hb->conns) {
            if (s.leaving) continue;
            bool idle = s.sl->idle();
            if (!victim || (idle && !victimIdle) ||
                (idle == victimIdle && s.sl->lastRead.load() < victim->sl->lastRead.load())) {
              victim = &s;
              victimIdle = idle;
            }
          }
          victim->leaving = true;
          victim->sl->leaving = true;
          // Still registered, so its descriptor is still its own.
          ::shutdown(victim->conn->fd(), SHUT_RD);
          leaving = victim->sl;
          displaced = true;
        }
      }
      if (!refused) {
        id = hb->next++;
        hb->conns[id] = hub::served{conn, sl, false};
      }
    }
    if (refused) {
      hb->note(self->Log,
               "the browser extension endpoint is already serving as many connections as it will, so a new one was "
               "turned away");
      return;
    }
    if (leaving) {
      // Its seals are answered as their transfers stand, without waiting.
      for (auto& [xfer, w] : hb->takeSeals(leaving)) {
        tessarydom::Ask a;
        a.ID = w.id;
        a.Kind = "xfer-seal";
        a.Xfer = xfer;
        send(self->Log, *w.fw, verdictFrame(w.seq, self->Decider->Decide(ended(c), a)));
        w.sl->sealAnswered();
      }
    }
    if (displaced)
      hb->note(self->Log,
               "the browser extension endpoint was serving as many connections as it will, so the one idle longest "
               "gave way to a new one");
    serveConn(self, hb, sl, c, conn, [hb, id] {
      std::lock_guard lk(hb->mu);
      hb->conns.erase(id);
    });
  };
  return tessaryagent::Serve(ctx, l, handler, {.Log = Log});
}

}  // namespace tessaryext
