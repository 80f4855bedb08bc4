#pragma once
// PDF: literal strings of the file's inflated streams (or of the raw file).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "tessarydoc/doc.h"

namespace tessarydoc {

inline constexpr size_t kMaxPDFStreams = 4096;
inline constexpr size_t kMaxStreamInflated = 8388608;
inline constexpr size_t kMaxPDFInflated = 67108864;

Doc readPDF(std::string_view data);

// Inflates the file's zlib stream bodies one at a time, handing each kept body
// to each (so that no more than one is held at once); each returns false to
// stop. Gives the number of bodies kept.
size_t flateStreams(std::string_view data, const std::function<bool(std::string_view body)>& each);

// Appends every literal string of content, each followed by one space.
void writePDFText(std::string& b, std::string_view content);

}  // namespace tessarydoc
