#include "tessarydoc/mask.h"

#include <expat.h>
#include <zip.h>
#include <zlib.h>
// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <deque>
#include <optional>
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

// Escapes text for character data, or for an attribute value when quote is set.
std::string escapeXML(std::string_view s, char quote = 0) {
  std::string esc;
  esc.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': esc += "&amp;"; break;
      case '<': esc += "&lt;"; break;
      case '>': esc += "&gt;"; break;
      case '\r': esc += "&#xD;"; break;
      case '"': esc += quote ? "&quot;" : "\""; break;
      case '\'': esc += quote ? "&apos;" : "'"; break;
      case '\n': esc += quote ? "&#xA;" : "\n"; break;
      case '\t': esc += quote ? "&#x9;" : "\t"; break;
      default: esc += c;
    }
  }
  return esc;
}

// Sheet names may not hold []:*?/\ and are at most 31 characters long in
// one of the formats; a masked name keeps to that.
std::string sheetName(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '[': out += '('; break;
      case ']': out += ')'; break;
      case ':': case '*': case '?': case '/': case '\\': out += '-'; break;
      default: out += c;
    }
  }
  return std::string(base::CutUTF8(out, 31));
}

size_t backToRune(std::string_view s, size_t i) {
  while (i > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i--;
  return i;
}

// Locates text nodes and attribute values with expat so that only their bytes
// are replaced; every other byte of the part (prefixes, declarations,
// quoting) stays as written. Text is redacted the way it is read: the runs of
// a paragraph, heading or shared string joined into one line, every other
// text node alone.
struct XMLMasker {
  struct Replacement {
    size_t start, end;
    std::string text;
  };
  // A piece of the line being put together: a text node (with its bytes in
  // the part) or what an element stands for (blanks, a tab, a break).
  struct Piece {
    bool node;
    size_t start, end;
    std::string text;
  };
  struct Open {
    std::string local;
    Role role;
    bool fixedCell = false;
  };

  XML_Parser parser = nullptr;
  std::string_view data;
  const Redaction* redact = nullptr;
  bool inNode = false;
  size_t nodeStart = 0, nodeEnd = 0;
  std::string nodeText;
  bool changed = false;
  bool refused = false;  // not strict, or a document type: left as it is
  bool cannot = false;   // a value sits where a marker cannot go
  std::vector<Replacement> reps;
  std::vector<Open> open;
  std::vector<Piece> line;
  int lines = 0, apart = 0, skip = 0;
  // Spreadsheet cells whose shown text is computed from a number or formula.
  int fixedCells = 0;  // open ODF cells that are not plain strings
  int cellValues = 0;  // open "v" and "f" elements

  size_t here() const { return static_cast<size_t>(XML_GetCurrentByteIndex(parser)); }
  size_t hereEnd() const { return here() + static_cast<size_t>(XML_GetCurrentByteCount(parser)); }
  bool fixed() const { return fixedCells > 0 || cellValues > 0; }

  void replace(size_t start, size_t end, std::string text) {
    reps.push_back({start, end, std::move(text)});
    changed = true;
  }

  // The end of a text node: into the line, or redacted alone.
  void endNode() {
    if (!inNode) return;
    inNode = false;
    if (skip > 0) return;
    if (lines > 0 && apart == 0) {
      if (!isLayout(nodeText)) line.push_back({true, nodeStart, nodeEnd, nodeText});
      return;
    }
    if (base::TrimSpace(nodeText).empty()) return;
    auto [masked, ch] = (*redact)(nodeText);
    if (!ch) return;
    if (fixed()) {
      cannot = true;
      return;
    }
    replace(nodeStart, nodeEnd, escapeXML(masked));
  }

  // The end of a line: redacted whole, and the change put back into its text
  // nodes. What changed is the stretch between the longest common start and
  // end of the line before and after; the first node it touches takes the
  // new text, and the rest of the stretch is taken out of the nodes after it.
  void endLine() {
    std::vector<Piece> pieces = std::move(line);
    line.clear();
    std::string joined;
    for (const auto& p : pieces) joined += p.text;
    if (base::TrimSpace(joined).empty()) return;
    auto [masked, ch] = (*redact)(joined);
    if (!ch || masked == joined) return;
    if (fixed()) {
      cannot = true;
      return;
    }
    size_t pre = 0, n = std::min(joined.size(), masked.size());
    while (pre < n && joined[pre] == masked[pre]) pre++;
    pre = backToRune(joined, pre);
    size_t suf = 0;
    while (suf < n - pre && joined[joined.size() - 1 - suf] == masked[masked.size() - 1 - suf]) suf++;
    while (suf > 0 && (static_cast<unsigned char>(joined[joined.size() - suf]) & 0xC0) == 0x80) suf--;
    size_t from = pre, to = joined.size() - suf;
    std::string put = masked.substr(pre, masked.size() - suf - pre);
    // The node that takes the new text: the first one the stretch touches,
    // else the last one before it.
    int target = -1, before = -1;
    size_t at = 0;
    for (size_t i = 0; i < pieces.size(); i++) {
      size_t s = at, e = at + pieces[i].text.size();
      at = e;
      if (!pieces[i].node) continue;
      if (e <= from && !(s == e && s == from)) {
        before = static_cast<int>(i);
        continue;
      }
      if (s < to || (s == from && from == to)) {
        target = static_cast<int>(i);
        break;
      }
    }
    if (target < 0) target = before;
    if (target < 0) {
      cannot = true;
      return;
    }
    at = 0;
    for (size_t i = 0; i < pieces.size(); i++) {
      const Piece& p = pieces[i];
      size_t s = at, e = at + p.text.size();
      at = e;
      if (!p.node) continue;
      bool isTarget = static_cast<int>(i) == target;
      if (!isTarget && (e <= from || s >= to)) continue;
      std::string text;
      if (from > s) text += p.text.substr(0, std::min(from, e) - s);
      if (isTarget) text += put;
      if (to < e) text += p.text.substr(std::max(to, s) - s);
      if (text != p.text) replace(p.start, p.end, escapeXML(text));
    }
  }

  // Attribute values the document shows: masked where the format allows a
  // marker, and the whole part refused where it does not.
  void attributes(std::string_view element, const XML_Char** atts) {
    std::vector<std::pair<std::string, std::string>> owned;
    for (int i = 0; atts[i]; i += 2) owned.emplace_back(std::string(localName(atts[i])), atts[i + 1]);
    std::vector<std::pair<std::string_view, std::string_view>> view(owned.begin(), owned.end());
    std::string_view tag = data.substr(here(), hereEnd() - here());
    for (const auto& [name, value] : view) {
      if (!shownAttribute(element, name, view)) continue;
      auto [masked, ch] = (*redact)(value);
      if (!ch) continue;
      bool text = name == "href" || name == "string-value" || name == "name" || name == "Target";
      if (!text) {
        cannot = true;
        continue;
      }
      if (name == "name") masked = sheetName(masked);
      auto range = valueRange(tag, name);
      if (!range) {
        cannot = true;
        continue;
      }
      char quote = tag[range->first - 1];
      replace(here() + range->first, here() + range->second, escapeXML(masked, quote));
    }
  }

  // Where the value of the attribute with this local name sits in a start tag.
  static std::optional<std::pair<size_t, size_t>> valueRange(std::string_view tag, std::string_view local) {
    size_t i = 1;
    while (i < tag.size() && !isspace(static_cast<unsigned char>(tag[i])) && tag[i] != '>' && tag[i] != '/') i++;
    for (;;) {
      while (i < tag.size() && isspace(static_cast<unsigned char>(tag[i]))) i++;
      if (i >= tag.size() || tag[i] == '>' || tag[i] == '/') return std::nullopt;
      size_t n = i;
      while (i < tag.size() && tag[i] != '=' && !isspace(static_cast<unsigned char>(tag[i]))) i++;
      std::string_view qname = tag.substr(n, i - n);
      while (i < tag.size() && isspace(static_cast<unsigned char>(tag[i]))) i++;
      if (i >= tag.size() || tag[i] != '=') return std::nullopt;
      i++;
      while (i < tag.size() && isspace(static_cast<unsigned char>(tag[i]))) i++;
      if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) return std::nullopt;
      char q = tag[i];
      size_t vs = i + 1, ve = tag.find(q, vs);
      if (ve == std::string_view::npos) return std::nullopt;
      if (localName(qname) == local) return std::pair<size_t, size_t>{vs, ve};
      i = ve + 1;
    }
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
  static void onStart(void* u, const XML_Char* qname, const XML_Char** atts) {
    auto& m = of(u);
    m.endNode();
    std::string local(localName(qname));
    Role r = roleOf(local);
    m.open.push_back({local, r});
    if (local == "table-cell" || local == "covered-table-cell") {
      bool plain = true;
      for (int i = 0; atts[i]; i += 2) {
        std::string_view a = localName(atts[i]);
        if (a == "formula" || (a == "value-type" && std::string_view(atts[i + 1]) != "string")) plain = false;
      }
      if (!plain) {
        m.fixedCells++;
        m.open.back().fixedCell = true;
      }
    }
    if (local == "v" || local == "f") m.cellValues++;
    if (m.skip == 0) m.attributes(local, atts);
    bool inLine = m.lines > 0 && m.apart == 0;
    switch (r) {
      case Role::Line:
        if (m.lines > 0) m.endLine();
        m.lines++;
        break;
      case Role::Spaces:
        if (inLine) {
          std::vector<std::pair<std::string_view, std::string_view>> view;
          std::vector<std::string> names;
          for (int i = 0; atts[i]; i += 2) names.emplace_back(localName(atts[i]));
          for (int i = 0, k = 0; atts[i]; i += 2, k++) view.emplace_back(names[k], atts[i + 1]);
          m.line.push_back({false, 0, 0, std::string(spacesOf(view), ' ')});
        }
        break;
      case Role::Tab:
        if (inLine) m.line.push_back({false, 0, 0, "\t"});
        break;
      case Role::Break:
        if (inLine) m.line.push_back({false, 0, 0, "\n"});
        break;
      case Role::Hyphen:
        if (inLine) m.line.push_back({false, 0, 0, "-"});
        break;
      case Role::Apart:
        m.apart++;
        break;
      case Role::Skip:
        m.skip++;
        break;
      case Role::Plain:
        break;
    }
  }
  static void onEnd(void* u, const XML_Char*) {
    auto& m = of(u);
    m.endNode();
    if (m.open.empty()) return;
    Open o = std::move(m.open.back());
    m.open.pop_back();
    if (o.role == Role::Line && m.lines > 0) {
      m.endLine();
      m.lines--;
    } else if (o.role == Role::Apart && m.apart > 0) {
      m.apart--;
    } else if (o.role == Role::Skip && m.skip > 0) {
      m.skip--;
    }
    if (o.fixedCell && m.fixedCells > 0) m.fixedCells--;
    if ((o.local == "v" || o.local == "f") && m.cellValues > 0) m.cellValues--;
  }
  static void onComment(void* u, const XML_Char*) { of(u).endNode(); }
  static void onPI(void* u, const XML_Char*, const XML_Char*) { of(u).endNode(); }
  // A CDATA section is a text node of its own; when it is rewritten, the
  // section's markers go with it and the text is written escaped.
  static void onCdataStart(void* u) {
    auto& m = of(u);
    m.endNode();
    m.inNode = true;
    m.nodeStart = m.here();
    m.nodeText.clear();
  }
  static void onCdataEnd(void* u) {
    auto& m = of(u);
    m.nodeEnd = m.hereEnd();
    m.endNode();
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

void pngChunk(std::string& out, std::string_view type, std::string_view body) {
  auto be32 = [&](uint32_t v) {
    for (int k = 3; k >= 0; k--) out += static_cast<char>((v >> (8 * k)) & 0xFF);
  };
  be32(static_cast<uint32_t>(body.size()));
  std::string tb(type);
  tb += body;
  out += tb;
  be32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(tb.data()), static_cast<uInt>(tb.size()))));
}

}  // namespace

