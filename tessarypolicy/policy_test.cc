/*
 * Checks, with table-driven gtest cases, how Parse reads a policy document and how Policy::For
 * picks a person's package. Each case feeds a small JSON document through Parse and compares the
 * resulting Policy fields, the Problems list, and whether err or wrongKind is set. The expected
 * problems come in a fixed reading order: mode, minBytes, images, default, detectors, sites,
 * packages, assignments. err summarises their count and the first one. The last test reads
 * packages and assignments once, then asks For which policy each user and group list ends up with.
 */
#include "tessarypolicy/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessarypolicy {
namespace {

using Strings = std::vector<std::string>;

// Wraps a site-rule JSON fragment as the only member "sites", so the rule is read as "Site rule
// 1". The fragment is pasted in unchanged, so several comma-separated rules could be passed at
// once.
std::string siteDoc(const std::string& rule) { return R"({"sites":[)" + rule + "]}"; }

// The smallest valid document must give every default with no problem, so err stays empty. Mode
// "monitor" is why Watching is true and Enforcing false.
TEST(Parse, EmptyObjectGivesDefaults) {
  auto r = Parse("{}");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.policy.Mode, "monitor");
  EXPECT_EQ(r.policy.MinBytes, 0);
  EXPECT_EQ(r.policy.Default.Effect, "report");
  EXPECT_EQ(r.policy.Images.Effect, "report");
  EXPECT_TRUE(r.policy.Default.Message.empty());
  EXPECT_TRUE(r.policy.Sites.empty());
  EXPECT_TRUE(r.policy.Problems.empty());
  EXPECT_TRUE(r.policy.Watching());
  EXPECT_FALSE(r.policy.Enforcing());
}

TEST(Parse, DocumentThatIsNoObject) {
  const std::string notObject =
      "the Tessary AI policy is not a JSON object, so none of it can be enforced and everything will be "
      "recorded instead: ";
  // These inputs are either valid JSON of a non-object kind or not JSON at all, including the
  // empty string. They share a fixed prefix, and the reader's own message follows the colon. That
  // is why the check is starts_with plus a longer length rather than equality.
  for (const char* doc : {"[1,2]", "\"enforce\"", "42", "true", "{mode:", "", "not json"}) {
    SCOPED_TRACE(doc);
    auto r = Parse(doc);
    ASSERT_TRUE(r.err);
    const std::string& msg = r.err->What();
    ASSERT_TRUE(msg.starts_with(notObject)) << msg;
    EXPECT_GT(msg.size(), notObject.size()) << "the reader's message follows the colon";
    EXPECT_EQ(r.policy.Mode, "monitor");
    // A whole-document failure is carried by err alone: Problems stays empty and the policy keeps
    // its defaults.
    EXPECT_TRUE(r.policy.Problems.empty());
  }
  // Surrounding whitespace is allowed, and null is singled out with its own complete wording, so
  // this message is compared exactly.
  auto r = Parse(" null ");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->What(),
            "the Tessary AI policy document is null rather than an object, so there are no rules to enforce and "
            "everything will be recorded instead");
  EXPECT_EQ(r.policy.Default.Effect, "report");
  EXPECT_TRUE(r.policy.Problems.empty());
}

TEST(Parse, ModeAndMinBytes) {
  const std::string modeNotString =
      "\"mode\" is not a string, so this policy runs in monitor mode and blocks nothing.";
  // The argument is the value already quoted as the problem prints it: trimmed, case kept, and
  // JSON-escaped when it holds a quote, so a\"b appears escaped again.
  auto modeWord = [](const std::string& q) {
    return "\"mode\" is " + q +
           ", which is none of \"off\", \"monitor\" or \"enforce\", so this policy runs in monitor mode and "
           "blocks nothing.";
  };
  // minBytes takes only a non-negative whole number that fits in int64. 99999999999999999999 is
  // above the int64 maximum of about 9.22e18, so it fails like -1, 1.5, "8" or true: the value
  // stays 0 and one problem is recorded. Null is silently 0.
  const std::string minBad =
      "\"minBytes\" is not a whole number of bytes, so no size is ignored and everything is scanned.";
  // Mode is trimmed and folded, so "  Enforce " becomes "enforce". Null and "" are both quoted as
  // "". A member named "Mode" is not the top-level "mode", and when "mode" appears twice the later
  // value wins.
  struct Case {
    std::string doc;
    std::string mode;
    int64_t minBytes;
    Strings problems;
  } cases[] = {
      {R"({"mode":"  Enforce "})", "enforce", 0, {}},
      {R"({"mode":"OFF"})", "off", 0, {}},
      {R"({"mode":"monitor"})", "monitor", 0, {}},
      {R"({"mode":" Strict "})", "monitor", 0, {modeWord("\"Strict\"")}},
      {R"({"mode":"a\"b"})", "monitor", 0, {modeWord(R"("a\"b")")}},
      {R"({"mode":null})", "monitor", 0, {modeWord("\"\"")}},
      {R"({"mode":""})", "monitor", 0, {modeWord("\"\"")}},
      {R"({"mode":1})", "monitor", 0, {modeNotString}},
      {R"({"Mode":"enforce"})", "monitor", 0, {}},  // exact member names at the top level
      {R"({"mode":"off","mode":"enforce"})", "enforce", 0, {}},
      {R"({"minBytes":64})", "monitor", 64, {}},
      {R"({"minBytes":null})", "monitor", 0, {}},
      {R"({"minBytes":-1})", "monitor", 0, {minBad}},
      {R"({"minBytes":1.5})", "monitor", 0, {minBad}},
      {R"({"minBytes":"8"})", "monitor", 0, {minBad}},
      {R"({"minBytes":true})", "monitor", 0, {minBad}},
      {R"({"minBytes":99999999999999999999})", "monitor", 0, {minBad}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = Parse(c.doc);
    EXPECT_EQ(r.policy.Mode, c.mode);
    EXPECT_EQ(r.policy.MinBytes, c.minBytes);
    EXPECT_EQ(r.policy.Problems, c.problems);
    // err must be set exactly when at least one problem was recorded, never for a clean document.
    EXPECT_EQ(r.err.has_value(), !c.problems.empty());
  }
}

