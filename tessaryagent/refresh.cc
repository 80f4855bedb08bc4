// The policy snapshot, its refresh (one fetch at a time), the heartbeat and the
// policy-derived page settings.

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "base/text.h"
#include "base/thread.h"
#include "tessaryagent/server.h"

namespace tessaryagent {

namespace {

// What decisions use before the first fetch: a policy with every field empty.
const tessarypolicy::Policy& emptyPolicy() {
  static const tessarypolicy::Policy p = [] {
    tessarypolicy::Policy e;
    e.Mode.clear();
    e.Default = tessarypolicy::Rule{"", ""};
    e.Images = tessarypolicy::Rule{"", ""};
    return e;
  }();
  return p;
}

}  // namespace

tessaryagent::Identity Server::Identity() const {
  auto id = ident_.load();
  if (id && !id->User.empty()) return *id;
  return tessaryagent::Identity{cfg_.UserID, {}};
}

std::string Server::reportVersion() const {
  if (cfg_.AgentVersionFunc) {
    if (auto v = cfg_.AgentVersionFunc(); !v.empty()) return v;
  }
  return cfg_.AgentVersion;
}

bool Server::stale(const Snapshot* s, Time t) const {
  return !s || t - s->fetchedAt >= std::chrono::duration_cast<Time::duration>(cfg_.RefreshEvery);
}

Server::Held Server::policyFor(Time deadline) {
  auto first = snap_.load();
  if (!stale(first.get(), now())) return Held{first, &first->pol, first->version};

  // While the cloud fails a decision does not wait: the retry is as likely to
  // fail, and the policy in hand is what it would get.
  auto done = kickRefresh();
  auto wait = std::min<base::Duration>(std::chrono::duration_cast<base::Duration>(deadline - now()), cfg_.RefreshGrace);
  if (done && !fetchFailing_.load(std::memory_order_relaxed) && wait > base::Duration::zero()) {
    std::unique_lock lk(done->mu);
    done->cv.wait_for(lk, wait, [&] { return done->done; });
  }
  auto cur = snap_.load();
  if (!cur) cur = first;
  if (!cur) return Held{nullptr, &emptyPolicy(), ""};
  return Held{cur, &cur->pol, cur->version};
}

std::shared_ptr<Server::Completion> Server::kickRefresh() {
  std::shared_ptr<Completion> done;
  {
    std::lock_guard lk(refreshMu_);
    if (refreshDone_) return refreshDone_;
    if (fetchFailures_ > 0 && now() < retryAt_) return nullptr;
    done = std::make_shared<Completion>();
    refreshDone_ = done;
  }
  // The fetch has its own limit and ignores the agent's cancellation; it keeps
  // the server alive until it ends.
  auto finish = [this, done] {
    {
      std::lock_guard lk(refreshMu_);
      refreshDone_.reset();
    }
    {
      std::lock_guard lk(done->mu);
      done->done = true;
    }
    done->cv.notify_all();
  };
  auto started = base::Go([self = shared_from_this(), finish] {
    self->refreshOnce(base::Context::Background().WithTimeout(self->cfg_.RefreshTimeout));
    finish();
  });
  if (!started) {
    // Out of threads: this fetch fails like any other, and a later one tries again.
    fetchFailed(started.error().What(), {});
    finish();
  }
  return done;
}

void Server::fetchFailed(const std::string& why, const CallFailure& answer, std::string_view first) {
  // Until a first policy is held every decision goes without one, so the cloud
  // is asked again at the refresh period rather than at a growing back-off (its
  // Retry-After still honoured).
  const bool held = snap_.load() != nullptr;
  std::optional<repeatLog::Line> line;
  base::Duration wait;
  {
    std::lock_guard lk(refreshMu_);
    auto t = now();
    fetchFailures_++;
    auto most = std::max(kMaxRefreshBackoff, cfg_.RefreshEvery);
    fetchBackoff_ = !held || fetchFailures_ == 1 ? cfg_.RefreshEvery : std::min(fetchBackoff_ * 2, most);
    wait = std::max(fetchBackoff_, std::min(answer.RetryAfter, kMaxRefreshRetryAfter));
    retryAt_ = t + std::chrono::duration_cast<Time::duration>(wait);
    fetchFailing_.store(true, std::memory_order_relaxed);
    // A change of reason (another status, or no answer at all) is news.
    line = fetchLog_.Note(t, std::to_string(answer.Status));
  }
  if (!line) return;
  if (line->fresh) {
    if (!first.empty())
      base::LogTo(cfg_.Log, "{}", first);
    else if (held)
      base::LogTo(cfg_.Log, "tessary: policy refresh failed, keeping the policy already in hand: {}", why);
    else
      base::LogTo(cfg_.Log, "tessary: policy refresh failed, and no policy has been received yet: {}", why);
    return;
  }
  base::LogTo(cfg_.Log, "tessary: policy refresh failed {} more {} in {}, {}, next try in {}: {}", line->count,
              line->count == 1 ? "time" : "times", base::DurationText(line->over),
              held ? "keeping the policy already in hand" : "with no policy received yet", base::DurationText(wait),
              why);
}

base::Duration Server::untilRetry() {
  std::lock_guard lk(refreshMu_);
  if (fetchFailures_ == 0) return base::Duration::zero();
  return std::chrono::duration_cast<base::Duration>(retryAt_ - now());
}

void Server::fetchSucceeded() {
  if (!fetchFailing_.load(std::memory_order_relaxed)) return;
  std::pair<uint64_t, base::Duration> run;
  {
    std::lock_guard lk(refreshMu_);
    fetchFailures_ = 0;
    fetchBackoff_ = {};
    retryAt_ = {};
    fetchFailing_.store(false, std::memory_order_relaxed);
    run = fetchLog_.End(now());
  }
  if (run.first > 0)
    base::LogTo(cfg_.Log, "tessary: policy refresh works again after {} {} in {}", run.first,
                run.first == 1 ? "failure" : "failures", base::DurationText(run.second));
}

void Server::refreshOnce(const base::Context& ctx) {
  auto cur = snap_.load();
  if (!client_) {
    fetchFailed("this agent has no API client", {});
    return;
  }
  CallFailure answer;
  auto doc = client_->TessaryPolicyPaced(ctx, cur ? cur->version : "", &answer);
  if (!doc) {
    fetchFailed(doc.error().What(), answer);
    return;
  }
  std::optional<tessarypolicy::ParseResult> parsed;
  if (!doc->NotModified) parsed = tessarypolicy::Parse(doc->Body);
  // A policy that is not an object, or whose "sites" is not a list, would put
  // "no site rule" in place of the organisation's rules: it is no policy, and
  // the one in hand (or none) stays. A policy read with any other problem is
  // taken up as read. Either way the answer's identity and directives are the
  // cloud's word and are handled.
  const bool refused = parsed && parsed->wrongKind;
  const bool orphan = doc->NotModified && !cur;  // unchanged, but nothing is held
  if (!orphan && !refused) fetchSucceeded();
  const auto before = Identity();
  ident_.store(std::make_shared<const tessaryagent::Identity>(tessaryagent::Identity{doc->User, doc->Groups}));

  if (!doc->Update.empty() && cfg_.OnUpdate) cfg_.OnUpdate(doc->Update);
  if (!doc->Scan.empty() && cfg_.OnScan) cfg_.OnScan(doc->Scan);
  if (!doc->Restart.empty() && cfg_.OnRestart) cfg_.OnRestart(doc->Restart);
  if (!doc->Connect.empty() && cfg_.OnConnect) cfg_.OnConnect(doc->Connect);

  if (refused) {
    fetchFailed(base::Error::Wrap("the Tessary AI policy response could not be read", *parsed->wrongKind).What(),
                CallFailure{.Status = 200});
    auto id = Identity();
    if (cur && (id.User != before.User || id.Groups != before.Groups)) {
      // The policy in hand is chosen again for the person the cloud now names,
      // as an unchanged answer would; it keeps its time, so it stays stale and
      // the paced fetches go on.
      auto next = std::make_shared<Snapshot>(*cur);
      next->pol = next->base.For(id.User, id.Groups);
      next->detect = detectFrom(next->pol);
      next->prepared = qvdetect::Prepare(next->detect);
      snap_.store(std::move(next));
    }
    return;
  }

  if (orphan) {
    // Nothing to take up, and asking again at once gets the same: paced as a
    // failure.
    const std::string why = "the API answered not-modified for a policy this agent does not have";
    fetchFailed(why, CallFailure{.Status = 304}, "tessary: " + why);
    return;
  }
  auto id = Identity();
  auto next = std::make_shared<Snapshot>();
  if (doc->NotModified) {
    next->version = cur->version;
    next->base = cur->base;
  } else {
    if (parsed->err) {
      base::LogTo(cfg_.Log, "tessary: policy version {} was read with problems: {}", base::LogSafe(doc->Version),
                  base::LogSafe(parsed->err->What()));
    }
    next->version = doc->Version;
    next->base = std::move(parsed->policy);
  }
  next->pol = next->base.For(id.User, id.Groups);
  next->detect = detectFrom(next->pol);
  next->prepared = qvdetect::Prepare(next->detect);
  next->fetchedAt = now();
  snap_.store(std::move(next));
}

void Server::refreshLoop(const base::Context& ctx) {
  auto waitFetch = [&](const std::shared_ptr<Completion>& done) {
    if (!done) return;
    std::unique_lock lk(done->mu);
    ctx.Wait(done->cv, lk, [&] { return done->done; });
  };
  waitFetch(kickRefresh());
  if (ctx.Done()) return;
  base::Ticker tick(cfg_.RefreshEvery);
  while (tick.Next(ctx)) {
    // While a failed fetch's back-off runs, this tick passes without one. A
    // back-off that ends before the next tick is waited out and the fetch made
    // then, so a short one (the refresh period itself) is not stretched to two.
    auto done = kickRefresh();
    if (!done) {
      bool retried = false;
      for (auto left = untilRetry(); !done && left > base::Duration::zero() && left < cfg_.RefreshEvery;
           left = untilRetry()) {
        if (!ctx.Sleep(left)) return;
        done = kickRefresh();
        retried = true;
      }
      if (retried) tick.Reset();
    }
    waitFetch(done);
    if (ctx.Done()) return;
  }
}

void Server::heartbeat(const base::Context& ctx) {
  auto c = ctx.WithTimeout(cfg_.RefreshTimeout);
  Device d;
  d.ID = cfg_.DeviceID;
  d.UserID = Identity().User;
  d.APIKeyID = cfg_.APIKeyID;
  d.Label = cfg_.Label;
  d.OS = cfg_.OS;
  d.Browser = cfg_.Browser;
  d.AgentVersion = reportVersion();
  if (auto s = snap_.load()) d.PolicyVersion = s->version;
  d.LastSeen = UnixSeconds(now());
  d.UpdateNote = updates_.Get();
  if (cfg_.ExtensionHealth) d.Extension = cfg_.ExtensionHealth();
  if (!client_) return;
  auto dir = client_->SendDevice(c, d);
  if (!dir) {
    base::LogTo(cfg_.Log, "tessary: heartbeat failed: {}", dir.error().What());
    return;
  }
  if (cfg_.OnEnforce) cfg_.OnEnforce(dir->Enforce);
  if (!dir->Update.empty() && cfg_.OnUpdate) cfg_.OnUpdate(dir->Update);
  if (!dir->Scan.empty() && cfg_.OnScan) cfg_.OnScan(dir->Scan);
}

void Server::heartbeatLoop(const base::Context& ctx) {
  using Steady = std::chrono::steady_clock;
  heartbeat(ctx);
  auto next = Steady::now() + cfg_.HeartbeatEvery;
  while (!ctx.Done()) {
    auto left = std::max<base::Duration>(next - Steady::now(), base::Duration::zero());
    bool woke = nudge_.Wait(ctx, left);
    if (ctx.Done()) return;
    if (!woke) {
      auto t = Steady::now();
      if (t < next) continue;
      while (next <= t) next += cfg_.HeartbeatEvery;
    }
    heartbeat(ctx);
  }
}

bool Server::Watches(const std::string& host) const {
  auto s = snap_.load();
  return s && s->pol.Watches(host);
}

WatchList Server::WatchHosts() const {
  WatchList out;
  auto s = snap_.load();
  if (!s) return out;
  out.Version = s->version;
  if (!s->pol.Watching()) return out;
  std::unordered_set<std::string_view> seen;
  for (const auto& site : s->pol.Sites) {
    for (const auto& d : site.Domains) {
      if (d.empty() || !seen.insert(d).second) continue;
      out.Hosts.push_back(d);
    }
  }
  return out;
}

bool Server::BlocksImages() const {
  auto s = snap_.load();
  return s && s->pol.RefusesEveryScreenshot();
}

std::vector<std::string> Server::HoldImageHosts() const {
  auto s = snap_.load();
  if (!s) return {};
  return s->pol.ScreenshotHoldHosts();
}

}  // namespace tessaryagent
