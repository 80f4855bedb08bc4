#include "qvocr/engine.h"

#include <sched.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/text.h"
#include "qvocr/testutil.h"

namespace qvocr {
namespace {

using test::scopedEnv;
using test::tempDir;

TEST(Parse, Rects) {
  auto got = parseRects(
      "10\t20\t30\t5\tholds\ta tab\r\n"
      "\n   \n"
      "1\tx\t3\t4\tskipped\n"
      "1\t2\t3\ttoo few\n"
      " 5 \t 6\t-2\t2\t two spaces \n"
      "7\t8\t9\t10\t");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Text, "holds\ta tab");
  EXPECT_EQ(got[0].Rect, (Rect{10, 20, 40, 25}));
  EXPECT_EQ(got[1].Text, " two spaces ");
  EXPECT_EQ(got[1].Rect, (Rect{3, 6, 5, 8}));  // corners put in order
  EXPECT_EQ(got[2].Text, "");
}

TEST(Parse, TSV) {
  const std::string head = "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n";
  auto got = parseTSV(head +
                      "1\t1\t0\t0\t0\t0\t0\t0\t520\t90\t-1\t\n"
                      "4\t1\t1\t1\t1\t0\t12\t17\t340\t16\t-1\t\n"
                      "5\t1\t1\t1\t1\t1\t12\t17\t45\t16\t96.1\tIBAN:\n"
                      " 5 \t1\t1\t1\t1\t2\t 64\t17\t40\t16\t95\t TR33 \n"
                      "5\t1\t1\t1\t1\t3\tx\t17\t40\t16\t95\tbad\n"
                      "5\t1\t1\n"
                      "\n");
  ASSERT_TRUE(got) << got.error().What();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Text, "IBAN:");
  EXPECT_EQ((*got)[0].Rect, (Rect{12, 17, 57, 33}));
  EXPECT_EQ((*got)[1].Text, " TR33 ");
  EXPECT_EQ((*got)[1].Rect, (Rect{64, 17, 104, 33}));
  EXPECT_EQ((*got)[0].Conf, 96);
  EXPECT_EQ((*got)[1].Conf, 95);

  // Columns found by name, in any order; a repeated name takes the later one.
  // Without a conf column the confidence is not known.
  auto moved = parseTSV("text\tlevel\tleft\ttop\twidth\theight\tleft\nw\t5\t999\t2\t3\t4\t1\n");
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ((*moved)[0].Rect, (Rect{1, 2, 4, 6}));
  EXPECT_EQ((*moved)[0].Conf, -1);

  struct Case {
    std::string out, err;
  } errs[] = {
      {"", "qvocr: tesseract's tsv has no level column"},
      {"level\tleft\ttop\theight\ttext\n", "qvocr: tesseract's tsv has no width column"},
      {"level\tleft\ttop\twidth\theight\n5\t1\t1\t1\t1\n", "qvocr: tesseract's tsv has no text column"},
  };
  for (const auto& c : errs) {
    auto r = parseTSV(c.out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.err);
  }
}

base::Command sh(const std::string& script) {
  base::Command c;
  c.Path = "/bin/sh";
  c.Args = {"-c", script};
  return c;
}

TEST(Run, OutcomesAndErrors) {
  auto bg = base::Context::Background();
  struct Case {
    std::string script;
    bool ok;
    std::string want;
  } cases[] = {
      {"printf '  text\\n\\n'; echo warning >&2", true, "  text\n\n"},
      {"echo out; printf '\\n  first line\\r\\nsecond line\\n' >&2; exit 1", false, "first line"},
      {"echo out; printf '  \\n' >&2; exit 3", false, "exit status 3"},
      {"kill -9 $$", false, "signal: killed"},
  };
  for (const auto& c : cases) {
    auto r = run(bg, sh(c.script));
    ASSERT_EQ(bool(r), c.ok) << c.script;
    EXPECT_EQ(c.ok ? *r : r.error().What(), c.want) << c.script;
  }
}

bool alive(int pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] != 'Z';
}

TEST(Run, DeadlineKillsTheProcessGroup) {
  tempDir dir;
  std::string pidFile = dir.file("pid");
  auto ctx = base::Context::Background().WithTimeout(std::chrono::milliseconds(300));
  auto start = base::Clock::now();
  auto r = run(ctx, sh("sleep 30 & echo $! > " + pidFile + "; wait"));
  EXPECT_FALSE(r);
  EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(5));
  auto pid = base::ReadFile(pidFile);
  ASSERT_TRUE(pid);
  int p = std::stoi(*pid);
  for (int i = 0; i < 50 && alive(p); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(p));
}

Prepared blank() {
  auto p = Prepare(test::png(test::gray(40, 20, 255)));
  return *p;
}

TEST(Worker, RetriesAndRemovesThePicture) {
  tempDir dir;
  scopedEnv tmp("TMPDIR", dir.path);
  // Each fake notes the picture it was given, and copies it.
  auto note = [&](const std::string& tag, const std::string& tail) {
    return sh("echo " + tag + " \"$0\" >> " + dir.file("log") + "; cp \"$0\" " + dir.file(tag + ".png") + "; " + tail);
  };
  worker w;
  w.name = "fake";
  w.build = [&](const std::string& pic) { auto c = note("build", "echo broken >&2; exit 1"); c.Args.push_back(pic); return c; };
  w.retry = [&](const std::string& pic) { auto c = note("retry", "printf 'retried\\n'"); c.Args.push_back(pic); return c; };
  auto bg = base::Context::Background();
  auto t = w.Text(bg, blank());
  ASSERT_TRUE(t) << t.error().What();
  EXPECT_EQ(*t, "retried\n");
  auto log = base::ReadFile(dir.file("log"));
  ASSERT_TRUE(log);
  auto lines = base::Split(base::TrimSpace(*log), "\n");
  ASSERT_EQ(lines.size(), 2u);
  std::string pic = lines[0].substr(6);
  EXPECT_EQ(pic.substr(0, dir.path.size() + 7), dir.path + "/qvocr-");
  EXPECT_TRUE(pic.ends_with(".png"));
  EXPECT_EQ(lines[1], "retry " + pic);
  // The picture handed over was the prepared one, and it is gone now.
  auto handed = Decode(*base::ReadFile(dir.file("retry.png")), [](int64_t, int64_t) { return base::Ok(); });
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->W, 40);
  EXPECT_EQ(handed->Channels, 1);
  EXPECT_EQ(access(pic.c_str(), F_OK), -1);

  // Without a retry the first failure is the outcome; the file goes too.
  w.retry = nullptr;
  auto f = w.Text(bg, blank());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().What(), "broken");
  EXPECT_FALSE(w.Words(bg, blank()));
  EXPECT_TRUE(w.Words(bg, blank()).error().Is(ErrNoBoxes));
  for (auto& name : dir.list()) EXPECT_FALSE(name.starts_with("qvocr-")) << name;
}

