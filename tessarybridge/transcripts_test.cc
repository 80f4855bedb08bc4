/*
 * Tests how DOMDecider files transcript lines, parks and claims lines under provisional
 * conversations, derives conversation keys, and settles assistant answers. A Rig joins a decider
 * to a recording core and a clock the test moves by hand. Each test builds asks from JSON and
 * feeds them to record or decide methods. It then checks the lines, messages, sessions or Observe
 * calls the core captured. Answer tests depend on a background timer, so they advance the fake
 * clock and then poll in real time with eventually or idle.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tessarybridge/dom.h"
#include "tessarybridge/domtest.h"

namespace tessarybridge {
namespace {

using namespace std::chrono_literals;
using testing::decision;
using testing::kT0Millis;
using testing::Rig;
using tessarydom::Ask;
using tessarypolicy::Decision;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// If the JSON does not decode, this records a non-fatal failure that names the input and returns a
// default Ask, so the test keeps running.
Ask ask(const std::string& json) {
  auto a = tessarydom::DecodeAsk(json);
  EXPECT_TRUE(a.has_value()) << json;
  return a ? *a : Ask{};
}

// Polls every 1 ms for up to 10 s of real steady time, not rig time. It calls f once more after
// the deadline so a condition that turns true at the last moment still passes.
bool eventually(const std::function<bool()>& f) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

// A JSON fragment without braces, spliced into asks. With no conversation given, its
// /c/abcdef123456 path becomes the conversation id abcdef123456, as LineFields checks.
const std::string kPage = R"("url":"https://chat.example.com/c/abcdef123456")";

TEST(Transcript, WhatIsFiled) {
  Decision quiet = decision("allow");
  quiet.Quiet = true;
  struct Case {
    std::string name;
    std::string ask;
    std::string role, kind, text, shot;
    Decision d;
    std::vector<std::string> lines;  // "role kind text verdict"
  };
  // When the text is empty, the filed line has two spaces, as in "user upload  allow": the
  // screenshot alone is enough to file it. Paste on an unwatched site files nothing, while copy
  // there still does. A non-empty role and kind from the caller override the ones derived from the
  // ask.
  std::vector<Case> cases = {
      {"quiet decisions file nothing", R"({"kind":"send",)" + kPage + "}", "", "", "hi", "", quiet, {}},
      {"blank text files nothing", R"({"kind":"send",)" + kPage + "}", "", "", " \n", "", decision("allow"), {}},
      {"a picture tag alone is filed", R"({"kind":"upload",)" + kPage + "}", "", "", "", "data:x", decision("allow"),
       {"user upload  allow"}},
      {"paste on an unwatched site", R"({"kind":"paste","url":"https://quiet.example/c/abcdef123456"})", "", "", "x",
       "", decision("block"), {}},
      {"copy on an unwatched site", R"({"kind":"copy","url":"https://quiet.example/c/abcdef123456"})", "", "", "x", "",
       decision("report"), {"user copy x report"}},
      {"dictation", R"({"kind":"send","via":"dictation",)" + kPage + "}", "", "", "x", "", decision("allow"),
       {"user dictation x allow"}},
      {"drop", R"({"kind":"drop","from":"assistant",)" + kPage + "}", "", "", "x", "", decision("allow"),
       {"assistant upload x allow"}},
      {"typing files nothing", R"({"kind":"type",)" + kPage + "}", "", "", "x", "", decision("allow"), {}},
      {"voice files nothing", R"({"kind":"voice",)" + kPage + "}", "", "", "x", "", decision("allow"), {}},
      {"a caller's kind wins", R"({"kind":"type",)" + kPage + "}", "bot", "message", "x", "", decision("warn"),
       {"bot message x warn"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Both unwatched-site cases use this host.
    rig.core->unwatched = {"quiet.example"};
    // Empty role and kind arguments leave both to be derived from the ask's kind, via and from
    // fields.
    rig.d->recordTranscriptShot(ask(c.ask), c.role, c.kind, c.text, c.shot, c.d);
    EXPECT_EQ(rig.core->lines(), c.lines);
  }
}

TEST(Transcript, LineFields) {
  Rig rig;
  Decision d = decision("block", {"email", "card"});
  int64_t at = kT0Millis - 5000;
  // The host is mixed case on purpose: Site is expected in lower case. The at value is 5 s before
  // now, which is inside the window that pageMillis accepts.
  rig.d->recordTranscript(ask(R"({"kind":"paste","url":"https://Chat.example.com/c/abcdef123456","conversation":"conv-9",)"
                              R"("messageId":"#4","pos":7,"text":" spaced ","at":)" +
                              std::to_string(at) + "}"),
                          d);
  auto msgs = rig.core->takeMessages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].ConversationID, "conv-9");
  // The key is "m|", then the conversation id, then "|", then the message id.
  EXPECT_EQ(msgs[0].Key, "m|conv-9|#4");
  EXPECT_EQ(msgs[0].Pos, 7);
  EXPECT_EQ(msgs[0].Site, "chat.example.com");
  // The text keeps its surrounding spaces and is not trimmed.
  EXPECT_EQ(msgs[0].Text, " spaced ");
  EXPECT_THAT(msgs[0].Detectors, ElementsAre("email", "card"));
  EXPECT_EQ(msgs[0].Verdict, "block");
  EXPECT_EQ(msgs[0].CreatedAt, at);

  // Without a conversation id, the address names it; without a message id, no key.
  rig.d->recordTranscript(ask(R"({"kind":"paste",)" + kPage + R"(,"text":"x"})"), d);
  msgs = rig.core->takeMessages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].ConversationID, "abcdef123456");
  EXPECT_EQ(msgs[0].Key, "");
  // When the ask has no at, CreatedAt is 0.
  EXPECT_EQ(msgs[0].CreatedAt, 0);
}

TEST(Transcript, RepeatsWithinTenSeconds) {
  // A repeat 9 s later is dropped, so 1 line is filed. At exactly 10 s the repeat is filed, so 2
  // lines are filed: the window excludes its 10 s end.
  for (auto [gap, filed] : {std::pair{9s, 1u}, {10s, 2u}}) {
    Rig rig;
    Ask copy = ask(R"({"kind":"copy","conversation":"c1","text":"same",)" + kPage + "}");
    rig.d->recordTranscript(copy, decision("report"));
    rig.clock.advance(gap);
    rig.d->recordTranscript(copy, decision("report"));
    EXPECT_EQ(rig.core->takeMessages().size(), filed) << gap.count();
  }
  Rig rig;
  Ask turn = ask(R"({"kind":"transcript","conversation":"c1","text":"same",)" + kPage + "}");
  // recordTranscriptText with kind "message" bypasses the repeat check.
  rig.d->recordTranscriptText(turn, "user", "message", "same", decision("allow"));
  rig.d->recordTranscriptText(turn, "user", "message", "same", decision("allow"));
  EXPECT_EQ(rig.core->takeMessages().size(), 2u) << "settled turns are never dropped as repeats";
}

TEST(Transcript, SaidTableIsSwept) {
  Rig rig;
  // After 70 distinct texts, t3 is still remembered on the next line. Advancing 10 s then forgets
  // it.
  for (int i = 0; i < 70; i++) EXPECT_FALSE(rig.d->saidAlready("c", "user", "copy", "t" + std::to_string(i)));
  EXPECT_TRUE(rig.d->saidAlready("c", "user", "copy", "t3"));
  rig.clock.advance(10s);
  EXPECT_FALSE(rig.d->saidAlready("c", "user", "copy", "t3"));
  // Blank text gives false on both calls, so it is never stored.
  EXPECT_FALSE(rig.d->saidAlready("c", "user", "copy", "  "));
  EXPECT_FALSE(rig.d->saidAlready("c", "user", "copy", "  ")) << "blank text is never remembered";
}

TEST(Transcript, ProvisionalLinesAreParkedAndClaimed) {
  Rig rig;
  auto line = [&](const std::string& conversation, const std::string& text) {
    rig.d->recordTranscript(ask(R"({"kind":"send","url":"https://chat.example.com/","conversation":")" + conversation +
                                R"(","messageId":"m-)" + text + R"(","text":")" + text + R"("})"),
                            decision("allow"));
  };
  // Ids starting with "new:" or "web:", and the bare host, are provisional. Lines under them are
  // held back instead of being filed.
  line("new:ab12", "first");
  line("web:xyz", "second");
  line("chat.example.com", "third");
  EXPECT_THAT(rig.core->takeMessages(), IsEmpty());

  // The first line under a real id on the same site files every parked line first, in arrival
  // order, with the real conversation id.
  line("real-conversation", "fourth");
  auto msgs = rig.core->takeMessages();
  ASSERT_EQ(msgs.size(), 4u);
  std::vector<std::string> texts;
  for (const auto& m : msgs) {
    texts.push_back(m.Text);
    EXPECT_EQ(m.ConversationID, "real-conversation");
  }
  EXPECT_THAT(texts, ElementsAre("first", "second", "third", "fourth"));
  EXPECT_EQ(msgs[0].Key, "m|new:ab12|m-first") << "the key stays as it was built";

  // Claimed once: the next real line files only itself.
  line("real-conversation", "fifth");
  EXPECT_EQ(rig.core->takeMessages().size(), 1u);
}

TEST(Transcript, ParkedLinesAgeAndOverflow) {
  Rig rig;
  auto line = [&](const std::string& conversation, const std::string& text) {
    rig.d->recordTranscript(ask(R"({"kind":"send","url":"https://chat.example.com/","conversation":")" + conversation +
                                R"(","text":")" + text + R"("})"),
                            decision("allow"));
  };
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& m : rig.core->takeMessages()) out.push_back(m.Text);
    return out;
  };
  line("new:old", "stale");
  // A line parked more than 5 minutes before the claim is dropped.
  rig.clock.advance(5min + 1s);
  line("new:a", "fresh");
  line("real", "x");
  EXPECT_THAT(texts(), ElementsAre("fresh", "x"));

  // Nine lines are parked but only p2 to p9 come out. This shows at most eight are kept per site
  // and the oldest is dropped first.
  for (int i = 1; i <= 9; i++) line("new:a", "p" + std::to_string(i));
  line("real", "y");
  EXPECT_THAT(texts(), ElementsAre("p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9", "y"));

  // Another site's parked lines stay parked.
  rig.d->recordTranscript(ask(R"({"kind":"send","url":"https://b.example/","conversation":"new:b","text":"b"})"),
                          decision("allow"));
  line("real", "z");
  EXPECT_THAT(texts(), ElementsAre("z"));
  // Parked lines are claimed per host, so b.example's line waits until it is claimed for
  // b.example.
  EXPECT_EQ(rig.d->claimPending("b.example", "real-b").size(), 1u);
}

TEST(Transcript, ProvisionalAndPlaceholder) {
  struct Case {
    std::string conversation;
    std::string host;
    bool provisional;
  };
  // An id is provisional when it equals the host exactly, case included, or when it starts with
  // "new:" in lower case or "web:" in any case after leading spaces are trimmed.
  std::vector<Case> cases = {
      {"a.example", "a.example", true},  {"new:x1", "a.example", true},     {"NEW:x1", "a.example", false},
      {"  WEB:thing", "a.example", true}, {"web:", "a.example", true},       {"we:b", "a.example", false},
      {"abc", "a.example", false},       {"A.example", "a.example", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DOMDecider::provisionalConversation(c.conversation, c.host), c.provisional) << c.conversation;
  // Only the "web:" form counts as a placeholder, in any case and with spaces trimmed.
  EXPECT_TRUE(DOMDecider::placeholderConversation(" Web:1 "));
  EXPECT_FALSE(DOMDecider::placeholderConversation("new:1"));
}

TEST(Transcript, ConversationKey) {
  struct Case {
    std::string url;
    std::string key;
  };
  // An id of at least 12 characters after a /c/ or /chat/ segment is taken; a shorter one is
  // skipped in favour of a later marker. Otherwise the key is the host plus the decoded path, or
  // the host alone at the root. A colon or control character in the id, a bad percent escape, or a
  // bad port falls back to the host. An unparseable URL gives an empty key.
  std::vector<Case> cases = {
      {"https://chat.example.com/c/abcdefghijkl/", "abcdefghijkl"},
      {"https://chat.example.com/chat/short", "chat.example.com/chat/short"},
      {"https://chat.example.com/app/x/c/0123456789ab", "0123456789ab"},
      {"https://chat.example.com/C/AbCdEfGhIjKl?x=1#y", "AbCdEfGhIjKl"},
      {"https://chat.example.com/c/short/chat/0123456789ab", "0123456789ab"},
      {"https://chat.example.com/", "chat.example.com"},
      {"https://chat.example.com", "chat.example.com"},
      {"https://chat.example.com/c/web:abcdefghij", "chat.example.com"},
      {"https://chat.example.com/a%20b", "chat.example.com/a b"},
      {"https://chat.example.com/bad%zz/c/abcdefghijkl", "chat.example.com"},
      {"https://chat.example.com:port/c/abcdefghijkl", "chat.example.com"},
      {"https://chat.example.com/c/abcdef\x01ghijkl", "chat.example.com"},
      {":nothing/c/abcdefghijkl", ""},
  };
  for (const auto& c : cases) {
    Ask a;
    a.URL = c.url;
    EXPECT_EQ(DOMDecider::conversationKey(a), c.key) << c.url;
  }
  EXPECT_EQ(DOMDecider::conversationInPath("/conversation/"), "");
  // The first marker followed by a qualifying id wins, here the cowork segment before /c/.
  EXPECT_EQ(DOMDecider::conversationInPath("/cowork/123456789012/c/abcdefghijklm"), "123456789012");
}

TEST(Transcript, PageMillis) {
  Rig rig;
  int64_t now = kT0Millis;
  struct Case {
    int64_t in, out;
  };
  // A value is kept only if it falls within the last 24 hours up to now, both ends included. Zero,
  // negative, future and older values become 0.
  for (auto c : {Case{0, 0}, Case{-5, 0}, Case{now + 1, 0}, Case{now, now}, Case{now - 3600000, now - 3600000},
                 Case{now - 86400000, now - 86400000}, Case{now - 86400001, 0}, Case{now - 25 * 3600000LL, 0}})
    EXPECT_EQ(rig.d->pageMillis(c.in), c.out) << c.in;
}

TEST(Transcript, Snapshots) {
  Rig rig;
  // Session lines need a non-blank messageId. Roles are trimmed and lower-cased, and Empty is set
  // from blank text. Each key uses the conversation id taken from the URL.
  rig.decide(ask(R"({"id":0,"kind":"session",)" + kPage + R"(,"complete":true,"at":)" + std::to_string(kT0Millis - 10) +
                 R"(,"lines":[{"role":" Assistant ","messageId":"m1","pos":1,"text":"hello","empty":true,"attach":true},)"
                 R"({"role":"user","messageId":"  ","text":"skipped"},)"
                 R"({"role":"bot","messageId":"m3","pos":3,"text":"  "}]})"));
  ASSERT_EQ(rig.core->sessions.size(), 1u);
  const auto& s = rig.core->sessions[0];
  EXPECT_EQ(s.ConversationID, "abcdef123456");
  EXPECT_EQ(s.Site, "chat.example.com");
  EXPECT_TRUE(s.Complete);
  EXPECT_EQ(s.At, kT0Millis - 10);
  ASSERT_EQ(s.Lines.size(), 2u);
  EXPECT_EQ(s.Lines[0].Key, "m|abcdef123456|m1");
  EXPECT_EQ(s.Lines[0].Role, "assistant");
  EXPECT_FALSE(s.Lines[0].Empty) << "the page's own flag is not used";
  EXPECT_TRUE(s.Lines[0].Attach);
  EXPECT_EQ(s.Lines[1].Role, "user");
  EXPECT_EQ(s.Lines[1].Pos, 3);
  EXPECT_TRUE(s.Lines[1].Empty);

  // These three sessions file nothing: no line has an id, the conversation is provisional, and
  // there are no lines.
  rig.decide(ask(R"({"id":0,"kind":"session",)" + kPage + R"(,"lines":[{"role":"user","text":"no id"}]})"));
  rig.decide(ask(R"({"id":0,"kind":"session","url":"https://chat.example.com/","conversation":"new:1",)"
                 R"("lines":[{"role":"user","messageId":"m1","text":"x"}]})"));
  rig.decide(ask(R"({"id":0,"kind":"session",)" + kPage + "}"));
  EXPECT_EQ(rig.core->sessions.size(), 1u);
}

// --- assistant answers ---

struct AnswerRig : Rig {
  // Sends an ask with no role through decide, so it is treated as an assistant answer.
  void version(const std::string& conversation, const std::string& mid, const std::string& text) {
    decide(ask(R"({"id":0,"kind":"transcript",)" + kPage + R"(,"conversation":")" + conversation +
               R"(","messageId":")" + mid + R"(","text":")" + text + R"("})"));
  }
  // Moves the clock and lets the timer look.
  void pass(std::chrono::milliseconds d) {
    clock.advance(d);
    // Lets the settling timer re-check the moved clock.
    this->d->wakeAnswers();
  }
  std::vector<std::string> observed() {
    // Takes the lock because the timer thread appends calls concurrently.
    std::lock_guard lk(core->mu);
    std::vector<std::string> out;
    for (const auto& c : core->calls)
      if (c.op == "Observe") out.push_back(c.req.Text);
    return out;
  }
  // Gives the timer time to look at the clock (for checks that nothing happened).
  void idle() { std::this_thread::sleep_for(20ms); }
};

TEST(Answers, SettleOnceWhenTheyStopGrowing) {
  AnswerRig rig;
  rig.version("c1", "m1", "A");
  rig.pass(1s);
  rig.version("c1", "m1", "AB");
  rig.pass(1s);
  rig.version("c1", "m1", "ABC");
  // The answer settles 4 s after its last growth: at 3999 ms nothing has happened, and 1 ms more
  // observes it once.
  rig.pass(3999ms);
  rig.idle();
  EXPECT_THAT(rig.observed(), IsEmpty());
  rig.pass(1ms);
  ASSERT_TRUE(eventually([&] { return rig.observed().size() == 1; }));
  EXPECT_THAT(rig.observed(), ElementsAre("ABC"));
  EXPECT_EQ(rig.d->settlingAnswers(), 0u);

  auto calls = rig.core->takeCalls();
  const auto& obs = calls.back();
  EXPECT_EQ(obs.op, "Observe");
  EXPECT_EQ(obs.req.Kind, "response");
  EXPECT_THAT(obs.req.Signals, ElementsAre("text", "from_assistant"));
  EXPECT_EQ(rig.core->takeMessages().size(), 3u) << "every version is a transcript line";

  // The same message again within the hour is not settled again.
  rig.pass(10min);
  rig.version("c1", "m1", "ABCD");
  EXPECT_EQ(rig.d->settlingAnswers(), 0u);
}

TEST(Answers, AShorterVersionRestartsTheWait) {
  AnswerRig rig;
  // A shorter version restarts the 4 s wait. At 6 s it settles with the longest text seen, not the
  // latest one.
  rig.version("c1", "m1", "long answer");
  rig.pass(2s);
  rig.version("c1", "m1", "long");
  rig.pass(2s);
  rig.idle();
  EXPECT_THAT(rig.observed(), IsEmpty());
  rig.pass(2s);
  ASSERT_TRUE(eventually([&] { return rig.observed().size() == 1; }));
  EXPECT_THAT(rig.observed(), ElementsAre("long answer"));
}

TEST(Answers, SameTextUnderANewIdWithinThirtySeconds) {
  AnswerRig rig;
  rig.version("c1", "m1", "the text");
  rig.pass(4s);
  ASSERT_TRUE(eventually([&] { return rig.observed().size() == 1; }));
  // The same trimmed text under a new id in the same conversation is not observed. At 30 s after
  // the first version it is observed again, and it is tracked per conversation.
  rig.version("c1", "m2", " the text ");
  rig.pass(4s);
  ASSERT_TRUE(eventually([&] { return rig.d->settlingAnswers() == 0; }));
  rig.idle();
  EXPECT_EQ(rig.observed().size(), 1u) << "seen 8 s ago";
  rig.pass(22s);
  rig.version("c1", "m3", "the text");
  rig.pass(4s);
  ASSERT_TRUE(eventually([&] { return rig.observed().size() == 2; }));
  rig.version("c2", "m4", "the text");
  rig.pass(4s);
  ASSERT_TRUE(eventually([&] { return rig.observed().size() == 3; })) << "another conversation";
}

TEST(Answers, WithoutAnIdObservedAtOnce) {
  AnswerRig rig;
  // A missing or blank message id, or an empty conversation, is observed at once with no settling.
  rig.version("c1", "", "x");
  rig.version("c1", " ", "x");
  rig.version("", "m1", "x");
  EXPECT_EQ(rig.observed().size(), 3u);
  EXPECT_EQ(rig.d->settlingAnswers(), 0u);
}

TEST(Answers, UserTurnsAreNotAnswers) {
  AnswerRig rig;
  // A user-role turn never starts settling.
  rig.decide(ask(R"({"id":0,"kind":"transcript","role":"user",)" + kPage +
                 R"(,"conversation":"c1","messageId":"m1","text":"x"})"));
  EXPECT_EQ(rig.d->settlingAnswers(), 0u);
  EXPECT_THAT(rig.observed(), IsEmpty());
  rig.decide(ask(R"({"id":0,"kind":"transcript","role":"assistant","from":"assistant",)" + kPage +
                 R"(,"conversation":"c1","text":"y"})"));
  auto calls = rig.core->takeCalls();
  // The from field adds from_assistant ahead of text, and the assistant role adds another;
  // duplicate signals are kept.
  EXPECT_THAT(calls.back().req.Signals, ElementsAre("from_assistant", "text", "from_assistant"));
}

}  // namespace
}  // namespace tessarybridge