TEST(Parse, EffectRules) {
  // Effect-rule problems wrap the inner reason in brackets, and each section names its own
  // fallback: images are recorded and allowed through, unmatched events are recorded.
  auto images = [](const std::string& why) {
    return "\"images\" could not be read (" + why + "), so pictures are recorded and allowed through.";
  };
  auto deflt = [](const std::string& why) {
    return "\"default\" could not be read (" + why + "), so anything no site rule covers is recorded.";
  };
  // A default-built Rule ({}) in a column stands for the untouched section: effect "report" with
  // an empty message.
  struct Case {
    std::string doc;
    Rule images, deflt;
    Strings problems;
  } cases[] = {
      {R"({"images":{"effect":" Block ","message":"  No pictures. "}})", {"block", "No pictures."}, {}, {}},
      {R"({"default":{"effect":"ignore"}})", {}, {"ignore", ""}, {}},
      {R"({"default":{"effect":"","message":"m"}})", {}, {"report", "m"}, {}},
      {R"({"default":{"message":5,"effect":"warn"}})", {}, {"warn", ""}, {}},
      {R"({"default":null,"images":null})", {}, {}, {}},
      {R"({"default":{"Effect":"block"}})", {}, {"report", ""}, {}},  // exact member names
      {R"({"images":"block"})", {}, {}, {images("it is not an object")}},
      {R"({"images":{"effect":true}})", {}, {}, {images("its \"effect\" is not a string")}},
      {R"({"default":{"effect":" Stop ","message":"x"}})",
       {},
       {},
       {deflt("its \"effect\" is \"Stop\", which is not one of allow, warn, block, redact, halt or report")}},
      // Fixed order: images before default, whatever the document's order.
      {R"({"default":[],"images":7})", {}, {}, {images("it is not an object"), deflt("it is not an object")}},
  };
  // Each case compares both effect rules, because a bad member in one section must leave the other
  // section untouched.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = Parse(c.doc);
    EXPECT_EQ(r.policy.Images.Effect, c.images.Effect);
    EXPECT_EQ(r.policy.Images.Message, c.images.Message);
    EXPECT_EQ(r.policy.Default.Effect, c.deflt.Effect);
    EXPECT_EQ(r.policy.Default.Message, c.deflt.Message);
    EXPECT_EQ(r.policy.Problems, c.problems);
  }
}

// Domains reduce to bare hosts. Scheme, user and password, port, path, query and fragment are cut;
// the host is lower-cased; a leading "*." and a trailing dot go. Blank entries are dropped, and
// the three identical results are all kept rather than merged.
TEST(Parse, SiteRuleIsStoredNormalised) {
  auto r = Parse(siteDoc(R"({
    "name": "  Chat ", "effect": "Block",
    "domains": ["https://user:pw@Chat.Example.COM:8443/c/1?x#y", "", "  ", "*.chat.example.com.", "chat.example.com"],
    "kinds": [" Paste ", "", "UPLOAD"], "channels": ["Paste", "telepathy", ""],
    "detectors": [" IBAN ", ""], "message": " Stop. ", "stopMessage": " Halted. ", "subtitle": " Sub ",
    "users": [" Ann ", ""], "groups": ["Eng", " "], "when": "  ALWAYS "})"));
  ASSERT_FALSE(r.err) << r.err->What();
  ASSERT_EQ(r.policy.Sites.size(), 1u);
  const Site& s = r.policy.Sites[0];
  EXPECT_EQ(s.Name, "Chat");
  EXPECT_EQ(s.Effect, "block");
  // Three entries survive from five: the full URL, the wildcard form and the plain host. The empty
  // and all-space entries leave nothing.
  EXPECT_EQ(s.Domains, (Strings{"chat.example.com", "chat.example.com", "chat.example.com"}));
  EXPECT_EQ(s.Kinds, (Strings{"paste", "upload"}));
  // "telepathy" is no known channel and "" is blank, so both vanish without a problem and only
  // "paste" is left.
  EXPECT_EQ(s.Channels, (Strings{"paste"}));
  EXPECT_EQ(s.Detectors, (Strings{"iban"}));
  EXPECT_EQ(s.Message, "Stop.");
  EXPECT_EQ(s.StopMessage, "Halted.");
  EXPECT_EQ(s.Subtitle, "Sub");
  // Users and groups are trimmed with case kept, unlike kinds, channels and detectors, which are
  // folded.
  EXPECT_EQ(s.Users, (Strings{"Ann"}));
  EXPECT_EQ(s.Groups, (Strings{"Eng"}));
  EXPECT_EQ(s.When, "always");
}

