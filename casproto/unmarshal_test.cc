/*
 * Tests the decoder against fixtures made by protoc and against inputs built by a small local
 * encoder. They cover content precedence, replacement of repeated messages, number truncation,
 * skipping of unknown or mistyped fields, each error and its sentence, and inputs large enough to
 * expose slow decoding. decodeRequest turns a decode failure or a missing request into a test
 * failure and an empty request, so later checks still run.
 */
#include "casproto/unmarshal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "casproto/wire.h"

namespace casproto {
namespace {

std::string golden(const std::string& name) {
  const char* root = std::getenv("QV_SOURCE_DIR");
  std::string path = (root ? std::string(root) + "/casproto/" : std::string()) + "testdata/" + name;
  std::ifstream in(path, std::ios::binary);
  // The full path is reported, so a wrong QV_SOURCE_DIR shows up in the failure.
  EXPECT_TRUE(in) << "missing fixture " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A small encoder of its own, so the inputs do not depend on the code under test.
std::string varint(uint64_t v) {
  std::string out;
  // Seven bits per byte, low bits first, with 0x80 marking that more bytes follow: 300 gives 0xac
  // then 0x02.
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7f) | 0x80));
  out.push_back(static_cast<char>(v));
  return out;
}
// The field number is shifted left three bits, with the wire type in the low bits: field 5 as
// bytes gives 42.
std::string tag(uint64_t field, int wire) { return varint(field << 3 | static_cast<uint64_t>(wire)); }
std::string bytesField(uint64_t field, const std::string& body) { return tag(field, 2) + varint(body.size()) + body; }
std::string varintField(uint64_t field, uint64_t v) { return tag(field, 0) + varint(v); }
// Wraps a body as field 1 of the top-level message, which is where Unmarshal reads the request.
std::string request(const std::string& body) { return bytesField(1, body); }

ContentAnalysisRequest decodeRequest(const std::string& data) {
  auto parts = Unmarshal(data);
  // Prints the decoder's sentence when decoding fails; the check below catches a message that
  // decodes but has no request.
  EXPECT_TRUE(parts.has_value()) << (parts ? "" : parts.error().What());
  if (!parts || !parts->Request) {
    ADD_FAILURE() << "no request decoded";
    // An empty request lets the calling test go on and report its own mismatches.
    return {};
  }
  return *parts->Request;
}

