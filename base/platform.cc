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

const std::vector<BrowserPlace>& ChromiumBrowsers() {
#ifdef __APPLE__
  static const std::vector<BrowserPlace> v = {
      {"Chrome", "Library/Application Support/Google/Chrome", {"google-chrome", "google-chrome-stable"}, {"Google Chrome.app"}, "/Library/Managed Preferences"},
      {"Chromium", "Library/Application Support/Chromium", {"chromium", "chromium-browser"}, {"Chromium.app"}, "/Library/Managed Preferences"},
      {"Edge", "Library/Application Support/Microsoft Edge", {"microsoft-edge", "microsoft-edge-stable"}, {"Microsoft Edge.app"}, "/Library/Managed Preferences"},
      {"Brave", "Library/Application Support/BraveSoftware/Brave-Browser", {"brave", "brave-browser"}, {"Brave Browser.app"}, "/Library/Managed Preferences"},
      {"Opera", "Library/Application Support/com.operasoftware.Opera", {"opera"}, {"Opera.app"}, "/Library/Managed Preferences"},
  };
#else
  // Each browser reads its own managed-policy folder here.
  static const std::vector<BrowserPlace> v = {
      {"Chrome", ".config/google-chrome", {"google-chrome", "google-chrome-stable"}, {}, "/etc/opt/chrome/policies/managed"},
      {"Chromium", ".config/chromium", {"chromium", "chromium-browser"}, {}, "/etc/chromium/policies/managed"},
      {"Edge", ".config/microsoft-edge", {"microsoft-edge", "microsoft-edge-stable"}, {}, "/etc/opt/edge/policies/managed"},
      {"Brave", ".config/BraveSoftware/Brave-Browser", {"brave", "brave-browser"}, {}, "/etc/brave/policies/managed"},
      {"Opera", ".config/opera", {"opera"}, {}, "/etc/opt/opera/policies/managed"},
  };
#endif
  return v;
}

std::string FirefoxProfiles() {
#ifdef __APPLE__
  return "Library/Application Support/Firefox/Profiles";
#else
  return ".mozilla/firefox";
#endif
}

std::vector<std::string> FirefoxBins() { return {"firefox"}; }

std::vector<std::string> FirefoxBundles() {
#ifdef __APPLE__
  return {"Firefox.app"};
#else
  return {};
#endif
}

std::vector<std::string> AppDirs() {
#ifdef __APPLE__
  return {"/Applications", "~/Applications"};
#else
  return {};
#endif
}

}  // namespace base
