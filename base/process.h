#pragma once
// Child processes: an argument vector (never a shell), environment, working
// directory, an optional deadline that kills the whole process group, and
// stdout/stderr drained together.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

struct Command {
  std::string Path;               // program; looked up on PATH when it has no "/"
  std::vector<std::string> Args;  // arguments after the program name
  std::optional<std::vector<std::string>> Env;  // "K=V" entries; unset: inherit
  std::string Dir;                // working directory; empty: inherit
  std::string Stdin;              // fed to the child, then closed
  bool CombineOutput = false;     // stderr into Stdout
  std::optional<Duration> Timeout;  // kills the process group when it passes
  size_t MaxOutput = 0;  // 0: no cap; else each stream keeps at most this many
                         // bytes, and stdout passing it kills the group
};

struct ProcessResult {
  int ExitCode = -1;     // -1 when killed by a signal
  int Signal = 0;
  bool TimedOut = false;
  bool Capped = false;   // stdout passed MaxOutput: cut there, the child killed
  std::string Stdout;
  std::string Stderr;
};

// Runs the command to its end (or deadline, or ctx's end, which kill the group).
// Fails only when the program cannot be started, or ctx has already ended (the
// program is then not started); a non-zero exit is a result.
Result<ProcessResult> Run(const Command& cmd, const Context& ctx = Context::Background());

// Starts a program without waiting (its own process group, output discarded);
// returns the pid. The child is reaped by a detached thread.
Result<int> Start(const Command& cmd);

// The program's path on PATH (skipping empty and relative entries), as Go's
// exec.LookPath; a name holding "/" is checked as it is.
Result<std::string> LookPath(const std::string& name, const std::string& pathEnv);
Result<std::string> LookPath(const std::string& name);

// The current environment as "K=V" entries, and one with key set to value.
std::vector<std::string> Environ();
std::vector<std::string> WithEnv(std::vector<std::string> env, const std::string& key, const std::string& value);

}  // namespace base
