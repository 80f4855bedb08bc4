#pragma once
// The picture reader as the rest of the agent sees it: whether a picture is
// worth reading, its text (with misread digits repaired where a checksum proves
// the reading), painting found values out of it, and a thumbnail.

#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "qvdetect/detect.h"
#include "qvocr/engine.h"
#include "qvocr/prepare.h"

namespace qvocr {

extern const base::Error ErrNothingMatched;  // "qvocr: nothing in this picture matched"

// What Read gives: the text, or a note saying why there is none. Err is set
// only when the reader has no recogniser.
struct Reading {
  std::string Text;
  std::string Note;
  std::optional<base::Error> Err;
};

// One masking pass.
struct Covered {
  std::string Image;  // painted PNG; empty when nothing was painted
  std::vector<qvdetect::Hit> Hits;
  int Boxes = 0;
  std::vector<std::string> Values;    // known values, then this pass's finding texts
  std::vector<std::string> Unplaced;  // detectors found but not painted
};

// What Cover gives: a masked picture that re-read clean, nothing to mask (no
// picture, no reason), or a reason why masking failed.
struct Masked {
  std::string Picture;
  std::string Why;
  std::vector<qvdetect::Hit> Findings;
  int Places = 0;
};

class Reader {
 public:
  std::shared_ptr<qvocr::Engine> Engine;  // empty: no recognition
  qvdetect::Config Detect;               // masking's settings when the caller gives none
  // Time allowed to one recognition and to a whole masking.
  std::chrono::milliseconds ReadTimeout{8000};
  std::chrono::milliseconds CoverTimeout{13000};

  bool Accept(const std::string& mime, int64_t size) const;
  Reading Read(const std::string& name, const std::string& mime, const std::string& data);
  // Paints what the detector settings find; the copy is written in the format
  // the picture is labelled as (its type, else its name, else its bytes), so a
  // page putting it back under the old name and type tells the truth.
  Masked Cover(const std::string& name, const std::string& mime, const std::string& data,
               const qvdetect::Config& detect);
  Masked Cover(const std::string& name, const std::string& mime, const std::string& data) {
    return Cover(name, mime, data, Detect);
  }
  base::Result<std::string> Thumb(const std::string& data) { return qvocr::Thumb(data); }

 private:
  // The words of a picture, with what the recogniser printed for the files
  // it was handed while reading them.
  void remember(const std::string& hash, std::vector<Word> words, std::shared_ptr<Recognised> seen = nullptr);
  std::optional<std::vector<Word>> recall(const std::string& hash) const;
  std::shared_ptr<Recognised> recallSeen(const std::string& hash) const;

  std::mutex mu;
  // The words of the last few pictures recognised, oldest first: a transfer
  // reads all its pictures before masking any, and each first masking pass
  // should find its own picture's words. Bounded in pictures and in words.
  struct remembered {
    std::string hash;
    std::vector<Word> words;
    std::shared_ptr<Recognised> seen;
  };
  std::deque<remembered> kept;
  size_t keptWords = 0;
};

// How many pictures' words a reader keeps, and how many words in all (the
// newest picture's are kept whatever their number).
inline constexpr size_t RememberPictures = 8;
inline constexpr size_t RememberWords = 100000;

// A reader holding the engine Open gives; ErrNoRecogniser when none opens.
base::Result<std::shared_ptr<Reader>> NewReader(const qvdetect::Config& cfg);

// The text with spaced digit chains closed up, followed by a line for each
// misread value that a checksum proves once its look-alike letters are digits
// or its lost group spaces are closed up, and one for each e-mail address
// whose "@" was read as "&" or "©".
std::string Repair(std::string_view text);

// The words of a prepared picture. When it was enlarged, the lines of text
// that reading left out, the words with a domain but no "@" (an address whose
// sign came out as "(d" or "G", or was lost) and the runs of digits no
// checksum proves, even repaired ("GB82" read "GBS2"), are read again at the
// picture's own size: the dropped lines' words are added, such a word takes
// the address that reading shows at its place, and such a run the value it
// proves there. data is the picture p was prepared from, blue as it was
// prepared.
base::Result<std::vector<Word>> wordsOf(const base::Context& ctx, Boxed& engine, const Prepared& p,
                                        std::string_view data, bool blue);

// One masking pass over a picture and its words.
std::pair<Covered, base::Status> CoverKnowing(std::string_view picture, const std::vector<Word>& words,
                                              const qvdetect::Config& cfg, const std::vector<std::string>& known);

// The pieces, for tests.
std::string collapseDigits(std::string_view text);
std::vector<std::string> candidateRuns(std::string_view text);
// Every proven reading of a run, in the order they stand; rescue gives the
// first.
std::vector<std::string> rescueAll(std::string_view run);
std::optional<std::string> rescue(std::string_view run);
// Repair, with the byte of text each byte of the result was read from (-1
// for the line breaks it adds).
std::string repairMapped(std::string_view text, std::vector<int>& from);
bool validAny(std::string_view text);
bool nearlyOneOf(std::string_view word, const std::vector<std::string>& values);
bool carriesOneOf(std::string_view word, const std::vector<std::string>& values);
bool sameRunAsOneOf(std::string_view word, const std::vector<std::string>& values);

}  // namespace qvocr
