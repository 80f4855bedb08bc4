/*
 * Tests the WebSocket client against a small server run on a thread over 127.0.0.1. dialServer
 * accepts one connection, reads the upgrade request, writes a chosen answer in one write and can
 * keep the server end open. connected uses it for a normal 101 answer, optionally followed by
 * frame bytes. readClientFrame decodes what the client writes, so tests can check length forms,
 * masking and key freshness. Frames from the server side are built with wsFrame. Tests cover URL
 * parsing, dial addresses, loopback checks, handshake answers, concurrent writes, reading rules
 * and Close waking blocked calls.
 */
#include "tessarydom/ws.h"
#include "tessarydom/wstest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/net.h"
#include "base/text.h"

namespace tessarydom {
namespace {

using namespace std::chrono_literals;

// ---- a tiny WebSocket server side, for what a browser never sends ----

std::string readRequest(base::Conn& c) {
  // Reads one byte at a time so nothing after the blank line is consumed. It stops at 64 KiB or on
  // a read error and returns what it has.
  std::string req;
  char ch;
  while (req.size() < 65536 && !base::HasSuffix(req, "\r\n\r\n")) {
    if (!c.ReadFull(&ch, 1)) break;
    req.push_back(ch);
  }
  return req;
}

std::string keyOf(const std::string& req) {
  auto at = req.find("Sec-WebSocket-Key: ");
  // Returns empty when the header is absent.
  if (at == std::string::npos) return "";
  // 19 is the length of "Sec-WebSocket-Key: ".
  at += 19;
  return req.substr(at, req.find("\r\n", at) - at);
}

std::string switching(const std::string& key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         wsAccept(key) + "\r\n\r\n";
}

// The raw header is kept so tests can check its size, its first two bytes and the key bytes.
struct ClientFrame {
  std::string header;  // including the masking key
  uint8_t first = 0;
  bool masked = false;
  std::string payload;  // unmasked
};

std::optional<ClientFrame> readClientFrame(base::Conn& c) {
  ClientFrame f;
  unsigned char h[2];
  if (!c.ReadFull(reinterpret_cast<char*>(h), 2)) return std::nullopt;
  f.header.append(reinterpret_cast<char*>(h), 2);
  f.first = h[0];
  f.masked = h[1] & 0x80;
  uint64_t n = h[1] & 0x7F;
  // 126 means two extended length bytes and 127 means eight, matching the client's ReadMessage.
  if (n >= 126) {
    size_t k = n == 126 ? 2 : 8;
    unsigned char e[8];
    if (!c.ReadFull(reinterpret_cast<char*>(e), k)) return std::nullopt;
    f.header.append(reinterpret_cast<char*>(e), k);
    n = 0;
    for (size_t i = 0; i < k; i++) n = (n << 8) | e[i];
  }
  char key[4] = {};
  if (f.masked) {
    if (!c.ReadFull(key, 4)) return std::nullopt;
    f.header.append(key, 4);
  }
  f.payload.resize(n);
  // A zero length skips the read.
  if (n && !c.ReadFull(f.payload.data(), n)) return std::nullopt;
  if (f.masked)
    for (size_t i = 0; i < n; i++) f.payload[i] ^= key[i & 3];
  return f;
}

struct Pair {
  std::unique_ptr<wsConn> client;
  std::unique_ptr<base::Conn> server;
  std::string request;
  int port = 0;
};

// Dials a one-shot server that answers the handshake with respond(key) (sent
// in one write, so bytes after the headers arrive with them), then hangs up
// when asked.
base::Result<Pair> dialServer(std::function<std::string(const std::string& key)> respond,
                              base::Duration timeout = 5s, bool hangUp = false) {
  // Port 0 lets the system pick a free port, read back with ListenerPort.
  auto l = base::ListenTCP("127.0.0.1", 0);
  if (!l) return base::Fail(l.error());
  Pair p;
  p.port = base::ListenerPort(**l);
  // The thread is joined before p is returned, so its writes to p.request and p.server are done by
  // then.
  std::thread t([&] {
    auto c = (*l)->Accept();
    if (!c) return;
    p.request = readRequest(**c);
    std::string answer = respond(keyOf(p.request));
    // An empty answer sends nothing, which leaves the client waiting until its deadline.
    if (!answer.empty()) (void)(*c)->WriteAll(answer);
    // With hangUp the accepted connection is dropped when the thread ends, which closes it.
    if (!hangUp) p.server = std::move(*c);
  });
  // The dial runs on this thread while the server thread answers.
  auto ws = wsDial(fmt::format("ws://127.0.0.1:{}/devtools/browser/abc", p.port), timeout);
  t.join();
  if (!ws) return base::Fail(ws.error());
  p.client = std::move(*ws);
  return p;
}

Pair connected(std::string afterHeaders = "") {
  // afterHeaders goes out in the same write as the 101 response.
  auto p = dialServer([&](const std::string& key) { return switching(key) + afterHeaders; });
  EXPECT_TRUE(p.has_value()) << p.error().What();
  return std::move(*p);
}

// ---- handshake ----

TEST(WsAccept, MatchesTheRFCExample) {
  // A fixed key and its known answer check the concatenate, hash and encode chain.
  EXPECT_EQ(wsAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsURL, ParsesWhatTheClientDials) {
  struct Case {
    std::string url;
    std::string scheme, host, uri, dialHost;
    int dialPort;
  };
  // The cases cover an upper-case scheme that is lower-cased, a dropped fragment, an empty path
  // becoming "/", userinfo dropped with a space and quote escaped, and the default port 80.
  const Case cases[] = {
      {"ws://127.0.0.1:9222/devtools/browser/abc", "ws", "127.0.0.1:9222", "/devtools/browser/abc", "127.0.0.1", 9222},
      {"ws://localhost/devtools/page/1", "ws", "localhost", "/devtools/page/1", "localhost", 80},
      {"WS://[::1]:9222/x?y=1#frag", "ws", "[::1]:9222", "/x?y=1", "::1", 9222},
      {"ws://127.0.0.1:9222", "ws", "127.0.0.1:9222", "/", "127.0.0.1", 9222},
      {"ws://user:pw@127.0.0.1:9222/a b\"", "ws", "127.0.0.1:9222", "/a%20b%22", "127.0.0.1", 9222},
  };
  for (const auto& c : cases) {
    auto u = parseWsURL(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().What();
    EXPECT_EQ(u->scheme, c.scheme) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->requestURI, c.uri) << c.url;
    auto a = dialAddress(u->host);
    ASSERT_TRUE(a) << c.url << ": " << a.error().What();
    EXPECT_EQ(a->host, c.dialHost) << c.url;
    EXPECT_EQ(a->port, c.dialPort) << c.url;
  }
}

TEST(WsURL, RefusesWhatCannotBeDialledSafely) {
  // A line break in the address must never reach the request.
  for (std::string url : {"ws://127.0.0.1:9222/x\r\nOrigin: evil", "ws://127.0.0.1:92x2/", ":9222",
                          "ws://127.0.0.1 :9222/", "ws://[::1/x", "127.0.0.1:9222/x"}) {
    // They fail for a line break, a non-digit port, a missing scheme, a space in the host, a
    // missing ']', and a colon in the first segment without a scheme.
    EXPECT_FALSE(parseWsURL(url)) << base::Quote(url);
  }
  for (std::string host : {"[::1]", "::1", "127.0.0.1:", "127.0.0.1:70000"}) {
    // They fail for no port, too many colons, an empty port, and a port above 65535.
    EXPECT_FALSE(dialAddress(host)) << host;
  }
}

TEST(WsURL, LoopbackHosts) {
  struct Case {
    std::string host;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:9222", true},       {"127.8.9.10:1", true},
      {"localhost", true},            {"LocalHost:9222", true},
      {"[::1]:9222", true},           {"10.0.0.5:9222", false},
      {"example.com:9222", false},    {"", false},
      {"127.0.0.1.evil.test:9222", false}, {"localhost.evil.test", false},
      {"0.0.0.0:9222", false},        {"[::2]:9222", false},
      {"127.1:9222", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(WsDial, RefusesOtherSchemesWithoutDialling) {
  // None of these reaches a socket; "//..." has no scheme at all.
  for (std::string url : {"wss://127.0.0.1:9222/x", "http://127.0.0.1:9222/x", "//127.0.0.1:9222/x"}) {
    auto ws = wsDial(url, 1s);
    ASSERT_FALSE(ws) << url;
    EXPECT_EQ(ws.error().What(), "tessarydom: " + base::Quote(url) + " is not a ws:// endpoint on this machine");
  }
}

TEST(WsDial, SendsTheHandshakeRequest) {
  auto p = connected();
  ASSERT_TRUE(p.client);
  std::string key = keyOf(p.request);
  std::string want = fmt::format(
      "GET /devtools/browser/abc HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n\r\n",
      p.port, key);
  EXPECT_EQ(p.request, want);  // nothing else: no Origin, no user agent
  // The key must be 16 bytes before Base64.
  auto raw = base::Base64Decode(key);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 16u);

  // A second dial must use a different random key.
  auto q = connected();
  EXPECT_NE(keyOf(q.request), key);
}

TEST(WsDial, HandshakeAnswers) {
  struct Case {
    std::string name;
    std::string answer;  // "{ok}" stands for the right accept value, "{bad}" for a wrong one
    std::string err;     // empty: accepted
  };
  const std::string refused = "tessarydom: the browser refused the debugging socket: ";
  const std::string noHandshake = "tessarydom: the endpoint completed no WebSocket handshake";
  // Per the cases, "101" anywhere in the status line is enough, the header name is matched
  // ignoring case and spaces, the last Accept header decides, and bare LF endings and lines
  // without a colon are tolerated.
  const Case cases[] = {
      {"plain", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: {ok}\r\n\r\n", ""},
      {"forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", refused + "HTTP/1.1 403 Forbidden"},
      {"101 in the reason", "HTTP/1.1 200 OK 101\r\nSec-WebSocket-Accept: {ok}\r\n\r\n", ""},
      {"name case and spaces", "HTTP/1.1 101 x\r\nsec-websocket-ACCEPT  :   {ok}  \r\n\r\n", ""},
      {"right then wrong", "HTTP/1.1 101 x\r\nSec-WebSocket-Accept: {ok}\r\nSec-WebSocket-Accept: {bad}\r\n\r\n",
       noHandshake},
      {"wrong then right", "HTTP/1.1 101 x\r\nSec-WebSocket-Accept: {bad}\r\nSec-WebSocket-Accept: {ok}\r\n\r\n", ""},
      {"no accept header", "HTTP/1.1 101 x\r\nUpgrade: websocket\r\n\r\n", noHandshake},
      {"bare line feeds and junk lines", "HTTP/1.1 101 x\njunk\nSec-WebSocket-Accept: {ok}\n\n", ""},
  };
  for (const auto& c : cases) {
    auto p = dialServer([&](const std::string& key) {
      std::string a = c.answer;
      // {ok} becomes the right answer for the client's key, and {bad} the answer for a different
      // key.
      if (auto at = a.find("{ok}"); at != std::string::npos) a.replace(at, 4, wsAccept(key));
      if (auto at = a.find("{bad}"); at != std::string::npos) a.replace(at, 5, wsAccept(key + "x"));
      return a;
    });
    if (c.err.empty()) {
      EXPECT_TRUE(p) << c.name << ": " << p.error().What();
    } else {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().What(), c.err) << c.name;
    }
  }
}

TEST(WsDial, HandshakeCutOffOrLate) {
  // The server hangs up mid-header, so ReadLine meets EOF before a line end.
  auto cut = dialServer([](const std::string&) { return "HTTP/1.1 101 x\r\nSec-Web"; }, 5s, true);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(base::ErrEOF)) << cut.error().What();

  auto start = base::Clock::now();
  // No answer with a 300 ms timeout must end in a timeout error; the 3 s bound shows the read
  // deadline applied.
  auto late = dialServer([](const std::string&) { return ""; }, 300ms);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(base::ErrTimeout)) << late.error().What();
  EXPECT_LT(base::Clock::now() - start, 3s);
}

TEST(WsDial, NoDeadlineLeftAfterTheHandshake) {
  // The handshake timeout is 200 ms and the sleep 400 ms, so a deadline left on the connection
  // would make the read or write below fail.
  auto p = dialServer([](const std::string& key) { return switching(key); }, 200ms);
  ASSERT_TRUE(p) << p.error().What();
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(p->server->WriteAll(wsFrame(wsConn::kText, "late")));
  auto m = p->client->ReadMessage();
  ASSERT_TRUE(m) << m.error().What();
  EXPECT_EQ(*m, "late");
  EXPECT_TRUE(p->client->WriteText("still writable"));
}

// ---- writing ----

TEST(WsWrite, HeadersLengthFormsAndMasking) {
  struct Case {
    size_t n;
    size_t headerLen;
    unsigned char lengthByte;
  };
  // The sizes sit at the boundaries. 0 and 125 fit in 7 bits (2+4 header bytes), 126 and 65535 use
  // the 16-bit form (2+2+4), and 65536 uses the 64-bit form (2+8+4).
  const Case cases[] = {{0, 6, 0x80}, {125, 6, 0xFD}, {126, 8, 0xFE}, {65535, 8, 0xFE}, {65536, 14, 0xFF}};
  auto p = connected();
  for (const auto& c : cases) {
    std::string payload(c.n, '\0');
    for (size_t i = 0; i < c.n; i++) payload[i] = char('a' + i % 26);
    const std::string copy = payload;
    // Written on a thread, since a large frame can fill the socket buffers until the server reads.
    std::thread w([&] { EXPECT_TRUE(p.client->WriteText(payload)); });
    auto f = readClientFrame(*p.server);
    w.join();
    ASSERT_TRUE(f) << c.n;
    EXPECT_EQ(f->header.size(), c.headerLen) << c.n;
    EXPECT_EQ(uint8_t(f->header[0]), 0x81) << c.n;
    EXPECT_EQ(uint8_t(f->header[1]), c.lengthByte) << c.n;
    EXPECT_EQ(f->payload, copy) << c.n;
    EXPECT_EQ(payload, copy) << "the caller's payload was changed";
  }
}

TEST(WsWrite, FreshKeyForEachFrame) {
  auto p = connected();
  std::vector<std::string> keys;
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(p.client->WriteText("same"));
    auto f = readClientFrame(*p.server);
    ASSERT_TRUE(f);
    // For these short frames, bytes 2 to 5 of the header are the masking key.
    keys.push_back(f->header.substr(2, 4));
  }
  bool allSame = true;
  for (auto& k : keys) allSame = allSame && k == keys[0];
  // With four random 4-byte keys, equality across all of them is vanishingly unlikely.
  EXPECT_FALSE(allSame);
}

TEST(WsWrite, ConcurrentWritersNeverInterleave) {
  auto p = connected();
  constexpr int kThreads = 6, kEach = 40;
  std::vector<std::thread> ws;
  for (int t = 0; t < kThreads; t++) {
    ws.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        // Sizes range from 50 to 90049, mixing all three length forms. For t=1 and i=1:
        // 7919+104729=112648, which mod 90000 is 22648, so the size is 22698.
        size_t n = size_t(50 + (t * 7919 + i * 104729) % 90000);
        std::string payload = fmt::format("{}:{}:", t, i);
        payload.resize(n, char('A' + t));
        EXPECT_TRUE(p.client->WriteText(payload));
      }
    });
  }
  // Each thread's frames must arrive in order, at full length and ending in its fill byte; an
  // interleaved write would break the length or the fill.
  std::vector<int> next(kThreads, 0);
  for (int k = 0; k < kThreads * kEach; k++) {
    auto f = readClientFrame(*p.server);
    ASSERT_TRUE(f) << "frame " << k;
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(f->payload.c_str(), "%d:%d:", &t, &i), 2);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++);
    size_t n = size_t(50 + (t * 7919 + i * 104729) % 90000);
    ASSERT_EQ(f->payload.size(), n);
    EXPECT_EQ(f->payload.back(), char('A' + t));
  }
  for (auto& w : ws) w.join();
}

