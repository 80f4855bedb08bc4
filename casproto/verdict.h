#pragma once
// The answers the agent can give in this protocol and the rule actions behind them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace casproto {

// Enumerations travel as 32-bit signed numbers and are handled by number.
using AckStatus = int32_t;
using AnalysisConnector = int32_t;
using FinalAction = int32_t;
using PrinterType = int32_t;
using Reason = int32_t;
using ResultStatus = int32_t;
using RuleAction = int32_t;

// The only result status the agent writes.
inline constexpr ResultStatus ResultStatusDone = 1;
inline constexpr RuleAction RuleReportOnly = 1;
inline constexpr RuleAction RuleWarn = 2;
inline constexpr RuleAction RuleBlock = 3;

// A verdict word: "allow", "warn", "block" or "report".
class Verdict {
 public:
  Verdict() = default;
  explicit Verdict(std::string word) : word_(std::move(word)) {}
  const std::string& str() const { return word_; }
  // "warn" 2, "block" 3, "report" 1; "allow" and any other word have no action.
  std::optional<RuleAction> Action() const;
  bool operator==(const Verdict&) const = default;

 private:
  std::string word_;
};

inline const Verdict VerdictAllow{"allow"};
inline const Verdict VerdictWarn{"warn"};
inline const Verdict VerdictBlock{"block"};
inline const Verdict VerdictReport{"report"};

// The verdict for a policy effect: the four verdict words give themselves,
// "redact" and "halt" give "block" (the protocol cannot carry a partial send or a
// stopped reply), anything else gives none. Exact, case-sensitive.
std::optional<Verdict> ParseVerdict(std::string_view effect);

}  // namespace casproto