namespace {

// The size of a PNG or JPEG picture, when it can be told.
std::optional<std::pair<uint32_t, uint32_t>> pictureSize(std::string_view p) {
  auto be = [&](size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t k = 0; k < n; k++) v = (v << 8) | static_cast<unsigned char>(p[at + k]);
    return v;
  };
  if (p.size() >= 24 && p.starts_with("\x89PNG\r\n\x1a\n") && p.substr(12, 4) == "IHDR") return std::pair{be(16, 4), be(20, 4)};
  if (!p.starts_with("\xFF\xD8")) return std::nullopt;
  // JPEG: walk the segments to the first start-of-frame.
  size_t i = 2;
  while (i + 4 <= p.size()) {
    if (static_cast<unsigned char>(p[i]) != 0xFF) return std::nullopt;
    unsigned char marker = static_cast<unsigned char>(p[i + 1]);
    if (marker == 0xFF) {
      i++;
      continue;
    }
    uint32_t len = be(i + 2, 2);
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof && i + 9 <= p.size()) return std::pair{be(i + 7, 2), be(i + 5, 2)};
    if (len < 2) return std::nullopt;
    i += 2 + len;
  }
  return std::nullopt;
}

std::optional<std::string> whiteJPEG(uint32_t w, uint32_t h) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  // The library's default error handler ends the process; these inputs are
  // ours and valid, so it is not reached, but the sizes are checked first.
  if (w == 0 || h == 0 || w > 4096 || h > 4096) return std::nullopt;
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(w, 0xFF);
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  jpeg_destroy_compress(&c);
  free(buf);
  return out;
}

}  // namespace

