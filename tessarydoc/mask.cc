#include "tessarydoc/mask.h"

#include <expat.h>
#include <zip.h>

#include <cstdio>
#include <deque>
#include <vector>

#include "base/text.h"
#include "tessarydoc/text.h"
#include "tessarydoc/zipdoc.h"

namespace tessarydoc {

namespace {

constexpr const char* kNotAll = "not everything found in this file could be taken out, so it was not rewritten";
constexpr const char* kWrite = "this document could not be written back, so nothing was taken out of it";

Masked refuse(std::string note) {
  Masked m;
  m.Note = std::move(note);
  return m;
}

// Locates text nodes with expat so that only their bytes are replaced; every
// other byte of the part (prefixes, declarations, quoting) stays as written.
struct XMLMasker {
  struct Replacement {
    size_t start, end;
    std::string text;
  };

  XML_Parser parser = nullptr;
  const Redaction* redact = nullptr;
  bool inNode = false;
  size_t nodeStart = 0, nodeEnd = 0;
  std::string nodeText;
  bool changed = false;
  bool refused = false;
  std::vector<Replacement> reps;

  size_t here() const { return static_cast<size_t>(XML_GetCurrentByteIndex(parser)); }
  size_t hereEnd() const { return here() + static_cast<size_t>(XML_GetCurrentByteCount(parser)); }

  void flush() {
    if (!inNode) return;
    inNode = false;
    if (base::TrimSpace(nodeText).empty()) return;
    auto [masked, ch] = (*redact)(nodeText);
    if (!ch) return;
    std::string esc;
    esc.reserve(masked.size());
    for (char c : masked) {
      switch (c) {
        case '&': esc += "&amp;"; break;
        case '<': esc += "&lt;"; break;
        case '>': esc += "&gt;"; break;
        case '\r': esc += "&#xD;"; break;
        default: esc += c;
      }
    }
    reps.push_back({nodeStart, nodeEnd, std::move(esc)});
    changed = true;
  }

  static XMLMasker& of(void* u) { return *static_cast<XMLMasker*>(u); }