// For rules other than allow, an unreadable list, an unknown channel, a bad "when" or a wrongly
// typed name or message is dropped without a problem, and the rule then covers every kind, channel
// or person. Member names of another case ("Kinds", "WHEN") are not read at all.
TEST(Parse, SiteRuleLeniency) {
  // What a non-allow rule tolerates: unreadable lists widen it, odd members are ignored.
  struct Case {
    std::string rule;
    Strings kinds, channels, detectors, users;
    std::string when;
  } cases[] = {
      {R"({"effect":"block","domains":["a.com"],"kinds":"paste"})", {}, {}, {}, {}, ""},
      {R"({"effect":"block","domains":["a.com"],"detectors":{"x":1}})", {}, {}, {}, {}, ""},
      {R"({"effect":"warn","domains":["a.com"],"channels":"paste"})", {}, {}, {}, {}, ""},
      {R"({"effect":"warn","domains":["a.com"],"channels":["nope","never"]})", {}, {}, {}, {}, ""},
      {R"({"effect":"warn","domains":["a.com"],"users":"ann","groups":[1]})", {}, {}, {}, {}, ""},
      {R"({"effect":"warn","domains":["a.com"],"when":"sometimes"})", {}, {}, {}, {}, ""},
      {R"({"effect":"warn","domains":["a.com"],"when":true,"name":5,"message":[]})", {}, {}, {}, {}, ""},
      {R"({"effect":"allow","domains":["a.com"],"users":["ann"],"channels":["Typing"]})",
       {}, {"typing"}, {}, {"ann"}, ""},
      {R"({"effect":"ignore","domains":["a.com"],"Kinds":["paste"],"WHEN":"always"})", {}, {}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    auto r = Parse(siteDoc(c.rule));
    // Every case must parse without a single problem and still keep its one rule.
    EXPECT_TRUE(r.policy.Problems.empty()) << r.policy.Problems.front();
    ASSERT_EQ(r.policy.Sites.size(), 1u);
    const Site& s = r.policy.Sites[0];
    EXPECT_EQ(s.Kinds, c.kinds);
    EXPECT_EQ(s.Channels, c.channels);
    EXPECT_EQ(s.Detectors, c.detectors);
    EXPECT_EQ(s.Users, c.users);
    EXPECT_EQ(s.When, c.when);
  }
}

TEST(Parse, SiteRuleRejections) {
  // This suffix ends every allow-rule rejection. It is the reason allow rules are held to stricter
  // lists than the lenient rules above.
  const std::string wider = ", so honouring it would let out more than was written";
  struct Case {
    std::string rule;
    std::string problem;
  } cases[] = {
      {R"("chat.example.com")", "Site rule 1 (unnamed) is not in force: it is not an object"},
      {R"(null)", "Site rule 1 (unnamed) is not in force: it has no \"effect\", so there is nothing for it to do"},
      {R"({"name":"N","domains":["a.com"]})",
       "Site rule 1 (N) is not in force: it has no \"effect\", so there is nothing for it to do"},
      {R"({"name":"N","effect":"  ","domains":["a.com"]})",
       "Site rule 1 (N) is not in force: it has no \"effect\", so there is nothing for it to do"},
      {R"({"name":"N","effect":["block"],"domains":["a.com"]})",
       "Site rule 1 (N) is not in force: its \"effect\" is not a string"},
      {R"({"name":"N","effect":" Deny ","domains":["a.com"]})",
       "Site rule 1 (N) is not in force: its \"effect\" is \"Deny\", which is not one of allow, warn, block, "
       "redact, halt or report"},
      {R"({"name":"N","effect":"block","domains":"a.com"})",
       "Site rule 1 (N) is not in force: its \"domains\" is not a list of strings"},
      {R"({"name":"N","effect":"block","domains":["a.com",3]})",
       "Site rule 1 (N) is not in force: its \"domains\" is not a list of strings"},
      {R"({"name":"N","effect":"block","domains":[""," ","https://","a b.com"]})",
       "Site rule 1 (N) is not in force: it lists no usable domain, so it can never match a site"},
      {R"({"name":"N","effect":"block"})",
       "Site rule 1 (N) is not in force: it lists no usable domain, so it can never match a site"},
      // describeSite reads the name case-insensitively, as written.
      {R"({"NAME":" Loud ","effect":"block"})",
       "Site rule 1 ( Loud ) is not in force: it lists no usable domain, so it can never match a site"},
      {R"({"name":"","effect":"block"})",
       "Site rule 1 (unnamed) is not in force: it lists no usable domain, so it can never match a site"},
      {R"({"name":"N","effect":"Allow","domains":["a.com"],"kinds":"paste"})",
       "Site rule 1 (N) is not in force: it is an \"allow\" rule and its \"kinds\" or \"detectors\" is not a "
       "list of strings" + wider},
      {R"({"name":"N","effect":"allow","domains":["a.com"],"detectors":[1]})",
       "Site rule 1 (N) is not in force: it is an \"allow\" rule and its \"kinds\" or \"detectors\" is not a "
       "list of strings" + wider},
      {R"({"name":"N","effect":"allow","domains":["a.com"],"channels":"paste"})",
       "Site rule 1 (N) is not in force: it is an \"allow\" rule and its \"channels\" is not a list of strings" +
           wider},
      // An allow rule never covers more people or channels than it names.
      {R"({"name":"N","effect":"allow","domains":["a.com"],"users":[" "]})",
       "Site rule 1 (N) is not in force: it is an \"allow\" rule and its \"users\" or \"groups\" names nobody" + wider},
      {R"({"name":"N","effect":"allow","domains":["a.com"],"detectors":[""]})",
       "Site rule 1 (N) is not in force: it is an \"allow\" rule and its \"kinds\" or \"detectors\" names nothing" +
           wider},
      {R"({"name":"N","effect":"allow","domains":["a.com"],"users":"ann"})",
       "Site rule 1 (N) is not in force: it is an \"allow\" rule and its \"users\" or \"groups\" is not a list "
       "of strings" + wider},
      {R"({"name":"N","effect":"allow","domains":["a.com"],"groups":[["eng"]]})",
       "Site rule 1 (N) is not in force: it is an \"allow\" rule and its \"users\" or \"groups\" is not a list "
       "of strings" + wider},
      {R"({"name":"N","effect":"allow","domains":["a.com"],"channels":["telepathy"]})",
       "Site rule 1 (N) is not in force: it is an \"allow\" rule and its \"channels\" names no known channel" +
           wider},
      {R"({"name":"N","effect":"allow","domains":["a.com"],"channels":[""]})",
       "Site rule 1 (N) is not in force: it is an \"allow\" rule and its \"channels\" names no known channel" +
           wider},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    auto r = Parse(siteDoc(c.rule));
    EXPECT_TRUE(r.policy.Sites.empty());
    EXPECT_EQ(r.policy.Problems, Strings{c.problem});
  }
  // An allow rule with an empty or null channel list still covers every channel, as written.
  for (const char* rule : {R"({"effect":"allow","domains":["a.com"],"channels":[]})",
                           R"({"effect":"allow","domains":["a.com"],"channels":null,"users":null})"}) {
    auto r = Parse(siteDoc(rule));
    EXPECT_TRUE(r.policy.Problems.empty()) << rule;
    EXPECT_EQ(r.policy.Sites.size(), 1u) << rule;
  }
}

TEST(Parse, SitesKeepTheRestAndNumberFromOne) {
  // A bad entry drops alone and the others keep their order. Numbering follows the position in the
  // document, so the string in third place is reported as "Site rule 3".
  auto r = Parse(R"({"sites":[
    {"name":"one","effect":"block","domains":["a.com"]},
    {"name":"two","effect":"ignore","domains":["b.com"]},
    "c.com",
    {"name":"four","effect":"halt","domains":["d.com"]}]})");
  ASSERT_EQ(r.policy.Sites.size(), 3u);
  EXPECT_EQ(r.policy.Sites[1].Effect, "ignore");
  EXPECT_EQ(r.policy.Sites[2].Name, "four");
  EXPECT_EQ(r.policy.Problems, Strings{"Site rule 3 (unnamed) is not in force: it is not an object"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->What(),
            "the Tessary AI policy was read with 1 problem(s), the first being: Site rule 3 (unnamed) is not in "
            "force: it is not an object");

  // A "sites" object gives the document-wide problem, while a null "sites" is silent.
  auto notList = Parse(R"({"sites":{"effect":"block"}})");
  EXPECT_EQ(notList.policy.Problems,
            Strings{"\"sites\" is not a list, so no site rule in this policy is in force and every event falls to "
                    "the default."});
  EXPECT_TRUE(Parse(R"({"sites":null})").policy.Problems.empty());
}

