/*
 * Works out, for each supported browser, where the extension stands, using only the browsers'
 * profile files on disk. ReadHealth sends each Chromium-family user-data folder through
 * extensionStateIn, which reads every profile's Preferences via extensionStateInProfile and keeps
 * the best-ranked state. Firefox profiles go through firefoxStateInProfile in the same way.
 * Browsers left without a state get "missing" or "absent" from browserInstalled, which defaults to
 * installedByLookup and can be replaced by tests. Nothing here returns an error: unreadable or
 * oddly shaped files simply yield an empty state.
 */
#include "tessaryext/health.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/fs.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/process.h"
#include "base/text.h"

namespace tessaryext {

namespace fs = std::filesystem;

std::string systemRoot;

namespace {

// An empty path is treated as no directory without calling stat.
bool dirExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Any error while iterating clears the whole list, so callers never see a partial listing. Sorting
// gives a stable name order, which decides ties between profiles of equal rank.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path().filename());
  if (ec) out.clear();
  std::sort(out.begin(), out.end());
  return out;
}

// Empty when there is no home directory, so callers skip the path rather than build one from the
// filesystem root.
std::string homeJoin(const std::string& rel) {
  auto home = base::HomeDir();
  if (home.empty()) return "";
  return home + "/" + rel;
}

// Anything other than enabled or disabled ranks 0 and so never replaces a state already found.
int chromeRank(const std::string& s) { return s == "enabled" ? 3 : s == "disabled" ? 2 : 0; }
// Unknown states rank 0. recordRow replaces a row only on a strictly higher rank, so "disabled"
// (4) gives way to "enabled" (5) but not the other way round.
int stateRank(const std::string& s) {
  static const std::map<std::string, int> r = {{"enabled", 5}, {"disabled", 4}, {"removed", 3}, {"missing", 2}, {"absent", 1}};
  auto it = r.find(s);
  return it == r.end() ? 0 : it->second;
}

// Executables on the search path are tried first, then application bundles under each app folder.
// A browser name not in the Chromium list, other than Firefox, counts as not installed.
bool installedByLookup(const std::string& browser) {
  std::vector<std::string> bins, bundles;
  if (browser == "Firefox") {
    bins = base::FirefoxBins();
    bundles = base::FirefoxBundles();
  } else {
    bool known = false;
    for (const auto& b : base::ChromiumBrowsers()) {
      if (b.Name != browser) continue;
      bins = b.Bins;
      bundles = b.Bundles;
      known = true;
    }
    if (!known) return false;
  }
  for (const auto& bin : bins)
    if (base::LookPath(bin)) return true;
  for (const auto& dir : base::AppDirs()) {
    std::string root = dir;
    // App folders under "~/" are resolved against the home directory and skipped when there is
    // none.
    if (root.starts_with("~/")) {
      root = homeJoin(root.substr(2));
      if (root.empty()) continue;
    }
    for (const auto& bundle : bundles)
      if (dirExists(root + "/" + bundle)) return true;
  }
  return false;
}

// True when "External Extensions" in the user-data folder holds an install file.
bool weInstalledInto(const std::string& userData) {
  for (const auto& name : listDir(userData + "/External Extensions"))
    if (name.ends_with(".json")) return true;
  return false;
}

std::vector<BrowserHealth>::iterator findRow(std::vector<BrowserHealth>& rows, const std::string& browser) {
  return std::find_if(rows.begin(), rows.end(), [&](const BrowserHealth& r) { return r.Browser == browser; });
}

// The first state for a browser appends a row; a later one replaces it, version included, only
// when it ranks strictly higher.
void recordRow(std::vector<BrowserHealth>& rows, const std::string& browser, const extState& s) {
  auto it = findRow(rows, browser);
  if (it == rows.end()) {
    rows.push_back({browser, s.state, s.version});
  } else if (stateRank(s.state) > stateRank(it->State)) {
    it->State = s.state;
    it->Version = s.version;
  }
}

// Each subfolder of the profiles root is a candidate; enabled (2) beats disabled (1), and among
// equals the first name in sorted order stays.
extState firefoxHealth() {
  extState best;
  auto root = homeJoin(base::FirefoxProfiles());
  if (root.empty()) return best;
  auto rank = [](const std::string& s) { return s == "enabled" ? 2 : s == "disabled" ? 1 : 0; };
  for (const auto& name : listDir(root)) {
    auto p = root + "/" + name;
    if (!dirExists(p)) continue;
    auto s = firefoxStateInProfile(p);
    if (rank(s.state) > rank(best.state)) best = s;
  }
  return best;
}

}  // namespace

std::function<bool(const std::string& browser)> browserInstalled = installedByLookup;

bool isOurExtension(const std::string& manifestJSON) {
  if (manifestJSON.empty()) return false;
  auto v = base::json::Parse(manifestJSON);
  if (!v || !v->IsObject()) return false;
  const auto* name = v->Find("name");
  // The name only has to contain kExtensionName, so "Quorvel Tessary AI (beta)" also counts.
  return name && name->IsString() && name->text.find(kExtensionName) != std::string::npos;
}

std::string manifestVersionOf(const std::string& manifestJSON) {
  if (manifestJSON.empty()) return "";
  auto v = base::json::Parse(manifestJSON);
  if (!v || !v->IsObject()) return "";
  const auto* ver = v->Find("version");
  // Surrounding spaces are trimmed, so " 1.2 " gives "1.2".
  return ver && ver->IsString() ? std::string(base::TrimSpace(ver->text)) : "";
}

