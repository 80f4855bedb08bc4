// The footprint scan as the page decider sees it: offers armed for a site and
// taken by that site's next heartbeat, call-offs, and the conversations a page
// reads back out of the person's assistant history, added up piece by piece and
// reported to the agent core.

#include <algorithm>

#include "base/text.h"
#include "tessarybridge/dom.h"
#include "tessarypolicy/host.h"

namespace tessarybridge {

using tessaryagent::Request;
using tessarydom::Ask;
using tessarydom::Verdict;

namespace {

constexpr auto kOfferLife = std::chrono::minutes(45);
constexpr auto kStopLife = std::chrono::seconds(90);
constexpr size_t kMaxRuns = 8;

// The site equals host or lies under it.
bool underHost(std::string_view site, std::string_view host) {
  if (site == host) return true;
  return site.size() > host.size() && site.ends_with(host) && site[site.size() - host.size() - 1] == '.';
}

std::string plural(int64_t n, std::string_view noun) {
  return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s");
}

std::string step(const Ask& ask) { return base::ToLowerASCII(base::TrimSpace(ask.Via)); }

Verdict allowing() {
  Verdict v;
  v.Effect = "allow";
  return v;
}

}  // namespace

// --- the agent core's scan report ---

void DOMDecider::scanArmed(const std::string& host) {
  if (Core) return Core->ScanArmed(host);
  if (Server) Server->ScanArmed(host);
}
void DOMDecider::scanStarted(const std::string& host, int total) {
  if (Core) return Core->ScanStarted(host, total);
  if (Server) Server->ScanStarted(host, total);
}
void DOMDecider::scanProgress(const std::string& host, int done, int total, tessaryagent::ScanSeen seen, int found,
                              int left) {
  if (Core) return Core->ScanProgress(host, done, total, std::move(seen), found, left);
  if (Server) Server->ScanProgress(host, done, total, std::move(seen), found, left);
}
void DOMDecider::scanAlive(const std::string& host) {
  if (Core) return Core->ScanAlive(host);
  if (Server) Server->ScanAlive(host);
}
void DOMDecider::scanEnded(const std::string& host, int done, int total) {
  if (Core) return Core->ScanEnded(host, done, total);
  if (Server) Server->ScanEnded(host, done, total);
}
void DOMDecider::scanRefused(const std::string& host) {
  if (Core) return Core->ScanRefused(host);
  if (Server) Server->ScanRefused(host);
}

// --- offers and call-offs ---

void DOMDecider::AskFootprint(const std::vector<std::string>& hosts) {
  Time t = now();
  std::lock_guard lk(footMu_);
  for (const auto& h : hosts) {
    auto host = tessarypolicy::NormalizeHost(h);
    if (host.empty()) continue;
    want_[host] = t;
    // Under the lock on purpose: the reporter takes only its own.
    scanArmed(host);
    stop_.erase(host);
  }
}

void DOMDecider::StopFootprint(const std::vector<std::string>& hosts) {
  Time t = now();
  std::lock_guard lk(footMu_);
  for (const auto& h : hosts) {
    auto host = tessarypolicy::NormalizeHost(h);
    if (host.empty()) continue;
    stop_[host] = t;
    want_.erase(host);
  }
}

bool DOMDecider::footprintWanted(const Ask& ask) {
  // The offer panel lives only in the top frame: a frame's heartbeat must not
  // take the offer away from it.
  if (ask.Via == "frame") return false;
  auto site = tessarydom::HostOf(ask.URL);
  if (site.empty()) return false;
  Time t = now();
  std::lock_guard lk(footMu_);
  for (auto it = want_.begin(); it != want_.end();) {
    if (t - it->second > kOfferLife) {
      it = want_.erase(it);
      continue;
    }
    if (underHost(site, it->first)) {
      want_.erase(it);
      return true;
    }
    ++it;
  }
  return false;
}

bool DOMDecider::footprintStopped(const Ask& ask) {
  auto site = tessarydom::HostOf(ask.URL);
  if (site.empty()) return false;
  Time t = now();
  std::lock_guard lk(footMu_);
  bool stopped = false;
  for (auto it = stop_.begin(); it != stop_.end();) {
    if (t - it->second > kStopLife) {
      it = stop_.erase(it);
      continue;
    }
    if (underHost(site, it->first)) stopped = true;
    ++it;
  }
  return stopped;
}

// --- conversations read back ---

std::shared_ptr<footprintRun> DOMDecider::footprintAdd(const Ask& ask) {
  std::string key(base::TrimSpace(ask.Conversation));
  if (key.empty()) key = std::string(base::TrimSpace(ask.URL));
  if (key.empty()) return nullptr;

  auto hits = qvdetect::Scan(ask.Text, detect());

  std::lock_guard lk(footMu_);
  auto& slot = foot_[key];
  if (!slot) {
    slot = std::make_shared<footprintRun>();
    if (foot_.size() > kMaxRuns) footprintEvictLocked(key);
  }
  auto run = slot;
  if (run->title.empty()) run->title = std::string(base::TrimSpace(ask.Title));
  if (run->url.empty()) run->url = std::string(base::TrimSpace(ask.URL));
  run->turns = std::max(run->turns, ask.Turns);
  if (ask.Unread) {
    run->unread = true;
    if (run->code == 0) run->code = ask.Code;
  }
  run->at = now();
  for (auto& h : hits) {
    std::string name(base::TrimSpace(h.Name));
    if (name.empty()) continue;
    int n = h.Count > 0 ? h.Count : 1;
    auto it = run->found.find(name);
    int before = it == run->found.end() ? 0 : it->second.Count;
    h.Name = name;
    h.Count = n + before;
    run->found[name] = h;
    run->total += n;
  }
  if (ask.Last) foot_.erase(key);
  return run;
}

void DOMDecider::footprintEvictLocked(const std::string& keep) {
  auto oldest = foot_.end();
  for (auto it = foot_.begin(); it != foot_.end(); ++it) {
    if (it->first == keep) continue;
    if (oldest == foot_.end() || it->second->at < oldest->second->at) oldest = it;
  }
  if (oldest != foot_.end()) foot_.erase(oldest);
}

std::vector<qvdetect::Hit> DOMDecider::footprintHits(const footprintRun& run) {
  std::vector<qvdetect::Hit> out;
  for (const auto& [name, h] : run.found) out.push_back(h);
  std::stable_sort(out.begin(), out.end(), [](const qvdetect::Hit& a, const qvdetect::Hit& b) {
    if (a.Count != b.Count) return a.Count > b.Count;
    return a.Name < b.Name;
  });
  return out;
}

std::string DOMDecider::footprintReason(const footprintRun& run) {
  std::string title(base::TrimSpace(run.title));
  if (title.empty()) title = "a conversation with no title";
  return "This was already in the account's own history when Quorvel read it back: " + plural(run.total, "finding") +
         " in \u201c" + title +
         "\u201d. Nothing was stopped and nothing could have been, because this reached the assistant before Quorvel "
         "was watching.";
}

std::string DOMDecider::footprintDid(const footprintRun& run) {
  if (run.turns <= 0) return "Read this conversation back out of the account's own history.";
  return "Read back " + plural(run.turns, "turn") + " of this conversation out of the account's own history.";
}

std::string DOMDecider::footprintProgress(const Ask& ask) {
  auto s = step(ask);
  if (s == "start")
    return "A footprint scan started here and will read back " + plural(ask.Total, "conversation") +
           " already in this account.";
  if (s == "stopped")
    return fmt::format("The footprint scan was stopped after {} of {}. What it read up to that point is filed; the "
                       "rest of the history has not been looked at.",
                       ask.Done, plural(ask.Total, "conversation"));
  if (s == "declined") return "A footprint scan was offered here and the person said no. Nothing was read.";
  if (ask.Turns > 0)
    return fmt::format("The footprint scan finished: {} read, and {} left for a second run.",
                       plural(ask.Done, "conversation"), ask.Turns);
  return "The footprint scan finished: " + plural(ask.Done, "conversation") + " read out of this account's history.";
}

std::string DOMDecider::footprintProgressDid(const Ask& ask) {
  auto s = step(ask);
  if (s == "start") return "Began reading this account's history.";
  if (s == "stopped") return "Stopped reading this account's history.";
  if (s == "declined") return "Offered to read this account's history.";
  return "Finished reading this account's history.";
}

Verdict DOMDecider::footprint(const Ask& ask) {
  auto site = tessarydom::HostOf(ask.URL);
  auto s = step(ask);
  if (s == "off") {
    scanEnded(site, ask.Done, ask.Total);
    logf("footprint: the scan went quiet ({} of {})", ask.Done, ask.Total);
    return allowing();
  }
  if (s == "wait") {
    scanAlive(site);
    return allowing();
  }
  if (s == "start" || s == "done" || s == "stopped" || s == "declined") {
    if (s == "start")
      scanStarted(site, ask.Total);
    else if (s == "declined")
      scanRefused(site);
    else
      scanEnded(site, ask.Done, ask.Total);
    Request req = request(ask);
    req.Unstoppable = true;
    req.Did = footprintProgressDid(ask);
    req.Signals.push_back(s == "start" ? "scan_began" : "scan_ended");
    logf("footprint: the scan {} ({} of {})", s, ask.Done, ask.Total);
    record("report", footprintProgress(ask), std::move(req));
    return allowing();
  }

  auto run = footprintAdd(ask);
  if (!run || !ask.Last) return allowing();
  auto hits = footprintHits(*run);
  std::vector<std::string> names;
  for (const auto& h : hits) names.push_back(h.Name);
  scanProgress(site, ask.Done, ask.Total,
               tessaryagent::ScanSeen{.Title = run->title, .Found = names, .Unread = run->unread, .Code = run->code},
               run->total, ask.Left);
  Verdict v = allowing();
  v.StopScan = footprintStopped(ask);
  if (run->total == 0) return v;

  Request req = request(ask);
  req.Unstoppable = true;
  req.Hits = hits;
  req.HitsSet = true;
  req.Did = footprintDid(*run);
  if (base::TrimSpace(req.URL).empty()) req.URL = run->url;
  logf("footprint: {} carried {} finding(s) across {} turn(s)", base::Quote(std::string_view(run->title).substr(0, 8)),
       run->total, run->turns);
  record("report", footprintReason(*run), std::move(req));
  v.Found = std::move(names);
  return v;
}

}  // namespace tessarybridge
