#include "tessaryext/health.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/fs.h"
#include "base/platform.h"

namespace tessaryext {
namespace {

namespace fs = std::filesystem;

// A temporary HOME and system root; every browser counts as not installed
// unless the test says so.
struct Machine {
  std::string dir, home, root, oldHome;
  std::function<bool(const std::string&)> oldInstalled = browserInstalled;
  Machine() {
    char tmpl[] = "/tmp/qv-health-XXXXXX";
    dir = mkdtemp(tmpl);
    home = dir + "/home";
    root = dir + "/root";
    fs::create_directories(home);
    fs::create_directories(root);
    if (const char* h = getenv("HOME")) oldHome = h;
    setenv("HOME", home.c_str(), 1);
    systemRoot = root;
    browserInstalled = [](const std::string&) { return false; };
  }
  ~Machine() {
    setenv("HOME", oldHome.c_str(), 1);
    systemRoot.clear();
    browserInstalled = oldInstalled;
    fs::remove_all(dir);
  }
  std::string userData(const std::string& browser) {
    for (const auto& b : base::ChromiumBrowsers())
      if (b.Name == browser) return home + "/" + b.UserData;
    return "";
  }
  // A Preferences file as Chromium writes it, with one settings entry.
  void prefs(const std::string& profileDir, const std::string& entry) {
    fs::create_directories(profileDir);
    std::string doc = R"({"browser":{"has_seen_welcome_page":false},"extensions":{"settings":{)"
                      R"("mhjfbmdgcfjbbpaeojofohoefgiehjai":{"disable_reasons":[],"location":5,"path":"/usr/lib/chromium/resources/pdf"},)"
                      R"("abcdefghijklmnopabcdefghijklmnop":)" + entry + R"(}},"profile":{"name":"Person 1"}})";
    ASSERT_TRUE(base::WriteFile(profileDir + "/Preferences", doc, 0600));
  }
  static std::string entry(const std::string& name, const std::string& version, const std::string& reasons = "[]") {
    return R"({"disable_reasons":)" + reasons + R"(,"location":1,"manifest":{"manifest_version":3,"name":")" + name +
           R"(","version":" )" + version + R"( "}})";
  }
};

TEST(Health, ChromiumProfilesAndTheirRanks) {
  Machine m;
  auto chrome = m.userData("Chrome");
  m.prefs(chrome + "/Default", Machine::entry("Quorvel Tessary AI", "1.2", "[1]"));
  m.prefs(chrome + "/Profile 1", Machine::entry("Quorvel Tessary AI", "1.3"));
  EXPECT_EQ(extensionStateIn(chrome).state, "enabled");
  EXPECT_EQ(extensionStateIn(chrome).version, "1.3");
  m.prefs(chrome + "/Default", Machine::entry("Quorvel Tessary AI", "1.2"));
  EXPECT_EQ(extensionStateIn(chrome).version, "1.2");  // among equals the first in name order stays

  // "Profile" alone and names only ending in it are not profiles; the folder's own file is read.
  auto chromium = m.userData("Chromium");
  m.prefs(chromium + "/Profile", Machine::entry("Quorvel Tessary AI", "9"));
  m.prefs(chromium + "/OldProfile", Machine::entry("Quorvel Tessary AI", "9"));
  EXPECT_EQ(extensionStateIn(chromium).state, "");
  m.prefs(chromium, Machine::entry("Quorvel Tessary AI (beta)", "2.0"));  // a longer name counts
  EXPECT_EQ(extensionStateIn(chromium).version, "2.0");

  // disable_reasons of the wrong shape: skipped; another extension: not ours.
  auto edge = m.userData("Edge");
  m.prefs(edge + "/Default", Machine::entry("Quorvel Tessary AI", "1", "4"));
  EXPECT_EQ(extensionStateIn(edge).state, "");
  m.prefs(edge + "/Default", Machine::entry("Other", "1"));
  EXPECT_EQ(extensionStateIn(edge).state, "");

  // Removed: no profile holds it, but an install file is still there.
  auto brave = m.userData("Brave");
  fs::create_directories(brave + "/External Extensions");
  ASSERT_TRUE(base::WriteFile(brave + "/External Extensions/abcdefghijklmnopabcdefghijklmnop.json", "{}", 0644));
  EXPECT_EQ(extensionStateIn(brave).state, "removed");
  EXPECT_EQ(extensionStateIn(brave).version, "");
}

