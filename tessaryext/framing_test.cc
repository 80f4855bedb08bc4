/*
 * Tests the length-prefixed framing and the JSON form of frames against an in-memory stream.
 * MemStream stands in for a socket: ReadFrame pulls bytes through its Read and WriteFrame pushes
 * through its WriteAll, and each test then checks what the stream recorded, such as the bytes
 * written, the number of write calls and the largest buffer offered. The reading table pairs each
 * input with a cap and either the body or the exact error text. The JSON test covers key order,
 * escaping, tolerant decoding and Peek, which still reads seq and the ask id when other members
 * are malformed.
 */
#include "tessaryext/framing.h"

#include <gtest/gtest.h>

#include "tessaryext/endpoint.h"

using namespace tessaryext;

namespace {
// An in-memory stream: reads from in, appends writes to out, counting writes.
struct MemStream {
  std::string in;
  size_t pos = 0;
  // The default of 3 bytes per read forces ReadFrame to loop even over the 4-byte prefix; the
  // tests below raise it.
  size_t chunk = 3;  // short reads, as sockets give
  std::string out;
  int writes = 0;
  // Until the input is used up, reads return data; only then does this error replace the
  // zero-length read that would otherwise mean end of stream.
  std::string failAfter;  // when set: this read error once the input is used up
  // Lets a test prove the reader never asked for more room than the bytes that had actually
  // arrived.
  size_t maxRoom = 0;     // the most buffer the reader offered in one read
  base::Result<size_t> Read(char* buf, size_t n) {
    maxRoom = std::max(maxRoom, n);
    // With failAfter empty and the input used up, k below is 0, and ReadFrame reports that as
    // "EOF" in the "clean end" case.
    if (pos == in.size() && !failAfter.empty()) return base::Fail(failAfter);
    size_t k = std::min({n, chunk, in.size() - pos});
    std::memcpy(buf, in.data() + pos, k);
    pos += k;
    return k;
  }
  base::Status WriteAll(std::string_view d) {
    ++writes;
    out.append(d);
    return {};
  }
};

// Copies the four bytes of n as they lie in memory, so the length prefix is in the host's byte
// order.
std::string prefix(uint32_t n) { return std::string(reinterpret_cast<char*>(&n), 4); }
}  // namespace

TEST(Framing, ReadLimitsAndEnds) {
  struct Case {
    std::string name;
    std::string stream;
    int64_t cap;
    std::string want;      // body on success
    std::string wantErr;   // error text otherwise
    bool tooLarge = false;
    std::string failAfter = "";
  };
  // 8388608 bytes is 8 MiB, the most ReadFrame accepts when the cap is 0, negative or above it.
  std::string big(8388608, 'x');
  // An end before any byte of a frame, or right after a whole prefix, reads as plain "EOF". An end
  // partway through the prefix or the body reads as "unexpected EOF".
  std::vector<Case> cases = {
      {"clean end", "", 0, "", "EOF"},
      {"cut in prefix", std::string("\x05\x00", 2), 0, "", "unexpected EOF"},
      {"zero length", prefix(0), 0, "", "the sender declared a zero length message"},
      {"one byte", prefix(1) + "{", 0, "{", ""},
      {"body missing", prefix(4), 0, "", "EOF"},
      {"body cut", prefix(4) + "ab", 0, "", "unexpected EOF"},
      {"at the cap", prefix(8388608) + big, 0, big, ""},
      {"over the cap", prefix(8388609), 0, "",
       "the message is larger than this transport accepts: 8388609 bytes were declared and 8388608 is the most this reads", true},
      {"cap above 8 MiB settles", prefix(8388609), 9 * 1024 * 1024, "",
       "the message is larger than this transport accepts: 8388609 bytes were declared and 8388608 is the most this reads", true},
      {"lower cap", prefix(11), 10, "", "the message is larger than this transport accepts: 11 bytes were declared and 10 is the most this reads", true},
      {"negative cap settles", prefix(8388609), -1, "",
       "the message is larger than this transport accepts: 8388609 bytes were declared and 8388608 is the most this reads", true},
      // The stream's own errors come back as they are, in the prefix and in the body.
      {"error in prefix", std::string("\x05", 1), 0, "", "read: connection timed out", false, "read: connection timed out"},
      {"error in body", prefix(4) + "ab", 0, "", "read: connection timed out", false, "read: connection timed out"},
  };
  for (auto& c : cases) {
    MemStream s;
    s.in = c.stream;
    s.failAfter = c.failAfter;
    // 1 MiB reads keep the 8 MiB body to about eight calls; the short-read default is exercised in
    // the buffer-growth test.
    s.chunk = 1 << 20;
    auto r = ReadFrame(s, c.cap);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().What();
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().What(), c.wantErr) << c.name;
      // Only the cap refusals carry ErrTooLarge; EOF and stream errors must not.
      EXPECT_EQ(r.error().Is(ErrTooLarge), c.tooLarge) << c.name;
    }
  }
}

