// The agent core: construction, the decision pipeline, events and transcripts.

#include "tessaryagent/server.h"

#include <algorithm>
#include <deque>
#include <thread>

#include "base/text.h"
#include "base/thread.h"
#include "tessarypolicy/channel.h"
#include "tessarypolicy/host.h"

namespace tessaryagent {

namespace {

Config applyDefaults(Config c) {
  if (c.Budget <= base::Duration::zero()) c.Budget = kDefaultBudget;
  if (c.RefreshGrace <= base::Duration::zero()) c.RefreshGrace = kDefaultRefreshGrace;
  if (c.MaxScanBytes <= 0) c.MaxScanBytes = kDefaultMaxScanBytes;
  if (c.InlineScanBytes <= 0) c.InlineScanBytes = kDefaultInlineScanBytes;
  if (c.InlineScanBytes > c.MaxScanBytes) c.InlineScanBytes = c.MaxScanBytes;
  if (c.RefreshEvery <= base::Duration::zero()) c.RefreshEvery = kDefaultRefreshEvery;
  if (c.RefreshTimeout <= base::Duration::zero()) c.RefreshTimeout = kDefaultRefreshTimeout;
  if (c.HeartbeatEvery <= base::Duration::zero()) c.HeartbeatEvery = kDefaultHeartbeatEvery;
  if (c.QueueCapacity <= 0) c.QueueCapacity = kDefaultQueueCapacity;
  if (c.BatchSize <= 0) c.BatchSize = kDefaultBatchSize;
  if (c.FlushEvery <= base::Duration::zero()) c.FlushEvery = kDefaultFlushEvery;
  if (!c.Now) c.Now = [] { return std::chrono::system_clock::now(); };
  if (!c.Random) c.Random = [](size_t n) { return base::RandomBytes(n); };
  return c;
}

std::string foldWord(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

bool isSend(std::string_view kind) {
  auto k = foldWord(kind);
  return k == "type" || k == "send";
}

bool hasSignal(const std::vector<std::string>& signals, std::string_view name) {
  for (const auto& s : signals)
    if (foldWord(s) == name) return true;
  return false;
}

bool acting(std::string_view effect) {
  return effect == "block" || effect == "warn" || effect == "redact" || effect == "halt";
}

bool hasChecked(const std::vector<qvdetect::Hit>& hits) {
  for (const auto& h : hits)
    if (qvdetect::Checked(h.Name)) return true;
  return false;
}

std::string withDid(const std::string& reason, const std::string& did) {
  auto d = base::TrimSpace(did);
  if (d.empty()) return reason;
  auto r = base::TrimSpace(reason);
  if (r.empty()) return std::string(d);
  return std::string(r) + " " + std::string(d);
}

std::vector<std::string> maskNames(const std::vector<std::string>& names, const qvdetect::Config& dc) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(qvdetect::Redact(n, dc).Text);
  return out;
}

// The reason of a decision made before any policy arrived.
std::string noPolicyReason(const std::vector<std::string>& detectors) {
  std::string names;
  for (const auto& n : detectors) names += (names.empty() ? "" : ", ") + n;
  return "No Tessary AI policy had been received yet, so no rule of the organisation decided this" +
         (names.empty() ? std::string(" and nothing sensitive was detected.")
                        : ", and this content matched " + names + ".");
}

// A footprint event never carries the history it read.
bool footprintKind(const Request& req) { return foldWord(req.Kind) == "footprint"; }

Time eventTime(Time at, Time now) {
  if (at != Time{} && at <= now && now - at <= std::chrono::hours(24)) return at;
  return now;
}

}  // namespace

std::string ClipRecorded(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  const std::string note = "\n--- the rest was not read: this is the first " + std::to_string(limit) + " bytes ---";
  if (text.size() <= limit + note.size() && text.ends_with(note)) return text;
  text.resize(base::CutUTF8(text, limit).size());
  text += note;
  text.shrink_to_fit();  // an event may wait in the queue a long time
  return text;
}

Server::Server(Private, std::shared_ptr<Client> client, Config cfg)
    : cfg_(applyDefaults(std::move(cfg))), detectDefault_(qvdetect::Prepare(cfg_.Detect)), client_(std::move(client)) {}

Server::~Server() = default;

std::shared_ptr<Server> New(std::shared_ptr<Client> client, Config cfg) {
  auto s = std::make_shared<Server>(Server::Private{}, std::move(client), std::move(cfg));
  QueueConfig qc{s->cfg_.QueueCapacity, s->cfg_.BatchSize, s->cfg_.FlushEvery, s->cfg_.Now, s->cfg_.Log};
  // The queue lives inside the server, so its posting never outlives it.
  Server* raw = s.get();
  s->queue_ = NewQueue(std::move(qc), [raw](const base::Context& ctx, const std::vector<Event>& batch,
                                            uint64_t dropped) { return raw->postBatch(ctx, batch, dropped); });
  return s;
}

void Server::Run(const base::Context& ctx) {
  std::jthread refresh([this, ctx] { refreshLoop(ctx); });
  std::jthread queue([this, ctx] { queue_->Run(ctx); });
  std::jthread beat([this, ctx] { heartbeatLoop(ctx); });
  std::jthread transcripts([this, ctx] { messageLoop(ctx); });
}

int Server::QueueDepth() const { return queue_->Depth(); }

qvdetect::Config Server::Detectors() const { return cfg_.Detect; }

// ---- decisions ----

void Server::normalize(Request& req) const {
  req.Host = tessarypolicy::NormalizeHost(req.Host);
  if (req.Host.empty()) req.Host = tessarypolicy::NormalizeHost(req.URL);
  if (req.Kind.empty()) req.Kind = "paste";
  if (req.Bytes <= 0) req.Bytes = static_cast<int64_t>(req.Text.size());
}

qvdetect::Config Server::detectFrom(const tessarypolicy::Policy& pol) const {
  qvdetect::Config c = pol.Config();
  c.Enabled.clear();
  if (c.Custom.empty() && c.Keywords.empty() && c.Whitelist.empty() && c.Fingerprints.empty()) return cfg_.Detect;
  return c;
}

tessarypolicy::Event Server::policyEvent(const Request& req) const {
  auto id = Identity();
  tessarypolicy::Event e;
  e.Host = req.Host;
  e.URL = req.URL;
  e.User = id.User;
  e.Groups = id.Groups;
  e.Kind = req.Kind;
  e.Bytes = req.Bytes;
  e.Files = req.Files;
  e.Unreadable = !req.Unread.empty() && req.Hits.empty();
  auto has = [&](std::string_view s) { return std::find(req.Signals.begin(), req.Signals.end(), s) != req.Signals.end(); };
  e.OCR = has("ocr");
  e.Dictation = has("dictation");
  e.Call = has("call");
  e.Pasted = has("pasted");
  e.Library = has("library");
  e.Image = req.Image;
  e.FileText = req.FileText;
  if (req.FileText) e.FileFindings = req.FileHits;
  return e;
}

namespace {

// A background scan: everything it touches lives here, so the thread may finish
// after the decision that started it has gone.
struct backgroundScan {
  std::string text;
  std::shared_ptr<const qvdetect::Prepared> cfg;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<qvdetect::Hit> hits;
};

// Threads for background scans, process-wide. A scan never waits behind another
// (an abandoned one may run long): it goes to an idle thread or to a new one.
// A thread left idle for a while ends; starting threads anew for every scan
// costs more than a small scan.
class scanThreads {
 public:
  static scanThreads& get() {
    static scanThreads* p = new scanThreads;  // never destroyed: a scan may end after exit began
    return *p;
  }

