// Fuzzes the PDF reader: the stream walk, inflation, string collection and the
// readable-text test. The outside reader is a child process and is left out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tessarydoc/pdf.h"
#include "tessarydoc/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string pdf = "%PDF-";
  pdf.append(in);
  auto d = tessarydoc::readPDF(pdf, tessarydoc::PDFText{""});
  if (d.Text.size() > tessarydoc::kMaxText) __builtin_trap();
  // Text that does not read as words is still kept, and then says so.
  if (!d.Text.empty() && !tessarydoc::readableText(d.Text) && d.Note.empty()) __builtin_trap();
  return 0;
}
