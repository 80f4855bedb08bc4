#include "base/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
