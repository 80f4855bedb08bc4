/*
 * Decides which reader a file goes to and runs it. sniff tests leading bytes first (PDF, two zip
 * signatures, RTF, then a list of formats it refuses), then whether the first 4096 bytes are UTF-8
 * with no zero byte, and only after that the name's extension. Read applies the size and empty
 * checks before sniffing and hands the data to the chosen format's reader.
 */
#include "tessarydoc/doc.h"

#include <array>
#include <cstring>

#include "tessarydoc/pdf.h"
#include "tessarydoc/rtf.h"
#include "tessarydoc/text.h"
#include "tessarydoc/zipdoc.h"

namespace tessarydoc {

namespace {

// substr clamps to the size of s, so data shorter than the prefix never matches: "%PDF" alone is
// not taken for a PDF.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Signatures of formats this does not read; they win over a text extension so
// that a picture renamed to .txt is not taken for text.
constexpr std::array<std::string_view, 8> kForeign = {
    std::string_view("\x89PNG", 4),         std::string_view("\xFF\xD8\xFF", 3),
    std::string_view("GIF8", 4),            std::string_view("BM", 2),
    std::string_view("\x00\x00\x01\x00", 4), std::string_view("RIFF", 4),
    std::string_view("\x1F\x8B", 2),         std::string_view("\xD0\xCF\x11\xE0", 4),
};

// Compared whole against the lowercased extension with its dot, so ".tx" or ".yamll" do not match.
constexpr std::array<std::string_view, 49> kTextExtensions = {
    ".c",    ".h",     ".m",     ".cs",     ".go",     ".js",    ".kt",         ".md",  ".py",   ".rb",
    ".rs",   ".sh",    ".tf",    ".ts",     ".cfg",    ".env",   ".cpp",        ".csv", ".hpp",  ".htm",
    ".ini",  ".jsx",   ".log",   ".php",    ".ps1",    ".sql",   ".svg",        ".tsv", ".tsx",  ".txt",
    ".xml",  ".yml",   ".zsh",   ".bash",   ".java",   ".text",  ".yaml",       ".conf", ".html", ".json",
    ".toml", ".jsonl", ".scala", ".swift",  ".gradle", ".ndjson", ".tfvars",    ".markdown", ".properties",
};

}  // namespace

// The extension runs from the last dot, with ASCII capitals lowered: "a.b.TXT" gives ".txt". No
// dot or a final dot gives "", and in ".env" the whole name is the extension.
std::string extensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "";
  std::string ext(name.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

bool textExtension(std::string_view name) {
  std::string ext = extensionOf(name);
  if (ext.empty()) return false;
  for (auto e : kTextExtensions) {
    if (e == ext) return true;
  }
  return false;
}

// Only the first 4096 bytes are judged, so a later zero byte does not count, while a character
// split by that boundary makes the sample fail UTF-8.
bool looksTextual(std::string_view data) {
  std::string_view sample = data.substr(0, 4096);
  if (sample.find('\0') != std::string_view::npos) return false;
  return isUTF8(sample);
}

Format sniff(std::string_view name, std::string_view data) {
  if (startsWith(data, "%PDF-")) return Format::PDF;
  if (startsWith(data, std::string_view("PK\x03\x04", 4)) || startsWith(data, std::string_view("PK\x05\x06", 4))) {
    return Format::Zip;
  }
  if (startsWith(data, "{\\rtf")) return Format::RTF;
  for (auto sig : kForeign) {
    if (startsWith(data, sig)) return Format::Unreadable;
  }
  if (looksTextual(data)) return Format::Text;
  // The extension only rescues data that failed the textual test, and never data whose signature
  // was refused above.
  if (textExtension(name)) return Format::Text;
  return Format::Unreadable;
}

ReadResult Read(std::string_view name, std::string_view data) {
  ReadResult r;
  // The size is checked before emptiness; a refused file gets a note but no Kind or Text, and its
  // Err carries ErrTooLarge.
  if (data.size() > kMaxInput) {
    r.Doc.Note = "the file is larger than this reads, so nothing in it was examined";
    r.Err = std::unexpected(ErrTooLarge);
    return r;
  }
  // Empty input is not an error: Err stays unset and only the note says why nothing was read.
  if (data.empty()) {
    r.Doc.Note = "the file was empty";
    return r;
  }
  switch (sniff(name, data)) {
    case Format::Text:
      r.Doc = readText(data);
      break;
    case Format::Zip:
      r.Doc = readZip(data);
      break;
    case Format::PDF:
      r.Doc = readPDF(data);
      break;
    case Format::RTF:
      r.Doc = readRTF(data);
      break;
    case Format::Unreadable:
      // Unreadable data still gets this reader's try; only when it leaves Kind empty is the file
      // recorded by name and size.
      r.Doc = readEncryptedCompound(data);
      if (r.Doc.Kind.empty()) r.Doc.Note = "this is not a format this can read, so it was recorded by name and size only";
      break;
  }
  return r;
}

}  // namespace tessarydoc
