// The footprint-scan reporter: one running report of the current scan, sent
// when it changes by one sender at a time, at most about three a second, each
// send carrying the latest state.

#include <thread>

#include "base/text.h"

#include "tessaryagent/footprint.h"
#include "tessaryagent/server.h"

namespace tessaryagent {

namespace {

constexpr auto kScanPause = std::chrono::milliseconds(333);
constexpr auto kScanSendLimit = std::chrono::seconds(5);

// Cut on a character boundary.
std::string clipped(const std::string& s, size_t n) { return std::string(base::CutUTF8(s, n)); }

// An item as a report carries it: a bounded title and list of names.
void boundSeen(ScanSeen& seen) {
  if (seen.Title.size() > kMaxScanTitleBytes) seen.Title = clipped(seen.Title, kMaxScanTitleBytes);
  if (seen.Found.size() > kMaxScanFound) seen.Found.resize(kMaxScanFound);
  for (auto& n : seen.Found)
    if (n.size() > kMaxScanNameBytes) n = clipped(n, kMaxScanNameBytes);
}

}  // namespace

void WriteJSON(base::json::Writer& w, const ScanSeen& s) {
  w.BeginObject()
      .Field("title", s.Title)
      .Omit("found", s.Found)
      .Omit("unread", s.Unread)
      .Omit("code", s.Code)
      .Field("n", s.N)
      .EndObject();
}

void WriteJSON(base::json::Writer& w, const ScanState& s) {
  w.BeginObject()
      .Field("host", s.Host)
      .Field("done", s.Done)
      .Field("total", s.Total)
      .Field("found", s.Found)
      .Field("places", s.Places);
  if (!s.Seen.empty()) {
    w.Key("seen").BeginArray();
    for (const auto& x : s.Seen) WriteJSON(w, x);
    w.EndArray();
  }
  w.Field("ended", s.Ended)
      .Omit("refused", s.Refused)
      .Omit("started", s.Started)
      .Omit("left", s.Left)
      .Omit("read", s.Read)
      .Field("at", s.At)
      .EndObject();
}

void Server::ScanStarted(const std::string& hostIn, int total) {
  const std::string host = clipped(hostIn, kMaxScanHostBytes);
  {
    std::lock_guard lk(scan_.mu);
    scan_.state = ScanState{};
    scan_.state.Host = host;
    scan_.state.Total = total;
    scan_.state.Started = UnixMillis(now());
    scan_.counted = 0;
  }
  scanFlush();
}

void Server::ScanProgress(const std::string& hostIn, int done, int total, ScanSeen seen, int found, int left) {
  const std::string host = clipped(hostIn, kMaxScanHostBytes);
  {
    std::lock_guard lk(scan_.mu);
    auto& s = scan_.state;
    if (s.Host != host) {
      s = ScanState{};
      s.Host = host;
      scan_.counted = 0;
    }
    scan_.counted++;
    s.Done = std::max({s.Done, done, scan_.counted});
    if (total > 0) s.Total = total;
    s.Found += found;
    if (found > 0) s.Places++;
    seen.N = done;
    boundSeen(seen);
    s.Seen.push_back(std::move(seen));
    if (s.Seen.size() > kMaxScanSeen) s.Seen.erase(s.Seen.begin(), s.Seen.end() - kMaxScanSeen);
    s.Ended = false;
    s.Left = left;
    s.Read = scan_.counted;
  }
  scanFlush();
}

void Server::ScanAlive(const std::string& hostIn) {
  const std::string host = clipped(hostIn, kMaxScanHostBytes);
  {
    std::lock_guard lk(scan_.mu);
    if (scan_.state.Host != host || scan_.state.Ended) return;
  }
  scanFlush();
}

void Server::ScanEnded(const std::string& hostIn, int done, int total) {
  const std::string host = clipped(hostIn, kMaxScanHostBytes);
  {
    std::lock_guard lk(scan_.mu);
    auto& s = scan_.state;
    if (s.Host != host) {
      s = ScanState{};
      s.Host = host;
    }
    s.Done = std::max(s.Done, done);
    if (total > 0) s.Total = total;
    s.Ended = true;
  }
  scanFlush();
}

void Server::ScanRefused(const std::string& hostIn) {
  const std::string host = clipped(hostIn, kMaxScanHostBytes);
  {
    std::lock_guard lk(scan_.mu);
    auto& s = scan_.state;
    // A scan with progress running on this host outlives a refusal from another page.
    if (s.Host == host && !s.Ended && s.Done > 0) return;
    s = ScanState{};
    s.Host = host;
    s.Ended = true;
    s.Refused = true;
    scan_.counted = 0;
  }
  scanFlush();
}

void Server::ScanArmed(const std::string& hostIn) {
  const std::string host = clipped(hostIn, kMaxScanHostBytes);
  {
    std::lock_guard lk(scan_.mu);
    if (scan_.state.Host != host || !scan_.state.Refused) return;
    scan_.state = ScanState{};
    scan_.counted = 0;
  }
  scanFlush();
}

ScanState Server::ScanReport() const {
  std::lock_guard lk(scan_.mu);
  return scan_.state;
}

void Server::scanFlush() {
  {
    std::lock_guard lk(scan_.mu);
    scan_.dirty = true;
    if (scan_.sending || !client_) return;
    scan_.sending = true;
  }
  // The sender keeps the server alive until it has nothing more to send.
  auto started = base::Go([self = shared_from_this()] { self->scanSend(); }, cfg_.Spawn);
  if (!started) {
    // The change stays marked, so the next one tries to start a sender again.
    {
      std::lock_guard lk(scan_.mu);
      scan_.sending = false;
    }
    base::LogTo(cfg_.Log, "tessary: a scan progress line did not reach the API: {}", started.error().What());
  }
}

void Server::scanSend() {
  for (;;) {
    ScanState copy;
    {
      std::lock_guard lk(scan_.mu);
      if (!scan_.dirty) {
        scan_.sending = false;
        return;
      }
      scan_.dirty = false;
      copy = scan_.state;
    }
    copy.At = UnixMillis(now());
    auto body = ToJSON(copy);
    // Its own limit: a report in flight is not cut short by the agent stopping.
    CallFailure failed;
    auto answer = client_->SendScanPaced(base::Context::Background().WithTimeout(kScanSendLimit), body, &failed);
    if (!answer) {
      scanFailed(failed, answer.error().What());
    } else {
      scanReached();
      if (!answer->empty() && cfg_.OnScan) cfg_.OnScan(*answer);
    }
    std::this_thread::sleep_for(kScanPause);
  }
}

// While the cloud cannot be reached a running scan's every report fails, up
// to three a second: the failure is said when it starts or its kind (the
// answer's status, or none) changes, then at most once a minute with a count.
void Server::scanFailed(const CallFailure& answer, const std::string& why) {
  std::optional<repeatLog::Line> line;
  {
    std::lock_guard lk(scan_.mu);
    line = scan_.failures.Note(now(), std::to_string(answer.Status));
  }
  if (!line) return;
  if (line->fresh) {
    base::LogTo(cfg_.Log, "tessary: a scan progress line did not reach the API: {}", why);
    return;
  }
  base::LogTo(cfg_.Log, "tessary: {} more scan progress {} did not reach the API in {}: {}", line->count,
              line->count == 1 ? "line" : "lines", base::DurationText(line->over), why);
}

void Server::scanReached() {
  std::pair<uint64_t, base::Duration> run;
  {
    std::lock_guard lk(scan_.mu);
    run = scan_.failures.End(now());
  }
  if (run.first > 0)
    base::LogTo(cfg_.Log, "tessary: scan progress lines reach the API again after {} {} in {}", run.first,
                run.first == 1 ? "failure" : "failures", base::DurationText(run.second));
}

}  // namespace tessaryagent
