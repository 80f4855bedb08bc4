/*
 * Turns the browser's content-analysis messages into agent-core requests, and the core's decisions
 * back into encoded responses. Handle loops per connection: read waits for one message on a helper
 * thread, bounded by the context and the message wait, and readBlocking does the framing. answer
 * parses the message, decides through requestFor and the Server, maps the effect to a verdict and
 * marshals the response, which write frames and sends. A message that cannot be parsed or
 * answered, or that is not a request, is skipped and the loop reads on. Read and write failures
 * end the connection, and the Closer guard shuts down and closes it on every return.
 */
#include "tessarybridge/bridge.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "base/text.h"
#include "base/thread.h"
#include "casproto/marshal.h"
#include "casproto/verdict.h"

namespace tessarybridge {

const base::Error ErrSentNothing = base::Error::Sentinel("the browser opened a connection and sent nothing");
const base::Error ErrZeroLength = base::Error::Sentinel("the browser sent a zero length message");
const base::Error ErrTooLarge = base::Error::Sentinel("the browser sent a message larger than this agent accepts");

// Reasons 1 through 8 decide on their own. Any other reason falls through to the connector, where
// only 1, 2 and 4 map and anything else gives "paste". For example, reason 9 with connector 4
// gives "print", and reason 1 with connector 2 gives "paste".
std::string KindFor(const casproto::ContentAnalysisRequest& request) {
  switch (request.Reason) {
    case 1: return "paste";
    case 2: return "drop";
    case 3: return "upload";
    case 4:
    case 5: return "print";
    case 6:
    case 7: return "download";
    case 8: return "copy";
    default: break;
  }
  switch (request.AnalysisConnector) {
    case 1: return "download";
    case 2: return "upload";
    case 4: return "print";
    default: return "paste";
  }
}

// A file name in the request data counts as one file even when the content is text. Bytes stays at
// its default for path content and for no content, and Host is never set here.
tessaryagent::Request requestFor(const casproto::ContentAnalysisRequest& request) {
  tessaryagent::Request r;
  r.Kind = KindFor(request);
  r.Text = request.TextContent;
  if (request.RequestData) {
    r.URL = request.RequestData->URL;
    r.Title = request.RequestData->TabTitle;
    if (!request.RequestData->Filename.empty()) r.Files = 1;
  }
  switch (request.ContentCase()) {
    case casproto::ContentKind::Text:
      r.Bytes = static_cast<int64_t>(request.TextContent.size());
      break;
    // A path or a print job is only a reference: nothing here reads it, so the
    // decision and the event must say it was not examined rather than clean.
    case casproto::ContentKind::File:
      r.Files = 1;
      r.Unread = kFileUnread;
      break;
    case casproto::ContentKind::Print:
      r.Bytes = request.PrintData->Size;
      r.Unread = kPrintUnread;
      break;
    case casproto::ContentKind::None:
      break;
  }
  return r;
}

tessarypolicy::Decision Bridge::decide(const casproto::ContentAnalysisRequest& request) const {
  return Server->Handle(requestFor(request));
}

// Returns none in three cases: a parse failure (logged), a message without a request (silent), and
// a response that cannot be built (logged, after the decision was already made and recorded).
std::optional<std::string> Bridge::answer(std::string_view message) const {
  auto parts = casproto::Unmarshal(message);
  if (!parts) {
    base::LogTo(Log, "tessary: a message from the browser did not parse: {}", parts.error().What());
    return std::nullopt;
  }
  if (!parts->Request) return std::nullopt;
  const auto& request = *parts->Request;
  tessarypolicy::Decision d = decide(request);
  auto verdict = casproto::ParseVerdict(d.Effect);
  if (!verdict) {
    base::LogTo(Log, "tessary: the policy asked for {}, which this protocol has no action for", base::Quote(d.Effect));
    // An effect with no verdict in this protocol, such as "ignore", is answered as a report
    // instead of being dropped.
    verdict = casproto::VerdictReport;
  }
  // The response is built from the request, so a request that cannot be matched fails here and not
  // earlier.
  auto out = casproto::AgentToChrome{request.Respond(*verdict, d.Reason)}.Marshal();
  if (!out) {
    base::LogTo(Log, "tessary: building a response failed: {}", out.error().What());
    return std::nullopt;
  }
  return std::move(*out);
}

base::Result<std::string> Bridge::readBlocking(base::Conn& conn) const {
  if (Framing == FramingLength) {
    unsigned char head[4];
    if (auto st = conn.ReadFull(reinterpret_cast<char*>(head), sizeof head); !st) return base::Fail(st.error());
    // Little-endian: the bytes 00 00 80 00 give 0x80 << 16 = 8388608, exactly kMaxMessageBytes,
    // which is accepted; one more is rejected.
    uint32_t n = uint32_t{head[0]} | uint32_t{head[1]} << 8 | uint32_t{head[2]} << 16 | uint32_t{head[3]} << 24;
    // Both limits are checked before anything is read or allocated for the body.
    if (n == 0) return base::Fail(ErrZeroLength);
    if (n > kMaxMessageBytes) return base::Fail(ErrTooLarge);
    // Grown as the bytes arrive: a declared length alone holds no memory.
    auto msg = base::ReadDeclared(conn, n);
    if (!msg) {
      // The length came, so an end here cuts a message short.
      if (msg.error().Is(base::ErrEOF)) return base::Fail(base::ErrUnexpectedEOF);
      return base::Fail(msg.error());
    }
    return msg;
  }
  // Bare framing allocates a buffer of the full limit for each read and takes whatever one Read
  // returns as the whole message.
  auto buf = std::make_unique_for_overwrite<char[]>(kMaxMessageBytes);
  auto got = conn.Read(buf.get(), kMaxMessageBytes);
  if (!got) return base::Fail(got.error());
  // A stream socket reads zero bytes only at its end.
  if (*got == 0) return base::Fail(base::ErrEOF);
  return std::string(buf.get(), *got);
}

base::Result<std::string> Bridge::read(const base::Context& ctx, const std::shared_ptr<base::Conn>& conn) const {
  struct Outcome {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    base::Result<std::string> result;
  };
  // Shared by the waiter and the reader thread, so either side can finish first; the mutex guards
  // done and result.
  auto out = std::make_shared<Outcome>();
  auto started = base::Go(
      [this, conn, out] {
        auto r = readBlocking(*conn);
        std::lock_guard lk(out->mu);
        out->result = std::move(r);
        out->done = true;
        out->cv.notify_all();
      },
      Spawn);
  // No thread to read on: this connection is given up, the agent goes on.
  if (!started) return base::Fail(started.error());
  // Any wait that is not positive falls back to kMessageWait.
  auto wait = Wait > base::Duration::zero() ? Wait : kMessageWait;
  std::unique_lock lk(out->mu);
  if (ctx.WaitUntil(out->cv, lk, base::Clock::now() + wait, [&] { return out->done; })) {
    return std::move(out->result);
  }
  // A timeout or a cancellation shuts the connection down, which ends the
  // blocked read; the reader is waited for before read returns, as it uses
  // this bridge.
  conn->Shutdown();
  out->cv.wait(lk, [&] { return out->done; });
  // The reader's own result is discarded here. A cancellation reports the context's error, and a
  // timeout reports ErrSentNothing even when part of a message had already arrived.
  if (ctx.Done()) return base::Fail(ctx.Err());
  return base::Fail(ErrSentNothing);
}

// Writes the same 4-byte little-endian prefix that readBlocking decodes; bare framing sends only
// the bytes.
base::Status Bridge::write(base::Conn& conn, std::string_view bytes) const {
  if (Framing == FramingLength) {
    auto n = static_cast<uint32_t>(bytes.size());
    const char head[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 24)};
    if (auto st = conn.WriteAll(std::string_view(head, sizeof head)); !st) return st;
  }
  return conn.WriteAll(bytes);
}

void Bridge::Handle(const base::Context& ctx, std::shared_ptr<base::Conn> conn) const {
  struct Closer {
    base::Conn& c;
    ~Closer() {
      c.Shutdown();
      c.Close();
    }
  } closer{*conn};
  for (;;) {
    // Checked before each read, so a cancelled context stops the loop between messages.
    if (ctx.Done()) return;
    auto msg = read(ctx, conn);
    if (!msg) {
      // An end of stream or a cancellation ends the connection without a log line; any other read
      // error is logged once.
      if (msg.error().Is(base::ErrEOF) || ctx.Done()) return;
      base::LogTo(Log, "tessary: reading from the browser failed: {}", msg.error().What());
      return;
    }
    auto response = answer(*msg);
    // No answer keeps the connection open for the next message.
    if (!response) continue;
    if (auto st = write(*conn, *response); !st) {
      base::LogTo(Log, "tessary: answering the browser failed: {}", st.error().What());
      return;
    }
  }
}

}  // namespace tessarybridge
