// Fuzzes what reaches the agent over the extension path from any local process:
// a byte stream cut into frames with both readers' caps, each body read as the
// native host peeks at it and as the endpoint decodes it, with its ask.
//
// Beyond not crashing: the host and the endpoint agree on a frame's version,
// type, seq and ask id, so the host tracks exactly the requests the endpoint
// answers; a decoded frame written out reads back to the same JSON.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net.h"
#include "tessarydom/protocol.h"
#include "tessaryext/endpoint.h"
#include "tessaryext/framing.h"

namespace {

// The input as a stream, handed out in short pieces as a socket would.
struct Bytes {
  std::string_view rest;
  size_t step;
  base::Result<size_t> Read(char* buf, size_t n) {
    if (n > step) n = step;
    if (n > rest.size()) n = rest.size();
    std::memcpy(buf, rest.data(), n);
    rest.remove_prefix(n);
    return n;
  }
};

void body(std::string_view b) {
  auto p = tessaryext::Peek(b);
  auto f = tessaryext::DecodeFrame(b);
  if (!f) return;
  // Whatever the endpoint reads, the host reads the same way.
  if (!p) std::abort();
  if (p->V != f->V || p->Type != f->Type || p->Seq != f->Seq) std::abort();
  if (p->AskID.has_value() != f->Ask.has_value()) std::abort();
  if (f->Ask && *p->AskID != f->Ask->ID) std::abort();

  auto once = f->encode();
  if (!once) return;
  auto again = tessaryext::DecodeFrame(*once);
  if (!again) std::abort();
  auto twice = again->encode();
  if (!twice || *twice != *once) std::abort();
  if (f->Ask) {
    auto a = tessarydom::DecodeAsk(tessarydom::EncodeAsk(*f->Ask));
    if (!a || tessarydom::EncodeAsk(*a) != tessarydom::EncodeAsk(*f->Ask)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first byte picks how the stream is cut; the rest is the stream.
  const size_t step = size ? 1 + data[0] % 64 : 1;
  for (int64_t cap : {tessaryext::kMaxFrame, tessaryext::kMaxToBrowser}) {
    Bytes s{size ? in.substr(1) : in, step};
    for (int frames = 0; frames < 64; ++frames) {
      auto b = tessaryext::ReadFrame(s, cap);
      if (!b) {
        // A stream out of step is given up, as both readers do.
        if (b.error().What().empty()) std::abort();
        break;
      }
      if (b->empty() || static_cast<int64_t>(b->size()) > cap) std::abort();
      body(*b);
    }
  }
  // The body alone too, so the fuzzer reaches the JSON without a length.
  if (size) body(in.substr(1));
  return 0;
}