// The first settings entry that passes the shape checks and is ours decides the result; later
// entries are not read.
extState extensionStateInProfile(const std::string& profile) {
  auto data = base::ReadFile(profile + "/Preferences");
  if (!data) return {};
  auto doc = base::json::Parse(*data);
  if (!doc || !doc->IsObject()) return {};
  const auto* ext = doc->Find("extensions");
  const auto* settings = ext && ext->IsObject() ? ext->Find("settings") : nullptr;
  if (!settings || !settings->IsObject()) return {};
  for (const auto& [id, entry] : settings->members) {
    if (!entry.IsObject()) continue;
    const auto* loc = entry.Find("location");
    const auto* reasons = entry.Find("disable_reasons");
    const auto* manifest = entry.Find("manifest");
    // An entry of another shape is passed over.
    if (loc && !(loc->IsNumber() && base::json::AsInt(*loc))) continue;
    if (reasons && !reasons->IsNull() && !reasons->IsArray()) continue;
    // disable_reasons must hold only numbers; the string "4" or an array with a non-number skips
    // the entry.
    if (reasons && reasons->IsArray() &&
        std::any_of(reasons->items.begin(), reasons->items.end(), [](const base::json::Value& x) { return !x.IsNumber(); }))
      continue;
    // The manifest is written back to text so isOurExtension can parse it; a missing manifest
    // gives "", which it rejects.
    std::string raw = manifest ? base::json::Write(*manifest) : "";
    if (!isOurExtension(raw)) continue;
    // Any reason listed makes it disabled: [1] is "disabled", [] is "enabled".
    bool disabled = reasons && reasons->IsArray() && !reasons->items.empty();
    return {disabled ? "disabled" : "enabled", manifestVersionOf(raw)};
  }
  return {};
}

extState extensionStateIn(const std::string& userData) {
  if (userData.empty()) return {};
  auto names = listDir(userData);
  // A readable but empty folder is still checked, since the folder's own Preferences is considered
  // below.
  if (names.empty() && !dirExists(userData)) return {};
  extState best;
  auto consider = [&](const std::string& profile) {
    auto s = extensionStateInProfile(profile);
    if (chromeRank(s.state) > chromeRank(best.state)) best = s;
  };
  for (const auto& n : names) {
    // Only "Default" and names beginning "Profile " count, so "Profile" alone and "OldProfile" are
    // skipped.
    if (n != "Default" && !n.starts_with("Profile ")) continue;
    if (dirExists(userData + "/" + n)) consider(userData + "/" + n);
  }
  // Considered last, the folder's own file wins only with a strictly higher rank than every
  // profile.
  consider(userData);
  if (!best.state.empty()) return best;
  // No profile shows the extension, but an install file remains: reported as removed, with no
  // version.
  if (weInstalledInto(userData)) return {"removed", ""};
  return {};
}

extState firefoxStateInProfile(const std::string& profile) {
  struct stat st;
  // A folder without prefs.js is not treated as a profile, even if it holds extensions.json.
  if (::stat((profile + "/prefs.js").c_str(), &st) != 0) return {};
  auto data = base::ReadFile(profile + "/extensions.json");
  if (!data) return {};
  auto doc = base::json::Parse(*data);
  if (!doc || !doc->IsObject()) return {};
  const auto* addons = doc->Find("addons");
  if (!addons || !addons->IsArray()) return {};
  for (const auto& a : addons->items) {
    if (!a.IsObject()) continue;
    const auto* id = a.Find("id");
    const auto* loc = a.Find("defaultLocale");
    const auto* name = loc && loc->IsObject() ? loc->Find("name") : nullptr;
    // Matched by the exact add-on id or by a locale name containing kExtensionName.
    bool ours = (id && id->IsString() && id->text == kFirefoxAddonID) ||
                (name && name->IsString() && name->text.find(kExtensionName) != std::string::npos);
    if (!ours) continue;
    const auto* active = a.Find("active");
    const auto* userDisabled = a.Find("userDisabled");
    // Enabled needs active true and userDisabled absent or false. A null userDisabled counts as
    // disabled.
    bool on = active && active->IsBool() && active->boolean &&
              (!userDisabled || (userDisabled->IsBool() && !userDisabled->boolean));
    const auto* ver = a.Find("version");
    return {on ? "enabled" : "disabled", ver && ver->IsString() ? std::string(base::TrimSpace(ver->text)) : ""};
  }
  return {};
}

std::vector<BrowserHealth> ReadHealth() {
  std::vector<BrowserHealth> rows;
  bool home = !base::HomeDir().empty();
  if (home) {
    for (const auto& b : base::ChromiumBrowsers()) {
      auto s = extensionStateIn(homeJoin(b.UserData));
      // Rows found here come first, in ChromiumBrowsers order, then Firefox.
      if (!s.state.empty()) recordRow(rows, b.Name, s);
    }
    auto f = firefoxHealth();
    if (!f.state.empty()) recordRow(rows, "Firefox", f);
  }
  // Without a home directory only Firefox is reported, by whether it is installed.
  std::vector<std::string> all;
  if (home)
    for (const auto& b : base::ChromiumBrowsers()) all.push_back(b.Name);
  // Firefox is always checked. The Chromium names are added only when a home directory exists.
  all.push_back("Firefox");
  for (const auto& name : all) {
    if (findRow(rows, name) != rows.end()) continue;
    // An empty browserInstalled counts every browser as not installed, so every remaining row
    // becomes "absent".
    bool installed = browserInstalled && browserInstalled(name);
    rows.push_back({name, installed ? "missing" : "absent", ""});
  }
  return rows;
}

}  // namespace tessaryext
