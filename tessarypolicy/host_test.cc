/*
 * Table-driven checks of host normalisation, channel naming, site matching and firing, per-person
 * coverage, and the screenshot questions on parsed policies. Policies are built from JSON by
 * mustParse, which fails the test on any reading problem; the last test compares the indexed
 * screenshot lookup with a plain per-host walk of coveringSite.
 */
#include "tessarypolicy/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tessarypolicy/channel.h"
#include "tessarypolicy/policy.h"

namespace tessarypolicy {
namespace {

using Strings = std::vector<std::string>;
using Hits = std::vector<qvdetect::Hit>;

// Findings differ only in name; severity and count are fixed because firesOn reads only Name.
qvdetect::Hit hit(std::string name) {
  qvdetect::Hit h;
  h.Name = std::move(name);
  h.Severity = "high";
  h.Count = 1;
  return h;
}

Policy mustParse(const std::string& doc) {
  auto r = Parse(doc);
  // The policy is returned even when problems are found, so a failed expectation does not stop the
  // test.
  EXPECT_TRUE(r.policy.Problems.empty()) << (r.err ? r.err->What() : "");
  return r.policy;
}

TEST(NormalizeHost, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"chat.example.com", "chat.example.com"},
      {"  https://user:pw@Chat.Example.COM:8443/path/x?q=1#frag  ", "chat.example.com"},
      {"Chat.Example.com?x=1", "chat.example.com"},
      {"chat.example.com#top", "chat.example.com"},
      {"a@b@Host.io", "host.io"},
      {"*.example.com.", "example.com"},
      {"*.", ""},
      {"*", "*"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"https://[2001:DB8::1]/x", "2001:db8::1"},
      {"[2001:db8::1", "[2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"localhost:3000", "localhost"},
      {"example.com.", "example.com"},
      {"exa mple.com", ""},
      {"exa\tmple.com", ""},
      {"https://", ""},
      {"", ""},
      {"   ", ""},
      {".", ""},
      {"ftp://x/..", "x"},
      {"\xc3\x89XAMPLE.com", "\xc3\xa9xample.com"},  // Unicode lower-casing
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeHost(c.in), c.want) << "input: " << c.in;
}

// In these cases a pasted image reads as screenshot, a call outranks dictation and pasted, a
// library signal outranks a pasted image, and paste or voice without signals stays its own
// channel; kinds and signals are folded.
TEST(Channels, ChannelOfAndWords) {
  struct Case {
    std::string kind;
    Strings signals;
    std::string want;
  } cases[] = {
      {"paste", {" PASTED ", "image"}, "screenshot"},
      {"voice", {"dictation"}, "dictation"},
      {"upload", {}, "document"},
      {" Drop ", {}, "document"},
      {"type", {}, "typing"},
      {"SEND", {}, "typing"},
      {"copy", {}, "other"},
      {"", {}, "other"},
      {"paste", {}, "paste"},
      {"voice", {}, "voice"},
      {"send", {"pasted"}, "paste"},
      {"send", {"call", "dictation", "pasted"}, "voice"},
      {"upload", {"pasted", "image", "Library"}, "library"},
      {"type", {"unknown"}, "typing"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChannelOf(c.kind, c.signals), c.want) << c.kind;

  // Voice allows only allow and block, library only allow, and an unknown channel such as "fax"
  // reads as other.
  struct Words {
    std::string channel, words;
    Strings effects;
  } words[] = {
      {"paste", "copy paste", {"allow", "warn", "redact", "block"}},
      {" Typing ", "typing", {"allow", "warn", "redact", "block"}},
      {"document", "documents", {"allow", "warn", "redact", "block"}},
      {"screenshot", "screenshots", {"allow", "warn", "redact", "block"}},
      {"dictation", "dictation", {"allow", "warn", "redact", "block"}},
      {"voice", "voice chat", {"allow", "block"}},
      {"library", "the assistant's library", {"allow"}},
      {"other", "other", {"allow", "warn", "redact", "block"}},
      {"fax", "other", {"allow", "warn", "redact", "block"}},
  };
  for (const auto& w : words) {
    EXPECT_EQ(DescribeChannel(w.channel), w.words) << w.channel;
    EXPECT_EQ(EffectsFor(w.channel), w.effects) << w.channel;
  }
  // Clearing a returned list must not change the next call's result, so EffectsFor hands back its
  // own list each time.
  auto e = EffectsFor("paste");
  e.clear();
  EXPECT_EQ(EffectsFor("paste").size(), 4u) << "a fresh list each call";
}

TEST(Channels, KnownSignals) {
  // KnownSignals folds, drops unknown names and repeats, and keeps first-seen order: "OCR" and "
  // ocr" give one "ocr".
  EXPECT_EQ(KnownSignals({"OCR", " ocr", "made_up", "call", "Call"}), (Strings{"ocr", "call"}));
  EXPECT_TRUE(KnownSignals({}).empty());
  Strings all = {"ocr",         "call",          "text",          "image",          "pasted",
                 "unread",      "library",       "checksum",      "filename",       "dictation",
                 "from_user",   "truncated",     "incomplete",    "scan_began",     "scan_ended",
                 "over_budget", "corroborated",  "not_stoppable", "from_assistant", "personal_account",
                 "corporate_account"};
  EXPECT_EQ(KnownSignals(all), all);
}

// A score is the label count of the most specific matching domain: a.b.chat.example.com scores 3
// through chat.example.com, and ".example.com" fails because nothing precedes its dot.
TEST(Site, MatchHost) {
  Site s;
  s.Domains = {"example.com", "chat.example.com"};
  struct Case {
    std::string host;
    int score;
    bool matched;
  } cases[] = {
      {"example.com", 2, true},
      {"chat.example.com", 3, true},
      {"a.b.chat.example.com", 3, true},
      {"www.example.com", 2, true},
      {"badexample.com", 0, false},
      {".example.com", 0, false},
      {"example.org", 0, false},
      {"", 0, false},
  };
  for (const auto& c : cases) {
    auto [score, matched] = s.matchHost(c.host);
    EXPECT_EQ(score, c.score) << c.host;
    EXPECT_EQ(matched, c.matched) << c.host;
  }
}

// Users must match exactly, case and spaces included; caller groups are trimmed but not
// case-folded, and blank groups match nothing.
TEST(Site, CoversPerson) {
  Site everyone;
  // A rule naming nobody covers everyone, even an anonymous caller.
  EXPECT_TRUE(everyone.coversPerson("", {}));
  Site s;
  s.Users = {"ann"};
  s.Groups = {"eng"};
  struct Case {
    std::string user;
    Strings groups;
    bool want;
  } cases[] = {
      {"", {}, false},    {"ann", {}, true},        {"Ann", {}, false},  {" ann", {}, false},
      {"", {" eng "}, true}, {"", {"ENG"}, false}, {"bob", {"ops", "eng"}, true}, {"", {"", "  "}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.coversPerson(c.user, c.groups), c.want) << c.user;
}

TEST(Site, FiresOn) {
  // Builds a rule on a.com with the given effect, lists and when; the domain does not matter to
  // firesOn.
  auto site = [](std::string effect, Strings kinds, Strings channels, Strings detectors, std::string when = "") {
    Site s;
    s.Domains = {"a.com"};
    s.Effect = std::move(effect);
    s.Kinds = std::move(kinds);
    s.Channels = std::move(channels);
    s.Detectors = std::move(detectors);
    s.When = std::move(when);
    return s;
  };
  struct Case {
    std::string name;
    Site s;
    std::string kind, channel;
    Hits hits;
    bool want;
  } cases[] = {
      {"always with a channel", site("block", {}, {"paste"}, {"iban"}, "always"), "paste", "paste", {}, true},
      {"always without kind or channel", site("block", {}, {}, {}, "always"), "paste", "paste", {}, false},
      {"ignore without names never fires", site("ignore", {}, {}, {}), "paste", "paste", {hit("card")}, false},
      {"ignore naming the channel", site("ignore", {}, {"paste"}, {}), "paste", "paste", {}, true},
      {"ignore naming the kind", site("ignore", {"upload"}, {}, {}), " Upload", "document", {}, true},
      {"any finding", site("block", {}, {}, {}), "send", "typing", {hit("card")}, true},
      {"no finding", site("block", {}, {}, {}), "send", "typing", {}, false},
      {"voice named by kind", site("block", {"voice"}, {}, {"iban"}), "voice", "voice", {}, true},
      {"voice named by channel", site("block", {}, {"voice"}, {"iban"}), "Voice", "voice", {}, true},
      {"voice not named", site("block", {}, {}, {"iban"}), "voice", "voice", {}, false},
      {"library named", site("allow", {}, {"library"}, {}), "upload", "library", {}, true},
      {"library not named", site("allow", {}, {}, {}), "upload", "library", {}, false},
      {"detector matches folded", site("block", {}, {}, {"iban"}), "send", "typing", {hit(" IBAN ")}, true},
      {"detector differs", site("block", {}, {}, {"iban"}), "send", "typing", {hit("card")}, false},
      {"detector among several", site("block", {}, {}, {"tckn", "card"}), "send", "typing",
       {hit("email"), hit("card")}, true},
  };
  // Order traces: "ignore without names" has a finding yet fails because the ignore check comes
  // before the any-finding check; "always without kind or channel" falls through to a rule with no
  // detectors and no findings, so false; "Voice" and " Upload" fold to the named kind.
  for (const auto& c : cases) EXPECT_EQ(c.s.firesOn(c.kind, c.channel, c.hits), c.want) << c.name;
}

// Each case asks both matchSite and coveringSite; cover can name a rule that match rejects because
// it does not fire.
TEST(Sites, MatchAndCoverChooseTheDecidingRule) {
  Policy p = mustParse(R"({"sites":[
    {"name":"two-label","effect":"warn","domains":["example.com"]},
    {"name":"three-label","effect":"block","domains":["chat.example.com"]},
    {"name":"equal","effect":"redact","domains":["example.com"]},
    {"name":"typing only","effect":"allow","domains":["other.com"],"channels":["typing"]},
    {"name":"ann only","effect":"block","domains":["people.com"],"users":["ann"]},
    {"name":"iban","effect":"block","domains":["people.com"],"detectors":["iban"]}]})");
  Hits card = {hit("card")};
  struct Case {
    std::string host, kind, channel, user;
    Hits hits;
    std::string match, cover;  // labels; "" when none
  } cases[] = {
      {"x.chat.example.com", "send", "typing", "", card, "three-label", "three-label"},
      {"www.example.com", "send", "typing", "", card, "two-label", "two-label"},
      {"www.example.com", "send", "typing", "", {}, "", "two-label"},
      {"other.com", "send", "typing", "", {}, "", "typing only"},
      {"other.com", "paste", "paste", "", card, "", ""},
      {"people.com", "send", "typing", "ann", card, "ann only", "ann only"},
      {"people.com", "send", "typing", "bob", card, "", "iban"},
      {"people.com", "send", "typing", "bob", {hit("iban")}, "iban", "iban"},
      {"nowhere.com", "send", "typing", "", card, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.kind + " " + c.user);
    const Site* m = matchSite(p, c.host, c.kind, c.channel, c.user, {}, c.hits);
    const Site* v = coveringSite(p, c.host, c.kind, c.channel, c.user, {});
    EXPECT_EQ(m ? m->label() : "", c.match);
    EXPECT_EQ(v ? v->label() : "", c.cover);
  }
}

TEST(Sites, LabelFallsBackToTheFirstDomain) {
  Site s;
  EXPECT_EQ(s.label(), "");
  s.Domains = {"a.com", "b.com"};
  EXPECT_EQ(s.label(), "a.com");
  s.Name = "Named";
  EXPECT_EQ(s.label(), "Named");
}

// Watches normalises the address and matches hosts under a rule's domain, not above it:
// example.com is a parent of chat.example.com and is not watched.
TEST(Policy, Watches) {
  const std::string sites = R"("sites":[{"effect":"block","domains":["chat.example.com"]}])";
  Policy on = mustParse("{" + sites + "}");
  Policy off = mustParse(R"({"mode":"off",)" + sites + "}");
  EXPECT_TRUE(on.Watches("https://Chat.Example.com/c/1"));
  EXPECT_TRUE(on.Watches("eu.chat.example.com"));
  EXPECT_FALSE(on.Watches("example.com"));
  EXPECT_FALSE(on.Watches("https://"));
  EXPECT_FALSE(off.Watches("chat.example.com"));
  EXPECT_FALSE(off.Watching());
}

// blockA lists a.com twice by case and is held once; noCover covers only typing, so b.com has no
// covering picture rule; ignoreD covers pastes but is skipped as ignore; redactF names ann, so it
// covers no anonymous picture.
TEST(Policy, ScreenshotQuestions) {
  const std::string blockA = R"({"effect":"block","when":"always","domains":["a.com","A.com"],"channels":["screenshot"]})";
  const std::string blockAll = R"({"effect":"block","when":"always","domains":["e.com"]})";
  const std::string noCover = R"({"effect":"block","domains":["b.com"],"channels":["typing"]})";
  const std::string warnC = R"({"effect":"warn","domains":["c.com"]})";
  const std::string ignoreD = R"({"effect":"ignore","domains":["d.com"],"kinds":["paste"]})";
  const std::string redactF = R"({"effect":"redact","domains":["f.com"],"users":["ann"]})";
  struct Case {
    std::string name, mode;
    Strings rules;
    bool refuses;
    Strings hold;
  } cases[] = {
      {"monitor mode", "monitor", {blockA}, false, {}},
      {"block always and no cover", "enforce", {blockA, noCover}, true, {"a.com"}},
      {"block always without kind or channel", "enforce", {blockAll}, true, {"e.com"}},
      {"with a warning domain", "enforce", {blockA, noCover, warnC}, false, {"a.com", "c.com"}},
      {"ignore is skipped", "enforce", {ignoreD, blockA}, true, {"a.com"}},
      {"only ignore", "enforce", {ignoreD}, false, {}},
      {"a rule for one person covers nobody", "enforce", {redactF, blockA}, true, {"a.com"}},
      {"block only on a finding", "enforce", {R"({"effect":"block","domains":["g.com"]})"}, false, {"g.com"}},
      {"no sites", "enforce", {}, false, {}},
  };
  // Traces: "block always and no cover" refuses because a.com is an always-block and b.com has no
  // covering rule; adding warnC makes c.com a warn host, so not every picture is refused; "block
  // only on a finding" holds g.com but does not refuse, since the block is not always.
  for (const auto& c : cases) {
    std::string doc = R"({"mode":")" + c.mode + R"(","sites":[)";
    for (size_t i = 0; i < c.rules.size(); ++i) doc += (i ? "," : "") + c.rules[i];
    Policy p = mustParse(doc + "]}");
    EXPECT_EQ(p.RefusesEveryScreenshot(), c.refuses) << c.name;
    EXPECT_EQ(p.ScreenshotHoldHosts(), c.hold) << c.name;
  }
}


// The hosts whose pictures are held, asked one host at a time of the covering
// rule: what the indexed lookup must agree with.
Strings holdHostsByCoveringRule(const Policy& p) {
  // Reference answer: a coveringSite call per host over every rule; Effect is already folded by
  // parsing, so it is compared as stored.
  Strings out, seen;
  for (const auto& s : p.Sites)
    for (const auto& d : s.Domains) {
      std::string h = NormalizeHost(d);
      if (h.empty() || std::find(seen.begin(), seen.end(), h) != seen.end()) continue;
      seen.push_back(h);
      const Site* r = coveringSite(p, h, "paste", "screenshot", "", {});
      if (!r) continue;
      std::string e = r->Effect;
      if (e == "warn" || e == "block" || e == "redact") out.push_back(h);
    }
  return out;
}

TEST(Policy, ScreenshotHostsTakeTheMostSpecificCoveringRule) {
  // Parents and children in both orders, ties between rules, a more specific
  // rule that does not cover pictures, and one that names a person.
  const std::string doc = R"({"mode":"enforce","sites":[
    {"effect":"warn","domains":["example.com","x.example.com"]},
    {"effect":"allow","domains":["a.example.com"],"channels":["screenshot"]},
    {"effect":"block","domains":["b.a.example.com"],"channels":["typing"]},
    {"effect":"ignore","domains":["x.example.com"]},
    {"effect":"redact","domains":["c.b.a.example.com","other.org"]},
    {"effect":"allow","domains":["deep.other.org"],"users":["ann"]},
    {"effect":"block","domains":["o.org","xo.org"]},
    {"effect":"allow","domains":["Z.Example.com"]}]})";
  // Traces: x.example.com ties the warn rule and the later ignore rule at score 3, so warn holds
  // it; b.a.example.com's typing-only block does not cover pictures, so a.example.com's allow
  // decides; deep.other.org's allow names ann, so other.org's redact holds it; xo.org is not under
  // o.org and takes its own block; Z.Example.com normalises to an allow host.
  Policy p = mustParse(doc);
  EXPECT_EQ(p.ScreenshotHoldHosts(), holdHostsByCoveringRule(p));
  EXPECT_EQ(p.ScreenshotHoldHosts(),
            (Strings{"example.com", "x.example.com", "c.b.a.example.com", "other.org", "deep.other.org", "o.org",
                     "xo.org"}));
  // The warn host is neither ignore nor always-block, so not every screenshot is refused.
  EXPECT_FALSE(p.RefusesEveryScreenshot());
}

}  // namespace
}  // namespace tessarypolicy