TEST(Worker, WordsOnTheSourcePicture) {
  tempDir dir;
  scopedEnv tmp("TMPDIR", dir.path);
  worker w;
  w.name = "fake";
  w.build = [](const std::string&) { return sh("true"); };
  w.boxes = [](const std::string&) { return sh("echo no >&2; exit 1"); };
  w.boxesRetry = [](const std::string&) {
    return sh("printf 'level\\tleft\\ttop\\twidth\\theight\\ttext\\n5\\t20\\t20\\t22\\t22\\tword\\n5\\t0\\t0\\t5\\t5\\t \\n'");
  };
  w.parse = parseTSV;
  Prepared p = blank();
  p.Scale = 2;
  auto got = w.Words(base::Context::Background(), p);
  ASSERT_TRUE(got) << got.error().What();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], (Word{"word", {7, 9, 24, 20}}));

  w.boxesRetry = [](const std::string&) { return sh("printf 'nothing\\n'"); };
  auto bad = w.Words(base::Context::Background(), p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "qvocr: tesseract's tsv has no level column");
  for (auto& name : dir.list()) EXPECT_FALSE(name.starts_with("qvocr-")) << name;
}

// A page of text lines 16 rows high every 30 rows, height h; with lineRows
// below MinLineRows, a page of rules, which are no lines to read again.
Prepared page(int h, int scale, int lineRows = 16) {
  Prepared p;
  p.Source = {0, 0, 40, h};
  p.Scale = scale;
  p.Image = test::gray(40, h * scale, 255);
  for (int y = 10; y + 16 <= h; y += 30) p.Rows.push_back({y, y + lineRows});
  return p;
}

TEST(Slices, CutAtBlankRows) {
  Prepared top = page(1000, 1);
  std::erase_if(top.Rows, [](const Prepared::Band& b) { return b.Y0 >= 500; });
  // Two columns of text above row 500, one below it: a line at the top holds
  // twice the text of a line at the bottom and takes twice as long to read.
  Prepared columns = page(1000, 1);
  columns.RowInk.assign(1000, 0);
  for (const auto& b : columns.Rows)
    for (int y = b.Y0; y < b.Y1; y++) columns.RowInk[y] = b.Y0 < 500 ? 2 : 1;
  struct Case {
    std::string name;
    Prepared p;
    int most;
    std::vector<Slice> want;
  } cases[] = {
      {"one slice", page(1000, 1), 1, {{0, 1000}}},
      {"short", page(2 * MinSliceRows - 1, 1), 4, {{0, 2 * MinSliceRows - 1}}},
      // 33 lines with gaps whose middles are at 33, 63, 93, ...: the cuts
      // are those after 8, 16 and 24 lines.
      {"four", page(1000, 1), 4, {{0, 243}, {243, 483}, {483, 753}, {753, 1000}}},
      {"as many as the height allows", page(1000, 1), 16, {{0, 243}, {243, 483}, {483, 753}, {753, 1000}}},
      {"scaled", page(1000, 2), 2, {{0, 966}, {966, 2000}}},
      // The text fills the top half: each slice gets half of the lines, not
      // half of the height.
      {"text at the top", top, 2, {{0, 243}, {243, 1000}}},
      // 17 lines of two columns, 16 of one: the cut falls after 12 lines,
      // where the ink halves, not after 16, where the lines do.
      {"two columns, then one", columns, 2, {{0, 363}, {363, 1000}}},
  };
  Prepared solid = page(1000, 1);
  solid.Rows = {{0, 1000}};
  Prepared none = page(1000, 1);
  none.Rows = {};
  for (auto& c : cases) EXPECT_EQ(slices(c.p, c.most), c.want) << c.name;
  EXPECT_EQ(slices(page(1000, 1)), slices(page(1000, 1), MaxSlices));
  EXPECT_EQ(slices(solid, 4), (std::vector<Slice>{{0, 1000}}));
  EXPECT_EQ(slices(none, 4), (std::vector<Slice>{{0, 1000}}));
  // Every cut lies in a gap between lines.
  Prepared p = page(1000, 1);
  for (const auto& sl : slices(p, 4))
    for (const auto& r : p.Rows) EXPECT_FALSE(r.Y0 < sl.Y0 && sl.Y0 < r.Y1) << sl.Y0;
}

// A fake recogniser that prints text for each picture it is handed and finds
// one word 5 rows from the top of it, named by the picture's height.
worker heightWorker(const char* text) {
  worker w;
  w.name = "fake";
  w.build = [text](const std::string&) { return sh(text); };
  w.boxes = [](const std::string& pic) {
    auto c = sh("h=$(od -An -tu1 -j20 -N4 \"$0\" | awk '{print $1*16777216+$2*65536+$3*256+$4}'); "
                "printf 'level\\tleft\\ttop\\twidth\\theight\\ttext\\n5\\t10\\t5\\t8\\t4\\th%s\\n' $h");
    c.Args.push_back(pic);
    return c;
  };
  w.parse = parseTSV;
  return w;
}

TEST(Worker, SlicesReadApartAndPlacedBack) {
  tempDir dir;
  scopedEnv tmp("TMPDIR", dir.path);
  // Every slice holds one word 5 rows from its top, named by its height.
  worker w = heightWorker("printf 'a\\n'");
  Prepared p = page(1000, 1, 3);
  auto cuts = slices(p);
  ASSERT_EQ(cuts.size(), 4u);
  auto got = w.Words(base::Context::Background(), p);
  ASSERT_TRUE(got) << got.error().What();
  ASSERT_EQ(got->size(), cuts.size());
  for (size_t i = 0; i < cuts.size(); i++) {
    EXPECT_EQ((*got)[i].Text, "h" + std::to_string(cuts[i].Y1 - cuts[i].Y0));
    EXPECT_EQ((*got)[i].Rect, (Rect{7, cuts[i].Y0 + 4, 21, cuts[i].Y0 + 10}));
  }
  auto text = w.Text(base::Context::Background(), p);
  ASSERT_TRUE(text);
  std::string each;
  for (size_t i = 0; i < cuts.size(); i++) each += "a\n";
  EXPECT_EQ(*text, each);
  for (auto& name : dir.list()) EXPECT_FALSE(name.starts_with("qvocr-")) << name;
}

