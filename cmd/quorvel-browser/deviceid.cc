#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"
#include "cmd/quorvel-browser/main.h"

namespace qvmain {

namespace {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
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
      std::string got;
      base::json::Reader r(*doc);
      r.Str("id", got);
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
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return id;
  const std::string& s = w.str();
  ssize_t n = write(fd, s.data(), s.size());
  (void)n;
  close(fd);
  return id;
}

}  // namespace qvmain
