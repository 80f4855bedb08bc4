// The organisation's force-install policy file, copied into each browser's
// managed-policy folder when the cloud asks for the extension to be enforced,
// and taken out again.

#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/platform.h"
#include "tessaryext/health.h"

namespace tessaryext {

namespace {

bool isDir(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<std::string> ApplyEnforcement(const std::string& extensionDir) {
  std::vector<std::string> out;
  auto file = base::ReadFile((extensionDir.empty() ? std::string("managed") : extensionDir + "/managed") + "/quorvel.json");
  if (!file) return out;
  for (const auto& b : base::ChromiumBrowsers()) {
    auto home = base::HomeDir();
    if (home.empty() || !isDir(home + "/" + b.UserData)) continue;
    std::string dir = systemRoot + b.ManagedDir;
    if (!base::MkdirAll(dir, 0755)) continue;
    if (!base::WriteFile(dir + "/quorvel.json", *file, 0644)) continue;
    out.push_back(b.Name);
  }
  return out;
}

std::vector<std::string> RemoveEnforcement() {
  std::vector<std::string> out;
  for (const auto& b : base::ChromiumBrowsers()) {
    std::string path = systemRoot + b.ManagedDir + "/quorvel.json";
    if (::unlink(path.c_str()) == 0) out.push_back(b.Name);
  }
  return out;
}

}  // namespace tessaryext