// The document writes its members in the reverse of the reading order. The expected problem list
// must still follow the reading order, so the problem order depends on the reader and not on the
// input.
TEST(Parse, ProblemsComeInFixedOrder) {
  // Members written in reverse of the reading order.
  auto r = Parse(R"({
    "assignments": 5, "packages": {}, "sites": [7], "detectors": [], "default": 1, "images": 2,
    "minBytes": -3, "mode": 4})");
  Strings want = {
      "\"mode\" is not a string, so this policy runs in monitor mode and blocks nothing.",
      "\"minBytes\" is not a whole number of bytes, so no size is ignored and everything is scanned.",
      "\"images\" could not be read (it is not an object), so pictures are recorded and allowed through.",
      "\"default\" could not be read (it is not an object), so anything no site rule covers is recorded.",
      "The \"detectors\" section is not an object, so this project is scanning for the built-in patterns only.",
      "Site rule 1 (unnamed) is not in force: it is not an object",
      "\"packages\" is not a list, so no package is in force and everyone is on the base policy.",
      "\"assignments\" could not be read, so everyone is on the base policy.",
  };
  EXPECT_EQ(r.policy.Problems, want);
  ASSERT_TRUE(r.err);
  // The count in err covers all eight problems, and only the first one is quoted.
  EXPECT_EQ(r.err->What(), "the Tessary AI policy was read with 8 problem(s), the first being: " + want[0]);
}