// A picture to be read only within some rows: one slice per stretch of rows,
// no more than the processors allow, each placed back at its own rows, and a
// single stretch handed over as just those rows.
TEST(Worker, ReadOnlyWithinRows) {
  Prepared p = page(1000, 2);
  p.Within = {{100, 160}, {400, 430}, {450, 500}};
  EXPECT_EQ(within(p, 4), (std::vector<Slice>{{200, 320}, {800, 860}, {900, 1000}}));
  EXPECT_EQ(within(p, 2), (std::vector<Slice>{{200, 320}, {800, 1000}}));
  EXPECT_EQ(within(p, 1), (std::vector<Slice>{{200, 1000}}));

  tempDir dir;
  scopedEnv tmp("TMPDIR", dir.path);
  worker w = heightWorker("true");
  p = page(1000, 2, 3);
  p.Within = {{100, 160}};
  auto got = w.Words(base::Context::Background(), p);
  ASSERT_TRUE(got) << got.error().What();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Text, "h120");
  EXPECT_EQ((*got)[0].Rect.MinY, 100 + 2 - 1);
}

// The processors this process may use narrow while a picture is read (a
// cgroup change, taskset on the running agent): the words still go back to the
// rows of the slice they were read in.
TEST(Worker, SlicesPlacedByTheCutTheyWereReadIn) {
  if (cpus() < 2) GTEST_SKIP() << "needs two processors";
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  tempDir dir;
  scopedEnv tmp("TMPDIR", dir.path);
  const auto caller = std::this_thread::get_id();
  worker w;
  w.name = "fake";
  w.build = [](const std::string&) { return sh("true"); };
  w.boxes = [&](const std::string&) {
    // The first slice is read on the calling thread: narrow it to one processor.
    if (std::this_thread::get_id() == caller) {
      cpu_set_t one;
      CPU_ZERO(&one);
      for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &before)) {
          CPU_SET(c, &one);
          break;
        }
      sched_setaffinity(0, sizeof one, &one);
    }
    return sh("printf 'level\\tleft\\ttop\\twidth\\theight\\ttext\\n5\\t10\\t5\\t8\\t4\\tw\\n'");
  };
  w.parse = parseTSV;
  Prepared p = page(1000, 1, 3);
  auto cuts = slices(p);
  auto got = w.Words(base::Context::Background(), p);
  sched_setaffinity(0, sizeof before, &before);
  ASSERT_TRUE(got) << got.error().What();
  ASSERT_EQ(got->size(), cuts.size());
  for (size_t i = 0; i < cuts.size(); i++) EXPECT_EQ((*got)[i].Rect.MinY, cuts[i].Y0 + 4) << i;
}

// The processors this process may run on, narrowed to the first n it has
// (all of them when it has fewer), until the end of the scope.
struct narrowed {
  cpu_set_t before;
  explicit narrowed(int n) {
    sched_getaffinity(0, sizeof before, &before);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0, k = 0; c < CPU_SETSIZE && k < n; c++)
      if (CPU_ISSET(c, &before)) CPU_SET(c, &set), k++;
    sched_setaffinity(0, sizeof set, &set);
  }
  ~narrowed() { sched_setaffinity(0, sizeof before, &before); }
};

// A picture is cut the same way and reads the same on one, two or eight
// processors; the slices run as many at a time as there are processors.
TEST(Worker, SameCutOnAnyNumberOfProcessors) {
  tempDir dir;
  scopedEnv tmp("TMPDIR", dir.path);
  worker w;
  w.name = "fake";
  w.build = [](const std::string&) { return sh("true"); };
  // Each run notes the pictures' height and how many runs are under way.
  const std::string log = dir.file("log");
  w.boxes = [&](const std::string& pic) {
    auto c = sh("h=$(od -An -tu1 -j20 -N4 \"$0\" | awk '{print $1*16777216+$2*65536+$3*256+$4}'); "
                "touch \"$1/run.$$\"; echo \"$h $(ls \"$1\" | grep -c '^run\\.')\" >> \"$1/log\"; sleep 0.2; "
                "rm -f \"$1/run.$$\"; "
                "printf 'level\\tleft\\ttop\\twidth\\theight\\ttext\\n5\\t10\\t5\\t8\\t4\\th%s\\n' $h");
    c.Args.push_back(pic);
    c.Args.push_back(dir.path);
    return c;
  };
  w.parse = parseTSV;
  const Prepared p = page(1000, 1, 3);
  std::optional<std::vector<Word>> first;
  for (int n : {1, 2, 8}) {
    narrowed only(n);
    const int have = cpus();
    (void)base::WriteFile(log, "", 0600);
    auto got = w.Words(base::Context::Background(), p);
    ASSERT_TRUE(got) << n << ": " << got.error().What();
    if (!first) first = *got;
    EXPECT_EQ(*got, *first) << n << " processors";
    auto lines = base::ReadFile(log);
    ASSERT_TRUE(lines);
    std::vector<int> heights;
    int most = 0;
    for (auto line : base::Split(*lines, "\n")) {
      if (line.empty()) continue;
      int h = 0, running = 0;
      ASSERT_EQ(std::sscanf(std::string(line).c_str(), "%d %d", &h, &running), 2) << line;
      heights.push_back(h);
      most = std::max(most, running);
    }
    std::sort(heights.begin(), heights.end());
    EXPECT_EQ(heights, (std::vector<int>{236, 240, 254, 270})) << n << " processors";
    EXPECT_LE(most, have) << n << " processors";
  }
}

