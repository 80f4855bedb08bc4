#include <gtest/gtest.h>

#include "base/text.h"
#include "tessarybridge/domtest.h"

namespace tessarybridge {
namespace {

using testing::Rig;
using tessarydom::Ask;

Ask alive(const std::string& url, bool scanning = false) {
  Ask a;
  a.Kind = "alive";
  a.URL = url;
  a.Scanning = scanning;
  return a;
}

Ask note(const std::string& via, int done, int total, int turns = 0) {
  Ask a;
  a.Kind = "footprint";
  a.URL = "https://chat.example/c/1";
  a.Via = via;
  a.Done = done;
  a.Total = total;
  a.Turns = turns;
  return a;
}

Ask piece(const std::string& conv, const std::string& text, bool last, const std::string& title = "Budget") {
  Ask a;
  a.Kind = "footprint";
  a.ID = last ? 7 : 0;
  a.URL = "https://chat.example/c/" + conv;
  a.Conversation = conv;
  a.Title = title;
  a.Text = text;
  a.Last = last;
  a.Turns = 3;
  a.Done = 4;
  a.Total = 10;
  a.Left = 6;
  return a;
}

// A scan runs on the site: the cloud asked for it and a heartbeat took the offer.
void running(Rig& rig, const std::string& host = "chat.example") {
  rig.d->AskFootprint({host});
  ASSERT_TRUE(rig.decide(alive("https://" + host + "/")).Footprint);
  (void)rig.core->takeScanCalls();
  (void)rig.core->takeCalls();
}

TEST(Footprint, AnOfferReachesOneHeartbeatOfTheSiteOrASubdomain) {
  Rig rig;
  rig.d->AskFootprint({"Chat.Example", " "});
  EXPECT_EQ(rig.core->takeScanCalls(), std::vector<std::string>{"ScanArmed chat.example"});
  EXPECT_FALSE(rig.decide(alive("https://xchat.example/")).Footprint);  // same letters, no dot
  EXPECT_FALSE(rig.decide(alive("about:blank")).Footprint);
  Ask frame = alive("https://chat.example/");
  frame.Via = "frame";
  EXPECT_FALSE(rig.decide(frame).Footprint);  // a frame's heartbeat leaves the offer for the top frame
  EXPECT_TRUE(rig.decide(alive("https://eu.chat.example/")).Footprint);
  EXPECT_FALSE(rig.decide(alive("https://chat.example/")).Footprint);  // taken already

  rig.d->AskFootprint({"chat.example"});
  rig.clock.advance(std::chrono::minutes(46));
  EXPECT_FALSE(rig.decide(alive("https://chat.example/")).Footprint);  // too old
}

TEST(Footprint, ACallOffLastsNinetySecondsForScanningPages) {
  Rig rig;
  rig.d->AskFootprint({"chat.example"});
  rig.d->StopFootprint({"chat.example"});
  EXPECT_FALSE(rig.decide(alive("https://chat.example/")).Footprint);  // the call-off removed the offer
  rig.clock.advance(std::chrono::seconds(60));
  EXPECT_FALSE(rig.decide(alive("https://chat.example/", false)).StopScan);
  EXPECT_TRUE(rig.decide(alive("https://chat.example/", true)).StopScan);
  EXPECT_TRUE(rig.decide(alive("https://a.chat.example/", true)).StopScan);
  rig.clock.advance(std::chrono::seconds(31));
  EXPECT_FALSE(rig.decide(alive("https://chat.example/", true)).StopScan);

  rig.d->StopFootprint({"chat.example"});
  rig.d->AskFootprint({"chat.example"});  // arming again clears the call-off
  EXPECT_FALSE(rig.decide(alive("https://chat.example/", true)).StopScan);
}

TEST(Footprint, AConversationIsAddedUpAcrossItsPiecesAndRecordedOnce) {
  Rig rig;
  running(rig);
  auto v = rig.decide(piece("c1", "mail ann@example.com and bob@example.com", false));
  EXPECT_EQ(v.Effect, "allow");
  (void)rig.decide(piece("c1", "nothing here", false));
  v = rig.decide(piece("c1", "cc a1@example.org a2@example.org a3@example.org", true));
  EXPECT_EQ(v.Found, std::vector<std::string>{"email"});
  EXPECT_EQ(rig.core->takeScanCalls(), std::vector<std::string>{"ScanProgress chat.example 4 10 5 6"});
  ASSERT_EQ(rig.core->scanSeen.size(), 1u);
  EXPECT_EQ(rig.core->scanSeen[0].Title, "Budget");
  EXPECT_EQ(rig.core->scanSeen[0].Found, std::vector<std::string>{"email"});
  auto calls = rig.core->takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "Record");
  EXPECT_EQ(calls[0].effect, "report");
  EXPECT_EQ(calls[0].reason,
            "This was already in the account's own history when Quorvel read it back: 5 findings in \u201cBudget\u201d. "
            "Nothing was stopped and nothing could have been, because this reached the assistant before Quorvel was "
            "watching.");
  EXPECT_TRUE(calls[0].req.Unstoppable);
  ASSERT_EQ(calls[0].req.Hits.size(), 1u);
  EXPECT_EQ(calls[0].req.Hits[0].Count, 5);
  EXPECT_EQ(calls[0].req.Did, "Read back 3 turns of this conversation out of the account's own history.");
  EXPECT_TRUE(rig.logs.has("tessary: footprint: \"Budget\" carried 5 finding(s) across 3 turn(s)"));

