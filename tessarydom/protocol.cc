/*
 * Converts the page protocol's asks and verdicts to and from JSON, and holds the steps a page path
 * runs once an ask has decoded. The writers emit keys in one fixed order. The first five ask keys
 * and the verdict's effect are always written; keys passed to Omit drop out when zero or empty, as
 * the tests show. The readers fill a struct field by field through one Reader and check its error
 * only once, after every field is read. HostOf trims an address to its host, budgetFor maps a kind
 * to a deadline, and Answer calls the Decider under that deadline.
 */
#include "tessarydom/protocol.h"

#include "base/text.h"

namespace tessarydom {

using base::json::Reader;
using base::json::Writer;

// Lower-casing first makes "IMAGE/PNG" an image. SVG is excluded only by exact equality with
// "image/svg+xml". Any other type, including an empty one, is "doc".
std::string FileRole(std::string_view mime) {
  std::string m = base::ToLowerASCII(mime);
  if (base::HasPrefix(m, "image/") && m != "image/svg+xml") return "image";
  return "doc";
}

namespace {

// All four keys are written even when zero, so a file of size 0 still carries "size":0.
void writeFile(Writer& w, const AskFile& f) {
  w.BeginObject().Field("name", f.Name).Field("type", f.Type).Field("size", f.Size).Field("role", f.Role).EndObject();
}

// Only role and text are always present. A line with only a role set encodes as
// {"role":"user","text":""}.
void writeLine(Writer& w, const AskLine& l) {
  w.BeginObject()
      .Field("role", l.Role)
      .Omit("messageId", l.Mid)
      .Omit("pos", l.Pos)
      .Field("text", l.Text)
      .Omit("empty", l.Empty)
      .Omit("attach", l.Attach)
      .Omit("truncated", l.Truncated)
      .EndObject();
}

}  // namespace

// The Files and Lines arrays sit between scalar keys so the output keeps protocol order. SessionID
// and ContextID are never written.
void WriteAsk(Writer& w, const Ask& a) {
  w.BeginObject()
      .Field("id", a.ID)
      .Field("kind", a.Kind)
      .Field("url", a.URL)
      .Field("title", a.Title)
      .Field("text", a.Text)
      .Omit("via", a.Via)
      .Omit("conversation", a.Conversation)
      .Omit("role", a.Role)
      .Omit("messageId", a.Mid)
      .Omit("from", a.From)
      .Omit("target", a.Target)
      .Omit("account", a.Account)
      .Omit("browser", a.Browser)
      .Omit("os", a.OS);
  // An empty list drops the "files" key entirely instead of writing [].
  if (!a.Files.empty()) {
    w.Key("files").BeginArray();
    for (const auto& f : a.Files) writeFile(w, f);
    w.EndArray();
  }
  w.Omit("bytes", a.Bytes)
      .Omit("truncated", a.Truncated)
      .Omit("opaque", a.Opaque)
      .Omit("seconds", a.Seconds)
      .Omit("at", a.At)
      .Omit("pos", a.Pos);
  if (!a.Lines.empty()) {
    w.Key("lines").BeginArray();
    for (const auto& l : a.Lines) writeLine(w, l);
    w.EndArray();
  }
  w.Omit("complete", a.Complete)
      .Omit("turns", a.Turns)
      .Omit("done", a.Done)
      .Omit("total", a.Total)
      .Omit("left", a.Left)
      .Omit("unread", a.Unread)
      .Omit("code", a.Code)
      .Omit("scanning", a.Scanning)
      .Omit("xfer", a.Xfer)
      .Omit("index", a.Index)
      .Omit("seq", a.Seq)
      .Omit("last", a.Last)
      .Omit("data", a.Data)
      .Omit("failed", a.Failed)
      .Omit("blocked", a.Blocked)
      .Omit("masked", a.Masked)
      .Omit("unstoppable", a.Unstoppable)
      .Omit("holdable", a.Holdable)
      .Omit("reports", a.Reports)
      .Omit("cancelled", a.Cancelled)
      .Omit("confirmed", a.Confirmed)
      .Omit("hold", a.Hold)
      .EndObject();
}

std::string EncodeAsk(const Ask& a) {
  Writer w;
  WriteAsk(w, a);
  return w.take();
}

void WriteVerdict(Writer& w, const Verdict& v) {
  // The struct is left as is; only the output defaults, so an empty Verdict encodes as
  // {"effect":"allow"}.
  w.BeginObject().Field("effect", v.Effect.empty() ? std::string("allow") : v.Effect);
  w.Omit("message", v.Message).Omit("subtitle", v.Subtitle).Omit("text", v.Text).Omit("found", v.Found).Omit("rule", v.Rule);
  w.Omit("confirm", v.Confirm).Omit("footprint", v.Footprint).Omit("stopScan", v.StopScan);
  if (!v.Files.empty()) {
    w.Key("files").BeginArray();
    // Index is always written, data and parts only when set: {2,"",3} becomes
    // {"index":2,"parts":3}.
    for (const auto& f : v.Files) w.BeginObject().Field("index", f.Index).Omit("data", f.Data).Omit("parts", f.Parts).EndObject();
    w.EndArray();
  }
  w.Omit("data", v.Data).Omit("hold", v.Hold).Omit("xfer", v.Xfer);
  if (!v.Want.empty()) w.Key("want").IntList(v.Want);
  w.Omit("limit", v.Limit).EndObject();
}

std::string EncodeVerdict(const Verdict& v) {
  Writer w;
  WriteVerdict(w, v);
  return w.take();
}

base::Result<Ask> ReadAsk(const base::json::Value& v) {
  // The message names the JSON type found. Anything not array, string, number or bool is reported
  // as null.
  if (!v.IsObject()) return base::Fail("json: cannot unmarshal " + std::string(v.IsArray() ? "array" : v.IsString() ? "string" : v.IsNumber() ? "number" : v.IsBool() ? "bool" : "null") + " into the ask");
  Ask a;
  Reader r(v);
  // Absent keys leave the struct's defaults. A mistyped value such as "id":"seven" or 1.5 is
  // recorded in the Reader and surfaces at the ok() check below.
  r.Int("id", a.ID).Str("kind", a.Kind).Str("url", a.URL).Str("title", a.Title).Str("text", a.Text);
  r.Str("via", a.Via).Str("conversation", a.Conversation).Str("role", a.Role).Str("messageId", a.Mid);
  r.Str("from", a.From).Str("target", a.Target).Str("account", a.Account).Str("browser", a.Browser).Str("os", a.OS);
  // Each array element is read through the lambda into a fresh AskFile appended to Files.
  r.List("files", a.Files, [](Reader& f, AskFile& out) {
    f.Str("name", out.Name).Str("type", out.Type).Int("size", out.Size).Str("role", out.Role);
  });
  r.Int("bytes", a.Bytes).Bool("truncated", a.Truncated).Str("opaque", a.Opaque).Int("seconds", a.Seconds);
  r.Int("at", a.At).Int("pos", a.Pos);
  r.List("lines", a.Lines, [](Reader& l, AskLine& out) {
    l.Str("role", out.Role).Str("messageId", out.Mid).Int("pos", out.Pos).Str("text", out.Text);
    l.Bool("empty", out.Empty).Bool("attach", out.Attach).Bool("truncated", out.Truncated);
  });
  r.Bool("complete", a.Complete).Int("turns", a.Turns).Int("done", a.Done).Int("total", a.Total).Int("left", a.Left);
  r.Bool("unread", a.Unread).Int("code", a.Code).Bool("scanning", a.Scanning).Str("xfer", a.Xfer);
  r.Int("index", a.Index).Int("seq", a.Seq).Bool("last", a.Last).Str("data", a.Data).Bool("failed", a.Failed);
  r.Bool("blocked", a.Blocked).Bool("masked", a.Masked).Bool("unstoppable", a.Unstoppable);
  r.Bool("holdable", a.Holdable).Bool("reports", a.Reports).Bool("cancelled", a.Cancelled);
  r.Bool("confirmed", a.Confirmed).Str("hold", a.Hold);
  // This is the one error check, so the first failure recorded by any chained call above fails the
  // whole ask.
  if (!r.ok()) return std::unexpected(r.err());
  return a;
}

// Parse errors are passed through unchanged before any field is read.
base::Result<Ask> DecodeAsk(std::string_view json) {
  auto v = base::json::Parse(json);
  if (!v) return std::unexpected(v.error());
  return ReadAsk(*v);
}

base::Result<Verdict> ReadVerdict(const base::json::Value& doc) {
  if (!doc.IsObject()) return base::Fail("json: the verdict is not an object");
  Verdict v;
  Reader r(doc);
  r.Str("effect", v.Effect).Str("message", v.Message).Str("subtitle", v.Subtitle).Str("text", v.Text);
  r.StrList("found", v.Found).Str("rule", v.Rule).Bool("confirm", v.Confirm).Bool("footprint", v.Footprint);
  r.Bool("stopScan", v.StopScan);
  r.List("files", v.Files, [](Reader& f, VerdictFile& out) {
    f.Int("index", out.Index).Str("data", out.Data).Int("parts", out.Parts);
  });
  r.Str("data", v.Data).Str("hold", v.Hold).Str("xfer", v.Xfer).IntList("want", v.Want).Int("limit", v.Limit);
  if (!r.ok()) return std::unexpected(r.err());
  return v;
}

base::Result<Verdict> DecodeVerdict(std::string_view json) {
  auto doc = base::json::Parse(json);
  if (!doc) return std::unexpected(doc.error());
  return ReadVerdict(*doc);
}

std::string HostOf(std::string_view address) {
  std::string_view s = base::TrimSpace(address);
  if (s.empty()) return "";
  // Without "://" nothing is stripped, so "about:blank" treats ":blank" as a port and yields
  // "about".
  if (auto k = s.find("://"); k != std::string_view::npos) s = s.substr(k + 3);
  if (auto k = s.find_first_of("/?#"); k != std::string_view::npos) s = s.substr(0, k);
  if (auto k = s.rfind('@'); k != std::string_view::npos) s = s.substr(k + 1);
  // A ']' marks a bracketed IPv6 literal; there the port is kept, giving "[::1]:9222".
  if (s.find(']') == std::string_view::npos) {
    if (auto k = s.rfind(':'); k != std::string_view::npos) s = s.substr(0, k);
  }
  return base::ToLower(s);
}

// Kinds are compared case-sensitively, and any unlisted kind gets 1200 ms.
std::chrono::milliseconds budgetFor(std::string_view kind) {
  using std::chrono::milliseconds;
  if (kind == "alive") return milliseconds(200);
  if (kind == "network") return milliseconds(500);
  if (kind == "xfer-part") return milliseconds(2000);
  if (kind == "xfer-seal") return SealBudget;
  return milliseconds(1200);
}

std::optional<Verdict> Answer(Decider& d, const base::Context& parent, const Ask& ask) {
  // ID 0 marks a note. It is still decided under NoteBudget, but its verdict is discarded.
  if (ask.ID == 0) {
    auto ctx = parent.WithTimeout(NoteBudget);
    d.Decide(ctx, ask);
    return std::nullopt;
  }
  auto ctx = parent.WithTimeout(budgetFor(ask.Kind));
  Verdict v = d.Decide(ctx, ask);
  // Callers always receive a non-empty effect for a question.
  if (v.Effect.empty()) v.Effect = "allow";
  return v;
}

}  // namespace tessarydom
