/*
 * Checks the protocol's JSON forms, address parsing, budgets and the Answer step against fixed
 * expected values. The encode cases pin the exact output text, so any change to key order or omit
 * rules fails here. Each ask case also decodes its expected JSON and re-encodes it. A fake Decider
 * records its calls and the time left on the context, which shows which budget Answer applied.
 */
#include "tessarydom/protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tessarydom;
using namespace std::chrono_literals;

TEST(Protocol, AskJSONKeyOrderAndOmitRules) {
  struct Case {
    Ask ask;
    std::string want;
  };
  Ask minimal;
  Ask note;
  note.Kind = "copy";
  note.URL = "https://chat.example.com/c/1";
  note.Text = "a<b>&c";
  note.From = "assistant";
  note.At = 1700000000123;
  Ask announce;
  announce.ID = 7;
  announce.Kind = "upload";
  announce.Via = "image";
  // 5000000000 exceeds the 32-bit range, checking that size and bytes survive as int64.
  announce.Files = {{"a.png", "image/png", 5000000000LL, "image"}, {"b.pdf", "application/pdf", 0, "doc"}};
  announce.Bytes = 5000000000LL;
  announce.Holdable = true;
  // Both fields are set only to prove that neither appears in the expected output.
  announce.SessionID = "never-written";
  announce.ContextID = 42;
  Ask session;
  session.Kind = "session";
  // The first line holds only defaults besides its role, checking that a line's zero fields are
  // omitted.
  session.Lines = {{"user", "", 0, "", false, false, false}, {"assistant", "m2", 2, "hi", true, true, true}};
  session.Complete = true;
  std::vector<Case> cases = {
      {minimal, R"({"id":0,"kind":"","url":"","title":"","text":""})"},
      {note,
       R"({"id":0,"kind":"copy","url":"https://chat.example.com/c/1","title":"","text":"a\u003cb\u003e\u0026c","from":"assistant","at":1700000000123})"},
      {announce,
       R"({"id":7,"kind":"upload","url":"","title":"","text":"","via":"image","files":[{"name":"a.png","type":"image/png","size":5000000000,"role":"image"},{"name":"b.pdf","type":"application/pdf","size":0,"role":"doc"}],"bytes":5000000000,"holdable":true})"},
      {session,
       R"({"id":0,"kind":"session","url":"","title":"","text":"","lines":[{"role":"user","text":""},{"role":"assistant","messageId":"m2","pos":2,"text":"hi","empty":true,"attach":true,"truncated":true}],"complete":true})"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(EncodeAsk(c.ask), c.want);
    // What we write reads back the same.
    auto back = DecodeAsk(c.want);
    ASSERT_TRUE(back) << back.error().What();
    EXPECT_EQ(EncodeAsk(*back), c.want);
    EXPECT_TRUE(back->SessionID.empty());
  }
}

TEST(Protocol, VerdictJSON) {
  struct Case {
    Verdict v;
    std::string want;
  };
  Verdict empty;
  Verdict block;
  block.Effect = "block";
  block.Message = "Quorvel stopped this.";
  block.Found = {"iban", "AWS access key"};
  block.Rule = "chat";
  Verdict seal;
  seal.Effect = "redact";
  // The second file has empty data and three parts, so its data key drops out.
  seal.Files = {{0, "QUJD", 0}, {2, "", 3}};
  Verdict xfer;
  xfer.Effect = "allow";
  xfer.Xfer = "0123456789abcdef01234567";
  xfer.Want = {0, 2};
  xfer.Limit = 26214400;
  xfer.Hold = "h1";
  xfer.Confirm = true;
  // In the xfer case the keys come out as confirm, hold, xfer, want, limit: writer order, not
  // assignment order.
  std::vector<Case> cases = {
      {empty, R"({"effect":"allow"})"},
      {block, R"({"effect":"block","message":"Quorvel stopped this.","found":["iban","AWS access key"],"rule":"chat"})"},
      {seal, R"({"effect":"redact","files":[{"index":0,"data":"QUJD"},{"index":2,"parts":3}]})"},
      {xfer, R"({"effect":"allow","confirm":true,"hold":"h1","xfer":"0123456789abcdef01234567","want":[0,2],"limit":26214400})"},
  };
  for (auto& c : cases) EXPECT_EQ(EncodeVerdict(c.v), c.want);
}

TEST(Protocol, AskReadingIsLenient) {
  // Any letter case, last repeat wins, unknown members ignored, a lone surrogate
  // (a text cut inside an emoji) becomes U+FFFD instead of losing the ask.
  auto a = DecodeAsk(R"({"ID":3,"Kind":"paste","kind":"send","TEXT":"hi \ud83d","fid":"x","files":[{"NAME":"n","fid":9}]})");
  ASSERT_TRUE(a) << a.error().What();
  // "ID" matches id case-insensitively, giving 3.
  EXPECT_EQ(a->ID, 3);
  EXPECT_EQ(a->Kind, "send");
  EXPECT_EQ(a->Text, "hi \xEF\xBF\xBD");
  ASSERT_EQ(a->Files.size(), 1u);
  EXPECT_EQ(a->Files[0].Name, "n");

  // These fail in turn as unparseable text, an array instead of an object, a string id and a
  // fractional id.
  for (std::string bad : {"not json", "[1]", R"({"id":"seven"})", R"({"id":1.5})"}) EXPECT_FALSE(DecodeAsk(bad)) << bad;
}

TEST(Protocol, HostOf) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"https://User:pw@Chat.Example.COM:8443/c/1?x=1#frag", "chat.example.com"},
      {"chat.example.com:443", "chat.example.com"},
      {"http://[::1]:9222/json", "[::1]:9222"},
      {"  \t ", ""},
      {"file:///etc/passwd", ""},
      {"HTTPS://a@b@Host.test", "host.test"},
      {"about:blank", "about"},
  };
  // Each case traces one HostOf step: userinfo and port removal, whitespace-only input, an empty
  // file host, the last '@', and a missing scheme.
  for (auto& c : cases) EXPECT_EQ(HostOf(c.in), c.want) << c.in;
}

