#include "tessaryagent/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "tessaryagent/fakecloud.h"

// The fake cloud API runs on cpp-httplib, an uninstrumented shared library:
// ThreadSanitizer sees its threads but not all of their synchronisation. Only
// reports from inside it are excused; every frame of ours is still checked.
extern "C" const char* __tsan_default_suppressions() {
  // ThreadSanitizer reads this string at start-up as newline-separated suppression rules; both
  // rules are scoped to the named library, so races whose frames are all in the test's own code
  // are still reported.
  return "called_from_lib:libcpp-httplib.so\nrace:libcpp-httplib.so\n";
}

namespace tessaryagent {
namespace {

using testing::Answer;
using testing::FakeCloud;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// These must match the paths HTTPClient appends to BaseURL; the fake files recorded requests and
// scripted answers under exactly these strings.
constexpr const char* kPolicy = "/api/v1/tessary/policy";
constexpr const char* kEvents = "/api/v1/tessary/events";
constexpr const char* kDevices = "/api/v1/tessary/devices";
constexpr const char* kMessages = "/api/v1/tessary/messages";
constexpr const char* kScan = "/api/v1/tessary/scan";

class ClientTest : public ::testing::Test {
 protected:
  // HTTP is left empty, so the calls go through the real libcurl transport to the fake's address;
  // tests that change a field do so on their own copy.
  HTTPClient client() {
    HTTPClient c;
    c.BaseURL = cloud.URL();
    c.APIKey = "key-1";
    c.UserAgent = "quorvel-browser/1.2.3";
    c.DeviceID = "dev-1";
    c.AgentVersion = "1.2.3";
    return c;
  }
  base::Context ctx = base::Context::Background();
  FakeCloud cloud;
};

TEST_F(ClientTest, PolicyRequestHeaders) {
  struct Case {
    const char* name;
    std::string base;  // appended to the cloud's address
    std::string device;
    std::function<std::string()> versionFunc;
    std::string held;
    // An empty value asserts the header is absent, so one map can check both the headers that must
    // be sent and those that must not.
    std::map<std::string, std::string> want;  // "" means absent
  };
  std::vector<Case> cases = {
      {"no version held",
       "",
       "dev-1",
       nullptr,
       "",
       {{"X-API-Key", "key-1"},
        {"Accept", "application/json"},
        {"User-Agent", "quorvel-browser/1.2.3"},
        {"X-Quorvel-Device", "dev-1"},
        {"X-Quorvel-Agent", "1.2.3"},
        {"If-None-Match", ""},
        {"X-Quorvel-Policy", ""},
        {"Content-Type", ""}}},
      {"version held, trailing slash, version func",
       "/",
       "dev-1",
       [] { return std::string("2.0.0"); },
       "v7",
       {{"X-Quorvel-Agent", "2.0.0"}, {"If-None-Match", "\"v7\""}, {"X-Quorvel-Policy", "v7"}}},
      {"empty version func falls back", "", "dev-1", [] { return std::string(); }, "", {{"X-Quorvel-Agent", "1.2.3"}}},
      {"no device id: neither device header", "", "", nullptr, "", {{"X-Quorvel-Device", ""}, {"X-Quorvel-Agent", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Re-scripted each round so the fetch succeeds and the case's headers can be inspected on a
    // recorded request.
    cloud.Script(kPolicy, Answer{200, {}, R"({"version":"v7","policy":{}})"});
    auto cl = client();
    cl.BaseURL += c.base;
    cl.DeviceID = c.device;
    // nullptr and a function returning "" are separate cases: both must fall back to AgentVersion
    // ("1.2.3"), while "2.0.0" from a non-empty function replaces it.
    cl.AgentVersionFunc = c.versionFunc;
    size_t before = cloud.Count(kPolicy);
    auto doc = cl.TessaryPolicy(ctx, c.held);
    ASSERT_TRUE(doc) << doc.error().What();
    auto reqs = cloud.Requests(kPolicy);
    ASSERT_EQ(reqs.size(), before + 1) << "the path has a single slash";
    const auto& r = reqs.back();
    EXPECT_EQ(r.method, "GET");
    for (const auto& [k, v] : c.want) {
      if (v.empty()) {
        EXPECT_FALSE(r.Has(k)) << k;
      } else {
        EXPECT_EQ(r.Header(k), v) << k;
      }
    }
  }
}

TEST_F(ClientTest, PolicyAnswers) {
  auto cl = client();
  // 304: the version asked with, identity and directives from the headers.
  cloud.Script(kPolicy, Answer{304,
                               {{"X-Quorvel-User", "  ann  "},
                                {"X-Quorvel-Groups", " a , , b "},
                                {"X-Quorvel-Update", " 2.0.0 "},
                                {"X-Quorvel-Scan", "scan-1"},
                                {"X-Quorvel-Restart", "now"},
                                {"X-Quorvel-Connect", "chrome"}},
                               ""});
  // On a 304 the held version "v1" comes back as Version with an empty Body. Headers are trimmed,
  // and Groups drops empty items: " a , , b " splits into "a", "", "b" and leaves {"a","b"}.
  auto doc = cl.TessaryPolicy(ctx, "v1");
  ASSERT_TRUE(doc) << doc.error().What();
  EXPECT_TRUE(doc->NotModified);
  EXPECT_EQ(doc->Version, "v1");
  EXPECT_TRUE(doc->Body.empty());
  EXPECT_EQ(doc->User, "ann");
  EXPECT_EQ(doc->Groups, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(doc->Update, "2.0.0");
  EXPECT_EQ(doc->Scan, "scan-1");
  EXPECT_EQ(doc->Restart, "now");
  EXPECT_EQ(doc->Connect, "chrome");

  // 200: version and the raw document; headers read the same way.
  cloud.Script(kPolicy, Answer{200, {{"X-Quorvel-Update", "3.0.0"}}, R"({"VERSION":"v2","policy":{"mode":"enforce"}})"});
  // A member named "VERSION" still fills Version, so names are matched case-insensitively. Body is
  // the policy member's raw text, and User and Groups are empty because this answer lacks those
  // headers; nothing carries over from the 304.
  doc = cl.TessaryPolicy(ctx, "v1");
  ASSERT_TRUE(doc) << doc.error().What();
  EXPECT_FALSE(doc->NotModified);
  EXPECT_EQ(doc->Version, "v2");
  EXPECT_EQ(doc->Body, R"({"mode":"enforce"})");
  EXPECT_EQ(doc->Update, "3.0.0");
  EXPECT_EQ(doc->User, "");
  EXPECT_TRUE(doc->Groups.empty());
}

TEST_F(ClientTest, ErrorSentences) {
  struct Case {
    const char* name;
    const char* path;
    Answer answer;
    std::function<base::Error(HTTPClient&)> call;
    std::string want;
    bool prefix = false;
  };
  // Each lambda takes error() of a result that every case here expects to fail.
  auto policy = [this](HTTPClient& c) { return c.TessaryPolicy(ctx, "").error(); };
  auto events = [this](HTTPClient& c) { return c.SendEvents(ctx, {Event{}}, 0).error(); };
  auto device = [this](HTTPClient& c) { return c.SendDevice(ctx, Device{}).error(); };
  auto messages = [this](HTTPClient& c) { return c.SendMessages(ctx, "d", {Message{}}, {}).error(); };
  auto scan = [this](HTTPClient& c) { return c.SendScan(ctx, "{}").error(); };
  // A 600-byte body is quoted only up to kMaxQuotedBytes (512), which shows the quote is cut
  // rather than the body dropped.
  std::string long600(600, 'x');
  std::vector<Case> cases = {
      {"401 events", kEvents, {401, {}, "no"}, events,
       "could not post Tessary AI events: this agent's API key was refused, so it needs pairing again"},
      {"403 policy", kPolicy, {403, {}, ""}, policy,
       "could not fetch the Tessary AI policy: this agent's API key was refused, so it needs pairing again"},
      {"429 scan", kScan, {429, {}, ""}, scan, "could not report a footprint scan: the API asked this agent to slow down"},
      {"500 empty body device", kDevices, {500, {}, ""}, device,
       "could not register this device: the API answered 500 Internal Server Error"},
      {"500 with body messages", kMessages, {500, {}, "  it broke\n"}, messages,
       "could not send the transcript: the API answered 500 Internal Server Error (it broke)"},
      {"long body quoted to 512 bytes", kEvents, {502, {}, long600}, events,
       "could not post Tessary AI events: the API answered 502 Bad Gateway (" + long600.substr(0, 512) + ")"},
      {"201 is not a policy answer", kPolicy, {201, {}, ""}, policy,
       "could not fetch the Tessary AI policy: the API answered 201 Created"},
      {"redirect not followed", kPolicy, {302, {{"Location", "/elsewhere"}}, ""}, policy,
       "could not fetch the Tessary AI policy: the API answered 302 Found"},
      {"policy without a document", kPolicy, {200, {}, R"({"version":"v1"})"}, policy,
       "the Tessary AI policy response carried no policy document"},
      {"policy unreadable", kPolicy, {200, {}, "{nope"}, policy, "the Tessary AI policy response could not be read: ",
       true},
      {"policy version of the wrong type", kPolicy, {200, {}, R"({"version":7,"policy":{}})"}, policy,
       "the Tessary AI policy response could not be read: ", true},
      {"policy version too long to send back", kPolicy,
       {200, {}, R"({"version":")" + std::string(kMaxPolicyVersion + 1, 'v') + R"(","policy":{}})"}, policy,
       "the Tessary AI policy response could not be read: its policy version is 257 bytes long, and this agent "
       "keeps at most 256"},
      {"policy version with a line break", kPolicy, {200, {}, R"({"version":"v1\r\nX-Evil: 1","policy":{}})"}, policy,
       "the Tessary AI policy response could not be read: its policy version holds a line break or a NUL byte, so it "
       "could not be sent back"},
      {"device answer unreadable", kDevices, {200, {}, "<html>"}, device,
       "the answer to this device's registration could not be read: ", true},
      {"device answer empty", kDevices, {204, {}, ""}, device,
       "the answer to this device's registration could not be read: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.Script(c.path, c.answer);
    auto cl = client();
    base::Error e = c.call(cl);
    // Prefix cases end with the JSON reader's own detail, so only the fixed start is compared and
    // some further text is required.
    if (c.prefix) {
      EXPECT_THAT(e.What(), StartsWith(c.want));
      EXPECT_GT(e.What().size(), c.want.size());
    } else {
      EXPECT_EQ(e.What(), c.want);
    }
  }
  // The 302 case's Location target is never requested, so the redirect was reported as a failure
  // instead of being followed.
  EXPECT_EQ(cloud.Count("/elsewhere"), 0u);
}

TEST_F(ClientTest, PostAnswers) {
  auto cl = client();
  // Any 2xx is accepted by every POST.
  cloud.Script(kEvents, Answer{201, {}, R"({"stored":2})"});
  // A 201 is accepted here, unlike the policy fetch. The result is the answer's "stored" (2), not
  // the number of events sent.
  auto n = cl.SendEvents(ctx, {Event{}, Event{}}, 3);
  ASSERT_TRUE(n) << n.error().What();
  EXPECT_EQ(*n, 2);
  auto body = base::json::Parse(cloud.Requests(kEvents).back().body);
  ASSERT_TRUE(body);
  // The body has exactly two members in order, "events" then "dropped", and the count is written
  // as the number 3.
  EXPECT_EQ(body->members.size(), 2u);
  EXPECT_EQ(body->members[0].first, "events");
  EXPECT_EQ(body->members[1].first, "dropped");
  EXPECT_EQ(body->members[1].second.text, "3");
  EXPECT_EQ(cloud.Requests(kEvents).back().Header("Content-Type"), "application/json");

  // No "stored", or no JSON at all: nothing stored, no error.
  for (const char* b : {"{}", "oops"}) {
    // Neither an answer without "stored" nor one that is not JSON is an error; both give 0.
    cloud.Script(kEvents, Answer{200, {}, b});
    n = cl.SendEvents(ctx, {Event{}}, 0);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0);
  }
  auto last = base::json::Parse(cloud.Requests(kEvents).back().body);
  // The last request is the one from the "oops" round, sent with dropped 0, which shows a zero
  // count is omitted rather than written as 0.
  EXPECT_EQ(last->Find("dropped"), nullptr) << "a zero dropped count is left out";

  // "Enforce" is capitalised and the status is 202, so the directive reader ignores case and any
  // 2xx is taken.
  cloud.Script(kDevices, Answer{202, {}, R"({"Enforce":true,"update":"2.0","scan":"s"})"});
  auto dir = cl.SendDevice(ctx, Device{.ID = "dev-1"});
  ASSERT_TRUE(dir) << dir.error().What();
  EXPECT_TRUE(dir->Enforce);
  EXPECT_EQ(dir->Update, "2.0");
  EXPECT_EQ(dir->Scan, "s");

  // The scan request is trimmed ("  again  " becomes "again"), and the body the caller gives is
  // posted byte for byte.
  cloud.Script(kScan, Answer{200, {}, R"({"scan":"  again  "})"});
  auto s = cl.SendScan(ctx, R"({"host":"x"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "again");
  EXPECT_EQ(cloud.Requests(kScan).back().Header("X-Quorvel-Device"), "dev-1");
  EXPECT_EQ(cloud.Requests(kScan).back().body, R"({"host":"x"})");
  // An unreadable scan answer is not an error; it just means no scan was requested.
  cloud.Script(kScan, Answer{200, {}, "[not json"});
  s = cl.SendScan(ctx, "{}");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "");

  cloud.Script(kMessages, Answer{200, {}, ""});
  // An empty messages list is written as null. The line keeps key, role and pos even when they are
  // empty or zero, but leaves out an empty text and false flags.
  ASSERT_TRUE(cl.SendMessages(ctx, "dev-1", {}, {Session{.ConversationID = "c", .Lines = {SessionLine{.Key = "k"}}}}));
  EXPECT_EQ(cloud.Requests(kMessages).back().body,
            R"({"device_id":"dev-1","messages":null,"sessions":[{"conversation_id":"c","lines":[{"key":"k","role":"","pos":0}]}]})");
}

TEST_F(ClientTest, NothingToSendMakesNoRequest) {
  auto cl = client();
  // Even with 5 dropped, an empty batch sends nothing, so a dropped count alone never reaches the
  // API.
  auto n = cl.SendEvents(ctx, {}, 5);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(cl.SendMessages(ctx, "dev-1", {}, {}));
  EXPECT_TRUE(cloud.Requests().empty());
}

TEST_F(ClientTest, TransportFailures) {
  auto cl = client();
  // Stopped before the calls, the fake's address refuses connections. Each method then wraps the
  // transport's "Post \"<url>\": " sentence in its own lead, except the scan report.
  cloud.Stop();
  const std::string url = cloud.URL();
  auto e = cl.SendEvents(ctx, {Event{}}, 0);
  ASSERT_FALSE(e);
  EXPECT_THAT(e.error().What(),
              StartsWith("the Tessary AI events could not be posted: Post \"" + url + "/api/v1/tessary/events\": "));
  auto p = cl.TessaryPolicy(ctx, "");
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().What(), StartsWith("the Tessary AI policy could not be fetched: Get \""));
  EXPECT_THAT(cl.SendDevice(ctx, Device{}).error().What(), StartsWith("this device could not be registered: Post "));
  EXPECT_THAT(cl.SendMessages(ctx, "d", {Message{}}, {}).error().What(), StartsWith("the transcript could not be sent: "));
  // The scan report passes the transport's sentence on as it is.
  EXPECT_THAT(cl.SendScan(ctx, "{}").error().What(), StartsWith("Post \"" + url + "/api/v1/tessary/scan\": "));
}

TEST_F(ClientTest, AFailedPolicyFetchSaysWhatTheAnswerAskedFor) {
  // Retry-After dates are measured against this Date: 07:30:00 minus 07:28:00 gives the expected
  // 120 s, and 07:00:00 is already past, which gives zero.
  const std::pair<std::string, std::string> kDate{"Date", "Wed, 21 Oct 2015 07:28:00 GMT"};
  struct Case {
    const char* name;
    Answer answer;
    int status;
    base::Duration retryAfter;
  };
  const std::vector<Case> cases = {
      {"503 with seconds", {503, {{"Retry-After", "120"}}, ""}, 503, std::chrono::seconds(120)},
      {"429 with seconds and spaces", {429, {{"Retry-After", " 7 "}}, ""}, 429, std::chrono::seconds(7)},
      {"an HTTP date, against the answer's own clock",
       {503, {kDate, {"Retry-After", "Wed, 21 Oct 2015 07:30:00 GMT"}}, ""}, 503, std::chrono::seconds(120)},
      {"an HTTP date already past", {503, {kDate, {"Retry-After", "Wed, 21 Oct 2015 07:00:00 GMT"}}, ""}, 503, {}},
      {"a number past any sense", {503, {{"Retry-After", "99999999999999999999999"}}, ""}, 503, kMaxRetryAfterRead},
      {"unreadable", {503, {{"Retry-After", "soon"}}, ""}, 503, {}},
      {"negative", {429, {{"Retry-After", "-5"}}, ""}, 429, {}},
      {"only a 429 or 503 is asked to wait", {500, {{"Retry-After", "120"}}, ""}, 500, {}},
      {"a refused key", {401, {}, ""}, 401, {}},
      {"an unreadable 200", {200, {}, "{nope"}, 200, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.Script(kPolicy, c.answer);
    auto cl = client();
    // A fresh CallFailure per case, so nothing left over from an earlier case can satisfy the
    // checks.
    CallFailure why;
    auto doc = cl.TessaryPolicyPaced(ctx, "", &why);
    ASSERT_FALSE(doc);
    // Even an unreadable 200 reports its status, because the answer arrived; only the wait depends
    // on the status being 429 or 503.
    EXPECT_EQ(why.Status, c.status);
    EXPECT_EQ(why.RetryAfter, c.retryAfter);
  }

  // No answer at all: no status.
  auto cl = client();
  cloud.Stop();
  // Preset to -1 so the check below proves the client writes 0 when no answer came, rather than
  // leaving the field untouched.
  CallFailure why{.Status = -1};
  ASSERT_FALSE(cl.TessaryPolicyPaced(ctx, "", &why));
  EXPECT_EQ(why.Status, 0);
}

TEST_F(ClientTest, DeadlineAndCancellationCutASlowAnswer) {
  // Default answers every policy request after 5 s, so only the 100 ms deadline or the cancel can
  // end the calls sooner.
  cloud.Default(kPolicy, Answer{200, {}, R"({"version":"v","policy":{}})", std::chrono::seconds(5)});
  auto cl = client();
  auto start = std::chrono::steady_clock::now();
  auto p = cl.TessaryPolicy(base::Context::Background().WithTimeout(std::chrono::milliseconds(100)), "");
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().What(), HasSubstr("context deadline exceeded"));
  // The 2 s bound is well under the 5 s delay; passing it means the call was abandoned, not waited
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  auto c = base::Context::Background().Child();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.Cancel();
  });
  start = std::chrono::steady_clock::now();
  p = cl.TessaryPolicy(c, "");
  // Joined before the assertions so the thread never outlives the Context it cancels.
  canceller.join();
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().What(), HasSubstr("context canceled"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(ClientTest, AnswerReadUpToFourMiB) {
  // The padding alone is kMaxAnswerBytes long, and the wrapper pushes the answer past the read
  // limit. The kept prefix is cut-off JSON, so the fetch fails as unreadable instead of being
  // accepted whole.
  std::string big = R"({"version":"v","policy":{"pad":")" + std::string(kMaxAnswerBytes, 'x') + R"("}})";
  cloud.Script(kPolicy, Answer{200, {}, big});
  auto p = client().TessaryPolicy(ctx, "");
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().What(), StartsWith("the Tessary AI policy response could not be read: "));
}

// Outside values never get to write headers of their own, and the key never
// travels in clear text to another machine.
TEST_F(ClientTest, RefusesUnsafeRequests) {
  struct Case {
    const char* name;
    std::function<void(HTTPClient&)> set;
    std::string held;
    std::string want;
  };
  std::vector<Case> cases = {
      {"api key with CR LF", [](HTTPClient& c) { c.APIKey = "k\r\nX-Evil: 1"; }, "",
       "the X-API-Key header value holds a line break or a NUL byte, so the request was not sent"},
      {"device id with LF", [](HTTPClient& c) { c.DeviceID = "dev\n"; }, "",
       "the X-Quorvel-Device header value holds a line break or a NUL byte, so the request was not sent"},
      {"agent version with NUL", [](HTTPClient& c) { c.AgentVersion = std::string("1\0", 2); }, "",
       "the X-Quorvel-Agent header value holds a line break or a NUL byte, so the request was not sent"},
      {"user agent with CR", [](HTTPClient& c) { c.UserAgent = "ua\r"; }, "",
       "the User-Agent header value holds a line break or a NUL byte, so the request was not sent"},
      {"policy version with LF", [](HTTPClient&) {}, "v1\nX: y",
       "the If-None-Match header value holds a line break or a NUL byte, so the request was not sent"},
      {"plain http to another host", [](HTTPClient& c) { c.BaseURL = "http://api.example.com"; }, "",
       "the cloud API address \"http://api.example.com\" is not https, and this agent sends its API key only over "
       "https or to this machine"},
      {"no scheme", [](HTTPClient& c) { c.BaseURL = "api.example.com"; }, "",
       "the cloud API address \"api.example.com\" is not https, and this agent sends its API key only over https or "
       "to this machine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = client();
    // Each case spoils one input (a field, or the held version that goes into If-None-Match); the
    // error must name the header, or the refused address, before anything is sent.
    c.set(cl);
    auto p = cl.TessaryPolicy(ctx, c.held);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().What(), c.want);
  }
  // No case reached the fake, so every refusal happened before the transport.
  EXPECT_TRUE(cloud.Requests().empty());

  // https anywhere and plain http on a loopback host reach the transport.
  for (const char* base : {"https://api.example.com/", "http://localhost:9", "http://127.0.0.1:9", "http://[::1]:9",
                           "HTTPS://API.example.com"}) {
    // The stub transport replaces the network, so these hosts (port 9 included) are never
    // contacted. Its 304 makes the fetch succeed with no body, and the checks confirm the joined
    // URL has one slash even after a trailing "/" and an upper-case scheme.
    SCOPED_TRACE(base);
    auto cl = client();
    cl.BaseURL = base;
    std::string seen;
    cl.HTTP = [&](const base::Context&, const HTTPRequest& req, size_t) -> base::Result<HTTPResponse> {
      seen = req.URL;
      return HTTPResponse{.StatusCode = 304, .Status = "304 Not Modified"};
    };
    auto p = cl.TessaryPolicy(ctx, "v");
    ASSERT_TRUE(p) << p.error().What();
    EXPECT_THAT(seen, ::testing::EndsWith("/api/v1/tessary/policy"));
    EXPECT_THAT(seen, ::testing::Not(HasSubstr("//api/v1")));
  }
}

TEST(RecordJSON, MembersInOrderWithTheirOmitRules) {
  Event e;
  e.DeviceID = "d";
  e.Site = "s";
  e.Kind = "paste";
  e.Verdict = "block";
  // Empty strings and zero counts are left out, but createdAt and at are always written.
  EXPECT_EQ(ToJSON(e), R"({"deviceId":"d","site":"s","kind":"paste","verdict":"block","createdAt":0,"at":0})");

  Device d;
  // id is always written; lastSeen appears once non-zero, and an extension's empty version is left
  // out.
  EXPECT_EQ(ToJSON(d), R"({"id":""})");
  d.Extension = {{"Chrome", "enabled", ""}, {"Firefox", "missing", "1.0"}};
  d.LastSeen = 5;
  EXPECT_EQ(ToJSON(d),
            R"({"id":"","lastSeen":5,"extension":[{"browser":"Chrome","state":"enabled"},{"browser":"Firefox","state":"missing","version":"1.0"}]})");

  EXPECT_EQ(ToJSON(DeviceDirective{}), R"({"enforce":false})");

  Message m{.ConversationID = "c", .Seq = 3, .Pos = 9, .Text = "<hi & bye>", .CreatedAt = 7};
  EXPECT_EQ(ToJSON(m),
            R"({"conversation_id":"c","seq":3,"site":"","role":"","text":"\u003chi \u0026 bye\u003e","created_at":7})");
  Session s{.ConversationID = "c"};
  // Empty lines are written as null; complete and at appear only when true or non-zero.
  EXPECT_EQ(ToJSON(s), R"({"conversation_id":"c","lines":null})");
  s.Lines = {SessionLine{.Key = "k", .Role = "user", .Pos = 1, .Text = "t", .Empty = true, .Attach = true}};
  s.Complete = true;
  s.At = 9;
  EXPECT_EQ(ToJSON(s),
            R"({"conversation_id":"c","lines":[{"key":"k","role":"user","pos":1,"text":"t","empty":true,"attach":true}],"complete":true,"at":9})");

  // Read back case-insensitively, unknown members ignored.
  auto v = base::json::Parse(R"({"ENFORCE":true,"Update":"u","extra":[1]})");
  // "ENFORCE" and "Update" still match their fields, and the unknown "extra" array is skipped
  // without setting an error, so r.ok() stays true.
  ASSERT_TRUE(v);
  base::json::Reader r(*v);
  DeviceDirective dir;
  ReadJSON(r, dir);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(dir.Enforce);
  EXPECT_EQ(dir.Update, "u");
}

}  // namespace
}  // namespace tessaryagent
