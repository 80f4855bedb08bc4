#include "qvocr/prepare.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>

#include "qvocr/testutil.h"

namespace qvocr {
namespace {

using test::fixture;
using test::gray;
using test::png;

TEST(Gray, LumaOverWhite) {
  struct Case {
    uint8_t r, g, b, a, want, blue;
  } cases[] = {
      {255, 255, 255, 255, 255, 255},
      {0, 0, 0, 255, 0, 0},
      {255, 0, 0, 255, 76, 0},
      {0, 255, 0, 255, 150, 0},
      {0, 0, 255, 255, 29, 255},
      {200, 100, 50, 255, 124, 50},
      // Over a white ground, as a viewer shows a transparent picture: dark
      // text on a transparent ground stays dark on light.
      {255, 255, 255, 0, 255, 255},
      {0, 0, 0, 0, 255, 255},
      {255, 255, 255, 128, 255, 255},
      {0, 0, 0, 128, 127, 127},
      {0, 0, 0, 255, 0, 0},
  };
  for (const auto& c : cases) {
    Picture p;
    p.W = 1;
    p.H = 1;
    p.Channels = 4;
    p.Pix = {c.r, c.g, c.b, c.a};
    EXPECT_EQ(toGray(p).Pix[0], c.want) << int(c.r) << "," << int(c.g) << "," << int(c.b) << "," << int(c.a);
    EXPECT_EQ(toBlue(p).Pix[0], c.blue);
  }
}

TEST(Prepare, DarkGroundAtMedian109NotAt110) {
  for (auto [level, dark] : {std::pair{109, true}, {110, false}}) {
    // Half the pixels at the level, half white: the median is the level.
    Gray g = gray(10, 10, 255);
    for (int i = 0; i < 50; i++) g.Pix[i] = static_cast<uint8_t>(level);
    EXPECT_EQ(darkGround(g), dark) << level;
  }
  auto p = Prepare(png(gray(40, 40, 30)));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Inverted);
}

// Vertical dark runs of the given length down every sampled column.
Gray stripes(int run, int count) {
  Gray g = gray(64, count * (run + 3) + 2, 255);
  for (int i = 0; i < count; i++)
    for (int y = 0; y < run; y++)
      for (int x = 0; x < 64; x++) g.Pix[(1 + i * (run + 3) + y) * 64 + x] = 0;
  return g;
}

TEST(Prepare, ScaleFromMedianRun) {
  struct Case {
    int run, count, want;
  } cases[] = {
      {1, 4, 3},
      {2, 4, 2},
      {3, 4, 1},
      {9, 4, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(scaleFor(stripes(c.run, c.count)), c.want) << c.run << "x" << c.count;
  // Fewer than 8 runs: a 7-pixel-wide picture has 7 sampled columns of one run.
  Gray few = gray(7, 5, 255);
  for (int x = 0; x < 7; x++) few.Pix[2 * 7 + x] = 0;
  EXPECT_EQ(scaleFor(few), 1);
  // A run still open at the bottom is not counted.
  Gray open = gray(64, 4, 255);
  for (int x = 0; x < 64; x++) open.Pix[3 * 64 + x] = 0;
  EXPECT_EQ(scaleFor(open), 1);
}

TEST(Prepare, ScaleFromLineHeight) {
  auto bands = [](std::vector<int> heights) {
    std::vector<Prepared::Band> out;
    int y = 0;
    for (int h : heights) {
      out.push_back({y, y + h});
      y += h + 5;
    }
    return out;
  };
  struct Case {
    std::string name;
    std::vector<int> heights;
    int want;
  } cases[] = {
      {"16 px text", {14, 15, 15, 16, 11}, 1},
      {"12 px text", {12, 12, 13, 9}, 1},
      {"9 px text", {8, 9, 8, 11}, 2},
      {"tiny text", {5, 6, 5}, 3},
      // Rules and specks of fewer than 4 rows are not lines.
      {"16 px text and rules", {1, 1, 2, 1, 15, 15, 16}, 1},
      {"nothing", {}, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(scaleForRows(bands(c.heights)), c.want) << c.name;

  Gray g = gray(8, 12, 255);
  for (int y : {2, 3, 4, 9}) g.Pix[y * 8 + 5] = 0;
  EXPECT_EQ(inkRows(g), (std::vector<Prepared::Band>{{2, 5}, {9, 10}}));
}

TEST(Prepare, LooksLikeText) {
  struct Case {
    double ink;
    int64_t pixels;
    bool want;
  } cases[] = {
      {0.01, 20000, true},
      {0.28, 1000000, false},
      {0.0002, 100, true},   // a 4K picture holding one line
      {0.0002, 63, false},   // a few specks
      {0.0001, 64, true},
      {0, 0, false},
  };
  for (const auto& c : cases) {
    Prepared p;
    p.Ink = c.ink;
    p.InkPixels = c.pixels;
    EXPECT_EQ(p.LooksLikeText(), c.want) << c.ink << " " << c.pixels;
  }
}

// A white page with one shape drawn on it: a ground at level 110 (a coloured
// bubble in gray) holding a light "letter" is turned over on its own; shapes
// that are not such a ground are left as they are.
TEST(Prepare, LightTextOnItsOwnGroundTurned) {
  auto fill = [](Gray& g, Rect r, uint8_t v) {
    for (int y = r.MinY; y < r.MaxY; y++)
      for (int x = r.MinX; x < r.MaxX; x++) g.Pix[static_cast<size_t>(y) * g.W + x] = v;
  };
  const Rect ground{20, 20, 180, 60};
  const Rect letter{40, 30, 50, 50};
  struct Case {
    std::string name;
    std::function<void(Gray&)> draw;
    bool turned;
    Rect kept{};  // within a turned ground, left as it was
  } cases[] = {
      {"white text on a bubble", [&](Gray& g) { fill(g, ground, 110), fill(g, letter, 255); }, true},
      // The light text may reach the ground's edge and still lie inside it.
      {"text on a bubble with a cut corner",
       [&](Gray& g) { fill(g, ground, 110), fill(g, {20, 20, 24, 24}, 255), fill(g, letter, 250); }, true},
      {"a painted box: no text in it", [&](Gray& g) { fill(g, ground, 0); }, false},
      {"a dark frame round a light panel of dark text",
       [&](Gray& g) { fill(g, ground, 40), fill(g, {24, 24, 176, 56}, 255), fill(g, letter, 0); }, false},
      {"a light ground: dark text on light gray",
       [&](Gray& g) { fill(g, ground, 230), fill(g, letter, 0); }, false},
      // A light box is dark text on a light ground of its own, whatever
      // surrounds it: a dialog over a dimmed page, a document page on a mid-grey
      // viewer (also when it runs off the picture's edge).
      {"a light box of dark text on a mid-grey ground",
       [&](Gray& g) { fill(g, ground, 128), fill(g, {30, 24, 170, 56}, 255), fill(g, letter, 20); }, false},
      {"a light page running off the picture, on a mid-grey ground",
       [&](Gray& g) { fill(g, {0, 0, 200, 80}, 128), fill(g, {60, 10, 140, 80}, 255), fill(g, {70, 30, 80, 50}, 20); },
       false},
      {"a dark bar holding white text and a light input box",
       [&](Gray& g) {
         fill(g, ground, 40), fill(g, letter, 255), fill(g, {110, 24, 170, 56}, 250), fill(g, {120, 30, 130, 50}, 0);
       },
       true, {110, 24, 170, 56}},
      {"a letter, too small for a ground", [&](Gray& g) { fill(g, {20, 20, 60, 34}, 0), fill(g, {30, 24, 34, 28}, 255); }, false},
      // Blurred dark digits run together: every level from ink to page, with
      // the light counters of the 0s inside.
      {"blurred letters run together",
       [&](Gray& g) {
         for (int x = ground.MinX; x < ground.MaxX; x++) fill(g, {x, ground.MinY, x + 1, ground.MaxY}, 30 + x % 9 * 20);
         fill(g, letter, 255), fill(g, {80, 30, 90, 50}, 255);
       },
       false},
  };
  for (const auto& c : cases) {
    Gray g = gray(200, 80, 255);
    c.draw(g);
    Gray before = g;
    auto turned = turnLightText(g);
    if (!c.turned) {
      EXPECT_TRUE(turned.empty()) << c.name;
      EXPECT_EQ(g.Pix, before.Pix) << c.name;
      continue;
    }
    ASSERT_EQ(turned, std::vector<Rect>{ground}) << c.name;
    auto at = [&](int x, int y) { return g.Pix[static_cast<size_t>(y) * g.W + x]; };
    EXPECT_LE(at(45, 40), 10) << c.name << ": the text is dark";
    EXPECT_GE(at(100, 40), 245) << c.name << ": the ground is light";
    EXPECT_EQ(at(10, 10), 255) << c.name << ": the page around it is untouched";
    for (int y = c.kept.MinY; y < c.kept.MaxY; y++)
      for (int x = c.kept.MinX; x < c.kept.MaxX; x++)
        ASSERT_EQ(at(x, y), before.Pix[static_cast<size_t>(y) * g.W + x]) << c.name << ": the light box is kept";
  }
  // The whole preparation hands the turned ground over as turned, and the
  // rest of the picture as given: white text on a blue bubble.
  Picture c;
  c.W = 200;
  c.H = 80;
  c.Channels = 4;
  c.Pix.assign(200 * 80 * 4, 255);
  for (int y = ground.MinY; y < ground.MaxY; y++)
    for (int x = ground.MinX; x < ground.MaxX; x++) {
      if (letter.MinX <= x && x < letter.MaxX && letter.MinY <= y && y < letter.MaxY) continue;
      uint8_t* d = &c.Pix[(static_cast<size_t>(y) * 200 + x) * 4];
      d[0] = 10, d[1] = 132, d[2] = 255;
    }
  auto p = Prepare(*EncodePNG(c));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Inverted);
  ASSERT_EQ(p->Turned, std::vector<Rect>{ground});
  ASSERT_EQ(p->Given.W, 200);
  EXPECT_LE(p->Given.Pix[(40 * 200 + 45) * 4], 10);
  EXPECT_GE(p->Given.Pix[(40 * 200 + 100) * 4], 245);
  EXPECT_EQ(p->Given.Pix[(10 * 200 + 10) * 4], 255);
}

// A light page of dark text on a dark ground that takes most of the picture (a
// document in a PDF viewer, a light bubble in a dark chat): the picture is
// turned over as a whole, and the page turned back on its own, so its text is
// dark on light, whatever the ground's grey; the page is handed over as given.
TEST(Prepare, LightPageOnADarkGroundTurnedBack) {
  const Rect page{60, 20, 200, 100};
  const Rect letter{80, 40, 90, 60}, label{10, 5, 40, 12};
  struct Case {
    uint8_t ground, page;
  } cases[] = {{85, 255}, {85, 230}, {100, 238}, {30, 255}, {60, 200}};
  for (const auto& c : cases) {
    Picture pic;
    pic.W = 260;
    pic.H = 120;
    pic.Channels = 4;
    pic.Pix.assign(static_cast<size_t>(pic.W) * pic.H * 4, 255);
    auto fill = [&](Rect r, uint8_t v) {
      for (int y = r.MinY; y < r.MaxY; y++)
        for (int x = r.MinX; x < r.MaxX; x++) {
          uint8_t* d = &pic.Pix[(static_cast<size_t>(y) * pic.W + x) * 4];
          d[0] = d[1] = d[2] = v;
        }
    };
    fill(pic.Bounds(), c.ground);
    fill(label, 240);  // light text on the ground, a toolbar's file name
    fill(page, c.page);
    fill(letter, 30);
    const std::string name = std::to_string(c.ground) + " " + std::to_string(c.page);
    auto p = Prepare(*EncodePNG(pic));
    ASSERT_TRUE(p) << name;
    EXPECT_TRUE(p->Inverted) << name;
    ASSERT_EQ(p->Turned, std::vector<Rect>{page}) << name;
    auto at = [&](int x, int y) { return p->Image.Pix[static_cast<size_t>(y) * p->Image.W + x]; };
    EXPECT_LE(at(85, 50), 40) << name << ": the page's text is dark";
    EXPECT_GE(at(150, 50), 245) << name << ": the page is light";
    EXPECT_LE(at(20, 8), 20) << name << ": the ground's text is dark";
    EXPECT_GE(at(5, 110), 150) << name << ": the ground is light";
    ASSERT_EQ(p->Given.W, pic.W) << name;
    auto given = [&](int x, int y) { return p->Given.Pix[(static_cast<size_t>(y) * pic.W + x) * 4]; };
    EXPECT_EQ(given(85, 50), 30) << name << ": the page as given";
    EXPECT_EQ(given(150, 50), c.page) << name;
    EXPECT_EQ(given(5, 110), at(5, 110)) << name << ": the ground as turned";
  }
}

// The lines a painted copy is read again on: each changed line of text with
// the line above and below, reaching to the middle of the gaps around them.
TEST(Prepare, ChangedLines) {
  // Lines of 16 rows every 30 rows: 10-26, 40-56, 70-86, 100-116, 130-146.
  std::vector<Prepared::Band> rows;
  for (int y = 10; y + 16 <= 150; y += 30) rows.push_back({y, y + 16});
  auto mark = [](std::initializer_list<std::pair<int, int>> spans) {
    std::vector<bool> c(160, false);
    for (auto [a, b] : spans)
      for (int y = a; y < b; y++) c[y] = true;
    return c;
  };
  struct Case {
    std::string name;
    std::vector<bool> changed;
    std::vector<Prepared::Band> want;
  } cases[] = {
      {"nothing changed", mark({}), {}},
      {"the middle line", mark({{72, 80}}), {{33, 123}}},
      {"the first line", mark({{12, 14}}), {{0, 63}}},
      {"the last line", mark({{140, 146}}), {{93, 160}}},
      {"two lines apart merge", mark({{42, 44}, {102, 104}}), {{0, 160}}},
      {"a changed gap between two lines", mark({{60, 64}}), {{0, 123}}},
  };
  for (const auto& c : cases) EXPECT_EQ(changedLines(rows, c.changed), c.want) << c.name;
}

// A copy painted on one line is read again on that line and its neighbours
// only; a copy that differs in size, or nearly everywhere, is read whole.
TEST(Prepare, PaintedCopyReadWhereItChanged) {
  auto original = fixture("renderings/page-light.png");
  ASSERT_FALSE(original.empty());
  auto pic = Decode(original, [](int64_t, int64_t) { return base::Ok(); });
  ASSERT_TRUE(pic);
  auto p0 = Prepare(original);
  ASSERT_TRUE(p0);
  ASSERT_GE(p0->Rows.size(), 3u);
  const auto line = p0->Rows[p0->Rows.size() / 2];
  auto paint = [&](int y0, int y1) {
    Picture c = *pic;
    for (int y = y0; y < y1; y++)
      for (int x = 0; x < c.W / 2; x++)
        for (int k = 0; k < c.Channels; k++) {
          auto& v = c.Pix[(static_cast<size_t>(y) * c.W + x) * c.Channels + k];
          v = (k == 3) ? 255 : 0;
        }
    return *EncodePNG(c);
  };
  auto one = PrepareChanged(paint(line.Y0, line.Y1), original, false);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->Within.size(), 1u);
  EXPECT_LE(one->Within[0].Y0, line.Y0);
  EXPECT_GE(one->Within[0].Y1, line.Y1);
  EXPECT_LT(one->Within[0].Y1 - one->Within[0].Y0, pic->H / 2);
  auto same = PrepareChanged(original, original, true);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->Within.empty());
  auto most = PrepareChanged(paint(0, pic->H), original, false);
  ASSERT_TRUE(most);
  EXPECT_TRUE(most->Within.empty());
  Gray small = gray(40, 20, 255);
  auto other = PrepareChanged(original, png(small), false);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->Within.empty());
}

TEST(Encode, GrayRoundTrips) {
  // Black and white goes out one bit per pixel; other levels eight.
  for (auto levels : {std::vector<uint8_t>{0, 255}, std::vector<uint8_t>{0, 128, 255}}) {
    Gray g = gray(13, 3, 255);
    for (size_t i = 0; i < g.Pix.size(); i++) g.Pix[i] = levels[i * 7 % levels.size()];
    auto png = EncodePNG(g);
    ASSERT_TRUE(png);
    EXPECT_EQ(static_cast<uint8_t>((*png)[24]), levels.size() == 2 ? 1 : 8);  // IHDR bit depth
    auto back = Decode(*png, [](int64_t, int64_t) { return base::Ok(); });
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Channels, 1);
    EXPECT_EQ(back->Pix, g.Pix);
  }
}

