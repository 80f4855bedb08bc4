// The WebSocket client's readers of outside input: frames as a server sends
// them (first byte 0) and debugger URLs (first byte 1).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/net.h"
#include "tessarydom/ws.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 1) {
    if (auto u = tessarydom::parseWsURL(in)) {
      (void)tessarydom::isLoopbackHost(u->host);
      (void)tessarydom::dialAddress(u->host);
    }
    return 0;
  }
  // Stay below a socket buffer so the whole input is written before reading.
  if (in.size() > 65536) return 0;
  static bool once = (base::IgnoreSigpipe(), true);
  (void)once;
  auto pair = base::SocketPair();
  if (!pair) return 0;
  auto& [server, client] = *pair;
  if (!server->WriteAll(in)) return 0;
  server->Close();
  tessarydom::wsConn ws(std::move(client));
  while (ws.ReadMessage()) {
  }
  return 0;
}
