/*
 * Sends every log line through one shared Logger. Log stamps the message with the local time, puts
 * the prefix first, adds a missing final newline, and passes the whole line either to the sink or
 * to the output file, which it flushes. The setters change the same state under the same mutex.
 */
#include "base/log.h"

#include <ctime>
#include <mutex>
#include <sys/time.h>

namespace base {

namespace {
struct Logger {
  std::mutex mu;
  FILE* out = stderr;
  std::string prefix;
  std::function<void(const std::string&)> sink;
};
Logger& logger() {
  // Never destroyed: threads may still log while the process ends.
  static Logger* l = new Logger();
  return *l;
}
}  // namespace

void Log(std::string_view msg) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  Logger& l = logger();
  std::string line;
  line.reserve(msg.size() + 40);
  // The sink is called with this lock held, so it must not log itself: std::mutex is not
  // recursive.
  std::lock_guard lk(l.mu);
  line += l.prefix;
  line += stamp;
  line += msg;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (l.sink) {
    l.sink(line);
    return;
  }
  fwrite(line.data(), 1, line.size(), l.out);
  fflush(l.out);
}

void SetLogOutput(FILE* f) {
  std::lock_guard lk(logger().mu);
  logger().out = f;
}

void SetLogPrefix(std::string prefix) {
  std::lock_guard lk(logger().mu);
  logger().prefix = std::move(prefix);
}

void SetLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lk(logger().mu);
  logger().sink = std::move(sink);
}

void FlushLog() {
  std::lock_guard lk(logger().mu);
  fflush(logger().out);
}

LogFunc StdLog() {
  return [](std::string_view m) { Log(m); };
}

}  // namespace base