// Enlarging keeps each source pixel's value at its centre and flat ground
// exact, and ramps between neighbours rather than repeating them: a stair-
// stepped edge is what the recogniser misreads on small text.
TEST(Prepare, UpscaleIsLinearBetweenPixelCentres) {
  Gray g = gray(3, 2, 0);
  g.Pix = {255, 255, 0,  //
           255, 255, 0};
  for (int s : {2, 3}) {
    Gray u = upscale(g, s);
    ASSERT_EQ(u.W, 3 * s);
    ASSERT_EQ(u.H, 2 * s);
    for (int y = 0; y < u.H; y++) {
      const uint8_t* row = u.Pix.data() + y * u.W;
      EXPECT_EQ(row[0], 255) << s;
      EXPECT_EQ(row[u.W - 1], 0) << s;
      // Every row alike, as the source rows are.
      EXPECT_TRUE(std::equal(row, row + u.W, u.Pix.data())) << s;
    }
    // Centre of source pixel 1 exact; from there to pixel 2's centre a ramp
    // strictly down through grays, not a step.
    const int c1 = s + s / 2, c2 = 2 * s + s / 2;
    if (s == 3) {
      EXPECT_EQ(u.Pix[c1], 255);
    }
    int grays = 0;
    for (int x = c1; x < c2; x++) {
      EXPECT_GT(u.Pix[x], u.Pix[x + 1]) << s << " at " << x;
      grays += u.Pix[x + 1] > 0 && u.Pix[x + 1] < 255;
    }
    EXPECT_GE(grays, s - 1) << s;
  }
}

