#pragma once
// Every difference between the product's home platform and this one lives here.

#include <string>
#include <vector>

namespace base {

// The operating-system word events and asks carry ("mac" on the home platform).
std::string OSWord();
// The kernel's name as the -check line gives it ("darwin" on the home platform).
std::string KernelWord();
// The home directory ($HOME), or "" when unknown.
std::string HomeDir();
// The machine's host name, or "".
std::string HostName();
// The system's temporary folder ($TMPDIR, else /tmp).
std::string TempDir();

// Where a browser keeps its profiles and where its managed policies go.
struct BrowserPlace {
  std::string Name;                  // "Chrome", "Chromium", "Edge", "Brave", "Opera"
  std::string UserData;              // relative to the home directory
  std::vector<std::string> Bins;     // executables looked up on the search path
  std::vector<std::string> Bundles;  // application folders (the home platform's)
  std::string ManagedDir;            // absolute: the folder of managed policy files
  std::string App;                   // the name its processes run under
  std::string Page;                  // its extensions page
  std::string Domain;                // its managed-preferences domain (home platform)
};
// The Chromium-family browsers, in report order.
const std::vector<BrowserPlace>& ChromiumBrowsers();
// Firefox: its profiles root (relative to home), executables and bundles.
std::string FirefoxProfiles();
std::vector<std::string> FirefoxBins();
std::vector<std::string> FirefoxBundles();
// Whether force-install policies are armed through the administrator prompt
// (the home platform) or written as policy files into ManagedDir.
bool PolicyThroughPrompt();
// Folders holding application bundles: absolute, or relative to home when they
// start with "~/".
std::vector<std::string> AppDirs();

}  // namespace base
