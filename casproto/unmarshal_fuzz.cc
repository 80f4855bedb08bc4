// Decodes arbitrary bytes as a browser-to-agent message and answers any request
// found, as the bridge does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "casproto/marshal.h"
#include "casproto/unmarshal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = casproto::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parts) return 0;
  if (parts->Request) {
    (void)parts->Request->ContentCase();
    auto resp = parts->Request->Respond(casproto::VerdictBlock, "rule");
    auto out = casproto::AgentToChrome{resp}.Marshal();
    if (out && (out->empty() || (*out)[0] != '\x0a')) __builtin_trap();
  }
  return 0;
}