// ---- reading ----

TEST(WsRead, BytesRightAfterTheHeadersAreTheFirstFrame) {
  // Both frames arrive in the same write as the 101, so the handshake reads them into the buffer
  // first.
  auto p = connected(wsFrame(wsConn::kText, "first") + wsFrame(wsConn::kText, "second"));
  EXPECT_EQ(p.client->ReadMessage().value_or("?"), "first");
  EXPECT_EQ(p.client->ReadMessage().value_or("?"), "second");
}

TEST(WsRead, DeliversOnlyWholeTextMessages) {
  auto p = connected();
  // The fragmented message, the binary, pong and reserved-opcode frames are all passed over. Only
  // the three whole text frames come back, one of them masked by the server and one using a long
  // length form.
  std::string seq = wsFrame(wsConn::kText, "part one ", false) + wsFrame(0, "part two") +
                    wsFrame(2, "binary") + wsFrame(wsConn::kPong, "pong") + wsFrame(3, "reserved") +
                    wsFrame(11, "reserved control") + wsFrame(wsConn::kText, "masked by the server", true, true) +
                    wsFrame(wsConn::kText, std::string(300, 'x'), true, false, 64) +  // long form for a short length
                    wsFrame(wsConn::kText, "after");
  ASSERT_TRUE(p.server->WriteAll(seq));
  EXPECT_EQ(p.client->ReadMessage().value_or("?"), "masked by the server");
  EXPECT_EQ(p.client->ReadMessage().value_or("?"), std::string(300, 'x'));
  EXPECT_EQ(p.client->ReadMessage().value_or("?"), "after");
}