  // A clean conversation is reported to the scan but not recorded.
  v = rig.decide(piece("c2", "hello", true, ""));
  EXPECT_EQ(v.Effect, "allow");
  EXPECT_TRUE(v.Found.empty());
  EXPECT_TRUE(rig.core->takeCalls().empty());
  EXPECT_EQ(rig.core->takeScanCalls(), std::vector<std::string>{"ScanProgress chat.example 4 10 0 6"});

  // Neither a conversation id nor an address: counted nowhere.
  Ask bare = piece("", "ann@example.com", true);
  bare.URL.clear();
  EXPECT_EQ(rig.decide(bare).Effect, "allow");
  EXPECT_TRUE(rig.core->takeScanCalls().empty());
}

TEST(Footprint, FindingsOrderEvictionAndSentences) {
  footprintRun run;
  run.found["beta"] = qvdetect::Hit{.Name = "beta", .Kind = "", .Severity = "", .Count = 3};
  run.found["alpha"] = qvdetect::Hit{.Name = "alpha", .Kind = "", .Severity = "", .Count = 3};
  run.found["gamma"] = qvdetect::Hit{.Name = "gamma", .Kind = "", .Severity = "", .Count = 5};
  std::vector<std::string> names;
  for (const auto& h : DOMDecider::footprintHits(run)) names.push_back(h.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"gamma", "alpha", "beta"}));

  run.total = 1;
  EXPECT_EQ(DOMDecider::footprintReason(run),
            "This was already in the account's own history when Quorvel read it back: 1 finding in \u201ca "
            "conversation with no title\u201d. Nothing was stopped and nothing could have been, because this reached "
            "the assistant before Quorvel was watching.");
  EXPECT_EQ(DOMDecider::footprintDid(run), "Read this conversation back out of the account's own history.");

  struct Case {
    Ask ask;
    std::string progress, did;
  };
  const Case cases[] = {
      {note("start", 0, 1), "A footprint scan started here and will read back 1 conversation already in this account.",
       "Began reading this account's history."},
      {note(" Stopped", 2, 9),
       "The footprint scan was stopped after 2 of 9 conversations. What it read up to that point is filed; the rest "
       "of the history has not been looked at.",
       "Stopped reading this account's history."},
      {note("declined", 0, 0), "A footprint scan was offered here and the person said no. Nothing was read.",
       "Offered to read this account's history."},
      {note("done", 120, 120, 4), "The footprint scan finished: 120 conversations read, and 4 left for a second run.",
       "Finished reading this account's history."},
      {note("done", 1, 1, 0), "The footprint scan finished: 1 conversation read out of this account's history.",
       "Finished reading this account's history."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DOMDecider::footprintProgress(c.ask), c.progress) << c.ask.Via;
    EXPECT_EQ(DOMDecider::footprintProgressDid(c.ask), c.did) << c.ask.Via;
  }

  // With eight conversations open, a ninth evicts the one that went quiet longest ago.
  Rig rig;
  running(rig);
  for (int i = 1; i <= 8; i++) {
    (void)rig.decide(piece("c" + std::to_string(i), "ann@example.com", false));
    rig.clock.advance(std::chrono::seconds(1));
  }
  (void)rig.decide(piece("c1", "bob@example.com", false));  // c1 is now the newest
  (void)rig.decide(piece("c9", "x", false));                // evicts c2
  auto v = rig.decide(piece("c2", "nothing", true));
  EXPECT_TRUE(v.Found.empty());  // counted from after the eviction only
  v = rig.decide(piece("c1", "nothing", true));
  EXPECT_EQ(v.Found, std::vector<std::string>{"email"});
}

