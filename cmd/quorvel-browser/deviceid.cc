/*
 * Works out the credential and the device identity the browser agent runs with. credentials takes
 * a trimmed API key from the environment first. Failing that, it reads the paired record under
 * ~/.quorvel and returns a message naming the step that failed. deviceIdentity takes its label
 * from the flag or the host name. It reuses the id stored in ~/.quorvel/tessary-device.json, or
 * creates a tdv_ id and tries to save it with owner-only permissions. Without a home directory, no
 * file is read or written.
 */
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/fs.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"
#include "cmd/quorvel-browser/main.h"

namespace qvmain {

namespace {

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
  // The project id comes from the environment only when the key does too; file values are never
  // mixed with environment ones.
  if (!key.empty()) return credential{key, envOr("QUORVEL_PROJECT_ID", ""), ""};
  std::string home = base::HomeDir();
  if (home.empty()) return base::Fail("no API key in the environment and no home directory to read one from");
  auto body = base::ReadFile(home + "/.quorvel/crest-keep.json");
  if (!body) return base::Fail("this machine is not paired with a Quorvel project");
  auto doc = base::json::Parse(*body);
  if (!doc || !doc->IsObject()) return base::Fail("the stored credential could not be read");
  credential c;
  base::json::Reader r(*doc);
  r.Str("apiKey", c.APIKey).Str("projectId", c.ProjectID).Str("apiUrl", c.APIURL);
  // File values stay untrimmed (" fk " is kept as is). A field of the wrong type fails the whole
  // record, while a missing field is left empty.
  if (!r.ok() || blank(c.APIKey)) return base::Fail("the stored credential could not be read");
  return c;
}

std::string newDeviceID() {
  // Twelve random bytes give 24 hex digits after the tdv_ prefix.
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
  if (auto body = base::ReadFile(path)) {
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
  // When the folder cannot be made, nothing is stored, so each later call creates a different id.
  if (!base::MkdirAll(dir, 0700)) return id;
  base::json::Writer w;
  w.BeginObject().Field("id", id.ID).Field("label", id.Label).EndObject();
  (void)base::WriteFile(path, w.str(), 0600);  // the id still serves this run
  return id;
}

}  // namespace qvmain