  // False when the job found no thread (none idle, and none could start): it
  // is handed back for the caller to scan itself.
  bool submit(const std::shared_ptr<backgroundScan>& job) {
    {
      std::lock_guard lk(mu_);
      running_++;
      jobs_.push_back(job);
      if (idle_ < jobs_.size()) {
        if (base::Go([this] { work(); })) return true;
        // Nobody took it: the lock was held throughout, and takers start at the front.
        jobs_.pop_back();
        running_--;
        done_.notify_all();
        return false;
      }
    }
    // Woken outside the lock, the thread does not block on it at once.
    cv_.notify_one();
    return true;
  }

  bool wait(base::Duration limit) {
    std::unique_lock lk(mu_);
    return done_.wait_for(lk, limit, [&] { return running_ == 0; });
  }

 private:
  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      idle_++;
      bool got = cv_.wait_for(lk, std::chrono::seconds(30), [&] { return !jobs_.empty(); });
      idle_--;
      if (!got) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      auto hits = qvdetect::Scan(job->text, *job->cfg);
      {
        std::lock_guard jl(job->mu);
        job->hits = std::move(hits);
        job->done = true;
      }
      job->cv.notify_one();
      job.reset();
      lk.lock();
      running_--;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;    // a job is waiting
  std::condition_variable done_;  // a job ended
  std::deque<std::shared_ptr<backgroundScan>> jobs_;
  size_t idle_ = 0;
  size_t running_ = 0;
};

}  // namespace

bool WaitBackgroundScans(base::Duration limit) { return scanThreads::get().wait(limit); }

Server::Scanned Server::scan(const std::shared_ptr<const qvdetect::Prepared>& dc, std::string_view text,
                             Time deadline) const {
  Scanned out;
  if (text.empty()) return out;
  if (static_cast<int64_t>(text.size()) <= cfg_.InlineScanBytes) {
    out.hits = qvdetect::Scan(text, *dc);
    return out;
  }
  auto left = deadline - now();
  if (left <= Time::duration::zero()) {
    out.overBudget = true;
    return out;
  }
  auto job = std::make_shared<backgroundScan>();
  job->text = std::string(text);
  job->cfg = dc;
  if (!scanThreads::get().submit(job)) {
    // Out of threads: scanned here, late rather than not at all.
    out.hits = qvdetect::Scan(text, *dc);
    return out;
  }
  std::unique_lock lk(job->mu);
  if (!job->cv.wait_for(lk, left, [&] { return job->done; })) {
    out.overBudget = true;  // the scan goes on alone; its result is dropped
    return out;
  }
  out.hits = std::move(job->hits);
  return out;
}

Server::Decided Server::decide(Request& req, bool withEvent) {
  const Time start = now();
  const Time deadline = start + std::chrono::duration_cast<Time::duration>(cfg_.Budget);
  normalize(req);

  Held held = policyFor(deadline);
  const tessarypolicy::Policy& pol = *held.pol;
  const qvdetect::Config& dc = held.snap ? held.snap->detect : cfg_.Detect;
  const auto& prepared = held.snap ? held.snap->prepared : detectDefault_;
  tessarypolicy::Event pe = policyEvent(req);

  std::vector<qvdetect::Hit> findings;
  bool truncated = false, overBudget = false;
  if (req.HitsSet) {
    findings = req.Hits;
  } else {
    truncated = static_cast<int64_t>(req.Text.size()) > cfg_.MaxScanBytes;
    std::string_view head(req.Text);
    if (truncated) head = head.substr(0, static_cast<size_t>(cfg_.MaxScanBytes));
    Scanned s = scan(prepared, head, deadline);
    findings = std::move(s.hits);
    overBudget = s.overBudget;
  }
  // Only content with nothing found at all counts as unreadable: findings in
  // the part that was read still decide it.
  pe.Unreadable = !req.Unread.empty() && req.Hits.empty() && findings.empty();

  // Without a policy the engine's reason would read as the organisation's
  // answer ("No site rule covers ..." where its policy may well cover it).
  auto decideBy = [&](const std::vector<qvdetect::Hit>& hits) {
    auto d = tessarypolicy::Decide(pol, pe, hits);
    if (!held.snap) d.Reason = noPolicyReason(d.Detectors);
    return d;
  };
  std::vector<std::string> signals = req.Signals;
  tessarypolicy::Decision d;
  if (pe.Unreadable) {
    d = decideBy({});
    if (d.Site.empty()) d.Effect = "report";
    d.Reason = "This " + tessarypolicy::DescribeKind(req.Kind) + " was not examined: " + req.Unread + ". " + d.Reason;
    signals.push_back("unread");
  } else if (overBudget) {
    d = tessarypolicy::Decision{};
    d.Effect = "report";
    d.Reason = "The agent could not finish examining this content inside its " + base::DurationText(cfg_.Budget) +
               " budget, so it was recorded and allowed through.";
    base::LogTo(cfg_.Log, "tessary: scan exceeded the {} budget for a {} byte {}", base::DurationText(cfg_.Budget),
                req.Bytes, base::LogSafe(req.Kind));
  } else {
    d = decideBy(findings);
    if (!req.Unread.empty()) {
      d.Reason += " Part of this was not examined: " + req.Unread + ".";
      signals.push_back("unread");
    }
    if (truncated) {
      d.Reason += " Only the first " + std::to_string(cfg_.MaxScanBytes) +
                  " bytes were examined, so anything after that was not looked at.";
      signals.push_back("truncated");
    }
  }

  if (d.Effect == "warn" && req.Chose) {
    d.Reason +=
        " Quorvel showed this to the person before it went and they chose to send it, so the content reached the "
        "assistant.";
  }
  if (acting(d.Effect) && req.Unstoppable) {
    std::string rest(base::TrimSpace(d.Reason));
    std::string stop = tessarypolicy::StopSentence(d.Effect, req.Kind);
    if (!stop.empty() && rest.ends_with(stop)) rest = std::string(base::TrimSpace(rest.substr(0, rest.size() - stop.size())));
    std::string s = "This " + tessarypolicy::DescribeKind(req.Kind) +
                    " could not be stopped from here, so it was recorded and allowed through.";
    d.Reason = rest.empty() ? s : rest + " " + s;
    d.Effect = "report";
    signals.push_back("not_stoppable");
  }
  if (hasChecked(findings)) signals.push_back("checksum");

  Decided out{std::move(d), {}};
  if (withEvent) out.ev = event(req, std::move(req.Text), signals, out.d, dc, held.version, start);
  return out;
}

std::string Server::eventID() {
  if (auto b = cfg_.Random(16); b && b->size() == 16) return "tev_" + base::HexLower(*b);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return "tev_" + base::Base36(static_cast<uint64_t>(ns)) + "_" + base::Base36(events_.fetch_add(1) + 1);
}

Event Server::event(const Request& req, std::string text, const std::vector<std::string>& signals,
                    const tessarypolicy::Decision& d,
                    const qvdetect::Config& dc, const std::string& version, Time t) {
  Event e;
  e.ID = eventID();
  e.DeviceID = cfg_.DeviceID;
  e.UserID = Identity().User;
  e.Site = req.Host;
  e.URL = req.URL;
  e.Title = req.Title;
  e.Kind = req.Kind;
  e.Verdict = d.Effect;
  e.Reason = withDid(d.Reason, req.Did);
  e.Detectors = d.Detectors;
  e.Severity = d.Severity;
  e.Bytes = req.Bytes;
  e.Files = req.Files;
  // The whole text can be megabytes, held while the cloud is away and posted
  // whole; only what was examined is kept.
  if (!footprintKind(req)) e.Text = ClipRecorded(std::move(text), static_cast<size_t>(cfg_.MaxScanBytes));
  Time when = eventTime(req.At, t);
  e.CreatedAt = UnixSeconds(when);
  e.At = UnixMillis(when);
  e.PolicyVersion = version;
  e.Confidence = d.Confidence;
  e.Signals = tessarypolicy::KnownSignals(signals);
  e.Browser = req.Browser;
  e.OS = req.OS.empty() ? cfg_.OS : req.OS;
  e.Setting = d.Setting;
  if (!req.FileNames.empty()) e.FileNames = maskNames(req.FileNames, dc);
  e.Shot = req.Shot;
  e.Sent = req.Sent;
  return e;
}

tessarypolicy::Decision Server::Handle(Request req) {
  Decided r = decide(req, true);
  bool skip = (r.d.Quiet && req.Unread.empty()) || (isSend(req.Kind) && hasSignal(req.Signals, "pasted"));
  if (!skip) queue_->Add(std::move(r.ev));
  return r.d;
}

tessarypolicy::Decision Server::Probe(Request req) {
  probes_.fetch_add(1, std::memory_order_relaxed);
  return decide(req, false).d;
}

bool Server::MayStop(Request req) {
  if (req.Unstoppable) return false;
  normalize(req);
  Held held = policyFor(now() + std::chrono::duration_cast<Time::duration>(cfg_.Budget));
  return held.pol->MayStop(policyEvent(req));
}

void Server::Record(const std::string& effect, const std::string& reason, Request req) {
  normalize(req);
  static const char* const kept[] = {"halt", "allow", "block", "redact", "report"};
  std::string eff = "report";
  for (const char* k : kept)
    if (effect == k) eff = effect;

  Held held = policyFor(now() + std::chrono::duration_cast<Time::duration>(cfg_.Budget));
  qvdetect::Config dc = detectFrom(*held.pol);
  tessarypolicy::Decision d;
  d.Effect = eff;
  d.Reason = reason;
  d.Detectors = tessarypolicy::DetectorNames(req.Hits);
  d.Severity = qvdetect::Worst(req.Hits);
  d.Setting = held.pol->SettingFor(policyEvent(req));
  std::vector<std::string> signals = req.Signals;
  if (req.Unstoppable) signals.push_back("not_stoppable");
  queue_->Add(event(req, std::move(req.Text), signals, d, dc, held.version, now()));
}

tessarypolicy::Decision Server::Observe(Request req) {
  Decided r = decide(req, false);
  if (r.d.Quiet) return r.d;
  Held held = policyFor(now() + std::chrono::duration_cast<Time::duration>(cfg_.Budget));
  qvdetect::Config dc = detectFrom(*held.pol);
  tessarypolicy::Decision rec;
  rec.Effect = "report";
  rec.Reason = r.d.Reason;
  rec.Detectors = r.d.Detectors;
  rec.Severity = r.d.Severity;
  rec.Setting = r.d.Setting;
  std::vector<std::string> signals = req.Signals;
  signals.push_back("not_stoppable");
  queue_->Add(event(req, std::move(req.Text), signals, rec, dc, held.version, now()));
  return r.d;
}

qvdetect::Config Server::DetectConfig() {
  Held held = policyFor(now() + std::chrono::duration_cast<Time::duration>(cfg_.Budget));
  return detectFrom(*held.pol);
}

base::Status Server::postBatch(const base::Context& ctx, const std::vector<Event>& batch, uint64_t dropped) {
  if (!client_) return base::Fail("this agent has no API client, so its events have nowhere to go");
  auto stored = client_->SendEvents(ctx, batch, dropped);
  if (!stored) return std::unexpected(stored.error());
  if (*stored < static_cast<int>(batch.size())) {
    // Sending it again would store the same events twice.
    base::LogTo(cfg_.Log, "tessary: the API stored {} of {} events in a batch", *stored, batch.size());
  }
  return base::Ok();
}

// ---- transcripts ----

int64_t Server::threadSeqLocked(const std::string& conversation, int pos, int64_t fallback) {
  auto it = positions_.find(conversation);
  if (pos > 0) {
    int64_t stored = it == positions_.end() ? 0 : it->second;
    if (pos > stored) {
      if (it != positions_.end()) {
        it->second = pos;
      } else if (conversation.size() <= kMaxPositionBytes) {
        if (positions_.size() > kMaxPositions || positionBytes_ + conversation.size() > kMaxPositionBytes) {
          positions_.clear();
          positionBytes_ = 0;
        }
        positions_[conversation] = pos;
        positionBytes_ += conversation.size();
      }
    }
    return pos;
  }
  if (it != positions_.end()) return it->second;
  return fallback;
}

namespace {

size_t lineBytes(const Message& m) {
  size_t n = m.ConversationID.size() + m.Key.size() + m.Site.size() + m.Role.size() + m.Kind.size() + m.Text.size() +
             m.Verdict.size() + m.Shot.size();
  for (const auto& d : m.Detectors) n += d.size();
  return n;
}

size_t claimBytes(const Session& s) {
  size_t n = s.ConversationID.size() + s.Site.size();
  for (const auto& l : s.Lines) n += l.Key.size() + l.Role.size() + l.Text.size();
  return n;
}

// Drops the oldest records until at most maxCount of at most maxBytes are
// left; bytes is kept up to date and what went is added to dropped.
template <class T, class Size>
void keepWithin(std::vector<T>& v, size_t& bytes, size_t maxCount, size_t maxBytes, uint64_t& dropped, Size size) {
  size_t cut = 0;
  while (cut < v.size() && (v.size() - cut > maxCount || bytes > maxBytes)) bytes -= size(v[cut++]);
  if (cut == 0) return;
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(cut));
  dropped += cut;
}

template <class T, class Size>
size_t totalBytes(const std::vector<T>& v, Size size) {
  size_t n = 0;
  for (const auto& x : v) n += size(x);
  return n;
}

}  // namespace