// A recogniser that reads a list of pictures in one run is given the slices
// each processor takes as one list: as many runs as processors, each slice's
// words as when it is read on its own, placed at its own rows. When the list's
// run fails or prints no pages, each slice is read on its own.
TEST(Worker, SlicesOfAProcessorReadAsOneList) {
  if (cpus() < 2) GTEST_SKIP() << "needs two processors";
  narrowed two(2);
  tempDir dir;
  scopedEnv tmp("TMPDIR", dir.path);
  // A picture's word is named by its height; a list's pictures are its pages.
  const std::string height = "od -An -tu1 -j20 -N4 \"$p\" | awk '{print $1*16777216+$2*65536+$3*256+$4}'";
  const std::string runs = dir.file("runs");
  auto listing = [&](const std::string& onList) {
    worker w = heightWorker("true");
    w.lists = true;
    w.boxes = [&, onList](const std::string& pic) {
      auto c = sh("echo run >> \"$1\"; case \"$0\" in *.txt) " + onList +
                  " ;; *) p=\"$0\"; printf 'level\\tleft\\ttop\\twidth\\theight\\ttext\\n"
                  "5\\t10\\t5\\t8\\t4\\th%s\\n' $(" + height + ") ;; esac");
      c.Args.push_back(pic);
      c.Args.push_back(runs);
      return c;
    };
    return w;
  };
  const std::string pages = "printf 'level\\tpage_num\\tleft\\ttop\\twidth\\theight\\ttext\\n'; n=0; "
                            "while read p; do n=$((n+1)); printf '1\\t%s\\t0\\t0\\t40\\t9\\t\\n"
                            "5\\t%s\\t10\\t5\\t8\\t4\\th%s\\n' $n $n $(" + height + "); done < \"$0\"";
  const Prepared p = page(1000, 1, 3);
  const auto cuts = slices(p);
  ASSERT_EQ(cuts.size(), 4u);
  std::vector<Word> want;
  for (const auto& c : cuts) want.push_back({"h" + std::to_string(c.Y1 - c.Y0), Rect{7, c.Y0 + 4, 21, c.Y0 + 10}});
  struct Case {
    std::string name, onList;
    int runs;
  } cases[] = {
      {"one list for each processor", pages, 2},
      {"the list's run fails", "exit 1", 2 + 4},
      {"the list's run prints no pages", "printf 'level\\tleft\\ttop\\twidth\\theight\\ttext\\n'", 2 + 4},
      {"a page beyond the list", "printf 'level\\tpage_num\\ttext\\n5\\t3\\tx\\n'", 2 + 4},
      {"a page missing", "printf 'level\\tpage_num\\ttext\\n1\\t1\\t\\n'", 2 + 4},
  };
  for (const auto& c : cases) {
    (void)base::WriteFile(runs, "", 0600);
    worker w = listing(c.onList);
    auto got = w.Words(base::Context::Background(), p);
    ASSERT_TRUE(got) << c.name << ": " << got.error().What();
    EXPECT_EQ(*got, want) << c.name;
    auto ran = base::ReadFile(runs);
    ASSERT_TRUE(ran);
    EXPECT_EQ(std::count(ran->begin(), ran->end(), '\n'), c.runs) << c.name;
    for (auto& name : dir.list()) EXPECT_FALSE(name.starts_with("qvocr-")) << c.name << ": " << name;
  }
}

// Readings that share a record of what was read (those of one masking) read
// a slice whose file comes out byte for byte as one read before only once,
// and take its words as read then; a slice that differs is read.
TEST(Worker, SliceReadBeforeIsNotReadAgain) {
  tempDir dir;
  scopedEnv tmp("TMPDIR", dir.path);
  const std::string runs = dir.file("runs");
  worker w = heightWorker("true");
  w.boxes = [&](const std::string& pic) {
    auto c = sh("echo run >> \"$1\"; s=$(cksum < \"$0\" | cut -c1-6); "
                "printf 'level\\tleft\\ttop\\twidth\\theight\\ttext\\n5\\t10\\t5\\t8\\t4\\ts%s\\n' $s");
    c.Args.push_back(pic);
    c.Args.push_back(runs);
    return c;
  };
  auto count = [&] {
    auto r = base::ReadFile(runs);
    return r ? std::count(r->begin(), r->end(), '\n') : -1;
  };
  Prepared p = page(1000, 1, 3);
  const size_t n = slices(p).size();
  ASSERT_EQ(n, 4u);
  p.Seen = std::make_shared<Recognised>();
  auto first = w.Words(base::Context::Background(), p);
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_EQ(count(), static_cast<long>(n));
  // The same picture again: nothing is run, the words are the same.
  auto again = w.Words(base::Context::Background(), p);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(count(), static_cast<long>(n));
  // A mark in the last slice: that slice alone is read again.
  Prepared marked = p;
  marked.Image.Pix[static_cast<size_t>(marked.Image.H - 2) * marked.Image.W + 3] = 0;
  auto changed = w.Words(base::Context::Background(), marked);
  ASSERT_TRUE(changed);
  EXPECT_EQ(count(), static_cast<long>(n) + 1);
  ASSERT_EQ(changed->size(), first->size());
  for (size_t i = 0; i + 1 < n; i++) EXPECT_EQ((*changed)[i], (*first)[i]) << i;
  EXPECT_NE(changed->back().Text, first->back().Text);
  // Without a shared record every reading runs.
  p.Seen = nullptr;
  ASSERT_TRUE(w.Words(base::Context::Background(), p));
  EXPECT_EQ(count(), static_cast<long>(2 * n) + 1);
  for (auto& name : dir.list()) EXPECT_FALSE(name.starts_with("qvocr-")) << name;
}