TEST(Footprint, ProgressNotes) {
  Rig rig;
  struct Case {
    Ask ask;
    std::vector<std::string> scan;
    std::string signal;  // empty: nothing recorded
  };
  const Case cases[] = {
      {note("start", 0, 12), {"ScanStarted chat.example 12"}, "scan_began"},
      {note("wait", 3, 12), {"ScanAlive chat.example"}, ""},
      {note("off", 3, 12), {"ScanEnded chat.example 3 12"}, ""},
      {note("declined", 0, 0), {"ScanRefused chat.example"}, "scan_ended"},
      {note("done", 12, 12), {"ScanEnded chat.example 12 12"}, "scan_ended"},
  };
  for (const auto& c : cases) {
    running(rig);
    EXPECT_EQ(rig.decide(c.ask).Effect, "allow");
    EXPECT_EQ(rig.core->takeScanCalls(), c.scan) << c.ask.Via;
    auto calls = rig.core->takeCalls();
    if (c.signal.empty()) {
      EXPECT_TRUE(calls.empty()) << c.ask.Via;
      continue;
    }
    ASSERT_EQ(calls.size(), 1u) << c.ask.Via;
    EXPECT_EQ(calls[0].effect, "report");
    EXPECT_TRUE(calls[0].req.Unstoppable);
    EXPECT_EQ(calls[0].req.Kind, "footprint");
    ASSERT_FALSE(calls[0].req.Signals.empty());
    EXPECT_EQ(calls[0].req.Signals.back(), c.signal);
  }
  EXPECT_TRUE(rig.logs.has("tessary: footprint: the scan went quiet (3 of 12)"));
  EXPECT_TRUE(rig.logs.has("tessary: footprint: the scan start (0 of 12)"));
}

