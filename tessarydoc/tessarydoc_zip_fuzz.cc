// Fuzzes zip packages: reading them, and masking them with a redaction that
// changes every digit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessarydoc/doc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = tessarydoc::Read("f.docx", in);
  if (r.Doc.Text.size() > 2097152) __builtin_trap();
  auto m = tessarydoc::Mask("f.docx", in, [](std::string_view t) {
    std::string s(t);
    bool changed = false;
    for (char& c : s) {
      if (c >= '0' && c <= '9') {
        c = '#';
        changed = true;
      }
    }
    return std::pair<std::string, bool>{s, changed};
  });
  if (m.Changed == m.Data.empty()) __builtin_trap();
  return 0;
}
