// The cloud API client and the JSON of the records it carries.

#include "tessaryagent/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>

#include "base/text.h"

namespace tessaryagent {

int64_t UnixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
int64_t UnixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// ---- JSON of the records ----

void WriteJSON(base::json::Writer& w, const Event& e) {
  w.BeginObject()
      .Omit("id", e.ID)
      .Field("deviceId", e.DeviceID)
      .Omit("userId", e.UserID)
      .Field("site", e.Site)
      .Omit("url", e.URL)
      .Omit("title", e.Title)
      .Field("kind", e.Kind)
      .Field("verdict", e.Verdict)
      .Omit("reason", e.Reason)
      .Omit("detectors", e.Detectors)
      .Omit("severity", e.Severity)
      .Omit("bytes", e.Bytes)
      .Omit("files", e.Files)
      .Omit("text", e.Text)
      .Field("createdAt", e.CreatedAt)
      .Field("at", e.At)
      .Omit("policyVersion", e.PolicyVersion)
      .Omit("confidence", e.Confidence)
      .Omit("signals", e.Signals)
      .Omit("browser", e.Browser)
      .Omit("os", e.OS)
      .Omit("setting", e.Setting)
      .Omit("fileNames", e.FileNames)
      .Omit("shot", e.Shot)
      .Omit("sent", e.Sent)
      .EndObject();
}

void WriteJSON(base::json::Writer& w, const BrowserExtension& b) {
  w.BeginObject().Field("browser", b.Browser).Field("state", b.State).Omit("version", b.Version).EndObject();
}

void WriteJSON(base::json::Writer& w, const Device& d) {
  w.BeginObject()
      .Field("id", d.ID)
      .Omit("userId", d.UserID)
      .Omit("apiKeyId", d.APIKeyID)
      .Omit("label", d.Label)
      .Omit("os", d.OS)
      .Omit("browser", d.Browser)
      .Omit("agentVersion", d.AgentVersion)
      .Omit("policyVersion", d.PolicyVersion)
      .Omit("lastSeen", d.LastSeen)
      .Omit("updateNote", d.UpdateNote);
  if (!d.Extension.empty()) {
    w.Key("extension").BeginArray();
    for (const auto& b : d.Extension) WriteJSON(w, b);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJSON(base::json::Writer& w, const DeviceDirective& d) {
  w.BeginObject().Field("enforce", d.Enforce).Omit("update", d.Update).Omit("scan", d.Scan).EndObject();
}

void WriteJSON(base::json::Writer& w, const Message& m) {
  w.BeginObject()
      .Field("conversation_id", m.ConversationID)
      .Omit("key", m.Key)
      .Field("seq", m.Seq)
      .Field("site", m.Site)
      .Field("role", m.Role)
      .Omit("kind", m.Kind)
      .Field("text", m.Text)
      .Omit("detectors", m.Detectors)
      .Omit("verdict", m.Verdict)
      .Omit("shot", m.Shot)
      .Field("created_at", m.CreatedAt)
      .EndObject();
}

void WriteJSON(base::json::Writer& w, const SessionLine& l) {
  w.BeginObject()
      .Field("key", l.Key)
      .Field("role", l.Role)
      .Field("pos", l.Pos)
      .Omit("text", l.Text)
      .Omit("empty", l.Empty)
      .Omit("attach", l.Attach)
      .EndObject();
}

void WriteJSON(base::json::Writer& w, const Session& s) {
  w.BeginObject().Field("conversation_id", s.ConversationID).Omit("site", s.Site).Key("lines");
  if (s.Lines.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& l : s.Lines) WriteJSON(w, l);
    w.EndArray();
  }
  w.Omit("complete", s.Complete).Omit("at", s.At).EndObject();
}

void ReadJSON(base::json::Reader& r, Event& e) {
  r.Str("id", e.ID)
      .Str("deviceId", e.DeviceID)
      .Str("userId", e.UserID)
      .Str("site", e.Site)
      .Str("url", e.URL)
      .Str("title", e.Title)
      .Str("kind", e.Kind)
      .Str("verdict", e.Verdict)
      .Str("reason", e.Reason)
      .StrList("detectors", e.Detectors)
      .Str("severity", e.Severity)
      .Int("bytes", e.Bytes)
      .Int("files", e.Files)
      .Str("text", e.Text)
      .Int("createdAt", e.CreatedAt)
      .Int("at", e.At)
      .Str("policyVersion", e.PolicyVersion)
      .Int("confidence", e.Confidence)
      .StrList("signals", e.Signals)
      .Str("browser", e.Browser)
      .Str("os", e.OS)
      .Str("setting", e.Setting)
      .StrList("fileNames", e.FileNames)
      .Str("shot", e.Shot)
      .Str("sent", e.Sent);
}

void ReadJSON(base::json::Reader& r, BrowserExtension& b) {
  r.Str("browser", b.Browser).Str("state", b.State).Str("version", b.Version);
}

void ReadJSON(base::json::Reader& r, Device& d) {
  r.Str("id", d.ID)
      .Str("userId", d.UserID)
      .Str("apiKeyId", d.APIKeyID)
      .Str("label", d.Label)
      .Str("os", d.OS)
      .Str("browser", d.Browser)
      .Str("agentVersion", d.AgentVersion)
      .Str("policyVersion", d.PolicyVersion)
      .Int("lastSeen", d.LastSeen)
      .Str("updateNote", d.UpdateNote)
      .List("extension", d.Extension, [](base::json::Reader& sub, BrowserExtension& b) { ReadJSON(sub, b); });
}

void ReadJSON(base::json::Reader& r, DeviceDirective& d) {
  r.Bool("enforce", d.Enforce).Str("update", d.Update).Str("scan", d.Scan);
}

void ReadJSON(base::json::Reader& r, Message& m) {
  r.Str("conversation_id", m.ConversationID)
      .Str("key", m.Key)
      .Int("seq", m.Seq)
      .Str("site", m.Site)
      .Str("role", m.Role)
      .Str("kind", m.Kind)
      .Str("text", m.Text)
      .StrList("detectors", m.Detectors)
      .Str("verdict", m.Verdict)
      .Str("shot", m.Shot)
      .Int("created_at", m.CreatedAt);
}

void ReadJSON(base::json::Reader& r, SessionLine& l) {
  r.Str("key", l.Key).Str("role", l.Role).Int("pos", l.Pos).Str("text", l.Text).Bool("empty", l.Empty).Bool(
      "attach", l.Attach);
}

void ReadJSON(base::json::Reader& r, Session& s) {
  r.Str("conversation_id", s.ConversationID)
      .Str("site", s.Site)
      .List("lines", s.Lines, [](base::json::Reader& sub, SessionLine& l) { ReadJSON(sub, l); })
      .Bool("complete", s.Complete)
      .Int("at", s.At);
}

// ---- HTTP over libcurl ----

std::string HTTPResponse::Get(std::string_view name) const {
  for (const auto& [k, v] : Header)
    if (base::EqualFoldASCII(k, name)) return v;
  return "";
}

namespace {

const char* statusText(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

struct transfer {
  HTTPResponse resp;
  std::string reason;
  size_t maxBody = 0;
  bool truncated = false;
};

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<transfer*>(p);
  size_t len = size * n;
  size_t room = t->maxBody - std::min(t->maxBody, t->resp.Body.size());
  if (len > room) {
    // Past the limit the rest is not wanted: keep what fits and stop the transfer.
    t->resp.Body.append(data, room);
    t->truncated = true;
    return 0;
  }
  t->resp.Body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<transfer*>(p);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a 100 Continue, say) starts over.
    t->resp.Header.clear();
    t->reason.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) t->reason = std::string(base::TrimSpace(rest.substr(sp2 + 1)));
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->resp.Header.emplace_back(std::string(base::TrimSpace(line.substr(0, colon))),
                                std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return len;
}

void curlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string opName(const std::string& method) {
  if (method.empty()) return method;
  std::string op = method.substr(0, 1) + base::ToLowerASCII(method.substr(1));
  return op;
}

base::Result<HTTPResponse> curlDo(const base::Context& ctx, const HTTPRequest& req, size_t maxBody,
                                  base::Duration timeout) {
  curlInit();
  const std::string op = opName(req.Method) + " " + base::Quote(req.URL) + ": ";
  if (ctx.Done()) return base::Fail(op + ctx.Err().What());

  auto start = base::Clock::now();
  auto deadline = start + timeout;
  bool ctxBinds = false;
  if (auto d = ctx.Deadline(); d && *d <= deadline) {
    deadline = *d;
    ctxBinds = true;
  }

  CURL* h = curl_easy_init();
  CURLM* m = curl_multi_init();
  if (!h || !m) {
    if (h) curl_easy_cleanup(h);
    if (m) curl_multi_cleanup(m);
    return base::Fail(op + "the HTTP library could not be started");
  }
  transfer t;
  t.maxBody = maxBody;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.Header) {
    // libcurl drops a header given as "Name:"; "Name;" sends it empty.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - start).count();
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
  if (req.Method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    if (req.HasBody || req.Method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
    }
  }
  curl_multi_add_handle(m, h);

  CURLcode result = CURLE_OK;
  bool done = false;
  {
    // Cancellation wakes the poll at once rather than at its next timeout.
    auto reg = ctx.OnCancel([m] { curl_multi_wakeup(m); });
    while (!done) {
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done || running == 0) break;
      if (ctx.Done()) break;
      curl_multi_poll(m, nullptr, 0, 200, nullptr);
    }
  }
  bool cancelled = !done && ctx.Done();
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_multi_remove_handle(m, h);
  curl_easy_cleanup(h);
  curl_multi_cleanup(m);
  curl_slist_free_all(headers);

  if (cancelled) return base::Fail(op + ctx.Err().What());
  if (result == CURLE_WRITE_ERROR && t.truncated) result = CURLE_OK;
  if (result == CURLE_OPERATION_TIMEDOUT) {
    if (ctxBinds) return base::Fail(op + base::ErrDeadlineExceeded.What());
    return base::Fail(op + "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  }
  if (result != CURLE_OK) {
    std::string why = errbuf[0] ? std::string(base::TrimSpace(errbuf)) : curl_easy_strerror(result);
    return base::Fail(op + why);
  }
  t.resp.StatusCode = static_cast<int>(code);
  std::string reason = t.reason.empty() ? statusText(t.resp.StatusCode) : t.reason;
  t.resp.Status = std::to_string(code) + (reason.empty() ? "" : " " + reason);
  return std::move(t.resp);
}

bool badHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The key may travel in clear text only to this machine.
bool isLoopbackHost(std::string host) {
  host = base::ToLowerASCII(host);
  if (host == "localhost" || host == "::1") return true;
  if (host.starts_with("127.")) {
    int dots = 0;
    for (char c : host) {
      if (c == '.') dots++;
      else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
  }
  return false;
}

// The scheme and host of an absolute URL ("" when it has none).
void splitURL(std::string_view url, std::string& scheme, std::string& host) {
  scheme.clear();
  host.clear();
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return;
  scheme = base::ToLowerASCII(url.substr(0, sep));
  auto rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    host = std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    return;
  }
  host = std::string(rest.substr(0, rest.find(':')));
}

}  // namespace

HTTPDo CurlTransport(base::Duration timeout) {
  return [timeout](const base::Context& ctx, const HTTPRequest& req, size_t maxBody) {
    return curlDo(ctx, req, maxBody, timeout);
  };
}

namespace {

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the form HTTP dates are sent in.
std::optional<std::chrono::system_clock::time_point> httpDate(std::string_view v) {
  std::string s(base::TrimSpace(v));
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  time_t t = timegm(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace

base::Duration RetryAfter(const HTTPResponse& resp) {
  const std::string header = resp.Get("Retry-After");
  auto v = base::TrimSpace(header);
  if (v.empty()) return {};
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Counted without overflow: anything past the bound is the bound.
    int64_t secs = 0;
    const int64_t most = std::chrono::duration_cast<std::chrono::seconds>(kMaxRetryAfterRead).count();
    for (char c : v) {
      secs = secs * 10 + (c - '0');
      if (secs >= most) return kMaxRetryAfterRead;
    }
    return std::chrono::seconds(secs);
  }
  auto at = httpDate(v);
  if (!at) return {};
  // Against the answer's own clock when it gave one, so a skewed local clock does not matter.
  auto ref = httpDate(resp.Get("Date")).value_or(std::chrono::system_clock::now());
  if (*at <= ref) return {};
  return std::min<base::Duration>(std::chrono::duration_cast<base::Duration>(*at - ref), kMaxRetryAfterRead);
}

base::Error StatusError(std::string_view action, const HTTPResponse& resp) {
  std::string a(action);
  if (resp.StatusCode == 401 || resp.StatusCode == 403)
    return base::Error("could not " + a + ": this agent's API key was refused, so it needs pairing again");
  if (resp.StatusCode == 429) return base::Error("could not " + a + ": the API asked this agent to slow down");
  std::string_view body(resp.Body);
  body = base::TrimSpace(body.substr(0, std::min(body.size(), kMaxQuotedBytes)));
  if (!body.empty())
    return base::Error("could not " + a + ": the API answered " + base::LogSafe(resp.Status) + " (" +
                       base::LogSafe(body) + ")");
  return base::Error("could not " + a + ": the API answered " + resp.Status);
}

// ---- the client ----

namespace {

constexpr const char* kActPolicy = "fetch the Tessary AI policy";
constexpr const char* kActEvents = "post Tessary AI events";
constexpr const char* kActDevice = "register this device";
constexpr const char* kActMessages = "send the transcript";
constexpr const char* kActScan = "report a footprint scan";

bool ok2xx(int code) { return code >= 200 && code <= 299; }

// Parses an answer body as one JSON object.
base::Result<base::json::Value> parseObject(std::string_view body) {
  auto v = base::json::Parse(body);
  if (!v) return std::unexpected(v.error());
  if (!v->IsObject() && !v->IsNull()) return base::Fail("the answer is not a JSON object");
  return v;
}

}  // namespace

std::string HTTPClient::reportVersion() const {
  if (AgentVersionFunc) {
    if (auto v = AgentVersionFunc(); !v.empty()) return v;
  }
  return AgentVersion;
}

base::Result<HTTPRequest> HTTPClient::newRequest(const char* method, std::string_view path, std::string body,
                                                 bool hasBody) const {
  std::string base = BaseURL;
  if (!base.empty() && base.back() == '/') base.pop_back();
  std::string scheme, host;
  splitURL(base, scheme, host);
  if (scheme != "https" && !(scheme == "http" && isLoopbackHost(host)))
    return base::Fail("the cloud API address " + base::Quote(BaseURL) +
                      " is not https, and this agent sends its API key only over https or to this machine");
  HTTPRequest req;
  req.Method = method;
  req.URL = base + std::string(path);
  req.Header.emplace_back("X-API-Key", APIKey);
  req.Header.emplace_back("Accept", "application/json");
  if (hasBody) req.Header.emplace_back("Content-Type", "application/json");
  if (!UserAgent.empty()) req.Header.emplace_back("User-Agent", UserAgent);
  req.Body = std::move(body);
  req.HasBody = hasBody;
  return req;
}

// A line break in a value would let it write headers (or a request) of its own.
static base::Status checkHeaders(const HTTPRequest& req) {
  for (const auto& [k, v] : req.Header) {
    if (badHeaderValue(v))
      return base::Fail("the " + k + " header value holds a line break or a NUL byte, so the request was not sent");
  }
  return base::Ok();
}

base::Result<HTTPResponse> HTTPClient::send(const base::Context& ctx, const HTTPRequest& req) const {
  if (HTTP) return HTTP(ctx, req, kMaxAnswerBytes);
  return curlDo(ctx, req, kMaxAnswerBytes, kClientTimeout);
}

base::Result<PolicyDoc> HTTPClient::TessaryPolicy(const base::Context& ctx, const std::string& version) {
  return TessaryPolicyPaced(ctx, version, nullptr);
}

base::Result<PolicyDoc> HTTPClient::TessaryPolicyPaced(const base::Context& ctx, const std::string& version,
                                                       CallFailure* why) {
  if (why) *why = {};
  auto req = newRequest("GET", "/api/v1/tessary/policy", "", false);
  if (!req) return std::unexpected(req.error());
  if (!DeviceID.empty()) {
    req->Header.emplace_back("X-Quorvel-Device", DeviceID);
    if (auto v = reportVersion(); !v.empty()) req->Header.emplace_back("X-Quorvel-Agent", v);
  }
  if (!version.empty()) {
    req->Header.emplace_back("If-None-Match", "\"" + version + "\"");
    req->Header.emplace_back("X-Quorvel-Policy", version);
  }
  if (auto s = checkHeaders(*req); !s) return std::unexpected(s.error());
  auto resp = send(ctx, *req);
  if (!resp) return base::Wrap("the Tessary AI policy could not be fetched", resp.error());
  if (why) {
    // Filled for every answer; the caller reads it only when the fetch fails.
    why->Status = resp->StatusCode;
    if (resp->StatusCode == 429 || resp->StatusCode == 503) why->RetryAfter = RetryAfter(*resp);
  }
  if (resp->StatusCode != 200 && resp->StatusCode != 304) return base::Fail(StatusError(kActPolicy, *resp));

  PolicyDoc doc;
  doc.User = std::string(base::TrimSpace(resp->Get("X-Quorvel-User")));
  for (const auto& part : base::Split(resp->Get("X-Quorvel-Groups"), ",")) {
    auto g = base::TrimSpace(part);
    if (!g.empty()) doc.Groups.emplace_back(g);
  }
  doc.Update = std::string(base::TrimSpace(resp->Get("X-Quorvel-Update")));
  doc.Scan = std::string(base::TrimSpace(resp->Get("X-Quorvel-Scan")));
  doc.Restart = std::string(base::TrimSpace(resp->Get("X-Quorvel-Restart")));
  doc.Connect = std::string(base::TrimSpace(resp->Get("X-Quorvel-Connect")));
  if (resp->StatusCode == 304) {
    doc.NotModified = true;
    doc.Version = version;
    return doc;
  }
  auto v = parseObject(resp->Body);
  if (!v) return base::Wrap("the Tessary AI policy response could not be read", v.error());
  base::json::Reader r(*v);
  r.Str("version", doc.Version);
  if (!r.ok()) return base::Wrap("the Tessary AI policy response could not be read", r.err());
  if (doc.Version.size() > kMaxPolicyVersion)
    return base::Wrap("the Tessary AI policy response could not be read",
                      base::Error(fmt::format("its policy version is {} bytes long, and this agent keeps at most {}",
                                              doc.Version.size(), kMaxPolicyVersion)));
  if (badHeaderValue(doc.Version))
    return base::Wrap("the Tessary AI policy response could not be read",
                      base::Error("its policy version holds a line break or a NUL byte, so it could not be sent back"));
  const base::json::Value* pol = v->Find("policy");
  if (!pol) return base::Fail("the Tessary AI policy response carried no policy document");
  doc.Body = base::json::Write(*pol);
  return doc;
}

base::Result<int> HTTPClient::SendEvents(const base::Context& ctx, const std::vector<Event>& events,
                                         uint64_t dropped) {
  if (events.empty()) return 0;
  base::json::Writer w;
  w.BeginObject().Key("events").BeginArray();
  for (const auto& e : events) WriteJSON(w, e);
  w.EndArray().Omit("dropped", dropped).EndObject();
  auto req = newRequest("POST", "/api/v1/tessary/events", w.take(), true);
  if (!req) return std::unexpected(req.error());
  if (auto s = checkHeaders(*req); !s) return std::unexpected(s.error());
  auto resp = send(ctx, *req);
  if (!resp) return base::Wrap("the Tessary AI events could not be posted", resp.error());
  if (!ok2xx(resp->StatusCode)) return base::Fail(StatusError(kActEvents, *resp));
  int stored = 0;
  if (auto v = parseObject(resp->Body); v) {
    int64_t n = 0;
    base::json::Reader r(*v);
    r.Int("stored", n);
    if (r.ok() && n >= 0 && n <= INT32_MAX) stored = static_cast<int>(n);
  }
  return stored;
}

base::Result<DeviceDirective> HTTPClient::SendDevice(const base::Context& ctx, const Device& d) {
  auto req = newRequest("POST", "/api/v1/tessary/devices", ToJSON(d), true);
  if (!req) return std::unexpected(req.error());
  if (auto s = checkHeaders(*req); !s) return std::unexpected(s.error());
  auto resp = send(ctx, *req);
  if (!resp) return base::Wrap("this device could not be registered", resp.error());
  if (!ok2xx(resp->StatusCode)) return base::Fail(StatusError(kActDevice, *resp));
  // An answer that cannot be read says nothing about enforcement; taking it as
  // "enforce false" would switch enforcement off.
  auto v = parseObject(resp->Body);
  if (v && !v->IsObject()) v = base::Fail("the answer is not a JSON object");
  if (!v) return base::Wrap("the answer to this device's registration could not be read", v.error());
  DeviceDirective dir;
  base::json::Reader r(*v);
  ReadJSON(r, dir);
  if (!r.ok()) return base::Wrap("the answer to this device's registration could not be read", r.err());
  return dir;
}

base::Status HTTPClient::SendMessages(const base::Context& ctx, const std::string& deviceID,
                                      const std::vector<Message>& messages, const std::vector<Session>& sessions) {
  return SendMessagesPaced(ctx, deviceID, messages, sessions, nullptr);
}

base::Status HTTPClient::SendMessagesPaced(const base::Context& ctx, const std::string& deviceID,
                                           const std::vector<Message>& messages, const std::vector<Session>& sessions,
                                           CallFailure* why) {
  if (why) *why = {};
  if (messages.empty() && sessions.empty()) return base::Ok();
  base::json::Writer w;
  w.BeginObject().Field("device_id", deviceID).Key("messages");
  if (messages.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& m : messages) WriteJSON(w, m);
    w.EndArray();
  }
  if (!sessions.empty()) {
    w.Key("sessions").BeginArray();
    for (const auto& s : sessions) WriteJSON(w, s);
    w.EndArray();
  }
  w.EndObject();
  auto req = newRequest("POST", "/api/v1/tessary/messages", w.take(), true);
  if (!req) return std::unexpected(req.error());
  if (auto s = checkHeaders(*req); !s) return std::unexpected(s.error());
  auto resp = send(ctx, *req);
  if (!resp) return base::Wrap("the transcript could not be sent", resp.error());
  if (why) {
    why->Status = resp->StatusCode;
    if (resp->StatusCode == 429 || resp->StatusCode == 503) why->RetryAfter = RetryAfter(*resp);
  }
  if (!ok2xx(resp->StatusCode)) return base::Fail(StatusError(kActMessages, *resp));
  return base::Ok();
}

base::Result<std::string> HTTPClient::SendScan(const base::Context& ctx, std::string_view body) {
  return SendScanPaced(ctx, body, nullptr);
}

base::Result<std::string> HTTPClient::SendScanPaced(const base::Context& ctx, std::string_view body,
                                                    CallFailure* why) {
  if (why) *why = {};
  auto req = newRequest("POST", "/api/v1/tessary/scan", std::string(body), true);
  if (!req) return std::unexpected(req.error());
  if (!DeviceID.empty()) req->Header.emplace_back("X-Quorvel-Device", DeviceID);
  if (auto s = checkHeaders(*req); !s) return std::unexpected(s.error());
  auto resp = send(ctx, *req);
  if (!resp) return std::unexpected(resp.error());
  if (why) {
    why->Status = resp->StatusCode;
    if (resp->StatusCode == 429 || resp->StatusCode == 503) why->RetryAfter = RetryAfter(*resp);
  }
  if (!ok2xx(resp->StatusCode)) return base::Fail(StatusError(kActScan, *resp));
  std::string scan;
  if (auto v = parseObject(resp->Body); v) {
    base::json::Reader r(*v);
    std::string s;
    r.Str("scan", s);
    if (r.ok()) scan = std::string(base::TrimSpace(s));
  }
  return scan;
}

}  // namespace tessaryagent
