#pragma once
// Masking: plain text and office documents rewritten with found values taken
// out.

#include <string>
#include <string_view>
#include <utility>

#include "tessarydoc/doc.h"

namespace tessarydoc {

Masked maskText(std::string_view data, const Redaction& redact);
Masked maskZip(std::string_view data, const Redaction& redact);
bool isXMLPart(std::string_view name);
// The part with each non-blank text node redacted on its own, and whether any
// changed; the bytes as given when the part is not strict XML.
std::pair<std::string, bool> maskXML(std::string_view data, const Redaction& redact);
// Whether the redaction would still change something in text, looked at in
// pieces no longer than it examines whole.
bool stillFinds(std::string_view text, const Redaction& redact);

}  // namespace tessarydoc
