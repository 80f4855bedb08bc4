#pragma once
// The cloud API as the agent core sees it (Client), its HTTPS form
// (HTTPClient), and the records that travel on it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tessaryagent {

// Wall-clock time: events and reports carry Unix seconds and milliseconds.
using Time = std::chrono::system_clock::time_point;
using Clock = std::function<Time()>;

int64_t UnixSeconds(Time t);
int64_t UnixMillis(Time t);

// One recorded outcome as posted to the cloud API.
struct Event {
  std::string ID{};
  std::string DeviceID{};
  std::string UserID{};
  std::string Site{};
  std::string URL{};
  std::string Title{};
  std::string Kind{};
  std::string Verdict{};
  std::string Reason{};
  std::vector<std::string> Detectors{};
  std::string Severity{};
  int64_t Bytes = 0;
  int Files = 0;
  std::string Text{};
  int64_t CreatedAt = 0;  // Unix seconds
  int64_t At = 0;         // the same time, Unix milliseconds
  std::string PolicyVersion{};
  int Confidence = 0;
  std::vector<std::string> Signals{};
  std::string Browser{};
  std::string OS{};
  std::string Setting{};
  std::vector<std::string> FileNames{};
  std::string Shot{};
  std::string Sent{};
};

// The health of the browser extension in one browser.
struct BrowserExtension {
  std::string Browser{};
  std::string State{};
  std::string Version{};
};

// The heartbeat's report.
struct Device {
  std::string ID{};
  std::string UserID{};
  std::string APIKeyID{};
  std::string Label{};
  std::string OS{};
  std::string Browser{};
  std::string AgentVersion{};
  std::string PolicyVersion{};
  int64_t LastSeen = 0;  // Unix seconds
  std::string UpdateNote{};
  std::vector<BrowserExtension> Extension{};
};

// The heartbeat's answer.
struct DeviceDirective {
  bool Enforce = false;
  std::string Update{};
  std::string Scan{};
};

// One transcript line.
struct Message {
  std::string ConversationID{};
  std::string Key{};
  int64_t Seq = 0;
  int Pos = 0;  // the page's 1-based place of the line; never sent, only feeds Seq
  std::string Site{};
  std::string Role{};
  std::string Kind{};
  std::string Text{};
  std::vector<std::string> Detectors{};
  std::string Verdict{};
  std::string Shot{};
  int64_t CreatedAt = 0;  // Unix milliseconds
};

// One line of a conversation claim.
struct SessionLine {
  std::string Key{};
  std::string Role{};
  int Pos = 0;
  std::string Text{};
  bool Empty = false;
  bool Attach = false;
};

// A claim on a whole thread as the page shows it.
struct Session {
  std::string ConversationID{};
  std::string Site{};
  std::vector<SessionLine> Lines{};
  bool Complete = false;
  int64_t At = 0;  // Unix milliseconds
};

// The result of a policy fetch.
struct PolicyDoc {
  std::string Version{};
  std::string Body{};  // raw JSON of the policy document; empty when unchanged
  bool NotModified = false;
  std::string User{};
  std::vector<std::string> Groups{};
  std::string Scan{};
  std::string Update{};
  std::string Restart{};
  std::string Connect{};
};

// What the answer to a failed call said, for pacing what follows: its kind is
// the status, not the error's text (which may carry timings or the answer's
// body, and changes from one failure to the next).
struct CallFailure {
  int Status = 0;               // the answer's status; 0 when no answer came
  base::Duration RetryAfter{};  // the wait a 429 or 503 asked for (Retry-After); zero when none
};

// JSON of the records, members in declaration order with their omit rules.
void WriteJSON(base::json::Writer& w, const Event& e);
void WriteJSON(base::json::Writer& w, const BrowserExtension& b);
void WriteJSON(base::json::Writer& w, const Device& d);
void WriteJSON(base::json::Writer& w, const DeviceDirective& d);
void WriteJSON(base::json::Writer& w, const Message& m);
void WriteJSON(base::json::Writer& w, const SessionLine& l);
void WriteJSON(base::json::Writer& w, const Session& s);
template <class T>
std::string ToJSON(const T& v) {
  base::json::Writer w;
  WriteJSON(w, v);
  return w.take();
}
// Reading with the usual rules (names case-insensitive, the last repeat wins,
// unknown members ignored); a type error is left in the reader (ok(), err()).
void ReadJSON(base::json::Reader& r, Event& e);
void ReadJSON(base::json::Reader& r, BrowserExtension& b);
void ReadJSON(base::json::Reader& r, Device& d);
void ReadJSON(base::json::Reader& r, DeviceDirective& d);
void ReadJSON(base::json::Reader& r, Message& m);
void ReadJSON(base::json::Reader& r, SessionLine& l);
void ReadJSON(base::json::Reader& r, Session& s);

