#pragma once
// PDF: literal strings of the file's inflated streams (or of the raw file).

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "tessarydoc/doc.h"

namespace tessarydoc {

inline constexpr size_t kMaxPDFStreams = 4096;
inline constexpr size_t kMaxStreamInflated = 8388608;
inline constexpr size_t kMaxPDFInflated = 67108864;

// The outside reader asked first for a PDF's text: a program given the PDF on
// stdin that writes its text on stdout. When it is absent, fails, runs out of
// time or gives nothing, the file's own literal strings are the text. An
// empty Program reads without it.
struct PDFText {
  std::string Program = "pdftotext";
  std::chrono::milliseconds Timeout{10000};
};

Doc readPDF(std::string_view data, const PDFText& fallback = {});

// Whether text reads as words rather than the bytes of a font program or a
// picture: enough letters or digits, and nearly all of it letters, digits,
// white space and ordinary punctuation in valid UTF-8.
bool readableText(std::string_view text);

// Inflates the file's zlib stream bodies one at a time, handing each kept body
// to each (so that no more than one is held at once); each returns false to
// stop. Gives the number of bodies kept.
size_t flateStreams(std::string_view data, const std::function<bool(std::string_view body)>& each);

// Appends every literal string of content, each followed by one space.
void writePDFText(std::string& b, std::string_view content);

}  // namespace tessarydoc
