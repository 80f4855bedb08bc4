#include "casproto/verdict.h"

namespace casproto {

std::optional<RuleAction> Verdict::Action() const {
  if (word_ == "warn") return RuleWarn;
  if (word_ == "block") return RuleBlock;
  if (word_ == "report") return RuleReportOnly;
  return std::nullopt;
}

std::optional<Verdict> ParseVerdict(std::string_view effect) {
  if (effect == "allow" || effect == "warn" || effect == "block" || effect == "report") {
    return Verdict(std::string(effect));
  }
  if (effect == "redact" || effect == "halt") return VerdictBlock;
  return std::nullopt;
}

}  // namespace casproto