std::optional<std::string> blankPicture(std::string_view picture) {
  // Another format (a metafile): a PNG at the usual thumbnail size.
  auto size = pictureSize(picture).value_or(std::pair<uint32_t, uint32_t>{256, 256});
  auto [w, h] = size;
  if (w == 0 || h == 0 || w > 4096 || h > 4096) return std::nullopt;
  if (picture.starts_with("\xFF\xD8")) return whiteJPEG(w, h);
  // White, 8-bit grey, each row its filter byte and the pixels.
  std::string raw;
  raw.reserve(static_cast<size_t>(h) * (w + 1));
  for (uint32_t y = 0; y < h; y++) {
    raw += '\0';
    raw.append(w, '\xFF');
  }
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string z(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK) {
    return std::nullopt;
  }
  z.resize(n);
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  for (uint32_t v : {w, h}) {
    for (int k = 3; k >= 0; k--) ihdr += static_cast<char>((v >> (8 * k)) & 0xFF);
  }
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // depth 8, grey, deflate, no filter choice, no interlace
  pngChunk(out, "IHDR", ihdr);
  pngChunk(out, "IDAT", z);
  pngChunk(out, "IEND", "");
  return out;
}

bool isXMLPart(std::string_view name) {
  std::string l = base::ToLowerASCII(name);
  if (l.starts_with("_rels/") || l.find("/_rels/") != std::string::npos) return false;
  if (l == "styles.xml" || l == "[content_types].xml") return false;
  for (std::string_view s : {"/styles.xml", "/theme1.xml", "/settings.xml", "/fonttable.xml", "/websettings.xml", ".rels"}) {
    if (base::HasSuffix(l, s)) return false;
  }
  return base::HasSuffix(l, ".xml");
}

