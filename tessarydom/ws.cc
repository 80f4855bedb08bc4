/*
 * Implements the client half of a WebSocket link. parseWsURL splits a URL into scheme, host and
 * escaped request target, and dialAddress turns that host part into a host name and numeric port.
 * wsDial uses both to open TCP, send the upgrade request, and compare the Sec-WebSocket-Accept
 * answer with wsAccept of its own random key. Afterwards wsConn reads frames through a wsReader
 * whose 64 KiB buffer may already hold frame bytes read with the handshake. Writes are serialised
 * by writeMu_, and Close shuts the socket down before taking that lock so blocked reads and writes
 * wake.
 */
#include "tessarydom/ws.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace tessarydom {

namespace {

// Appended to the client's key in wsAccept before hashing; the server does the same, so this must
// match its value byte for byte.
constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every parse failure carries the whole quoted input followed by the reason, so callers see which
// URL was refused.
base::Error parseError(std::string_view url, std::string_view why) {
  return base::Error("parse " + base::Quote(url) + ": " + std::string(why));
}

// ":" followed by digits, or nothing.
bool validOptionalPort(std::string_view p) {
  // An empty suffix means no port. ":" alone also passes, because all_of over an empty range is
  // true; dialAddress refuses the empty port later.
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  return std::all_of(p.begin() + 1, p.end(), isDigit);
}

// Characters a host may hold as written (non-ASCII bytes pass, as for
// internationalised names); anything else is refused rather than sent on.
bool hostByteOK(unsigned char c) {
  if (c >= 0x80) return true;
  if (isAlpha(char(c)) || isDigit(char(c))) return true;
  // strchr also matches the terminating NUL, so a zero byte is excluded explicitly.
  return std::strchr("-._~!$&'()*+,;=:[]%", c) != nullptr && c != 0;
}

bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    // A '%' needs two hex digits after it: "%41" passes, while "%4" at the end or "%zz" fail.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    // Step over the two digits so they are not examined again.
    i += 2;
  }
  return true;
}

// Percent-encodes what may not stand in a request line as it is; escapes
// already present are kept.
std::string escapeRequestPart(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Keeps printable ASCII except space and the listed characters. '%' is kept, so escapes
    // checked by validEscapes pass through unchanged. For example, `a b"` becomes "a%20b%22".
    bool keep = c > 0x20 && c < 0x7f && !std::strchr("\"<>\\^`{|}", c);
    if (keep) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      // High nibble, then low: byte 0x20 gives "%20".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

base::Result<wsURL> parseWsURL(std::string_view url) {
  for (unsigned char c : url) {
    // Refusing CR and LF here keeps a line break out of the request line and Host header that
    // wsDial builds.
    if (c < 0x20 || c == 0x7f) return base::Fail(parseError(url, "invalid control character in URL"));
  }
  std::string_view rest = url;
  // The fragment is cut first, so a '?' or '/' after '#' never counts.
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);

  wsURL u;
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A digit or sign in first place means there is no scheme; rest is left as it was.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      // For example ":9222" fails here.
      if (i == 0) return base::Fail(parseError(url, "missing protocol scheme"));
      u.scheme = base::ToLowerASCII(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    // Any other character, or the colon after a scheme, ends the scan. A URL made only of letters,
    // such as "localhost", gets no scheme.
    break;
  }

  std::string_view query;
  bool hasQuery = false;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    hasQuery = true;
    rest = rest.substr(0, q);
  }
  if (!base::HasPrefix(rest, "/")) {
    if (u.scheme.empty()) {
      auto slash = rest.find('/');
      if (rest.substr(0, slash).find(':') != std::string_view::npos)
        return base::Fail(parseError(url, "first path segment in URL cannot contain colon"));
    } else {
      // An opaque form such as "ws:x" has no host.
      u.requestURI = "/";
      return u;
    }
  }
  // Only "//" starts an authority; without it u.host stays empty.
  if (base::HasPrefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    size_t end = authority.find('/');
    // rest becomes the path from its '/', or empty when the authority runs to the end.
    rest = end == std::string_view::npos ? std::string_view() : authority.substr(end);
    authority = authority.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (base::HasPrefix(host, "[")) {
      auto close = host.rfind(']');
      if (close == std::string_view::npos) return base::Fail(parseError(url, "missing ']' in host"));
      // For a bracketed host only what follows the last ']' is the port: "[::1]:9222" checks
      // ":9222".
      if (!validOptionalPort(host.substr(close + 1)))
        return base::Fail(parseError(url, "invalid port " + base::Quote(host.substr(close + 1)) + " after host"));
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      if (!validOptionalPort(host.substr(colon)))
        return base::Fail(parseError(url, "invalid port " + base::Quote(host.substr(colon)) + " after host"));
    }
    for (unsigned char c : host) {
      if (!hostByteOK(c))
        return base::Fail(parseError(url, "invalid character " + base::Quote(std::string(1, char(c))) + " in host name"));
    }
    if (!validEscapes(host)) return base::Fail(parseError(url, "invalid URL escape"));
    // Kept with brackets and port as written; it is sent verbatim as the Host header and given to
    // dialAddress.
    u.host = std::string(host);
  }
  // Escapes are validated before escapeRequestPart, since that function leaves '%' as it is.
  if (!validEscapes(rest) || !validEscapes(query)) return base::Fail(parseError(url, "invalid URL escape"));
  u.requestURI = rest.empty() ? "/" : escapeRequestPart(rest);
  // A bare '?' with nothing after it is dropped: "/x?" requests "/x".
  if (hasQuery && !query.empty()) u.requestURI += "?" + escapeRequestPart(query);
  return u;
}