TEST(Prepare, Binarise) {
  Gray white = gray(50, 40, 255);
  EXPECT_EQ(binarise(white), 0);
  EXPECT_TRUE(std::all_of(white.Pix.begin(), white.Pix.end(), [](uint8_t v) { return v == 255; }));
  Gray empty;
  EXPECT_EQ(binarise(empty), 0);

  // A dark bar on a light ground: the bar turns black, the ground white, also
  // across the 256-row band boundary.
  Gray bar = gray(40, 600, 230);
  for (int y = 240; y < 280; y++)
    for (int x = 10; x < 14; x++) bar.Pix[y * 40 + x] = 20;
  double ink = binarise(bar);
  EXPECT_NEAR(ink, 40.0 * 4 / (40 * 600), 1e-9);
  EXPECT_EQ(bar.Pix[255 * 40 + 12], 0);
  EXPECT_EQ(bar.Pix[256 * 40 + 12], 0);
  EXPECT_EQ(bar.Pix[256 * 40 + 30], 255);
  EXPECT_EQ(bar.Pix[500 * 40 + 12], 255);
}

// The threshold as the twelve Newton steps give it for every pixel, the
// windows summed directly, band by band as binarise works (the rows above a
// band already black and white).
double binariseBySteps(Gray& g) {
  const int W = g.W, H = g.H;
  int64_t black = 0;
  for (int y0 = 0; y0 < H; y0 += 256) {
    const Gray before = g;
    for (int y = y0; y < std::min(y0 + 256, H); y++)
      for (int x = 0; x < W; x++) {
        int64_t s = 0, q = 0;
        const int wx0 = std::max(x - 15, 0), wx1 = std::min(x + 16, W);
        const int wy0 = std::max(y - 15, 0), wy1 = std::min(y + 16, H);
        for (int v = wy0; v < wy1; v++)
          for (int u = wx0; u < wx1; u++) {
            int64_t p = before.Pix[static_cast<size_t>(v) * W + u];
            s += p;
            q += p * p;
          }
        double n = static_cast<double>((wx1 - wx0) * (wy1 - wy0));
        double mean = static_cast<double>(s) / n, var = static_cast<double>(q) / n - mean * mean;
        if (var < 0) var = 0;
        double dev = 0;
        if (var != 0) {
          dev = var;
          for (int i = 0; i < 12; i++) dev = (dev + var / dev) / 2;
        }
        uint8_t& px = g.Pix[static_cast<size_t>(y) * W + x];
        px = px > mean * (1 + 0.2 * (dev / 128 - 1)) ? 255 : 0;
        black += px == 0;
      }
  }
  return static_cast<double>(black) / (static_cast<double>(W) * H);
}

