// Drives a page decider through a sequence of attachment asks read from the
// input: announces with odd sizes and counts, pieces with any index, seq and
// base64 (or not), seals (repeated, early, for unknown ids), part requests, the
// reaper. The fake core answers allow, redact, block or warn as the input says.
//
// Beyond not crashing or hanging: a seal answer names no transfer but its own,
// and a part answer is never larger than one piece.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "tessarybridge/domtest.h"
#include "tessarybridge/files.h"

namespace {

using namespace tessarybridge;
using tessarybridge::testing::Rig;

struct In {
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  uint8_t byte() {
    if (!n) return 0;
    n--;
    return *p++;
  }
  int32_t i32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = v << 8 | byte();
    return static_cast<int32_t>(v);
  }
  // Small numbers mostly, sometimes extreme ones.
  int num() {
    uint8_t b = byte();
    if (b < 0xf0) return b % 12 - 1;
    return i32();
  }
  std::string text(size_t max) {
    size_t len = byte() % (max + 1);
    if (len > n) len = n;
    std::string s(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return s;
  }
};

const char* kEffects[] = {"allow", "redact", "block", "warn", "halt", "report"};
const char* kNames[] = {"a.txt", "b.csv", "c.docx", "d.png", "", "e.rtf"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  In in{data, size};
  Rig rig;
  rig.d->SealTimeout = std::chrono::milliseconds(1);
  std::string effect = kEffects[in.byte() % 6];
  rig.core->script = [&effect](const std::string&, const tessaryagent::Request&) {
    return tessarybridge::testing::decision(effect, {"email"});
  };
  std::vector<std::string> ids = {"", "000000000000000000000001", "zz"};
  int askID = 1;
  for (int step = 0; step < 200 && !in.empty(); step++) {
    tessarydom::Ask a;
    a.Kind = "attach";
    a.URL = "https://chat.example/c";
    a.SessionID = "s";
    a.ContextID = 1;
    uint8_t op = in.byte();
    if (op & 0x80) a.SessionID = "other";
    switch (op % 8) {
      case 0: {  // announce
        a.ID = askID++;
        a.Holdable = in.byte() & 1;
        int files = in.byte() % 5;
        if (files == 4) files = 1 + in.byte();
        for (int i = 0; i < files; i++) {
          tessarydom::AskFile f;
          uint8_t k = in.byte();
          f.Name = kNames[k % 6];
          f.Role = k & 0x40 ? "image" : "file";
          f.Type = k & 0x40 ? "image/png" : "text/plain";
          f.Size = k & 0x80 ? static_cast<int64_t>(in.i32()) * 4096 : in.byte() * 7;
          a.Files.push_back(f);
        }
        auto v = rig.decide(a);
        if (!v.Xfer.empty()) ids.push_back(v.Xfer);
        break;
      }
      case 1:
      case 2:
      case 3: {  // a piece
        a.Kind = "xfer";
        a.Xfer = ids[in.byte() % ids.size()];
        a.Index = in.num();
        a.Seq = in.num();
        a.Last = in.byte() & 1;
        a.Failed = (op & 0x40) && (op & 0x20);
        a.Data = in.text(64);
        if ((op & 0x60) == 0x40) a.Data.append(kMaxPieceText + 1 - (op & 1) * 2, 'A');
        rig.decide(a);
        break;
      }
      case 4:
      case 5: {  // seal
        a.Kind = "xfer-seal";
        a.ID = askID++;
        a.Xfer = ids[in.byte() % ids.size()];
        auto v = rig.decide(a);
        if (!v.Xfer.empty() && v.Xfer != a.Xfer) std::abort();
        break;
      }
      case 6: {  // part
        a.Kind = "xfer-part";
        a.ID = askID++;
        a.Xfer = ids[in.byte() % ids.size()];
        a.Index = in.num();
        a.Seq = in.num();
        auto v = rig.decide(a);
        if (v.Data.size() > kPartText) std::abort();
        break;
      }
      case 7: {  // time passes, the reaper runs
        rig.clock.advance(std::chrono::seconds(in.byte()));
        rig.d->Reap(rig.clock.now());
        break;
      }
    }
  }
  rig.clock.advance(std::chrono::minutes(10));
  rig.d->Reap(rig.clock.now());
  return 0;
}
