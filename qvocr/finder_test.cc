#include "qvocr/finder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/text.h"
#include "qvocr/testutil.h"

namespace qvocr {
namespace {

using namespace std::chrono_literals;
using test::scopedEnv;
using test::tempDir;

struct logged {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> fn() {
    return [this](const std::string& s) {
      std::lock_guard lk(mu);
      lines.push_back(s);
    };
  }
  std::string all() {
    std::lock_guard lk(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

Finder::Options options(std::chrono::milliseconds limit, std::chrono::milliseconds pause,
                       std::chrono::milliseconds most, Finder::Opener open = nullptr,
                       std::function<void(const std::string&)> log = nullptr) {
  Finder::Options o;
  o.Limit = limit;
  o.FirstPause = pause;
  o.MostPause = most;
  o.Open = std::move(open);
  o.Log = std::move(log);
  return o;
}

bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds most = 10s) {
  auto until = std::chrono::steady_clock::now() + most;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The first test of the recogniser found on the search path, by how it went.
// Only one that ran past its time is tried again, and it reads once it answers.
TEST(Finder, FirstTestOutcomes) {
  struct Case {
    std::string name;
    std::string tesseract;  // the stand-in's script; empty: not installed
    Finder::State first, after;
  };
  // The stand-in counts its runs in "runs" and, on its first, sleeps past the limit.
  const std::string slowOnce =
      "echo run >> \"$HERE/runs\"\n"
      "if [ ! -e \"$HERE/slept\" ]; then : > \"$HERE/slept\"; /bin/sleep 10; fi\n"
      "echo\n";
  std::vector<Case> cases = {
      {"slow then fine", slowOnce, Finder::State::Unknown, Finder::State::Works},
      {"not installed", "", Finder::State::Absent, Finder::State::Absent},
      {"fails to run", "echo run >> \"$HERE/runs\"\nexit 1\n", Finder::State::Absent, Finder::State::Absent},
      {"cannot be started", "", Finder::State::Absent, Finder::State::Absent},
      {"fine", "echo run >> \"$HERE/runs\"\necho\n", Finder::State::Works, Finder::State::Works},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir bin, tmp;
    scopedEnv path("PATH", bin.path);
    scopedEnv tmpdir("TMPDIR", tmp.path);
    if (!c.tesseract.empty()) bin.program("tesseract", "HERE=" + bin.path + "\n" + c.tesseract);
    if (c.name == "cannot be started")
      (void)base::WriteFile(bin.file("tesseract"), "#!/no/such/interpreter\n", 0755);
    logged log;
    auto ctx = base::Context::Background().Child();
    // No test in the background here: only the picture's.
    auto f = Finder::Start(ctx, options(1500ms, 1h, 1h, nullptr, log.fn()));
    EXPECT_EQ(f->Now(), c.first);
    EXPECT_EQ(f->Found() != nullptr, c.first == Finder::State::Works);
    auto before = f->Tests();
    EXPECT_EQ(before, 1);
    // Three pictures in a row.
    for (int i = 0; i < 3; i++) {
      auto a = f->Await(5s);
      EXPECT_EQ(a.state, c.after);
      EXPECT_EQ(a.cameBack, i == 0 && c.first == Finder::State::Unknown);
    }
    // A known recogniser is never tested again.
    EXPECT_EQ(f->Tests(), c.first == Finder::State::Unknown ? 2 : 1);
    auto runs = base::ReadFile(bin.file("runs"));
    if (c.first == Finder::State::Unknown) {
      EXPECT_EQ(runs.value_or(""), "run\nrun\n");
    }
    if (c.after == Finder::State::Works) {
      EXPECT_EQ(f->AsEngine()->Name(), "tesseract");
      auto p = Prepare(test::png(test::gray(64, 32, 255)));
      ASSERT_TRUE(p);
      EXPECT_TRUE(f->AsEngine()->Text(base::Context::Background(), *p));
    } else {
      EXPECT_EQ(f->AsEngine()->Name(), "");
    }
    if (c.first == Finder::State::Unknown) {
      EXPECT_NE(log.all().find("text recognition answered after 1 test(s) that ran past their time"),
                std::string::npos)
          << log.all();
    } else {
      EXPECT_EQ(log.all(), "");
    }
    ctx.Cancel();
    // No picture is left behind by a test cut off.
    EXPECT_TRUE(tmp.list().empty());
  }
}

// A recogniser that answers only later is found by the background tests,
// at a pace, without a picture asking; the engine made before reads with it.
TEST(Finder, FoundInTheBackground) {
  std::atomic<int> calls{0};
  auto engine = std::make_shared<test::fakeEngine>();
  engine->words = [](int, const base::Context&, const Prepared&) -> base::Result<std::vector<Word>> {
    return std::vector<Word>{{"4539", {0, 0, 10, 10}}};
  };
  logged log;
  auto f = Finder::Start(base::Context::Background(),
                         options(
                             50ms, 20ms, 40ms,
                             [&](const base::Context&, std::chrono::milliseconds) -> base::Result<std::shared_ptr<Engine>> {
                               if (++calls < 6) return base::Fail(ErrSlowRecogniser);
                               return std::shared_ptr<Engine>(engine);
                             },
                             log.fn()));
  auto e = f->AsEngine();
  auto p = Prepare(test::png(test::gray(64, 32, 255)));
  ASSERT_TRUE(p);
  auto before = e->Words(base::Context::Background(), *p);
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().Is(ErrSlowRecogniser));
  ASSERT_TRUE(eventually([&] { return f->Now() == Finder::State::Works; }));
  EXPECT_EQ(calls.load(), 6);
  auto words = e->Words(base::Context::Background(), *p);
  ASSERT_TRUE(words);
  EXPECT_EQ((*words)[0].Text, "4539");
  EXPECT_NE(log.all().find("answered after 5 test(s)"), std::string::npos) << log.all();
  // Found, nothing more is tested.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 6);
}

// Many pictures at once and the background share one test at a time, and
// the end of the context ends both the test in flight and the background.
TEST(Finder, OneTestAtATimeAndEndsWithTheContext) {
  std::atomic<int> calls{0}, now{0}, most{0};
  auto ctx = base::Context::Background().Child();
  auto f = Finder::Start(ctx, options(5s, 5ms, 5ms,
                                      [&](const base::Context& c, std::chrono::milliseconds l)
                                          -> base::Result<std::shared_ptr<Engine>> {
                                 ++calls;
                                 int n = ++now, m = most.load();
                                 while (n > m && !most.compare_exchange_weak(m, n)) {
                                 }
                                 // Runs its whole time (shortened here), unless the context ends.
                                 if (calls > 1) (void)c.WithTimeout(std::min(l, std::chrono::milliseconds(30))).Sleep(1h);
                                 --now;
                                 // The program's end fails the test otherwise than by its time.
                                 if (c.Done()) return base::Fail("qvocr: the program is ending, so nothing more is read");
                                 return base::Fail(ErrSlowRecogniser);
                                      }));
  std::vector<std::thread> pictures;
  for (int i = 0; i < 6; i++)
    pictures.emplace_back([&] {
      for (int j = 0; j < 5; j++) EXPECT_EQ(f->Await(40ms).state, Finder::State::Unknown);
    });
  for (auto& t : pictures) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(calls.load(), 2);
  ctx.Cancel();
  std::this_thread::sleep_for(50ms);
  int atEnd = calls.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), atEnd);
  // That is no sign the recogniser is missing.
  EXPECT_EQ(f->Now(), Finder::State::Unknown);
  EXPECT_TRUE(f->Ended());
  // An ended finder tests and waits for nothing.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(f->Await(5s).state, Finder::State::Unknown);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(calls.load(), atEnd);
}

// A test that fails at once is run once for a picture, not again and again
// for as long as the picture may wait.
TEST(Finder, NoStormWithinAPicturesWait) {
  std::atomic<int> calls{0};
  auto f = Finder::Start(base::Context::Background(),
                         options(TestLimit, 1h, 1h, [&](const base::Context&, std::chrono::milliseconds) {
                           ++calls;
                           return base::Result<std::shared_ptr<Engine>>(base::Fail(ErrSlowRecogniser));
                         }));
  EXPECT_EQ(f->Await(200ms).state, Finder::State::Unknown);
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace qvocr

namespace qvocr {
namespace {

// What a picture is told before it is read, by how the recogniser's test
// goes: nothing when it works, no recognition for good when it is absent,
// and "not yet" (to try again later) when its test still runs past its time,
// once the picture's own wait is over and not before.
TEST(Finder, BeforeAPicture) {
  struct Case {
    std::string name;
    std::function<base::Result<std::shared_ptr<Engine>>()> open;
    std::string why;
    bool later;
  };
  const std::string notYet =
      "text recognition on this machine has not answered its test yet (the machine is busy), so the picture was not "
      "read";
  std::vector<Case> cases = {
      {"works", [] { return base::Result<std::shared_ptr<Engine>>(std::make_shared<test::fakeEngine>()); }, "", false},
      {"absent", [] { return base::Result<std::shared_ptr<Engine>>(base::Fail(ErrNoRecogniser)); },
       "there is no text recognition on this machine", false},
      {"late", [] { return base::Result<std::shared_ptr<Engine>>(base::Fail(ErrSlowRecogniser)); }, notYet, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options(TestLimit, 1h, 1h, [&](const base::Context&, std::chrono::milliseconds) { return c.open(); });
    o.PictureWait = 300ms;
    auto f = Finder::Start(base::Context::Background(), o);
    auto u = f->BeforePicture();
    EXPECT_EQ(u.Why, c.why);
    EXPECT_EQ(u.Later, c.later);
  }
  // A test in flight is waited for up to the picture's wait, then the
  // picture is told "not yet".
  std::atomic<int> calls{0};
  auto ctx = base::Context::Background().Child();
  auto o = options(TestLimit, 1h, 1h, [&](const base::Context& c, std::chrono::milliseconds limit) {
    // The first test at once, the picture's for all the time it is given.
    if (calls++ > 0) c.Sleep(limit);
    return base::Result<std::shared_ptr<Engine>>(base::Fail(ErrSlowRecogniser));
  });
  o.PictureWait = 400ms;
  auto f = Finder::Start(ctx, o);
  auto start = std::chrono::steady_clock::now();
  auto u = f->BeforePicture();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(u.Why, notYet);
  EXPECT_TRUE(u.Later);
  EXPECT_GE(took, 300ms);  // waited, not told at once (clocks differ by a little)
  ctx.Cancel();
}

}  // namespace
}  // namespace qvocr