PartMask maskXML(std::string_view data, const Redaction& redact) {
  PartMask out;
  out.Data = std::string(data);
  XMLMasker m;
  m.data = data;
  m.redact = &redact;
  m.parser = XML_ParserCreate("UTF-8");
  if (!m.parser) return out;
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
  if (!ok || m.refused) return out;
  if (m.cannot) {
    out.Refused = true;
    return out;
  }
  if (!m.changed) return out;
  std::sort(m.reps.begin(), m.reps.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  std::string res;
  res.reserve(data.size());
  size_t at = 0;
  for (const auto& r : m.reps) {
    if (r.start < at || r.end > data.size() || r.end < r.start) return out;
    res.append(data.substr(at, r.start - at));
    res += r.text;
    at = r.end;
  }
  res.append(data.substr(at));
  out.Data = std::move(res);
  out.Changed = true;
  return out;
}

// Whether the redaction still finds something in a text read back.
bool stillFinds(std::string_view text, const Redaction& redact) { return !text.empty() && redact(text).second; }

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
  if (encryptedPackage(in.get())) return refuse("this document is encrypted, so nothing in it could be taken out");
  ZipWriter w;
  if (!w.open()) return refuse(kWrite);
  std::deque<std::string> parts;  // the new archive reads them when it is finished
  std::vector<std::pair<zip_uint64_t, std::string>> thumbs;  // new index, the picture
  uint64_t budget = 0;
  bool changed = false;
  for (zip_int64_t k = 0; k < count; k++) {
    auto i = static_cast<zip_uint64_t>(k);
    std::string name = entryName(in.get(), i);
    auto content = readEntry(in.get(), i, budget);
    if (!content) return refuse("a part of this document could not be opened, so it was not rewritten");
    std::string l = base::ToLowerASCII(name);
    // Relationships are masked only for what they show: external link targets.
    if (readablePart(name) && (isXMLPart(name) || base::HasSuffix(l, ".rels"))) {
      auto part = maskXML(*content, redact);
      if (part.Refused) return refuse(kNotAll);
      if (part.Changed) {
        changed = true;
        *content = std::move(part.Data);
      }
    }
    bool thumb = l == "thumbnails/thumbnail.png" || l.starts_with("docprops/thumbnail.");
    parts.push_back(std::move(*content));
    zip_source_t* src = zip_source_buffer(w.z, parts.back().data(), parts.back().size(), 0);
    if (!src) return refuse(kWrite);
    zip_int64_t o = zip_file_add(w.z, name.c_str(), src, 0);
    if (o < 0) {
      zip_source_free(src);
      return refuse(kWrite);
    }
    if (!copyHeader(in.get(), i, w.z, static_cast<zip_uint64_t>(o))) return refuse(kWrite);
    if (thumb) thumbs.emplace_back(static_cast<zip_uint64_t>(o), parts.back());
  }
  // The first page's thumbnail shows the page as it was: a copy handed back
  // gets a blank picture of the same size in its place.
  if (changed) {
    for (auto& [o, picture] : thumbs) {
      auto blank = blankPicture(picture);
      if (!blank) return refuse(kNotAll);
      parts.push_back(std::move(*blank));
      zip_source_t* src = zip_source_buffer(w.z, parts.back().data(), parts.back().size(), 0);
      if (!src) return refuse(kWrite);
      if (zip_file_replace(w.z, o, src, 0) != 0) {
        zip_source_free(src);
        return refuse(kWrite);
      }
    }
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
