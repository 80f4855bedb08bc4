/*
 * Decodes a browser-to-agent protobuf message into Parts and the records nested in it, and keeps a
 * request's three content fields mutually exclusive. Unmarshal hands the whole buffer to
 * decode<Parts>. Each decode specialisation gives decodeFields a capture-free lambda that matches
 * field number and wire type and reads into the record through a void pointer; for anything it
 * does not know, the lambda returns false and decodeFields skips the field. Embedded messages
 * recurse through readMessage, so the first error at any depth stops the whole decode.
 */
#include "casproto/unmarshal.h"

#include <utility>

#include "casproto/wire.h"

namespace casproto {

// Each content setter stores its value and clears the other two, so whichever content field the
// decoder meets last is the only one left.
void ContentAnalysisRequest::setContentText(std::string s) {
  TextContent = std::move(s);
  FilePath.clear();
  PrintData.reset();
}

void ContentAnalysisRequest::setContentFile(std::string s) {
  FilePath = std::move(s);
  TextContent.clear();
  PrintData.reset();
}

void ContentAnalysisRequest::setContentPrint(casproto::PrintData p) {
  PrintData = p;
  TextContent.clear();
  FilePath.clear();
}

ContentKind ContentAnalysisRequest::ContentCase() const {
  // Print data counts whenever it is present, even with zero values, but a path or text counts
  // only when non-empty; so an empty field 14 after text yields None.
  if (PrintData) return ContentKind::Print;
  if (!FilePath.empty()) return ContentKind::File;
  if (!TextContent.empty()) return ContentKind::Text;
  return ContentKind::None;
}

namespace {

// A field handler reads the value of a field it knows and returns true, or
// returns false to have the field skipped (unknown number or another wire type).
using Handler = bool (*)(void* rec, Tag t, std::string_view buf, size_t& pos, base::Status& st);

// Reads tag after tag until the buffer is used up. The handler sets st only when it reads a value;
// when it returns false, skipField consumes the field instead. A failed tag read or a failed
// status ends the loop at once with that error.
base::Status decodeFields(std::string_view buf, void* rec, Handler handle) {
  size_t pos = 0;
  while (pos < buf.size()) {
    auto t = readTag(buf, pos);
    if (!t) return base::Fail(t.error());
    base::Status st;
    if (!handle(rec, *t, buf, pos, st)) st = skipField(buf, pos, t->field, t->wire, 0);
    if (!st) return st;
  }
  return base::Ok();
}

base::Status readString(std::string_view buf, size_t& pos, std::string& out) {
  auto v = readBytes(buf, pos);
  if (!v) return base::Fail(v.error());
  // assign replaces any earlier value, so a string field sent twice keeps its last occurrence.
  out.assign(v->data(), v->size());
  return base::Ok();
}

base::Status readInt64(std::string_view buf, size_t& pos, int64_t& out) {
  auto v = readVarint(buf, pos);
  if (!v) return base::Fail(v.error());
  // The cast keeps all 64 bits, so the varint for 2^64-1 is stored as -1.
  out = static_cast<int64_t>(*v);
  return base::Ok();
}

// Enumerations keep the low 32 bits as a signed number; unknown values are kept.
base::Status readEnum(std::string_view buf, size_t& pos, int32_t& out) {
  auto v = readVarint(buf, pos);
  if (!v) return base::Fail(v.error());
  // For 2^32+5 the uint32 cast keeps 5; 0x80000000 becomes INT32_MIN after the signed cast.
  out = static_cast<int32_t>(static_cast<uint32_t>(*v));
  return base::Ok();
}

// Declared here so that readMessage can call the specialisations defined after it.
template <class T>
base::Status decode(std::string_view buf, T& rec);

// An embedded message is decoded into a fresh record that replaces any earlier one.
template <class T>
base::Status readMessage(std::string_view buf, size_t& pos, std::optional<T>& out) {
  auto v = readBytes(buf, pos);
  if (!v) return base::Fail(v.error());
  T rec;
  // out is left untouched when the nested decode fails, and the error passes upward unchanged.
  if (auto st = decode(*v, rec); !st) return st;
  // Assigning a fresh record replaces rather than merges, so a second field 10 discards the URL
  // and filename from the first.
  out = std::move(rec);
  return base::Ok();
}

template <>
base::Status decode(std::string_view buf, PrintMetadata& rec) {
  return decodeFields(buf, &rec, [](void* r, Tag t, std::string_view b, size_t& pos, base::Status& st) {
    auto& m = *static_cast<PrintMetadata*>(r);
    // A known number with another wire type falls through to false, so the field is skipped, not
    // read.
    if (t.field == 1 && t.wire == WireBytes) st = readString(b, pos, m.PrinterName);
    else if (t.field == 2 && t.wire == WireVarint) st = readEnum(b, pos, m.PrinterType);
    else return false;
    return true;
  });
}

template <>
base::Status decode(std::string_view buf, ContentMetaData& rec) {
  return decodeFields(buf, &rec, [](void* r, Tag t, std::string_view b, size_t& pos, base::Status& st) {
    auto& m = *static_cast<ContentMetaData*>(r);
    // Every field this record reads is length-delimited, so any other wire type is skipped before
    // the switch.
    if (t.wire != WireBytes) return false;
    switch (t.field) {
      case 1: st = readString(b, pos, m.URL); return true;
      case 2: st = readString(b, pos, m.Filename); return true;
      case 3: st = readString(b, pos, m.Digest); return true;
      case 5: st = readString(b, pos, m.Email); return true;
      case 9: st = readString(b, pos, m.TabTitle); return true;
      case 11: st = readMessage(b, pos, m.PrintMetadata); return true;
      default: return false;
    }
  });
}

template <>
base::Status decode(std::string_view buf, Browser& rec) {
  return decodeFields(buf, &rec, [](void* r, Tag t, std::string_view b, size_t& pos, base::Status& st) {
    auto& m = *static_cast<Browser*>(r);
    if (t.field != 4 || t.wire != WireBytes) return false;
    st = readString(b, pos, m.MachineUser);
    return true;
  });
}

template <>
base::Status decode(std::string_view buf, ClientMetadata& rec) {
  return decodeFields(buf, &rec, [](void* r, Tag t, std::string_view b, size_t& pos, base::Status& st) {
    auto& m = *static_cast<ClientMetadata*>(r);
    if (t.field != 1 || t.wire != WireBytes) return false;
    st = readMessage(b, pos, m.Browser);
    return true;
  });
}

template <>
base::Status decode(std::string_view buf, PrintData& rec) {
  return decodeFields(buf, &rec, [](void* r, Tag t, std::string_view b, size_t& pos, base::Status& st) {
    auto& m = *static_cast<PrintData*>(r);
    if (t.field == 1 && t.wire == WireVarint) st = readInt64(b, pos, m.Handle);
    else if (t.field == 2 && t.wire == WireVarint) st = readInt64(b, pos, m.Size);
    else return false;
    return true;
  });
}

template <>
base::Status decode(std::string_view buf, ContentAnalysisRequest& rec) {
  return decodeFields(buf, &rec, [](void* r, Tag t, std::string_view b, size_t& pos, base::Status& st) {
    auto& m = *static_cast<ContentAnalysisRequest*>(r);
    // Wire types are split first, so a varint with field number 5 never reaches the token case.
    if (t.wire == WireVarint) {
      switch (t.field) {
        case 9: st = readEnum(b, pos, m.AnalysisConnector); return true;
        case 15: st = readInt64(b, pos, m.ExpiresAt); return true;
        case 17: st = readInt64(b, pos, m.UserActionRequestsCount); return true;
        case 19: st = readEnum(b, pos, m.Reason); return true;
        default: return false;
      }
    }
    if (t.wire != WireBytes) return false;
    switch (t.field) {
      case 5: st = readString(b, pos, m.RequestToken); return true;
      case 10: st = readMessage(b, pos, m.RequestData); return true;
      case 11: {
        std::string tag;
        st = readString(b, pos, tag);
        // A tag is appended only after a successful read, and tags keep their arrival order.
        if (st) m.Tags.push_back(std::move(tag));
        return true;
      }
      case 12: st = readMessage(b, pos, m.ClientMetadata); return true;
      case 13: {
        std::string s;
        st = readString(b, pos, s);
        // Going through the setter also clears the path and print data; a direct assignment to
        // TextContent would leave them set.
        if (st) m.setContentText(std::move(s));
        return true;
      }
      case 14: {
        std::string s;
        st = readString(b, pos, s);
        if (st) m.setContentFile(std::move(s));
        return true;
      }
      case 16: st = readString(b, pos, m.UserActionID); return true;
      case 18: {
        std::optional<casproto::PrintData> p;
        st = readMessage(b, pos, p);
        // p is always set when st is ok, because readMessage assigns it before returning success.
        if (st) m.setContentPrint(*p);
        return true;
      }
      default: return false;
    }
  });
}

template <>
base::Status decode(std::string_view buf, Acknowledgement& rec) {
  return decodeFields(buf, &rec, [](void* r, Tag t, std::string_view b, size_t& pos, base::Status& st) {
    auto& m = *static_cast<Acknowledgement*>(r);
    if (t.field == 1 && t.wire == WireBytes) st = readString(b, pos, m.RequestToken);
    else if (t.field == 2 && t.wire == WireVarint) st = readEnum(b, pos, m.Status);
    else if (t.field == 3 && t.wire == WireVarint) st = readEnum(b, pos, m.FinalAction);
    else return false;
    return true;
  });
}

template <>
base::Status decode(std::string_view buf, CancelRequests& rec) {
  return decodeFields(buf, &rec, [](void* r, Tag t, std::string_view b, size_t& pos, base::Status& st) {
    auto& m = *static_cast<CancelRequests*>(r);
    if (t.field != 1 || t.wire != WireBytes) return false;
    st = readString(b, pos, m.UserActionID);
    return true;
  });
}

template <>
base::Status decode(std::string_view buf, Parts& rec) {
  return decodeFields(buf, &rec, [](void* r, Tag t, std::string_view b, size_t& pos, base::Status& st) {
    auto& m = *static_cast<Parts*>(r);
    // Each part is an embedded message, so a varint on field 1 is skipped and Request stays
    // absent.
    if (t.wire != WireBytes) return false;
    switch (t.field) {
      case 1: st = readMessage(b, pos, m.Request); return true;
      case 2: st = readMessage(b, pos, m.Acknowledgement); return true;
      case 3: st = readMessage(b, pos, m.Cancel); return true;
      default: return false;
    }
  });
}

}  // namespace

base::Result<Parts> Unmarshal(std::string_view data) {
  Parts parts;
  // Only the error is passed on, so a partly filled Parts never reaches the caller.
  if (auto st = decode(data, parts); !st) return base::Fail(st.error());
  return parts;
}

}  // namespace casproto
