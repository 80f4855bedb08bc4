/*
 * Builds one outgoing frame: an empty body is refused, a zero, negative or too-large cap becomes
 * kMaxFrame, and a longer body fails with an error wrapping ErrTooLarge.
 */
#include "tessaryext/framing.h"

namespace tessaryext {

const base::Error ErrTooLarge = base::Error::Sentinel("the message is larger than this transport accepts");

base::Error tooLarge(std::string detail) { return ErrTooLarge.With(detail); }

base::Result<std::string> frameBytes(std::string_view body, int64_t cap) {
  if (body.empty()) return base::Fail("there is nothing to send");
  cap = settleCap(cap);
  if (static_cast<int64_t>(body.size()) > cap)
    return std::unexpected(tooLarge(fmt::format("{} bytes were built and {} is the most this writes", body.size(), cap)));
  std::string buf(4 + body.size(), '\0');
  // The cap check keeps the size at or below kMaxFrame (8 MiB), so this cast cannot truncate.
  uint32_t n = static_cast<uint32_t>(body.size());
  // The length goes in host byte order, which is the order ReadFrame decodes.
  std::memcpy(buf.data(), &n, 4);
  std::memcpy(buf.data() + 4, body.data(), body.size());
  return buf;
}

}  // namespace tessaryext
