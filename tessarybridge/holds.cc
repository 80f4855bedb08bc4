#include "tessarybridge/holds.h"

#include "base/text.h"

namespace tessarybridge {

std::pair<std::string, bool> holds::openKind(Time now, const tessarydom::Ask& ask, const tessaryagent::Request& req,
                                             bool deliver, const RandomFunc& random, std::string kept) {
  std::lock_guard lk(mu_);
  if (m_.size() >= kMaxHolds) return {"", false};
  auto bytes = random ? random(12) : base::RandomBytes(12);
  if (!bytes || bytes->size() != 12) return {"", false};
  std::string id = base::HexLower(*bytes);
  // 96 random bits do not collide; a source that repeats itself must not
  // overwrite a hold another frame is still answering.
  if (m_.contains(id)) return {"", false};
  m_.emplace(id, heldRow{.req = req,
                         .ask = ask,
                         .deliver = deliver,
                         .kept = std::move(kept),
                         .sessionID = ask.SessionID,
                         .contextID = ask.ContextID,
                         .started = now});
  return {id, true};
}

std::optional<heldRow> holds::close(const tessarydom::Ask& ask) {
  if (ask.Hold.empty()) return std::nullopt;
  std::lock_guard lk(mu_);
  auto it = m_.find(ask.Hold);
  if (it == m_.end()) return std::nullopt;
  if (it->second.sessionID != ask.SessionID || it->second.contextID != ask.ContextID) return std::nullopt;
  heldRow row = std::move(it->second);
  m_.erase(it);
  return row;
}

std::vector<heldRow> holds::expired(Time now) {
  std::vector<heldRow> out;
  std::lock_guard lk(mu_);
  for (auto it = m_.begin(); it != m_.end();) {
    if (now - it->second.started >= it->second.ttl()) {
      out.push_back(std::move(it->second));
      it = m_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

size_t holds::size() {
  std::lock_guard lk(mu_);
  return m_.size();
}

}  // namespace tessarybridge
