#pragma once
// The product's extension as the browsers' own profile files show it (read
// without talking to any browser), and the organisation's force-install policy
// file copied into and out of the managed-policy folders.

#include <functional>
#include <string>
#include <vector>

namespace tessaryext {

// The extension's add-on id in Firefox.
inline constexpr const char* kFirefoxAddonID = "tessaryai@quorvel.io";
// What the extension's manifest name holds.
inline constexpr const char* kExtensionName = "Quorvel Tessary AI";

// One browser's row: "enabled", "disabled", "removed", "missing" or "absent".
struct BrowserHealth {
  std::string Browser;
  std::string State;
  std::string Version;  // of the profile that gave the state
  bool operator==(const BrowserHealth&) const = default;
};

// One row per browser: those with a state first, then the rest as "missing"
// (installed) or "absent". Never fails: what cannot be read holds nothing.
std::vector<BrowserHealth> ReadHealth();

// Copies the extension folder's managed/quorvel.json into the managed-policy
// folder of each Chromium-family browser in use; gives their names.
std::vector<std::string> ApplyEnforcement(const std::string& extensionDir);
// Removes the copies; gives the names whose copy was removed.
std::vector<std::string> RemoveEnforcement();

// Whether a browser is installed (an executable on the search path or an
// application bundle); tests replace it.
extern std::function<bool(const std::string& browser)> browserInstalled;
// The root that absolute system folders are taken under; empty in the
// program, a temporary folder in tests.
extern std::string systemRoot;

// Exposed for tests.
struct extState {
  std::string state;  // "" when nothing was found
  std::string version;
};
extState extensionStateIn(const std::string& userData);
extState extensionStateInProfile(const std::string& profile);
extState firefoxStateInProfile(const std::string& profile);
bool isOurExtension(const std::string& manifestJSON);
std::string manifestVersionOf(const std::string& manifestJSON);

}  // namespace tessaryext
