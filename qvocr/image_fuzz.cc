// Fuzzes picture decoding (header first, then pixels) and preparation of what
// decodes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qvocr/prepare.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Small pictures only, so that a run spends its time in the decoders.
  auto small = [](int64_t w, int64_t h) -> base::Status {
    if (w <= 0 || h <= 0 || w * h > 65536) return base::Fail("too large");
    return base::Ok();
  };
  // The frame an animated GIF leaves on screen: frames placed anywhere on the
  // logical screen, disposals, transparency.
  int frames = 0;
  auto shown = qvocr::DecodeShown(in, small, frames);
  if (shown && frames > 0 && shown->Pix.size() != static_cast<size_t>(shown->W) * shown->H * 4) __builtin_trap();
  auto pic = qvocr::Decode(in, small);
  if (pic) {
    if (pic->Pix.size() != static_cast<size_t>(pic->W) * pic->H * pic->Channels) __builtin_trap();
    auto g = qvocr::toGray(*pic);
    qvocr::darkGround(g);
    int s = qvocr::scaleFor(g);
    if (s < 1 || s > 3) __builtin_trap();
    double ink = qvocr::binarise(g);
    if (ink < 0 || ink > 1) __builtin_trap();
    for (const auto& b : qvocr::inkRows(g))
      if (b.Y0 < 0 || b.Y1 > g.H || b.Y0 >= b.Y1) __builtin_trap();
  }
  return 0;
}
