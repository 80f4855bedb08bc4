// Footprint-scan requests from the cloud API: fanned out to every page decider,
// the latest one replayed to a decider made later.

#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "cmd/quorvel-browser/main.h"
#include "tessarybridge/dom.h"

namespace qvmain {

namespace {

// One directive names a few assistants' hosts; more are left out (and said
// so), and a piece longer than a host name can be is none.
constexpr size_t kMaxScanHosts = 64;
constexpr size_t kMaxHostBytes = 253;

struct scanRequests {
  std::mutex mu;
  std::vector<std::shared_ptr<tessarybridge::DOMDecider>> deciders;
  std::vector<std::string> pending;  // hosts of the latest request not called off
  std::string lastStopped;           // hosts of the latest call-off, joined
};

scanRequests& scans() {
  static auto* s = new scanRequests;  // never destroyed: page paths outlive exit
  return *s;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

}  // namespace

void watchForScans(std::shared_ptr<tessarybridge::DOMDecider> d) {
  if (!d) return;
  std::vector<std::string> pending;
  {
    auto& s = scans();
    std::lock_guard lk(s.mu);
    s.deciders.push_back(d);
    pending = s.pending;
  }
  if (!pending.empty()) d->AskFootprint(pending);
}

void scanOnRequest(const std::string& value) {
  std::vector<std::string> pieces;
  bool first = true, callOff = false;
  size_t named = 0, tooLong = 0;
  size_t from = 0;
  for (;;) {
    size_t comma = value.find(',', from);
    auto piece = base::TrimSpace(std::string_view(value).substr(from, comma == std::string::npos ? std::string::npos
                                                                                                 : comma - from));
    if (!piece.empty()) {
      if (first && piece == "stop") {
        callOff = true;
      } else if (piece.size() > kMaxHostBytes) {
        named++;
        tooLong++;
      } else {
        named++;
        if (pieces.size() < kMaxScanHosts) pieces.emplace_back(piece);
      }
      first = false;
    }
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  if (named > pieces.size()) {
    base::Logf("tessary: a footprint scan directive named {} host(s); {} of them were left out ({} too long to be a "
               "host name, the rest past the first {})",
               named, named - pieces.size(), tooLong, kMaxScanHosts);
  }
  if (pieces.empty()) return;
  std::string hosts = joined(pieces);

  std::vector<std::shared_ptr<tessarybridge::DOMDecider>> deciders;
  bool changed = false;
  {
    auto& s = scans();
    std::lock_guard lk(s.mu);
    if (callOff) {
      s.pending.clear();
      changed = hosts != s.lastStopped;
      s.lastStopped = hosts;
    } else {
      s.pending = pieces;
      s.lastStopped.clear();
    }
    deciders = s.deciders;
  }
  if (callOff) {
    if (changed) base::Logf("tessary: a footprint scan was called off on {}", base::LogSafe(hosts));
    for (auto& d : deciders) d->StopFootprint(pieces);
  } else {
    base::Logf("tessary: a footprint scan was asked for on {}; the next page open on one of them will offer it",
               base::LogSafe(hosts));
    for (auto& d : deciders) d->AskFootprint(pieces);
  }
}

void forgetScansForTest() {
  auto& s = scans();
  std::lock_guard lk(s.mu);
  s.deciders.clear();
  s.pending.clear();
  s.lastStopped.clear();
}

}  // namespace qvmain
