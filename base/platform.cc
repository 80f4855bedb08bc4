/*
 * Answers platform questions with values fixed at compile time: builds with __APPLE__ defined get
 * one set of words, paths and flags, and every other build gets the other set. The home folder,
 * temporary folder and host name are read from the environment or the system on each call, and
 * fall back to "" or "/tmp". The browser table is built once and returned by reference.
 */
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
  // An unset HOME gives "" rather than an error; a HOME that is set but empty is returned as it
  // is.
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

std::string HostName() {
  // The buffer starts zeroed and gethostname may fill at most 255 bytes, so the last byte stays a
  // terminator even if a long name is cut short without one.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  // Unlike HomeDir, a TMPDIR that is set but empty counts as unset and falls back to /tmp.
  if (t && *t) return t;
  return "/tmp";
}

const std::vector<BrowserPlace>& ChromiumBrowsers() {
#ifdef __APPLE__
  // A function-local static is built on the first call, and its construction is thread-safe, so
  // the returned reference lives for the whole program. Each entry's fields follow BrowserPlace
  // order: name, user data, executables, bundles, managed folder, process name, extensions page,
  // domain.
  static const std::vector<BrowserPlace> v = {
      {"Chrome", "Library/Application Support/Google/Chrome", {"google-chrome", "google-chrome-stable"}, {"Google Chrome.app"}, "/Library/Managed Preferences", "Google Chrome", "chrome://extensions/", "com.google.Chrome"},
      {"Chromium", "Library/Application Support/Chromium", {"chromium", "chromium-browser"}, {"Chromium.app"}, "/Library/Managed Preferences", "Chromium", "chrome://extensions/", "org.chromium.Chromium"},
      {"Edge", "Library/Application Support/Microsoft Edge", {"microsoft-edge", "microsoft-edge-stable"}, {"Microsoft Edge.app"}, "/Library/Managed Preferences", "Microsoft Edge", "chrome://extensions/", "com.microsoft.Edge"},
      {"Brave", "Library/Application Support/BraveSoftware/Brave-Browser", {"brave", "brave-browser"}, {"Brave Browser.app"}, "/Library/Managed Preferences", "Brave Browser", "chrome://extensions/", "com.brave.Browser"},
      {"Opera", "Library/Application Support/com.operasoftware.Opera", {"opera"}, {"Opera.app"}, "/Library/Managed Preferences", "Opera", "opera://extensions/", "com.operasoftware.Opera"},
  };
#else
  // Each browser reads its own managed-policy folder here.
  static const std::vector<BrowserPlace> v = {
      {"Chrome", ".config/google-chrome", {"google-chrome", "google-chrome-stable"}, {}, "/etc/opt/chrome/policies/managed", "chrome", "chrome://extensions/", ""},
      {"Chromium", ".config/chromium", {"chromium", "chromium-browser"}, {}, "/etc/chromium/policies/managed", "chromium", "chrome://extensions/", ""},
      {"Edge", ".config/microsoft-edge", {"microsoft-edge", "microsoft-edge-stable"}, {}, "/etc/opt/edge/policies/managed", "msedge", "chrome://extensions/", ""},
      {"Brave", ".config/BraveSoftware/Brave-Browser", {"brave", "brave-browser"}, {}, "/etc/brave/policies/managed", "brave", "chrome://extensions/", ""},
      {"Opera", ".config/opera", {"opera"}, {}, "/etc/opt/opera/policies/managed", "opera", "opera://extensions/", ""},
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

bool PolicyThroughPrompt() {
#ifdef __APPLE__
  return true;
#else
  return false;
#endif
}

std::vector<std::string> AppDirs() {
#ifdef __APPLE__
  // The second entry is returned with its "~/" prefix still in place; nothing here expands it.
  return {"/Applications", "~/Applications"};
#else
  return {};
#endif
}

}  // namespace base
