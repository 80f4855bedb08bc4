#include "casproto/wire.h"

namespace casproto {

const base::Error ErrTruncated = base::Error::Sentinel(
    "casproto: the message ends part way through a field, so Chrome sent an incomplete frame");
const base::Error ErrVarintTooLong =
    base::Error::Sentinel("casproto: a number runs past ten bytes, so the message is not valid protobuf");
const base::Error ErrLengthTooLong = base::Error::Sentinel(
    "casproto: a field claims more bytes than the message contains, so the frame is malformed");
const base::Error ErrFieldNumber = base::Error::Sentinel(
    "casproto: a field number is zero or above the protobuf limit, so these bytes are not this protocol");
const base::Error ErrWireType = base::Error::Sentinel(
    "casproto: a field uses a wire type that does not exist, so these bytes are not this protocol");
const base::Error ErrGroupTooDeep =
    base::Error::Sentinel("casproto: nested groups are deeper than this decoder will follow");
const base::Error ErrGroupNotClosed =
    base::Error::Sentinel("casproto: a group is not closed by a matching end, so the frame is malformed");
const base::Error ErrNoRequestToken = base::Error::Sentinel(
    "casproto: a response needs the request token from the request, because Chrome drops a verdict it "
    "cannot match and then applies its own default, which is to allow");
const base::Error ErrNoResponse = base::Error::Sentinel(
    "casproto: an agent message must carry a response, an empty one tells Chrome nothing and the transfer "
    "proceeds");

base::Result<uint64_t> readVarint(std::string_view buf, size_t& pos) {
  uint64_t v = 0;
  for (int i = 0; i < 10; i++) {
    if (pos >= buf.size()) return base::Fail(ErrTruncated);
    auto b = static_cast<uint8_t>(buf[pos++]);
    // The tenth byte lands at bit 63; its higher bits fall off the unsigned shift.
    v |= uint64_t{b & 0x7fu} << (7 * i);
    if (b < 0x80) return v;
  }
  return base::Fail(ErrVarintTooLong);
}

base::Result<Tag> readTag(std::string_view buf, size_t& pos) {
  auto v = readVarint(buf, pos);
  if (!v) return base::Fail(v.error());
  uint64_t field = *v >> 3;
  if (field == 0 || field > kMaxFieldNumber) return base::Fail(ErrFieldNumber);
  return Tag{static_cast<uint32_t>(field), static_cast<int>(*v & 7)};
}

base::Result<std::string_view> readBytes(std::string_view buf, size_t& pos) {
  auto n = readVarint(buf, pos);
  if (!n) return base::Fail(n.error());
  if (*n > buf.size() - pos) return base::Fail(ErrLengthTooLong);
  auto view = buf.substr(pos, static_cast<size_t>(*n));
  pos += view.size();
  return view;
}

namespace {

base::Status skipFixed(std::string_view buf, size_t& pos, size_t n) {
  if (buf.size() - pos < n) return base::Fail(ErrTruncated);
  pos += n;
  return base::Ok();
}

}  // namespace

base::Status skipField(std::string_view buf, size_t& pos, uint32_t field, int wire, int depth) {
  switch (wire) {
    case WireVarint: {
      auto v = readVarint(buf, pos);
      if (!v) return base::Fail(v.error());
      return base::Ok();
    }
    case WireFixed64:
      return skipFixed(buf, pos, 8);
    case WireBytes: {
      auto v = readBytes(buf, pos);
      if (!v) return base::Fail(v.error());
      return base::Ok();
    }
    case WireFixed32:
      return skipFixed(buf, pos, 4);
    case WireStartGroup: {
      if (depth >= kMaxGroupDepth) return base::Fail(ErrGroupTooDeep);
      while (pos < buf.size()) {
        auto t = readTag(buf, pos);
        if (!t) return base::Fail(t.error());
        if (t->wire == WireEndGroup) {
          if (t->field == field) return base::Ok();
          return base::Fail(ErrGroupNotClosed);
        }
        if (auto s = skipField(buf, pos, t->field, t->wire, depth + 1); !s) return s;
      }
      return base::Fail(ErrGroupNotClosed);
    }
    case WireEndGroup:
      return base::Fail(ErrGroupNotClosed);
    default:
      return base::Fail(ErrWireType);
  }
}

void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void appendTag(std::string& out, uint32_t field, int wire) {
  appendVarint(out, (uint64_t{field} << 3) | static_cast<uint64_t>(wire));
}

void appendStringField(std::string& out, uint32_t field, std::string_view s) {
  if (s.empty()) return;
  appendTag(out, field, WireBytes);
  appendVarint(out, s.size());
  out.append(s);
}

void appendVarintField(std::string& out, uint32_t field, uint64_t v) {
  if (v == 0) return;
  appendTag(out, field, WireVarint);
  appendVarint(out, v);
}

void appendEnumField(std::string& out, uint32_t field, int32_t v) {
  appendVarintField(out, field, static_cast<uint64_t>(static_cast<int64_t>(v)));
}

void appendMessageField(std::string& out, uint32_t field, std::string_view body) {
  appendTag(out, field, WireBytes);
  appendVarint(out, body.size());
  out.append(body);
}

}  // namespace casproto