  static void onText(void* u, const XML_Char* s, int len) {
    auto& m = of(u);
    if (!m.inNode) {
      m.inNode = true;
      m.nodeStart = m.here();
      m.nodeText.clear();
    }
    m.nodeText.append(s, static_cast<size_t>(len));
    m.nodeEnd = m.hereEnd();
  }
  static void onStart(void* u, const XML_Char*, const XML_Char**) { of(u).flush(); }
  static void onEnd(void* u, const XML_Char*) { of(u).flush(); }
  static void onComment(void* u, const XML_Char*) { of(u).flush(); }
  static void onPI(void* u, const XML_Char*, const XML_Char*) { of(u).flush(); }
  // A CDATA section is a text node of its own; when it is rewritten, the
  // section's markers go with it and the text is written escaped.
  static void onCdataStart(void* u) {
    auto& m = of(u);
    m.flush();
    m.inNode = true;
    m.nodeStart = m.here();
    m.nodeText.clear();
  }
  static void onCdataEnd(void* u) {
    auto& m = of(u);
    m.nodeEnd = m.hereEnd();
    m.flush();
  }
  // Office parts never declare a document type; one that does could expand
  // entities into text whose bytes are nowhere in the part, so it is left as is.
  static void onDoctype(void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto& m = of(u);
    m.refused = true;
    XML_StopParser(m.parser, XML_FALSE);
  }
};

std::string sourceBytes(zip_source_t* src, bool& ok) {
  ok = false;
  std::string out;
  if (zip_source_open(src) < 0) return out;
  if (zip_source_seek(src, 0, SEEK_END) == 0) {
    zip_int64_t size = zip_source_tell(src);
    if (size >= 0 && zip_source_seek(src, 0, SEEK_SET) == 0) {
      out.resize(static_cast<size_t>(size));
      ok = zip_source_read(src, out.data(), static_cast<zip_uint64_t>(size)) == size;
    }
  }
  zip_source_close(src);
  return out;
}

// An archive written in memory; discarded unless finished.
struct ZipWriter {
  zip_source_t* out = nullptr;
  zip_t* z = nullptr;
  ~ZipWriter() {
    if (z) zip_discard(z);
    if (out) zip_source_free(out);
  }
  bool open() {
    zip_error_t err;
    zip_error_init(&err);
    out = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (out) z = zip_open_from_source(out, ZIP_TRUNCATE, &err);
    zip_error_fini(&err);
    if (!z) return false;
    zip_source_keep(out);
    return true;
  }
  // Writes the central directory and gives the archive's bytes.
  bool finish(std::string& bytes) {
    int rc = zip_close(z);
    if (rc != 0) return false;
    z = nullptr;
    bool ok;
    bytes = sourceBytes(out, ok);
    return ok;
  }
};

// Extra fields libzip writes itself and refuses to be given.
bool libzipOwns(zip_uint16_t id) { return id == 0x0001 || id == 0x6375 || id == 0x7075; }

// A copy of the input entry's header on the new entry: compression method,
// time, comment, attributes and extra data.
bool copyHeader(zip_t* in, zip_uint64_t i, zip_t* out, zip_uint64_t o) {
  zip_stat_t st;
  if (zip_stat_index(in, i, 0, &st) != 0) return false;
  if (st.valid & ZIP_STAT_COMP_METHOD) {
    if (zip_set_file_compression(out, o, st.comp_method, 0) != 0) return false;
  }
  if (st.valid & ZIP_STAT_MTIME) {
    if (zip_file_set_mtime(out, o, st.mtime, 0) != 0) return false;
  }
  zip_uint32_t clen = 0;
  const char* comment = zip_file_get_comment(in, i, &clen, ZIP_FL_ENC_RAW);
  if (comment && clen > 0) {
    if (zip_file_set_comment(out, o, comment, static_cast<zip_uint16_t>(clen), 0) != 0) return false;
  }
  zip_uint8_t opsys;
  zip_uint32_t attr;
  if (zip_file_get_external_attributes(in, i, 0, &opsys, &attr) == 0) {
    if (zip_file_set_external_attributes(out, o, 0, opsys, attr) != 0) return false;
  }
  for (zip_flags_t where : {ZIP_FL_LOCAL, ZIP_FL_CENTRAL}) {
    zip_int16_t n = zip_file_extra_fields_count(in, i, where);
    for (zip_int16_t k = 0; k < n; k++) {
      zip_uint16_t id = 0, len = 0;
      const zip_uint8_t* d = zip_file_extra_field_get(in, i, static_cast<zip_uint16_t>(k), &id, &len, where);
      if (!d || libzipOwns(id)) continue;
      if (zip_file_extra_field_set(out, o, id, ZIP_EXTRA_FIELD_NEW, d, len, where) != 0) return false;
    }
  }
  return true;
}

}  // namespace

bool isXMLPart(std::string_view name) {
  std::string l = base::ToLowerASCII(name);
  if (l.starts_with("_rels/") || l.find("/_rels/") != std::string::npos) return false;
  if (l == "styles.xml" || l == "[content_types].xml") return false;
  for (std::string_view s : {"/styles.xml", "/theme1.xml", "/settings.xml", "/fonttable.xml", "/websettings.xml", ".rels"}) {
    if (base::HasSuffix(l, s)) return false;
  }
  return base::HasSuffix(l, ".xml");
}

std::pair<std::string, bool> maskXML(std::string_view data, const Redaction& redact) {
  XMLMasker m;
  m.redact = &redact;
  m.parser = XML_ParserCreate("UTF-8");
  if (!m.parser) return {std::string(data), false};
  XML_SetUserData(m.parser, &m);
  XML_SetCharacterDataHandler(m.parser, XMLMasker::onText);
  XML_SetElementHandler(m.parser, XMLMasker::onStart, XMLMasker::onEnd);
  XML_SetCommentHandler(m.parser, XMLMasker::onComment);
  XML_SetProcessingInstructionHandler(m.parser, XMLMasker::onPI);
  XML_SetCdataSectionHandler(m.parser, XMLMasker::onCdataStart, XMLMasker::onCdataEnd);
  XML_SetStartDoctypeDeclHandler(m.parser, XMLMasker::onDoctype);
  bool ok = data.size() <= static_cast<size_t>(INT_MAX) &&
            XML_Parse(m.parser, data.data(), static_cast<int>(data.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(m.parser);
  if (!ok || m.refused || !m.changed) return {std::string(data), false};
  std::string out;
  out.reserve(data.size());
  size_t at = 0;
  for (const auto& r : m.reps) {
    if (r.start < at || r.end > data.size() || r.end < r.start) return {std::string(data), false};
    out.append(data.substr(at, r.start - at));
    out += r.text;
    at = r.end;
  }
  out.append(data.substr(at));
  return {std::move(out), true};
}

bool stillFinds(std::string_view text, const Redaction& redact) {
  while (!text.empty()) {
    size_t n = text.size();
    if (n > kRedactWhole) {
      // Cut after a line end when there is one, else on a character boundary.
      size_t nl = text.substr(0, kRedactWhole).rfind('\n');
      if (nl != std::string_view::npos && nl > 0) {
        n = nl + 1;
      } else {
        n = kRedactWhole;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
        if (n == 0) n = kRedactWhole;
      }
    }
    if (redact(text.substr(0, n)).second) return true;
    text.remove_prefix(n);
  }
  return false;
}

Masked maskText(std::string_view data, const Redaction& redact) {
  std::string_view prefix, body = data;
  if (data.starts_with("\xEF\xBB\xBF")) {
    prefix = data.substr(0, 3);
    body = data.substr(3);
  }
  if (data.starts_with("\xFF\xFE") || data.starts_with("\xFE\xFF") || looksUTF16(body)) {
    return refuse("this file is written in UTF-16 and writing it back as ordinary text would change every byte in it");
  }
  if (!isUTF8(body)) return refuse("this file is not written in a text encoding this can write back unchanged");
  // The redaction looks only at the head and tail of a longer text; handing
  // the rest back as masked would pass its middle through unexamined.
  if (body.size() > kRedactWhole) {
    return refuse("this file is too long to be searched whole, so not everything in it could be taken out");
  }
  auto [masked, changed] = redact(body);
  if (!changed) return {};
  Masked m;
  m.Data.reserve(prefix.size() + masked.size());
  m.Data.append(prefix);
  m.Data += masked;
  m.Changed = true;
  return m;
}

Masked maskZip(std::string_view data, const Redaction& redact) {
  ZipPtr in = openZip(data);
  if (!in) return refuse("this file looks like an archive and could not be opened, so nothing in it could be taken out");
  if (!officeLike(in.get())) {
    return refuse("this is an archive rather than a document, and rewriting files inside somebody's zip is not something this does");
  }
  zip_int64_t count = zip_get_num_entries(in.get(), 0);
  if (count > static_cast<zip_int64_t>(kMaxParts)) {
    return refuse("this document has more parts than this opens, so nothing in it could be taken out");
  }
  ZipWriter w;
  if (!w.open()) return refuse(kWrite);
  std::deque<std::string> parts;  // the new archive reads them when it is finished
  uint64_t budget = 0;
  bool changed = false;
  for (zip_int64_t k = 0; k < count; k++) {
    auto i = static_cast<zip_uint64_t>(k);
    std::string name = entryName(in.get(), i);
    auto content = readEntry(in.get(), i, budget);
    if (!content) return refuse("a part of this document could not be opened, so it was not rewritten");
    if (readablePart(name) && isXMLPart(name)) {
      auto [masked, ch] = maskXML(*content, redact);
      if (ch) {
        changed = true;
        *content = std::move(masked);
      }
    }
    parts.push_back(std::move(*content));
    zip_source_t* src = zip_source_buffer(w.z, parts.back().data(), parts.back().size(), 0);
    if (!src) return refuse(kWrite);
    zip_int64_t o = zip_file_add(w.z, name.c_str(), src, 0);
    if (o < 0) {
      zip_source_free(src);
      return refuse(kWrite);
    }
    if (!copyHeader(in.get(), i, w.z, static_cast<zip_uint64_t>(o))) return refuse(kWrite);
  }
  std::string bytes;
  if (!w.finish(bytes)) return refuse(kWrite);
  if (!changed) return {};
  Masked m;
  m.Data = std::move(bytes);
  m.Changed = true;
  return m;
}

Masked Mask(std::string_view name, std::string_view data, const Redaction& redact) {
  if (data.size() > kMaxInput) return refuse("the file is larger than this reads, so nothing in it could be taken out");
  if (data.empty()) return refuse("the file was empty");
  Masked m;
  Format format = sniff(name, data);
  switch (format) {
    case Format::Text:
      m = maskText(data, redact);
      break;
    case Format::Zip:
      m = maskZip(data, redact);
      break;
    case Format::PDF:
      return refuse(
          "a PDF keeps its words inside its own drawing instructions, and taking a value out of one without leaving "
          "it in the file is not something this can do");
    case Format::RTF:
      return refuse(
          "this is an RTF, and its words are wrapped in formatting this cannot rewrite without changing the document");
    case Format::Unreadable:
      return refuse("this is not a format this can rewrite, so nothing could be taken out of it");
  }
  if (!m.Note.empty()) return m;
  // A text left unchanged was searched whole and gave nothing.
  if (!m.Changed && format == Format::Text) return m;
  // What is handed back must not still carry what was found: read it the way
  // the decision read the original (in the same format, so that a rewrite
  // cannot dodge the reading by sniffing differently) and look again. This
  // also covers a document left unchanged because its values sit only in
  // parts that are copied as they are.
  std::string_view result = m.Changed ? std::string_view(m.Data) : data;
  if (result.size() > kMaxInput) return refuse(kNotAll);
  Doc back = format == Format::Text ? readText(result) : readZip(result);
  if (stillFinds(back.Text, redact)) return refuse(kNotAll);
  return m;
}

}  // namespace tessarydoc