// The threshold taken the quick way decides every pixel as the Newton steps
// do: on screenshots, and on near-flat grounds whose variance is tiny.
TEST(Prepare, BinariseDecidesAsTheNewtonSteps) {
  std::vector<std::pair<std::string, Gray>> pictures;
  for (const char* f : {"values-light.png", "values-dark.png", "tckn-letter.png", "renderings/crop-dejavu-12-blue.png"}) {
    auto pic = Decode(fixture(f), [](int64_t, int64_t) { return base::Ok(); });
    ASSERT_TRUE(pic) << f;
    pictures.emplace_back(f, toGray(*pic));
  }
  std::mt19937 rng(7);
  Gray flat = gray(300, 300, 0);
  for (int y = 0; y < 300; y++)
    for (int x = 0; x < 300; x++)
      flat.Pix[static_cast<size_t>(y) * 300 + x] = static_cast<uint8_t>(180 + x / 60 + (rng() % 7 == 0 ? 1 : 0));
  pictures.emplace_back("near-flat ground", flat);
  for (auto& [name, g] : pictures) {
    Gray quick = g, steps = g;
    double a = binarise(quick), b = binariseBySteps(steps);
    EXPECT_EQ(a, b) << name;
    EXPECT_TRUE(quick.Pix == steps.Pix) << name;
  }
}

