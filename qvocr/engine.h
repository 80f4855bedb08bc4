#pragma once
// The outside recognisers: the operating system's recogniser reached through
// osascript, or tesseract, run as child processes on a prepared picture handed
// over in a temporary PNG file.

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "qvocr/prepare.h"

namespace qvocr {

extern const base::Error ErrNoRecogniser;  // "qvocr: no text recognition is available on this machine"
extern const base::Error ErrNoBoxes;       // "qvocr: this engine does not report where the words are"
// A recogniser whose test ran past its time: not known to be missing, only
// slow (a machine busy at start-up), so worth testing again.
extern const base::Error ErrSlowRecogniser;

// What a recogniser printed for picture files, by a key naming the reading
// and the file's bytes. The recognisers give the same output for the same
// file, so a file read once need not be read again. Bounded: past the bound
// nothing more is kept, and files are read as usual.
class Recognised {
 public:
  std::optional<std::string> find(const std::string& key) const {
    std::lock_guard lk(mu);
    auto it = outs.find(key);
    if (it == outs.end()) return std::nullopt;
    return it->second;
  }
  void keep(const std::string& key, const std::string& out) {
    std::lock_guard lk(mu);
    if (outs.size() >= MaxFiles || bytes + out.size() > MaxBytes) return;
    if (outs.emplace(key, out).second) bytes += out.size();
  }
  static constexpr size_t MaxFiles = 128, MaxBytes = 4 << 20;

 private:
  mutable std::mutex mu;
  std::map<std::string, std::string> outs;
  size_t bytes = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::string Name() const = 0;
  // The recognised text, exactly as the recogniser printed it.
  virtual base::Result<std::string> Text(const base::Context& ctx, const Prepared& p) = 0;
};

class Boxed : public Engine {
 public:
  // The recognised words, each on the source picture.
  virtual base::Result<std::vector<Word>> Words(const base::Context& ctx, const Prepared& p) = 0;
};

// The one implementation behind both engines.
// Rows [Y0, Y1) of a prepared picture recognised on their own.
struct Slice {
  int Y0 = 0, Y1 = 0;
  bool operator==(const Slice&) const = default;
};

class worker : public Boxed {
 public:
  using Builder = std::function<base::Command(const std::string& picture)>;
  using Parser = std::function<base::Result<std::vector<rawWord>>(const std::string& out)>;

  std::string name;
  Builder build;
  Builder retry;       // may be empty
  Builder boxes;       // may be empty
  Builder boxesRetry;  // may be empty
  Parser parse;        // may be empty
  // The box command also takes a file listing pictures, one path a line, and
  // reports each as its own page in a TSV with a page_num column.
  bool lists = false;

  std::string Name() const override { return name; }
  base::Result<std::string> Text(const base::Context& ctx, const Prepared& p) override;
  base::Result<std::vector<Word>> Words(const base::Context& ctx, const Prepared& p) override;