// A document that is no policy at all is told apart, so that a caller holding
// a policy can keep it: not an object, or a "sites" that is not a list (every
// site rule would fall). The reader still gives its defaults and problems.
// Every other problem, a single value or a section of the wrong kind included,
// leaves it a policy, used as read.
TEST(Parse, WrongKindsAreToldApart) {
  struct Case {
    const char* doc;
    const char* wrongKind;  // empty: read as a policy
  };
  // wrongKind names the JSON type found: null, string, list, number or boolean for the document,
  // and string, object or boolean for "sites". For text that is not JSON, the reader's message
  // follows the colon, so cases are matched by prefix.
  const Case cases[] = {
      {"null", "the policy is null, not an object"},
      {"\"enforce\"", "the policy is a string, not an object"},
      {"[]", "the policy is a list, not an object"},
      {"7", "the policy is a number, not an object"},
      {"{mode:", "the policy is not JSON: "},
      {R"({"mode":"enforce","sites":"chat.example.com"})", "the policy's \"sites\" is a string, not a list"},
      {R"({"sites":{"name":"x"}})", "the policy's \"sites\" is an object, not a list"},
      {R"({"sites":{}})", "the policy's \"sites\" is an object, not a list"},
      {R"({"sites":false,"mode":2})", "the policy's \"sites\" is a boolean, not a list"},
      // Still a policy: values of the wrong kind lose themselves alone, as the
      // protobuf JSON mapping writes a 64-bit integer ("1024") among them.
      {R"({"mode":true})", ""},
      {R"({"minBytes":"1024"})", ""},
      {R"({"minBytes":"0"})", ""},
      {R"({"minBytes":false})", ""},
      {R"({"default":"report"})", ""},
      {R"({"default":"block"})", ""},
      {R"({"images":{"effect":1}})", ""},
      {R"({"images":{"effect":["block"]}})", ""},
      {R"({"detectors":[]})", ""},
      {R"({"detectors":{"custom":{}}})", ""},
      {R"({"detectors":{"keywords":"x"}})", ""},
      {R"({"packages":{}})", ""},
      {R"({"packages":"p1"})", ""},
      {R"({"assignments":{}})", ""},
      {R"({"assignments":1,"mode":2})", ""},
      // Null sections, wrong values, one bad entry among others, member names
      // in another case (not members of the policy).
      {R"({"mode":null,"sites":null,"detectors":null,"default":null,"minBytes":null})", ""},
      {R"({"mode":"sometimes","minBytes":-1,"default":{"effect":"maybe"}})", ""},
      {R"({"sites":[7,{"domains":"a.example.com","effect":"block"}],"packages":[3],"assignments":[5]})", ""},
      {R"({"detectors":{"custom":[1],"whitelist":"x","fingerprint":[]},"default":{"message":4}})", ""},
      {R"({"Sites":"x","MODE":1})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = Parse(c.doc);
    // An empty wrongKind string in the table marks a case that must be read as a policy. On
    // failure the streamed What() is evaluated only when wrongKind is set.
    if (*c.wrongKind == 0) {
      EXPECT_FALSE(r.wrongKind) << r.wrongKind->What();
      continue;
    }
    ASSERT_TRUE(r.wrongKind);
    EXPECT_TRUE(r.wrongKind->What().starts_with(c.wrongKind)) << r.wrongKind->What();
    // The reading itself is as it always was.
    ASSERT_TRUE(r.err);
  }
  // The problems a wrong "sites" gives are unchanged.
  auto r = Parse(R"({"mode":"enforce","sites":"chat.example.com"})");
  // With a wrong-kind "sites", the other members still apply: mode "enforce" is kept even though
  // there are no site rules.
  EXPECT_EQ(r.policy.Mode, "enforce");
  EXPECT_TRUE(r.policy.Sites.empty());
  EXPECT_EQ(r.policy.Problems, Strings{"\"sites\" is not a list, so no site rule in this policy is in force and every "
                                       "event falls to the default."});
}

// Joins n copies with commas and no trailing comma. For example, repeated("\"w\"", 2) gives
// "w","w" with each w quoted. It builds lists that sit exactly at, or just over, a limit.
std::string repeated(const std::string& item, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + item;
  return out;
}

// Limits: 32 custom patterns, 16 phrase lists, 500 whitelist values, 5000 fingerprint hashes. An
// inner member of the wrong kind ("custom" as an object, "keywords" as a string) discards the
// whole section with the same "not an object" problem as a list would.
TEST(Parse, Detectors) {
  const std::string hashA(64, 'a');
  struct Case {
    std::string section;
    size_t custom, keywords, whitelist, hashes;
    Strings problems;
  } cases[] = {
      {"null", 0, 0, 0, 0, {}},
      {"[]", 0, 0, 0, 0,
       {"The \"detectors\" section is not an object, so this project is scanning for the built-in patterns only."}},
      {R"({"custom":{"name":"x"}})", 0, 0, 0, 0,
       {"The \"detectors\" section is not an object, so this project is scanning for the built-in patterns only."}},
      {R"({"keywords":"secret"})", 0, 0, 0, 0,
       {"The \"detectors\" section is not an object, so this project is scanning for the built-in patterns only."}},
      {"{\"custom\":[" + repeated(R"({"name":"p","regexp":"x+"})", 33) + "]}", 32, 0, 0, 0,
       {"Only the first 32 custom patterns are used."}},
      {"{\"custom\":[" + repeated(R"({"name":"p","regexp":"x+"})", 32) + "]}", 32, 0, 0, 0, {}},
      {"{\"custom\":[{\"regexp\":\"a\"},{\"regexp\":\"\"}," + repeated(R"({"REGEXP":"x+"})", 31) + "]}", 32, 0, 0, 0,
       {"Custom pattern 2 could not be read and is not being scanned for."}},
      {R"({"custom":[{"regexp":5},"x",null,{"regexp":" "}]})", 1, 0, 0, 0,
       {"Custom pattern 1 could not be read and is not being scanned for.",
        "Custom pattern 2 could not be read and is not being scanned for.",
        "Custom pattern 3 could not be read and is not being scanned for."}},
      // Patterns that do not compile, or not within the memory one pattern may use.
      {R"({"custom":[{"regexp":"("},{"regexp":"a+"},{"regexp":"[\\p{L}\\p{N}]{600}"},{"regexp":"b\\C"}]})", 1, 0, 0,
       0,
       {"Custom pattern 1 could not be read and is not being scanned for.",
        "Custom pattern 3 could not be read and is not being scanned for.",
        "Custom pattern 4 could not be read and is not being scanned for."}},
      {"{\"keywords\":[" + repeated(R"({"name":"k","words":["a"]})", 17) + "]}", 0, 16, 0, 0,
       {"Only the first 16 phrase lists are used."}},
      {R"({"keywords":[{"words":[]},{"words":"a"},{"name":"k","words":["a"],"severity":3},{"Words":["b"]}]})", 0, 1,
       0, 0,
       {"Phrase list 1 could not be read and is not being scanned for.",
        "Phrase list 2 could not be read and is not being scanned for.",
        "Phrase list 3 could not be read and is not being scanned for."}},
      {R"({"enabled":"card"})", 0, 0, 0, 0,
       {"The \"enabled\" list could not be read, so every built-in pattern is being scanned for."}},
      {R"({"whitelist":[1]})", 0, 0, 0, 0,
       {"The \"whitelist\" could not be read, so nothing is being treated as allowed and every match is "
        "reported."}},
      {"{\"whitelist\":[\"\"," + repeated("\"w\"", 500) + ",\"\"]}", 0, 0, 500, 0, {}},
      {"{\"whitelist\":[" + repeated("\"w\"", 500) + ",\"\",\"v\"]}", 0, 0, 500, 0,
       {"Only the first 500 whitelist values are used."}},
      {R"({"fingerprint":[]})", 0, 0, 0, 0,
       {"The exact-data-match set could not be read, so nothing is being matched against your own data."}},
      {R"({"fingerprint":{"words":1.5}})", 0, 0, 0, 0,
       {"The exact-data-match set could not be read, so nothing is being matched against your own data."}},
      {R"({"fingerprint":{"hashes":"x"}})", 0, 0, 0, 0,
       {"The exact-data-match set could not be read, so nothing is being matched against your own data."}},
      {"{\"fingerprint\":{\"hashes\":[" + repeated("\"" + hashA + "\"", 5000) + ",\"zz\",\"" + hashA + "\"]}}", 0, 0,
       0, 5000, {"Only the first 5000 fingerprints are used."}},
      {"{\"fingerprint\":{\"hashes\":[" + repeated("\"" + hashA + "\"", 5000) + ",\"zz\"]}}", 0, 0, 0, 5000, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section.substr(0, 120));
    auto r = Parse("{\"detectors\":" + c.section + "}");
    const auto& d = r.policy.Detectors;
    EXPECT_EQ(d.Custom.size(), c.custom);
    EXPECT_EQ(d.Keywords.size(), c.keywords);
    EXPECT_EQ(d.Whitelist.size(), c.whitelist);
    EXPECT_EQ(d.Fingerprint.Hashes.size(), c.hashes);
    EXPECT_EQ(r.policy.Problems, c.problems);
  }
}

TEST(Parse, DetectorValuesAndConfig) {
  // Thirty-two 'A's then thirty-two '0's make 64 upper-case hex digits. The stored form must be
  // the same digits lower-cased.
  const std::string upper = std::string(32, 'A') + std::string(32, '0');
  auto r = Parse(R"({"detectors":{
    "Custom":[{"Name":" Project ","Regexp":" PRJ-[0-9]+ "}],
    "keywords":[{"name":"Secret words","words":[" gizli ","x"],"severity":"HIGH"}],
    "enabled":[" Card ","","IBAN"],
    "whitelist":[" keep me ",""],
    "fingerprint":{"hashes":[" )" + upper + R"( ", ")" + std::string(63, 'a') + R"(", ")" +
                 std::string(64, 'g') + R"("],"words":20,"label":"Customer list"}}})");
  ASSERT_TRUE(r.policy.Problems.empty()) << r.policy.Problems.front();
  const auto& d = r.policy.Detectors;
  // Enabled names are trimmed, folded and stripped of blanks. Whitelist values keep their spaces,
  // and only empty ones go.
  EXPECT_EQ(d.Enabled, (Strings{"card", "iban"}));
  EXPECT_EQ(d.Whitelist, Strings{" keep me "});
  // The hash surrounded by spaces is trimmed and lower-cased. The 63-digit entry and the one of
  // non-hex 'g's are dropped without a problem. A words value of 20 is capped at 8.
  EXPECT_EQ(d.Fingerprint.Hashes, Strings{std::string(32, 'a') + std::string(32, '0')});
  EXPECT_EQ(d.Fingerprint.Words, 8);

  // Config copies custom names and regexps as written, and keyword words and severity without
  // folding. It leaves Enabled empty even though the policy holds two enabled names.
  qvdetect::Config c = r.policy.Config();
  ASSERT_EQ(c.Custom.size(), 1u);
  EXPECT_EQ(c.Custom[0].Name, " Project ");  // kept as written
  EXPECT_EQ(c.Custom[0].Regexp, " PRJ-[0-9]+ ");
  ASSERT_EQ(c.Keywords.size(), 1u);
  EXPECT_EQ(c.Keywords[0].Name, "Secret words");
  EXPECT_EQ(c.Keywords[0].Words, (Strings{" gizli ", "x"}));
  EXPECT_EQ(c.Keywords[0].Severity, "HIGH");
  EXPECT_EQ(c.Whitelist, Strings{" keep me "});
  EXPECT_EQ(c.Fingerprints, d.Fingerprint.Hashes);
  EXPECT_EQ(c.FingerprintWords, 8);
  EXPECT_EQ(c.FingerprintLabel, "Customer list");
  EXPECT_TRUE(c.Enabled.empty());

  // Without a fingerprint member, Words stays 0. Any fingerprint member, even null or empty, gives
  // 1 when words is missing, zero or negative. Values above 8 are capped. None of these records a
  // problem.
  struct Words {
    std::string section;
    int want;
  } words[] = {
      {R"({})", 0},
      {R"({"fingerprint":{}})", 1},
      {R"({"fingerprint":null})", 1},
      {R"({"fingerprint":{"words":0}})", 1},
      {R"({"fingerprint":{"words":-4}})", 1},
      {R"({"fingerprint":{"words":5}})", 5},
      {R"({"fingerprint":{"words":20}})", 8},
  };
  for (const auto& w : words) {
    auto p = Parse("{\"detectors\":" + w.section + "}");
    EXPECT_EQ(p.policy.Detectors.Fingerprint.Words, w.want) << w.section;
    EXPECT_TRUE(p.policy.Problems.empty()) << w.section;
  }
}

