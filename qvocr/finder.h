#pragma once
// Finding the recogniser, and finding it again after a slow start: on a
// machine busy when the agent starts, the recogniser's first test can run
// past its time although the recogniser is there. Such a test is tried again,
// at once for a picture that needs it and with back-off in the background,
// until the recogniser answers. A recogniser that is not there or does not
// run is taken as absent at once and not looked for again.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "qvocr/engine.h"

namespace qvocr {

class Finder : public std::enable_shared_from_this<Finder> {
 public:
  // Opens the recogniser, its test given limit: the engine, ErrSlowRecogniser
  // (try again) or any other error (absent).
  using Opener =
      std::function<base::Result<std::shared_ptr<Engine>>(const base::Context& ctx, std::chrono::milliseconds limit)>;
  struct Options {
    std::chrono::milliseconds Limit = TestLimit;  // a test's time
    // Pauses between tests in the background: the first, doubled after each
    // test that ran late, up to the most.
    std::chrono::milliseconds FirstPause{5000}, MostPause{120000};
    Opener Open;                                 // empty: qvocr::Open
    std::function<void(const std::string&)> Log;  // sentences on what changed; may be empty
    // How long a picture waits for the recogniser to answer its test while
    // it is not known. A recogniser that takes longer on a blank picture
    // would not read a screenshot in the time a reading is given either.
    std::chrono::milliseconds PictureWait{4000};
  };
  enum class State { Unknown, Works, Absent };
  struct Answer {
    State state = State::Unknown;
    bool cameBack = false;  // it answered while this caller waited, after tests that ran late
  };

  // Runs the first test before it returns. While the recogniser is not
  // known, tests go on in the background until ctx ends; every test also
  // ends with ctx.
  static std::shared_ptr<Finder> Start(const base::Context& ctx, Options o);

  State Now() const;
  // The recogniser once it works; empty before.
  std::shared_ptr<qvocr::Engine> Found() const;
  // The state, after waiting up to wait for the recogniser to become known:
  // the test in flight is waited for, and when none is, one is run at once
  // within the time left. Returns at once when it is known.
  Answer Await(std::chrono::milliseconds wait);
  // Before a picture is read or masked: waits up to the picture's wait for
  // the recogniser to become known, and says why the picture cannot be read
  // now (empty when the recogniser works), and whether that is only for now
  // (its test has not answered yet) rather than for good.
  struct Unable {
    std::string Why;
    bool Later = false;
  };
  Unable BeforePicture();
  // An engine that reads with the recogniser once it is found, and fails
  // with ErrSlowRecogniser (not known yet) or ErrNoRecogniser until then.
  std::shared_ptr<Boxed> AsEngine();
  // Once after the recogniser answered following tests that ran late: how
  // many ran late; 0 at every other call. The first picture read after that
  // says so in its row, and no other.
  int TakeCameBack();
  // Tests run so far.
  int Tests() const;
  // Whether the context it was started with has ended: no more tests.
  bool Ended() const;
  // A test's time, as text ("20s").
  std::string Limit() const;

  explicit Finder(const base::Context& ctx, Options o) : ctx_(ctx), o_(std::move(o)) {}

 private:
  // Runs one test, testing_ set by the caller; the first is told by the
  // one who started the finder, later changes are logged here.
  void test(std::chrono::milliseconds limit, bool first);
  void background();
  void log(const std::string& s) const {
    if (o_.Log) o_.Log(s);
  }

  base::Context ctx_;
  Options o_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  State state_ = State::Unknown;
  std::shared_ptr<qvocr::Engine> engine_;
  bool testing_ = false;
  int tests_ = 0, late_ = 0, lateLogged_ = 0;
  int cameBack_ = 0;  // late tests before it answered, until taken
  base::Clock::time_point loggedAt_{};
};

}  // namespace qvocr
