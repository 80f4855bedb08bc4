/*
 * Checks the response encoder in three ways: against byte fixtures made by protoc, against
 * protoc's decoder where that tool is installed, and against hand-written varint and field bytes.
 * Fixtures are read from testdata, under QV_SOURCE_DIR/casproto when that variable is set. Every
 * encoding goes through marshal(), which wraps the response in AgentToChrome, so the token check
 * and the outer field 1 are exercised too.
 */
#include "casproto/marshal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "casproto/wire.h"

namespace casproto {
namespace {

std::string testdata() {
  const char* root = std::getenv("QV_SOURCE_DIR");
  // With QV_SOURCE_DIR=/src the path is /src/casproto/testdata/; when the variable is unset, it is
  // testdata/ under the working directory.
  return (root ? std::string(root) + "/casproto/" : std::string()) + "testdata/";
}

std::string golden(const std::string& name) {
  std::ifstream in(testdata() + name, std::ios::binary);
  // A missing file fails the test but still yields an empty string, so the byte comparison that
  // follows also fails rather than crashing.
  EXPECT_TRUE(in) << "missing fixture " << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string marshal(const ContentAnalysisResponse& r) {
  auto out = AgentToChrome{r}.Marshal();
  // On a refusal the error sentence is printed and an empty string is returned, so the caller's
  // comparison fails as well.
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().What());
  return out ? *out : "";
}

ContentAnalysisRequest sampleRequest() {
  ContentAnalysisRequest req;
  req.RequestToken = "req-7f3a";
  req.Tags = {"dlp", "malware"};
  req.TextContent = "anything";
  return req;
}

// The same messages made by protoc from testdata/response_*.txtpb, byte for byte.
TEST(Marshal, MatchesTheProtobufTools) {
  struct Case {
    std::string file;
    ContentAnalysisResponse resp;
  } cases[] = {
      {"response_block.bin",
       {"req-7f3a", {{"dlp", 1, {{RuleBlock, "IBAN numbers are blocked on AI assistants.", ""}}}}}},
      {"response_allow.bin", {"req-7f3a", {{"dlp", 1, {}}}}},
      {"response_report_long.bin",
       {"req-ü",
        {{"",
          1,
          {{RuleReportOnly,
            "Kişisel veriler: bu kural yalnızca kayıt tutar; içerik gönderildi ve yönetici panelinde görünür. "
            "Quorvel bu olayı raporladı, ayrıntılar olay kaydında bulunur.",
            ""}}}}}},
      // Empty elements of repeated messages are still written.
      {"response_empty_elements.bin", {"t", {Result{}, Result{"", 0, {TriggeredRule{}}}}}},
      // Negative enumerations are sign-extended to ten bytes.
      {"response_negative_action.bin", {"t", {{"", -1, {{-1, "", "r-1"}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Bytes must match exactly, including field order and which empty values are left out.
    EXPECT_EQ(marshal(c.resp), golden(c.file));
  }
}

TEST(Marshal, RespondForEachVerdict) {
  auto req = sampleRequest();
  // The block and allow answers are the golden messages above.
  EXPECT_EQ(marshal(req.Respond(VerdictBlock, "IBAN numbers are blocked on AI assistants.")),
            golden("response_block.bin"));
  // An allow verdict has no action, so the rule name given here never reaches the bytes.
  EXPECT_EQ(marshal(req.Respond(VerdictAllow, "ignored for allow")), golden("response_allow.bin"));

  struct Case {
    Verdict verdict;
    std::vector<TriggeredRule> rules;
  } cases[] = {
      {VerdictAllow, {}},
      {VerdictWarn, {{RuleWarn, "R", ""}}},
      {VerdictBlock, {{RuleBlock, "R", ""}}},
      {VerdictReport, {{RuleReportOnly, "R", ""}}},
      {Verdict("redact"), {}},  // not a verdict word: no action
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verdict.str());
    // The request is the same in every case, so the token, first tag and status 1 stay fixed and
    // only the list of rules varies.
    auto resp = req.Respond(c.verdict, "R");
    EXPECT_EQ(resp.RequestToken, "req-7f3a");
    ASSERT_EQ(resp.Results.size(), 1u);
    EXPECT_EQ(resp.Results[0].Tag, "dlp");
    EXPECT_EQ(resp.Results[0].Status, 1);
    EXPECT_EQ(resp.Results[0].TriggeredRules, c.rules);
  }

  // No tags: the result has an empty tag, which is left out of the encoding.
  ContentAnalysisRequest bare;
  bare.RequestToken = "T";
  EXPECT_EQ(marshal(bare.Respond(VerdictBlock, "R")), std::string("\x0a\x0e\x0a\x01T\x22\x09\x10\x01\x1a\x05\x08\x03\x12\x01R"));
}

TEST(Marshal, RefusesWhatChromeCannotUse) {
  // newResponse accepts a null request and still builds one result with an empty token and tag;
  // only Marshal refuses it later.
  auto noRequest = newResponse(nullptr, VerdictBlock, "R");
  EXPECT_EQ(noRequest.RequestToken, "");
  ASSERT_EQ(noRequest.Results.size(), 1u);
  EXPECT_EQ(noRequest.Results[0].Tag, "");

  struct Case {
    const char* name;
    AgentToChrome msg;
    const base::Error& err;
  } cases[] = {
      {"absent request", {noRequest}, ErrNoRequestToken},
      {"request without a token", {ContentAnalysisRequest{}.Respond(VerdictAllow, "")}, ErrNoRequestToken},
      {"no response", {}, ErrNoResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Marshal checks for a response before it checks the token, so the empty AgentToChrome reports
    // ErrNoResponse.
    auto out = c.msg.Marshal();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().What(), c.err.What());
  }
}

TEST(Marshal, AppendHelpers) {
  struct Case {
    uint64_t v;
    std::string want;
  } varints[] = {
      {0, std::string(1, '\0')},
      {1, "\x01"},
      {127, "\x7f"},
      {128, "\x80\x01"},
      {300, "\xac\x02"},
      {~uint64_t{0}, std::string(9, '\xff') + "\x01"},
  };
  for (const auto& c : varints) {
    std::string out;
    // 300 is 0b100101100: its low seven bits, 0x2c, get the continuation bit and become 0xac, and
    // the remaining 2 follows as the last byte.
    appendVarint(out, c.v);
    EXPECT_EQ(out, c.want) << c.v;
    size_t pos = 0;
    auto back = readVarint(out, pos);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.v);
    // pos stops at the end of the string, which shows that readVarint consumed exactly the bytes
    // appendVarint wrote.
    EXPECT_EQ(pos, out.size());
  }
  std::string out;
  appendStringField(out, 1, "");
  appendVarintField(out, 2, 0);
  appendEnumField(out, 3, 0);
  EXPECT_EQ(out, "") << "zero values are left out";
  // Field 4 with wire type 2 gives the tag byte 0x22 (4<<3|2 = 34), followed by a zero length.
  appendMessageField(out, 4, "");
  EXPECT_EQ(out, std::string("\x22\x00", 2)) << "an empty message is still written";
}

// Runs protoc --decode on bytes this encoder made; skipped where protoc is absent.
std::string protocDecode(const std::string& bytes, const std::string& type) {
  // The process id keeps the directories of concurrent test runs apart; the directory is removed
  // after reading.
  auto dir = std::filesystem::temp_directory_path() / ("casproto-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto in = dir / "in.bin", out = dir / "out.txt";
  std::ofstream(in, std::ios::binary) << bytes;
  // Paths are quoted for the shell, and stderr goes into the output file, so protoc's complaint
  // appears in the failure text.
  std::string cmd = "protoc --proto_path='" + testdata() + "' --decode=casprototest." + type + " casproto.proto <'" +
                    in.string() + "' >'" + out.string() + "' 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream res(out);
  std::ostringstream s;
  s << res.rdbuf();
  std::filesystem::remove_all(dir);
  EXPECT_EQ(rc, 0) << s.str();
  return s.str();
}

TEST(Marshal, ProtocReadsTheResponse) {
  // The test is skipped, not failed, when the protoc command cannot run.
  if (std::system("protoc --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "protoc is not installed";
  ContentAnalysisRequest req;
  // 200 is above 127, so the length varint needs a second byte.
  req.RequestToken = std::string(200, 'k');  // a two-byte length
  req.Tags = {"dlp"};
  auto got = protocDecode(marshal(req.Respond(VerdictWarn, "Quorvel asks before \"this\" leaves")), "AgentToChrome");
  EXPECT_EQ(got, "response {\n"
                 "  request_token: \"" + std::string(200, 'k') + "\"\n"
                 "  results {\n"
                 "    tag: \"dlp\"\n"
                 "    status: 1\n"
                 "    triggered_rules {\n"
                 "      action: 2\n"
                 "      rule_name: \"Quorvel asks before \\\"this\\\" leaves\"\n"
                 "    }\n"
                 "  }\n"
                 "}\n");
}

}  // namespace
}  // namespace casproto
