// Fuzzes the JSON parser: any input either fails with a sentence or gives a
// tree whose written forms parse again and are stable under a second round.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace base::json;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = Parse(in, 64);
  if (!v) {
    if (v.error().What().empty()) std::abort();
    return 0;
  }
  for (bool sorted : {false, true}) {
    const std::string once = sorted ? WriteSorted(*v) : Write(*v);
    auto again = Parse(once, 64);
    if (!again) std::abort();
    const std::string twice = sorted ? WriteSorted(*again) : Write(*again);
    if (once != twice) std::abort();
  }
  // Typed reading never fails hard, whatever the member types are.
  if (v->IsObject()) {
    std::string s;
    int64_t n = 0;
    double d = 0;
    std::vector<std::string> list;
    Reader r(*v);
    r.Str("a", s).Int("a", n).Double("a", d).StrList("a", list);
  }
  return 0;
}
