#pragma once
// Masking: plain text and office documents rewritten with found values taken
// out.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tessarydoc/doc.h"

namespace tessarydoc {

Masked maskText(std::string_view data, const Redaction& redact);
Masked maskZip(std::string_view data, const Redaction& redact);
bool isXMLPart(std::string_view name);
// A white picture the size and format of the given PNG or JPEG (another
// format: a 256 by 256 PNG); nothing for one larger than 4096 on a side.
std::optional<std::string> blankPicture(std::string_view picture);
// A part with what the redaction found taken out.
struct PartMask {
  std::string Data;      // the new bytes; the bytes as given unless Changed
  bool Changed = false;
  bool Refused = false;  // a value sits where a marker cannot go (a number, a formula)
};
// The part with its text redacted as it is read (the runs of a line joined,
// every other text node alone) and the values of its shown attributes; the
// bytes as given when the part is not strict XML.
PartMask maskXML(std::string_view data, const Redaction& redact);
// Whether the redaction would still change something in text, looked at in
// pieces no longer than it examines whole.
bool stillFinds(std::string_view text, const Redaction& redact);

}  // namespace tessarydoc
