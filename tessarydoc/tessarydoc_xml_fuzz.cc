// Fuzzes the lenient XML reader (text and shared strings) and the strict
// rewriting of text nodes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessarydoc/mask.h"
#include "tessarydoc/zipdoc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> shared = tessarydoc::sharedStrings(in);
  std::string b;
  tessarydoc::writeXMLText(b, in, shared);
  auto p = tessarydoc::maskXML(in, [](std::string_view t) {
    return std::pair<std::string, bool>{"<&>" + std::string(t.substr(0, 3)), true};
  });
  if (!p.Changed && p.Data != in) __builtin_trap();
  if (p.Changed && p.Refused) __builtin_trap();
  return 0;
}
