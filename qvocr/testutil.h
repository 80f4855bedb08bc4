#pragma once
// Helpers for the picture reader's tests: synthetic pictures, fixtures, fakes.

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "base/fs.h"
#include "qvocr/engine.h"
#include "qvocr/image.h"

namespace qvocr::test {

inline std::string fixture(const std::string& name) {
  auto b = base::ReadFile(std::string(QV_SOURCE_DIR) + "/qvocr/testdata/" + name);
  return b ? *b : std::string();
}

inline Gray gray(int w, int h, uint8_t v) {
  Gray g;
  g.W = w;
  g.H = h;
  g.Pix.assign(static_cast<size_t>(w) * h, v);
  return g;
}

inline std::string png(const Gray& g) { return *EncodePNG(g); }

// A recogniser whose words come from a function of the call's number.
class fakeEngine : public Boxed {
 public:
  std::function<base::Result<std::vector<Word>>(int call, const base::Context& ctx, const Prepared& p)> words;
  int calls = 0;
  std::string Name() const override { return "fake"; }
  base::Result<std::string> Text(const base::Context&, const Prepared&) override { return std::string(); }
  base::Result<std::vector<Word>> Words(const base::Context& ctx, const Prepared& p) override {
    return words(calls++, ctx, p);
  }
};

}  // namespace qvocr::test

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace qvocr::test {

// A temporary folder removed at the end of the test.
struct tempDir {
  std::string path;
  tempDir() {
    char tmpl[] = "/tmp/qvocr-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~tempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
  // An executable shell script.
  void program(const std::string& name, const std::string& body) const {
    std::string p = file(name);
    (void)base::WriteFile(p, "#!/bin/sh\n" + body, 0755);
  }
  std::vector<std::string> list() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(path)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Sets an environment variable for the test's length.
struct scopedEnv {
  std::string key;
  std::optional<std::string> old;
  scopedEnv(std::string k, const std::string& v) : key(std::move(k)) {
    if (const char* o = std::getenv(key.c_str())) old = o;
    setenv(key.c_str(), v.c_str(), 1);
  }
  ~scopedEnv() {
    if (old) setenv(key.c_str(), old->c_str(), 1);
    else unsetenv(key.c_str());
  }
};

}  // namespace qvocr::test
