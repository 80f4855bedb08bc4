#pragma once
// The agent-to-browser message: a response, and the response for a verdict.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "casproto/unmarshal.h"
#include "casproto/verdict.h"

namespace casproto {

struct TriggeredRule {
  RuleAction Action = 0;  // 1
  std::string RuleName;   // 2
  std::string RuleID;     // 3

  std::string encode() const;

  bool operator==(const TriggeredRule&) const = default;
};

struct Result {
  std::string Tag;                            // 1
  ResultStatus Status = 0;                    // 2
  std::vector<TriggeredRule> TriggeredRules;  // 3

  std::string encode() const;

  bool operator==(const Result&) const = default;
};

struct ContentAnalysisResponse {
  std::string RequestToken;     // 1
  std::vector<Result> Results;  // 4

  // The encoded body alone, without the enclosing agent message.
  std::string Marshal() const { return encode(); }
  std::string encode() const;

  bool operator==(const ContentAnalysisResponse&) const = default;
};

struct AgentToChrome {
  std::optional<ContentAnalysisResponse> Response;  // 1

  // Refuses a message without a response or a response without a request token.
  base::Result<std::string> Marshal() const;

  bool operator==(const AgentToChrome&) const = default;
};

// The response for a verdict to a request that may be absent: the request's
// token, one result with its first tag and status 1, and one triggered rule named
// ruleName when the verdict has an action.
ContentAnalysisResponse newResponse(const ContentAnalysisRequest* request, const Verdict& verdict,
                                    std::string_view ruleName);

}  // namespace casproto
