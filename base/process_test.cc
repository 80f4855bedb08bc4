#include "base/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace std::chrono_literals;

TEST(Process, RunsWithoutAShellAndCapturesBothStreams) {
  base::Command c;
  c.Path = "sh";
  c.Args = {"-c", "echo out; echo err >&2; exit 3"};
  auto r = base::Run(c);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->ExitCode, 3);
  EXPECT_EQ(r->Stdout, "out\n");
  EXPECT_EQ(r->Stderr, "err\n");

  // An argument with shell syntax is passed as it is.
  base::Command e;
  e.Path = "/bin/echo";
  e.Args = {"$(id) ; rm -rf /nonexistent"};
  e.CombineOutput = true;
  r = base::Run(e);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Stdout, "$(id) ; rm -rf /nonexistent\n");
}

TEST(Process, StdinEnvAndDir) {
  base::Command c;
  c.Path = "sh";
  c.Args = {"-c", "cat; echo \"$QV_X\"; pwd"};
  c.Stdin = std::string(200000, 'a');
  c.Env = base::WithEnv(base::Environ(), "QV_X", "set");
  c.Dir = "/tmp";
  auto r = base::Run(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Stdout, std::string(200000, 'a') + "set\n/tmp\n");
}

TEST(Process, OutputCapAndAChildThatIgnoresItsInput) {
  // A child flooding stdout is cut at the cap and killed, not read to its end.
  base::Command c;
  c.Path = "sh";
  c.Args = {"-c", "yes 0123456789; echo never >&2"};
  c.MaxOutput = 100000;
  c.Timeout = 20s;
  auto r = base::Run(c);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Capped);
  EXPECT_FALSE(r->TimedOut);
  EXPECT_EQ(r->Stdout.size(), 100000u);
  EXPECT_EQ(r->Stderr, "");

  // A child that exits without reading what it is given: the write fails
  // quietly instead of ending this process with SIGPIPE.
  base::Command e;
  e.Path = "sh";
  e.Args = {"-c", "exec 0<&-; echo done"};
  e.Stdin = std::string(4 << 20, 'x');
  r = base::Run(e);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_EQ(r->Stdout, "done\n");
  EXPECT_FALSE(r->Capped);
}

TEST(Process, DeadlineKillsTheWholeGroup) {
  base::Command c;
  c.Path = "sh";
  c.Args = {"-c", "sleep 30 & sleep 30; echo never"};
  c.Timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = base::Run(c);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->TimedOut);
  EXPECT_EQ(r->Stdout, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Under a context that has ended nothing is started, not even for a moment:
// the child would be killed at once, but could first do part of its work.
TEST(Process, NothingStartsUnderAnEndedContext) {
  auto cancelled = base::Context::Background().Child();
  cancelled.Cancel();
  auto expired = base::Context::Background().WithDeadline(std::chrono::steady_clock::now() - 1ms);
  struct Case {
    const char* name;
    base::Context ctx;
    const base::Error& why;
  } cases[] = {
      {"cancelled", cancelled, base::ErrCanceled},
      {"past its deadline", expired, base::ErrDeadlineExceeded},
  };
  auto dir = std::filesystem::temp_directory_path() / ("qv-ended-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mark = dir / "ran";
    base::Command cmd;
    cmd.Path = "sh";
    cmd.Args = {"-c", "echo run >> \"$0\"", mark.string()};
    auto r = base::Run(cmd, c.ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(c.why)) << r.error().What();
    EXPECT_EQ(r.error().What(), "sh was not started: " + c.why.What());
    EXPECT_FALSE(std::filesystem::exists(mark));
  }
  // The same command under a live context runs.
  base::Command cmd;
  cmd.Path = "sh";
  cmd.Args = {"-c", "echo run >> \"$0\"", (dir / "ran").string()};
  auto r = base::Run(cmd, base::Context::Background().WithTimeout(60s));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "ran"));
  std::filesystem::remove_all(dir);
}

TEST(Process, MissingProgramAndLookPath) {
  base::Command c;
  c.Path = "qv-no-such-program";
  EXPECT_FALSE(base::Run(c));
  auto dir = std::filesystem::temp_directory_path() / "qv-lookpath-test";
  std::filesystem::create_directories(dir);
  auto prog = dir / "qvprog";
  std::ofstream(prog) << "#!/bin/sh\n";
  chmod(prog.c_str(), 0755);
  // Relative and empty entries are skipped.
  EXPECT_FALSE(base::LookPath("qvprog", ":."));
  auto found = base::LookPath("qvprog", "::relative:" + dir.string());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, prog.string());
  std::filesystem::remove_all(dir);
}
