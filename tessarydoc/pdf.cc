#include "tessarydoc/pdf.h"

#include <zlib.h>

#include <algorithm>

#include "base/text.h"
#include "tessarydoc/text.h"

namespace tessarydoc {

namespace {

// Inflates a zlib stream into out, at most limit bytes. False when the stream
// fails before giving anything (it does not open, or breaks at once);
// otherwise what was inflated before the end, the limit or a fault is kept.
bool inflateAtMost(std::string_view in, size_t limit, std::string& out) {
  out.clear();
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char chunk[65536];
  bool ended = false;
  while (out.size() < limit) {
    size_t want = std::min(sizeof chunk, limit - out.size());
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = static_cast<uInt>(want);
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, want - zs.avail_out);
    if (rc == Z_STREAM_END) {
      ended = true;
      break;
    }
    if (rc != Z_OK) break;  // a fault, or the input ran out before the end
  }
  inflateEnd(&zs);
  return ended || !out.empty();
}

}  // namespace

size_t flateStreams(std::string_view data, const std::function<bool(std::string_view body)>& each) {
  size_t kept = 0, budget = 0, pos = 0;
  std::string body;
  while (kept < kMaxPDFStreams && budget < kMaxPDFInflated) {
    size_t s = data.find("stream", pos);
    if (s == std::string_view::npos) break;
    size_t start = s + 6;
    while (start < data.size() && (data[start] == '\r' || data[start] == '\n')) start++;
    size_t e = data.find("endstream", start);
    if (e == std::string_view::npos) break;
    std::string_view raw = data.substr(start, e - start);
    pos = e + 9;
    if (raw.size() < 2 || raw[0] != 'x') continue;
    if (!inflateAtMost(raw, std::min(kMaxStreamInflated, kMaxPDFInflated - budget), body)) continue;
    kept++;
    budget += body.size();
    if (!each(body)) break;
  }
  return kept;
}

void writePDFText(std::string& b, std::string_view content) {
  int depth = 0;
  std::string cur;
  for (size_t i = 0; i < content.size(); i++) {
    char c = content[i];
    if (c == '(') {
      if (++depth == 1) cur.clear();
    } else if (c == ')') {
      if (depth > 0) depth--;
      if (depth == 0 && !cur.empty()) {
        b += cur;
        b += ' ';
        cur.clear();
        if (b.size() > kMaxText) return;
      }
    } else if (depth > 0) {
      if (c == '\\') {
        if (i + 1 < content.size()) cur += content[++i];
      } else if (c == '\r' || c == '\n') {
        cur += ' ';
      } else {
        cur += c;
      }
    }
  }
}

Doc readPDF(std::string_view data) {
  Doc d;
  d.Kind = "pdf";
  if (data.find("/Encrypt") != std::string_view::npos) {
    d.Note = "this PDF is encrypted, so nothing in it could be examined";
    return d;
  }
  std::string text;
  size_t kept = flateStreams(data, [&](std::string_view body) {
    writePDFText(text, body);
    // Once the text has passed its limit, further bodies could add nothing.
    return text.size() <= kMaxText;
  });
  if (text.empty()) writePDFText(text, data);
  d.Truncated = capText(text);
  d.Text = std::move(text);
  if (base::TrimSpace(d.Text).empty()) {
    d.Note =
        "no text could be read out of this PDF. It may be a scan, which is a picture of a document rather than a "
        "document, so nothing in it was examined";
  } else if (kept == 0) {
    d.Note = "this PDF was read without decompressing anything, so parts of it may not have been examined";
  }
  return d;
}

}  // namespace tessarydoc
