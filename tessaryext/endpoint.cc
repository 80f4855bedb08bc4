#include "tessaryext/endpoint.h"

#include <condition_variable>
#include <map>
#include <optional>
#include <mutex>
#include <system_error>
#include <thread>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "base/json.h"
#include "base/thread.h"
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

// A kind of event that comes in crowds: logged when it starts, then at most
// once a minute with how many more there were. Each kind keeps its own clock,
// so a crowd of one kind never hides the start of another.
struct pacer {
  std::mutex mu;
  base::Clock::time_point at{};
  int since = 0;

  void note(const base::LogFunc& log, std::string_view what) {
    const auto now = base::Clock::now();
    int before = 0;
    {
      std::lock_guard lk(mu);
      if (at != base::Clock::time_point{} && now - at < std::chrono::minutes(1)) {
        ++since;
        return;
      }
      at = now;
      before = since;
      since = 0;
    }
    if (before > 0)
      base::LogTo(log, "tessary: {} ({} more since the last note)", what, before);
    else
      base::LogTo(log, "tessary: {}", what);
  }
};

// The endpoint's lines about what it turned away and what gave way.
struct notes {
  base::LogFunc log;
  pacer askTurnedAway, sealTurnedAway, sealsFull, displaced, unwritable, sealNote, unanswered, noThread;
};

constexpr const char* kAskTurnedAway =
    "the browser extension endpoint was already deciding as many things at once as it will, so an ask was turned away";
constexpr const char* kSealTurnedAway =
    "the browser extension endpoint was already waiting on as many seals of that page as it will, so a seal was "
    "turned away";
constexpr const char* kSealsFull =
    "the browser extension endpoint was already waiting on as many seals as it will, so a seal was turned away";
constexpr const char* kDisplaced =
    "the browser extension endpoint was serving as many connections as it will, so the one idle longest gave way to "
    "a new one";
constexpr const char* kUnwritable = "a browser extension connection did not take its answers in time, so it gave way";
constexpr const char* kSealNote =
    "a seal came as a note, which asks for no answer, so nothing was waited for";
constexpr const char* kUnanswered =
    "a browser extension connection was cut off with asks still unread, so they were recorded as unanswered";

constexpr const char* kNoThread = "a decision for the browser extension could not start";

// Why an ask was turned away, as the refusal's record says it.
constexpr const char* kWhyTooMany = "this agent was already deciding as many things at once as it will";
constexpr const char* kWhySealsOfPage = "this agent was already waiting on as many attachments of that page as it will";
constexpr const char* kWhySeals = "this agent was already waiting on as many attachments as it will";
constexpr const char* kWhyNoThread = "this machine had no thread left to decide it on";

// Every frame written to one connection goes through its lock, whole, and
// within the connection's write limit: a peer that does not read what it is
// sent is cut off instead of holding a thread and a place for ever.
struct frameWriter {
  std::mutex mu;
  std::shared_ptr<base::Conn> w;
  // The connection's serving context: once it is cancelled, serving has shut
  // the connection down, and a failed write is one to a closed connection.
  base::Context served = base::Context::Background();
  base::Duration limit = kWriteLimit;
  std::atomic<bool> broken{false};   // cut off: nothing more is written
  std::atomic<base::Clock::rep> writingSince{0};  // when the write in progress began; 0 when none
  std::atomic<bool> lost{false};
  // Runs once, on the first write that does not go out, before that write's
  // failure is returned; told whether the peer ran out the time limit.
  std::function<void(bool timedOut)> onLost;

  // Writes a frame in steps, each within the limit: a peer that is taking
  // what it is sent, however slowly, is not cut off for a long answer.
  struct stepped {
    frameWriter& fw;
    base::Status WriteAll(std::string_view data) {
      constexpr size_t kStep = 64 * 1024;
      for (size_t off = 0; off < data.size(); off += kStep) {
        const auto now = base::Clock::now();
        fw.writingSince.store(now.time_since_epoch().count());
        fw.w->SetWriteDeadline(now + fw.limit);
        if (auto st = fw.w->WriteAll(data.substr(off, kStep)); !st) return st;
      }
      return {};
    }
  };