void Server::RecordMessage(Message m) {
  if ((m.Text.empty() && m.Shot.empty()) || m.ConversationID.empty()) return;
  if (m.CreatedAt == 0) m.CreatedAt = UnixMillis(now());
  if (m.Seq == 0) {
    std::lock_guard lk(transcriptMu_);
    m.Seq = threadSeqLocked(m.ConversationID, m.Pos, m.CreatedAt);
  }
  if (m.Key.empty()) {
    m.Key = "u|" + m.ConversationID + "|" + std::to_string(m.Seq) + "|" + std::to_string(messageCount_.fetch_add(1) + 1);
  }
  std::lock_guard lk(transcriptMu_);
  messageBytes_ += lineBytes(m);
  messages_.push_back(std::move(m));
  keepWithin(messages_, messageBytes_, kMaxMessages, kMaxMessageBytes, droppedLines_, lineBytes);
}

void Server::RecordSession(Session s) {
  if (s.ConversationID.empty() || s.Lines.empty()) return;
  std::lock_guard lk(transcriptMu_);
  for (auto& held : sessions_) {
    if (held.ConversationID == s.ConversationID) {
      sessionBytes_ = sessionBytes_ - claimBytes(held) + claimBytes(s);
      held = std::move(s);
      keepWithin(sessions_, sessionBytes_, kMaxSessions, kMaxSessionBytes, droppedClaims_, claimBytes);
      return;
    }
  }
  sessionBytes_ += claimBytes(s);
  sessions_.push_back(std::move(s));
  keepWithin(sessions_, sessionBytes_, kMaxSessions, kMaxSessionBytes, droppedClaims_, claimBytes);
}

