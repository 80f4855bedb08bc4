#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"
#include "tessaryext/endpoint.h"

namespace tessaryext {

namespace {

// Creates dir and its missing parents with mode; existing ones keep theirs.
base::Status mkdirAll(const std::string& dir, mode_t mode) {
  std::string cur;
  for (const auto& part : base::Split(dir, "/")) {
    if (part.empty()) {
      if (cur.empty()) cur = "/";
      continue;
    }
    if (!cur.empty() && cur.back() != '/') cur += "/";
    cur += part;
    if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
      return base::Fail("mkdir " + cur + ": " + std::strerror(errno));
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Fail("mkdir " + dir + ": not a directory");
  return {};
}

}  // namespace

tessaryagent::ListenConfig EndpointConfig(tessaryagent::ListenConfig cfg) {
  std::string name(base::TrimSpace(cfg.Name));
  if (name.empty()) name = "brcm_chrm_cas";
  if (!base::HasSuffix(name, "-ext")) name += "-ext";
  cfg.Name = name;

  std::string path = cfg.SocketPath;
  if (base::TrimSpace(path).empty()) path = tessaryagent::DefaultSocketPath();
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  std::string rest = path, ext;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    rest = path.substr(0, dot);
    ext = path.substr(dot);
  }
  if (!base::HasSuffix(rest, "-ext")) path = rest + "-ext" + ext;
  cfg.SocketPath = path;
  return cfg;
}

base::Result<std::unique_ptr<tessaryagent::Listener>> Listen(const tessaryagent::ListenConfig& cfg) {
  return tessaryagent::Listen(EndpointConfig(cfg));
}

std::string RecordPath() {
  std::string home = base::HomeDir();
  if (home.empty()) return "";
  return home + "/.quorvel/tessary-endpoint.json";
}

base::Status Publish(const tessaryagent::ListenConfig& cfg) {
  std::string path = RecordPath();
  if (path.empty()) return {};
  std::string dir = path.substr(0, path.rfind('/'));
  if (auto st = mkdirAll(dir, 0700); !st) return st;
  base::json::Writer w;
  w.BeginObject().Omit("name", cfg.Name).Omit("userSpecific", cfg.UserSpecific).Omit("socketPath", cfg.SocketPath).EndObject();
  std::string body = w.take();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail("open " + path + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < body.size()) {
    ssize_t n = write(fd, body.data() + off, body.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return base::Fail("write " + path + ": " + std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return base::Fail("close " + path + ": " + std::strerror(errno));
  return {};
}

tessaryagent::ListenConfig Published() {
  tessaryagent::ListenConfig cfg;
  std::string path = RecordPath();
  if (path.empty()) return cfg;
  std::ifstream in(path, std::ios::binary);
  if (!in) return cfg;
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = base::json::Parse(ss.str());
  if (!doc || !doc->IsObject()) return cfg;
  tessaryagent::ListenConfig got;
  base::json::Reader r(*doc);
  r.Str("name", got.Name).Bool("userSpecific", got.UserSpecific).Str("socketPath", got.SocketPath);
  if (!r.ok()) return cfg;
  return got;
}

}  // namespace tessaryext
