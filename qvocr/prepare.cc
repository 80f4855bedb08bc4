#include "qvocr/prepare.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "qvocr/reader.h"

namespace qvocr {

const base::Error ErrTooLarge = base::Error::Sentinel("qvocr: the image is larger than this reads");
const base::Error ErrNoCopy = base::Error::Sentinel("qvocr: no copy of this picture could be kept");

namespace {

// Go's image/color conversion: 16-bit components premultiplied by alpha.
inline void premul16(const uint8_t* px, uint32_t& r, uint32_t& g, uint32_t& b) {
  uint32_t a = px[3] * 0x101u;
  r = px[0] * 0x101u;
  g = px[1] * 0x101u;
  b = px[2] * 0x101u;
  if (a != 0xffff) {
    r = r * a / 0xffff;
    g = g * a / 0xffff;
    b = b * a / 0xffff;
  }
}

// The same over a white ground: a transparent part shows as a viewer shows it,
// so dark text on a transparent ground is not black on black.
inline void onWhite16(const uint8_t* px, uint32_t& r, uint32_t& g, uint32_t& b) {
  premul16(px, r, g, b);
  uint32_t clear = 0xffff - px[3] * 0x101u;
  r += clear;
  g += clear;
  b += clear;
}

// One channel per pixel from the premultiplied 16-bit colour; a gray picture
// is taken as it is.
template <class Channel>
Gray channelOf(const Picture& p, Channel channel) {
  Gray g;
  g.W = p.W;
  g.H = p.H;
  if (p.Channels == 1) {
    g.Pix = p.Pix;
    return g;
  }
  size_t n = static_cast<size_t>(p.W) * p.H;
  g.Pix.resize(n);
  for (size_t i = 0; i < n; i++) {
    uint32_t r, gg, b;
    onWhite16(&p.Pix[i * 4], r, gg, b);
    g.Pix[i] = channel(r, gg, b);
  }
  return g;
}

}  // namespace

Gray toGray(const Picture& p) {
  return channelOf(p, [](uint32_t r, uint32_t g, uint32_t b) {
    return static_cast<uint8_t>((19595 * r + 38470 * g + 7471 * b + (1u << 15)) >> 24);
  });
}

Gray toBlue(const Picture& p) {
  return channelOf(p, [](uint32_t, uint32_t, uint32_t b) { return static_cast<uint8_t>(b >> 8); });
}

int medianLevel(const Gray& g) {
  size_t hist[256] = {0};
  for (uint8_t v : g.Pix) hist[v]++;
  size_t half = g.Pix.size() / 2, run = 0;
  for (int v = 0; v < 256; v++) {
    run += hist[v];
    if (run >= half) return v;
  }
  return 255;
}

bool darkGround(const Gray& g) { return medianLevel(g) < 110; }

int groundThreshold(int ground) { return std::min(TurnBelow, ground - 24); }

void invert(Gray& g) {
  for (auto& v : g.Pix) v = static_cast<uint8_t>(255 - v);
}

int scaleFor(const Gray& g) {
  int k = std::max(g.W / 64, 1);
  std::vector<int> count(201, 0);
  int runs = 0;
  for (int x = 0; x < g.W && runs < 4096; x += k) {
    int run = 0;
    for (int y = 0; y < g.H; y++) {
      if (g.Pix[static_cast<size_t>(y) * g.W + x] < 128) {
        run++;
        continue;
      }
      if (run >= 1 && run <= 199) {
        count[run]++;
        runs++;
      }
      run = 0;
    }
  }
  if (runs < 8) return 1;
  int m = 1, seen = 0;
  bool found = false;
  for (int len = 1; len <= 200; len++) {
    seen += count[len];
    if (seen >= runs / 2) {
      m = len;
      found = true;
      break;
    }
  }
  if (!found) m = 1;
  if (6 * m >= 16) return 1;
  if (12 * m >= 16) return 2;
  return 3;
}

namespace {

// A dark run of one row, joined with the runs it touches in the row above.
struct darkRun {
  int y, x0, x1;
  int parent;
};

int rootOf(std::vector<darkRun>& runs, int i) {
  while (runs[i].parent != i) {
    runs[i].parent = runs[runs[i].parent].parent;
    i = runs[i].parent;
  }
  return i;
}

struct ground {
  Rect box{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
  int64_t area = 0;
};

}  // namespace

std::vector<Rect> turnLightText(Gray& g, int dark) {
  // Darker than dark is ground or ink; a coloured bubble with white text on it
  // (blue, green, purple) lies well below TurnBelow, the light gray of a
  // received message above.
  dark = std::clamp(dark, 1, 255);
  // A ground holds at least a line of text: smaller dark shapes are letters.
  constexpr int minHeight = 16, minWidth = 48;
  const int W = g.W, H = g.H;
  std::vector<darkRun> runs;
  size_t above = 0, aboveEnd = 0;
  for (int y = 0; y < H; y++) {
    const uint8_t* row = g.Pix.data() + static_cast<size_t>(y) * W;
    size_t rowStart = runs.size();
    for (int x = 0; x < W;) {
      if (row[x] >= dark) {
        x++;
        continue;
      }
      int x0 = x;
      while (x < W && row[x] < dark) x++;
      int me = static_cast<int>(runs.size());
      runs.push_back({y, x0, x, me});
      // Runs of the row above that share a column (4-connected).
      while (above < aboveEnd && runs[above].x1 <= x0) above++;
      for (size_t a = above; a < aboveEnd && runs[a].x0 < x; a++) {
        int ra = rootOf(runs, static_cast<int>(a)), rb = rootOf(runs, me);
        if (ra != rb) runs[std::max(ra, rb)].parent = std::min(ra, rb);
      }
    }
    above = rowStart;
    aboveEnd = runs.size();
  }
  // Each shape's bounds and area, by a dense number per shape.
  std::vector<int> id(runs.size(), -1), shapeOf(runs.size());
  std::vector<ground> grounds;
  for (int i = 0; i < static_cast<int>(runs.size()); i++) {
    const auto& r = runs[i];
    int root = rootOf(runs, i);
    if (id[root] < 0) {
      id[root] = static_cast<int>(grounds.size());
      grounds.emplace_back();
    }
    shapeOf[i] = id[root];
    auto& gr = grounds[id[root]];
    gr.box.MinX = std::min(gr.box.MinX, r.x0);
    gr.box.MaxX = std::max(gr.box.MaxX, r.x1);
    gr.box.MinY = std::min(gr.box.MinY, r.y);
    gr.box.MaxY = std::max(gr.box.MaxY, r.y + 1);
    gr.area += r.x1 - r.x0;
  }
  // Solid: a frame around a light panel, a letter or a rule is not a ground.
  auto solid = [&](const ground& gr) {
    const Rect b = gr.box;
    return b.Dy() >= minHeight && b.Dx() >= minWidth && gr.area * 2 >= static_cast<int64_t>(b.Dx()) * b.Dy();
  };
  std::vector<std::vector<int>> members(grounds.size());
  for (int i = 0; i < static_cast<int>(runs.size()); i++)
    if (solid(grounds[shapeOf[i]])) members[shapeOf[i]].push_back(i);
  std::vector<Rect> turned;
  // Each pixel of a ground's box: the ground itself, outside it (reached from
  // the box's edge without crossing it), a light box within it, or what else
  // it holds (its text); held until told apart.
  enum : uint8_t { held, own, outer, box, probe, inner };
  std::vector<uint8_t> where;
  std::vector<int> stack, hole;
  for (size_t k = 0; k < grounds.size(); k++) {
    const auto& gr = grounds[k];
    if (members[k].empty()) continue;
    const Rect b = gr.box;
    const int bw = b.Dx(), bh = b.Dy();
    where.assign(static_cast<size_t>(bw) * bh, held);
    for (int i : members[k]) {
      const auto& r = runs[i];
      std::fill_n(where.begin() + static_cast<ptrdiff_t>(r.y - b.MinY) * bw + (r.x0 - b.MinX), r.x1 - r.x0, own);
    }
    auto light = [&](int x, int y) { return g.Pix[static_cast<size_t>(b.MinY + y) * W + b.MinX + x] >= dark; };
    // Marks everything connected to (x, y) that is not the ground as to.
    auto fill = [&](int x0, int y0, uint8_t to) {
      auto push = [&](int x, int y) {
        size_t i = static_cast<size_t>(y) * bw + x;
        if (where[i] != held) return;
        where[i] = to;
        stack.push_back(static_cast<int>(i));
        if (to != outer) hole.push_back(static_cast<int>(i));
      };
      push(x0, y0);
      while (!stack.empty()) {
        int i = stack.back();
        stack.pop_back();
        int x = i % bw, y = i / bw;
        if (x > 0) push(x - 1, y);
        if (x + 1 < bw) push(x + 1, y);
        if (y > 0) push(x, y - 1);
        if (y + 1 < bh) push(x, y + 1);
      }
    };
    for (int x = 0; x < bw; x++) fill(x, 0, outer), fill(x, bh - 1, outer);
    for (int y = 0; y < bh; y++) fill(0, y, outer), fill(bw - 1, y, outer);
    // What the ground holds, one enclosed shape at a time. A light box (a
    // dialog over a dimmed page, a document page on a grey viewer, an input
    // field in a dark bar) is dark text on a light ground of its own, whatever
    // surrounds it: it stays as it is. Letters are smaller, or not solid.
    for (int y = 0; y < bh; y++)
      for (int x = 0; x < bw; x++) {
        if (where[static_cast<size_t>(y) * bw + x] != held) continue;
        hole.clear();
        fill(x, y, probe);
        Rect hb{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
        int64_t lit = 0;
        for (int i : hole) {
          int hx = i % bw, hy = i / bw;
          hb.MinX = std::min(hb.MinX, hx);
          hb.MaxX = std::max(hb.MaxX, hx + 1);
          hb.MinY = std::min(hb.MinY, hy);
          hb.MaxY = std::max(hb.MaxY, hy + 1);
          lit += light(hx, hy);
        }
        const int64_t n = static_cast<int64_t>(hole.size());
        const bool lightBox = hb.Dy() >= minHeight && hb.Dx() >= minWidth &&
                              n * 2 >= static_cast<int64_t>(hb.Dx()) * hb.Dy() && lit * 2 >= n;
        for (int i : hole) where[i] = lightBox ? box : inner;
      }
    int64_t text = 0, sum = 0, n = 0;
    int64_t levels[256] = {0};
    auto turns = [&](size_t i) { return where[i] == own || where[i] == inner; };
    for (int y = 0; y < bh; y++) {
      const uint8_t* row = g.Pix.data() + static_cast<size_t>(b.MinY + y) * W + b.MinX;
      for (int x = 0; x < bw; x++) {
        if (!turns(static_cast<size_t>(y) * bw + x)) continue;
        if (row[x] >= dark) {
          text++;
        } else {
          sum += row[x];
          n++;
          levels[row[x]]++;
        }
      }
    }
    // Light text takes a small share of its ground; a light panel inside a
    // dark frame takes more than the frame.
    if (text < 16 || text * 2 > gr.area) continue;
    // A ground is one fill: most of it lies near one level. Blurred dark
    // letters run together into a shape of every level from ink to page, with
    // their counters light inside it, and are not turned over.
    const int mode = static_cast<int>(std::max_element(levels, levels + dark) - levels);
    int64_t near = 0;
    for (int v = std::max(mode - 16, 0); v <= std::min(mode + 16, dark - 1); v++) near += levels[v];
    if (near * 2 < n) continue;
    // Turned over and stretched so that the ground becomes white.
    const int level = 255 - static_cast<int>(sum / std::max<int64_t>(n, 1));
    for (int y = 0; y < bh; y++) {
      uint8_t* row = g.Pix.data() + static_cast<size_t>(b.MinY + y) * W + b.MinX;
      for (int x = 0; x < bw; x++) {
        if (!turns(static_cast<size_t>(y) * bw + x)) continue;
        int v = 255 - row[x];
        row[x] = static_cast<uint8_t>(level <= 0 ? v : std::min(255, v * 250 / level));
      }
    }
    turned.push_back(b);
  }
  std::sort(turned.begin(), turned.end(),
            [](const Rect& a, const Rect& b) { return std::pair(a.MinY, a.MinX) < std::pair(b.MinY, b.MinX); });
  return turned;
}

// Linear between pixel centres, as an image tool enlarges: repeated pixels
// make stair-stepped strokes of small antialiased text, on which the
// recogniser reads an 8 as B and an @ as "id" where it reads them right on
// the picture as given.
Gray upscale(const Gray& g, int s) {
  Gray out;
  out.W = g.W * s;
  out.H = g.H * s;
  out.Pix.resize(static_cast<size_t>(out.W) * out.H);
  if (g.W == 0 || g.H == 0) return out;
  // Where output column or row i falls between source pixels lo and lo + 1,
  // with the weight of lo + 1 in 256ths.
  struct tap {
    int lo, hi, w;
  };
  auto taps = [s](int n) {
    std::vector<tap> t(static_cast<size_t>(n) * s);
    for (int i = 0; i < n * s; i++) {
      // Source position of the centre of output pixel i, in 256ths: (i + 0.5) / s - 0.5.
      int pos = ((2 * i + 1) * 256 - 256 * s) / (2 * s);
      if (pos < 0) pos = 0;
      int lo = std::min(pos / 256, n - 1);
      t[i] = {lo, std::min(lo + 1, n - 1), lo == n - 1 ? 0 : pos - lo * 256};
    }
    return t;
  };
  const auto tx = taps(g.W), ty = taps(g.H);
  // Source rows enlarged across, two kept at a time.
  std::vector<uint16_t> rowA(out.W), rowB(out.W);
  int haveA = -1, haveB = -1;
  auto across = [&](int y, std::vector<uint16_t>& row) {
    const uint8_t* src = g.Pix.data() + static_cast<size_t>(y) * g.W;
    for (int x = 0; x < out.W; x++)
      row[x] = static_cast<uint16_t>(src[tx[x].lo] * (256 - tx[x].w) + src[tx[x].hi] * tx[x].w);
  };
  for (int y = 0; y < out.H; y++) {
    const tap& t = ty[y];
    if (haveA != t.lo) {
      if (haveB == t.lo) {
        std::swap(rowA, rowB);
        std::swap(haveA, haveB);
      } else {
        across(t.lo, rowA);
        haveA = t.lo;
      }
    }
    if (haveB != t.hi) {
      across(t.hi, rowB);
      haveB = t.hi;
    }
    uint8_t* dst = out.Pix.data() + static_cast<size_t>(y) * out.W;
    for (int x = 0; x < out.W; x++)
      dst[x] = static_cast<uint8_t>((uint32_t(rowA[x]) * (256 - t.w) + uint32_t(rowB[x]) * t.w + 32768) >> 16);
  }
  return out;
}

double binarise(Gray& g) {
  if (g.W == 0 || g.H == 0) return 0;
  const int W = g.W, H = g.H, stride = W + 1;
  int64_t black = 0;
  std::vector<int64_t> sum, sq;
  for (int y0 = 0; y0 < H; y0 += 256) {
    int y1 = std::min(y0 + 256, H);
    int r0 = std::max(y0 - 15, 0), r1 = std::min(y1 + 15, H);
    int rows = r1 - r0;
    // Built from the image as it stands: the rows above this band are already
    // black and white.
    // Every entry is written below except the first row and column, which
    // are the zeros: no need to clear the whole table for each band.
    size_t need = static_cast<size_t>(rows + 1) * stride;
    if (sum.size() < need) {
      sum.resize(need);
      sq.resize(need);
    }
    std::fill_n(sum.begin(), stride, 0);
    std::fill_n(sq.begin(), stride, 0);
    for (int r = 0; r < rows; r++) {
      sum[static_cast<size_t>(r + 1) * stride] = 0;
      sq[static_cast<size_t>(r + 1) * stride] = 0;
    }
    for (int r = 0; r < rows; r++) {
      const uint8_t* px = g.Pix.data() + static_cast<size_t>(r0 + r) * W;
      int64_t rs = 0, rq = 0;
      int64_t* s = &sum[static_cast<size_t>(r + 1) * stride];
      int64_t* q = &sq[static_cast<size_t>(r + 1) * stride];
      const int64_t* sp = s - stride;
      const int64_t* qp = q - stride;
      for (int x = 0; x < W; x++) {
        int64_t v = px[x];
        rs += v;
        rq += v * v;
        s[x + 1] = sp[x + 1] + rs;
        q[x + 1] = qp[x + 1] + rq;
      }
    }
    for (int y = y0; y < y1; y++) {
      int wy0 = std::max(y - 15, 0) - r0, wy1 = std::min(y + 16, H) - r0;
      const int64_t* s0 = &sum[static_cast<size_t>(wy0) * stride];
      const int64_t* s1 = &sum[static_cast<size_t>(wy1) * stride];
      const int64_t* q0 = &sq[static_cast<size_t>(wy0) * stride];
      const int64_t* q1 = &sq[static_cast<size_t>(wy1) * stride];
      uint8_t* px = g.Pix.data() + static_cast<size_t>(y) * W;
      for (int x = 0; x < W; x++) {
        int wx0 = std::max(x - 15, 0), wx1 = std::min(x + 16, W);
        double n = static_cast<double>(static_cast<int64_t>(wx1 - wx0) * (wy1 - wy0));
        int64_t s = s1[wx1] - s1[wx0] - s0[wx1] + s0[wx0];
        int64_t q = q1[wx1] - q1[wx0] - q0[wx1] + q0[wx0];
        double mean = static_cast<double>(s) / n;
        double var = static_cast<double>(q) / n - mean * mean;
        if (var < 0) var = 0;
        // The deviation is twelve Newton steps from the variance; the
        // processor's square root differs from it by less than 0.0003 (a
        // variance near 0, where twelve steps fall short), which moves the
        // threshold by less than 0.0002. So the steps, twelve divisions in a
        // row and most of this loop's time, are taken only for a pixel that
        // close to the threshold.
        double t = mean * (1 + 0.2 * (std::sqrt(var) / 128 - 1));
        if (std::fabs(px[x] - t) < 0.01) {
          double dev = 0;
          if (var != 0) {
            dev = var;
            for (int i = 0; i < 12; i++) dev = (dev + var / dev) / 2;
          }
          t = mean * (1 + 0.2 * (dev / 128 - 1));
        }
        if (px[x] > t) {
          px[x] = 255;
        } else {
          px[x] = 0;
          black++;
        }
      }
    }
  }
  return static_cast<double>(black) / (static_cast<double>(W) * H);
}

Prepared::Band lineWithGaps(const Prepared& p, const Prepared::Band& line) {
  Prepared::Band out{0, p.Source.Dy()};
  for (const auto& r : p.Rows)
    if (r.Y1 <= line.Y0) out.Y0 = (r.Y1 + line.Y0) / 2;
  for (const auto& r : p.Rows)
    if (r.Y0 >= line.Y1) {
      out.Y1 = (line.Y1 + r.Y0) / 2;
      break;
    }
  return out;
}

std::vector<Prepared::Band> inkRows(const Gray& bin) {
  std::vector<Prepared::Band> bands;
  int start = -1;
  for (int y = 0; y <= bin.H; y++) {
    bool ink = false;
    if (y < bin.H) {
      const uint8_t* row = bin.Pix.data() + static_cast<size_t>(y) * bin.W;
      ink = std::memchr(row, 0, bin.W) != nullptr;
    }
    if (ink && start < 0) start = y;
    if (!ink && start >= 0) {
      bands.push_back({start, y});
      start = -1;
    }
  }
  return bands;
}

int scaleForRows(const std::vector<Prepared::Band>& rows) {
  // Rules and specks of a few rows are not lines of text.
  std::vector<int> h;
  for (const auto& b : rows)
    if (b.Y1 - b.Y0 >= 4) h.push_back(b.Y1 - b.Y0);
  if (h.size() < 1) return 3;
  std::nth_element(h.begin(), h.begin() + h.size() / 2, h.end());
  int m = h[h.size() / 2];
  if (m >= 12) return 1;
  if (m >= 7) return 2;
  return 3;
}

namespace {

base::Status sizeCheck(int64_t w, int64_t h) {
  if (w == 0 || h == 0) return base::Fail("qvocr: the image has no pixels");
  if (w * h > MaxPixels) return base::Fail(ErrTooLarge);
  return base::Ok();
}

base::Result<Prepared> preparePicture(base::Result<Picture> pic, int scale, bool blue);

}  // namespace

base::Result<Prepared> PrepareEye(std::string_view data, int scale, bool blue) {
  auto p = preparePicture(Decode(data, sizeCheck), scale, blue);
  // A picture turned over whole is handed over as given only within the light
  // grounds turned back (a document page on a viewer's dark ground): that is
  // where its text is read as the recogniser reads the picture itself.
  if (!p || blue || p->Scale != 1 || (p->Inverted && p->Turned.empty())) return p;
  // Decoded again rather than kept: the colour pixels are not held while the
  // picture is thresholded and measured.
  auto pic = Decode(data, sizeCheck);
  if (!pic || pic->Channels != 4) return p;
  uint8_t* px = pic->Pix.data();
  for (size_t i = 0, n = pic->Pix.size(); i + 3 < n; i += 4) {
    uint32_t r, g, b;
    onWhite16(px + i, r, g, b);
    px[i] = static_cast<uint8_t>(r >> 8);
    px[i + 1] = static_cast<uint8_t>(g >> 8);
    px[i + 2] = static_cast<uint8_t>(b >> 8);
    px[i + 3] = 255;
  }
  // A ground turned over on its own is handed over as turned; in a picture
  // turned over whole, everything but those grounds is.
  std::vector<bool> inTurned(static_cast<size_t>(pic->W) * pic->H, false);
  for (const auto& r : p->Turned)
    for (int y = r.MinY; y < r.MaxY; y++)
      std::fill_n(inTurned.begin() + static_cast<ptrdiff_t>(y) * pic->W + r.MinX, r.Dx(), true);
  for (size_t i = 0, n = inTurned.size(); i < n; i++)
    if (inTurned[i] != p->Inverted) {
      uint8_t* d = px + i * 4;
      d[0] = d[1] = d[2] = p->Image.Pix[i];
    }
  p->Given = std::move(*pic);
  return p;
}

std::vector<Prepared::Band> changedLines(const std::vector<Prepared::Band>& rows, const std::vector<bool>& changed) {
  const int H = static_cast<int>(changed.size());
  std::vector<Prepared::Band> out;
  auto add = [&](int y0, int y1) {
    y0 = std::max(y0, 0);
    y1 = std::min(y1, H);
    if (y0 >= y1) return;
    if (!out.empty() && y0 <= out.back().Y1) out.back().Y1 = std::max(out.back().Y1, y1);
    else out.push_back({y0, y1});
  };
  // A line reaches to the middle of the blank gaps on either side of it.
  auto top = [&](size_t i) { return i == 0 ? 0 : (rows[i - 1].Y1 + rows[i].Y0) / 2; };
  auto bottom = [&](size_t i) { return i + 1 == rows.size() ? H : (rows[i].Y1 + rows[i + 1].Y0) / 2; };
  size_t r = 0;
  for (int y = 0; y < H;) {
    if (!changed[y]) {
      y++;
      continue;
    }
    while (r < rows.size() && rows[r].Y1 <= y) r++;
    if (r == rows.size() || rows[r].Y0 > y) {
      // A changed row outside every line: between line r - 1 and line r.
      add(r >= 2 ? top(r - 2) : 0, r + 1 < rows.size() ? bottom(r + 1) : H);
      y++;
      continue;
    }
    // Line r is changed: read it with the line above and the line below.
    add(r >= 1 ? top(r - 1) : 0, r + 1 < rows.size() ? bottom(r + 1) : H);
    y = rows[r].Y1;
  }
  return out;
}

base::Result<Prepared> PrepareChanged(std::string_view data, std::string_view original, bool blue, int scale) {
  auto p = PrepareEye(data, scale, blue);
  if (!p) return p;
  auto a = Decode(data, sizeCheck);
  auto b = Decode(original, sizeCheck);
  if (!a || !b || a->W != b->W || a->H != b->H) return p;
  Gray ga = toGray(*a), gb = toGray(*b);
  a->Pix = {};
  b->Pix = {};
  // A painted box changes its rows by far more than a copy written again
  // (JPEG) changes any row.
  std::vector<bool> changed(ga.H, false);
  for (int y = 0; y < ga.H; y++) {
    const uint8_t* ra = ga.Pix.data() + static_cast<size_t>(y) * ga.W;
    const uint8_t* rb = gb.Pix.data() + static_cast<size_t>(y) * gb.W;
    int far = 0;
    for (int x = 0; x < ga.W && far < 4; x++) far += std::abs(ra[x] - rb[x]) > 96;
    changed[y] = far >= 4;
  }
  auto lines = changedLines(p->Rows, changed);
  int64_t rows = 0;
  for (const auto& l : lines) rows += l.Y1 - l.Y0;
  // Most of the picture changed: it is read whole.
  if (lines.empty() || rows * 2 > ga.H) return p;
  p->Within = std::move(lines);
  return p;
}

base::Result<std::optional<Prepared>> PrepareShown(std::string_view data) {
  int frames = 0;
  auto pic = DecodeShown(data, sizeCheck, frames);
  if (!pic) return std::unexpected(pic.error());
  if (frames == 0) return std::optional<Prepared>();
  auto p = preparePicture(std::move(pic), 0, false);
  if (!p) return std::unexpected(p.error());
  return std::optional<Prepared>(std::move(*p));
}

namespace {

base::Result<Prepared> preparePicture(base::Result<Picture> pic, int scale, bool blue) {
  if (!pic) return std::unexpected(pic.error());
  Prepared p;
  p.Image = blue ? toBlue(*pic) : toGray(*pic);
  p.Source = pic->Bounds();
  pic->Pix = {};
  // Light text on a dark ground is turned over, and within it each light
  // ground of dark text (a document page on a viewer's dark grey, a light
  // bubble of a dark chat) is turned back on its own, as a coloured bubble on a
  // light page is: what is dark after the whole is turned over is a ground
  // only when it is clearly darker than the turned main ground, so the page
  // does not run into a mid-grey viewer's ground.
  const int median = medianLevel(p.Image);
  int turnBelow = TurnBelow;
  if (median < 110) {
    invert(p.Image);
    p.Inverted = true;
    turnBelow = groundThreshold(255 - median);
  }
  p.Turned = turnLightText(p.Image, turnBelow);
  // The recogniser gets the gray picture: a local threshold of small
  // antialiased text (the counters of an 8 filled, thin strokes broken) lost
  // values the recogniser reads on the picture as it is. The threshold still
  // gives the ink share and the rows holding ink.
  {
    Gray bin = p.Image;
    p.Ink = binarise(bin);
    p.InkPixels = static_cast<int64_t>(std::count(bin.Pix.begin(), bin.Pix.end(), uint8_t{0}));
    p.Rows = inkRows(bin);
    p.RowInk.resize(bin.H);
    for (int y = 0; y < bin.H; y++) {
      const uint8_t* row = bin.Pix.data() + static_cast<size_t>(y) * bin.W;
      p.RowInk[y] = static_cast<int>(std::count(row, row + bin.W, uint8_t{0}));
    }
    p.LineInk.resize(p.Rows.size());
    for (size_t i = 0; i < p.Rows.size(); i++) {
      const auto& b = p.Rows[i];
      if (b.Y1 - b.Y0 > Prepared::LineRowsMost) continue;
      auto& cols = p.LineInk[i];
      cols.assign(bin.W, 0);
      for (int y = b.Y0; y < b.Y1; y++) {
        const uint8_t* row = bin.Pix.data() + static_cast<size_t>(y) * bin.W;
        for (int x = 0; x < bin.W; x++) cols[x] += row[x] == 0;
      }
    }
  }
  if (scale <= 0) {
    const int chosen = std::min(scaleFor(p.Image), scaleForRows(p.Rows));
    scale = scale == OtherScale ? (chosen == 1 ? 2 : chosen - 1) : chosen;
  }
  if (scale > 3) scale = 3;
  // The enlarged picture stays within the size limit of a source picture.
  int64_t px = static_cast<int64_t>(p.Image.W) * p.Image.H;
  while (scale > 1 && px * scale * scale > MaxPixels) scale--;
  if (scale > 1) {
    p.Image = upscale(p.Image, scale);
    p.Scale = scale;
  }
  return p;
}

}  // namespace

Rect Prepared::original(const Rect& r) const {
  int s = Scale <= 0 ? 1 : Scale;
  auto floorDiv = [](int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
  auto ceilDiv = [&](int a, int b) { return -floorDiv(-a, b); };
  Rect o{floorDiv(r.MinX, s), floorDiv(r.MinY, s), ceilDiv(r.MaxX, s), ceilDiv(r.MaxY, s)};
  o.MinX += Source.MinX - 3;
  o.MaxX += Source.MinX + 3;
  o.MinY += Source.MinY - 1;
  o.MaxY += Source.MinY + 1;
  return o.Canon().Intersect(Source);
}

bool place(const Prepared& p, const rawWord& w, Word& out) {
  auto text = base::TrimSpace(w.Text);
  if (text.empty() || w.Rect.Dx() <= 0 || w.Rect.Dy() <= 0) return false;
  Rect r = p.original(w.Rect);
  if (r.Empty()) return false;
  out.Text = std::string(text);
  out.Rect = r;
  return true;
}

namespace {

// A word's repair keeps its byte length, so the starts stay true.
std::string repairedWord(const std::string& w) {
  if (w.empty()) return w;
  std::string r = Repair(w);
  if (r == w) return w;
  size_t pos = 0;
  while (pos <= r.size()) {
    size_t nl = r.find('\n', pos);
    if (nl == std::string::npos) nl = r.size();
    std::string_view line(r.data() + pos, nl - pos);
    if (line.size() == w.size() && line != w) return std::string(line);
    pos = nl + 1;
  }
  return w;
}

}  // namespace

Line Join(const std::vector<Word>& words) {
  Line l;
  for (const auto& w : words) {
    std::string t = repairedWord(std::string(base::TrimSpace(w.Text)));
    if (t.empty()) continue;
    if (!l.Text.empty()) l.Text += ' ';
    l.Starts.push_back(static_cast<int>(l.Text.size()));
    l.Words.push_back({t, w.Rect});
    l.Text += t;
  }
  return l;
}

bool Line::Touching(size_t i, int start, int end) const {
  if (i >= Words.size()) return false;
  int ws = Starts[i], we = ws + static_cast<int>(Words[i].Text.size());
  return ws < end && start < we;
}

Picture shrink(const Picture& p, int limit) {
  if (p.W <= limit && p.H <= limit) return p;
  int nw, nh;
  if (p.H <= p.W) {
    nw = limit;
    nh = static_cast<int>(static_cast<int64_t>(p.H) * limit / p.W);
  } else {
    nh = limit;
    nw = static_cast<int>(static_cast<int64_t>(p.W) * limit / p.H);
  }
  nw = std::max(nw, 1);
  nh = std::max(nh, 1);
  // Eight-bit premultiplied RGBA of the source.
  auto at = [&](int x, int y, uint32_t& r, uint32_t& g, uint32_t& b) {
    size_t i = static_cast<size_t>(y) * p.W + x;
    if (p.Channels == 1) {
      r = g = b = p.Pix[i];
      return;
    }
    premul16(&p.Pix[i * 4], r, g, b);
    r >>= 8;
    g >>= 8;
    b >>= 8;
  };
  Picture out;
  out.W = nw;
  out.H = nh;
  out.Channels = 4;
  out.Pix.resize(static_cast<size_t>(nw) * nh * 4);
  for (int y = 0; y < nh; y++) {
    int sy0 = static_cast<int>(static_cast<int64_t>(y) * p.H / nh);
    int sy1 = std::max(static_cast<int>(static_cast<int64_t>(y + 1) * p.H / nh), sy0 + 1);
    for (int x = 0; x < nw; x++) {
      int sx0 = static_cast<int>(static_cast<int64_t>(x) * p.W / nw);
      int sx1 = std::max(static_cast<int>(static_cast<int64_t>(x + 1) * p.W / nw), sx0 + 1);
      uint64_t rs = 0, gs = 0, bs = 0, n = 0;
      for (int sy = sy0; sy < sy1; sy++)
        for (int sx = sx0; sx < sx1; sx++) {
          uint32_t r, g, b;
          at(sx, sy, r, g, b);
          rs += r;
          gs += g;
          bs += b;
          n++;
        }
      uint8_t* d = &out.Pix[(static_cast<size_t>(y) * nw + x) * 4];
      d[0] = static_cast<uint8_t>(rs / n);
      d[1] = static_cast<uint8_t>(gs / n);
      d[2] = static_cast<uint8_t>(bs / n);
      d[3] = 255;
    }
  }
  return out;
}

base::Result<std::string> Thumb(std::string_view data) {
  auto pic = Decode(data, [](int64_t w, int64_t h) -> base::Status {
    if (w == 0 || h == 0 || w * h > MaxPixels) return base::Fail(ErrNoCopy);
    return base::Ok();
  });
  if (!pic) return std::unexpected(pic.error());
  auto jpg = EncodeJPEG(shrink(*pic, 1280), 72);
  if (!jpg) return jpg;
  if (jpg->size() <= 524288) return jpg;
  jpg = EncodeJPEG(shrink(*pic, 640), 72);
  if (!jpg) return jpg;
  if (jpg->size() > 524288) return base::Fail(ErrNoCopy);
  return jpg;
}

}  // namespace qvocr
