/*
 * Exercises MkdirAll, WriteFile and ReadFile in a per-process temporary directory. It checks the
 * modes of new and existing directories, a round trip of 200000 bytes (more than one 65536-byte
 * read), truncation, and the error sentences.
 */
#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace fs = std::filesystem;

TEST(Files, WriteReadAndMkdirAll) {
  fs::path dir = fs::temp_directory_path() / ("qv-fs-" + std::to_string(getpid()));
  fs::remove_all(dir);
  bool created = false;
  ASSERT_TRUE(base::MkdirAll((dir / "a/b").string(), 0700, &created));
  EXPECT_TRUE(created);
  struct stat st{};
  ASSERT_EQ(stat((dir / "a").c_str(), &st), 0);
  // a was made as a missing parent and got the requested mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An existing directory is left as it is.
  ASSERT_EQ(chmod((dir / "a/b").c_str(), 0755), 0);
  ASSERT_TRUE(base::MkdirAll((dir / "a/b").string(), 0700, &created));
  EXPECT_FALSE(created);
  ASSERT_EQ(stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  std::string file = (dir / "a/b/f").string();
  std::string big(200000, 'x');
  ASSERT_TRUE(base::WriteFile(file, big, 0600));
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(base::ReadFile(file).value(), big);
  ASSERT_TRUE(base::WriteFile(file, "short", 0600));  // truncated
  EXPECT_EQ(base::ReadFile(file).value(), "short");

  auto notDir = base::MkdirAll(file + "/sub", 0700);
  ASSERT_FALSE(notDir);
  // stat of file/sub fails, the parent file exists but is no directory, so the error names file
  // itself.
  EXPECT_EQ(notDir.error().What(), "mkdir " + file + ": Not a directory");
  EXPECT_FALSE(base::ReadFile((dir / "missing").string()));
  // open succeeds on a directory, but read fails, giving an error.
  EXPECT_FALSE(base::ReadFile((dir / "a").string()));  // a directory is not a file
  fs::remove_all(dir);
}
