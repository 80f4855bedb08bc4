#include "tessarydom/cdp.h"

#include <fmt/format.h>

#include <chrono>
#include <cstring>

#include "base/json.h"
#include "base/net.h"
#include "base/text.h"

namespace tessarydom {

using namespace std::chrono_literals;

// Returned by Send when the session closes before the command's reply arrives.
const base::Error ErrConnectionClosed = base::Error::Sentinel("the browser connection closed");

namespace {

// The whole of discovery (dial, request, head and body) must finish within this, or sooner if the
// context's deadline is earlier.
constexpr auto kDiscoverLimit = 3s;
constexpr auto kHandshakeLimit = 5s;
// Caps on what discovery will read: the version body is cut at this size, while a longer response
// head is an error.
constexpr size_t kMaxVersionBody = 1 << 20;
constexpr size_t kMaxResponseHead = 1 << 20;

// The debugging socket must be on this machine: whatever answers on the port
// must not be able to send the agent to another host. A URL that does not parse
// is left to the WebSocket client, which refuses it without dialling.
base::Status checkDebuggerURL(std::string_view url) {
  auto u = parseWsURL(url);
  if (u && !isLoopbackHost(u->host)) {
    return base::Fail("the browser's debugging socket " + base::Quote(url) + " is not on this machine");
  }
  return base::Ok();
}

// ---- the small HTTP/1.1 client discovery needs ----

struct responseHead {
  int status = 0;
  bool chunked = false;
  std::optional<uint64_t> length;
};

std::optional<uint64_t> parseDecimal(std::string_view s) {
  // At most 18 digits keeps n below 10^18, so n * 10 + 9 can never overflow uint64_t.
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  return n;
}

// Strips only trailing CR and LF; other whitespace is left for the callers to trim.
std::string_view trimLine(std::string_view l) {
  while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
  return l;
}

// Reads a status line and headers; an interim 1xx answer is passed over.
// Any failure here means nothing usable answered.
base::Result<responseHead> readHead(wsReader& br) {
  // Counts the bytes of every line read, interim 1xx heads included, so the cap holds for the
  // whole exchange.
  size_t used = 0;
  auto line = [&]() -> base::Result<std::string> {
    auto l = br.ReadLine();
    if (!l) return l;
    used += l->size();
    if (used > kMaxResponseHead) return base::Fail("the response head is too large");
    return l;
  };
  for (;;) {
    auto status = line();
    if (!status) return base::Fail(status.error());
    std::string_view s = trimLine(*status);
    // "HTTP/1.x NNN reason"
    if (!base::HasPrefix(s, "HTTP/") || s.size() < 12 || s[8] != ' ') return base::Fail("malformed HTTP response");
    auto code = parseDecimal(s.substr(9, 3));
    // A code must end the line or be followed by a space, so "HTTP/1.1 2000" is rejected.
    if (!code || (s.size() > 12 && s[12] != ' ')) return base::Fail("malformed HTTP status code");
    responseHead h;
    h.status = int(*code);
    for (;;) {
      auto l = line();
      if (!l) return base::Fail(l.error());
      std::string_view hl = trimLine(*l);
      if (hl.empty()) break;
      auto colon = hl.find(':');
      if (colon == std::string_view::npos) return base::Fail("malformed MIME header line");
      std::string_view name = base::TrimSpace(hl.substr(0, colon));
      std::string_view value = base::TrimSpace(hl.substr(colon + 1));
      if (base::EqualFoldASCII(name, "Content-Length")) {
        auto n = parseDecimal(value);
        // A repeated Content-Length is accepted only when it repeats the same value.
        if (!n || (h.length && *h.length != *n)) return base::Fail("bad Content-Length");
        h.length = n;
      } else if (base::EqualFoldASCII(name, "Transfer-Encoding")) {
        // The value is compared whole, so a list such as "gzip, chunked" is refused as
        // unsupported.
        if (base::EqualFoldASCII(value, "chunked")) h.chunked = true;
        else if (!base::EqualFoldASCII(value, "identity")) return base::Fail("unsupported transfer encoding");
      }
    }
    // A 1xx interim answer other than 101 is skipped and the next status line read; 101 is
    // returned as it is.
    if (h.status >= 100 && h.status < 200 && h.status != 101) continue;
    return h;
  }
}

// Reads at most limit bytes of the body.
base::Result<std::string> readBody(wsReader& br, const responseHead& h, size_t limit) {
  std::string body;
  // These statuses carry no body, so nothing is read.
  if ((h.status >= 100 && h.status < 200) || h.status == 204 || h.status == 304) return body;
  // Reads min(n, room left) bytes; on failure the body shrinks back to what it held, and an EOF
  // partway through becomes an unexpected EOF. Callers keep body.size() <= limit, so the
  // subtraction cannot wrap.
  auto take = [&](uint64_t n) -> base::Status {
    size_t want = size_t(std::min<uint64_t>(n, limit - body.size()));
    size_t at = body.size();
    body.resize(at + want);
    auto st = br.ReadFull(body.data() + at, want);
    if (!st) {
      body.resize(at);
      if (st.error().Is(base::ErrEOF)) return base::Fail(base::ErrUnexpectedEOF);
    }
    return st;
  };
  if (h.chunked) {
    while (body.size() < limit) {
      auto l = br.ReadLine();
      if (!l) return base::Fail(l.error().Is(base::ErrEOF) ? base::ErrUnexpectedEOF : l.error());
      std::string_view sz = trimLine(*l);
      if (auto semi = sz.find(';'); semi != std::string_view::npos) sz = sz.substr(0, semi);
      sz = base::TrimSpace(sz);
      // At most 15 hex digits keeps the size below 16^15 = 2^60, so n * 16 cannot overflow.
      if (sz.empty() || sz.size() > 15) return base::Fail("malformed chunked encoding");
      uint64_t n = 0;
      for (char c : sz) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) return base::Fail("malformed chunked encoding");
        n = n * 16 + uint64_t(d);
      }
      // The zero-size chunk ends the body; trailer lines after it are not read.
      if (n == 0) break;
      if (auto st = take(n); !st) return base::Fail(st.error());
      // Once the limit is reached the body is returned as it stands, cut short, without reading
      // the rest of the chunk or its CRLF.
      if (body.size() >= limit) break;
      char crlf[2];
      if (auto st = br.ReadFull(crlf, 2); !st) return base::Fail(base::ErrUnexpectedEOF);
      if (std::memcmp(crlf, "\r\n", 2) != 0) return base::Fail("malformed chunked encoding");
    }
    return body;
  }
  // A body longer than the limit is cut to the limit rather than failing.
  if (h.length) {
    if (auto st = take(*h.length); !st) return base::Fail(st.error());
    return body;
  }
  // No framing: the body runs to the end of the connection.
  char buf[16384];
  // Without framing, reading stops at EOF or when the limit is reached, whichever comes first.
  while (body.size() < limit) {
    auto n = br.ReadSome(buf, std::min(sizeof buf, limit - body.size()));
    if (!n) {
      if (n.error().Is(base::ErrEOF)) break;
      return base::Fail(n.error());
    }
    body.append(buf, *n);
  }
  return body;
}

}  // namespace