// A GIF whose one frame is 0 x 0 pixels.
const char zeroFrame[] =
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff"
    "\x2c\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x02\x44\x01\x00\x3b";

TEST(Prepare, SizeLimitsAndErrors) {
  Gray at = gray(4096, 4096, 255);
  auto ok = Prepare(png(at));
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_FALSE(ok->LooksLikeText());
  auto big = Prepare(fixture("large.png"));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrTooLarge));

  struct Case {
    std::string name, data, want;
  } cases[] = {
      {"bmp", fixture("tiny.bmp"), "image: unknown format"},
      {"empty", "", "image: unknown format"},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image: unknown format"},
      {"truncated png", fixture("values-light.png").substr(0, 200), "png: "},
      {"truncated header", fixture("values-light.png").substr(0, 20), "png: "},
      {"bad jpeg", std::string("\xff\xd8\xff\xe0garbage"), "jpeg: "},
      {"bad gif", std::string("GIF89a\x01"), "gif: "},
      // A GIF frame of 0 x 0 pixels.
      {"no pixels", std::string(zeroFrame, sizeof zeroFrame - 1), "qvocr: the image has no pixels"},
  };
  for (const auto& c : cases) {
    auto p = Prepare(c.data);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().What().substr(0, c.want.size()), c.want) << c.name << ": " << p.error().What();
  }
}

