// qvdoc: reads a document the way an attachment is read, or masks it with the
// built-in detectors.
//
//   qvdoc read FILE        prints {"kind","note","truncated","text"}
//   qvdoc mask FILE OUT    prints {"changed","note"}; writes OUT when changed

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "base/json.h"
#include "tessarydoc/doc.h"
#ifdef QV_HAVE_QVDETECT
#include "qvdetect/detect.h"
#endif

namespace {

// Exit status 2 marks a bad command line, kept apart from status 1 for a file that cannot be read
// or written.
int usage() {
  std::fprintf(stderr, "usage: qvdoc read FILE | qvdoc mask FILE OUT\n");
  return 2;
}

// Reading in binary keeps the bytes exact. It returns false only if the file cannot be opened or a
// read error sets badbit; reaching end of file is not an error.
bool readAll(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string cmd = argv[1], path = argv[2];
  // read takes exactly one path and mask exactly two; any other command or argument count prints
  // the usage line.
  if ((cmd == "read" && argc != 3) || (cmd == "mask" && argc != 4) || (cmd != "read" && cmd != "mask")) return usage();
  std::string data;
  if (!readAll(path, data)) {
    std::fprintf(stderr, "qvdoc: cannot read %s\n", path.c_str());
    return 1;
  }
  base::json::Writer w;
  if (cmd == "read") {
    auto r = tessarydoc::Read(path, data);
    w.BeginObject()
        .Field("kind", r.Doc.Kind)
        .Field("note", r.Doc.Note)
        .Field("truncated", r.Doc.Truncated)
        .Field("text", r.Doc.Text)
        .EndObject();
    std::printf("%s\n", w.str().c_str());
    return 0;
  }
#ifdef QV_HAVE_QVDETECT
  // Adapts the engine's whole-text redaction, with a default Config, to the callback Mask expects:
  // the redacted text, paired with whether anything changed.
  tessarydoc::Redaction redact = [](std::string_view text) {
    auto r = qvdetect::RedactWhole(text, qvdetect::Config{});
    return std::pair<std::string, bool>{std::move(r.R.Text), r.R.Changed};
  };
#else
  // Without the engine, mask always exits 1, after the input file has already been read.
  std::fprintf(stderr, "qvdoc: built without the detection engine, so nothing can be masked\n");
  return 1;
#endif
#ifdef QV_HAVE_QVDETECT
  auto m = tessarydoc::Mask(path, data, redact);
  // OUT is written only when masking changed something, so an unchanged document creates no file.
  // If the write fails to flush, the command exits 1 and prints no JSON.
  if (m.Changed) {
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out.write(m.Data.data(), static_cast<std::streamsize>(m.Data.size()));
    if (!out.flush()) {
      std::fprintf(stderr, "qvdoc: cannot write %s\n", argv[3]);
      return 1;
    }
  }
  w.BeginObject().Field("changed", m.Changed).Field("note", m.Note).EndObject();
  std::printf("%s\n", w.str().c_str());
  return 0;
#endif
}
