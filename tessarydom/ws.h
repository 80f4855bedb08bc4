#pragma once
// The small client side of the WebSocket protocol that one DevTools connection
// needs: the opening handshake over plain TCP, masked text frames out, whole
// text messages in. No TLS, extensions, subprotocols, fragmentation or close
// handshake.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"

namespace tessarydom {

// The parts of a ws:// address the client uses.
struct wsURL {
  std::string scheme;      // lower-cased
  std::string host;        // host and port as written ("127.0.0.1:9222", "[::1]:9222", "localhost")
  std::string requestURI;  // escaped path and query; "/" when empty
};

// Parses a URL the way the client reads it. Errors are the parser's own.
base::Result<wsURL> parseWsURL(std::string_view url);

// The host name and port to dial for a URL's host part: port 80 when the host
// part holds no ":" at all.
struct wsAddress {
  std::string host;  // without brackets
  int port = 0;
};
base::Result<wsAddress> dialAddress(std::string_view hostport);

// Whether the host part of a URL names this machine: "localhost" or a loopback
// address (127.0.0.0/8, ::1), with or without a port.
bool isLoopbackHost(std::string_view hostport);

// The Sec-WebSocket-Accept value a server must answer for a key.
std::string wsAccept(std::string_view key);

// A 64 KiB buffered reader over a connection. Bytes the server sent right after
// its handshake headers stay in it and are read as the first frames.
class wsReader {
 public:
  static constexpr size_t kSize = 65536;
  explicit wsReader(base::Conn& conn);
  // Up to and including '\n'; an end of input before it is an error.
  base::Result<std::string> ReadLine();
  // Exactly n bytes: EOF before the first, unexpected EOF after some.
  base::Status ReadFull(char* out, size_t n);
  // Up to n bytes (at least one); EOF at the end of input.
  base::Result<size_t> ReadSome(char* out, size_t n);
  // Reads and drops n bytes as they arrive.
  base::Status Discard(uint64_t n);

 private:
  base::Status fill();
  base::Conn& conn_;
  std::unique_ptr<char[]> buf_;
  size_t r_ = 0, w_ = 0;
};

// One client connection, made only by wsDial. One thread reads; any number
// write. Internals (lower-case) are public for tests in this package.
class wsConn {
 public:
  static constexpr uint64_t kMaxMessage = 16 * 1024 * 1024;
  enum : uint8_t { kText = 1, kClose = 8, kPing = 9, kPong = 10 };

  explicit wsConn(std::unique_ptr<base::Conn> conn);
  wsConn(const wsConn&) = delete;
  wsConn& operator=(const wsConn&) = delete;

  base::Status WriteText(std::string_view payload) { return writeFrame(kText, payload); }
  // The payload of the next whole, unfragmented text message. A close frame
  // closes the connection and gives base::ErrEOF.
  base::Result<std::string> ReadMessage();
  // Closes once; later writes fail with base::ErrClosed and a blocked read or
  // write wakes with an error. The descriptor itself is released with the object.
  base::Status Close();

  base::Status writeFrame(uint8_t opcode, std::string_view payload);
  base::Status skip(uint64_t length, bool masked);

 private:
  friend base::Result<std::unique_ptr<wsConn>> wsDial(std::string_view url, base::Duration timeout);
  std::unique_ptr<base::Conn> conn_;
  wsReader br_;
  std::mutex writeMu_;
  bool closed_ = false;               // guarded by writeMu_
  std::atomic<bool> shutting_{false};  // Close has started
};

// Dials a ws:// URL and completes the opening handshake within timeout (connect,
// request write and response read each); no deadline is left on the connection.
base::Result<std::unique_ptr<wsConn>> wsDial(std::string_view url, base::Duration timeout);

}  // namespace tessarydom