// Peak resident memory of a child that runs fn, beyond that of a child that
// does nothing, in bytes; -1 when fn did not succeed.
[[maybe_unused]] int64_t peakOf(const std::function<bool()>& fn) {
  auto peak = [](const std::function<bool()>& f) -> int64_t {
    pid_t pid = fork();
    if (pid == 0) _exit(f() ? 0 : 1);
    int status = 0;
    struct rusage ru {};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return int64_t{ru.ru_maxrss} * 1024;
  };
  int64_t idle = peak([] { return true; }), busy = peak(fn);
  return busy < 0 ? -1 : busy - idle;
}

TEST(Prepare, LargePictureOfSmallTextStaysInBounds) {
  // 4096 x 4096 colour pixels of lines 3 rows high with 1-pixel strokes: text
  // small enough to be enlarged three times over.
  Picture pic;
  pic.W = pic.H = 4096;
  pic.Channels = 4;
  pic.Pix.assign(size_t{4096} * 4096 * 4, 255);
  for (int y = 4; y + 3 < 4096; y += 7)
    for (int x = 0; x < 4096; x += 3)
      for (int c = 0; c < 3; c++) pic.Pix[(size_t(y + 1) * 4096 + x) * 4 + c] = 0;
  auto data = EncodePNG(pic);
  ASSERT_TRUE(data);
  pic.Pix = {};
  for (int scale : {0, 3}) {
    auto p = PrepareAt(*data, scale);
    ASSERT_TRUE(p) << p.error().What();
    EXPECT_EQ(p->Scale, 1) << scale;
    EXPECT_LE(int64_t{p->Image.W} * p->Image.H, MaxPixels) << scale;
  }
  // A quarter of that side is enlarged, up to the same number of pixels.
  Picture quarter;
  quarter.W = quarter.H = 1024;
  quarter.Channels = 1;
  quarter.Pix.assign(size_t{1024} * 1024, 255);
  for (int y = 4; y + 3 < 1024; y += 7)
    for (int x = 0; x < 1024; x += 3) quarter.Pix[size_t(y + 1) * 1024 + x] = 0;
  auto small = Prepare(*EncodePNG(quarter));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->Scale, 3);
  // The decoded colour picture (64 MiB), its gray level, a thresholded copy
  // (16 MiB each) and the threshold's tables: about 116 MiB measured here. The
  // gray enlarged nine times over would be 144 MiB more.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer's shadow memory would be counted too.)
  int64_t peak = peakOf([&] { return bool(Prepare(*data)); });
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, int64_t{160} << 20) << peak;
#endif
}