TEST(WsRead, PingIsAnsweredWithAMaskedPong) {
  auto p = connected();
  // The ping comes before the text, so ReadMessage answers it on the way.
  ASSERT_TRUE(p.server->WriteAll(wsFrame(wsConn::kPing, "!") + wsFrame(wsConn::kText, "after")));
  EXPECT_EQ(p.client->ReadMessage().value_or("?"), "after");
  auto f = readClientFrame(*p.server);
  ASSERT_TRUE(f);
  // 0x8A is FIN with opcode 10, a pong.
  EXPECT_EQ(uint8_t(f->first), 0x8A);
  EXPECT_TRUE(f->masked);
  EXPECT_EQ(f->payload, "!");
}

TEST(WsRead, MessagesAboveSixteenMiBAreSkipped) {
  auto p = connected();
  const uint64_t max = wsConn::kMaxMessage;
  // The frames are written on a thread, since 16 MiB exceeds the socket buffers and the client
  // must read at the same time.
  std::thread w([&] {
    // The oversized frame is masked, so its key must be skipped too.
    std::string big(max + 1, 'b');
    EXPECT_TRUE(p.server->WriteAll(wsFrame(wsConn::kText, big, true, true)));
    EXPECT_TRUE(p.server->WriteAll(wsFrame(wsConn::kText, "next")));
    std::string exact(max, 'e');
    // A frame of exactly kMaxMessage is delivered, since only longer ones are skipped.
    EXPECT_TRUE(p.server->WriteAll(wsFrame(wsConn::kText, exact)));
  });
  auto m = p.client->ReadMessage();
  ASSERT_TRUE(m) << m.error().What();
  EXPECT_EQ(*m, "next");
  m = p.client->ReadMessage();
  ASSERT_TRUE(m) << m.error().What();
  EXPECT_EQ(m->size(), max);
  EXPECT_EQ(m->front(), 'e');
  EXPECT_EQ(m->back(), 'e');
  w.join();
}

