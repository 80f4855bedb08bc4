#pragma once
// Open holds: records kept from the verdict that names them until the page's
// note settles them, or until their lifetime runs out and the reaper files them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tessaryagent/server.h"
#include "tessarydom/protocol.h"

namespace tessarybridge {

using Time = tessaryagent::Time;
// n bytes from a cryptographic source; the kernel's when empty.
using RandomFunc = std::function<base::Result<std::string>(size_t n)>;

inline constexpr size_t kMaxHolds = 16;
inline constexpr std::chrono::seconds kWarningHoldLife{600};
inline constexpr std::chrono::seconds kDeliveryHoldLife{120};

// One hold.
struct heldRow {
  tessaryagent::Request req{};  // as it stood when the verdict was given
  tessarydom::Ask ask{};        // the ask that was held
  bool deliver = false;         // a masked copy is being put in place; else a warning waits
  std::string kept{};           // the part of req.Did that stays when the copy does not land
  std::string sessionID{};      // DevTools session of the asking frame; empty on the extension path
  int64_t contextID = 0;        // its execution context; 0 on the extension path
  Time started{};

  std::chrono::seconds ttl() const { return deliver ? kDeliveryHoldLife : kWarningHoldLife; }
};

// The table of open holds of one decider. Opening, closing and expiring are
// each one step under the lock, so every hold leaves the table exactly once.
class holds {
 public:
  // Opens a hold; nothing when 16 are open or the random source fails.
  std::pair<std::string, bool> openKind(Time now, const tessarydom::Ask& ask, const tessaryagent::Request& req,
                                        bool deliver, const RandomFunc& random = {}, std::string kept = {});
  std::pair<std::string, bool> open(Time now, const tessarydom::Ask& ask, const tessaryagent::Request& req,
                                    const RandomFunc& random = {}) {
    return openKind(now, ask, req, false, random);
  }
  std::pair<std::string, bool> openDelivery(Time now, const tessarydom::Ask& ask, const tessaryagent::Request& req,
                                            const RandomFunc& random = {}, std::string kept = {}) {
    return openKind(now, ask, req, true, random, std::move(kept));
  }
  // Takes out the hold the ask names, only when the ask comes from the frame
  // that opened it.
  std::optional<heldRow> close(const tessarydom::Ask& ask);
  // Takes out every hold whose lifetime has run out.
  std::vector<heldRow> expired(Time now);
  size_t size();

 private:
  std::mutex mu_;
  std::map<std::string, heldRow> m_;
};

}  // namespace tessarybridge