// A line of ink a slice's reading returned no words for is read again on its
// own, from the middle of the gap above it to the middle of the gap below, and
// its words go in where it stands; a line that was read, a band too tall for a
// line and a slice that was read whole are not read again.
TEST(Worker, LineWithoutWordsReadAgain) {
  tempDir dir;
  scopedEnv tmp("TMPDIR", dir.path);
  worker w;
  w.name = "fake";
  w.build = [](const std::string&) { return sh("true"); };
  // The whole picture reads the first and third lines; a strip reads one word
  // in its middle, named by its height.
  w.boxes = [](const std::string& pic) {
    auto c = sh("h=$(od -An -tu1 -j20 -N4 \"$0\" | awk '{print $1*16777216+$2*65536+$3*256+$4}'); "
                "printf 'level\\tleft\\ttop\\twidth\\theight\\ttext\\n'; "
                "if [ $h -ge 300 ]; then printf '5\\t10\\t52\\t8\\t4\\tfirst\\n5\\t10\\t252\\t8\\t4\\tthird\\n'; "
                "else printf '5\\t10\\t%s\\t8\\t4\\th%s\\n' $((h / 2 - 2)) $h; fi");
    c.Args.push_back(pic);
    return c;
  };
  w.parse = parseTSV;
  Prepared p;
  p.Source = {0, 0, 40, 470};
  p.Image = test::gray(40, 470, 255);
  // Four lines, and a picture of 120 rows below them.
  p.Rows = {{50, 66}, {150, 166}, {250, 266}, {300, 316}, {340, 460}};
  ASSERT_EQ(slices(p).size(), 1u);
  auto got = w.Words(base::Context::Background(), p);
  ASSERT_TRUE(got) << got.error().What();
  std::vector<std::string> texts;
  for (const auto& word : *got) texts.push_back(word.Text);
  // The strips: 108 to 208 and 283 to 328, read apart (and enlarged, which
  // reads no better here).
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "h100", "third", "h45"}));
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[1].Rect.MinY, 108 + 48 - 1);
  EXPECT_EQ((*got)[3].Rect.MinY, 283 + 20 - 1);
  EXPECT_EQ(unread(p, *got), std::vector<Prepared::Band>{});
  for (auto& name : dir.list()) EXPECT_FALSE(name.starts_with("qvocr-")) << name;

  // Nothing read at all on a picture of one line: the strip would be the
  // whole picture again, so it is not read twice.
  Prepared one;
  one.Source = {0, 0, 40, 100};
  one.Image = test::gray(40, 100, 255);
  one.Rows = {{40, 56}};
  w.boxes = [](const std::string&) {
    return sh("echo x >> \"$TMPDIR/runs\"; printf 'level\\tleft\\ttop\\twidth\\theight\\ttext\\n'");
  };
  auto none = w.Words(base::Context::Background(), one);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(base::ReadFile(dir.file("runs")).value_or(""), "x\n");

  // A page cut into four slices that read nothing, whose lines the strips
  // read: the strips' words stand and nothing more is read, above all not the
  // whole page enlarged and thresholded for no line at all.
  Prepared tall = page(1000, 1);
  ASSERT_EQ(slices(tall).size(), 4u);
  w.boxes = [](const std::string& pic) {
    auto c = sh("h=$(od -An -tu1 -j20 -N4 \"$0\" | awk '{print $1*16777216+$2*65536+$3*256+$4}'); "
                "echo $h >> \"$TMPDIR/heights\"; printf 'level\\tleft\\ttop\\twidth\\theight\\ttext\\n'; "
                "if [ $h -lt 200 ]; then printf '5\\t10\\t%s\\t8\\t4\\tline\\n' $((h / 2 - 2)); fi");
    c.Args.push_back(pic);
    return c;
  };
  auto read = w.Words(base::Context::Background(), tall);
  ASSERT_TRUE(read) << read.error().What();
  EXPECT_EQ(read->size(), MaxLinesAgain);
  std::vector<int> heights;
  for (const auto& l : base::Split(base::ReadFile(dir.file("heights")).value_or(""), "\n"))
    if (!l.empty()) heights.push_back(std::stoi(std::string(l)));
  std::sort(heights.begin(), heights.end());
  ASSERT_EQ(heights.size(), 4 + MaxLinesAgain);
  EXPECT_LT(heights[MaxLinesAgain - 1], 200);  // the strips
  EXPECT_EQ(std::vector<int>(heights.begin() + MaxLinesAgain, heights.end()), (std::vector<int>{240, 243, 247, 270}));
}

