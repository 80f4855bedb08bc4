#pragma once
// DevTools discovery and session: finds a browser's debugging socket on a
// remote-debugging port, opens it, sends commands and matches their replies,
// and queues the browser's events for one consumer.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "tessarydom/ws.h"

namespace tessarydom {

// What the browser reports at /json/version.
struct Version {
  std::string Browser;
  std::string WebSocketDebuggerURL;  // "webSocketDebuggerUrl"
};

// A parameter value already encoded as JSON (an array or an object), written
// as it is.
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};

// One parameter value of a command: a boolean, a 64-bit integer, a string or
// an encoded JSON value.
struct Param {
  std::variant<bool, int64_t, std::string, RawJSON> v;
  Param(bool b) : v(b) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Param(I n) : v(static_cast<int64_t>(n)) {}
  Param(const char* s) : v(std::string(s)) {}
  Param(char* s) : v(std::string(s)) {}
  Param(std::string s) : v(std::move(s)) {}
  Param(std::string_view s) : v(std::string(s)) {}
  Param(RawJSON j) : v(std::move(j)) {}
  // Kept from quietly becoming a boolean.
  template <class F>
    requires std::is_floating_point_v<F>
  Param(F) = delete;
  template <class T>
  Param(T*) = delete;
  Param(std::nullptr_t) = delete;
  bool operator==(const Param&) const = default;
};

// One DevTools request. Params are written in key order; an empty SessionID
// addresses the browser itself, a target's session id that page or frame.
struct Command {
  int64_t ID = 0;  // set by Send
  std::string Method;
  std::map<std::string, Param> Params;
  std::string SessionID;
};

// An error object in a reply.
struct cdpError {
  int64_t Code = 0;
  std::string Message;
  std::string Text() const;  // "cdp error %d: %s"
};

// One message from the browser: a reply when ID is not 0, an event when it is.
struct Message {
  int64_t ID = 0;
  std::string Method;
  std::string Params;  // raw JSON; empty when absent
  std::string Result;  // raw JSON; empty when absent
  std::optional<cdpError> Error;
  std::string SessionID;
};

// "the browser connection closed": a command still waiting when its session ends.
extern const base::Error ErrConnectionClosed;

// JSON forms, exposed for tests.
std::string encodeCommand(const Command& c);
base::Result<Message> decodeMessage(std::string_view text);
base::Result<Version> decodeVersion(std::string_view text);

// One open DevTools connection. Made only by Attach; shared by every thread
// that sends, and kept alive by them until the last lets go.
class Session {
 public:
  // The browser's events for the one consumer; at most kCapacity wait, and
  // further events are dropped. Never closed: what is queued stays readable.
  class EventQueue {
   public:
    static constexpr size_t kCapacity = 4096;
    std::optional<Message> TryPop();
    size_t Size() const;

   private:
    friend class Session;
    // Takes m only when there is room; a dropped event stays in m.
    bool push(Message& m);
    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    std::deque<Message> q_;
    bool ended_ = false;  // the session's done signal, seen by waiters
  };

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends a command and waits for its reply's raw "result" (possibly empty).
  // Fails with the browser's error object, the context's error, the write's
  // error, or ErrConnectionClosed. Safe from any thread.
  base::Result<std::string> Send(const base::Context& ctx, Command cmd);
  // Ends the session once: fires done, closes the socket and fails every
  // waiting command. Always succeeds; safe from any thread.
  base::Status Close();

  // Waits for the first of: an event, the end of ctx, the end of the session.
  // Gives the event, or nothing when ctx or the session ended.
  std::optional<Message> NextEvent(const base::Context& ctx);
  // The session has ended (done fired).
  bool Done() const { return done_.load(); }
  // The caller runs on the session's reader (in a hook). The reader must never
  // let go of the session's last owner: the session's end waits for its reader.
  bool OnReader() const { return reader_.get_id() == std::this_thread::get_id(); }

  EventQueue Events;

  // Called on the reader's thread with each event the full queue drops, so
  // the consumer can still settle what the event asked of it (a paused
  // request must not wait for good). Safe from any thread.
  void OnDropped(std::function<void(const Message&)> fn);
  // Called on the reader's thread with each event whose method is one of
  // methods, as soon as it is read and before it is queued, for what must not
  // wait for the consumer's loop (a paused request). An event for which fn
  // returns true is settled there and not queued. Replaces an earlier one;
  // safe from any thread.
  void OnRead(std::set<std::string> methods, std::function<bool(const Message&)> fn);

 private:
  friend base::Result<std::shared_ptr<Session>> Attach(const Version& v);
  struct waiter {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Message> reply;
    bool closed = false;
  };
  explicit Session(std::unique_ptr<wsConn> ws);
  void read();

  std::unique_ptr<wsConn> ws_;
  std::atomic<int64_t> nextID_{0};
  std::mutex mu_;  // guards waiting_
  std::map<int64_t, std::shared_ptr<waiter>> waiting_;
  std::mutex hooksMu_;  // guards dropped_ and early_
  std::function<void(const Message&)> dropped_;
  struct earlyHook {
    std::set<std::string, std::less<>> methods;
    std::function<bool(const Message&)> fn;
  };
  std::shared_ptr<const earlyHook> early_;
  std::once_flag closeOnce_;
  std::atomic<bool> done_{false};
  std::thread reader_;
};

// Asks 127.0.0.1:port for /json/version within 3 seconds.
base::Result<Version> Discover(const base::Context& ctx, int port);
// Opens the version's debugging socket (5-second handshake) and starts the
// session's reader. The socket must be on this machine.
base::Result<std::shared_ptr<Session>> Attach(const Version& v);

}  // namespace tessarydom