  base::Status write(std::string_view body) {
    base::Status st;
    bool timedOut = false;
    {
      std::lock_guard lk(mu);
      if (broken.load()) return std::unexpected(base::ErrClosed);
      noteReading();
      stepped out{*this};
      st = WriteFrame(out, body, kMaxFrame);
      writingSince.store(0);
      if (st) written.fetch_add(static_cast<int64_t>(body.size()) + 4);
      // Part of a frame may have gone: the stream is out of step, so it ends.
      if (!st && st.error().Is(base::ErrTimeout)) timedOut = cut();
    }
    if (!st && !st.error().Is(ErrTooLarge) && !lost.exchange(true) && onLost) onLost(timedOut);
    return st;
  }
  // Ends every read and write of the connection; true the first time.
  bool cut() {
    if (broken.exchange(true)) return false;
    w->Shutdown();
    return true;
  }
  // Whether the peer has ever taken all it was sent: a browser's host does
  // between answers, a connection that never reads does not.
  bool readsAtAll() { return reads.load() || noteReading(); }
  bool noteReading() {
    if (reads.load()) return true;
    int queued = 0;
    if (written.load() > 0 && ::ioctl(w->fd(), SIOCOUTQ, &queued) == 0 && queued == 0) reads.store(true);
    return reads.load();
  }
  std::atomic<int64_t> written{0};
  std::atomic<bool> reads{false};

  // How long the peer has taken nothing of the write in progress; zero when none.
  base::Duration stuck() const {
    auto since = writingSince.load();
    if (since == 0) return {};
    return base::Clock::now() - base::Clock::time_point(base::Clock::duration(since));
  }
};

// The decisions one connection has running, and its seals waiting for their
// transfers' decisions.
struct slots {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int waiting = 0;  // seals of this connection not yet answered
  std::atomic<base::Clock::rep> lastRead{base::Clock::now().time_since_epoch().count()};

  std::atomic<bool> leaving{false};  // gave way to a newer connection

  // Running counts this decision on success.
  bool take(int* nowRunning) {
    std::lock_guard lk(mu);
    if (running >= kMaxDecisions) return false;
    *nowRunning = ++running;
    return true;
  }
  void give() {
    std::lock_guard lk(mu);
    --running;
    cv.notify_all();
  }
  void waitSeal() {
    std::lock_guard lk(mu);
    ++waiting;
  }
  void sealAnswered() {
    std::lock_guard lk(mu);
    --waiting;
    cv.notify_all();
  }
  bool owes() {
    std::lock_guard lk(mu);
    return running > 0 || waiting > 0;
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
  std::string url;
};

// What the connections of one endpoint share: the decision places, the seal
// places (each transfer's seal waiting once whichever connections sealed it,
// each page with a share of them) and the connections served. The lock is
// taken before a connection's own.
struct hub {
  enum class Seal { Joined, Started, Repeated, PageFull, Full };
  struct sealWait {
    std::string page;
    std::vector<waiter> ws;
    base::Context wait = base::Context::Background();  // the decision's wait, ended when nobody is left to answer
  };
  struct served {
    std::shared_ptr<base::Conn> conn;
    std::shared_ptr<slots> sl;
    std::shared_ptr<frameWriter> fw;
    bool leaving = false;
  };

  explicit hub(base::LogFunc log) : log(std::make_shared<notes>()) { this->log->log = std::move(log); }

  std::shared_ptr<notes> log;
  std::mutex mu;
  int deciding = 0;  // decisions running on every connection
  int sealing = 0;
  std::map<std::string, sealWait> seals;  // transfer id -> the seals waiting for its answer
  std::map<std::string, int> pages;       // page -> its transfers being sealed
  std::map<uint64_t, served> conns;
  uint64_t next = 0;

