#include "tessarydom/interceptor.h"

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace tessarydom {

namespace {

constexpr std::string_view kBinding = "__qvAsk";
constexpr std::string_view kRun = "Runtime.runIfWaitingForDebugger";
// Longest piece of a page's exception text that goes into a log line.
constexpr size_t kMaxExceptionText = 200;

// Flat mode: each target is addressed by its own session id over the one
// connection. Asking targets not to wait is not enough: the browser still holds
// a window opened with an opener (and with it the opener, whose window.open
// does not return) until it is told to run, so every attached target is.
std::map<std::string, Param> autoAttachParams() {
  return {{"autoAttach", true}, {"waitForDebuggerOnStart", false}, {"flatten", true}};
}

// The watched sites' document requests pause at the browser (Fetch.enable)
// until they are let go: a tab opened straight onto such a site (its renderer
// already running for another tab of the site) would otherwise start its
// first document, and the site's first scripts, before the page script is
// registered. Only documents: a page's own requests never wait on us, and
// nor does any document of a site not watched.

// A Fetch pattern's own wildcards in a host are matched as themselves.
std::string patternText(std::string_view host) {
  std::string out;
  for (char c : host) {
    if (c == '*' || c == '?' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A context that has already ended: a command sent with it is written and its
// reply not waited for.
base::Context expired() { return base::Context::Background().WithDeadline(base::Clock::now()); }

}  // namespace

std::string holdPatterns(const std::vector<std::string>& hosts) {
  base::json::Writer w;
  w.BeginArray();
  for (const auto& h : hosts) {
    const std::string host = patternText(h);
    // The host itself and its subdomains, on either scheme, with or without a
    // port. The browser matches a pattern against the whole address and its
    // "*" takes any run of characters, "/" included, so no pattern can say
    // "a host ending in this one": a subdomain pattern also takes an address
    // whose path, query or user part names a subdomain of the host (or the
    // host after a dot) followed by "/" or ":", as in
    // "http://other.example.net/?next=http://www.chat.example.com/". Such a
    // document is let go as soon as it is read (it is no page being set up).
    // Anchored on the scheme, it never takes the host's name followed by
    // anything else (".chat.example.com.evil.net", an encoded address in a
    // query), nor the host itself named after "//" in a query.
    for (const auto& p : {"http://" + host + "/*", "http://" + host + ":*", "https://" + host + "/*",
                          "https://" + host + ":*", "http*://*." + host + "/*", "http*://*." + host + ":*"}) {
      w.BeginObject();
      w.Field("urlPattern", p);
      w.Field("resourceType", std::string_view("Document"));
      w.Field("requestStage", std::string_view("Request"));
      w.EndObject();
    }
  }
  w.EndArray();
  return w.take();
}

std::shared_ptr<Interceptor> NewInterceptor(std::shared_ptr<Session> session, std::shared_ptr<Decider> decide) {
  std::shared_ptr<Interceptor> ic(new Interceptor(std::move(session), std::move(decide)));
  ic->Log = base::StdLog();
  ic->spawn = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
  // A paused document is answered on the session's reader as soon as it is
  // read: one not held must not wait for the event loop (nor for an agent too
  // busy to run it). A page's attachment is seen there first too, so its
  // first document, paused right after it, is held.
  std::weak_ptr<Interceptor> weak = ic;
  ic->session_->OnRead({"Fetch.requestPaused", "Target.attachedToTarget"}, [weak](const Message& m) {
    auto self = weak.lock();
    if (!self) return false;
    if (m.Method == "Fetch.requestPaused") {
      self->onRequestPaused(m);
      return true;
    }
    self->markSettingUp(m);
    return false;  // Run sets it up
  });
  ic->session_->OnDropped([weak](const Message& m) {
    if (auto self = weak.lock()) self->onDropped(m);
  });
  return ic;
}

Interceptor::Interceptor(std::shared_ptr<Session> session, std::shared_ptr<Decider> decide)
    : session_(std::move(session)), decide_(std::move(decide)) {}

Interceptor::~Interceptor() {
  // The session's reader holds the interceptor while a hook runs, so it can be
  // the last to let go of it, when the loop that owned both has ended. The
  // session's end waits for its reader, so it must end on another thread.
  if (session_ && session_->OnReader()) {
    auto last = std::make_shared<std::shared_ptr<Session>>(std::move(session_));
    try {
      std::thread([last] { last->reset(); }).detach();
    } catch (const std::system_error&) {
      // Kept for good rather than ended on its own reader.
      new std::shared_ptr<Session>(std::move(*last));
    }
  }
}

void Interceptor::Configure(std::function<Config()> config) { config_ = std::move(config); }

base::Status Interceptor::Install(const base::Context& ctx) {
  auto r = session_->Send(ctx, {0, "Target.setAutoAttach", autoAttachParams(), ""});
  if (!r) return base::Fail(r.error());
  holdWatched(ctx);
  return base::Ok();
}

void Interceptor::holdWatched(const base::Context& ctx) {
  // The hosts as the page script reads them: a host it does not watch gains
  // nothing from the hold.
  std::vector<std::string> hosts, past;
  if (config_) {
    const auto watch = config_().Watch;
    hosts = normaliseWatch(watch);
    past = unwatchedPastBound(watch);
  }
  bool same = false, sayPast = false;
  {
    std::lock_guard lk(wmu_);
    // Said once for each list that is cut, however often it is looked at.
    if (past != unwatched_) {
      unwatched_ = past;
      sayPast = !past.empty();
    }
    same = hostsKnown_ && hosts == heldHosts_;
    hostsKnown_ = true;
    heldHosts_ = hosts;
  }
  if (sayPast) {
    constexpr size_t kNamed = 5;
    std::string named;
    for (size_t i = 0; i < past.size() && i < kNamed; i++) named += (i ? ", " : "") + base::LogSafe(past[i]);
    if (past.size() > kNamed) named += fmt::format(" and {} more", past.size() - kNamed);
    base::LogTo(Log,
                "tessarydom: the policy watches {} sites and the page script only the first {}, so {} are not "
                "watched: their pages are neither held for the script nor gated: {}",
                hosts.size() + past.size(), hosts.size(), past.size(), named);
  }
  if (same) return;
  // Not waited for long: a browser that does not answer soon is taken to have
  // done it.
  auto cctx = ctx.WithTimeout(std::chrono::seconds(5));
  if (hosts.empty() || hosts.size() > maxHeldHosts) {
    if (hosts.size() > maxHeldHosts && !saidTooMany_) {
      base::LogTo(Log,
                  "tessarydom: the policy watches {} sites, more than the {} whose new tabs can be held for their "
                  "script without slowing every site's pages, so a tab opened straight onto a watched site may run "
                  "the site's first scripts before the page script",
                  hosts.size(), maxHeldHosts);
    }
    saidTooMany_ = hosts.size() > maxHeldHosts;
    if (pausing_) {
      (void)session_->Send(cctx, {0, "Fetch.disable", {}, ""});
      pausing_ = false;
    }
    return;
  }
  saidTooMany_ = false;
  auto f = session_->Send(cctx, {0, "Fetch.enable", {{"patterns", RawJSON{holdPatterns(hosts)}}}, ""});
  if (f || cctx.Done()) {
    pausing_ = true;
    return;
  }
  if (!saidCannotHold_) {
    saidCannotHold_ = true;
    base::LogTo(Log,
                "tessarydom: new pages' documents cannot be held until their script is registered, so a tab opened "
                "straight onto a site may run the site's first scripts before the page script: {}",
                base::LogSafe(f.error().What()));
  }
}

base::Context Interceptor::nextLook(const base::Context& ctx) {
  auto look = ctx.WithTimeout(watchEvery);
  std::lock_guard lk(wmu_);
  look_ = look;
  return look;
}

std::string Interceptor::script() const {
  if (config_) return BuildScript(config_());
  return defaultScript();
}

void Interceptor::Run(const base::Context& ctx) {
  auto look = nextLook(ctx);
  for (;;) {
    auto m = session_->NextEvent(look);
    if (!m) {
      if (ctx.Done() || session_->Done()) return;
      // Time to look at the watched hosts again, or a set-up saw them change.
      holdWatched(ctx);
      look = nextLook(ctx);
      continue;
    }
    if (m->Method == "Runtime.bindingCalled") {
      onBindingCalled(ctx, *m);
    } else if (m->Method == "Target.attachedToTarget") {
      onAttached(ctx, *m);
    } else if (m->Method == "Target.detachedFromTarget") {
      onDetached(*m);
    }
  }
}

void Interceptor::onBindingCalled(const base::Context& ctx, const Message& m) {
  auto params = base::json::Parse(m.Params);
  if (!params || !params->IsObject()) return;
  std::string name, payload;
  int64_t context = 0;
  base::json::Reader r(*params);
  r.Str("name", name).Str("payload", payload).Int("executionContextId", context);
  if (!r.ok() || name != kBinding) return;
  auto ask = DecodeAsk(payload);
  if (!ask) return;  // the page's own wait runs out and lets it through

  pendingAsk p;
  p.target = m.SessionID;
  p.context = context;
  p.bytes = payload.size();
  // The budget runs from the ask's arrival, however long it waits for a thread.
  p.deadline = base::Clock::now() + (ask->ID == 0 ? NoteBudget : budgetFor(ask->Kind));
  p.ask = std::move(*ask);

  auto queueLocked = [&] {
    if (queue_.size() >= kMaxQueued || queuedBytes_ + p.bytes > kMaxQueuedBytes) return false;
    queuedBytes_ += p.bytes;
    queue_.push_back(std::move(p));
    return true;
  };
  std::unique_lock lk(qmu_);
  if (workers_ < kMaxDecisions) {
    workers_++;
    lk.unlock();
    // A shared box: the thread's function must be copyable, and the ask is
    // still needed here when no thread starts.
    auto box = std::make_shared<pendingAsk>(std::move(p));
    auto self = shared_from_this();
    if (start([self, ctx, box] { self->work(ctx, std::move(*box)); }, "tessarydom: a decision could not start: "))
      return;
    p = std::move(*box);
    lk.lock();
    workers_--;
    // The threads already running take it in turn, when there is room.
    if (workers_ > 0 && queueLocked()) return;
  } else if (queueLocked()) {
    return;
  }
  lk.unlock();
  letThrough(p);
}

void Interceptor::work(const base::Context& ctx, pendingAsk first) {
  pendingAsk cur = std::move(first);
  for (;;) {
    deciding_.fetch_add(1);
    decideOne(ctx, cur);
    deciding_.fetch_sub(1);
    std::string line;
    {
      std::lock_guard lk(qmu_);
      if (!queue_.empty()) {
        cur = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= cur.bytes;
        continue;
      }
      workers_--;
      line = undecidedLineLocked(true);
    }
    if (!line.empty()) base::LogTo(Log, "{}", line);
    return;
  }
}

void Interceptor::letThrough(const pendingAsk& p) {
  if (p.ask.ID != 0) failOpen(p.target, p.context, p.ask.ID);
  std::string line;
  {
    std::lock_guard lk(qmu_);
    undecided_++;
    unlogged_++;
    line = undecidedLineLocked(false);
  }
  if (!line.empty()) base::LogTo(Log, "{}", line);
}

std::string Interceptor::undecidedLineLocked(bool force) {
  if (unlogged_ == 0) return "";
  auto now = base::Clock::now();
  if (!force && now - lastUndecidedLog_ < std::chrono::seconds(1)) return "";
  std::string line = fmt::format(
      "tessarydom: {} ask(s) from pages were let through without a decision, because {} were already waiting for "
      "one or no thread could be started ({} in all on this browser connection)",
      unlogged_, queue_.size(), undecided_);
  unlogged_ = 0;
  lastUndecidedLog_ = now;
  return line;
}

size_t Interceptor::queued() const {
  std::lock_guard lk(qmu_);
  return queue_.size();
}

uint64_t Interceptor::undecided() const {
  std::lock_guard lk(qmu_);
  return undecided_;
}

void Interceptor::onAttached(const base::Context& ctx, const Message& m) {
  auto params = base::json::Parse(m.Params);
  if (!params || !params->IsObject()) return;
  std::string target, type, targetId;
  base::json::Reader r(*params);
  r.Str("sessionId", target).Obj("targetInfo", [&](base::json::Reader& t) {
    t.Str("type", type).Str("targetId", targetId);
  });
  if (!r.ok()) return;
  // Workers and everything else have no document to hook, but may be held
  // until told to run. Not waited for: the loop goes on at once.
  if (type != "page" && type != "iframe") {
    if (!target.empty()) (void)session_->Send(expired(), {0, std::string(kRun), {}, target});
    return;
  }
  // Its document requests are held until its script is registered (marked
  // when the event was read).
  auto self = shared_from_this();
  if (!start([self, ctx, target, targetId] { self->setUpTarget(ctx, target, targetId); },
             "tessarydom: a page could not be set up: ")) {
    // Unhooked, but never left frozen.
    if (!targetId.empty()) releaseTarget(targetId);
    (void)session_->Send(expired(), {0, std::string(kRun), {}, target});
  }
}

void Interceptor::markSettingUp(const Message& m) {
  auto params = base::json::Parse(m.Params);
  if (!params || !params->IsObject()) return;
  std::string type, targetId, url;
  base::json::Reader r(*params);
  r.Obj("targetInfo", [&](base::json::Reader& t) { t.Str("type", type).Str("targetId", targetId).Str("url", url); });
  if (!r.ok() || targetId.empty() || (type != "page" && type != "iframe")) return;
  std::lock_guard lk(hmu_);
  settingUp_[targetId] = type == "page" && (url.empty() || url == "about:blank");
}

void Interceptor::onDropped(const Message& m) {
  auto params = base::json::Parse(m.Params);
  if (!params || !params->IsObject()) return;
  // (A paused request never reaches the queue: it is settled as it is read.)
  if (m.Method != "Target.attachedToTarget") return;
  // Never set up: nothing of it is held, and it is let run.
  std::string target, targetId;
  base::json::Reader(*params).Str("sessionId", target).Obj("targetInfo", [&](base::json::Reader& t) {
    t.Str("targetId", targetId);
  });
  if (!targetId.empty()) releaseTarget(targetId);
  if (!target.empty()) (void)session_->Send(expired(), {0, std::string(kRun), {}, target});
}

void Interceptor::onRequestPaused(const Message& m) {
  auto params = base::json::Parse(m.Params);
  if (!params || !params->IsObject()) return;
  std::string requestId, frameId;
  base::json::Reader r(*params);
  r.Str("requestId", requestId).Str("frameId", frameId);
  if (requestId.empty()) return;  // nothing to let go by
  // A frame that is no target being set up (one set up already, or a frame
  // inside a page that has the script) goes on at once. A frame of another
  // site is attached only when its document commits, so waiting for it would
  // only delay it.
  // A tab made blank and sent to a site at once (a DevTools client's new
  // about:blank target, a window opened blank or with "noopener") goes to
  // another renderer than the one it was attached with, if it had one: while
  // that document is paused (at the request or at the response) the browser
  // answers nothing of its set-up, not even enabling the runtime, nor takes
  // the script for it, so holding it would only wait out the bound. It goes
  // on at once; its set-up, already written, lands as the document commits
  // and hands the script to it then, which may be after the site's first
  // lines. (A window a page opens is most often set up before it goes
  // anywhere, and is then not held at all.)
  bool hold = false, blank = false;
  if (r.ok() && !frameId.empty()) {
    std::lock_guard lk(hmu_);
    if (auto it = settingUp_.find(frameId); it != settingUp_.end()) {
      blank = it->second;
      if (!blank) {
        held_[requestId] = {frameId, m.SessionID};
        hold = true;
      }
    }
  }
  if (blank) {
    base::LogTo(Log,
                "tessarydom: a tab made blank went on to a site before the browser would set it up, so the site's "
                "first scripts may run before the page script");
  }
  if (!hold) {
    continueRequest(m.SessionID, requestId);
    return;
  }
  auto self = shared_from_this();
  auto until = base::Clock::now() + holdLimit;
  if (!start([self, requestId, until] { self->holdBound(requestId, until); },
             "tessarydom: a page's document could not be held for its script: ")) {
    bool mine = false;
    {
      std::lock_guard lk(hmu_);
      mine = held_.erase(requestId) > 0;
    }
    if (mine) continueRequest(m.SessionID, requestId);
  }
}

void Interceptor::onDetached(const Message& m) {
  auto params = base::json::Parse(m.Params);
  if (!params || !params->IsObject()) return;
  std::string targetId;
  base::json::Reader r(*params);
  r.Str("targetId", targetId);
  if (r.ok() && !targetId.empty()) releaseTarget(targetId);
}

void Interceptor::releaseTarget(const std::string& targetId) {
  std::vector<std::pair<std::string, std::string>> go;  // session, request id
  {
    std::lock_guard lk(hmu_);
    settingUp_.erase(targetId);
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->second.targetId == targetId) {
        go.emplace_back(it->second.session, it->first);
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }
  hcv_.notify_all();
  for (auto& [session, id] : go) continueRequest(session, id);
}

void Interceptor::holdBound(std::string requestId, base::Clock::time_point until) {
  heldRequest h;
  {
    std::unique_lock lk(hmu_);
    hcv_.wait_until(lk, until, [&] { return !held_.count(requestId); });
    auto it = held_.find(requestId);
    if (it == held_.end()) return;  // its page's set-up let it go
    h = std::move(it->second);
    held_.erase(it);
  }
  base::LogTo(Log, "tessarydom: a new page's document went on before its script was registered, after {} ms",
              std::chrono::duration_cast<std::chrono::milliseconds>(holdLimit).count());
  continueRequest(h.session, requestId);
}

void Interceptor::continueRequest(const std::string& session, const std::string& requestId) {
  // Not waited for: the loop goes on at once. A request whose tab has gone
  // is refused by the browser, and that is fine.
  (void)session_->Send(expired(), {0, "Fetch.continueRequest", {{"requestId", requestId}}, session});
}

size_t Interceptor::held() const {
  std::lock_guard lk(hmu_);
  return held_.size();
}

bool Interceptor::start(std::function<void()> fn, std::string_view what) {
  {
    std::lock_guard lk(mu_);
    running_++;
  }
  try {
    auto self = shared_from_this();
    spawn([self, fn = std::move(fn)] {
      fn();
      self->done();
    });
    return true;
  } catch (const std::system_error& e) {
    done();
    base::LogTo(Log, "{}{}", what, e.what());
    return false;
  }
}

void Interceptor::done() {
  {
    std::lock_guard lk(mu_);
    running_--;
  }
  cv_.notify_all();
}

bool Interceptor::waitIdle(base::Duration limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return running_ == 0; });
}

void Interceptor::setUpTarget(const base::Context& ctx, const std::string& target, const std::string& targetId) {
  auto send = [&](std::string method, std::map<std::string, Param> params = {}) {
    return session_->Send(ctx, {0, std::move(method), std::move(params), target});
  };
  // The target's own child frames are attached too. Not waited for: its reply
  // can take a second on a busy machine, and the tab's first document is held
  // until the script is registered.
  (void)session_->Send(expired(), {0, "Target.setAutoAttach", autoAttachParams(), target});
  (void)send("Runtime.enable");
  // Without the page domain enabled, the browser does not run a registered
  // script on the target's later documents: a reload or navigation would
  // silently lose the script.
  (void)send("Page.enable");
  // A held target (a popup) answers these at once; it is let run only after the
  // script is registered, so a page it goes on to load starts with the script.
  // It is let run whatever failed: an unhooked page is better than a frozen one.
  std::string source;
  const bool hooked = [&] {
    if (auto r = send("Runtime.addBinding", {{"name", std::string(kBinding)}}); !r) {
      base::LogTo(Log, "tessarydom: could not add the binding to a page: {}", base::LogSafe(r.error().What()));
      return false;
    }
    if (!config_) {
      source = defaultScript();
    } else {
      Config cfg = config_();
      source = BuildScript(cfg);
      // The watched hosts changed since Run last looked: it looks again now,
      // so the next page of a newly watched site is held.
      auto hosts = normaliseWatch(cfg.Watch);
      std::lock_guard lk(wmu_);
      if (hostsKnown_ && hosts != heldHosts_ && look_) look_->Cancel();
    }
    if (auto r = send("Page.addScriptToEvaluateOnNewDocument", {{"source", source}}); !r) {
      base::LogTo(Log, "tessarydom: could not install the script in a page: {}", base::LogSafe(r.error().What()));
      return false;
    }
    return true;
  }();
  // Its first document, held at the browser, may go now, with the script.
  if (!targetId.empty()) releaseTarget(targetId);
  (void)send(std::string(kRun));
  // The document already loaded gets it too. (A held target answers this only
  // once it runs.)
  if (hooked) (void)send("Runtime.evaluate", {{"expression", source}, {"awaitPromise", false}});
}

void Interceptor::answer(const base::Context& ctx, const std::string& target, int64_t context,
                         const std::string& payload) {
  auto ask = DecodeAsk(payload);
  if (!ask) return;  // the page's own wait runs out and lets it through
  pendingAsk p;
  p.target = target;
  p.context = context;
  p.deadline = base::Clock::now() + (ask->ID == 0 ? NoteBudget : budgetFor(ask->Kind));
  p.ask = std::move(*ask);
  decideOne(ctx, p);
}

void Interceptor::decideOne(const base::Context& ctx, pendingAsk& p) {
  Ask& ask = p.ask;
  ask.SessionID = p.target;
  ask.ContextID = p.context;
  auto dctx = ctx.WithDeadline(p.deadline);
  if (ask.ID == 0) {
    if (decide_) decide_->Decide(dctx, ask);
    return;
  }
  // A question that waited past its deadline for a thread is decided for the
  // record only: its page has stopped waiting, or is about to, and went on.
  // The decider, seeing the deadline already passed, records it as let
  // through; nothing is delivered.
  const bool late = dctx.Done();
  // Otherwise the deadline is the decider's to keep; whatever it returns is
  // delivered.
  Verdict v;
  if (decide_) v = decide_->Decide(dctx, ask);
  if (late) return;
  if (v.Effect.empty()) v.Effect = "allow";
  deliver(dctx, p.target, p.context, ask.ID, v);
}

void Interceptor::deliver(const base::Context& ctx, const std::string& target, int64_t context, int64_t id,
                          const Verdict& v) {
  Command c{0, "Runtime.evaluate", {{"expression", verdictExpression(id, v)}, {"awaitPromise", false}}, target};
  if (context != 0) c.Params.emplace("contextId", context);
  // Written even when the deadline has passed; only the wait for the reply ends with it.
  auto r = session_->Send(ctx, std::move(c));
  if (!r) {
    base::LogTo(Log, "tessarydom: a verdict could not be delivered: {}", base::LogSafe(r.error().What()));
    return;
  }
  if (auto why = pageException(*r); !why.empty()) {
    base::LogTo(Log, "tessarydom: a verdict could not be delivered: {}", base::LogSafe(why));
  }
}

void Interceptor::failOpen(const std::string& target, int64_t context, int64_t id) {
  Verdict v;
  v.Effect = "allow";
  Command c{0, "Runtime.evaluate", {{"expression", verdictExpression(id, v)}, {"awaitPromise", false}}, target};
  if (context != 0) c.Params.emplace("contextId", context);
  (void)session_->Send(expired(), std::move(c));
}

std::string verdictExpression(int64_t id, const Verdict& v) {
  // The verdict's JSON escapes "<", ">", "&", U+2028 and U+2029, so it is safe
  // inside a script expression.
  return fmt::format("window.__qvVerdict({},{})", id, EncodeVerdict(v));
}

std::string pageException(std::string_view result) {
  auto v = base::json::Parse(result);
  if (!v || !v->IsObject()) return "";
  const auto* details = v->Find("exceptionDetails");
  if (!details || details->IsNull()) return "";
  std::string text;
  if (details->IsObject()) {
    if (const auto* ex = details->Find("exception"); ex && ex->IsObject()) {
      if (const auto* d = ex->Find("description"); d && d->IsString()) text = d->text;
      if (const auto* val = ex->Find("value"); text.empty() && val && val->IsString()) text = val->text;
    }
    if (const auto* t = details->Find("text"); text.empty() && t && t->IsString()) text = t->text;
  }
  // One line of the page's own words, kept short: it lands in the agent's log.
  std::string_view line = text;
  if (auto nl = line.find_first_of("\r\n"); nl != std::string_view::npos) line = line.substr(0, nl);
  line = base::TrimSpace(line);
  std::string out = base::ToValidUTF8(line);
  if (out.size() > kMaxExceptionText) out = std::string(base::CutUTF8(out, kMaxExceptionText)) + "...";
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  if (out.empty()) return "the page threw an exception while taking it";
  return "the page threw an exception while taking it: " + out;
}

}  // namespace tessarydom
