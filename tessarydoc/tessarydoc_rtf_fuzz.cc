// Fuzzes the RTF walk.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tessarydoc/doc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string rtf = "{\\rtf";
  rtf.append(reinterpret_cast<const char*>(data), size);
  auto r = tessarydoc::Read("f.rtf", rtf);
  // Trips when input starting with "{\rtf" is not reported as RTF, or when its text runs past
  // 2097152 bytes, the value of kMaxText.
  if (r.Doc.Kind != "rtf" || r.Doc.Text.size() > 2097152) __builtin_trap();
  return 0;
}
