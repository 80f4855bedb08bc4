#pragma once
// Log lines collected in memory: a LogFunc for tests to hand a component and
// read back.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace base {

struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;

  LogFunc fn() {
    return [this](std::string_view s) {
      std::lock_guard lk(mu);
      lines.emplace_back(s);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return lines;
  }
  bool has(const std::string& line) {
    for (const auto& l : get())
      if (l == line) return true;
    return false;
  }
  bool hasPrefix(const std::string& p) {
    for (const auto& l : get())
      if (l.compare(0, p.size(), p) == 0) return true;
    return false;
  }
};

}  // namespace base
