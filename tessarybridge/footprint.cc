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
// A scan whose site sent nothing for this long is no longer running.
constexpr auto kScanQuiet = std::chrono::minutes(45);
// Sites in each table (offers, call-offs, running scans): a cloud names a few
// assistants, never thousands. The longest host name a site may have.
constexpr size_t kMaxFootSites = 256;
constexpr size_t kMaxHostBytes = 253;
// What a piece may carry: the page sends titles of at most 160 characters and
// texts of at most 65536 UTF-16 units (three bytes each at most).
constexpr size_t kMaxFootTitleBytes = 512;
constexpr size_t kMaxFootURLBytes = 2048;
constexpr size_t kMaxFootTextBytes = 3 * 65536;

// Makes room for one more site: the entries past their life go first, then
// the oldest.
void roomFor(std::map<std::string, Time>& table, const std::string& host, Time now, std::chrono::nanoseconds life) {
  if (table.size() < kMaxFootSites || table.count(host)) return;
  std::erase_if(table, [&](const auto& e) { return now - e.second > life; });
  while (table.size() >= kMaxFootSites) {
    auto oldest = std::min_element(table.begin(), table.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    table.erase(oldest);
  }
}

std::string clipped(std::string_view s, size_t n) { return std::string(base::CutUTF8(s, n)); }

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
    if (h.size() > 4 * kMaxHostBytes) continue;  // no host name, whatever it normalises to
    auto host = tessarypolicy::NormalizeHost(h);
    if (host.empty() || host.size() > kMaxHostBytes) continue;
    roomFor(want_, host, t, kOfferLife);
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
    if (h.size() > 4 * kMaxHostBytes) continue;
    auto host = tessarypolicy::NormalizeHost(h);
    if (host.empty() || host.size() > kMaxHostBytes) continue;
    roomFor(stop_, host, t, kStopLife);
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
      // The scan this offer may start runs on this site from now on.
      if (site.size() <= kMaxHostBytes) {
        roomFor(scans_, site, t, kScanQuiet);
        scans_[site] = t;
      }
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

// A note or piece counts only for a scan running on its site; ending ones
// ("done", "stopped", "declined") end it.
bool DOMDecider::footprintRunning(const std::string& site, bool ending) {
  if (site.empty()) return false;
  Time t = now();
  std::lock_guard lk(footMu_);
  auto it = scans_.find(site);
  if (it == scans_.end()) return false;
  if (t - it->second > kScanQuiet) {
    scans_.erase(it);
    return false;
  }
  if (ending)
    scans_.erase(it);
  else
    it->second = t;
  return true;
}

// --- conversations read back ---

std::shared_ptr<footprintRun> DOMDecider::footprintAdd(const Ask& ask) {
  std::string key(base::TrimSpace(ask.Conversation));
  if (key.empty()) key = std::string(base::TrimSpace(ask.URL));
  if (key.empty()) return nullptr;

  // A piece longer than a page ever sends is examined up to that length.
  auto hits = qvdetect::Scan(base::CutUTF8(ask.Text, kMaxFootTextBytes), detect());

  std::lock_guard lk(footMu_);
  auto& slot = foot_[key];
  if (!slot) {
    slot = std::make_shared<footprintRun>();
    if (foot_.size() > kMaxRuns) footprintEvictLocked(key);
  }
  auto run = slot;
  if (run->title.empty()) run->title = clipped(base::TrimSpace(ask.Title), kMaxFootTitleBytes);
  if (run->url.empty()) run->url = clipped(base::TrimSpace(ask.URL), kMaxFootURLBytes);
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
  // Progress and findings are taken only from a page on a site where a scan
  // was offered and runs: nothing else reaches the report or the records.
  if (!footprintRunning(site, s == "done" || s == "stopped" || s == "declined")) return allowing();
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