base::Result<wsAddress> dialAddress(std::string_view hostport) {
  std::string addr(hostport);
  // Port 80 is added only when there is no colon at all. "[::1]" has colons, so it gets no default
  // and fails below for a missing port.
  if (addr.find(':') == std::string::npos) addr += ":80";
  auto bad = [&](std::string_view why) {
    return base::Fail("dial tcp " + addr + ": address " + addr + ": " + std::string(why));
  };
  wsAddress out;
  std::string_view port;
  // addr is never empty here, since an empty input became ":80".
  if (addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos) return bad("missing ']' in address");
    // The ']' must be followed by ":port"; "[::1]" fails here.
    if (close + 1 == addr.size()) return bad("missing port in address");
    if (addr[close + 1] != ':') return bad("missing port in address");
    out.host = addr.substr(1, close - 1);
    port = std::string_view(addr).substr(close + 2);
  } else {
    // A colon always exists here because of the default port added above.
    auto colon = addr.rfind(':');
    out.host = addr.substr(0, colon);
    // An unbracketed IPv6 literal such as "::1" leaves host ":" and is refused.
    if (out.host.find(':') != std::string::npos) return bad("too many colons in address");
    port = std::string_view(addr).substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), isDigit)) return bad("invalid port");
  out.port = std::stoi(std::string(port));
  if (out.port > 65535) return bad("invalid port");
  return out;
}

