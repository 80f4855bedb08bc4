#pragma once
// Plain text: sniffing a file's format, decoding the usual text encodings and
// the limits every reader shares.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "tessarydoc/doc.h"

namespace tessarydoc {

inline constexpr size_t kMaxInput = 16777216;  // larger input is refused
inline constexpr size_t kMaxText = 2097152;    // text of any kind

// The formats sniff tells apart.
enum class Format { Unreadable, Text, Zip, PDF, RTF };

// Sniffing (doc.cc).
Format sniff(std::string_view name, std::string_view data);
bool looksTextual(std::string_view data);
bool textExtension(std::string_view name);
std::string extensionOf(std::string_view name);

// Decoding (text.cc).
bool isUTF8(std::string_view data);
// The text and a note ("" or the invalid-UTF-8 sentence).
std::pair<std::string, std::string> decodeText(std::string_view data);
bool looksUTF16(std::string_view data);
std::string fromUTF16(std::string_view data, bool bigEndian);
// Cuts text to kMaxText bytes on a character boundary; true when it was cut.
bool capText(std::string& text);
Doc readText(std::string_view data);

}  // namespace tessarydoc
