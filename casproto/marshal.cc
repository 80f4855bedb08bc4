/*
 * Builds the agent's reply to a request and encodes it as protobuf wire bytes. Each encode()
 * appends its fields in field-number order through the wire append helpers, which leave out empty
 * strings and zero enums. Nested records are encoded first and then written as length-delimited
 * message fields, so an empty Result is still written. AgentToChrome::Marshal wraps the response
 * as field 1, but only after checking that there is a response and that it carries a token.
 */
#include "casproto/marshal.h"

#include "casproto/wire.h"

namespace casproto {

std::string TriggeredRule::encode() const {
  std::string out;
  appendEnumField(out, 1, Action);
  appendStringField(out, 2, RuleName);
  appendStringField(out, 3, RuleID);
  return out;
}

std::string Result::encode() const {
  std::string out;
  appendStringField(out, 1, Tag);
  appendEnumField(out, 2, Status);
  for (const auto& rule : TriggeredRules) appendMessageField(out, 3, rule.encode());
  return out;
}

std::string ContentAnalysisResponse::encode() const {
  std::string out;
  appendStringField(out, 1, RequestToken);
  for (const auto& result : Results) appendMessageField(out, 4, result.encode());
  return out;
}

base::Result<std::string> AgentToChrome::Marshal() const {
  if (!Response) return base::Fail(ErrNoResponse);
  if (Response->RequestToken.empty()) return base::Fail(ErrNoRequestToken);
  std::string out;
  appendMessageField(out, 1, Response->encode());
  return out;
}

ContentAnalysisResponse newResponse(const ContentAnalysisRequest* request, const Verdict& verdict,
                                    std::string_view ruleName) {
  ContentAnalysisResponse resp;
  Result result;
  if (request) {
    resp.RequestToken = request->RequestToken;
    if (!request->Tags.empty()) result.Tag = request->Tags.front();
  }
  result.Status = ResultStatusDone;
  if (auto action = verdict.Action()) {
    // RuleID is left empty, and empty strings are left out, so field 3 is absent from each
    // triggered rule written here.
    result.TriggeredRules.push_back(TriggeredRule{*action, std::string(ruleName), {}});
  }
  resp.Results.push_back(std::move(result));
  return resp;
}

ContentAnalysisResponse ContentAnalysisRequest::Respond(const Verdict& verdict, std::string_view ruleName) const {
  return newResponse(this, verdict, ruleName);
}

}  // namespace casproto
