// libFuzzer entry: the policy document comes from the cloud API, so reading it
// must never crash whatever it holds, and every person's package must decide.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tessarypolicy/decide.h"
#include "tessarypolicy/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto parsed = tessarypolicy::Parse(doc);
  auto pol = parsed.policy.For("ann", {"staff"});
  tessarypolicy::Event ev;
  ev.Host = "chat.example.com";
  ev.Kind = "paste";
  ev.Bytes = 40;
  std::vector<qvdetect::Hit> hits = {{"card", "finance", "high", 1}};
  (void)tessarypolicy::Decide(pol, ev, hits);
  (void)tessarypolicy::Decide(pol, ev, {});
  (void)pol.Config();
  return 0;
}