namespace {

// Puts claims taken for a failed flush back in front of those recorded since;
// a claim recorded since replaces the taken one for its conversation.
void putBackSessions(std::vector<Session>& buffered, std::vector<Session> taken, size_t& bytes, uint64_t& dropped) {
  std::vector<Session> merged;
  merged.reserve(taken.size() + buffered.size());
  for (auto& t : taken) {
    bool newer = std::any_of(buffered.begin(), buffered.end(),
                             [&](const Session& b) { return b.ConversationID == t.ConversationID; });
    if (!newer) merged.push_back(std::move(t));
  }
  for (auto& b : buffered) merged.push_back(std::move(b));
  bytes = totalBytes(merged, claimBytes);
  keepWithin(merged, bytes, kMaxSessions, kMaxSessionBytes, dropped, claimBytes);
  buffered = std::move(merged);
}

}  // namespace

void Server::flushMessages(const base::Context& ctx) {
  if (!client_) return;
  std::vector<Message> msgs;
  std::vector<Session> sess;
  uint64_t droppedLines, droppedClaims;
  {
    std::lock_guard lk(transcriptMu_);
    msgs.swap(messages_);
    sess.swap(sessions_);
    messageBytes_ = sessionBytes_ = 0;
    // While the cloud fails the buffer stays full and would be said full at
    // every flush: say it when it starts, then at most once a minute with all
    // that was dropped since.
    droppedLines = droppedClaims = 0;
    if ((droppedLines_ > 0 || droppedClaims_ > 0) && dropLog_.Note(now())) {
      droppedLines = std::exchange(droppedLines_, 0);
      droppedClaims = std::exchange(droppedClaims_, 0);
    }
  }
  if (droppedLines > 0 || droppedClaims > 0) {
    base::LogTo(cfg_.Log, "tessary: {} transcript line(s) and {} session claim(s) were dropped: the buffer was full",
                droppedLines, droppedClaims);
  }
  if (msgs.empty() && sess.empty()) return;

  size_t i = 0;
  while (i < msgs.size()) {
    size_t start = i;
    size_t bytes = msgs[i].Text.size();
    i++;
    while (i < msgs.size() && i - start < kChunkLines && bytes + msgs[i].Text.size() <= kChunkTextBytes) {
      bytes += msgs[i].Text.size();
      i++;
    }
    std::vector<Message> chunk(msgs.begin() + static_cast<std::ptrdiff_t>(start),
                               msgs.begin() + static_cast<std::ptrdiff_t>(i));
    CallFailure failed;
    if (auto s = client_->SendMessagesPaced(ctx, cfg_.DeviceID, chunk, {}, &failed); !s) {
      {
        std::lock_guard lk(transcriptMu_);
        std::vector<Message> back(std::make_move_iterator(msgs.begin() + static_cast<std::ptrdiff_t>(start)),
                                  std::make_move_iterator(msgs.end()));
        for (auto& m : messages_) back.push_back(std::move(m));
        messageBytes_ = totalBytes(back, lineBytes);
        keepWithin(back, messageBytes_, kMaxMessages, kMaxMessageBytes, droppedLines_, lineBytes);
        messages_ = std::move(back);
        putBackSessions(sessions_, std::move(sess), sessionBytes_, droppedClaims_);
      }
      flushFailed("lines", failed, s.error().What(), [&] {
        base::LogTo(cfg_.Log, "tessary: transcript flush failed after {} of {} lines: {}", start, msgs.size(),
                    s.error().What());
      });
      return;
    }
  }
  bool claimsFailed = false;
  if (!sess.empty()) {
    size_t n = sess.size();
    CallFailure failed;
    if (auto s = client_->SendMessagesPaced(ctx, cfg_.DeviceID, {}, sess, &failed); !s) {
      {
        std::lock_guard lk(transcriptMu_);
        putBackSessions(sessions_, std::move(sess), sessionBytes_, droppedClaims_);
      }
      flushFailed("claims", failed, s.error().What(), [&] {
        base::LogTo(cfg_.Log, "tessary: {} session claim(s) could not be sent: {}", n, s.error().What());
      });
      claimsFailed = true;
    }
  }
  if (auto [failures, over] = claimsFailed ? std::pair<uint64_t, base::Duration>{} : flushLog_.End(now()); failures > 0)
    base::LogTo(cfg_.Log, "tessary: transcript flush works again after {} {} in {}", failures,
                failures == 1 ? "failure" : "failures", base::DurationText(over));
  base::LogTo(cfg_.Log, "tessary: forwarded {} transcript line(s) to the API", msgs.size());
}

// A failing cloud fails every flush: the failure is said when it starts or its
// kind changes (what failed, and the answer's status or none), then at most
// once a minute with the number since. The error's text is no kind: a refused
// connection's names the milliseconds it took.
void Server::flushFailed(std::string_view what, const CallFailure& answer, const std::string& why,
                         const std::function<void()>& sayFirst) {
  auto line = flushLog_.Note(now(), std::string(what) + " " + std::to_string(answer.Status));
  if (!line) return;
  if (line->fresh) {
    sayFirst();
    return;
  }
  base::LogTo(cfg_.Log, "tessary: transcript flush failed {} more {} in {}, keeping the lines to send again: {}",
              line->count, line->count == 1 ? "time" : "times", base::DurationText(line->over), why);
}

void Server::messageLoop(const base::Context& ctx) {
  base::Ticker tick(cfg_.FlushEvery);
  while (tick.Next(ctx)) flushMessages(ctx);
  // One last flush that the ended context does not cut short; the client's own
  // limit bounds it.
  flushMessages(base::Context::Background());
}

}  // namespace tessaryagent
