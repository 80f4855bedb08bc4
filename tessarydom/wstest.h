#pragma once
// Test helper: WebSocket frames as a server writes them, for the fake peers of
// the WebSocket, DevTools-session and interceptor tests.

#include <cstdint>
#include <string>
#include <string_view>

namespace tessarydom {

// A frame as a server writes it (unmasked unless asked).
inline std::string wsFrame(uint8_t opcode, std::string_view payload, bool fin = true, bool masked = false,
                  int lengthForm = 0) {
  std::string f;
  f.push_back(char((fin ? 0x80 : 0) | opcode));
  uint64_t n = payload.size();
  int form = lengthForm ? lengthForm : (n < 126 ? 7 : n <= 65535 ? 16 : 64);
  char m = masked ? char(0x80) : 0;
  if (form == 7) {
    f.push_back(char(m | n));
  } else if (form == 16) {
    f.push_back(char(m | 126));
    f.push_back(char(n >> 8));
    f.push_back(char(n));
  } else {
    f.push_back(char(m | 127));
    for (int s = 56; s >= 0; s -= 8) f.push_back(char(n >> s));
  }
  std::string body(payload);
  if (masked) {
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(key, 4);
    for (size_t i = 0; i < body.size(); i++) body[i] ^= key[i & 3];
  }
  return f + body;
}

}  // namespace tessarydom
