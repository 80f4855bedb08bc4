// Masking with a scripted recogniser: the detector settings it is handed, the
// format of the copy, findings it cannot paint, and the words it remembers.

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "base/text.h"
#include "qvocr/reader.h"
#include "qvocr/testutil.h"

namespace qvocr {
namespace {

using test::fakeEngine;
using test::fixture;
using Words = base::Result<std::vector<Word>>;

const Rect cardRect{60, 50, 200, 70};
const Rect codeRect{210, 50, 330, 70};

std::vector<Word> cardAndCode() {
  return {{"Card:", {10, 50, 55, 70}}, {"4539148803436467", cardRect}, {"BLUEFALCON-4821", codeRect}};
}

// A recogniser that gives the words on the first call and nothing after.
std::shared_ptr<fakeEngine> firstThenClean(std::vector<Word> words) {
  auto e = std::make_shared<fakeEngine>();
  e->words = [words](int call, const base::Context&, const Prepared&) -> Words {
    if (call == 0) return words;
    return std::vector<Word>{};
  };
  return e;
}

// The darkest channel value over r is at most limit everywhere in it.
bool dark(const std::string& bytes, Rect r, int limit = 0) {
  auto p = Decode(bytes, [](int64_t, int64_t) { return base::Ok(); });
  if (!p) return false;
  for (int y = r.MinY; y < r.MaxY; y++)
    for (int x = r.MinX; x < r.MaxX; x++) {
      const uint8_t* px = &p->Pix[(static_cast<size_t>(y) * p->W + x) * p->Channels];
      for (int c = 0; c < std::min(p->Channels, 3); c++)
        if (px[c] > limit) return false;
    }
  return true;
}

std::vector<std::string> names(const std::vector<qvdetect::Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.Name);
  return out;
}

// The settings handed in decide what is painted; the reader's own serve only
// a caller that gives none.
TEST(Cover, PaintsWhatTheGivenSettingsFind) {
  qvdetect::Config code;
  code.Custom = {{"door code", "BLUEFALCON-[0-9]{4}"}};
  qvdetect::Config cardsOnly;
  cardsOnly.Enabled = {"card"};
  struct Case {
    std::string name;
    std::optional<qvdetect::Config> given;
    std::vector<std::string> findings;
    int places;
    bool codePainted;
  } cases[] = {
      {"the reader's own settings", std::nullopt, {"card"}, 1, false},
      {"a custom pattern beside the built-ins", code, {"card", "door code"}, 2, true},
      {"only cards", cardsOnly, {"card"}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r;
    r.Engine = firstThenClean(cardAndCode());
    auto pic = fixture("values-light.png");
    auto m = c.given ? r.Cover("x.png", "image/png", pic, *c.given) : r.Cover("x.png", "image/png", pic);
    EXPECT_EQ(m.Why, "");
    EXPECT_EQ(names(m.Findings), c.findings);
    EXPECT_EQ(m.Places, c.places);
    EXPECT_TRUE(dark(m.Picture, cardRect));
    EXPECT_EQ(dark(m.Picture, codeRect), c.codePainted);
  }
}

// The page puts the copy back under the picture's old name and type, so the
// copy is written as the type says, else as the name says, else as it was.
TEST(Cover, CopyIsWrittenAsItsLabelSays) {
  auto magic = [](const std::string& b) -> std::string {
    if (b.starts_with("\x89PNG")) return "png";
    if (b.starts_with("\xff\xd8\xff")) return "jpeg";
    if (b.starts_with("GIF8")) return "gif";
    return "?";
  };
  struct Case {
    std::string source, name, mime, want;
  } cases[] = {
      {"values-light.jpg", "shot.jpg", "image/jpeg", "jpeg"},
      {"values-light.jpg", "shot", " IMAGE/JPG ", "jpeg"},
      {"values-light.png", "shot.png", "image/png", "png"},
      {"values-light.gif", "anim.gif", "image/gif", "gif"},
      // The type wins over the name; without a type the name decides.
      {"values-light.png", "shot.png", "image/jpeg", "jpeg"},
      {"values-light.png", "Shot.JPEG", "", "jpeg"},
      {"values-light.jpg", "shot.gif", "", "gif"},
      // Neither says: the bytes do.
      {"values-light.jpg", "", "", "jpeg"},
      {"values-light.gif", "", "", "gif"},
      {"values-light.png", "", "", "png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " as " + c.name + " " + c.mime);
    Reader r;
    auto e = firstThenClean(cardAndCode());
    r.Engine = e;
    auto m = r.Cover(c.name, c.mime, fixture(c.source));
    ASSERT_EQ(m.Why, "");
    EXPECT_EQ(magic(m.Picture), c.want);
    EXPECT_TRUE(dark(m.Picture, cardRect, c.want == "jpeg" ? 40 : 0));
    // What is not painted keeps its look.
    EXPECT_FALSE(dark(m.Picture, {400, 5, 500, 40}, 128));
  }
}

// A GIF's transparent ground stays transparent on the painted copy.
TEST(Cover, TransparentGIFKeepsItsGround) {
  Picture pic;
  pic.W = 520;
  pic.H = 90;
  pic.Channels = 4;
  pic.Pix.assign(static_cast<size_t>(pic.W) * pic.H * 4, 0);
  for (int y = 45; y < pic.H; y++)
    for (int x = 0; x < pic.W; x++) std::fill_n(&pic.Pix[(static_cast<size_t>(y) * pic.W + x) * 4], 4, 255);
  Reader r;
  r.Engine = firstThenClean(cardAndCode());
  auto m = r.Cover("a.gif", "image/gif", *EncodePNG(pic));
  ASSERT_EQ(m.Why, "");
  ASSERT_TRUE(m.Picture.starts_with("GIF8"));
  auto back = Decode(m.Picture, [](int64_t, int64_t) { return base::Ok(); });
  ASSERT_TRUE(back);
  auto at = [&](int x, int y) { return &back->Pix[(static_cast<size_t>(y) * back->W + x) * back->Channels]; };
  EXPECT_EQ(at(5, 5)[3], 0);
  EXPECT_EQ(at(5, 80)[0], 255);
  EXPECT_EQ(at(100, 60)[3], 255);
  EXPECT_TRUE(dark(m.Picture, cardRect));
}

// A value found but not placed on the picture fails the masking even when
// another was painted: the copy would show it.
TEST(Cover, FindingThatCannotBePaintedFails) {
  // A Turkish identity number read one digit to a box, the boxes off the
  // picture: the repair finds it, but it has no place to be painted.
  std::vector<Word> words;
  for (int i = 0; i < 11; i++)
    words.push_back({std::string(1, "10000000146"[i]), {10 + i * 12, 200, 20 + i * 12, 220}});
  words.push_back({"Card:", {10, 50, 55, 70}});
  words.push_back({"4539148803436467", cardRect});
  Reader r;
  auto e = firstThenClean(words);
  r.Engine = e;
  auto m = r.Cover("x.png", "image/png", fixture("values-light.png"));
  EXPECT_EQ(m.Why, "the tckn in it was read but could not be placed on the picture");
  EXPECT_TRUE(m.Picture.empty());
  EXPECT_EQ(m.Places, 0);
  EXPECT_EQ(names(m.Findings), (std::vector<std::string>{"tckn", "card"}));
  EXPECT_EQ(e->calls, 1);
}

// A value the repair found (groups closed up, a look-alike letter, an "@"
// read as "©") is painted on the words its reading was made of, and only
// those: the label and the neighbours beside it stay.
TEST(Cover, PaintsTheWordsTheRepairReadFrom) {
  auto row = [](std::vector<std::string> texts) {
    std::vector<Word> w;
    int x = 4;
    for (const auto& t : texts) {
      int width = 6 * static_cast<int>(t.size());
      w.push_back({t, {x, 30, x + width, 44}});
      x += width + 6;
    }
    return w;
  };
  struct Case {
    std::string name;
    std::vector<Word> words;
    std::vector<size_t> painted, kept;
    std::vector<std::string> findings;
  } cases[] = {
      {"lost group space", row({"kart", "4111", "1111", "11111111"}), {1, 2, 3}, {0}, {"card"}},
      {"card before its expiry", row({"Kart:", "41111111", "11111111", "12/28"}), {1, 2}, {0, 3}, {"card"}},
      {"label and neighbour", row({"IBAN", "DEB9", "3704", "0044", "0532", "0130", "00", "7.654,32"}),
       {1, 2, 3, 4, 5, 6}, {0, 7}, {"iban"}},
      {"address", row({"E-posta", "ayse.yilmaz\u00a9example.com"}), {1}, {0}, {"email"}},
  };
  for (const auto& c : cases) {
    Reader r;
    r.Engine = firstThenClean(c.words);
    auto m = r.Cover("x.png", "image/png", fixture("values-light.png"));
    EXPECT_EQ(m.Why, "") << c.name;
    EXPECT_EQ(names(m.Findings), c.findings) << c.name;
    EXPECT_EQ(m.Places, static_cast<int>(c.painted.size())) << c.name;
    for (size_t i : c.painted) EXPECT_TRUE(dark(m.Picture, c.words[i].Rect)) << c.name << " " << c.words[i].Text;
    for (size_t i : c.kept) EXPECT_FALSE(dark(m.Picture, c.words[i].Rect)) << c.name << " " << c.words[i].Text;
  }
}

// A value the recogniser split into words is painted on every word it was
// printed over: the detector, reading the words beside a finding without the
// space between them, finds one value across the join. A word beside it that
// does not carry the value on stays.
TEST(Cover, PaintsEveryWordAFindingSpans) {
  // Words a gap of 2 pixels apart (a split the recogniser made), "|" where
  // the gap is 12 (a space as printed).
  auto row = [](std::vector<std::string> texts) {
    std::vector<Word> w;
    int x = 4;
    for (const auto& t : texts) {
      if (t == "|") {
        x += 10;
        continue;
      }
      int width = 5 * static_cast<int>(t.size());
      w.push_back({t, {x, 20, x + width, 34}});
      x += width + 2;
    }
    return w;
  };
  const std::vector<Word> card = {{"4539148803436467", {10, 60, 150, 74}}};
  struct Case {
    std::string name;
    std::vector<Word> words;
    std::vector<size_t> painted, kept;
  } cases[] = {
      {"a token's secret part split off", row({"token", "|", "xoxb-5821943077162", "-3390127745861-Qm7TzVbK2pLwR9xYcN4dHs8e"}),
       {1, 2}, {0}},
      {"a token split three times",
       row({"xoxb-5821943077162", "-3390127745861-", "Qm7TzVbK2p", "LwR9xYcN4dHs8e", "|", "thanks"}), {0, 1, 2, 3}, {4}},
      {"an address's first part split off", row({"mail", "|", "ayse.", "yilmaz@example.com"}), {1, 2}, {0}},
      {"a word close by that no value goes on into", row({"IBAN", "|", "DE89370400440532013000", "EUR"}), {1}, {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto words = c.words;
    words.insert(words.end(), card.begin(), card.end());
    Reader r;
    r.Engine = firstThenClean(words);
    auto m = r.Cover("x.png", "image/png", fixture("values-light.png"));
    ASSERT_EQ(m.Why, "");
    for (size_t i : c.painted) EXPECT_TRUE(dark(m.Picture, c.words[i].Rect)) << c.words[i].Text;
    for (size_t i : c.kept) EXPECT_FALSE(dark(m.Picture, c.words[i].Rect)) << c.words[i].Text;
  }
}

// A value found once is also painted where the recogniser read a second copy
// of it a little differently (a table cell below the line it was found on),
// word by word; a number differing from it in more places stays.
TEST(Cover, PaintsASecondCopyReadWithAFewLettersWrong) {
  auto row = [](int y, std::vector<std::string> texts) {
    std::vector<Word> w;
    int x = 4;
    for (const auto& t : texts) {
      int width = 6 * static_cast<int>(t.size());
      w.push_back({t, {x, y, x + width, y + 14}});
      x += width + 6;
    }
    return w;
  };
  struct Case {
    std::string name, second;
    bool painted;
  } cases[] = {
      {"one letter wrong", "DES9", true},
      {"two wrong", "DES9 3704 0O44", true},
      {"three wrong", "DES9 37O4 0O44", false},
      // A glyph lost or read as two ("E89" in a blurred table cell).
      {"a letter lost", "E89", true},
      {"a letter added", "DE8S9", true},
      {"a letter lost and two wrong", "E8S 37O4", false},
  };
  for (const auto& c : cases) {
    auto words = row(10, {"IBAN", "DE89", "3704", "0044", "0532", "0130", "00"});
    std::vector<std::string> second = {"10000000145"};
    for (const auto& t : base::Split(c.second, " ")) second.push_back(t);
    const char* rest[] = {"3704", "0044", "0532", "0130", "00"};
    for (size_t k = second.size() - 2; k < 5; k++) second.push_back(rest[k]);
    second.push_back("7.654,32");
    auto below = row(40, second);
    words.insert(words.end(), below.begin(), below.end());
    Reader r;
    r.Engine = firstThenClean(words);
    auto m = r.Cover("x.png", "image/png", fixture("values-light.png"));
    ASSERT_EQ(m.Why, "") << c.name;
    ASSERT_FALSE(m.Picture.empty()) << c.name;
    for (size_t i = 1; i < below.size() - 1; i++)
      EXPECT_EQ(dark(m.Picture, below[i].Rect), c.painted) << c.name << " " << below[i].Text;
    EXPECT_FALSE(dark(m.Picture, below.front().Rect)) << c.name;
    EXPECT_FALSE(dark(m.Picture, below.back().Rect)) << c.name;
  }
}

// The copy is read back with its painted boxes filled with the ground around
// them, and a light ground made white: a field of black, or of white on a
// grey panel, made the recogniser's layout drop the lines beside it. The text
// left stays as dark as it was.
TEST(Cover, ReadsThePaintedCopyBackWithItsBoxesFilled) {
  auto light = Decode(fixture("values-light.png"), [](int64_t, int64_t) { return base::Ok(); });
  ASSERT_TRUE(light);
  // The same words on a grey panel.
  Picture grey = *light;
  for (size_t i = 0; i < grey.Pix.size(); i++)
    if (grey.Channels != 4 || i % 4 != 3) grey.Pix[i] = std::min<uint8_t>(grey.Pix[i], 236);
  struct Case {
    std::string name, picture;
  } cases[] = {
      {"white", fixture("values-light.png")},
      {"grey panel", *EncodePNG(grey)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Prepared> back;
    auto e = std::make_shared<fakeEngine>();
    e->words = [&](int call, const base::Context&, const Prepared& p) -> Words {
      if (call == 0) return cardAndCode();
      back = p;
      return std::vector<Word>{};
    };
    Reader r;
    r.Engine = e;
    auto m = r.Cover("x.png", "image/png", c.picture);
    ASSERT_EQ(m.Why, "");
    ASSERT_TRUE(back);
    ASSERT_TRUE(dark(m.Picture, cardRect));
    const Gray& g = back->Image;
    const int s = back->Scale;
    auto at = [&](int x, int y) { return g.Pix[static_cast<size_t>(y * s) * g.W + x * s]; };
    int lightest = 0, darkest = 255;
    // Every pixel of the box as enlarged, and the rows just above and below
    // it, where enlarging blends the box's edge with its ground.
    for (int y = cardRect.MinY * s - 1; y <= cardRect.MaxY * s; y++)
      for (int x = cardRect.MinX * s; x < cardRect.MaxX * s; x++)
        darkest = std::min<int>(darkest, g.Pix[static_cast<size_t>(y) * g.W + x]);
    EXPECT_EQ(darkest, 255) << "a painted box is not the ground";
    EXPECT_EQ(at(4, 4), 255) << "the ground is not white";
    for (int y = 15; y < 35; y++)
      for (int x = 10; x < 360; x++) lightest = std::max<int>(lightest, 255 - at(x, y));
    EXPECT_GT(lightest, 150) << "the line left unpainted lost its ink";
  }
}

// Every check of a painted copy reads the whole of it, at the scale beside
// the one chosen for it and at that one, however much of it was painted: a
// copy of a value on a line painting did not touch is read there too.
TEST(Cover, ChecksReadTheWholeCopyAtBothScales) {
  // A full-HD page of 14-row lines, a card on each.
  Picture page;
  page.W = 1920;
  page.H = 1080;
  page.Channels = 1;
  page.Pix.assign(size_t{1920} * 1080, 255);
  std::vector<Word> lines;
  for (int y = 20; y + 14 < 1080; y += 30) {
    for (int x = 40; x < 600; x += 8)
      for (int r = y; r < y + 14; r++)
        for (int k = 0; k < 4; k++) page.Pix[size_t(r) * 1920 + x + k] = 0;
    lines.push_back({"4539148803436467", {40, y, 600, y + 14}});
  }
  struct Case {
    std::string name, picture;
    std::vector<Word> words;
    std::set<int> scales;
  } cases[] = {
      {"a card on a small picture", fixture("values-light.png"), cardAndCode(), {1, 2}},
      {"a full-HD page painted on every line", *EncodePNG(page), lines, {1, 2}},
      // Painted on one line of 36: the rest of the copy is read all the same.
      {"a full-HD page painted on one line", *EncodePNG(page), {lines[5]}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<int> whole;
    std::vector<std::string> partial;
    auto e = std::make_shared<fakeEngine>();
    e->words = [&](int call, const base::Context&, const Prepared& p) -> Words {
      if (call == 0) return c.words;
      if (p.Within.empty()) whole.insert(p.Scale);
      return std::vector<Word>{};
    };
    Reader r;
    r.Engine = e;
    auto m = r.Cover("x.png", "image/png", c.picture);
    EXPECT_EQ(m.Why, "");
    EXPECT_FALSE(m.Picture.empty());
    EXPECT_EQ(whole, c.scales);
  }
}

// A recogniser that reads a word where its rectangle holds ink on the
// picture it is handed (rows it was told to read only), in any channel.
std::shared_ptr<fakeEngine> readsInk(std::vector<Word> words) {
  auto e = std::make_shared<fakeEngine>();
  e->words = [words](int, const base::Context&, const Prepared& p) -> Words {
    std::vector<Word> out;
    const int s = std::max(p.Scale, 1);
    for (const auto& w : words) {
      if (!p.Within.empty() && std::none_of(p.Within.begin(), p.Within.end(), [&](const Prepared::Band& b) {
            return b.Y0 <= w.Rect.MinY && w.Rect.MaxY <= b.Y1;
          }))
        continue;
      int lo = 255, hi = 0;
      for (int y = w.Rect.MinY * s; y < w.Rect.MaxY * s; y++)
        for (int x = w.Rect.MinX * s; x < w.Rect.MaxX * s; x++) {
          int v = p.Image.Pix[static_cast<size_t>(y) * p.Image.W + x];
          lo = std::min(lo, v);
          hi = std::max(hi, v);
        }
      if (hi - lo > 60) out.push_back(w);
    }
    return out;
  };
  return e;
}

// A second card in pink on a blue bar of the same brightness, three lines of
// text below the first: no gray reading sees it, the blue pass over the
// painted copy does, though painting did not touch its line.
TEST(Cover, BluePassFindsACardPaintingDidNotTouch) {
  Picture pic;
  pic.W = 520;
  pic.H = 160;
  pic.Channels = 4;
  pic.Pix.assign(static_cast<size_t>(pic.W) * pic.H * 4, 255);
  auto fill = [&](Rect r, std::array<uint8_t, 3> rgb, int every) {
    for (int y = r.MinY; y < r.MaxY; y++)
      for (int x = r.MinX; x < r.MaxX; x++)
        if (every == 1 || x % every < 2) std::copy(rgb.begin(), rgb.end(), &pic.Pix[(static_cast<size_t>(y) * pic.W + x) * 4]);
  };
  const Rect first{20, 10, 220, 26}, second{40, 112, 240, 128};
  std::vector<Word> words = {{"4539148803436467", first},
                             {"Billing", {20, 40, 120, 56}},
                             {"Invoices", {20, 70, 120, 86}},
                             {"5555555555554444", second}};
  for (size_t i = 0; i < 3; i++) fill(words[i].Rect, {30, 30, 30}, 5);
  fill({10, 104, 500, 136}, {0x38, 0xa0, 0xff}, 1);  // the bar
  fill(second, {0xff, 0x4f, 0x9a}, 5);                // pink strokes on it
  auto gray = PrepareEye(*EncodePNG(pic), 1, false);
  ASSERT_TRUE(gray);
  ASSERT_EQ(readsInk(words)->words(0, base::Context::Background(), *gray).value().size(), 3u)
      << "the second card shows in gray";

  Reader r;
  r.Engine = readsInk(words);
  auto m = r.Cover("x.png", "image/png", *EncodePNG(pic));
  ASSERT_EQ(m.Why, "");
  EXPECT_EQ(names(m.Findings), std::vector<std::string>{"card"});
  EXPECT_EQ(m.Places, 2);
  EXPECT_TRUE(dark(m.Picture, first));
  EXPECT_TRUE(dark(m.Picture, second));
  EXPECT_FALSE(dark(m.Picture, words[1].Rect, 128));
}

// A transfer reads all its pictures before it masks any: each first masking
// pass still finds the words of its own picture, up to the bound.
TEST(Cover, RemembersTheWordsOfSeveralPictures) {
  // The words on a picture, none once the card is painted over (the copy
  // read back has one shade where the card was); readings of a picture not
  // yet painted are counted.
  auto e = std::make_shared<fakeEngine>();
  int unpainted = 0;
  e->words = [&](int, const base::Context&, const Prepared& p) -> Words {
    std::set<uint8_t> shades;
    for (int y = cardRect.MinY + 2; y < cardRect.MaxY - 2; y++)
      for (int x = cardRect.MinX + 2; x < cardRect.MaxX - 2; x++)
        shades.insert(p.Image.Pix[static_cast<size_t>(y * p.Scale) * p.Image.W + x * p.Scale]);
    if (shades.size() == 1) return std::vector<Word>{};
    unpainted++;
    return cardAndCode();
  };
  Reader r;
  r.Engine = e;
  // Pictures with different bytes: the same picture with one more byte of
  // trailing data each.
  auto base = fixture("values-light.png");
  std::vector<std::string> pics;
  for (size_t i = 0; i <= RememberPictures; i++) pics.push_back(base + std::string(i, '\0'));
  for (const auto& p : pics) ASSERT_NE(r.Read("", "", p).Text, "");
  unpainted = 0;
  // The oldest was pushed out by the ninth; the others are recalled, so only
  // their painted copies are read.
  for (size_t i = 1; i < pics.size(); i++) {
    auto m = r.Cover("", "", pics[i]);
    EXPECT_EQ(m.Why, "") << i;
    EXPECT_EQ(m.Places, 1) << i;
  }
  EXPECT_EQ(unpainted, 0);
  auto m = r.Cover("", "", pics[0]);
  EXPECT_EQ(m.Places, 1);
  EXPECT_GE(unpainted, 1);  // read afresh
}

}  // namespace
}  // namespace qvocr