// The check of a painted copy reads it at the scale beside the chosen one:
// enlarged text at its own size, small text at its own size too, tiny text
// twice; never past the size limit.
TEST(Prepare, OtherScaleBesideTheChosenOne) {
  auto lines = [](int side) {
    Picture pic;
    pic.W = pic.H = side;
    pic.Channels = 1;
    pic.Pix.assign(size_t(side) * side, 255);
    for (int y = 4; y + 3 < side; y += 7)
      for (int x = 0; x < side; x += 3) pic.Pix[size_t(y + 1) * side + x] = 0;
    return *EncodePNG(pic);
  };
  struct Case {
    std::string name, data;
    int chosen, other;
  } cases[] = {
      {"16 px text", fixture("values-light.png"), 1, 2},
      {"11 px text", fixture("forms/bank-dejavu-11-normal-normal-1x.png"), 2, 1},
      {"tiny text", lines(200), 3, 2},
      {"tiny text on a large picture", lines(4096), 1, 1},
  };
  for (const auto& c : cases) {
    auto chosen = PrepareEye(c.data, 0, false);
    auto other = PrepareEye(c.data, OtherScale, true);
    ASSERT_TRUE(chosen && other) << c.name;
    EXPECT_EQ(chosen->Scale, c.chosen) << c.name;
    EXPECT_EQ(other->Scale, c.other) << c.name;
    EXPECT_EQ(other->Image.W, other->Source.Dx() * c.other) << c.name;
  }
}