// A peer that declares 8 MiB and sends a few bytes holds only what it sent:
// the buffer grows with the bytes, never to the declared length up front.
TEST(Framing, DeclaredLengthIsNotMemoryBeforeItsBytes) {
  struct Case {
    std::string name;
    size_t sent;
  } cases[] = {{"nothing after the prefix", 0}, {"ten bytes", 10}, {"one MiB", 1 << 20}, {"all of it", 8388608}};
  for (const auto& c : cases) {
    MemStream s;
    s.in = prefix(8388608) + std::string(c.sent, 'x');
    // 64 KiB per read means "one MiB" arrives in 16 reads, and maxRoom shows whether the reader's
    // buffer tracked them.
    s.chunk = 1 << 16;
    auto r = ReadFrame(s, 0);
    // Anything short of the declared 8388608 bytes ends in EOF, so only the last case yields a
    // body.
    EXPECT_EQ(r.has_value(), c.sent == 8388608) << c.name;
    // For example, with ten bytes sent the reader may offer at most 65536 bytes in one read, never
    // the declared 8 MiB.
    EXPECT_LE(s.maxRoom, std::max<size_t>(64 << 10, c.sent)) << c.name;
  }
}

TEST(Framing, WriteIsOneCallAndRefusesWhatItCannotSend) {
  MemStream s;
  // The 7-byte body and its prefix must leave in a single WriteAll call, so a reader never sees a
  // prefix without its body.
  ASSERT_TRUE(WriteFrame(s, "{\"v\":1}", 0));
  EXPECT_EQ(s.writes, 1);
  EXPECT_EQ(s.out, prefix(7) + "{\"v\":1}");

  MemStream t;
  auto e = WriteFrame(t, "", 0);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().What(), "there is nothing to send");
  // 524289 is one byte over kMaxToBrowser, which the error text gives as 524288.
  std::string body(524289, 'x');
  e = WriteFrame(t, body, kMaxToBrowser);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(ErrTooLarge));
  EXPECT_EQ(e.error().What(),
            "the message is larger than this transport accepts: 524289 bytes were built and 524288 is the most this writes");
  // Both refusals happen before any bytes reach the stream.
  EXPECT_EQ(t.writes, 0);
  // A cap of 0, below 0 or above 8 MiB is 8 MiB.
  for (int64_t cap : {int64_t(0), int64_t(-5), int64_t(9 * 1024 * 1024)}) {
    MemStream u;
    EXPECT_TRUE(WriteFrame(u, std::string(8388608, 'x'), cap)) << cap;
    EXPECT_EQ(u.out.size(), 4u + 8388608u);
    // The oversized frame is refused on the same stream, and writes stays at 1 from the frame that
    // fit.
    auto over = WriteFrame(u, std::string(8388609, 'x'), cap);
    ASSERT_FALSE(over) << cap;
    EXPECT_EQ(over.error().What(),
              "the message is larger than this transport accepts: 8388609 bytes were built and 8388608 is the most this writes");
    EXPECT_EQ(u.writes, 1);
  }
}

