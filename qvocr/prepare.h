#pragma once
// Getting a picture ready for a recogniser (gray or blue channel, turned over
// when it is light text on a dark ground, enlarged when its text is small,
// binarised with a local threshold), mapping the recogniser's word boxes back
// onto the source picture, joining words into one text, and thumbnails.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "qvocr/image.h"

namespace qvocr {

// Pictures above this many pixels are not read.
constexpr int64_t MaxPixels = 16777216;

extern const base::Error ErrTooLarge;  // "qvocr: the image is larger than this reads"
extern const base::Error ErrNoCopy;    // "qvocr: no copy of this picture could be kept"

class Recognised;

// A picture ready for a recogniser.
struct Prepared {
  // Rows [Y0, Y1) of the source picture holding ink, between blank rows.
  struct Band {
    int Y0 = 0, Y1 = 0;
    bool operator==(const Band&) const = default;
  };
  Gray Image;             // the gray picture, dark text on light, enlarged by Scale
  bool Inverted = false;  // the source was light text on a dark ground
  int Scale = 1;          // enlargement applied, 1 to 3
  Rect Source;            // bounds of the decoded source picture
  double Ink = 0;         // share of black pixels after binarisation
  int64_t InkPixels = 0;  // their number
  std::vector<Band> Rows;
  // Black pixels of each source row after binarisation: how much text a row
  // holds, which is what the recogniser's time goes with.
  std::vector<int> RowInk;
  // For each band of Rows no taller than LineRowsMost, the black pixels of
  // each of its columns after binarisation (empty for taller bands): how much
  // of a line's ink the words read on it cover.
  std::vector<std::vector<uint8_t>> LineInk;
  static constexpr int LineRowsMost = 80;
  // Grounds of light text (a coloured chat bubble, a dark bar) turned over on
  // their own, so that their text is dark on light like the rest.
  std::vector<Rect> Turned;
  // When not empty, only these rows of the source picture are read: the lines
  // of a painted copy where painting changed it, the rest being read already.
  std::vector<Band> Within;
  // The picture as it was given, on white, when it is read at its own size,
  // with the grounds turned over in gray (everything but the light grounds
  // turned back, when the picture was turned over whole): the recogniser then
  // reads exactly what it would read on the picture itself (its own gray
  // conversion, not ours). Empty otherwise.
  Picture Given;
  // What the recogniser printed for earlier readings' picture files, when
  // readings share one (those of one masking): a slice whose file comes out
  // byte for byte as one already read is not read again.
  std::shared_ptr<Recognised> Seen;

  Rect Bounds() const { return Image.Bounds(); }
  // A share of ink a page of text has; a large picture with one line of text
  // has too little share but enough pixels, and is cheap to read.
  bool LooksLikeText() const { return Ink < 0.28 && (Ink > 0.0002 || InkPixels >= MinInkPixels); }
  static constexpr int64_t MinInkPixels = 64;
  // A rectangle of the prepared picture on the source picture, widened by a
  // small margin and clipped to it.
  Rect original(const Rect& r) const;
};

// A recognised word on the source picture.
struct Word {
  std::string Text;
  qvocr::Rect Rect;
  bool operator==(const Word&) const = default;
};

// A word as a recogniser printed it, in the prepared picture's pixels, with
// the recogniser's confidence in it (0 to 100; -1 when it gives none).
struct rawWord {
  std::string Text;
  qvocr::Rect Rect;
  int Conf = -1;
};

// Words joined into one text by single spaces; Starts[i] is where Words[i]
// begins in Text.
struct Line {
  std::string Text;
  std::vector<Word> Words;
  std::vector<int> Starts;
  // Whether word i overlaps the byte range [start, end) of Text.
  bool Touching(size_t i, int start, int end) const;
};

// Full preparation; a scale of 0 is chosen from the picture, OtherScale is
// the one beside it (2 where 1 is chosen, else one less), blue takes the blue
// channel instead of the gray level.
constexpr int OtherScale = -1;
base::Result<Prepared> PrepareEye(std::string_view data, int scale, bool blue);
inline base::Result<Prepared> PrepareAt(std::string_view data, int scale) { return PrepareEye(data, scale, false); }
inline base::Result<Prepared> Prepare(std::string_view data) { return PrepareAt(data, 0); }
// A painted copy of original prepared as PrepareEye does (an automatic scale
// unless one is given), to be read only on the lines of text where painting
// changed it (and the line above and below each); Within stays empty, so the
// whole copy is read, when the two differ in size or in most of their rows.
base::Result<Prepared> PrepareChanged(std::string_view data, std::string_view original, bool blue, int scale = 0);
// Rows of the source picture, lines of text whole, around the rows marked changed.
std::vector<Prepared::Band> changedLines(const std::vector<Prepared::Band>& rows, const std::vector<bool>& changed);
// For an animated GIF, the frame a viewer is left with, prepared as Prepare
// does; nothing for a picture of one frame.
base::Result<std::optional<Prepared>> PrepareShown(std::string_view data);

// A raw word on the source picture; false when it is dropped.
bool place(const Prepared& p, const rawWord& w, Word& out);
Line Join(const std::vector<Word>& words);

// A JPEG copy of the picture, at most 1280 (else 640) pixels on its longer side.
base::Result<std::string> Thumb(std::string_view data);

// The steps, exposed for tests and the benchmark.
Gray toGray(const Picture& p);
Gray toBlue(const Picture& p);
bool darkGround(const Gray& g);
int medianLevel(const Gray& g);
// Grounds of light text are darker than this (a coloured chat bubble in gray).
constexpr int TurnBelow = 200;
// In a picture turned over whole, whose main ground is now at level ground,
// what a ground of its own must be darker than.
int groundThreshold(int ground);
void invert(Gray& g);
int scaleFor(const Gray& g);
// Turns over each solid darker ground holding lighter text within a picture
// that is dark on light as a whole; gives their bounds.
std::vector<Rect> turnLightText(Gray& g, int dark = TurnBelow);
// Scale from the median height of the bands of inked rows (a line of text).
int scaleForRows(const std::vector<Prepared::Band>& rows);
std::vector<Prepared::Band> inkRows(const Gray& binarised);
// A line of ink widened to the middle of the blank gap above it and of the one
// below it (the picture's top or bottom where there is none), so it can be
// read again on its own.
Prepared::Band lineWithGaps(const Prepared& p, const Prepared::Band& line);
Gray upscale(const Gray& g, int s);
double binarise(Gray& g);
Picture shrink(const Picture& p, int limit);

}  // namespace qvocr
