#pragma once
// Pictures as the reader handles them: decoding PNG, JPEG and GIF (the first
// frame) from memory with the size read from the header before any pixel is
// allocated, and encoding PNG and JPEG back to bytes.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qvocr {

// A rectangle of pixels, [Min, Max) on both axes.
struct Rect {
  int MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;
  int Dx() const { return MaxX - MinX; }
  int Dy() const { return MaxY - MinY; }
  bool Empty() const { return MinX >= MaxX || MinY >= MaxY; }
  // Corners put in order.
  Rect Canon() const;
  // The common part; an empty rectangle when there is none.
  Rect Intersect(const Rect& o) const;
  bool Overlaps(const Rect& o) const { return !Intersect(o).Empty(); }
  bool operator==(const Rect&) const = default;
};

// An eight-bit gray image with its origin at (0, 0).
struct Gray {
  int W = 0, H = 0;
  std::vector<uint8_t> Pix;  // W*H, row by row
  Rect Bounds() const { return {0, 0, W, H}; }
};

// A decoded picture: eight-bit gray (Channels 1) or eight-bit RGBA, not
// premultiplied (Channels 4).
struct Picture {
  int W = 0, H = 0;
  int Channels = 4;
  std::vector<uint8_t> Pix;
  Rect Bounds() const { return {0, 0, W, H}; }
};

// Called with the width and height read from the header, before the pixels are
// allocated; an error stops decoding and is returned as it is.
using SizeCheck = std::function<base::Status(int64_t w, int64_t h)>;

// Decodes PNG, JPEG or GIF (its first frame). Any other format fails with
// "image: unknown format"; a damaged file fails with the decoder's sentence.
base::Result<Picture> Decode(std::string_view data, const SizeCheck& check);

// The picture an animated GIF leaves a viewer with, its frames drawn in turn;
// frames says how many it has, 0 for a picture of one frame or not a GIF (then
// no picture is given). Fails on a damaged file or on frames adding up to
// more than MaxShownWork pixels.
constexpr int64_t MaxShownWork = int64_t{4} * 16777216;
base::Result<Picture> DecodeShown(std::string_view data, const SizeCheck& check, int& frames);

// PNG with default compression: a gray image, or an RGBA picture.
// level: zlib's compression level, or -1 for its default.
base::Result<std::string> EncodePNG(const Gray& g, int level = -1);
base::Result<std::string> EncodePNG(const Picture& p, int level = -1);
// JPEG at the given quality; RGBA is written premultiplied, without alpha.
base::Result<std::string> EncodeJPEG(const Picture& p, int quality);

}  // namespace qvocr