TEST(WsRead, HugeDeclaredLengthIsStreamedNotAllocated) {
  auto p = connected();
  // A 64-bit length far beyond memory; the peer then goes away.
  std::string h = {char(0x81), char(127), char(0x7F), char(0xFF), char(0xFF), char(0xFF),
                   char(0xFF), char(0xFF), char(0xFF), char(0xFF)};
  ASSERT_TRUE(p.server->WriteAll(h + "some bytes"));
  p.server->Close();
  auto m = p.client->ReadMessage();
  ASSERT_FALSE(m);
  // Discard drops the few bytes sent and then meets EOF, which gives an unexpected EOF instead of
  // an allocation of the declared size.
  EXPECT_TRUE(m.error().Is(base::ErrUnexpectedEOF)) << m.error().What();
}

TEST(WsRead, CloseFrameEndsTheConnection) {
  auto p = connected();
  // A close frame with a two-byte payload.
  ASSERT_TRUE(p.server->WriteAll(wsFrame(wsConn::kClose, "\x03\xe8")));
  auto m = p.client->ReadMessage();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(base::ErrEOF)) << m.error().What();
  auto w = p.client->WriteText("x");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(base::ErrClosed)) << w.error().What();
  // A second Close still succeeds.
  EXPECT_TRUE(p.client->Close());
  // No close frame is sent back; the server just sees the end.
  char c;
  // A zero-byte read is the end the client's shutdown produced.
  auto r = p.server->Read(&c, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
}

