// qvscan: runs the detection engine over standard input.
//
//   qvscan [--config FILE] [--spans | --redact] < text
//
// FILE is a JSON detector configuration ({"Enabled": [...], "Custom": [{"Name",
// "Regexp"}], "Keywords": [{"Name", "Words", "Severity"}], "Whitelist": [...],
// "Fingerprints": [...], "FingerprintWords": n, "FingerprintLabel": "..."}).
// Output: one line per hit "name<TAB>kind<TAB>severity<TAB>count"; with --spans
// one line per span "start<TAB>end<TAB>name"; with --redact the redacted text.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "base/json.h"
#include "qvdetect/detect.h"

namespace {

// Status 2 marks a bad command line, kept apart from status 1 for a configuration that cannot be
// used.
int usage() {
  std::fprintf(stderr, "usage: qvscan [--config FILE] [--spans | --redact] < text\n");
  return 2;
}

// Fills cfg from a JSON object. It returns false after printing a message for an unreadable file,
// invalid JSON, a top level that is not an object, or a member the reader rejects; main then exits
// 1.
bool readConfig(const std::string& path, qvdetect::Config& cfg) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "qvscan: cannot read %s\n", path.c_str());
    return false;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto v = base::json::Parse(text);
  if (!v) {
    std::fprintf(stderr, "qvscan: %s: %s\n", path.c_str(), v.error().c_str());
    return false;
  }
  if (!v->IsObject()) {
    std::fprintf(stderr, "qvscan: %s: the configuration is not a JSON object\n", path.c_str());
    return false;
  }
  base::json::Reader r(*v);
  r.StrList("Enabled", cfg.Enabled)
      .List("Custom", cfg.Custom,
            [](base::json::Reader& c, qvdetect::Custom& x) { c.Str("Name", x.Name).Str("Regexp", x.Regexp); })
      .List("Keywords", cfg.Keywords,
            [](base::json::Reader& k, qvdetect::KeywordSet& x) {
              k.Str("Name", x.Name).StrList("Words", x.Words).Str("Severity", x.Severity);
            })
      .StrList("Whitelist", cfg.Whitelist)
      .StrList("Fingerprints", cfg.Fingerprints)
      .Int("FingerprintWords", cfg.FingerprintWords)
      .Str("FingerprintLabel", cfg.FingerprintLabel);
  // Failures from any member in the chain surface here together, with the file path as prefix.
  if (!r.ok()) {
    std::fprintf(stderr, "qvscan: %s: %s\n", path.c_str(), r.err().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config;
  bool spans = false, redact = false;
  // Each option is accepted with one or two dashes, and --config also as --config=FILE; for
  // "--config=rules.json", substr(9) skips the nine characters of "--config=" and leaves
  // "rules.json". Any other argument, including a stray positional one, is a usage error.
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--config" || a == "-config") {
      if (++i >= argc) return usage();
      config = argv[i];
    } else if (a.rfind("--config=", 0) == 0) {
      config = a.substr(9);
    } else if (a == "--spans" || a == "-spans") {
      spans = true;
    } else if (a == "--redact" || a == "-redact") {
      redact = true;
    } else {
      return usage();
    }
  }
  // --spans and --redact choose different outputs, so asking for both is a usage error.
  if (spans && redact) return usage();
  qvdetect::Config cfg;
  if (!config.empty() && !readConfig(config, cfg)) return 1;
  // Without --config, the default-constructed Config is used. A bad configuration exits before
  // Init runs.
  qvdetect::Init();

  // All of standard input is read as one text, so span offsets count from the start of the whole
  // input.
  std::ostringstream buf;
  buf << std::cin.rdbuf();
  std::string text = buf.str();

  if (redact) {
    // The redacted text is written as raw bytes with no newline added, so the output matches the
    // input's shape.
    auto r = qvdetect::Redact(text, cfg);
    std::fwrite(r.Text.data(), 1, r.Text.size(), stdout);
  } else if (spans) {
    for (const auto& s : qvdetect::Spans(text, cfg)) std::printf("%d\t%d\t%s\n", s.Start, s.End, s.Name.c_str());
  } else {
    // In the default mode each hit prints its name, kind, severity and count, tab-separated.
    for (const auto& h : qvdetect::Scan(text, cfg))
      std::printf("%s\t%s\t%s\t%d\n", h.Name.c_str(), h.Kind.c_str(), h.Severity.c_str(), h.Count);
  }
  return 0;
}
