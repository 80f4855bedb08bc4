// Fuzzes the PDF reader: the stream walk, inflation and string collection.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tessarydoc/doc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Always through the PDF path, whatever the input starts with.
  std::string pdf = "%PDF-";
  pdf.append(in);
  auto r = tessarydoc::Read("f.pdf", pdf);
  if (r.Doc.Text.size() > 2097152) __builtin_trap();
  return 0;
}
