#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"
#include "cmd/quorvel-browser/main.h"

namespace qvmain {

namespace {

// The whole file, or nothing when it cannot be read (a folder in its place included).
std::optional<std::string> readFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// Writes the whole body to a file created with mode, truncating one that exists.
bool writeFile(const std::string& path, std::string_view body, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < body.size()) {
    ssize_t n = write(fd, body.data() + off, body.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    off += static_cast<size_t>(n);
  }
  bool ok = off == body.size();
  return close(fd) == 0 && ok;
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

std::string envOr(const std::string& name, const std::string& def) {
  const char* v = std::getenv(name.c_str());
  if (!v) return def;
  std::string t(base::TrimSpace(v));
  return t.empty() ? def : t;
}

base::Result<credential> credentials() {
  std::string key = envOr("QUORVEL_API_KEY", "");
  if (!key.empty()) return credential{key, envOr("QUORVEL_PROJECT_ID", ""), ""};
  std::string home = base::HomeDir();
  if (home.empty()) return base::Fail("no API key in the environment and no home directory to read one from");
  auto body = readFile(home + "/.quorvel/crest-keep.json");
  if (!body) return base::Fail("this machine is not paired with a Quorvel project");
  auto doc = base::json::Parse(*body);
  if (!doc || !doc->IsObject()) return base::Fail("the stored credential could not be read");
  credential c;
  base::json::Reader r(*doc);
  r.Str("apiKey", c.APIKey).Str("projectId", c.ProjectID).Str("apiUrl", c.APIURL);
  if (!r.ok() || blank(c.APIKey)) return base::Fail("the stored credential could not be read");
  return c;
}

std::string newDeviceID() {
  auto hex = base::RandomHex(12);
  if (!hex) return "";
  return "tdv_" + *hex;
}

identity deviceIdentity(const std::string& labelFlag) {
  identity id;
  if (!blank(labelFlag)) {
    id.Label = labelFlag;
  } else {
    std::string host = base::HostName();
    id.Label = blank(host) ? "unknown machine" : host;
  }
  std::string home = base::HomeDir();
  if (home.empty()) return id;
  std::string dir = home + "/.quorvel";
  std::string path = dir + "/tessary-device.json";
  if (auto body = readFile(path)) {
    if (auto doc = base::json::Parse(*body); doc && doc->IsObject()) {
      // The label is not used, but a record that does not read as a whole is
      // no record.
      std::string got, label;
      base::json::Reader r(*doc);
      r.Str("id", got).Str("label", label);
      if (r.ok() && !blank(got)) {
        id.ID = got;
        return id;
      }
    }
  }
  id.ID = newDeviceID();
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return id;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return id;
  base::json::Writer w;
  w.BeginObject().Field("id", id.ID).Field("label", id.Label).EndObject();
  (void)writeFile(path, w.str(), 0600);  // the id still serves this run
  return id;
}

}  // namespace qvmain