TEST(Frames, JSONForm) {
  Frame empty;
  // A default frame encodes only v and type; every other member is left out when unset.
  EXPECT_EQ(*empty.encode(), R"({"v":1,"type":""})");
  // Every member set: declaration order, v forced to 1.
  Frame all;
  // Overwritten on encode: the output below still says "v":1.
  all.V = 7;
  all.Type = "t";
  all.Seq = -2;
  all.Browser = "b";
  all.Version = "ver";
  all.Agent = "a";
  all.OK = true;
  all.Script = "s";
  all.Watch = {"w1", "w2"};
  all.BlockImages = true;
  all.HoldImages = {"h"};
  all.Ask = tessarydom::Ask{};
  all.Ask->ID = 2;
  all.Ask->Kind = "paste";
  all.Verdict = tessarydom::Verdict{};
  all.Verdict->Effect = "block";
  all.Message = "m";
  EXPECT_EQ(*all.encode(), R"({"v":1,"type":"t","seq":-2,"browser":"b","version":"ver","agent":"a","ok":true,"script":"s",)"
                           R"("watch":["w1","w2"],"blockImages":true,"holdImages":["h"],"ask":)" +
                               tessarydom::EncodeAsk(*all.Ask) + R"(,"verdict":)" + tessarydom::EncodeVerdict(*all.Verdict) +
                               R"(,"message":"m"})");
  auto back = DecodeFrame(*all.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->V, 1);
  EXPECT_EQ(back->HoldImages, all.HoldImages);
  EXPECT_EQ(back->Verdict->Effect, "block");
  // "v" is a 64-bit number: one far beyond 1 is read as it is, not cut down to it.
  auto wide = DecodeFrame(R"({"v":4294967297,"type":"hello"})");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->V, 4294967297);
  // Each is refused: not an object, a non-string type, a fractional v, or an ask or verdict member
  // of the wrong shape.
  for (const char* bad : {"[1]", "null", "\"hello\"", R"({"v":1,"type":5})", R"({"v":1.0,"type":"hello"})",
                          R"({"v":1,"type":"ask","ask":"x"})", R"({"v":1,"type":"verdict","verdict":[1]})"})
    EXPECT_FALSE(DecodeFrame(bad)) << bad;
  Frame f;
  f.Type = "script";
  f.Seq = 9;
  f.Script = "(function(){})()<x>";
  f.Watch = {"chat.example.com"};
  f.BlockImages = true;
  // A default Verdict encodes as effect "allow".
  tessarydom::Verdict v;
  f.Verdict = v;
  EXPECT_EQ(*f.encode(),
            R"({"v":1,"type":"script","seq":9,"script":"(function(){})()\u003cx\u003e","watch":["chat.example.com"],"blockImages":true,"verdict":{"effect":"allow"}})");
  EXPECT_EQ(*errorFrame(4, "this agent has no such request type").encode(),
            R"({"v":1,"type":"error","seq":4,"message":"this agent has no such request type"})");

  // Keys match whatever their case, and unknown keys such as "unknown" are ignored rather than
  // refused.
  auto d = DecodeFrame(R"({"V":1,"Type":"hello","SEQ":5,"unknown":true})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->V, 1);
  EXPECT_EQ(d->Type, "hello");
  EXPECT_EQ(d->Seq, 5);
  EXPECT_FALSE(d->Ask);
  auto a = DecodeFrame(R"({"v":1,"type":"ask","ask":{"id":2,"kind":"paste","text":"x"}})");
  ASSERT_TRUE(a && a->Ask);
  EXPECT_EQ(a->Ask->Kind, "paste");
  // A malformed ask refuses the whole frame in DecodeFrame, unlike in Peek below.
  EXPECT_FALSE(DecodeFrame(R"({"v":1,"type":"ask","ask":{"id":"two"}})"));

  // Peek reads the ask id even though "files" is not a list, so a reply can still be matched to
  // the request.
  auto p = Peek(R"({"v":1,"type":"ask","seq":8,"ask":{"id":3,"files":"not a list"}})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Seq, 8);
  EXPECT_EQ(p->AskID, 3);
  // An ask of null leaves AskID unset rather than zero; for the host, zero marks a note that gets
  // no answer.
  auto n = Peek(R"({"v":1,"type":"ask","ask":null})");
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->AskID);
}
