#include "qvocr/finder.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "base/thread.h"

namespace qvocr {

namespace {

using namespace std::chrono_literals;

// Reads with what the finder found; the reader holding it is made once, before
// the recogniser is known to work.
class foundEngine : public Boxed {
 public:
  explicit foundEngine(std::shared_ptr<Finder> f) : f_(std::move(f)) {}
  std::string Name() const override {
    auto e = f_->Found();
    return e ? e->Name() : "";
  }
  base::Result<std::string> Text(const base::Context& ctx, const Prepared& p) override {
    auto e = f_->Found();
    if (!e) return base::Fail(missing());
    return e->Text(ctx, p);
  }
  base::Result<std::vector<Word>> Words(const base::Context& ctx, const Prepared& p) override {
    auto e = f_->Found();
    if (!e) return base::Fail(missing());
    auto* b = dynamic_cast<Boxed*>(e.get());
    if (!b) return base::Fail(ErrNoBoxes);
    return b->Words(ctx, p);
  }

 private:
  base::Error missing() const {
    return f_->Now() == Finder::State::Absent ? ErrNoRecogniser : ErrSlowRecogniser;
  }
  std::shared_ptr<Finder> f_;
};

}  // namespace

std::shared_ptr<Finder> Finder::Start(const base::Context& ctx, Options o) {
  if (!o.Open) o.Open = [](const base::Context& c, std::chrono::milliseconds l) { return qvocr::Open(c, l); };
  auto f = std::make_shared<Finder>(ctx, std::move(o));
  {
    std::lock_guard lk(f->mu_);
    f->testing_ = true;
  }
  f->test(f->o_.Limit, true);
  if (f->Now() != State::Unknown) return f;
  // Without a thread of its own it is still tested before each picture.
  if (auto st = base::Go([f] { f->background(); }); !st)
    f->log("text recognition is tested again only when a screenshot comes: " + st.error().What());
  return f;
}

Finder::State Finder::Now() const {
  std::lock_guard lk(mu_);
  return state_;
}

std::shared_ptr<Engine> Finder::Found() const {
  std::lock_guard lk(mu_);
  return engine_;
}

bool Finder::Ended() const { return ctx_.Done(); }

int Finder::Tests() const {
  std::lock_guard lk(mu_);
  return tests_;
}

int Finder::TakeCameBack() {
  std::lock_guard lk(mu_);
  return std::exchange(cameBack_, 0);
}

std::shared_ptr<Boxed> Finder::AsEngine() { return std::make_shared<foundEngine>(shared_from_this()); }

void Finder::test(std::chrono::milliseconds limit, bool first) {
  auto r = o_.Open(ctx_, limit);
  std::string msg;
  {
    std::lock_guard lk(mu_);
    testing_ = false;
    tests_++;
    auto now = base::Clock::now();
    if (r) {
      state_ = State::Works;
      engine_ = *r;
      if (!first) {
        cameBack_ = late_;
        msg = fmt::format("text recognition answered after {} test(s) that ran past their time: screenshots are read "
                          "with {} from now on",
                          late_, engine_->Name());
      }
    } else if (ctx_.Done()) {
      // Cut off by the program's end: that says nothing of the recogniser.
    } else if (r.error().Is(ErrSlowRecogniser)) {
      // The first is told by the caller; then at most once a minute, with a count.
      late_++;
      if (first || now - loggedAt_ >= 1min) {
        if (!first)
          msg = fmt::format("text recognition has still not answered its test: {} test(s) have run past their time "
                            "since start-up, and it is tried again",
                            late_);
        loggedAt_ = now;
      }
    } else {
      state_ = State::Absent;
      if (!first)
        msg = "no text recognition on this machine after all (" + r.error().What() +
              "), so screenshots are recorded and not read";
    }
    cv_.notify_all();
  }
  if (!msg.empty()) log(msg);
}

Finder::Answer Finder::Await(std::chrono::milliseconds wait) {
  auto deadline = base::Clock::now() + wait;
  std::unique_lock lk(mu_);
  if (state_ != State::Unknown) return {state_, false};
  // One test of its own at most: a test that fails at once must not turn
  // into a storm of them for as long as the picture may wait.
  bool ran = false;
  for (;;) {
    if (state_ != State::Unknown) return {state_, state_ == State::Works};
    auto now = base::Clock::now();
    if (ctx_.Done() || now >= deadline) return {};
    if (testing_) {
      ctx_.WaitUntil(cv_, lk, deadline, [&] { return !testing_ || state_ != State::Unknown; });
      continue;
    }
    if (ran) return {};
    ran = true;
    testing_ = true;
    lk.unlock();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    test(std::min(o_.Limit, left), false);
    lk.lock();
  }
}

Finder::Unable Finder::BeforePicture() {
  switch (Await(o_.PictureWait).state) {
    case State::Works:
      return {};
    case State::Absent:
      return {"there is no text recognition on this machine", false};
    case State::Unknown:
      break;
  }
  return {"text recognition on this machine has not answered its test yet (the machine is busy), so the picture was "
          "not read",
          true};
}

void Finder::background() {
  auto pause = o_.FirstPause;
  while (ctx_.Sleep(pause)) {
    std::unique_lock lk(mu_);
    if (state_ != State::Unknown) return;
    if (testing_) {
      // A picture's test is in flight: its outcome stands for this one.
      ctx_.Wait(cv_, lk, [&] { return !testing_; });
      continue;
    }
    testing_ = true;
    lk.unlock();
    test(o_.Limit, false);
    if (Now() != State::Unknown) return;
    pause = std::min(pause * 2, o_.MostPause);
  }
}

std::string Finder::Limit() const { return base::DurationText(o_.Limit); }

}  // namespace qvocr
