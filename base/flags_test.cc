/*
 * A table test of Parse in which each case registers the same three flags afresh. It then compares
 * the outcome, the error message, the parsed values and the leftover arguments.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

TEST(Flags, GoStyleParsing) {
  struct Case {
    std::vector<std::string> args;
    base::FlagSet::Outcome want;
    std::string api = {}, msg = {};
    bool check = false;
    int64_t cdp = 0;
    std::vector<std::string> rest = {};
  };
  using O = base::FlagSet::Outcome;
  std::vector<Case> cases = {
      {{}, O::Ok, "https://default", "", false, 0, {}},
      {{"-api", "http://x", "--check", "-cdp=9222"}, O::Ok, "http://x", "", true, 9222, {}},
      {{"-check=false", "-cdp", "-1", "rest", "-api=y"}, O::Ok, "https://default", "", false, -1, {"rest", "-api=y"}},
      {{"--", "-check"}, O::Ok, "https://default", "", false, 0, {"-check"}},
      {{"-nope"}, O::Error, "", "flag provided but not defined: -nope"},
      {{"-cdp", "abc"}, O::Error, "", "invalid value \"abc\" for flag -cdp: parse error"},
      {{"-check=maybe"}, O::Error, "", "invalid boolean value \"maybe\" for -check: parse error"},
      {{"-api"}, O::Error, "", "flag needs an argument: -api"},
      {{"-h"}, O::Help},
      {{"--help"}, O::Help},
  };
  for (auto& c : cases) {
    base::FlagSet fs("quorvel-browser");
    auto* api = fs.String("api", "https://default", "API base URL");
    auto* check = fs.Bool("check", false, "print and exit");
    auto* cdp = fs.Int("cdp", 0, "port");
    auto got = fs.Parse(c.args);
    // The first argument names the failing case.
    ASSERT_EQ(got, c.want) << (c.args.empty() ? "" : c.args[0]);
    if (got == O::Error) {
      EXPECT_EQ(fs.Message(), c.msg);
    }
    // Values and leftovers are compared only when parsing succeeded.
    if (got != O::Ok) continue;
    EXPECT_EQ(*api, c.api);
    EXPECT_EQ(*check, c.check);
    EXPECT_EQ(*cdp, c.cdp);
    EXPECT_EQ(fs.Args(), c.rest);
  }
}

TEST(Flags, UsageLikeGo) {
  base::FlagSet fs("prog");
  fs.String("api", "https://x", "API base URL");
  fs.Bool("version", false, "print the version and exit");
  fs.Int("cdp", 0, "port");
  // Entries follow name order (api, cdp, version). The zero defaults of cdp and version are
  // omitted, and each usage goes on its own line because every entry is longer than four
  // characters.
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n"
            "  -api string\n    \tAPI base URL (default \"https://x\")\n"
            "  -cdp int\n    \tport\n"
            "  -version\n    \tprint the version and exit\n");
}
