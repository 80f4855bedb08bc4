#include "tessarydom/inject.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/text.h"

namespace tessarydom {
namespace {

constexpr std::string_view kDefaultJSON =
    R"({"watch":[],"minBytes":8,"maxAsk":65536,"askTimeout":1500,"probeIdle":400,)"
    R"("clearWait":2500,"aliveEvery":20000,"blockImages":false,"holdImages":null})";

size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

// The JSON the script was given: what stands between "const CFG = " and ";".
std::string placed(const std::string& script) {
  const std::string head = "const CFG = ";
  size_t at = script.find(head);
  EXPECT_NE(at, std::string::npos);
  at += head.size();
  size_t end = script.find(";\n", at);
  return script.substr(at, end - at);
}

TEST(Config, DefaultRecordAndItsJSON) {
  Config c = DefaultConfig();
  EXPECT_TRUE(c.Watch.empty());
  EXPECT_FALSE(c.HoldImages.has_value());
  EXPECT_EQ(configJSON(c), kDefaultJSON);
  // The body has the placeholder once, as the value of CFG.
  const std::string& body = bodyFor("mac", "chromium");
  EXPECT_EQ(count(body, "__QV_CONFIG__"), 1u);
  EXPECT_NE(body.find("const CFG = __QV_CONFIG__;"), std::string::npos);
}

TEST(BuildScript, DefaultScriptIsTheBodyWithTheDefaultRecord) {
  const std::string& body = bodyFor("mac", "chromium");
  const std::string& script = defaultScript();
  EXPECT_EQ(script, BuildScript(DefaultConfig()));
  EXPECT_EQ(count(script, "__QV_CONFIG__"), 0u);
  EXPECT_EQ(placed(script), kDefaultJSON);
  size_t at = body.find("__QV_CONFIG__");
  EXPECT_EQ(script.substr(0, at), body.substr(0, at));
  EXPECT_EQ(script.substr(at + kDefaultJSON.size()), body.substr(at + 13));
  EXPECT_TRUE(script.starts_with("(function qvPage() {\n"));
  EXPECT_TRUE(script.ends_with("})();\n"));
  EXPECT_NE(script.find("const QV_BROWSER = \"chromium\";"), std::string::npos);
  EXPECT_NE(script.find("const QV_OS_BUILD = \"mac\";"), std::string::npos);
}

TEST(BuildScript, NoPositiveMaxAskMeansTheWholeDefaultRecord) {
  for (int64_t maxAsk : {0, -1}) {
    Config c;
    c.Watch = {"chatgpt.com", "claude.ai", "gemini.google.com"};
    c.MaxAsk = maxAsk;
    c.BlockImages = true;
    c.HoldImages = std::vector<std::string>{"claude.ai"};
    c.AskTimeout = 99;
    EXPECT_EQ(BuildScript(c), defaultScript()) << maxAsk;
  }
}

TEST(BuildScript, CustomRecordWrittenAsGiven) {
  Config c = DefaultConfig();
  c.Watch = {" ChatGPT.com ", "claude.ai"};
  c.MinBytes = 1;
  c.MaxAsk = 4000;
  c.AskTimeout = 3000;
  c.ProbeIdle = 0;
  c.ClearWait = -5;
  c.AliveEvery = 0;
  c.BlockImages = true;
  // Picture hosts are written as given: not trimmed, lowered or deduplicated.
  c.HoldImages = std::vector<std::string>{" X.com", "x.com", "x.com"};
  EXPECT_EQ(placed(BuildScript(c)),
            R"({"watch":["chatgpt.com","claude.ai"],"minBytes":1,"maxAsk":4000,"askTimeout":3000,"probeIdle":0,)"
            R"("clearWait":-5,"aliveEvery":0,"blockImages":true,"holdImages":[" X.com","x.com","x.com"]})");
  c.HoldImages = std::vector<std::string>{};
  EXPECT_NE(BuildScript(c).find(R"("holdImages":[]})"), std::string::npos);
  c.HoldImages.reset();
  EXPECT_NE(BuildScript(c).find(R"("holdImages":null})"), std::string::npos);
}

// Values from the policy reach the script only as JSON strings: markup and
// line separators are escaped, and replacement patterns mean nothing.
TEST(BuildScript, ValuesCannotBreakOutOfTheConfiguration) {
  Config c = DefaultConfig();
  c.HoldImages = std::vector<std::string>{"</script><script>alert(1)</script>", "a\xe2\x80\xa8" "b", "$& $1 $` $'", "__QV_CONFIG__",
                                          "x\"};alert(1);//"};
  std::string script = BuildScript(c);
  std::string json = placed(script);
  EXPECT_EQ(json.find('<'), std::string::npos);
  EXPECT_EQ(json.find('>'), std::string::npos);
  EXPECT_NE(json.find(R"(\u003c/script\u003e)"), std::string::npos);
  EXPECT_NE(json.find(R"(a\u2028b)"), std::string::npos);
  EXPECT_NE(json.find(R"("$\u0026 $1 $` $'")"), std::string::npos);
  EXPECT_NE(json.find(R"("x\"};alert(1);//")"), std::string::npos);
  // Only the first placeholder is replaced; the rest of the body is intact.
  const std::string& body = bodyFor("mac", "chromium");
  size_t at = body.find("__QV_CONFIG__");
  EXPECT_EQ(script.size(), body.size() - 13 + configJSON(c).size());
  EXPECT_EQ(script.substr(at + configJSON(c).size()), body.substr(at + 13));
}

TEST(NormaliseWatch, CleansDropsAndDeduplicates) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{" One.TWO ", ".one.two", "one.two."}, {"one.two", "one.two."}},
      {{"localhost", "a b.c", "a/b.c", "a\\b.c", "it's.c", "q\"x.c", "t`x.c", "", "   ", "."}, {}},
      {{"..a.c", ".b.c", "\tC.D\n"}, {".a.c", "b.c", "c.d"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normaliseWatch(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(NormaliseWatch, LengthAndCountLimits) {
  std::string host253 = std::string(249, 'a') + ".com";
  ASSERT_EQ(host253.size(), 253u);
  EXPECT_EQ(normaliseWatch({host253, "b" + host253}), std::vector<std::string>{host253});

  std::vector<std::string> many;
  for (int i = 0; i < 250; i++) many.push_back("h" + std::to_string(i) + ".example");
  auto kept = normaliseWatch(many);
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.front(), "h0.example");
  EXPECT_EQ(kept.back(), "h199.example");

  std::vector<std::string> mixed;
  for (int i = 0; i < 50; i++) mixed.push_back("bad" + std::to_string(i));
  for (int i = 0; i < 200; i++) mixed.push_back("ok" + std::to_string(i) + ".example");
  EXPECT_EQ(normaliseWatch(mixed).size(), 200u);

  // The builder applies it: an empty watch list is still an array.
  Config c = DefaultConfig();
  c.Watch = {"localhost"};
  EXPECT_NE(BuildScript(c).find(R"({"watch":[],)"), std::string::npos);
}

TEST(Bodies, TwentyOneCopiesDifferingInTheirThreeLines) {
  const auto& bodies = scriptBodies();
  ASSERT_EQ(bodies.size(), 21u);
  const std::string& served = bodies.at("mac/chromium");
  EXPECT_EQ(served, std::string(pageSource()));
  for (const auto& [k, body] : bodies) {
    size_t slash = k.find('/');
    std::string system = k.substr(0, slash), browser = k.substr(slash + 1);
    EXPECT_EQ(count(body, "__QV_CONFIG__"), 1u) << k;
    std::string engine = "// engines/" + browser + ":";
    std::string br = "const QV_BROWSER = \"" + browser + "\";";
    std::string os = "const QV_OS_BUILD = \"" + system + "\";";
    for (const auto& line : {engine, br, os}) EXPECT_EQ(count(body, line), 1u) << k << ": " << line;
    // Put the served copy's lines back: the rest is the same program.
    std::string back = body;
    back.replace(back.find(engine), engine.size(), "// engines/chromium:");
    back.replace(back.find(br), br.size(), "const QV_BROWSER = \"chromium\";");
    back.replace(back.find(os), os.size(), "const QV_OS_BUILD = \"mac\";");
    EXPECT_EQ(back, served) << k;
  }
}

TEST(Bodies, LookupFallsBackToMacAndChromium) {
  struct Case {
    std::string system, browser, want;
  };
  const Case cases[] = {
      {"Linux ", "Opera", "linux/opera"},
      {"plan9", "opera", "mac/opera"},
      {"windows", "netscape", "windows/chromium"},
      {"", "", "mac/chromium"},
      {" MAC", " Safari ", "mac/safari"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(&bodyFor(c.system, c.browser), &scriptBodies().at(c.want)) << c.system << "/" << c.browser;
  }
}

// The embedded text is the manifest's fragments joined, exactly as the node
// tests read them: a stale or partial embedding fails here.
TEST(PageSource, IsTheManifestJoined) {
  const char* root = std::getenv("QV_SOURCE_DIR");
  if (!root) GTEST_SKIP() << "QV_SOURCE_DIR is not set";
  std::string dir = std::string(root) + "/tessarydom/page/";
  std::ifstream manifest(dir + "manifest.txt");
  ASSERT_TRUE(manifest) << dir;
  std::string line, joined;
  int fragments = 0;
  while (std::getline(manifest, line)) {
    std::string_view l = base::TrimSpace(line);
    if (l.empty() || l.front() == '#') continue;
    std::ifstream in(dir + std::string(l), std::ios::binary);
    ASSERT_TRUE(in) << l;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (!text.empty() && text.back() != '\n') text += '\n';
    joined += text;
    fragments++;
  }
  EXPECT_GT(fragments, 2);
  EXPECT_EQ(std::string(pageSource()), joined);
}

TEST(BuildScript, SameTextFromManyThreads) {
  Config c = DefaultConfig();
  c.Watch = {"chatgpt.com"};
  std::string want = BuildScript(c);
  std::vector<std::string> got(4);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; i++) threads.emplace_back([&, i] { got[i] = BuildScript(c); });
  }
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace tessarydom
