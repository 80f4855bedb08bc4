#pragma once
// The process-wide logger: "YYYY/MM/DD hh:mm:ss " (local time) + message + "\n",
// one whole line per write, safe from any thread.

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace base {

// What components are handed; one empty means stay silent.
using LogFunc = std::function<void(std::string_view)>;

void Log(std::string_view msg);
template <class... A>
void Logf(fmt::format_string<A...> f, A&&... a) {
  Log(fmt::format(f, std::forward<A>(a)...));
}
// Calls log when it is set.
template <class... A>
void LogTo(const LogFunc& log, fmt::format_string<A...> f, A&&... a) {
  if (log) log(fmt::format(f, std::forward<A>(a)...));
}

// Output (standard error by default) and a prefix written before the stamp
// (host mode: "quorvel-tessary-host: ").
void SetLogOutput(FILE* f);
void SetLogPrefix(std::string prefix);
// Where lines go instead, for tests; empty restores the file output.
void SetLogSink(std::function<void(const std::string& line)> sink);
void FlushLog();
// The standard logger as a LogFunc.
LogFunc StdLog();

}  // namespace base
