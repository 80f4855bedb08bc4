/*
 * Turns PNG, JPEG and GIF bytes held in memory into a Picture, and turns a Gray or Picture back
 * into PNG or JPEG bytes. Decode picks a decoder by the file's leading signature. Each decoder
 * reads the width and height from the header and passes them to the caller's SizeCheck before any
 * pixel buffer is sized. libpng and libjpeg report errors by jumping back to a setjmp in the
 * decoding or encoding function, with the message left in a memIn or jpegErr buffer; a SizeCheck
 * failure comes back through a separate optional so it is returned unchanged. DecodeShown draws
 * every frame of an animated GIF onto one canvas instead of returning only the first frame.
 */
#include "qvocr/image.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

namespace qvocr {

// Each axis is swapped on its own: {5, 2, 1, 8} becomes {1, 2, 5, 8}.
Rect Rect::Canon() const {
  Rect r = *this;
  if (r.MinX > r.MaxX) std::swap(r.MinX, r.MaxX);
  if (r.MinY > r.MaxY) std::swap(r.MinY, r.MaxY);
  return r;
}

// Takes the larger minimum and the smaller maximum on each axis. {0,0,10,10} with {5,5,20,20}
// gives {5,5,10,10}. Disjoint {0,0,2,2} with {5,5,8,8} would give the inverted {5,5,2,2}, so the
// all-zero Rect is returned in its place.
Rect Rect::Intersect(const Rect& o) const {
  Rect r{std::max(MinX, o.MinX), std::max(MinY, o.MinY), std::min(MaxX, o.MaxX), std::min(MaxY, o.MaxY)};
  if (r.Empty()) return {};
  return r;
}

namespace {

// The library callbacks below leave through longjmp, so every C++ object the
// decoding functions own is constructed before their setjmp and only plain
// data changes after it.

struct memIn {
  // A read cursor over the caller's bytes: p and n span the whole input and off only ever grows up
  // to n. The encoders use a memIn only for err, as the place pngError writes to.
  const uint8_t* p = nullptr;
  size_t n = 0;
  size_t off = 0;
  // Messages longer than the buffer are cut short by snprintf, never overrun.
  char err[256] = {0};
};

// A request past the end copies nothing. png_error does not return, so the memcpy never runs on
// short data, and off never passes n, which keeps n - off from wrapping.
void pngRead(png_structp png, png_bytep out, size_t len) {
  auto* in = static_cast<memIn*>(png_get_io_ptr(png));
  if (len > in->n - in->off) png_error(png, "unexpected EOF");
  std::memcpy(out, in->p + in->off, len);
  in->off += len;
}

// The message is copied before the jump, because png_longjmp lands in the setjmp of decodePNG or
// encodePNG and nothing after it runs.
void pngError(png_structp png, png_const_charp msg) {
  auto* in = static_cast<memIn*>(png_get_error_ptr(png));
  std::snprintf(in->err, sizeof in->err, "%s", msg);
  png_longjmp(png, 1);
}

// Warnings are dropped, so a picture that libpng can still decode is returned without noise.
void pngWarning(png_structp, png_const_charp) {}

// Returns false on failure: a decoder sentence in in.err, or sizeErr set.
bool decodePNG(memIn& in, const SizeCheck& check, Picture& pic, std::optional<base::Error>& sizeErr,
               std::vector<png_bytep>& rows) {
  // in is given as the error pointer, so pngError writes its sentence into in.err.
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &in, pngError, pngWarning);
  if (!png) {
    std::snprintf(in.err, sizeof in.err, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(in.err, sizeof in.err, "out of memory");
    return false;
  }
  // A non-zero return means pngError jumped here; in.err already holds the sentence. pic and rows
  // belong to the caller, so no C++ object is left half-built by the jump.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &in, pngRead);
  png_read_info(png, info);
  png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  int color = png_get_color_type(png, info), depth = png_get_bit_depth(png, info);
  // The header size is checked before pic.Pix is sized. in.err stays empty here, so Decode returns
  // the check's own error, not a png sentence.
  if (auto st = check(w, h); !st) {
    sizeErr = st.error();
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  bool trns = png_get_valid(png, info, PNG_INFO_tRNS);
  // Only plain gray without a tRNS chunk stays one channel. Every other type is expanded to RGBA:
  // palette to RGB, tRNS to alpha, gray with alpha to RGB with alpha, and a filler alpha of 0xff
  // when the source has none.
  bool gray = (color == PNG_COLOR_TYPE_GRAY) && !trns;
  if (depth == 16) png_set_strip_16(png);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (!gray) {
    if (trns) png_set_tRNS_to_alpha(png);
    if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    if (!(color & PNG_COLOR_MASK_ALPHA) && !trns) png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  }
  // Makes png_read_image merge all passes of an interlaced file, so each row pointer receives
  // finished rows.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  pic.W = static_cast<int>(w);
  pic.H = static_cast<int>(h);
  pic.Channels = gray ? 1 : 4;
  // Checks that the transforms above give exactly W times Channels bytes a row; otherwise libpng
  // would write past the row buffers sized below. png_error jumps out before anything is
  // allocated.
  if (png_get_rowbytes(png, info) != static_cast<size_t>(pic.W) * pic.Channels) png_error(png, "unsupported layout");
  pic.Pix.resize(static_cast<size_t>(pic.W) * pic.H * pic.Channels);
  rows.resize(pic.H);
  // Each row pointer points into pic.Pix, so libpng decodes in place with no copy.
  for (int y = 0; y < pic.H; y++) rows[y] = pic.Pix.data() + static_cast<size_t>(y) * pic.W * pic.Channels;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// pub must stay the first member: jpegExit casts c->err, a pointer to pub, back to the whole
// jpegErr.
struct jpegErr {
  jpeg_error_mgr pub;
  jmp_buf jb;
  char msg[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default error_exit, which would end the process. It formats the message into
// msg and jumps to the setjmp in decodeJPEG or encodeJPEG.
void jpegExit(j_common_ptr c) {
  auto* e = reinterpret_cast<jpegErr*>(c->err);
  (*c->err->format_message)(c, e->msg);
  longjmp(e->jb, 1);
}

// Warnings (a truncated file among them) are not printed: the picture decodes
// as far as it goes.
void jpegQuiet(j_common_ptr) {}

bool decodeJPEG(memIn& in, const SizeCheck& check, Picture& pic, std::optional<base::Error>& sizeErr,
                std::vector<uint8_t>& row) {
  jpeg_decompress_struct cinfo;
  jpegErr jerr;
  // Zeroing the struct lets jpeg_destroy_decompress on the error path run even if the jump comes
  // before jpeg_create_decompress has set anything up.
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&jerr.pub);
  jerr.pub.error_exit = jpegExit;
  jerr.pub.output_message = jpegQuiet;
  jerr.msg[0] = 0;
  if (setjmp(jerr.jb)) {
    std::snprintf(in.err, sizeof in.err, "%s", jerr.msg);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  // libjpeg reads the whole input in place; in.off is not used for JPEG.
  jpeg_mem_src(&cinfo, in.p, static_cast<unsigned long>(in.n));
  jpeg_read_header(&cinfo, TRUE);
  // The header size is checked before pic.Pix is sized, as for PNG.
  if (auto st = check(cinfo.image_width, cinfo.image_height); !st) {
    sizeErr = st.error();
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // Gray stays one channel. CMYK and YCCK are decoded to CMYK and converted row by row below.
  // Everything else is asked for directly as RGBA through the libjpeg-turbo JCS_EXT_RGBA
  // extension.
  bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  if (cinfo.jpeg_color_space == JCS_GRAYSCALE) {
    cinfo.out_color_space = JCS_GRAYSCALE;
    pic.Channels = 1;
  } else if (cmyk) {
    cinfo.out_color_space = JCS_CMYK;
    pic.Channels = 4;
  } else {
    cinfo.out_color_space = JCS_EXT_RGBA;
    pic.Channels = 4;
  }
  jpeg_start_decompress(&cinfo);
  pic.W = static_cast<int>(cinfo.output_width);
  pic.H = static_cast<int>(cinfo.output_height);
  // If the library cannot deliver the requested number of components, decoding fails here, before
  // rows of the wrong width are written into pic.Pix.
  if (cinfo.output_components != pic.Channels) {
    std::snprintf(in.err, sizeof in.err, "unsupported color conversion");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  pic.Pix.resize(static_cast<size_t>(pic.W) * pic.H * pic.Channels);
  // Scratch space for one CMYK row of four samples per pixel; it is only used on the CMYK path.
  row.resize(static_cast<size_t>(pic.W) * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    uint8_t* dst = pic.Pix.data() + static_cast<size_t>(cinfo.output_scanline) * pic.W * pic.Channels;
    // Non-CMYK rows are decoded straight into pic.Pix; CMYK rows go to the scratch row first.
    JSAMPROW r = cmyk ? row.data() : dst;
    // Reading stops at the first scanline not delivered; rows after it keep the values they were
    // given by the resize.
    if (jpeg_read_scanlines(&cinfo, &r, 1) != 1) break;
    if (cmyk) {
      // Stored inverted, as the programs that write CMYK JPEG files do.
      for (int x = 0; x < pic.W; x++) {
        // Each channel is multiplied by k over 255: c=128 with k=128 gives 64, and c=255 with
        // k=255 stays 255.
        unsigned c = row[x * 4], m = row[x * 4 + 1], yy = row[x * 4 + 2], k = row[x * 4 + 3];
        dst[x * 4] = static_cast<uint8_t>(c * k / 255);
        dst[x * 4 + 1] = static_cast<uint8_t>(m * k / 255);
        dst[x * 4 + 2] = static_cast<uint8_t>(yy * k / 255);
        dst[x * 4 + 3] = 255;
      }
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// Calls put for each of h rows in the order a GIF stores them: four passes
// when interlaced. Stops at the first row put refuses.
template <class Put>
bool eachRow(bool interlaced, int h, Put&& put) {
  if (!interlaced) {
    for (int y = 0; y < h; y++)
      if (!put(y)) return false;
    return true;
  }
  static const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; pass++)
    for (int y = start[pass]; y < h; y += step[pass])
      if (!put(y)) return false;
  return true;
}

// Short reads hand back only the bytes left, and a negative len is treated as 0. The return value
// tells giflib how many bytes it got.
int gifRead(GifFileType* g, GifByteType* out, int len) {
  auto* in = static_cast<memIn*>(g->UserData);
  size_t n = std::min(static_cast<size_t>(len < 0 ? 0 : len), in->n - in->off);
  std::memcpy(out, in->p + in->off, n);
  in->off += n;
  return static_cast<int>(n);
}

// Walks the records up to the first image. Graphic control extensions met on the way set the
// transparent index, and a file that ends with no image fails.
base::Result<Picture> decodeGIF(memIn& in, const SizeCheck& check) {
  int code = 0;
  GifFileType* g = DGifOpen(&in, gifRead, &code);
  if (!g) return base::Fail(std::string("gif: ") + GifErrorString(code));
  // The closer closes the file on every return path, success included.
  struct closer {
    GifFileType* g;
    ~closer() {
      int e = 0;
      DGifCloseFile(g, &e);
    }
  } close{g};
  auto fail = [&](const char* why) { return base::Fail(std::string("gif: ") + why); };
  // GifErrorString can return null, for example for an unknown code, so a generic sentence stands
  // in.
  auto failCode = [&] { return base::Fail(std::string("gif: ") + (GifErrorString(g->Error) ? GifErrorString(g->Error) : "decoding error")); };
  int transparent = -1;
  for (;;) {
    GifRecordType rt;
    if (DGifGetRecordType(g, &rt) == GIF_ERROR) return failCode();
    if (rt == TERMINATE_RECORD_TYPE) return fail("missing image data");
    if (rt == EXTENSION_RECORD_TYPE) {
      int ext = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(g, &ext, &block) == GIF_ERROR) return failCode();
      // In a graphic control block, block[0] is the block length, bit 0 of block[1] is the
      // transparency flag and block[4] is the transparent colour index.
      if (ext == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) transparent = (block[1] & 1) ? block[4] : -1;
      while (block) {
        if (DGifGetExtensionNext(g, &block) == GIF_ERROR) return failCode();
      }
      continue;
    }
    // Record types other than extensions and images are skipped.
    if (rt != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g) == GIF_ERROR) return failCode();
    int w = g->Image.Width, h = g->Image.Height;
    // The frame's own size is checked before its pixels are sized.
    if (auto st = check(w, h); !st) return std::unexpected(st.error());
    // A frame's local colour table takes precedence over the global one.
    ColorMapObject* cmap = g->Image.ColorMap ? g->Image.ColorMap : g->SColorMap;
    if (!cmap) return fail("no color table");
    Picture pic;
    pic.W = w;
    pic.H = h;
    pic.Channels = 4;
    pic.Pix.resize(static_cast<size_t>(w) * h * 4);
    std::vector<GifPixelType> line(static_cast<size_t>(w));
    auto put = [&](int y) -> bool {
      if (DGifGetLine(g, line.data(), w) == GIF_ERROR) return false;
      uint8_t* d = pic.Pix.data() + static_cast<size_t>(y) * w * 4;
      for (int x = 0; x < w; x++) {
        int i = line[x];
        // Transparent pixels are written as fully transparent black.
        if (i == transparent) {
          d[x * 4] = d[x * 4 + 1] = d[x * 4 + 2] = d[x * 4 + 3] = 0;
          continue;
        }
        // An index beyond the colour table makes put refuse the row, so eachRow stops and the call
        // fails with "invalid pixel data".
        if (i >= cmap->ColorCount) return false;
        d[x * 4] = cmap->Colors[i].Red;
        d[x * 4 + 1] = cmap->Colors[i].Green;
        d[x * 4 + 2] = cmap->Colors[i].Blue;
        d[x * 4 + 3] = 255;
      }
      return true;
    };
    if (!eachRow(g->Image.Interlace, h, put)) return fail("invalid pixel data");
    // Only the first image is returned; any later frames are never read.
    return pic;
  }
}

// The picture an animated GIF leaves on screen: every frame drawn in turn on
// the logical screen, each frame's disposal applied before the next. Gives
// frames = 0 when the file holds one frame (nothing beyond the first to read).
base::Result<Picture> decodeGIFShown(memIn& in, const SizeCheck& check, int& frames) {
  frames = 0;
  int code = 0;
  GifFileType* g = DGifOpen(&in, gifRead, &code);
  if (!g) return base::Fail(std::string("gif: ") + GifErrorString(code));
  struct closer {
    GifFileType* g;
    ~closer() {
      int e = 0;
      DGifCloseFile(g, &e);
    }
  } close{g};
  auto fail = [&](const char* why) { return base::Fail(std::string("gif: ") + why); };
  auto failCode = [&] { return base::Fail(std::string("gif: ") + (GifErrorString(g->Error) ? GifErrorString(g->Error) : "decoding error")); };
  // The canvas is the logical screen, checked against SizeCheck and cleared to transparent black.
  const int W = g->SWidth, H = g->SHeight;
  if (auto st = check(W, H); !st) return std::unexpected(st.error());
  Picture pic;
  pic.W = W;
  pic.H = H;
  pic.Channels = 4;
  pic.Pix.assign(static_cast<size_t>(W) * H * 4, 0);
  std::vector<uint8_t> saved;
  // transparent and disposal come from the control extension just before a frame and are reset
  // after it is drawn. pending and pendingDisposal keep the area and disposal method of the frame
  // just drawn, because its disposal applies only when the next frame arrives.
  int transparent = -1, disposal = 0, pendingDisposal = 0;
  Rect pending;
  int64_t work = 0;
  for (;;) {
    GifRecordType rt;
    if (DGifGetRecordType(g, &rt) == GIF_ERROR) return failCode();
    if (rt == TERMINATE_RECORD_TYPE) break;
    if (rt == EXTENSION_RECORD_TYPE) {
      int ext = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(g, &ext, &block) == GIF_ERROR) return failCode();
      if (ext == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
        transparent = (block[1] & 1) ? block[4] : -1;
        disposal = (block[1] >> 2) & 7;
      }
      while (block) {
        if (DGifGetExtensionNext(g, &block) == GIF_ERROR) return failCode();
      }
      continue;
    }
    if (rt != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g) == GIF_ERROR) return failCode();
    const int fx = g->Image.Left, fy = g->Image.Top, fw = g->Image.Width, fh = g->Image.Height;
    if (auto st = check(fw, fh); !st) return std::unexpected(st.error());
    // A few large frames are read; a file of endless frames is not.
    work += static_cast<int64_t>(fw) * fh;
    if (work > MaxShownWork) return fail("too many frames to read");
    ColorMapObject* cmap = g->Image.ColorMap ? g->Image.ColorMap : g->SColorMap;
    if (!cmap) return fail("no color table");
    // The previous frame's disposal.
    Rect area = Rect{pending.MinX, pending.MinY, pending.MaxX, pending.MaxY}.Intersect(pic.Bounds());
    // Disposal 2 clears the previous frame's area to transparent; disposal 3 restores the whole
    // canvas saved before that frame was drawn.
    if (pendingDisposal == 2) {
      for (int y = area.MinY; y < area.MaxY; y++)
        std::memset(pic.Pix.data() + (static_cast<size_t>(y) * W + area.MinX) * 4, 0, static_cast<size_t>(area.Dx()) * 4);
    } else if (pendingDisposal == 3 && !saved.empty()) {
      pic.Pix = saved;
    }
    // The snapshot is taken before this frame is drawn, so a later restore returns the canvas to
    // how it looked without this frame.
    if (disposal == 3) saved = pic.Pix;
    else saved.clear();
    pendingDisposal = disposal;
    pending = {fx, fy, fx + fw, fy + fh};
    std::vector<GifPixelType> line(static_cast<size_t>(fw));
    auto put = [&](int y) -> bool {
      if (DGifGetLine(g, line.data(), fw) == GIF_ERROR) return false;
      int sy = fy + y;
      // A row off the screen is still read, so the decoder stays in step with the file, but it is
      // not drawn.
      if (sy < 0 || sy >= H) return true;
      uint8_t* d = pic.Pix.data() + static_cast<size_t>(sy) * W * 4;
      for (int x = 0; x < fw; x++) {
        int sx = fx + x, i = line[x];
        // Unlike decodeGIF, transparent pixels leave the canvas as it is, so earlier frames show
        // through.
        if (i == transparent || sx < 0 || sx >= W) continue;
        if (i >= cmap->ColorCount) return false;
        d[sx * 4] = cmap->Colors[i].Red;
        d[sx * 4 + 1] = cmap->Colors[i].Green;
        d[sx * 4 + 2] = cmap->Colors[i].Blue;
        d[sx * 4 + 3] = 255;
      }
      return true;
    };
    if (!eachRow(g->Image.Interlace, fh, put)) return fail("invalid pixel data");
    frames++;
    transparent = -1;
    disposal = 0;
  }
  if (frames == 0) return fail("missing image data");
  // With one frame the pixels are emptied but W and H stay set, and frames goes back to 0, so the
  // caller knows there is nothing beyond the first frame.
  if (frames == 1) {
    frames = 0;
    pic.Pix = {};
  }
  return pic;
}

}  // namespace

// Input that is not a GIF87a or GIF89a file is not an error: it gives an empty Picture with frames
// 0.
base::Result<Picture> DecodeShown(std::string_view data, const SizeCheck& check, int& frames) {
  frames = 0;
  if (!(data.size() >= 6 && data.starts_with("GIF8") && (data[4] == '7' || data[4] == '9') && data[5] == 'a'))
    return Picture{};
  memIn in;
  in.p = reinterpret_cast<const uint8_t*>(data.data());
  in.n = data.size();
  return decodeGIFShown(in, check, frames);
}

// Dispatches on the 8-byte PNG signature, the 2-byte JPEG start marker, or a GIF87a or GIF89a
// header. The scratch vectors rows and row are created here, outside the decoders' setjmp, which
// keeps to the longjmp rule above.
base::Result<Picture> Decode(std::string_view data, const SizeCheck& check) {
  memIn in;
  in.p = reinterpret_cast<const uint8_t*>(data.data());
  in.n = data.size();
  std::optional<base::Error> sizeErr;
  if (data.starts_with("\x89PNG\r\n\x1a\n")) {
    Picture pic;
    std::vector<png_bytep> rows;
    if (decodePNG(in, check, pic, sizeErr, rows)) return pic;
    // A SizeCheck failure is returned as it is, without the "png: " prefix.
    if (sizeErr) return std::unexpected(*sizeErr);
    return base::Fail(std::string("png: ") + in.err);
  }
  if (data.starts_with("\xff\xd8")) {
    Picture pic;
    std::vector<uint8_t> row;
    if (decodeJPEG(in, check, pic, sizeErr, row)) return pic;
    if (sizeErr) return std::unexpected(*sizeErr);
    return base::Fail(std::string("jpeg: ") + in.err);
  }
  if (data.size() >= 6 && data.starts_with("GIF8") && (data[4] == '7' || data[4] == '9') && data[5] == 'a') {
    return decodeGIF(in, check);
  }
  return base::Fail("image: unknown format");
}

namespace {

// Appends each block libpng produces to the output string; flushing has nothing to do.
void pngWrite(png_structp png, png_bytep d, size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(d), n);
}
void pngFlush(png_structp) {}

// errs only collects pngError's sentence. stride is the number of bytes between rows, which
// differs from the width for 1-bit data.
bool encodePNG(std::string& out, memIn& errs, int w, int h, int color, const uint8_t* pix, size_t stride,
               int depth = 8, int level = -1) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errs, pngError, pngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  png_set_IHDR(png, info, w, h, depth, color, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (level >= 0) png_set_compression_level(png, level);
  png_write_info(png, info);
  // png_write_row takes a non-const pointer, although the rows are only read.
  for (int y = 0; y < h; y++) png_write_row(png, const_cast<uint8_t*>(pix + static_cast<size_t>(y) * stride));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

base::Result<std::string> EncodePNG(const Gray& g, int level) {
  if (g.W <= 0 || g.H <= 0) return base::Fail("png: invalid image size: " + std::to_string(g.W) + "x" + std::to_string(g.H));
  std::string out;
  memIn errs;
  // A black-and-white image (every prepared picture) is written one bit per
  // pixel: the same picture, an eighth of the pixel data to compress here and
  // to read back in the recogniser, which then has nothing to threshold.
  bool bilevel = std::all_of(g.Pix.begin(), g.Pix.end(), [](uint8_t v) { return v == 0 || v == 255; });
  if (bilevel) {
    // Eight pixels per byte, with the leftmost pixel in the high bit. For W=10 the stride is 2,
    // and x=9 sets bit 0x40 of the second byte. A value of 255 sets a bit, which a 1-bit gray PNG
    // shows as white.
    size_t stride = (static_cast<size_t>(g.W) + 7) / 8;
    std::vector<uint8_t> bits(stride * g.H, 0);
    for (int y = 0; y < g.H; y++) {
      const uint8_t* src = g.Pix.data() + static_cast<size_t>(y) * g.W;
      uint8_t* dst = bits.data() + static_cast<size_t>(y) * stride;
      for (int x = 0; x < g.W; x++)
        if (src[x]) dst[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    }
    if (!encodePNG(out, errs, g.W, g.H, PNG_COLOR_TYPE_GRAY, bits.data(), stride, 1, level))
      return base::Fail(std::string("png: ") + errs.err);
    return out;
  }
  // Any gray level other than 0 or 255 keeps the image at eight bits per pixel.
  if (!encodePNG(out, errs, g.W, g.H, PNG_COLOR_TYPE_GRAY, g.Pix.data(), g.W, 8, level)) return base::Fail(std::string("png: ") + errs.err);
  return out;
}

base::Result<std::string> EncodePNG(const Picture& p, int level) {
  if (p.W <= 0 || p.H <= 0) return base::Fail("png: invalid image size: " + std::to_string(p.W) + "x" + std::to_string(p.H));
  std::string out;
  memIn errs;
  bool ok;
  if (p.Channels == 1) {
    ok = encodePNG(out, errs, p.W, p.H, PNG_COLOR_TYPE_GRAY, p.Pix.data(), p.W, 8, level);
  } else {
    bool opaque = true;
    // Checks every fourth byte, starting at 3, which is the alpha of each pixel, and stops at the
    // first value below 255.
    for (size_t i = 3; i < p.Pix.size() && opaque; i += 4) opaque = p.Pix[i] == 255;
    if (opaque) {
      // An opaque picture is written without its alpha channel.
      std::vector<uint8_t> rgb(static_cast<size_t>(p.W) * p.H * 3);
      // Copies the R, G and B bytes of each pixel and drops its alpha.
      for (size_t i = 0, j = 0; i < p.Pix.size(); i += 4, j += 3) std::memcpy(&rgb[j], &p.Pix[i], 3);
      ok = encodePNG(out, errs, p.W, p.H, PNG_COLOR_TYPE_RGB, rgb.data(), static_cast<size_t>(p.W) * 3, 8, level);
    } else {
      ok = encodePNG(out, errs, p.W, p.H, PNG_COLOR_TYPE_RGB_ALPHA, p.Pix.data(), static_cast<size_t>(p.W) * 4, 8, level);
    }
  }
  if (!ok) return base::Fail(std::string("png: ") + errs.err);
  return out;
}

namespace {

// buf is allocated by jpeg_mem_dest. The caller frees it whether or not encoding succeeds, since
// the jump can leave it set. msg must hold at least 256 bytes.
bool encodeJPEG(const Picture& p, int quality, unsigned char*& buf, unsigned long& size, char* msg,
                std::vector<uint8_t>& row) {
  jpeg_compress_struct cinfo;
  jpegErr jerr;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&jerr.pub);
  jerr.pub.error_exit = jpegExit;
  jerr.pub.output_message = jpegQuiet;
  jerr.msg[0] = 0;
  if (setjmp(jerr.jb)) {
    std::snprintf(msg, 256, "%s", jerr.msg);
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = p.W;
  cinfo.image_height = p.H;
  // An RGBA picture is fed to libjpeg as three-channel RGB.
  cinfo.input_components = p.Channels == 1 ? 1 : 3;
  cinfo.in_color_space = p.Channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  row.resize(static_cast<size_t>(p.W) * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint8_t* src = p.Pix.data() + static_cast<size_t>(cinfo.next_scanline) * p.W * p.Channels;
    JSAMPROW r;
    if (p.Channels == 1) {
      r = const_cast<uint8_t*>(src);
    } else {
      for (int x = 0; x < p.W; x++) {
        // Both values are widened from 8 to 16 bits by multiplying by 0x101, so the product stays
        // below 2^32. Colour 200 at alpha 128 gives 51400 × 32896 / 65535 = 25801, and shifting
        // right by 8 gives 100.
        unsigned a = src[x * 4 + 3] * 0x101u;
        for (int c = 0; c < 3; c++) row[x * 3 + c] = static_cast<uint8_t>(((src[x * 4 + c] * 0x101u) * a / 0xffff) >> 8);
      }
      r = row.data();
    }
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

// Zero or negative sizes are refused before libjpeg is called. buf is freed on both the success
// and the failure path.
base::Result<std::string> EncodeJPEG(const Picture& p, int quality) {
  if (p.W <= 0 || p.H <= 0) return base::Fail("jpeg: image is too large to encode");
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  char msg[256] = {0};
  std::vector<uint8_t> row;
  bool ok = encodeJPEG(p, quality, buf, size, msg, row);
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(buf), size);
  std::free(buf);
  if (!ok) return base::Fail(std::string("jpeg: ") + msg);
  return out;
}

}  // namespace qvocr
