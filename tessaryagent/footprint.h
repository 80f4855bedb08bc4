#pragma once
// The running report of a footprint scan: what the page has read back of the
// person's assistant history, sent to the cloud API whenever it changes.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace tessaryagent {

// One item the scan examined.
struct ScanSeen {
  std::string Title{};
  std::vector<std::string> Found{};
  bool Unread = false;
  int Code = 0;
  int N = 0;  // the report's done count when the item was recorded
};

// The report of the current scan.
struct ScanState {
  std::string Host{};
  int Done = 0;
  int Total = 0;
  int Found = 0;
  int Places = 0;
  std::vector<ScanSeen> Seen{};  // the newest kMaxScanSeen, oldest first
  bool Ended = false;
  bool Refused = false;
  int64_t Started = 0;  // Unix milliseconds
  int Left = 0;
  int Read = 0;
  int64_t At = 0;  // Unix milliseconds
};

inline constexpr size_t kMaxScanSeen = 30;
// What one report may carry, whatever a page claims: a host name, an item's
// title (a page sends at most 160 characters), and an item's detector names.
inline constexpr size_t kMaxScanHostBytes = 255;
inline constexpr size_t kMaxScanTitleBytes = 512;
inline constexpr size_t kMaxScanFound = 32;
inline constexpr size_t kMaxScanNameBytes = 128;

void WriteJSON(base::json::Writer& w, const ScanSeen& s);
void WriteJSON(base::json::Writer& w, const ScanState& s);

}  // namespace tessaryagent