// A line whose words the recogniser was unsure of, whose words cover little
// of its ink, or whose words hold a token read with a gap for its "_", is
// read again on its own as the picture was read, and, when still unread,
// enlarged and thresholded; the best of its readings stands. A reading
// holding fewer values than another, or losing a token another holds, never
// replaces it; readings that disagree both stand. A line read well is not
// read again.
TEST(Worker, LineReadAsNoiseReadAgain) {
  tempDir dir;
  scopedEnv tmp("TMPDIR", dir.path);
  worker w;
  w.name = "fake";
  w.build = [](const std::string&) { return sh("true"); };
  // Every picture handed over is logged by its height. The whole picture
  // (400 rows) prints page.tsv; a strip prints strip.tsv with its rows at the
  // strip's middle.
  w.boxes = [](const std::string& pic) {
    auto c = sh("h=$(od -An -tu1 -j20 -N4 \"$0\" | awk '{print $1*16777216+$2*65536+$3*256+$4}'); "
                "echo $h >> \"$TMPDIR/strips\"; printf 'level\\tleft\\ttop\\twidth\\theight\\tconf\\ttext\\n'; "
                "if [ $h -ge 400 ]; then cat \"$TMPDIR/page.tsv\"; "
                "elif [ $h -ge 200 ] && [ -s \"$TMPDIR/enlarged.tsv\" ]; then "
                "sed \"s/MID/$((h / 2 - 4))/\" \"$TMPDIR/enlarged.tsv\"; "
                "else sed \"s/MID/$((h / 2 - 4))/\" \"$TMPDIR/strip.tsv\"; fi");
    c.Args.push_back(pic);
    return c;
  };
  w.parse = parseTSV;
  Prepared p;
  p.Source = {0, 0, 200, 400};
  p.Image = test::gray(200, 400, 255);
  p.Rows = {{50, 66}, {150, 166}, {250, 266}};
  // The middle line's ink spans columns 10 to 190.
  p.LineInk.resize(3);
  p.LineInk[1].assign(200, 0);
  std::fill(p.LineInk[1].begin() + 10, p.LineInk[1].begin() + 190, 5);
  const std::string above = "5\t10\t52\t100\t10\t95\tabove\n", below = "5\t10\t252\t100\t10\t96\tbelow\n";
  const std::string token = "ghp_OF7p8dBI2TtBrnA71fYfz5iTwKulVqL5h6HG";
  // The pictures read: the whole one (400 rows), then the strip as the
  // picture was read (100) and, for a line still unread, enlarged (200).
  // Nothing else: a line the first strip read well is not looked at again,
  // and above all not by reading the whole picture enlarged.
  const std::string once = "400\n100\n", twice = "400\n100\n200\n";
  struct Case {
    std::string name, line, strip;  // the middle line's rows of page.tsv and strip.tsv
    std::vector<std::string> want;
    std::string strips;
    std::string enlarged = "";  // what the strip enlarged twice prints, when not strip.tsv
  } cases[] = {
      {"noise, low in confidence", "5\t10\t152\t20\t10\t31\tCc\n5\t40\t152\t8\t10\t22\t+\n",
       "5\t20\tMID\t360\t16\t91\t4111111111111111\n", {"above", "4111111111111111", "below"}, once},
      {"sure, but over little of the ink", "5\t10\t152\t30\t10\t90\tTRS\n",
       "5\t20\tMID\t360\t16\t88\tTR330006100519786457841326\n", {"above", "TR330006100519786457841326", "below"},
       once},
      {"a worse second reading", "5\t10\t152\t20\t10\t40\tCc\n", "5\t20\tMID\t360\t16\t10\tx\n",
       {"above", "Cc", "below"}, twice},
      // A card read unsure of itself is not given up for a surer reading that
      // lost a digit.
      {"a surer second reading that lost the value", "5\t10\t152\t180\t10\t45\t4111111111111111\n",
       "5\t20\tMID\t360\t16\t97\t4111111111111171\n", {"above", "4111111111111111", "below"}, twice},
      // Nor a token for a surer reading that split it at its "_", even when
      // that reading holds another value.
      {"a surer second reading that split the token", "5\t10\t152\t180\t10\t45\t" + token + "\n",
       "5\t20\tMID\t40\t16\t97\tghp\n5\t70\tMID\t300\t16\t97\t" + token.substr(4) + "\n",
       {"above", token, "below"}, twice},
      // Readings that disagree, each holding a value the other lacks, both
      // stand: the line's words, then the other reading's.
      {"a surer second reading with an address for the token", "5\t10\t152\t180\t10\t45\t" + token + "\n",
       "5\t20\tMID\t160\t16\t97\tderya@example.com\n5\t190\tMID\t40\t16\t97\tghp\n5\t240\tMID\t300\t16\t97\t" +
           token.substr(4) + "\n",
       {"above", token, "derya@example.com", "ghp", "below"}, once},
      {"a surer second reading with an address for the card", "5\t10\t152\t180\t10\t45\t4111111111111111\n",
       "5\t20\tMID\t160\t16\t97\tderya@example.com\n", {"above", "4111111111111111", "derya@example.com", "below"},
       once},
      // An IBAN read surely over the whole line with a digit misread as
      // another: no checksum proves its long run of digits, so it is read
      // again.
      {"a number no checksum proves",
       "5\t10\t152\t30\t10\t93\tNL94\n5\t45\t152\t30\t10\t93\tINGB\n5\t80\t152\t30\t10\t93\t0654\n"
       "5\t115\t152\t30\t10\t93\t3211\n5\t150\t152\t40\t10\t93\t48\n",
       "5\t20\tMID\t30\t16\t90\tNL94\n5\t55\tMID\t30\t16\t90\tINGB\n5\t90\tMID\t30\t16\t90\t0654\n"
       "5\t125\tMID\t30\t16\t90\t3211\n5\t160\tMID\t30\t16\t90\t40\n",
       {"above", "NL94", "INGB", "0654", "3211", "40", "below"}, once},
      // Still misread as given, though read surely: it is seen thresholded
      // too, and stands as read when that reads no better.
      {"a number no reading proves",
       "5\t10\t152\t30\t10\t93\tNL94\n5\t45\t152\t30\t10\t93\tINGB\n5\t80\t152\t30\t10\t93\t0654\n"
       "5\t115\t152\t30\t10\t93\t3211\n5\t150\t152\t40\t10\t93\t48\n",
       "5\t20\tMID\t30\t16\t90\tNL94\n5\t55\tMID\t30\t16\t90\tINGB\n5\t90\tMID\t30\t16\t90\t0654\n"
       "5\t125\tMID\t30\t16\t90\t3211\n5\t160\tMID\t30\t16\t90\t48\n",
       {"above", "NL94", "INGB", "0654", "3211", "48", "below"}, twice},
      // A phone number's digits read joined ("+49 711 4893 220" as
      // "1497114893 220") make a tax number; the surer reading shows them
      // apart and the value is not taken, whichever reading made it.
      {"a phone number a noisy first reading joined",
       "5\t10\t152\t20\t10\t40\tTel\n5\t40\t152\t85\t10\t40\t1497114893\n5\t135\t152\t20\t10\t40\t220\n",
       "5\t20\tMID\t20\t16\t90\tTel.\n5\t50\tMID\t20\t16\t90\t+49\n5\t80\tMID\t20\t16\t90\t711\n"
       "5\t110\tMID\t25\t16\t90\t4893\n5\t145\tMID\t20\t16\t90\t220\n",
       {"above", "Tel.", "+49", "711", "4893", "220", "below"}, twice},
      {"a phone number a second reading joined",
       "5\t10\t152\t20\t10\t93\tTel\n5\t40\t152\t20\t10\t93\t+49\n5\t70\t152\t20\t10\t93\t711\n"
       "5\t100\t152\t25\t10\t93\t4893\n5\t135\t152\t20\t10\t93\t220\n",
       "5\t10\tMID\t20\t16\t93\tTel\n5\t40\tMID\t85\t16\t93\t1497114893\n5\t135\tMID\t20\t16\t93\t220\n"
       "5\t165\tMID\t30\t16\t93\tderya@example.com\n",
       {"above", "Tel", "+49", "711", "4893", "220", "derya@example.com", "below"}, twice,
       "5\t20\tMID\t40\t32\t93\tTel\n5\t80\tMID\t170\t32\t93\t1497114893\n5\t270\tMID\t40\t32\t93\t220\n"
       "5\t330\tMID\t60\t32\t93\tderya@example.com\n"},
      // A tax number read whole, unsure, against a reading of noise that
      // splits it: it stands.
      {"a tax number a noisy reading splits",
       "5\t10\t152\t20\t10\t40\tVKN\n5\t40\t152\t85\t10\t40\t1497114893\n",
       "5\t20\tMID\t20\t16\t30\tVKN\n5\t50\tMID\t20\t16\t30\t14\n5\t80\tMID\t20\t16\t30\t971\n"
       "5\t110\tMID\t25\t16\t30\t14893\n",
       {"above", "VKN", "1497114893", "below"}, twice},
      // Read again as given and still holding a misread value: a card whose
      // group space was lost beside an IBAN and an identity number read
      // well, an address whose "@" came out as a letter. Seen thresholded too.
      {"a card run together beside proven values",
       "5\t10\t152\t60\t10\t50\tTR330006100519786457841326\n5\t75\t152\t20\t10\t50\t5369\n"
       "5\t100\t152\t20\t10\t50\t2862\n5\t125\t152\t30\t10\t50\t72896548\n5\t160\t152\t30\t10\t50\t10000000146\n",
       "5\t10\tMID\t60\t16\t90\tTR330006100519786457841326\n5\t75\tMID\t20\t16\t90\t5369\n"
       "5\t100\tMID\t20\t16\t90\t2862\n5\t125\tMID\t30\t16\t90\t72896548\n5\t160\tMID\t30\t16\t90\t10000000146\n",
       {"above", "TR330006100519786457841326", "5369", "2862", "72896548", "10000000146", "below"}, twice},
      {"an address with its sign misread", "5\t10\t152\t20\t10\t30\tCc\n",
       "5\t20\tMID\t60\t16\t90\tcustomer\n5\t90\tMID\t100\t16\t90\t\"pieter.devries\xc3\xb6zeewind.n1\",\n",
       {"above", "customer", "\"pieter.devries\xc3\xb6zeewind.n1\",", "below"}, twice},
      // A token read split, though surely, is read again and taken whole.
      {"a token read split", "5\t10\t152\t30\t10\t92\tghp\n5\t45\t152\t140\t10\t93\t" + token.substr(4) + "\n",
       "5\t20\tMID\t360\t16\t90\t" + token + "\n", {"above", token, "below"}, once},
      // Split in every reading: its words are joined at the gap, and only
      // the words that make it ("export" stays apart, "sk live" is joined).
      {"a token split in every reading",
       "5\t10\t152\t30\t10\t92\texport\n5\t45\t152\t30\t10\t92\tghp\n5\t80\t152\t100\t10\t93\t" +
           token.substr(4) + "\n",
       "5\t20\tMID\t60\t16\t90\texport\n5\t90\tMID\t40\t16\t90\tghp\n5\t140\tMID\t200\t16\t90\t" +
           token.substr(4) + "\n",
       {"above", "export", token, "below"}, twice},
      {"a key split twice in every reading",
       "5\t10\t152\t20\t10\t92\tsk\n5\t35\t152\t30\t10\t92\tlive\n5\t70\t152\t100\t10\t93\tFcSigOVhrZvTmsI4xD709mYm\n",
       "5\t20\tMID\t20\t16\t90\tsk\n5\t45\tMID\t30\t16\t90\tlive\n5\t80\tMID\t100\t16\t90\tFcSigOVhrZvTmsI4xD709mYm\n",
       {"above", "sk_live_FcSigOVhrZvTmsI4xD709mYm", "below"}, twice},
      // Words that make a key only when joined by "_" where the picture shows
      // none, and no token's prefix stands whole: prose ("sk-based_rules_..."
      // inside "risk-based", or beginning a word) and a commit hash after a
      // word ending in a prefix's letters ("ck_", "cs_"). Read well, they are
      // neither read again nor joined.
      {"prose a join would make a key",
       "5\t10\t152\t40\t10\t93\trisk-based\n5\t55\t152\t30\t10\t94\trules\n5\t90\t152\t20\t10\t95\tfor\n"
       "5\t115\t152\t30\t10\t94\tmost\n5\t150\t152\t40\t10\t93\tusers\n",
       "5\t20\tMID\t360\t16\t99\tother\n", {"above", "risk-based", "rules", "for", "most", "users", "below"}, "400\n"},
      {"prose beginning with a key's prefix",
       "5\t10\t152\t40\t10\t93\tsk-learn\n5\t55\t152\t40\t10\t94\tmodels\n5\t100\t152\t20\t10\t95\tfor\n"
       "5\t125\t152\t30\t10\t94\tevery\n5\t160\t152\t30\t10\t93\tteam\n",
       "5\t20\tMID\t360\t16\t99\tother\n", {"above", "sk-learn", "models", "for", "every", "team", "below"}, "400\n"},
      {"a commit hash after a word",
       "5\t10\t152\t20\t10\t93\tgit\n5\t35\t152\t50\t10\t94\tcherry-pick\n"
       "5\t90\t152\t100\t10\t95\t9c1f3e7a52b04d6e8f1a2b3c4d5e6f708192a3b4\n",
       "5\t20\tMID\t360\t16\t99\tother\n",
       {"above", "git", "cherry-pick", "9c1f3e7a52b04d6e8f1a2b3c4d5e6f708192a3b4", "below"}, "400\n"},
      {"docs and a commit hash",
       "5\t10\t152\t40\t10\t93\tDeploy\n5\t55\t152\t30\t10\t94\tdocs\n"
       "5\t90\t152\t100\t10\t95\tfc62d0e41b7a9c3e5f8d2a6b4c1e7f9a0d3b5c8e\n",
       "5\t20\tMID\t360\t16\t99\tother\n",
       {"above", "Deploy", "docs", "fc62d0e41b7a9c3e5f8d2a6b4c1e7f9a0d3b5c8e", "below"}, "400\n"},
      {"read well", "5\t10\t152\t180\t10\t93\tvalue\n", "5\t20\tMID\t360\t16\t99\tother\n",
       {"above", "value", "below"}, "400\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFile(dir.file("page.tsv"), above + c.line + below, 0600));
    ASSERT_TRUE(base::WriteFile(dir.file("strip.tsv"), c.strip, 0600));
    ASSERT_TRUE(base::WriteFile(dir.file("enlarged.tsv"), c.enlarged, 0600));
    (void)base::WriteFile(dir.file("strips"), "", 0600);
    auto got = w.Words(base::Context::Background(), p);
    ASSERT_TRUE(got) << c.name << ": " << got.error().What();
    std::vector<std::string> texts;
    for (const auto& word : *got) texts.push_back(word.Text);
    EXPECT_EQ(texts, c.want) << c.name;
    // The line from the middle of the gap above to the middle of the gap
    // below (108 to 208), as it is and, when still unread, enlarged twice.
    EXPECT_EQ(base::ReadFile(dir.file("strips")).value_or(""), c.strips) << c.name;
    // Placed where the strip was read (the strip as it is reads as well as
    // the enlarged one here, and is taken first).
    for (const auto& word : *got) {
      if (word.Text == c.want[1] && c.strips == once && c.want[1].size() > 16 &&
          c.line.find(c.want[1]) == std::string::npos) {
        EXPECT_EQ(word.Rect, (Rect{20 - 3, 108 + 46 - 1, 200, 108 + 46 + 16 + 1})) << c.name;
      }
      // A joined token lies over all the words it was read as.
      if (word.Text == token && c.name == "a token split in every reading") {
        EXPECT_LE(word.Rect.MinX, 45) << c.name;
        EXPECT_GE(word.Rect.MaxX, 180) << c.name;
      }
      if (word.Text.starts_with("sk_live_")) {
        EXPECT_LE(word.Rect.MinX, 10) << c.name;
        EXPECT_GE(word.Rect.MaxX, 170) << c.name;
      }
    }
  }
  for (auto& name : dir.list()) EXPECT_FALSE(name.starts_with("qvocr-")) << name;
}

// The program ending during a recognition: the child and its process group
// are killed, the picture is removed, and nothing more is read. Run in a
// process of its own, as it stops recognition for good.
TEST(ShutdownDeathTest, StopsChildrenAndRemovesPictures) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto fail = [](const std::string& why) {
          std::fprintf(stderr, "%s\n", why.c_str());
          std::fflush(stderr);
          _exit(1);
        };
        tempDir dir;
        setenv("TMPDIR", dir.path.c_str(), 1);
        std::string pidFile = dir.file("pid");
        worker w;
        w.name = "fake";
        w.build = [&](const std::string& pic) {
          auto c = sh("sleep 60 & echo $! > " + pidFile + ".tmp; mv " + pidFile + ".tmp " + pidFile + "; wait");
          c.Args.push_back(pic);
          return c;
        };
        std::optional<base::Result<std::string>> out;
        std::thread reading([&] { out = w.Text(base::Context::Background(), blank()); });
        for (int i = 0; i < 500 && access(pidFile.c_str(), F_OK) != 0; i++)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto pid = base::ReadFile(pidFile);
        if (!pid) fail("the recogniser did not start");
        bool copied = false;
        for (auto& name : dir.list()) copied |= name.starts_with("qvocr-");
        if (!copied) fail("no picture was handed over");
        Shutdown(std::chrono::seconds(10));
        for (auto& name : dir.list())
          if (name.starts_with("qvocr-")) fail("left behind: " + name);
        int p = std::stoi(*pid);
        for (int i = 0; i < 100 && alive(p); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (alive(p)) fail("the recogniser's child runs on");
        reading.join();
        if (!out || *out) fail("the recognition did not fail");
        auto again = w.Text(base::Context::Background(), blank());
        if (again) fail("a recognition started after the end");
        for (auto& name : dir.list())
          if (name.starts_with("qvocr-")) fail("left behind: " + name);
        std::error_code ec;
        std::filesystem::remove_all(dir.path, ec);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Open, OSRecogniserThroughOsascript) {
  tempDir bin, tmp;
  scopedEnv path("PATH", bin.path);
  scopedEnv tmpdir("TMPDIR", tmp.path);
  bin.program("osascript",
              "echo \"$@\" >> " + bin.file("log") +
                  "\n"
                  "case \"$3\" in *qvocr-box-*) printf '10\\t20\\t30\\t5\\tIBAN\\tTR33\\n1\\tx\\t1\\t1\\tbad\\n';; "
                  "*) printf 'line one\\nline two';; esac\n");
  auto e = openOS();
  ASSERT_TRUE(e) << e.error().What();
  EXPECT_EQ((*e)->Name(), "Apple Vision");
  auto files = tmp.list();
  ASSERT_EQ(files.size(), 2u);
  // The random part may sort either way.
  if (!files[0].starts_with("qvocr-box-")) std::swap(files[0], files[1]);
  std::string box = tmp.file(files[0]), text = tmp.file(files[1]);
  EXPECT_TRUE(files[0].starts_with("qvocr-box-") && files[0].ends_with(".js")) << files[0];
  EXPECT_TRUE(files[1].starts_with("qvocr-") && files[1].ends_with(".js")) << files[1];
  for (auto& f : {box, text}) {
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(*base::ReadFile(text), textScript);
  EXPECT_EQ(*base::ReadFile(box), boxScript);

  auto bg = base::Context::Background();
  EXPECT_EQ(*(*e)->Text(bg, blank()), "line one\nline two");
  auto words = (*e)->Words(bg, blank());
  ASSERT_TRUE(words);
  ASSERT_EQ(words->size(), 1u);
  EXPECT_EQ((*words)[0], (Word{"IBAN\tTR33", {7, 19, 40, 20}}));
  auto log = base::Split(base::TrimSpace(*base::ReadFile(bin.file("log"))), "\n");
  ASSERT_EQ(log.size(), 3u);  // self-test, text, words
  EXPECT_TRUE(log[0].starts_with("-l JavaScript " + text + " " + tmp.path + "/qvocr-")) << log[0];
  EXPECT_TRUE(log[2].starts_with("-l JavaScript " + box + " ")) << log[2];
}

TEST(Open, FallsBackAndGivesUp) {
  tempDir bin, tmp;
  scopedEnv path("PATH", bin.path);
  scopedEnv tmpdir("TMPDIR", tmp.path);
  bin.program("osascript", "echo 'execution error: Vision could not examine this picture (-2700)' >&2; exit 1\n");
  bin.program("tesseract", "echo \"$@\" > " + bin.file("tess") + "; echo \"$OMP_THREAD_LIMIT $GLIBC_TUNABLES\" > " +
                               bin.file("env") + "\n");
  scopedEnv tunables("GLIBC_TUNABLES", "glibc.malloc.arena_max=2");
  auto e = Open();
  ASSERT_TRUE(e) << e.error().What();
  EXPECT_EQ((*e)->Name(), "tesseract");
  // The failed scripts are gone; the self-test ran the text command.
  EXPECT_TRUE(tmp.list().empty());
  std::string args(base::TrimSpace(*base::ReadFile(bin.file("tess"))));
  EXPECT_TRUE(args.ends_with(".png stdout -l tur+eng --psm 3 --oem 1")) << args;
  // One thread, its heap on huge pages, and the tunables it was given kept.
  EXPECT_EQ(base::TrimSpace(*base::ReadFile(bin.file("env"))), "1 glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1");
  EXPECT_EQ(Look(), (std::pair<std::string, std::string>{"tesseract", ""}));

  bin.program("tesseract", "exit 1\n");
  auto none = Open();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoRecogniser));
  auto [name, why] = Look();
  EXPECT_EQ(name, "");
  EXPECT_TRUE(why.starts_with("macOS has Apple Vision built in and this machine could not use it")) << why;
  EXPECT_TRUE(tmp.list().empty());
}

}  // namespace
}  // namespace qvocr