// A page cannot feed the report or the records on its own: notes and pieces
// count only on a site where the cloud's offer was taken, until the scan ends
// or goes quiet for 45 minutes.
TEST(Footprint, NotesAndPiecesCountOnlyForAScanRunningOnTheirSite) {
  Rig rig;
  auto nothingTaken = [&](const Ask& a, const std::string& what) {
    EXPECT_EQ(rig.decide(a).Effect, "allow") << what;
    EXPECT_TRUE(rig.core->takeScanCalls().empty()) << what;
    EXPECT_TRUE(rig.core->takeCalls().empty()) << what;
  };
  for (const char* via : {"start", "wait", "off", "done", "stopped", "declined"}) nothingTaken(note(via, 1, 2), via);
  nothingTaken(piece("c1", "ann@example.com", true), "a piece with no scan asked for");

  // Armed but not yet taken by a heartbeat: still nothing.
  rig.d->AskFootprint({"chat.example"});
  (void)rig.core->takeScanCalls();
  nothingTaken(piece("c1", "ann@example.com", true), "a piece before the offer reached a page");

  // Taken on chat.example: its pieces count, another site's do not.
  ASSERT_TRUE(rig.decide(alive("https://chat.example/")).Footprint);
  Ask elsewhere = piece("c1", "ann@example.com", true);
  elsewhere.URL = "https://other.example/c/c1";
  nothingTaken(elsewhere, "a piece from another site");
  EXPECT_EQ(rig.decide(piece("c1", "ann@example.com", true)).Found, std::vector<std::string>{"email"});
  EXPECT_EQ(rig.core->takeScanCalls(), std::vector<std::string>{"ScanProgress chat.example 4 10 1 6"});
  (void)rig.core->takeCalls();

  // The end ends it.
  (void)rig.decide(note("done", 4, 10));
  (void)rig.core->takeScanCalls();
  (void)rig.core->takeCalls();
  nothingTaken(piece("c2", "bob@example.com", true), "a piece after the end");

  // A scan that went quiet for 45 minutes is over; one kept busy is not.
  running(rig);
  rig.clock.advance(std::chrono::minutes(40));
  (void)rig.decide(note("wait", 1, 10));
  (void)rig.core->takeScanCalls();
  rig.clock.advance(std::chrono::minutes(40));
  (void)rig.decide(piece("c3", "nothing", true));
  EXPECT_EQ(rig.core->takeScanCalls().size(), 1u);
  rig.clock.advance(std::chrono::minutes(46));
  nothingTaken(piece("c4", "ann@example.com", true), "a piece after 46 quiet minutes");
}

// Forged conversations with titles and texts of megabytes: what is kept and
// reported is clipped on a character boundary.
TEST(Footprint, HugeTitlesAndTextsAreClipped) {
  Rig rig;
  running(rig);
  std::string title;
  while (title.size() < (1 << 20)) title += "\xc3\xa9t\xc3\xa9 ";
  std::string text(300 << 10, 'x');
  text += " ann@example.com";  // past anything a page sends in one piece
  for (int i = 0; i < 30; i++) (void)rig.decide(piece("c" + std::to_string(i), i == 0 ? text : "bob@example.com", true, title));
  ASSERT_EQ(rig.core->scanSeen.size(), 30u);
  for (const auto& seen : rig.core->scanSeen) {
    EXPECT_LE(seen.Title.size(), 512u);
    EXPECT_GE(seen.Title.size(), 508u);
    EXPECT_TRUE(base::ValidUTF8(seen.Title));
  }
  EXPECT_TRUE(rig.core->scanSeen[0].Found.empty()) << "the text past the bound is not examined";
  EXPECT_EQ(rig.core->scanSeen[1].Found, std::vector<std::string>{"email"});
}

// Offers and call-offs for many thousands of hosts keep their tables bounded:
// the newest offers stay, the oldest give way.
TEST(Footprint, OfferAndCallOffTablesAreBounded) {
  Rig rig;
  std::vector<std::string> hosts;
  for (int i = 0; i < 5000; i++) hosts.push_back("h" + std::to_string(i) + ".example");
  hosts.push_back(std::string(300, 'a') + ".example");  // longer than a host name can be
  rig.d->AskFootprint(hosts);
  rig.d->StopFootprint({hosts.begin(), hosts.begin() + 10});
  EXPECT_FALSE(rig.decide(alive("https://h0.example/")).Footprint);
  EXPECT_FALSE(rig.decide(alive("https://h4000.example/")).Footprint);
  EXPECT_TRUE(rig.decide(alive("https://h4999.example/")).Footprint);
  EXPECT_FALSE(rig.decide(alive("https://" + hosts.back() + "/")).Footprint);
}

}  // namespace
}  // namespace tessarybridge
