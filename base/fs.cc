/*
 * Wraps POSIX calls for whole-file reads, whole-file writes and recursive directory creation,
 * turning errno into Go-style sentences through pathError. The read and write loops retry on
 * EINTR, handle short transfers, and close the descriptor on every return path.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

namespace {
std::string pathError(const char* op, const std::string& path, int e) {
  return std::string(op) + " " + path + ": " + std::strerror(e);
}

std::string parentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  // "a" gives ".", "/a" gives "/", and "/a/b" gives "/a".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(pathError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      int e = errno;
      close(fd);
      return Fail(pathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

Status WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Fail(pathError("open", path, errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return Fail(pathError("write", path, e));
    }
    off += static_cast<size_t>(n);
  }
  // A failing close is reported as an error too.
  if (close(fd) != 0) return Fail(pathError("close", path, errno));
  return {};
}

Status MkdirAll(const std::string& dir, unsigned mode, bool* created) {
  if (created) *created = false;
  struct stat st{};
  // An existing path is accepted only when it is a directory, and its mode is left as it is.
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(pathError("mkdir", dir, ENOTDIR));
  }
  std::string parent = parentDir(dir);
  // The recursion stops at "." or "/". A parent's error is returned unchanged, and created is not
  // passed down, so it reports only dir itself.
  if (parent != dir && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    int e = errno;
    // EEXIST counts as success when a directory now stands there, as when it was made between the
    // stat and the mkdir.
    if (e == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(pathError("mkdir", dir, e));
  }
  if (created) *created = true;
  return {};
}

}  // namespace base
