#pragma once
// Test helpers: zip archives made in memory, files read from testdata/, and a
// redaction for the tests.

#include <zip.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tessarydoc/doc.h"
#ifdef QV_HAVE_QVDETECT
#include "qvdetect/detect.h"
#endif

namespace tessarydoc::testing {

struct Entry {
  std::string name;
  std::string data;
  bool store = false;
};

// An archive of the entries in order, deflated unless store is set.
inline std::string makeZip(const std::vector<Entry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  zip_source_keep(out);
  for (const auto& e : entries) {
    zip_source_t* s = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    zip_int64_t i = zip_file_add(z, e.name.c_str(), s, 0);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), e.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  zip_close(z);
  std::string bytes;
  zip_source_open(out);
  zip_source_seek(out, 0, SEEK_END);
  bytes.resize(static_cast<size_t>(zip_source_tell(out)));
  zip_source_seek(out, 0, SEEK_SET);
  zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&err);
  return bytes;
}

// The entries of an archive in order, with their compression methods.
struct Listed {
  std::string name;
  std::string data;
  int method = 0;
};
inline std::vector<Listed> listZip(const std::string& bytes) {
  std::vector<Listed> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  zip_error_fini(&err);
  if (!z) {
    zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); i++) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    Listed l{st.name, "", st.comp_method};
    zip_file_t* f = zip_fopen_index(z, i, 0);
    char buf[65536];
    zip_int64_t n;
    while (f && (n = zip_fread(f, buf, sizeof buf)) > 0) l.data.append(buf, static_cast<size_t>(n));
    if (f) zip_fclose(f);
    out.push_back(std::move(l));
  }
  zip_discard(z);
  return out;
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::string fixture(const std::string& name) { return readFile("testdata/" + name); }

// The detection engine's redaction when it is built; before that, a stand-in
// that takes out e-mail addresses the same way.
inline Redaction redaction() {
#ifdef QV_HAVE_QVDETECT
  return [](std::string_view text) {
    auto r = qvdetect::RedactWhole(text, qvdetect::Config{});
    return std::pair<std::string, bool>{std::move(r.R.Text), r.R.Changed};
  };
#else
  return [](std::string_view text) {
    static const std::regex email(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,})");
    std::string s(text);
    std::string out = std::regex_replace(s, email, "[REDACTED:email]");
    bool changed = out != s;
    return std::pair<std::string, bool>{std::move(out), changed};
  };
#endif
}

}  // namespace tessarydoc::testing