TEST(WsRead, EndOfInputInsideAFrame) {
  struct Case {
    std::string bytes;
    const base::Error* want;
  };
  // Empty input ends before any byte. The others are cut inside the header, inside the 16-bit
  // extended length, and after 3 of 5 payload bytes.
  const Case cases[] = {
      {"", &base::ErrEOF},
      {"\x81", &base::ErrUnexpectedEOF},
      {std::string("\x81\x7e\x01", 3), &base::ErrUnexpectedEOF},
      {"\x81\x05hel", &base::ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    auto p = connected();
    if (!c.bytes.empty()) {
      ASSERT_TRUE(p.server->WriteAll(c.bytes));
    }
    p.server->Close();
    auto m = p.client->ReadMessage();
    ASSERT_FALSE(m) << base::Quote(c.bytes);
    EXPECT_TRUE(m.error().Is(*c.want)) << base::Quote(c.bytes) << ": " << m.error().What();
  }
}

TEST(WsRead, SlowPeerDribblingBytes) {
  auto l = base::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l);
  int port = base::ListenerPort(**l);
  std::string message(300, 'q');
  std::thread server([&] {
    auto c = (*l)->Accept();
    ASSERT_TRUE(c);
    // The pong for the ping is read after all bytes are sent, so the client must answer it while
    // still reading.
    std::string all = switching(keyOf(readRequest(**c))) + wsFrame(wsConn::kPing, "p") +
                      wsFrame(wsConn::kText, message, true, true);
    // One byte every 200 µs makes ReadLine and ReadFull cross many small fills.
    for (char ch : all) {
      ASSERT_TRUE((*c)->WriteAll(std::string_view(&ch, 1)));
      std::this_thread::sleep_for(200us);
    }
    auto pong = readClientFrame(**c);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->payload, "p");
  });
  auto ws = wsDial(fmt::format("ws://127.0.0.1:{}/", port), 5s);
  ASSERT_TRUE(ws) << ws.error().What();
  auto m = (*ws)->ReadMessage();
  ASSERT_TRUE(m) << m.error().What();
  EXPECT_EQ(*m, message);
  server.join();
}