TEST(Protocol, BudgetsByKind) {
  EXPECT_EQ(budgetFor("alive"), 200ms);
  EXPECT_EQ(budgetFor("network"), 500ms);
  EXPECT_EQ(budgetFor("xfer-part"), 2s);
  EXPECT_EQ(budgetFor("xfer-seal"), 26s);
  EXPECT_EQ(budgetFor("paste"), 1200ms);
  EXPECT_EQ(budgetFor("Alive"), 1200ms);  // compared exactly
  // FileRole is checked here for a picture, the excluded SVG type and a non-image.
  EXPECT_EQ(FileRole("image/png"), "image");
  EXPECT_EQ(FileRole("image/svg+xml"), "doc");
  EXPECT_EQ(FileRole("application/pdf"), "doc");
}

namespace {
// Calls is atomic; left records the context's remaining time at the moment Decide runs.
struct FakeDecider : Decider {
  std::atomic<int> calls{0};
  base::Duration left{};
  Verdict v;
  Verdict Decide(const base::Context& ctx, const Ask&) override {
    ++calls;
    left = ctx.Remaining();
    return v;
  }
};
}  // namespace

TEST(Protocol, AnswerNotesAndQuestions) {
  FakeDecider d;
  auto root = base::Context::Background();
  Ask note;
  note.Kind = "copy";
  d.v.Effect = "block";
  // A note yields no answer even though the decider returns block, yet Decide still runs once.
  EXPECT_FALSE(Answer(d, root, note).has_value());
  EXPECT_EQ(d.calls, 1);
  // Time left between 4 s and 5 s shows NoteBudget applied.
  EXPECT_GT(d.left, 4s);
  EXPECT_LE(d.left, 5s);

  Ask q;
  q.ID = 1;
  q.Kind = "alive";
  d.v.Effect = "";
  // The question's empty effect must come back as "allow", under the 200 ms alive budget.
  auto v = Answer(d, root, q);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Effect, "allow");
  EXPECT_LE(d.left, 200ms);
}
