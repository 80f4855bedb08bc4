/*
 * Tests that the credential comes from the environment first, then the file, with the exact
 * failure messages. Also tests that a device id is created once, saved with owner-only permissions
 * and reused afterwards. TempHome gives each case its own HOME and clears both credential
 * variables, so no case sees another's files or environment.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "cmd/quorvel-browser/main.h"

namespace fs = std::filesystem;

namespace {
// A temporary HOME and a clean credential environment for one test.
struct TempHome {
  fs::path dir;
  std::string oldHome;
  TempHome() {
    // The pid plus rand() keeps folders from parallel test processes apart.
    dir = fs::temp_directory_path() / ("qv-home-" + std::to_string(getpid()) + "-" + std::to_string(rand()));
    fs::create_directories(dir);
    if (const char* h = getenv("HOME")) oldHome = h;
    setenv("HOME", dir.c_str(), 1);
    unsetenv("QUORVEL_API_KEY");
    unsetenv("QUORVEL_PROJECT_ID");
  }
  ~TempHome() {
    // HOME is restored before the folder is removed, so later tests never point at a deleted
    // directory.
    setenv("HOME", oldHome.c_str(), 1);
    fs::remove_all(dir);
  }
  void write(const std::string& rel, const std::string& body) {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel) << body;
  }
};
}  // namespace

TEST(Credentials, EnvironmentFirstThenFile) {
  struct Case {
    std::string envKey, envProject, file;
    bool ok;
    std::string key, project, err;
  };
  std::vector<Case> cases = {
      {" k1 ", "", "", true, "k1", "", ""},
      {"k1", " p1 ", R"({"apiKey":"file"})", true, "k1", "p1", ""},
      {"   ", "", R"({"apiKey":" fk ","projectId":"fp","apiUrl":"https://elsewhere"})", true, " fk ", "fp", ""},
      {"", "", "", false, "", "", "this machine is not paired with a Quorvel project"},
      {"", "", "[1]", false, "", "", "the stored credential could not be read"},
      {"", "", R"({"apiKey":"  "})", false, "", "", "the stored credential could not be read"},
      {"", "", R"({"APIKEY":"upper"})", true, "upper", "", ""},
      {"", "", "null", false, "", "", "the stored credential could not be read"},
      {"", "", R"({"apiKey":"k","projectId":5})", false, "", "", "the stored credential could not be read"},
      {"", "", R"({"apiKey":"k","apiUrl":false})", false, "", "", "the stored credential could not be read"},
  };
  for (auto& c : cases) {
    TempHome h;
    if (!c.envKey.empty()) setenv("QUORVEL_API_KEY", c.envKey.c_str(), 1);
    if (!c.envProject.empty()) setenv("QUORVEL_PROJECT_ID", c.envProject.c_str(), 1);
    if (!c.file.empty()) h.write(".quorvel/crest-keep.json", c.file);
    auto got = qvmain::credentials();
    ASSERT_EQ(got.has_value(), c.ok) << c.file;
    if (c.ok) {
      EXPECT_EQ(got->APIKey, c.key);
      EXPECT_EQ(got->ProjectID, c.project);
    } else {
      EXPECT_EQ(got.error().What(), c.err);
    }
  }
  {
    // A folder where the file should be cannot be read: the machine is not paired.
    TempHome h;
    // A directory where the file should be cannot be read, so it counts as not paired rather than
    // as a bad record.
    fs::create_directories(h.dir / ".quorvel/crest-keep.json");
    auto got = qvmain::credentials();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), "this machine is not paired with a Quorvel project");
  }
  TempHome h;
  // The destructor of h still restores HOME after this unset.
  unsetenv("HOME");
  auto got = qvmain::credentials();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "no API key in the environment and no home directory to read one from");
}

TEST(DeviceIdentity, CreatedOnceKeptAfter) {
  TempHome h;
  auto first = qvmain::deviceIdentity("  ");
  // The id is tdv_ plus 24 lowercase hex digits, from 12 random bytes.
  EXPECT_TRUE(std::regex_match(first.ID, std::regex("tdv_[0-9a-f]{24}"))) << first.ID;
  EXPECT_FALSE(first.Label.empty());
  auto path = h.dir / ".quorvel/tessary-device.json";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((h.dir / ".quorvel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream in(path);
  std::string body((std::istreambuf_iterator<char>(in)), {});
  // The record is compact JSON with the id first, then the label.
  EXPECT_EQ(body, R"({"id":")" + first.ID + R"(","label":")" + first.Label + R"("})");

  // The id stays while the label flag changes; the file is not rewritten.
  auto second = qvmain::deviceIdentity("Desk 7");
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.Label, "Desk 7");
  std::ifstream again(path);
  // The second call found a usable record, so the file keeps the first label although the flag
  // changed.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), body);

  // A label that is not blank is used as given.
  EXPECT_EQ(qvmain::deviceIdentity("  Desk 7 ").Label, "  Desk 7 ");

  // A record that is not usable is replaced by a new id, written down.
  for (const char* bad : {R"({"id":"   ","label":"x"})", "{", "[]", R"({"id":"tdv_kept","label":5})", R"({"id":7})"}) {
    h.write(".quorvel/tessary-device.json", bad);
    auto got = qvmain::deviceIdentity("L");
    EXPECT_TRUE(std::regex_match(got.ID, std::regex("tdv_[0-9a-f]{24}"))) << bad << ": " << got.ID;
    EXPECT_NE(got.ID, first.ID);
    std::ifstream now(path);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(now)), {}), R"({"id":")" + got.ID + R"(","label":"L"})") << bad;
  }
  // Another program's id is kept as it is, whatever its form.
  h.write(".quorvel/tessary-device.json", R"({"ID":" other ","label":"old"})");
  // The key "ID" is accepted despite its case, and the padded value is returned without trimming.
  EXPECT_EQ(qvmain::deviceIdentity("").ID, " other ");

  // Where ~/.quorvel cannot be made the new id serves this run only.
  fs::remove_all(h.dir / ".quorvel");
  // A plain file named .quorvel makes the folder impossible to create.
  h.write(".quorvel", "a file");
  auto unstored = qvmain::deviceIdentity("");
  EXPECT_TRUE(std::regex_match(unstored.ID, std::regex("tdv_[0-9a-f]{24}")));
  // Nothing was stored, so the next call makes another id.
  EXPECT_NE(qvmain::deviceIdentity("").ID, unstored.ID);

  unsetenv("HOME");
  auto none = qvmain::deviceIdentity("l");
  // Without HOME the id stays empty, but the label flag is still applied.
  EXPECT_EQ(none.ID, "");
  EXPECT_EQ(none.Label, "l");
}