TEST(Parse, Packages) {
  // Package "ID" and "Name" are read without regard to case and are trimmed. Entries without an id
  // are dropped with a 1-based "Package N" problem; a bare string counts as one with no id.
  auto r = Parse(R"({
    "mode": "enforce", "minBytes": 10,
    "packages": [
      {"ID": " p1 ", "Name": " Finance ", "default": {"effect": "block"}, "mode": "bogus",
       "packages": [{"id": "inner"}], "assignments": [{"user": "x", "package": "inner"}]},
      {"name": "no id"},
      "p3",
      {"id": "p4", "mode": "off", "sites": [{"effect": "warn", "domains": ["a.com"]}]}
    ],
    "assignments": [
      {"user": " ann ", "package": " p1 "},
      {"group": "eng", "package": "p4"},
      {"user": "bob"},
      {"package": "p4"},
      null
    ]})");
  EXPECT_EQ(r.policy.Problems,
            (Strings{"Package 2 has no id, so nothing can be assigned to it and it is dropped.",
                     "Package 3 has no id, so nothing can be assigned to it and it is dropped."}));
  ASSERT_EQ(r.policy.Packages.size(), 2u);
  const Package& p1 = r.policy.Packages[0];
  EXPECT_EQ(p1.ID, "p1");
  EXPECT_EQ(p1.Name, "Finance");
  // A package body is read from the document defaults, not from its parent, so the parent's
  // enforce mode and minBytes of 10 do not carry over. The bogus mode becomes a problem that is
  // discarded, and the nested packages and assignments are not kept.
  EXPECT_EQ(p1.Policy.Mode, "monitor") << "a package starts from the document defaults";
  EXPECT_EQ(p1.Policy.MinBytes, 0);
  EXPECT_EQ(p1.Policy.Default.Effect, "block");
  EXPECT_TRUE(p1.Policy.Problems.empty()) << "its own problems never reach the policy";
  EXPECT_TRUE(p1.Policy.Packages.empty());
  EXPECT_TRUE(p1.Policy.Assignments.empty());
  EXPECT_EQ(r.policy.Packages[1].Policy.Sites.size(), 1u);
  // Assignment fields are trimmed. An entry missing its package, or missing both user and group,
  // is dropped silently, and so is null, which leaves two.
  ASSERT_EQ(r.policy.Assignments.size(), 2u);
  EXPECT_EQ(r.policy.Assignments[0].User, "ann");
  EXPECT_EQ(r.policy.Assignments[0].Package, "p1");
  EXPECT_EQ(r.policy.Assignments[1].Group, "eng");

  // In contrast to the silent drops above, a non-list, a non-null entry that is not an object, or
  // a user that is not a string discards every assignment with a single problem.
  for (const char* bad : {R"({"assignments":{"user":"a"}})", R"({"assignments":[{"user":"a","package":"p"},3]})",
                          R"({"assignments":[{"user":["a"],"package":"p"}]})"}) {
    auto b = Parse(bad);
    EXPECT_EQ(b.policy.Problems, Strings{"\"assignments\" could not be read, so everyone is on the base policy."})
        << bad;
    EXPECT_TRUE(b.policy.Assignments.empty());
  }
}