// The cloud API as the agent core uses it. Implementations are called from
// several threads at once.
class Client {
 public:
  virtual ~Client() = default;
  virtual base::Result<DeviceDirective> SendDevice(const base::Context& ctx, const Device& d) = 0;
  // Gives the number of events the API stored.
  virtual base::Result<int> SendEvents(const base::Context& ctx, const std::vector<Event>& events,
                                       uint64_t dropped) = 0;
  virtual base::Status SendMessages(const base::Context& ctx, const std::string& deviceID,
                                    const std::vector<Message>& messages,
                                    const std::vector<Session>& sessions) = 0;
  // The same call, also telling on a failure what the answer was (why may be
  // null). A client that cannot tell leaves why as it is.
  virtual base::Status SendMessagesPaced(const base::Context& ctx, const std::string& deviceID,
                                         const std::vector<Message>& messages, const std::vector<Session>& sessions,
                                         CallFailure* why) {
    (void)why;
    return SendMessages(ctx, deviceID, messages, sessions);
  }
  // Gives the scan request the answer carries (trimmed; empty when none).
  virtual base::Result<std::string> SendScan(const base::Context& ctx, std::string_view body) = 0;
  // The same call, also telling on a failure what the answer was (why may be
  // null). A client that cannot tell leaves why as it is.
  virtual base::Result<std::string> SendScanPaced(const base::Context& ctx, std::string_view body,
                                                  CallFailure* why) {
    (void)why;
    return SendScan(ctx, body);
  }
  virtual base::Result<PolicyDoc> TessaryPolicy(const base::Context& ctx, const std::string& version) = 0;
  // The same fetch, also telling on a failure what the answer said about asking
  // again (why may be null). A client that cannot tell leaves why as it is.
  virtual base::Result<PolicyDoc> TessaryPolicyPaced(const base::Context& ctx, const std::string& version,
                                                     CallFailure* why) {
    (void)why;
    return TessaryPolicy(ctx, version);
  }
};

// One HTTP exchange, as HTTPClient hands it to its transport.
struct HTTPRequest {
  std::string Method{};  // "GET" or "POST"
  std::string URL{};
  std::vector<std::pair<std::string, std::string>> Header{};
  std::string Body{};
  bool HasBody = false;
};

struct HTTPResponse {
  int StatusCode = 0;
  std::string Status{};  // "500 Internal Server Error"
  std::vector<std::pair<std::string, std::string>> Header{};
  std::string Body{};  // at most the limit the caller asked for
  // The first value of a header (names compared case-insensitively), "" when absent.
  std::string Get(std::string_view name) const;
};

// Carries one request out and reads at most maxBody bytes of the answer.
// Redirects are not followed; the context's deadline and cancellation apply.
using HTTPDo = std::function<base::Result<HTTPResponse>(const base::Context& ctx, const HTTPRequest& req,
                                                        size_t maxBody)>;

// The libcurl transport: the system's trust store, no redirects, at most
// timeout per call (on top of the context's deadline).
HTTPDo CurlTransport(base::Duration timeout);

inline constexpr base::Duration kClientTimeout = std::chrono::seconds(30);
inline constexpr size_t kMaxAnswerBytes = 4 << 20;
inline constexpr size_t kMaxQuotedBytes = 512;
// The longest policy version kept. The version goes back in two headers of
// every later fetch and rides in every event, so one that is too long (or
// that a header cannot carry) makes the answer unreadable.
inline constexpr size_t kMaxPolicyVersion = 256;

// The cloud API over HTTPS. Holds nothing mutable after it is filled in, so it
// may be shared between threads.
class HTTPClient : public Client {
 public:
  std::string BaseURL{};  // https, or any scheme on a loopback host
  std::string APIKey{};
  std::string UserAgent{};
  std::string DeviceID{};
  std::string AgentVersion{};
  std::function<std::string()> AgentVersionFunc{};
  HTTPDo HTTP{};  // empty: libcurl with a 30-second limit per call

  base::Result<DeviceDirective> SendDevice(const base::Context& ctx, const Device& d) override;
  base::Result<int> SendEvents(const base::Context& ctx, const std::vector<Event>& events,
                               uint64_t dropped) override;
  base::Status SendMessages(const base::Context& ctx, const std::string& deviceID,
                            const std::vector<Message>& messages, const std::vector<Session>& sessions) override;
  base::Status SendMessagesPaced(const base::Context& ctx, const std::string& deviceID,
                                 const std::vector<Message>& messages, const std::vector<Session>& sessions,
                                 CallFailure* why) override;
  base::Result<std::string> SendScan(const base::Context& ctx, std::string_view body) override;
  base::Result<std::string> SendScanPaced(const base::Context& ctx, std::string_view body, CallFailure* why) override;
  base::Result<PolicyDoc> TessaryPolicy(const base::Context& ctx, const std::string& version) override;
  base::Result<PolicyDoc> TessaryPolicyPaced(const base::Context& ctx, const std::string& version,
                                             CallFailure* why) override;

 private:
  std::string reportVersion() const;
  base::Result<HTTPRequest> newRequest(const char* method, std::string_view path, std::string body,
                                       bool hasBody) const;
  base::Result<HTTPResponse> send(const base::Context& ctx, const HTTPRequest& req) const;
};

// How long an answer's Retry-After asks the caller to wait: delta seconds, or
// an HTTP date taken against the answer's own Date (the system clock when it
// has none). Zero when absent, unreadable or past; at most kMaxRetryAfterRead.
base::Duration RetryAfter(const HTTPResponse& resp);
inline constexpr base::Duration kMaxRetryAfterRead = std::chrono::hours(24);

// The error for an answer with an unexpected status.
base::Error StatusError(std::string_view action, const HTTPResponse& resp);

}  // namespace tessaryagent
