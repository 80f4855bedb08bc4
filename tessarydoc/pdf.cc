#include "tessarydoc/pdf.h"

#include <unicode/uchar.h>
#include <zlib.h>

#include <algorithm>
#include <optional>

#include "base/process.h"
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

const char* const kScanNote =
    "no text could be read out of this PDF. It may be a scan, which is a picture of a document rather than a "
    "document, so nothing in it was examined";
// Text was found and scanned, but much of what was read out is not words.
const char* const kNoisyNote =
    "parts of this PDF could not be read as text, so anything in them may not have been examined";

// The PDF's text from the outside reader; nothing when it is absent, fails or
// runs out of time.
std::optional<std::string> outsideText(std::string_view data, const PDFText& x) {
  if (x.Program.empty()) return std::nullopt;
  base::Command c;
  c.Path = x.Program;
  // "-" for both: the PDF on stdin, the text on stdout; no file is written.
  c.Args = {"-q", "-enc", "UTF-8", "-", "-"};
  c.Stdin = std::string(data);
  c.Timeout = x.Timeout;
  c.MaxOutput = kMaxText + 1;  // one byte over, so that the cut is noticed
  auto r = base::Run(c);
  if (!r || r->TimedOut) return std::nullopt;
  if (!r->Capped && r->ExitCode != 0) return std::nullopt;
  std::string text = std::move(r->Stdout);
  if (!isUTF8(text)) text = decodeText(text).first;
  return text;
}

}  // namespace

bool readableText(std::string_view text) {
  size_t good = 0, all = 0, words = 0, ink = 0;
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    char32_t r = base::DecodeRune(text, i, &n);
    bool invalid = r == 0xFFFD && n == 1;
    i += n;
    all++;
    if (invalid) continue;
    if (r == ' ' || r == '\t' || r == '\n' || r == '\r' || r == '\f' || r == '\v') {
      good++;
      continue;
    }
    ink++;
    int32_t mask = U_GET_GC_MASK(static_cast<UChar32>(r));
    if (mask & (U_GC_L_MASK | U_GC_N_MASK)) {
      good++;
      words++;
    } else if (mask & (U_GC_P_MASK | U_GC_S_MASK | U_GC_ZS_MASK)) {
      good++;
    }
  }
  // Measured on PDFs written by an office suite, a browser and ghostscript:
  // their text is all ordinary characters, nearly 90% of them letters and
  // digits; font programs and picture bytes read as strings come out at 30% to
  // 90% ordinary, and their printable stretches are mostly punctuation. The
  // bar is high because falling short only adds a note: the text is still
  // scanned.
  return words >= 3 && good * 100 >= all * 97 && words * 2 >= ink;
}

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

Doc readPDF(std::string_view data, const PDFText& fallback) {
  Doc d;
  d.Kind = "pdf";
  if (data.find("/Encrypt") != std::string_view::npos) {
    d.Note = "this PDF is encrypted, so nothing in it could be examined";
    return d;
  }
  // The outside reader gives the text layer as a viewer shows it, words drawn
  // in embedded fonts included. The walk below sees only literal strings, and
  // what it collects can be something else that passes for words (the
  // "Adobe" and "UCS" of a font's character map) while the document's own
  // words go unread; so it is the fallback, not the first choice.
  std::string text;
  size_t kept = 0;
  bool outside = false;
  if (auto t = outsideText(data, fallback); t && !base::TrimSpace(*t).empty()) {
    text = std::move(*t);
    outside = true;
  } else {
    kept = flateStreams(data, [&](std::string_view body) {
      writePDFText(text, body);
      // Once the text has passed its limit, further bodies could add nothing.
      return text.size() <= kMaxText;
    });
    if (text.empty()) writePDFText(text, data);
  }
  d.Truncated = capText(text);
  d.Text = std::move(text);
  // Text that reads mostly as noise (a font program's bytes beside the words)
  // is still kept and scanned, since values in it are real; the note says the
  // rest may be words this could not read, not that nothing was examined.
  if (base::TrimSpace(d.Text).empty()) {
    d.Note = kScanNote;
  } else if (!readableText(d.Text)) {
    d.Note = kNoisyNote;
  } else if (kept == 0 && !outside) {
    d.Note = "this PDF was read without decompressing anything, so parts of it may not have been examined";
  }
  return d;
}

}  // namespace tessarydoc