// Messages made by protoc from testdata/*.txtpb (see testdata/make_golden.sh).
TEST(Unmarshal, GoldenMessagesFromTheProtobufTools) {
  // Each expected record lists every field its fixture sets; any field left out must decode to its
  // default for the equality check to pass.
  ContentAnalysisRequest text;
  text.RequestToken = "req-7f3a";
  text.AnalysisConnector = 3;
  text.RequestData = ContentMetaData{.URL = "https://assistant.example/chat?id=42",
                                     .Digest = "9f86d081884c7d65",
                                     .Email = "ayse@example.com",
                                     .TabTitle = "New chat - Assistant"};
  text.Tags = {"dlp", "malware"};
  text.ClientMetadata = ClientMetadata{.Browser = Browser{.MachineUser = "ayse"}};
  text.TextContent = "IBAN TR33 0006 1005 1978 6457 8413 26, ğüşıöç";
  text.ExpiresAt = 1767225600;
  text.UserActionID = "action-1";
  text.UserActionRequestsCount = 2;
  text.Reason = 1;

  ContentAnalysisRequest file;
  file.RequestToken = "req-file";
  file.AnalysisConnector = 2;
  file.RequestData = ContentMetaData{
      .URL = "https://assistant.example/upload", .Filename = "payroll.xlsx", .Digest = "e3b0c44298fc1c14"};
  file.Tags = {"dlp"};
  file.FilePath = "/Users/ayse/Documents/payroll.xlsx";
  file.Reason = 3;

  ContentAnalysisRequest print;
  print.RequestToken = "req-print";
  print.AnalysisConnector = 4;
  print.RequestData = ContentMetaData{.URL = "https://intranet.example/report",
                                      .PrintMetadata = PrintMetadata{.PrinterName = "Floor 3", .PrinterType = 1}};
  // Print content with no text or path, so ContentCase reports Print.
  print.PrintData = PrintData{.Handle = 4096, .Size = 123456};
  print.Reason = 4;

  // Negative and out-of-range numbers: an int32 of -2 travels sign-extended in ten bytes.
  ContentAnalysisRequest numbers;
  numbers.RequestToken = "req-numbers";
  numbers.AnalysisConnector = -2;
  numbers.ExpiresAt = -1;
  numbers.UserActionRequestsCount = INT64_MAX;
  // INT64_MAX and INT32_MAX sit at the top of the 64-bit and enum ranges.
  numbers.Reason = INT32_MAX;

  ContentAnalysisRequest small;
  small.RequestToken = "req-a";
  small.TextContent = "hello";

  // Unknown fields, groups and the token's number with wire type 0 are skipped.
  ContentAnalysisRequest strange;
  strange.TextContent = "still read";
  strange.Reason = 8;

  struct Case {
    std::string file;
    Parts want;
    // Defaults to None, and is checked only when the decoded message has a request.
    ContentKind kind = ContentKind::None;
  } cases[] = {
      {"request_text.bin", {.Request = text}, ContentKind::Text},
      {"request_file.bin", {.Request = file}, ContentKind::File},
      {"request_print.bin", {.Request = print}, ContentKind::Print},
      {"request_numbers.bin", {.Request = numbers}},
      {"ack.bin", {.Acknowledgement = Acknowledgement{.RequestToken = "req-7f3a", .Status = 1, .FinalAction = 3}}},
      {"cancel.bin", {.Cancel = CancelRequests{.UserActionID = "action-1"}}},
      {"all_parts.bin",
       {.Request = small,
        .Acknowledgement = Acknowledgement{.RequestToken = "req-0", .Status = 2},
        .Cancel = CancelRequests{.UserActionID = "action-9"}},
       ContentKind::Text},
      {"strange_request.bin", {.Request = strange}, ContentKind::Text},
      {"odd_top_level.bin", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = Unmarshal(golden(c.file));
    ASSERT_TRUE(got.has_value()) << got.error().What();
    // Whole Parts are compared with the defaulted operator==, so any extra or missing field fails
    // the case.
    EXPECT_TRUE(*got == c.want);
    if (got->Request) {
      EXPECT_EQ(got->Request->ContentCase(), c.kind);
    }
  }
}

TEST(Unmarshal, EmptyMessageHasNoParts) {
  auto got = Unmarshal("");
  ASSERT_TRUE(got.has_value());
  // An empty buffer runs the field loop zero times and succeeds with every part absent.
  EXPECT_FALSE(got->Request || got->Acknowledgement || got->Cancel);

  // An empty embedded request is a present, empty request.
  got = Unmarshal(request(""));
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->Request.has_value());
  // An empty body still sets Request but none of its content fields, so the kind is None.
  EXPECT_EQ(got->Request->ContentCase(), ContentKind::None);
}