 private:
  // Words on the source picture, with the recogniser's confidence in each.
  struct Reading {
    std::vector<Word> words;
    std::vector<int> conf;
  };
  // Strips of p (rows of the prepared picture) read again on their own: as
  // p is read, or thresholded and enlarged (twice, when p is not enlarged).
  base::Result<Reading> stripsAsGiven(const base::Context& ctx, const Prepared& p, const std::vector<Slice>& strips);
  base::Result<Reading> stripsThresholded(const base::Context& ctx, const Prepared& p, const std::vector<Slice>& strips);
};

// The time a recogniser's test on a blank picture is given.
constexpr std::chrono::milliseconds TestLimit{20000};
// The OS recogniser if it opens, else tesseract, else ErrNoRecogniser.
base::Result<std::shared_ptr<Engine>> Open();
// The same with each engine's test given limit (and ending with ctx); fails
// with ErrSlowRecogniser, not ErrNoRecogniser, when none opened and a test
// was cut off at its time rather than failing.
base::Result<std::shared_ptr<Engine>> Open(const base::Context& ctx, std::chrono::milliseconds limit);
// The engine's name and an empty sentence, or an empty name and why nothing
// reads screenshots here.
std::pair<std::string, std::string> Look();

// The pieces, for tests.
base::Result<std::shared_ptr<worker>> openOS(const base::Context& ctx = base::Context::Background(),
                                             std::chrono::milliseconds limit = TestLimit);
base::Result<std::shared_ptr<worker>> openTesseract(const base::Context& ctx = base::Context::Background(),
                                                    std::chrono::milliseconds limit = TestLimit);
base::Status selfTest(Engine& e, const base::Context& ctx = base::Context::Background(),
                      std::chrono::milliseconds limit = TestLimit);
base::Result<std::string> run(const base::Context& ctx, const base::Command& cmd);
std::vector<rawWord> parseRects(const std::string& out);
base::Result<std::vector<rawWord>> parseTSV(const std::string& out);
// A new file from prefix + "-*" + suffix in the temporary folder, mode 0600,
// holding body; gives its path.
base::Result<std::string> writeScript(const std::string& prefix, const std::string& suffix, std::string_view body);
base::Result<std::string> writePNG(const Gray& g);
// Writes encoded picture bytes to a temporary file the shutdown removes.
base::Result<std::string> writeRecognised(base::Result<std::string> png);

// Ends every recognition in flight (each child killed with its process
// group), waits up to wait for them to end, removes every temporary picture
// left, and refuses new recognitions. For a program that is ending.
void Shutdown(std::chrono::milliseconds wait);

// A tall picture is cut at blank rows into up to most slices of at least
// about MinSliceRows source rows each, recognised as many at a time as there
// are processors. The cut depends on the picture alone: the recogniser's
// layout differs with the slice, and a picture reads the same on any machine.
constexpr int MinSliceRows = 240;
constexpr int MaxSlices = 4;
std::vector<Slice> slices(const Prepared& p, int most = MaxSlices);
// The slices of a picture to be read only within some of its rows
// (Prepared::Within), at most most of them.
std::vector<Slice> within(const Prepared& p, int most = MaxSlices);
// The same for rows of the source picture, on a picture enlarged by scale to
// height rows.
std::vector<Slice> stripsOf(const std::vector<Prepared::Band>& rows, int scale, int height, int most = MaxSlices);
// Lines of ink (Prepared::Rows of a line's height, within the rows read) on
// which no word was read (at least half as high as the lines read), whose
// words hold a token read with a gap for its "_", whose words the recogniser
// was unsure of (conf, one for each word; empty when not known), or whose
// words cover less than half of the line's ink: each is read again on its
// own, up to a bounded share of the picture's lines, most worth it first.
std::vector<Prepared::Band> unread(const Prepared& p, const std::vector<Word>& words, const std::vector<int>& conf);
std::vector<Prepared::Band> unread(const Prepared& p, const std::vector<Word>& words);
constexpr int MinLineRows = 4, MaxLineRows = Prepared::LineRowsMost;
// The fewest rows a band of ink with no words on it needs to be taken for a
// line left out: half the height of the picture's lines read (of its bands,
// when few were read), at least MinLineRows. Lower, it is a rule or the edge
// of a bubble or a field.
int lowestLine(const Prepared& p, const std::vector<Word>& words);
// Whether a band of Rows (its index) holds mostly solid ink, runs of columns
// black from its top to its bottom: a painted box or a filled bar, not letters.
bool solidBand(const Prepared& p, size_t row);
// Lines read again are read each on its own, up to this many strips (the
// nearest strips are read together beyond it).
constexpr int MaxLineStrips = 8;
// Lines read again: at most this many, or a quarter of the picture's lines.
constexpr size_t MaxLinesAgain = 8;
// Below this confidence (weighed by letters and digits), a line's reading is
// taken for noise.
constexpr int LowConfidence = 60;
// The processors this process may run on: how many slices are read at once.
int cpus();
extern const char* const textScript;
extern const char* const boxScript;

}  // namespace qvocr