std::string cdpError::Text() const { return fmt::format("cdp error {}: {}", Code, Message); }

// Builds {"id", "method", "params", "sessionId"}; params is written only when there are some, and
// each value is written by its variant type, RawJSON going in verbatim.
std::string encodeCommand(const Command& c) {
  base::json::Writer w;
  w.BeginObject();
  w.Field("id", c.ID);
  w.Field("method", c.Method);
  if (!c.Params.empty()) {
    w.Key("params").BeginObject();
    for (const auto& [k, p] : c.Params) {
      w.Key(k);
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>) w.Bool(x);
            else if constexpr (std::is_same_v<T, int64_t>) w.Int(x);
            else if constexpr (std::is_same_v<T, RawJSON>) w.Raw(x.text);
            else w.String(x);
          },
          p.v);
    }
    w.EndObject();
  }
  w.Omit("sessionId", c.SessionID);
  w.EndObject();
  return w.take();
}

// A JSON null gives an empty Message (id 0). params and result are kept as JSON text; a null error
// is ignored, and a non-object error becomes a type error that fails at the final ok check.
base::Result<Message> decodeMessage(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return base::Fail(v.error());
  Message m;
  if (v->IsNull()) return m;
  if (!v->IsObject()) return base::Fail("cannot read a DevTools message from a JSON value that is not an object");
  base::json::Reader r(*v);
  r.Int("id", m.ID).Str("method", m.Method).Str("sessionId", m.SessionID);
  if (const auto* p = r.Get("params")) m.Params = base::json::Write(*p);
  if (const auto* p = r.Get("result")) m.Result = base::json::Write(*p);
  if (const auto* e = r.Get("error"); e && !e->IsNull()) {
    if (!e->IsObject()) {
      r.typeError("error", "object");
    } else {
      cdpError ce;
      base::json::Reader er(*e);
      er.Int("code", ce.Code).Str("message", ce.Message);
      if (!er.ok()) return base::Fail(er.err());
      m.Error = std::move(ce);
    }
  }
  if (!r.ok()) return base::Fail(r.err());
  return m;
}

