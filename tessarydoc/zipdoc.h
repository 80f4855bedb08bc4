#pragma once
// Zip packages: office documents (open XML and open document families) and
// other archives; the lenient XML reader of their parts.

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessarydoc/doc.h"

namespace tessarydoc {

inline constexpr size_t kMaxParts = 512;
inline constexpr uint64_t kMaxPart = 8388608;       // uncompressed bytes of one part
inline constexpr uint64_t kMaxZipRead = 67108864;   // bytes read from one archive
inline constexpr size_t kMaxSharedStrings = 200000;
inline constexpr int kMaxXMLDepth = 256;

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

// Opens the bytes (which must outlive the archive) for reading; null when they
// are not a zip archive.
ZipPtr openZip(std::string_view data);
// An entry's name as stored.
std::string entryName(zip_t* z, zip_uint64_t index);

Doc readZip(std::string_view data);
// Whether an open-document package's manifest says its parts are encrypted.
bool encryptedPackage(zip_t* z);
// An encrypted open-XML document (a compound file holding the package): kind
// "office" and the encrypted note; otherwise an empty Doc.
Doc readEncryptedCompound(std::string_view data);
bool readablePart(std::string_view name);
// Reads one entry against the archive's budget of bytes read (which it
// raises); nothing when it does not open, fails, or is larger than a part
// may be.
std::optional<std::string> readEntry(zip_t* z, zip_uint64_t index, uint64_t& budget);
bool officeLike(zip_t* z);
bool isBreak(std::string_view local);

// How an element takes part in the text a person sees. Within a line (a
// paragraph, heading or spreadsheet string) runs are joined as they stand;
// elsewhere every text node is a line of its own.
enum class Role {
  Plain,   // nothing of its own
  Line,    // holds a line: p, h, a shared string (si), an inline string (is)
  Spaces,  // blanks: text:s (text:c of them)
  Tab,     // text:tab, w:tab
  Break,   // a line break inside a line: br, line-break, cr
  Hyphen,  // w:noBreakHyphen
  Apart,   // text that is not part of the line around it: deleted text, field codes
  Skip,    // written by the program, not the person: the generator's name and version
};
Role roleOf(std::string_view local);
// The blanks a text:s element stands for (its c attribute, 1 by default, at most 1024).
size_t spacesOf(const std::vector<std::pair<std::string_view, std::string_view>>& attrs);
// Attribute values a document shows or acts on: cell values and formulas,
// link targets, sheet names. The attributes are (local name, value) pairs.
bool shownAttribute(std::string_view element, std::string_view attr,
                    const std::vector<std::pair<std::string_view, std::string_view>>& attrs);
// A whitespace-only text node holding a line end is layout between elements.
bool isLayout(std::string_view text);

void writeXMLText(std::string& b, std::string_view data, const std::vector<std::string>& shared);
std::vector<std::string> sharedStrings(std::string_view data);

// A forgiving XML tokenizer: missing end tags are supplied, stray ones are
// dropped, unknown or malformed "&" sequences are kept as text, and the HTML
// named entities are known.
struct XMLAttr {
  std::string_view Local;
  std::string Value;
};
struct XMLToken {
  enum class Type { Start, End, Text, Other };
  Type type = Type::Other;
  std::string_view Local;       // Start and End
  std::vector<XMLAttr> Attrs;   // Start
  std::string Text;             // Text, with entities decoded
};
class LenientXML {
 public:
  explicit LenientXML(std::string_view data) : d_(data) {}
  // The next token; false at the end of the input or at a fault that ends it
  // (an unterminated tag, comment or section).
  bool Next(XMLToken& t);

 private:
  bool startTag(XMLToken& t);
  std::string_view d_;
  size_t p_ = 0;
  std::vector<std::string_view> open_;  // qualified names of the open elements
  bool closeNow_ = false;               // a self-closing element owes its end
};

std::string_view localName(std::string_view qualified);
// Decodes character and entity references; anything unknown stays as written.
std::string decodeEntities(std::string_view s);

}  // namespace tessarydoc
