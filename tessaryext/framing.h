#pragma once
// Length-prefixed frames of the extension path: a 4-byte length in the machine's
// byte order, then that many bytes of JSON.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "base/net.h"

namespace tessaryext {

inline constexpr int64_t kMaxFrame = 8 * 1024 * 1024;
inline constexpr int64_t kMaxToBrowser = 512 * 1024;

// Every over-cap error wraps this one.
extern const base::Error ErrTooLarge;

// ErrTooLarge wrapped around the detail: "<ErrTooLarge>: <detail>".
base::Error tooLarge(std::string detail);

inline int64_t settleCap(int64_t cap) { return cap <= 0 || cap > kMaxFrame ? kMaxFrame : cap; }

// Reads exactly n bytes from a stream with Read(char*, size_t) -> Result<size_t>.
template <class Stream>
base::Status readFull(Stream& s, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = s.Read(buf + got, n - got);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return std::unexpected(got == 0 ? base::ErrEOF : base::ErrUnexpectedEOF);
    got += *r;
  }
  return {};
}

// One frame's body. A hostile length is compared with the cap, and the body's
// buffer grows only as its bytes arrive.
template <class Stream>
base::Result<std::string> ReadFrame(Stream& s, int64_t cap) {
  char hdr[4];
  if (auto st = readFull(s, hdr, 4); !st) return std::unexpected(st.error());
  uint32_t n;
  std::memcpy(&n, hdr, 4);
  if (n == 0) return base::Fail("the sender declared a zero length message");
  cap = settleCap(cap);
  if (static_cast<int64_t>(n) > cap)
    return std::unexpected(tooLarge(fmt::format("{} bytes were declared and {} is the most this reads", n, cap)));
  return base::ReadDeclared(s, n);
}

// The length prefix and the body as one buffer, or the refusal.
base::Result<std::string> frameBytes(std::string_view body, int64_t cap);

// Writes one frame with a single write.
template <class Stream>
base::Status WriteFrame(Stream& s, std::string_view body, int64_t cap) {
  auto buf = frameBytes(body, cap);
  if (!buf) return std::unexpected(buf.error());
  return s.WriteAll(*buf);
}

}  // namespace tessaryext
