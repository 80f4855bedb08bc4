// The update server's request reader fed as a hostile local process would:
// the input is cut into pieces of sizes taken from its first bytes, and every
// request read is checked against the reader's limits; each Range header is
// then chosen against a package size also taken from the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/quorvel-browser/updates_request.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // Small limits, so that the input reaches every one of them.
  qvmain::requestLimits lim{.headBytes = 512, .targetBytes = 128, .bodyBytes = 64};
  const size_t step = 1 + data[0] % 61;
  const int64_t fileSize = (static_cast<int64_t>(data[1]) << 8 | data[2]) % 4096;
  std::string_view in(reinterpret_cast<const char*>(data) + 3, size - 3);

  qvmain::requestReader r(lim);
  int requests = 0;
  while (!in.empty() && requests < 64) {
    std::string_view piece = in.substr(0, step);
    size_t used = r.Feed(piece);
    check(used <= piece.size());
    in.remove_prefix(used);
    if (r.state() == qvmain::requestReader::State::More) {
      check(used == piece.size());
      continue;
    }
    if (r.state() == qvmain::requestReader::State::Refused) {
      int s = r.status();
      check(s == 400 || s == 413 || s == 414 || s == 431 || s == 505);
      break;
    }
    const auto& req = r.request();
    check(!req.method.empty());
    if (req.hasRange) {
      auto c = qvmain::chooseRange(req.range, fileSize);
      if (c.kind == qvmain::rangeChoice::Part) {
        check(c.start >= 0 && c.length > 0 && c.start + c.length <= fileSize);
      }
    }
    requests++;
    // The server ends the connection after a request whose body was held back.
    if (req.bodyHeld) break;
    r.Reset();
  }
  // The Range reader alone, on the raw input.
  auto c = qvmain::chooseRange(std::string_view(reinterpret_cast<const char*>(data) + 3, size - 3), fileSize);
  if (c.kind == qvmain::rangeChoice::Part) check(c.start >= 0 && c.length > 0 && c.start + c.length <= fileSize);
  return 0;
}
