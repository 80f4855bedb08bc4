#include "base/platform.h"

#include <unistd.h>

#include <cstdlib>

namespace base {

std::string OSWord() {
#ifdef __APPLE__
  return "mac";
#else
  return "linux";
#endif
}

std::string KernelWord() {
#ifdef __APPLE__
  return "darwin";
#else
  return "linux";
#endif
}

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

}  // namespace base