// ---- closing ----

TEST(WsClose, WakesABlockedReader) {
  auto p = connected();
  // The packaged_task's future shows whether the blocked read ever returns.
  std::packaged_task<base::Result<std::string>()> read([&] { return p.client->ReadMessage(); });
  auto got = read.get_future();
  std::thread reader(std::move(read));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(p.client->Close());
  if (got.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "Close left the reader blocked";
    // _Exit ends the process, since joining a reader that is still blocked would hang the test
    // binary.
    std::_Exit(1);
  }
  EXPECT_FALSE(got.get());
  EXPECT_TRUE(p.client->Close());
  reader.join();
}

TEST(WsClose, DoesNotWaitForAPeerThatStoppedReading) {
  auto p = connected();  // the server never reads
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    std::string chunk(1 << 20, 'w');
    while (p.client->WriteText(chunk)) {
    }
    writing = false;
  });
  std::this_thread::sleep_for(300ms);  // long enough to fill every buffer
  ASSERT_TRUE(writing.load());
  // Close runs on its own thread while the writer is blocked inside writeFrame holding writeMu_.
  // Because Shutdown comes before the lock, the blocked write fails and Close can finish.
  std::packaged_task<base::Status()> close([&] { return p.client->Close(); });
  auto closed = close.get_future();
  std::thread closer(std::move(close));
  if (closed.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "Close waited behind a write the peer never drains";
    std::_Exit(1);
  }
  EXPECT_TRUE(closed.get());
  closer.join();
  writer.join();
  // The writer loop ended because a write failed after the shutdown.
  EXPECT_FALSE(writing.load());
}

}  // namespace
}  // namespace tessarydom
