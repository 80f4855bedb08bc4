/*
 * Derives the extension endpoint's listen settings from the agent's, listens on them, and records
 * or reads them in a JSON file under the home directory. Publish writes what Published later reads
 * back; Published falls back to default settings when the file is absent or unreadable.
 */
#include "base/fs.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"
#include "tessaryext/endpoint.h"

namespace tessaryext {

// Adds the "-ext" suffix only when it is missing, so a second pass changes nothing;
// "/run/agent.sock" becomes "/run/agent-ext.sock".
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
  // A dot counts as an extension only after the last slash: "/a.b/sock" becomes "/a.b/sock-ext".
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
  // With no home directory nothing is written, and the result is still success.
  if (path.empty()) return {};
  std::string dir = path.substr(0, path.rfind('/'));
  if (auto st = base::MkdirAll(dir, 0700); !st) return st;
  base::json::Writer w;
  w.BeginObject().Omit("name", cfg.Name).Omit("userSpecific", cfg.UserSpecific).Omit("socketPath", cfg.SocketPath).EndObject();
  std::string body = w.take();
  return base::WriteFile(path, body, 0600);
}

tessaryagent::ListenConfig Published() {
  tessaryagent::ListenConfig cfg;
  std::string path = RecordPath();
  if (path.empty()) return cfg;
  auto body = base::ReadFile(path);
  if (!body) return cfg;
  auto doc = base::json::Parse(*body);
  if (!doc || !doc->IsObject()) return cfg;
  // Reads into a fresh config, so a file that fails partway returns the defaults rather than
  // half-filled settings.
  tessaryagent::ListenConfig got;
  base::json::Reader r(*doc);
  r.Str("name", got.Name).Bool("userSpecific", got.UserSpecific).Str("socketPath", got.SocketPath);
  if (!r.ok()) return cfg;
  return got;
}

}  // namespace tessaryext