// The content fields are one of a kind: the last one in the message wins, and
// an empty one still clears the others.
TEST(Unmarshal, LastContentFieldWins) {
  // Each piece is one complete content field, so the cases can concatenate them in any order.
  std::string text = bytesField(13, "some text");
  std::string path = bytesField(14, "/tmp/a.txt");
  // Print data with only Size set; its presence alone makes it the content.
  std::string print = bytesField(18, varintField(2, 99));
  struct Case {
    const char* name;
    std::string body;
    ContentKind kind;
    std::string wantText, wantPath;
    bool wantPrint;
  } cases[] = {
      {"text then path", text + path, ContentKind::File, "", "/tmp/a.txt", false},
      {"text, path, text", text + path + text, ContentKind::Text, "some text", "", false},
      {"print then text", print + text, ContentKind::Text, "some text", "", false},
      {"path then print", path + print, ContentKind::Print, "", "", true},
      {"text then empty path", text + bytesField(14, ""), ContentKind::None, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each body is wrapped as a request, so the content fields are read in the order they were
    // concatenated.
    auto req = decodeRequest(request(c.body));
    EXPECT_EQ(req.ContentCase(), c.kind);
    EXPECT_EQ(req.TextContent, c.wantText);
    EXPECT_EQ(req.FilePath, c.wantPath);
    EXPECT_EQ(req.PrintData.has_value(), c.wantPrint);
  }
}

// Where this protocol differs from protobuf's merging: a repeated embedded
// message replaces the earlier one as a whole, at every level.
TEST(Unmarshal, RepeatedEmbeddedMessageReplaces) {
  auto first = request(bytesField(5, "tok-1") + bytesField(11, "dlp"));
  auto second = request(bytesField(13, "second"));
  // Two request parts: the second holds only text and replaces the first entirely, so the first's
  // token and tag are gone.
  auto parts = Unmarshal(first + second);
  ASSERT_TRUE(parts.has_value());
  ASSERT_TRUE(parts->Request.has_value());
  EXPECT_EQ(parts->Request->RequestToken, "");
  EXPECT_TRUE(parts->Request->Tags.empty());
  EXPECT_EQ(parts->Request->TextContent, "second");

  // Fields 10 and 18 each appear twice in one request: the later RequestData keeps only TabTitle,
  // and the later PrintData keeps only Size 20 with Handle 0.
  auto req = decodeRequest(request(bytesField(10, bytesField(1, "https://a.example/") + bytesField(2, "a.txt")) +
                                   bytesField(10, bytesField(9, "Tab")) +
                                   bytesField(18, varintField(1, 5) + varintField(2, 10)) +
                                   bytesField(18, varintField(2, 20))));
  ASSERT_TRUE(req.RequestData.has_value());
  EXPECT_EQ(req.RequestData->URL, "");
  EXPECT_EQ(req.RequestData->Filename, "");
  EXPECT_EQ(req.RequestData->TabTitle, "Tab");
  ASSERT_TRUE(req.PrintData.has_value());
  EXPECT_EQ(req.PrintData->Handle, 0);
  EXPECT_EQ(req.PrintData->Size, 20);

  // Strings replace, repeated strings append in order.
  req = decodeRequest(request(bytesField(5, "a") + bytesField(11, "x") + bytesField(5, "b") + bytesField(11, "y")));
  EXPECT_EQ(req.RequestToken, "b");
  EXPECT_EQ(req.Tags, (std::vector<std::string>{"x", "y"}));
}

// Enumerations are kept by number, including values no published name has;
// only the low 32 bits of the varint count. 64-bit fields keep all 64 bits.
TEST(Unmarshal, NumbersAreKeptAsSent) {
  // Field 9 gets 2^32+5, whose bit above 32 is dropped; field 17 gets all ones, which reads back
  // as -1 in int64.
  auto req = decodeRequest(request(varintField(19, 99) + varintField(9, (uint64_t{1} << 32) + 5) +
                                   varintField(15, uint64_t{1} << 40) + varintField(17, ~uint64_t{0})));
  EXPECT_EQ(req.Reason, 99);
  EXPECT_EQ(req.AnalysisConnector, 5);
  EXPECT_EQ(req.ExpiresAt, int64_t{1} << 40);
  EXPECT_EQ(req.UserActionRequestsCount, -1);

  // 0x80000000 fits in uint32 but becomes INT32_MIN once cast to int32; 1234567 is kept as is.
  auto parts = Unmarshal(bytesField(2, varintField(2, 0x80000000u) + varintField(3, 1234567)));
  ASSERT_TRUE(parts.has_value());
  ASSERT_TRUE(parts->Acknowledgement.has_value());
  EXPECT_EQ(parts->Acknowledgement->Status, INT32_MIN);
  EXPECT_EQ(parts->Acknowledgement->FinalAction, 1234567);
}

TEST(Unmarshal, KnownFieldWithAnotherWireTypeIsSkipped) {
  // Field 5 as a varint, 13 as fixed32, 11 as fixed64 and 19 as bytes all mismatch their expected
  // wire types and are skipped; only field 16 is read.
  auto req = decodeRequest(request(varintField(5, 42) + tag(13, 5) + "abcd" + tag(11, 1) + "12345678" +
                                   bytesField(19, "x") + bytesField(16, "act")));
  EXPECT_EQ(req.RequestToken, "");
  EXPECT_EQ(req.TextContent, "");
  EXPECT_TRUE(req.Tags.empty());
  EXPECT_EQ(req.Reason, 0);
  EXPECT_EQ(req.UserActionID, "act");

  // At the top level too: a request field as a varint is not a request.
  auto parts = Unmarshal(varintField(1, 7) + tag(3, 5) + "abcd");
  ASSERT_TRUE(parts.has_value());
  EXPECT_FALSE(parts->Request || parts->Cancel);
}

// Opens levels groups on fields 100, 101 and so on, optionally places one bytes field in the
// middle, and then closes the groups.
std::string nestedGroups(int levels, uint64_t innerField = 0) {
  std::string open, close;
  for (int i = 0; i < levels; i++) {
    open += tag(100 + i, 3);
    // Prepending puts the end tags in reverse order, so the innermost group closes first.
    close = tag(100 + i, 4) + close;
  }
  // innerField 0 means no inner field.
  std::string inner = innerField ? bytesField(innerField, "x") : "";
  return open + inner + close;
}

TEST(Unmarshal, ErrorsAndWhereTheyStop) {
  // Nine 0xff bytes; with one more byte they make a ten-byte varint.
  std::string tenFF(9, '\xff');
  struct Case {
    const char* name;
    std::string data;
    const base::Error* err;  // null: decodes
  } cases[] = {
      // Varints.
      {"ten-byte varint ending below 0x80", request(tag(15, 0) + tenFF + "\x01"), nullptr},
      {"ten-byte varint, extra high bits dropped", request(tag(15, 0) + tenFF + "\x7f"), nullptr},
      {"eleven-byte varint", request(tag(15, 0) + tenFF + "\x81\x01"), &ErrVarintTooLong},
      {"varint cut short", request(tag(15, 0) + "\x80"), &ErrTruncated},
      {"tag cut short", std::string("\x80"), &ErrTruncated},
      // Lengths.
      {"length beyond the message", bytesField(1, "").substr(0, 1) + "\x05" + "abc", &ErrLengthTooLong},
      {"nested length beyond its message", request(tag(5, 2) + "\x09" + "abc"), &ErrLengthTooLong},
      {"huge length", tag(1, 2) + varint(~uint64_t{0}), &ErrLengthTooLong},
      // Field numbers.
      {"field number zero", std::string("\x00\x00", 2), &ErrFieldNumber},
      {"largest field number", varintField((uint64_t{1} << 29) - 1, 1), nullptr},
      {"field number above the limit", varintField(uint64_t{1} << 29, 1), &ErrFieldNumber},
      {"field number from a ten-byte tag", tag(uint64_t{1} << 60, 0) + "\x00", &ErrFieldNumber},
      // Fixed-width skips.
      {"unknown fixed32 with four bytes", tag(200, 5) + "abcd", nullptr},
      {"unknown fixed32 with three bytes", tag(200, 5) + "abc", &ErrTruncated},
      {"unknown fixed64 with seven bytes", tag(200, 1) + "abcdefg", &ErrTruncated},
      {"wire type 6", tag(200, 6) + "abcd", &ErrWireType},
      {"wire type 7 on a known field", request(tag(5, 7)), &ErrWireType},
      // Groups.
      {"groups nested 16 deep", request(nestedGroups(16, 5)), nullptr},
      {"groups nested 17 deep", request(nestedGroups(17)), &ErrGroupTooDeep},
      {"group closed by another field's end", tag(6, 3) + tag(7, 4), &ErrGroupNotClosed},
      {"group left open", tag(6, 3) + varintField(1, 1), &ErrGroupNotClosed},
      {"stray end-group", tag(6, 4), &ErrGroupNotClosed},
      {"error inside a group", tag(6, 3) + tag(1, 6), &ErrWireType},
      // An error deep inside a later part still discards the earlier parts.
      {"error after a good part", bytesField(3, bytesField(1, "a")) + request(bytesField(12, bytesField(1, "\x22\x05"))),
       &ErrLengthTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Unmarshal(c.data);
    if (!c.err) {
      // The streamed message is built only when the expectation fails, so error() is read only
      // after a failed decode.
      EXPECT_TRUE(got.has_value()) << got.error().What();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().What(), c.err->What());
    // Beyond the sentence, Is checks the returned error against the expected one.
    EXPECT_TRUE(got.error().Is(*c.err));
  }

  // Nine 0xff bytes followed by 0x01 form the ten-byte varint for all ones, which readInt64 keeps
  // as -1.
  auto req = decodeRequest(request(tag(15, 0) + tenFF + "\x01"));
  EXPECT_EQ(req.ExpiresAt, -1);
  // The skipped group's contents are not read, even where they look like fields.
  req = decodeRequest(request(tag(6, 3) + bytesField(5, "inner") + tag(6, 4) + bytesField(5, "outer")));
  // The group's inner field 5 is skipped along with the group, so only the outer token is read.
  EXPECT_EQ(req.RequestToken, "outer");
}

TEST(Unmarshal, ErrorSentences) {
  // The sentences are part of what the bridge logs.
  struct Case {
    const base::Error& err;
    const char* want;
  } cases[] = {
      {ErrTruncated, "casproto: the message ends part way through a field, so Chrome sent an incomplete frame"},
      {ErrVarintTooLong, "casproto: a number runs past ten bytes, so the message is not valid protobuf"},
      {ErrLengthTooLong, "casproto: a field claims more bytes than the message contains, so the frame is malformed"},
      {ErrFieldNumber,
       "casproto: a field number is zero or above the protobuf limit, so these bytes are not this protocol"},
      {ErrWireType, "casproto: a field uses a wire type that does not exist, so these bytes are not this protocol"},
      {ErrGroupTooDeep, "casproto: nested groups are deeper than this decoder will follow"},
      {ErrGroupNotClosed, "casproto: a group is not closed by a matching end, so the frame is malformed"},
      {ErrNoRequestToken,
       "casproto: a response needs the request token from the request, because Chrome drops a verdict it cannot "
       "match and then applies its own default, which is to allow"},
      {ErrNoResponse,
       "casproto: an agent message must carry a response, an empty one tells Chrome nothing and the transfer "
       "proceeds"},
  };
  // The exact text is compared, so any change to a sentence changes what is logged.
  for (const auto& c : cases) EXPECT_EQ(c.err.What(), c.want);
}

// Many small groups, many repeated fields and one 8 MiB string: decoding stays
// proportional to the input (a quadratic decoder would take minutes here).
TEST(Unmarshal, LargeInputsDecode) {
  std::string many;
  // Each entry nests 15 groups, under the 16-deep limit, so the whole input must decode.
  for (int i = 0; i < 100000; i++) many += nestedGroups(15);
  EXPECT_TRUE(Unmarshal(request(many)).has_value());

  std::string tags;
  // One hundred thousand one-byte tags, each appended as it is read.
  for (int i = 0; i < 100000; i++) tags += bytesField(11, "t");
  auto req = decodeRequest(request(tags));
  EXPECT_EQ(req.Tags.size(), 100000u);

  // 8 << 20 is 8,388,608 bytes.
  std::string big(8 << 20, 'a');
  req = decodeRequest(request(bytesField(13, big)));
  EXPECT_EQ(req.TextContent.size(), big.size());
}

}  // namespace
}  // namespace casproto
