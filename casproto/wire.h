#pragma once
// The protobuf wire format, by hand: varints, tags, length-delimited values,
// skipping fields a decoder does not use, and the append helpers of the encoder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace casproto {

// The codec's fixed errors; decoding and encoding fail with exactly these.
extern const base::Error ErrTruncated;       // a value runs past the end
extern const base::Error ErrVarintTooLong;   // a varint of more than ten bytes
extern const base::Error ErrLengthTooLong;   // a length beyond the message
extern const base::Error ErrFieldNumber;     // field number 0 or above 2^29-1
extern const base::Error ErrWireType;        // wire type 6 or 7
extern const base::Error ErrGroupTooDeep;    // groups nested beyond the limit
extern const base::Error ErrGroupNotClosed;  // stray, mismatched or unclosed end-group
extern const base::Error ErrNoRequestToken;  // a response without a request token
extern const base::Error ErrNoResponse;      // an agent message without a response

enum WireType : int {
  WireVarint = 0,
  WireFixed64 = 1,
  WireBytes = 2,
  WireStartGroup = 3,
  WireEndGroup = 4,
  WireFixed32 = 5,
};

// Groups nested this deep are refused while skipping.
inline constexpr int kMaxGroupDepth = 16;
inline constexpr uint64_t kMaxFieldNumber = (uint64_t{1} << 29) - 1;

struct Tag {
  uint32_t field = 0;
  int wire = 0;
};

// Each reads at pos and moves pos past what it read; on an error pos is unspecified.
base::Result<uint64_t> readVarint(std::string_view buf, size_t& pos);
base::Result<Tag> readTag(std::string_view buf, size_t& pos);
// A view into buf; nothing is copied.
base::Result<std::string_view> readBytes(std::string_view buf, size_t& pos);
// Skips the value of a field whose tag was just read.
base::Status skipField(std::string_view buf, size_t& pos, uint32_t field, int wire, int depth);

void appendVarint(std::string& out, uint64_t v);
void appendTag(std::string& out, uint32_t field, int wire);
// Written only when the value is not empty.
void appendStringField(std::string& out, uint32_t field, std::string_view s);
// Written only when the value is not zero.
void appendVarintField(std::string& out, uint32_t field, uint64_t v);
// Written only when not zero; sign-extended to 64 bits, so a negative value takes ten bytes.
void appendEnumField(std::string& out, uint32_t field, int32_t v);
// Always written, even when the body is empty.
void appendMessageField(std::string& out, uint32_t field, std::string_view body);

}  // namespace casproto