// The Preferences Debian Chromium 156 wrote while running, after installing the
// extension from the force-install list (e2e/upkeep.test.mjs; kept: the
// "extensions" member whole and the profile's name), with the built-in PDF
// viewer beside ours.
TEST(Health, PolicyInstallAsChromiumWritesIt) {
  Machine m;
  auto real = base::ReadFile(std::string(QV_SOURCE_DIR) + "/tessaryext/testdata/chromium-policy-install.Preferences");
  ASSERT_TRUE(real);
  fs::create_directories(m.userData("Chromium") + "/Default");
  ASSERT_TRUE(base::WriteFile(m.userData("Chromium") + "/Default/Preferences", *real, 0600));
  browserInstalled = [](const std::string& b) { return b == "Chromium"; };
  auto rows = ReadHealth();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], (BrowserHealth{"Chromium", "enabled", "1.2.3"}));
}

TEST(Health, RowsAreOrderedByWhatWasFound) {
  Machine m;
  m.prefs(m.userData("Edge") + "/Default", Machine::entry("Quorvel Tessary AI", "1.0.4"));
  browserInstalled = [](const std::string& b) { return b == "Chromium" || b == "Firefox"; };
  std::vector<BrowserHealth> want = {
      {"Edge", "enabled", "1.0.4"},  {"Chrome", "absent", ""}, {"Chromium", "missing", ""},
      {"Brave", "absent", ""},       {"Opera", "absent", ""},  {"Firefox", "missing", ""},
  };
  EXPECT_EQ(ReadHealth(), want);

  // Without a home directory nothing of the person's browsers can be read:
  // only the Firefox row, by whether it is installed.
  unsetenv("HOME");
  EXPECT_EQ(ReadHealth(), (std::vector<BrowserHealth>{{"Firefox", "missing", ""}}));
  browserInstalled = [](const std::string&) { return false; };
  EXPECT_EQ(ReadHealth(), (std::vector<BrowserHealth>{{"Firefox", "absent", ""}}));
}

TEST(Health, FirefoxAddOns) {
  Machine m;
  auto profiles = m.home + "/" + base::FirefoxProfiles();
  struct Case {
    std::string addon;
    std::string state;
  };
  const Case cases[] = {
      {R"({"id":"tessaryai@quorvel.io","active":true,"userDisabled":null,"version":"1.1"})", "disabled"},
      {R"({"id":"tessaryai@quorvel.io","active":true,"userDisabled":false,"version":" 1.1 "})", "enabled"},
      {R"({"id":"x@y","active":true,"defaultLocale":{"name":"Quorvel Tessary AI"},"version":"1.1"})", "enabled"},
      {R"({"id":"x@y","active":true,"version":"1.1"})", ""},
  };
  for (const auto& c : cases) {
    auto p = profiles + "/abcd.default-release";
    fs::create_directories(p);
    ASSERT_TRUE(base::WriteFile(p + "/prefs.js", "// prefs", 0600));
    ASSERT_TRUE(base::WriteFile(p + "/extensions.json", R"({"schemaVersion":36,"addons":[)" + c.addon + "]}", 0600));
    auto s = firefoxStateInProfile(p);
    EXPECT_EQ(s.state, c.state) << c.addon;
    if (!c.state.empty()) {
      EXPECT_EQ(s.version, "1.1");
    }
  }
  // A folder without prefs.js is not a profile.
  fs::remove(profiles + "/abcd.default-release/prefs.js");
  EXPECT_EQ(firefoxStateInProfile(profiles + "/abcd.default-release").state, "");
}

TEST(Health, EnforcementFileCopiedToBrowsersInUseAndRemoved) {
  Machine m;
  auto ext = m.home + "/.quorvel/extension";
  EXPECT_TRUE(ApplyEnforcement(ext).empty());  // no managed file: nothing written
  fs::create_directories(ext + "/managed");
  ASSERT_TRUE(base::WriteFile(ext + "/managed/quorvel.json", R"({"ExtensionInstallForcelist":[]})", 0644));
  fs::create_directories(m.userData("Chromium"));
  fs::create_directories(m.userData("Opera"));
  EXPECT_EQ(ApplyEnforcement(ext), (std::vector<std::string>{"Chromium", "Opera"}));
  std::string chromiumDir;
  for (const auto& b : base::ChromiumBrowsers())
    if (b.Name == "Chromium") chromiumDir = m.root + b.ManagedDir;
  EXPECT_EQ(base::ReadFile(chromiumDir + "/quorvel.json").value_or(""), R"({"ExtensionInstallForcelist":[]})");
  struct stat st;
  ASSERT_EQ(::stat((chromiumDir + "/quorvel.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto removed = RemoveEnforcement();
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_TRUE(RemoveEnforcement().empty());
}

}  // namespace
}  // namespace tessaryext
