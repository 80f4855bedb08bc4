#pragma once
// RTF: the document's characters with control words dropped and the "{\*"
// destination groups skipped.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "tessarydoc/doc.h"

namespace tessarydoc {

Doc readRTF(std::string_view data);

// The control at text[pos] (a backslash): its word and the position of its
// last character.
std::pair<std::string_view, size_t> rtfControl(std::string_view text, size_t pos);

bool isLetter(char c);

}  // namespace tessarydoc