  bool takeDecision(bool served, int ownRunning) {
    std::lock_guard lk(mu);
    if (deciding >= kMaxDecidingAll && !(served && ownRunning <= kKeptPerConnection)) return false;
    ++deciding;
    return true;
  }
  void giveDecision() {
    std::lock_guard lk(mu);
    --deciding;
  }

  Seal joinSeal(const std::string& xfer, const std::string& page, const waiter& w, const base::Context& wait) {
    std::lock_guard lk(mu);
    if (auto it = seals.find(xfer); it != seals.end()) {
      if (it->second.ws.size() >= static_cast<size_t>(kSealRepeats)) return Seal::Repeated;
      it->second.ws.push_back(w);
      w.sl->waitSeal();
      return Seal::Joined;
    }
    int& mine = pages[page];
    if (mine >= kMaxSealsPage || sealing >= kMaxSeals) {
      const bool pageFull = mine >= kMaxSealsPage;
      if (mine == 0) pages.erase(page);
      return pageFull ? Seal::PageFull : Seal::Full;
    }
    ++mine;
    ++sealing;
    seals[xfer] = sealWait{page, {w}, wait};
    w.sl->waitSeal();
    return Seal::Started;
  }
  // The seals that waited for this transfer's answer; frees its place.
  std::vector<waiter> endSeal(const std::string& xfer) {
    std::vector<waiter> out;
    std::lock_guard lk(mu);
    --sealing;
    auto it = seals.find(xfer);
    if (it == seals.end()) return out;
    out = std::move(it->second.ws);
    if (auto p = pages.find(it->second.page); p != pages.end() && --p->second <= 0) pages.erase(p);
    seals.erase(it);
    return out;
  }
  // A connection's seals, taken off their waits, and the waits of the
  // transfers nobody else is left waiting for.
  std::vector<waiter> takeSeals(const std::shared_ptr<slots>& sl, std::vector<base::Context>& unwanted) {
    std::vector<waiter> out;
    std::lock_guard lk(mu);
    for (auto& [xfer, sw] : seals) {
      const size_t had = sw.ws.size();
      for (auto it = sw.ws.begin(); it != sw.ws.end();) {
        if (it->sl == sl) {
          out.push_back(std::move(*it));
          it = sw.ws.erase(it);
        } else {
          ++it;
        }
      }
      if (had > 0 && sw.ws.empty()) unwanted.push_back(sw.wait);
    }
    return out;
  }
};

void send(const base::LogFunc& log, frameWriter& fw, const Frame& f) {
  if (fw.broken.load()) return;
  auto body = f.encode();
  if (!body) {
    base::LogTo(log, "tessary: building an answer for the browser extension failed: {}", body.error().What());
    return;
  }
  auto st = fw.write(*body);
  if (st) return;
  const bool closed = st.error().Is(base::ErrClosed) || fw.broken.load() ||
                      (fw.served.Cancelled() && !st.error().Is(ErrTooLarge));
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

// A context whose deadline has passed: a question decided with it is decided
// for the record only, without waiting (the page is not answered by it).
base::Context ended(const base::Context& ctx) { return ctx.WithDeadline(base::Clock::now()); }

void decide(const Endpoint& ep, const base::Context& ctx, frameWriter& fw, const tessarydom::Ask& ask, int64_t seq) {
  if (!ep.Decider) {
    send(ep.Log, fw, errorFrame(seq, "this agent has no decision behind it"));
    return;
  }
  if (ask.ID == 0) {
    ep.Decider->Decide(ctx.WithTimeout(tessarydom::NoteBudget), ask);
    return;
  }
  // Cut off while it waited for its thread: decided for the record only.
  tessarydom::Verdict v =
      ep.Decider->Decide(fw.broken.load() ? ended(ctx) : ctx.WithTimeout(budgetFor(ask.Kind)), ask);
  // Sent however late: the page ignores an answer it no longer waits for.
  send(ep.Log, fw, verdictFrame(seq, std::move(v)));
}

constexpr const char* kTooMany = "this agent is already deciding as many things at once as it will";

// A seal: waits for its transfer's decision on one of the endpoint's places,
// once per transfer, each page with a share of the places.
void seal(const std::shared_ptr<Endpoint>& self, const std::shared_ptr<hub>& hb, const base::Context& ctx,
          const std::shared_ptr<frameWriter>& fw, const std::shared_ptr<slots>& sl, tessarydom::Ask ask, int64_t seq) {
  const std::string xfer = ask.Xfer;
  auto answer = [self](const std::vector<waiter>& ws, const tessarydom::Verdict& v) {
    for (const auto& w : ws) {
      send(self->Log, *w.fw, verdictFrame(w.seq, v));
      w.sl->sealAnswered();
    }
  };
  const base::Context wait = ctx.Child();
  const hub::Seal joined = hb->joinSeal(xfer, tessarydom::HostOf(ask.URL), waiter{fw, sl, seq, ask.ID, ask.URL}, wait);
  switch (joined) {
    case hub::Seal::Joined:
      // Answered with the first seal of this transfer.
      return;
    case hub::Seal::Repeated:
      // A page sends one seal per transfer. One sealing it again and again is
      // turned away; the seals already waiting still get the transfer's
      // decision, and its record is left to that decision.
      hb->log->sealTurnedAway.note(self->Log, kSealTurnedAway);
      send(self->Log, *fw, errorFrame(seq, kTooMany));
      return;
    case hub::Seal::PageFull:
    case hub::Seal::Full: {
      if (joined == hub::Seal::PageFull)
        hb->log->sealTurnedAway.note(self->Log, kSealTurnedAway);
      else
        hb->log->sealsFull.note(self->Log, kSealsFull);
      // No place to wait: the transfer's decision when it is out, else a
      // refusal where the page holds the files, and its record says so.
      if (auto* r = dynamic_cast<tessarydom::Refuser*>(self->Decider.get())) {
        if (auto v = r->TurnedAway(ask, joined == hub::Seal::PageFull ? kWhySealsOfPage : kWhySeals)) {
          send(self->Log, *fw, verdictFrame(seq, std::move(*v)));
          return;
        }
      }
      // A decider that cannot refuse: the page goes on without an answer and
      // the transfer is recorded as answered too late, which is what happened.
      tessarydom::Verdict v = self->Decider->Decide(ended(ctx), ask);
      if (v.Effect.empty() || v.Effect == "allow")
        send(self->Log, *fw, errorFrame(seq, kTooMany));
      else
        send(self->Log, *fw, verdictFrame(seq, std::move(v)));
      return;
    }
    case hub::Seal::Started:
      break;
  }
  // Shared, so the ask is still here when no thread starts.
  auto a = std::make_shared<const tessarydom::Ask>(std::move(ask));
  auto started = base::Go(
      [self, hb, wait, xfer, a, answer] {
        tessarydom::Verdict v = self->Decider->Decide(wait.WithTimeout(budgetFor(a->Kind)), *a);
        wait.Cancel();
        answer(hb->endSeal(xfer), v);
      },
      self->Spawn);
  if (!started) {
    hb->log->noThread.note(self->Log, std::string(kNoThread) + ": " + started.error().What());
    // Not waited for: decided as it stands.
    tessarydom::Verdict v = self->Decider->Decide(ended(ctx), *a);
    wait.Cancel();
    answer(hb->endSeal(xfer), v);
  }
}

// A connection whose answers no longer go out: it stops counting as served,
// and its seals stop waiting. A transfer nobody else waits for has its wait
// ended, so it is given up as the seal's own time limit would give it up: its
// record says the page went on without an answer, which is what the page did.
void lost(const std::shared_ptr<Endpoint>& self, const std::shared_ptr<hub>& hb, const std::shared_ptr<slots>& sl,
          std::optional<uint64_t> id, bool timedOut) {
  if (timedOut) hb->log->unwritable.note(self->Log, kUnwritable);
  if (id) {
    std::lock_guard lk(hb->mu);
    if (auto it = hb->conns.find(*id); it != hb->conns.end()) it->second.leaving = true;
  }
  std::vector<base::Context> unwanted;
  for (auto& w : hb->takeSeals(sl, unwanted)) w.sl->sealAnswered();
  for (auto& c : unwanted) c.Cancel();
}

// An ask with no place or no thread to be decided on. Turned away, but not
// let out: what the page holds is refused with a request to try again, and a
// piece turned away refuses its whole transfer. Otherwise a question is decided
// here for the record (as let through, which is what the page does with the
// error frame) and a note is filed.
void turnAway(const Endpoint& ep, const base::Context& dctx, frameWriter& fw, const tessarydom::Ask& ask, int64_t seq,
              const char* why) {
  std::optional<tessarydom::Verdict> v;
  if (auto* r = dynamic_cast<tessarydom::Refuser*>(ep.Decider.get())) v = r->TurnedAway(ask, why);
  if (v && ask.ID != 0) {
    send(ep.Log, fw, verdictFrame(seq, std::move(*v)));
    return;
  }
  if (ep.Decider && ask.ID != 0)
    ep.Decider->Decide(ended(dctx), ask);
  else if (ep.Decider && ask.Xfer.empty())
    ep.Decider->Decide(dctx.WithTimeout(tessarydom::NoteBudget), ask);
  send(ep.Log, fw, errorFrame(seq, kTooMany));
}

// Serves one connection with the places it shares with the endpoint's others;
// ended runs once every answer is out, before the connection is closed.
void serveConn(const std::shared_ptr<Endpoint>& self, const std::shared_ptr<hub>& hb, const std::shared_ptr<slots>& sl,
               const std::shared_ptr<frameWriter>& fw, const base::Context& ctx,
               const std::shared_ptr<base::Conn>& conn, const std::function<void()>& ended_) {
  const Endpoint& ep = *self;
  const base::Context dctx = ctx;
  bool drained = false;
  for (;;) {
    if (ctx.Done()) break;
    auto body = ReadFrame(*conn, kMaxFrame);
    sl->lastRead.store(base::Clock::now().time_since_epoch().count());
    // Cut off: what it had already sent is still read (its peer can send no
    // more) and recorded as unanswered, which is what its page was told.
    const bool draining = fw->broken.load();
    if (!body) {
      const auto& e = body.error();
      if (!e.Is(base::ErrEOF) && !e.Is(base::ErrUnexpectedEOF) && !e.Is(base::ErrClosed) && !fw->broken.load())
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
      // A seal or a piece request sent as a note asks for nothing: it takes
      // no place and waits for nothing.
      if (ask.ID == 0 && (ask.Kind == "xfer-seal" || ask.Kind == "xfer-part")) {
        hb->log->sealNote.note(ep.Log, kSealNote);
        continue;
      }
      if (draining) {
        // Decided here, one at a time, for the record only: no answer can
        // reach the page any more.
        if (!ep.Decider) continue;
        if (!drained) hb->log->unanswered.note(ep.Log, kUnanswered);
        drained = true;
        if (ask.ID != 0)
          ep.Decider->Decide(ended(dctx), ask);
        else
          ep.Decider->Decide(dctx.WithTimeout(tessarydom::NoteBudget), ask);
        continue;
      }
      if (ep.Decider && ask.ID != 0 && ask.Kind == "xfer-seal") {
        seal(self, hb, dctx, fw, sl, std::move(ask), seq);
        continue;
      }
      int running = 0;
      bool placed = sl->take(&running);
      if (placed && !hb->takeDecision(!sl->leaving.load(), running)) {
        sl->give();
        placed = false;
      }
      if (!placed) {
        hb->log->askTurnedAway.note(ep.Log, kAskTurnedAway);
        turnAway(ep, dctx, *fw, ask, seq, kWhyTooMany);
        continue;
      }
      // Shared, so the ask is still here when no thread starts.
      auto a = std::make_shared<const tessarydom::Ask>(std::move(ask));
      auto started = base::Go(
          [self, hb, dctx, fw, sl, a, seq] {
            decide(*self, dctx, *fw, *a, seq);
            hb->giveDecision();
            sl->give();
          },
          ep.Spawn);
      if (!started) {
        hb->giveDecision();
        sl->give();
        hb->log->noThread.note(ep.Log, std::string(kNoThread) + ": " + started.error().What());
        // The same as having no place: neither let out unrecorded.
        turnAway(ep, dctx, *fw, *a, seq, kWhyNoThread);
      }
    } else if (draining) {
      continue;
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

std::shared_ptr<frameWriter> writerFor(const Endpoint& ep, const base::Context& ctx, std::shared_ptr<base::Conn> conn) {
  auto fw = std::make_shared<frameWriter>();
  fw->w = std::move(conn);
  fw->served = ctx;
  fw->limit = ep.WriteLimit > base::Duration::zero() ? ep.WriteLimit : kWriteLimit;
  return fw;
}

}  // namespace

void Endpoint::Handle(const base::Context& ctx, std::shared_ptr<base::Conn> conn) const {
  // A copy of this endpoint keeps the decider alive for the threads.
  auto self = std::make_shared<Endpoint>(*this);
  auto hb = std::make_shared<hub>(Log);
  auto sl = std::make_shared<slots>();
  auto fw = writerFor(*self, ctx, conn);
  fw->onLost = [self, hb, sl](bool timedOut) { lost(self, hb, sl, std::nullopt, timedOut); };
  serveConn(self, hb, sl, fw, ctx, conn, {});
}

base::Status Endpoint::Serve(const base::Context& ctx, tessaryagent::Listener& l) const {
  auto self = std::make_shared<Endpoint>(*this);
  auto hb = std::make_shared<hub>(Log);
  auto handler = [self, hb](const base::Context& c, std::shared_ptr<base::Conn> conn) {
    auto sl = std::make_shared<slots>();
    auto fw = writerFor(*self, c, conn);
    uint64_t id = 0;
    bool displaced = false;
    int cut = 0;
    {
      // A new connection is always served: the browser's host must get in
      // whatever else is connected. The one idle longest gives way, one with
      // nothing owed before one still owed answers; it reads no further than
      // what was already sent, and closes once every answer it is owed is out.
      std::lock_guard lk(hb->mu);
      int active = 0;
      for (const auto& [i, s] : hb->conns) active += !s.leaving;
      if (active >= kMaxConnections) {
        hub::served* victim = nullptr;
        bool victimIdle = false;
        for (auto& [i, s] : hb->conns) {
          if (s.leaving) continue;
          bool idle = !s.sl->owes();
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
        displaced = true;
      }
      // Connections that gave way and still wait on a peer that is not taking
      // its answers are cut off past their bound, longest stuck first; those
      // owed decisions or seals are bounded by those places.
      int leaving = 0;
      for (const auto& [i, s] : hb->conns) leaving += s.leaving && !s.fw->broken.load();
      while (leaving > kMaxLeaving) {
        hub::served* stuck = nullptr;
        // One whose peer reads at all (the browser's host, paused a moment)
        // is given longer than one that never took an answer.
        for (auto& [i, s] : hb->conns)
          if (s.leaving && !s.fw->broken.load() &&
              s.fw->stuck() > (s.fw->readsAtAll() ? kStuckReader : kStuckWrite) &&
              (!stuck || s.fw->stuck() > stuck->fw->stuck()))
            stuck = &s;
        if (!stuck) break;
        stuck->fw->cut();
        ++cut;
        --leaving;
      }
      id = hb->next++;
      hb->conns[id] = hub::served{conn, sl, fw, false};
    }
    if (displaced) hb->log->displaced.note(self->Log, kDisplaced);
    for (int i = 0; i < cut; ++i) hb->log->unwritable.note(self->Log, kUnwritable);
    fw->onLost = [self, hb, sl, id](bool timedOut) { lost(self, hb, sl, id, timedOut); };
    serveConn(self, hb, sl, fw, c, conn, [hb, id] {
      std::lock_guard lk(hb->mu);
      hb->conns.erase(id);
    });
  };
  return tessaryagent::Serve(ctx, l, handler, {.Log = Log});
}

}  // namespace tessaryext