TEST(Prepare, FixturesInEveryFormat) {
  for (auto name : {"values-light.png", "values-light.jpg", "values-light.gif", "values-dark.png"}) {
    auto p = Prepare(fixture(name));
    ASSERT_TRUE(p) << name << ": " << p.error().What();
    EXPECT_EQ(p->Source, (Rect{0, 0, 520, 90})) << name;
    EXPECT_TRUE(p->LooksLikeText()) << name << " ink " << p->Ink;
    EXPECT_EQ(p->Inverted, std::string(name) == "values-dark.png") << name;
    EXPECT_EQ(p->Image.W, 520 * p->Scale);
  }
  auto none = Prepare(fixture("notext.png"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->LooksLikeText());
}

TEST(Words, MappingOntoTheSource) {
  Prepared p;
  p.Scale = 2;
  p.Source = {0, 0, 100, 50};
  EXPECT_EQ(p.original({10, 10, 21, 21}), (Rect{2, 4, 14, 12}));
  // Clipped to the source, corners in order.
  EXPECT_EQ(p.original({0, 0, 2, 2}), (Rect{0, 0, 4, 2}));
  EXPECT_EQ(p.original({190, 90, 200, 100}), (Rect{92, 44, 100, 50}));
  p.Scale = 0;
  EXPECT_EQ(p.original({10, 10, 20, 20}), (Rect{7, 9, 23, 21}));

  p.Scale = 1;
  struct Case {
    rawWord raw;
    bool kept;
    Word want;
  } cases[] = {
      {{"  IBAN \t", {10, 10, 30, 20}}, true, {"IBAN", {7, 9, 33, 21}}},
      {{" \t ", {10, 10, 30, 20}}, false, {}},
      {{"x", {10, 10, 10, 20}}, false, {}},
      {{"x", {10, 10, 30, 10}}, false, {}},
      {{"x", {500, 500, 510, 510}}, false, {}},
  };
  for (const auto& c : cases) {
    Word w;
    EXPECT_EQ(place(p, c.raw, w), c.kept) << c.raw.Text;
    if (c.kept) {
      EXPECT_EQ(w, c.want);
    }
  }
}

TEST(Words, JoinKeepsByteOffsets) {
  Line l = Join({{"ab", {0, 0, 1, 1}}, {"  ", {}}, {" cd ", {2, 2, 3, 3}}});
  EXPECT_EQ(l.Text, "ab cd");
  EXPECT_EQ(l.Starts, (std::vector<int>{0, 3}));
  ASSERT_EQ(l.Words.size(), 2u);
  EXPECT_EQ(l.Words[1].Text, "cd");
  EXPECT_TRUE(l.Touching(1, 4, 5));
  EXPECT_FALSE(l.Touching(1, 0, 3));
  EXPECT_TRUE(l.Touching(0, 1, 4));
  EXPECT_FALSE(l.Touching(0, 2, 3));

  // A word holding a misread identity number is repaired in place, same length.
  Line r = Join({{"No:", {}}, {"1000000014G", {}}});
  EXPECT_EQ(r.Text, "No: 10000000146");
  EXPECT_EQ(r.Starts, (std::vector<int>{0, 4}));
}

TEST(Thumb, ShrinksAndRefuses) {
  Gray g = gray(2000, 1000, 200);
  for (int y = 100; y < 900; y++) g.Pix[y * 2000 + y] = 0;
  auto t = Thumb(png(g));
  ASSERT_TRUE(t) << t.error().What();
  auto back = Decode(*t, [](int64_t, int64_t) { return base::Ok(); });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->W, 1280);
  EXPECT_EQ(back->H, 640);

  auto small = Thumb(fixture("values-light.gif"));
  ASSERT_TRUE(small);
  EXPECT_EQ(Decode(*small, [](int64_t, int64_t) { return base::Ok(); })->W, 520);

  // Noise does not fit in 512 KiB at 1200 pixels: the copy is made at 640.
  Picture noise;
  noise.W = noise.H = 1200;
  noise.Channels = 4;
  noise.Pix.resize(1200 * 1200 * 4);
  std::mt19937 rng(7);
  for (auto& v : noise.Pix) v = static_cast<uint8_t>(rng());
  for (size_t i = 3; i < noise.Pix.size(); i += 4) noise.Pix[i] = 255;
  auto second = Thumb(*EncodePNG(noise));
  ASSERT_TRUE(second);
  EXPECT_LE(second->size(), 524288u);
  EXPECT_EQ(Decode(*second, [](int64_t, int64_t) { return base::Ok(); })->W, 640);

  EXPECT_TRUE(Thumb(fixture("large.png")).error().Is(ErrNoCopy));
  EXPECT_EQ(Thumb(fixture("tiny.bmp")).error().What(), "image: unknown format");
}

}  // namespace
}  // namespace qvocr
