#include "casproto/verdict.h"

#include <gtest/gtest.h>

namespace casproto {
namespace {

TEST(Verdict, ParseAndAction) {
  struct Case {
    const char* effect;
    std::optional<std::string> verdict;
    std::optional<RuleAction> action;
  } cases[] = {
      {"allow", "allow", std::nullopt},
      {"warn", "warn", 2},
      {"block", "block", 3},
      {"report", "report", 1},
      {"redact", "block", 3},
      {"halt", "block", 3},
      {"ignore", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"Block", std::nullopt, std::nullopt},
      {" warn", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.effect);
    auto v = ParseVerdict(c.effect);
    ASSERT_EQ(v.has_value(), c.verdict.has_value());
    if (!v) continue;
    EXPECT_EQ(v->str(), *c.verdict);
    EXPECT_EQ(v->Action(), c.action);
  }
  EXPECT_EQ(Verdict("redact").Action(), std::nullopt);
  EXPECT_EQ(Verdict().Action(), std::nullopt);
}

}  // namespace
}  // namespace casproto