TEST(PolicyFor, ChoosesThePackage) {
  // The site entry 1 gives the one base problem. The "ghost" assignment points at a package that
  // does not exist, and no problem is expected for that.
  auto r = Parse(R"({
    "mode": "enforce", "sites": [1],
    "packages": [{"id": "p1", "mode": "off"}, {"id": "p2", "mode": "monitor", "minBytes": 7}],
    "assignments": [
      {"user": "ann", "package": "p1"},
      {"group": "eng", "package": "p2"},
      {"user": "ghost", "package": "nope"},
      {"group": "ops", "package": "p1"}]})");
  ASSERT_EQ(r.policy.Problems.size(), 1u);
  struct Case {
    std::string user;
    Strings groups;
    std::string mode;
  } cases[] = {
      {"ann", {"eng"}, "off"},
      {"Ann", {"eng"}, "monitor"},
      {"Ann", {}, "enforce"},
      {"", {"ops", "eng"}, "monitor"},  // assignment order decides, not the person's group order
      {"", {" eng"}, "enforce"},        // groups compare exactly
      {"ghost", {}, "enforce"},         // a package that does not exist leaves the base policy
      {"ghost", {"ops"}, "enforce"},    // the user's assignment was found, even though its package is gone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    Policy p = r.policy.For(c.user, c.groups);
    EXPECT_EQ(p.Mode, c.mode);
    // Every chosen policy, whether a package or the base, carries the base policy's problems.
    EXPECT_EQ(p.Problems, r.policy.Problems);
  }
  // MinBytes comes from the chosen package (7 for p2) rather than the base, which set none.
  EXPECT_EQ(r.policy.For("", {"eng"}).MinBytes, 7);
  EXPECT_EQ(r.policy.Mode, "enforce") << "For leaves the policy it is called on alone";
}

}  // namespace
}  // namespace tessarypolicy