bool isLoopbackHost(std::string_view hostport) {
  auto a = dialAddress(hostport);
  // An unparseable host part is treated as not loopback.
  if (!a) return false;
  // The whole host is compared ignoring case. A longer name that merely begins with "localhost"
  // does not match.
  if (base::EqualFoldASCII(a->host, "localhost")) return true;
  in_addr v4{};
  // inet_pton with AF_INET takes only the dotted four-part form, so "127.1" is not an address
  // here. Any address whose top octet is 127 counts.
  if (inet_pton(AF_INET, a->host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // Among IPv6 addresses only ::1 counts; "[::2]" does not.
  if (inet_pton(AF_INET6, a->host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// The expected answer is Base64 of the SHA-1 of the key followed by kGUID. wsDial compares the
// server's header to it, and the test server produces it the same way.
std::string wsAccept(std::string_view key) {
  std::string s(key);
  s += kGUID;
  return base::Base64Encode(base::SHA1(s));
}

// ---- buffered reader ----

wsReader::wsReader(base::Conn& conn) : conn_(conn), buf_(new char[kSize]) {}

base::Status wsReader::fill() {
  // Each caller calls fill only after every buffered byte is consumed, so the buffer always
  // restarts at offset 0 with all kSize bytes free.
  if (r_ == w_) r_ = w_ = 0;
  auto n = conn_.Read(buf_.get() + w_, kSize - w_);
  if (!n) return base::Fail(n.error());
  // A zero-byte read is the end of input.
  if (*n == 0) return base::Fail(base::ErrEOF);
  w_ += *n;
  return base::Ok();
}

base::Result<std::string> wsReader::ReadLine() {
  std::string line;
  for (;;) {
    auto* start = buf_.get() + r_;
    // Only the unread bytes between r_ and w_ are searched.
    auto* nl = static_cast<char*>(std::memchr(start, '\n', w_ - r_));
    if (nl) {
      line.append(start, nl + 1);
      r_ += (nl + 1) - start;
      return line;
    }
    // A partial line is kept and the buffer drained before refilling; if input ends before '\n',
    // the partial line is lost and the error returned.
    line.append(start, w_ - r_);
    r_ = w_;
    if (auto st = fill(); !st) return base::Fail(st.error());
  }
}

base::Status wsReader::ReadFull(char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (r_ == w_) {
      // Large remainders go straight into the caller's buffer.
      if (n - got >= kSize) {
        auto st = conn_.ReadFull(out + got, n - got);
        // EOF after some bytes were copied is reported as an unexpected EOF.
        if (!st && got > 0 && st.error().Is(base::ErrEOF)) return base::Fail(base::ErrUnexpectedEOF);
        return st;
      }
      if (auto st = fill(); !st) {
        // The same rule applies to a refill: EOF with nothing copied stays plain EOF.
        if (got > 0 && st.error().Is(base::ErrEOF)) return base::Fail(base::ErrUnexpectedEOF);
        return st;
      }
    }
    size_t take = std::min(n - got, w_ - r_);
    std::memcpy(out + got, buf_.get() + r_, take);
    r_ += take;
    got += take;
  }
  return base::Ok();
}

base::Result<size_t> wsReader::ReadSome(char* out, size_t n) {
  if (n == 0) return size_t(0);
  if (r_ == w_) {
    if (auto st = fill(); !st) return base::Fail(st.error());
  }
  // Returns what is buffered without waiting for more, so the result may be shorter than n.
  size_t take = std::min(n, w_ - r_);
  std::memcpy(out, buf_.get() + r_, take);
  r_ += take;
  return take;
}

// Nothing is copied, so a huge n costs no memory; "any" records whether at least one byte went by.
base::Status wsReader::Discard(uint64_t n) {
  bool any = false;
  while (n > 0) {
    if (r_ == w_) {
      if (auto st = fill(); !st) {
        // EOF after some bytes were dropped becomes an unexpected EOF.
        if (any && st.error().Is(base::ErrEOF)) return base::Fail(base::ErrUnexpectedEOF);
        return st;
      }
    }
    uint64_t take = std::min<uint64_t>(n, w_ - r_);
    r_ += take;
    n -= take;
    any = true;
  }
  return base::Ok();
}

// ---- connection ----

wsConn::wsConn(std::unique_ptr<base::Conn> conn) : conn_(std::move(conn)), br_(*conn_) {}

base::Status wsConn::writeFrame(uint8_t opcode, std::string_view payload) {
  // The lock covers both writes below, so frames from concurrent writers never interleave; closed_
  // is also read under it.
  std::lock_guard lk(writeMu_);
  if (closed_) return base::Fail(base::ErrClosed);
  std::string header;
  header.reserve(14);
  // FIN is always set, so each payload goes out as one whole frame.
  header.push_back(char(0x80 | opcode));
  uint64_t n = payload.size();
  if (n < 126) {
    // The mask bit is combined with a 7-bit length: 125 gives 0xFD.
    header.push_back(char(0x80 | n));
  } else if (n <= 65535) {
    // 0xFE is the mask bit with 126, followed by a 16-bit big-endian length.
    header.push_back(char(0xFE));
    header.push_back(char(n >> 8));
    header.push_back(char(n));
  } else {
    // 0xFF is the mask bit with 127, followed by eight big-endian bytes: 65536 gives 00 00 00 00
    // 00 01 00 00.
    header.push_back(char(0xFF));
    for (int shift = 56; shift >= 0; shift -= 8) header.push_back(char(n >> shift));
  }
  // A fresh 4-byte key for every frame; a failure to get random bytes fails the write.
  auto key = base::RandomBytes(4);
  if (!key) return base::Fail(key.error());
  header += *key;
  // The payload is masked in a copy, so the caller's bytes are left as they were.
  std::string masked(payload);
  // i & 3 cycles through the four key bytes.
  for (size_t i = 0; i < masked.size(); i++) masked[i] ^= (*key)[i & 3];
  if (auto st = conn_->WriteAll(header); !st) return st;
  return conn_->WriteAll(masked);
}

base::Status wsConn::skip(uint64_t length, bool masked) {
  // A masked frame's key sits before the payload and must be consumed, or the next header would be
  // read from the wrong place.
  if (masked) {
    char key[4];
    if (auto st = br_.ReadFull(key, 4); !st) return st;
  }
  return br_.Discard(length);
}

base::Result<std::string> wsConn::ReadMessage() {
  for (;;) {
    // Once Close has begun, no further frame is read.
    if (shutting_.load()) return base::Fail(base::ErrClosed);
    unsigned char h[2];
    if (auto st = br_.ReadFull(reinterpret_cast<char*>(h), 2); !st) return base::Fail(st.error());
    bool fin = h[0] & 0x80;
    uint8_t opcode = h[0] & 0x0F;
    bool masked = h[1] & 0x80;
    uint64_t length = h[1] & 0x7F;
    // 126 announces a 2-byte length and 127 an 8-byte one, both big-endian.
    if (length == 126 || length == 127) {
      unsigned char ext[8];
      size_t k = length == 126 ? 2 : 8;
      if (auto st = br_.ReadFull(reinterpret_cast<char*>(ext), k); !st) return base::Fail(st.error());
      length = 0;
      for (size_t i = 0; i < k; i++) length = (length << 8) | ext[i];
    }
    if (length > kMaxMessage) {
      // Streamed past without a buffer, which bounds what one message can cost.
      if (auto st = skip(length, masked); !st) return base::Fail(st.error());
      continue;
    }
    char key[4] = {};
    if (masked) {
      if (auto st = br_.ReadFull(key, 4); !st) return base::Fail(st.error());
    }
    // length is at most kMaxMessage here, so this allocation is bounded.
    std::string payload(length, '\0');
    if (auto st = br_.ReadFull(payload.data(), length); !st) return base::Fail(st.error());
    if (masked) {
      for (size_t i = 0; i < payload.size(); i++) payload[i] ^= key[i & 3];
    }
    switch (opcode) {
      case kText:
        if (fin) return payload;
        break;  // fragments are never reassembled
      case kClose:
        Close();
        return base::Fail(base::ErrEOF);
      // The pong echoes the ping's payload. A failed pong write is ignored, so reading goes on.
      case kPing:
        (void)writeFrame(kPong, payload);
        break;
      // Binary, pong, continuation and reserved opcodes are passed over.
      default:
        break;
    }
  }
}

base::Status wsConn::Close() {
  // The socket is shut down before the write lock is taken, so a write stuck on
  // a peer that stopped reading fails at once instead of holding Close up.
  if (!shutting_.exchange(true)) conn_->Shutdown();
  // Waits for any frame write in progress; after Shutdown that write fails quickly. closed_ then
  // makes later writes fail. The exchange runs Shutdown once, and a second Close still returns Ok.
  std::lock_guard lk(writeMu_);
  closed_ = true;
  return base::Ok();
}

// ---- dial ----

base::Result<std::unique_ptr<wsConn>> wsDial(std::string_view url, base::Duration timeout) {
  auto u = parseWsURL(url);
  if (!u) return base::Fail(u.error());
  // Only "ws" is dialled. "wss", "http", or a URL with no scheme are refused before any connection
  // is made.
  if (u->scheme != "ws") {
    return base::Fail("tessarydom: " + base::Quote(url) + " is not a ws:// endpoint on this machine");
  }
  auto addr = dialAddress(u->host);
  if (!addr) return base::Fail(addr.error());
  auto conn = base::DialTCP(addr->host, addr->port, timeout);
  if (!conn) return base::Fail(conn.error());

  // 16 random bytes encode to a 24-character Base64 key.
  auto raw = base::RandomBytes(16);
  if (!raw) return base::Fail(raw.error());
  std::string key = base::Base64Encode(*raw);

  // requestURI and host hold no control characters, since parseWsURL refused them.
  std::string req = "GET " + u->requestURI + " HTTP/1.1\r\n";
  req += "Host: " + u->host + "\r\n";
  req += "Upgrade: websocket\r\n";
  req += "Connection: Upgrade\r\n";
  req += "Sec-WebSocket-Key: " + key + "\r\n";
  req += "Sec-WebSocket-Version: 13\r\n";
  req += "\r\n";
  (*conn)->SetWriteDeadline(base::Clock::now() + timeout);
  if (auto st = (*conn)->WriteAll(req); !st) return base::Fail(st.error());

  // The wsConn is built before the response is read, so its wsReader reads the headers. Any frame
  // bytes that arrived with them stay buffered for ReadMessage.
  auto ws = std::make_unique<wsConn>(std::move(*conn));
  ws->conn_->SetReadDeadline(base::Clock::now() + timeout);
  auto status = ws->br_.ReadLine();
  if (!status) return base::Fail(status.error());
  // Only checks that "101" appears somewhere in the status line; the Accept value below decides
  // whether the handshake completed.
  if (status->find("101") == std::string::npos) {
    return base::Fail("tessarydom: the browser refused the debugging socket: " + std::string(base::TrimSpace(*status)));
  }
  const std::string want = wsAccept(key);
  bool accepted = false;
  for (;;) {
    auto line = ws->br_.ReadLine();
    if (!line) return base::Fail(line.error());
    std::string_view l = *line;
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
    if (l.empty()) break;
    auto colon = l.find(':');
    // Lines without a colon are skipped.
    if (colon == std::string_view::npos) continue;
    if (base::EqualFoldASCII(base::TrimSpace(l.substr(0, colon)), "Sec-WebSocket-Accept")) {
      // Each matching header overwrites the result, so the last Accept header decides.
      accepted = base::TrimSpace(l.substr(colon + 1)) == want;
    }
  }
  if (!accepted) return base::Fail("tessarydom: the endpoint completed no WebSocket handshake");
  // A zero time_point clears both read and write deadlines, so later traffic has no time limit.
  ws->conn_->SetDeadline(base::Clock::time_point{});
  return ws;
}

}  // namespace tessarydom