// A JSON null gives an empty Version, which Discover then rejects for lacking a debugging socket.
base::Result<Version> decodeVersion(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return base::Fail(v.error());
  Version out;
  if (v->IsNull()) return out;
  if (!v->IsObject()) return base::Fail("cannot read a browser version from a JSON value that is not an object");
  base::json::Reader r(*v);
  r.Str("Browser", out.Browser).Str("webSocketDebuggerUrl", out.WebSocketDebuggerURL);
  if (!r.ok()) return base::Fail(r.err());
  return out;
}

// ---- discovery ----

base::Result<Version> Discover(const base::Context& ctx, int port) {
  auto noBrowser = [&] {
    return base::Fail(fmt::format("no browser is listening for DevTools on 127.0.0.1:{}", port));
  };
  // A context already ended fails at once, without dialling.
  if (ctx.Done()) return noBrowser();
  auto deadline = base::Clock::now() + kDiscoverLimit;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;

  auto left = deadline - base::Clock::now();
  if (left <= base::Duration::zero()) return noBrowser();  // zero would mean no limit
  auto conn = base::DialTCP("127.0.0.1", port, left);
  if (!conn) return noBrowser();
  base::Conn* c = conn->get();
  // Cancelling the context shuts the connection down, so a blocked write or read returns early.
  auto stop = ctx.OnCancel([c] { c->Shutdown(); });
  // One deadline covers the request write, the head and the body together.
  c->SetDeadline(deadline);

  std::string req = fmt::format(
      "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
  if (auto st = c->WriteAll(req); !st) return noBrowser();
  wsReader br(*c);
  auto head = readHead(br);
  // Any fault reading the head, and any cancellation, is reported as no browser listening.
  if (!head || ctx.Done()) return noBrowser();

  // The status code is not looked at: what counts is the body.
  auto body = readBody(br, *head, kMaxVersionBody);
  if (!body) {
    // A cancelled context is reported as the context's own error rather than as the read failure.
    if (ctx.Done()) return base::Fail(ctx.Err());
    return base::Fail(body.error());
  }

  auto v = decodeVersion(*body);
  if (!v) return base::Fail(fmt::format("127.0.0.1:{} answered something that is not a browser", port));
  if (base::TrimSpace(v->WebSocketDebuggerURL).empty()) {
    return base::Fail("the browser answered without a debugging socket");
  }
  if (auto st = checkDebuggerURL(v->WebSocketDebuggerURL); !st) return base::Fail(st.error());
  return v;
}

// ---- session ----

bool Session::EventQueue::push(Message& m) {
  {
    std::lock_guard lk(mu_);
    // When the queue is full the message is neither moved nor stored, so the caller still holds
    // it; read() relies on this to pass it to the dropped callback.
    if (q_.size() >= kCapacity) return false;
    q_.push_back(std::move(m));
  }
  cv_.notify_one();
  return true;
}

std::optional<Message> Session::EventQueue::TryPop() {
  std::lock_guard lk(mu_);
  if (q_.empty()) return std::nullopt;
  Message m = std::move(q_.front());
  q_.pop_front();
  return m;
}

size_t Session::EventQueue::Size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

Session::Session(std::unique_ptr<wsConn> ws) : ws_(std::move(ws)) {}

// Close runs first so that the reader thread can leave its read loop before the join waits on it.
Session::~Session() {
  Close();
  if (reader_.joinable()) reader_.join();
}

base::Result<std::shared_ptr<Session>> Attach(const Version& v) {
  if (auto st = checkDebuggerURL(v.WebSocketDebuggerURL); !st) return base::Fail(st.error());
  auto ws = wsDial(v.WebSocketDebuggerURL, kHandshakeLimit);
  if (!ws) return base::Fail(ws.error());
  std::shared_ptr<Session> s(new Session(std::move(*ws)));
  // The reader only touches the session's members; the destructor joins it
  // before they go.
  try {
    // The thread holds a raw pointer, not the shared_ptr: holding a reference would keep the
    // session alive, and its destructor, which ends the reader, would never run.
    s->reader_ = std::thread([p = s.get()] { p->read(); });
  } catch (const std::system_error& e) {
    // Without its reader the session could never hear a reply.
    return base::Fail(std::string("the browser connection could not be read: no thread could be started: ") + e.what());
  }
  return s;
}

base::Result<std::string> Session::Send(const base::Context& ctx, Command cmd) {
  // The id is one more than the counter's previous value, so it is never 0 while the counter
  // starts at 0 or above; read() treats id 0 as an event.
  cmd.ID = nextID_.fetch_add(1) + 1;
  const std::string text = encodeCommand(cmd);
  auto w = std::make_shared<waiter>();
  {
    // Entered before anything is written, so no reply can arrive unclaimed.
    std::lock_guard lk(mu_);
    waiting_[cmd.ID] = w;
  }
  auto forget = [&] {
    std::lock_guard lk(mu_);
    // The entry is erased only if it is still this waiter, since read() or Close may already have
    // taken it.
    if (auto it = waiting_.find(cmd.ID); it != waiting_.end() && it->second == w) waiting_.erase(it);
  };
  if (auto st = ws_->WriteText(text); !st) {
    forget();
    return base::Fail(st.error());
  }
  std::unique_lock lk(w->mu);
  // On cancellation the waiter is forgotten; a reply arriving later finds no entry and read()
  // discards it.
  if (!ctx.Wait(w->cv, lk, [&] { return w->reply.has_value() || w->closed; })) {
    lk.unlock();
    forget();
    return base::Fail(ctx.Err());
  }
  // Woken with no reply means Close marked the waiter closed.
  if (!w->reply) return base::Fail(ErrConnectionClosed);
  Message m = std::move(*w->reply);
  lk.unlock();
  // A protocol error reply becomes a failure carrying its code and message.
  if (m.Error) return base::Fail(m.Error->Text());
  return std::move(m.Result);
}

void Session::read() {
  for (;;) {
    auto text = ws_->ReadMessage();
    // A failed read ends the loop; Close below then releases every pending Send and ends the event
    // queue.
    if (!text) break;
    auto m = decodeMessage(*text);
    // A message that does not decode is skipped and reading goes on.
    if (!m) continue;
    if (m->ID != 0) {
      std::shared_ptr<waiter> w;
      {
        std::lock_guard lk(mu_);
        if (auto it = waiting_.find(m->ID); it != waiting_.end()) {
          w = std::move(it->second);
          waiting_.erase(it);
        }
      }
      if (!w) continue;  // its command gave up, or an id never sent
      {
        std::lock_guard lk(w->mu);
        // A waiter already closed by Close gets no reply, so Send reports the closed connection.
        if (!w->closed) w->reply = std::move(*m);
      }
      w->cv.notify_all();
    } else {
      std::shared_ptr<const earlyHook> early;
      {
        std::lock_guard lk(hooksMu_);
        early = early_;
      }
      // The hook is copied under the lock and called outside it; it sees only the methods it
      // registered, and returning true consumes the event.
      if (early && early->methods.count(m->Method) && early->fn(*m)) continue;
      if (!Events.push(*m)) {  // a full queue drops the event
        std::function<void(const Message&)> fn;
        {
          std::lock_guard lk(hooksMu_);
          fn = dropped_;
        }
        if (fn) fn(*m);
      }
    }
  }
  Close();
}

void Session::OnDropped(std::function<void(const Message&)> fn) {
  std::lock_guard lk(hooksMu_);
  dropped_ = std::move(fn);
}

// Replaces any earlier hook; there is only one at a time.
void Session::OnRead(std::set<std::string> methods, std::function<bool(const Message&)> fn) {
  auto h = std::make_shared<earlyHook>();
  h->methods.insert(methods.begin(), methods.end());
  h->fn = std::move(fn);
  std::lock_guard lk(hooksMu_);
  early_ = std::move(h);
}

// Runs its body once; later calls, and calls from both the reader and the destructor, only return
// Ok. Waiters are swapped out under mu_ and then each marked closed and notified, so every pending
// Send wakes.
base::Status Session::Close() {
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard lk(Events.mu_);
      done_ = true;
      Events.ended_ = true;
    }
    Events.cv_.notify_all();
    (void)ws_->Close();
    std::map<int64_t, std::shared_ptr<waiter>> waiting;
    {
      std::lock_guard lk(mu_);
      waiting.swap(waiting_);
    }
    for (auto& [id, w] : waiting) {
      {
        std::lock_guard lk(w->mu);
        w->closed = true;
      }
      w->cv.notify_all();
    }
  });
  return base::Ok();
}

std::optional<Message> Session::NextEvent(const base::Context& ctx) {
  std::unique_lock lk(Events.mu_);
  if (!ctx.Wait(Events.cv_, lk, [&] { return !Events.q_.empty() || Events.ended_; })) return std::nullopt;
  // After Close, events still queued are not handed out.
  if (Events.ended_) return std::nullopt;
  Message m = std::move(Events.q_.front());
  Events.q_.pop_front();
  return m;
}

}  // namespace tessarydom
