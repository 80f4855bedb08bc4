#pragma once
// The browser-to-agent message: a request, an acknowledgement or a cancellation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "casproto/verdict.h"

namespace casproto {

struct PrintMetadata {
  std::string PrinterName;                // 1
  casproto::PrinterType PrinterType = 0;  // 2

  bool operator==(const PrintMetadata&) const = default;
};

struct ContentMetaData {
  std::string URL;                                         // 1
  std::string Filename;                                    // 2
  std::string Digest;                                      // 3
  std::string Email;                                       // 5
  std::string TabTitle;                                    // 9
  std::optional<casproto::PrintMetadata> PrintMetadata;    // 11

  bool operator==(const ContentMetaData&) const = default;
};

struct Browser {
  std::string MachineUser;  // 4

  bool operator==(const Browser&) const = default;
};

struct ClientMetadata {
  std::optional<casproto::Browser> Browser;  // 1

  bool operator==(const ClientMetadata&) const = default;
};

struct PrintData {
  int64_t Handle = 0;  // 1
  int64_t Size = 0;    // 2: bytes of the print job

  bool operator==(const PrintData&) const = default;
};

enum class ContentKind { None, Text, File, Print };

struct ContentAnalysisResponse;

struct ContentAnalysisRequest {
  std::string RequestToken;                                // 5
  casproto::AnalysisConnector AnalysisConnector = 0;       // 9
  std::optional<ContentMetaData> RequestData;              // 10
  std::vector<std::string> Tags;                           // 11, in order received
  std::optional<casproto::ClientMetadata> ClientMetadata;  // 12
  // The content: one of the three, the last one in the message wins.
  std::string TextContent;                                 // 13
  std::string FilePath;                                    // 14
  std::optional<casproto::PrintData> PrintData;            // 18
  int64_t ExpiresAt = 0;                                   // 15
  std::string UserActionID;                                // 16
  int64_t UserActionRequestsCount = 0;                     // 17
  casproto::Reason Reason = 0;                             // 19

  void setContentText(std::string s);
  void setContentFile(std::string s);
  void setContentPrint(casproto::PrintData p);
  // Print data when present, else a non-empty file path, else non-empty text, else none.
  ContentKind ContentCase() const;
  // The response to this request for a verdict (defined with the encoder).
  ContentAnalysisResponse Respond(const Verdict& verdict, std::string_view ruleName) const;

  bool operator==(const ContentAnalysisRequest&) const = default;
};

struct Acknowledgement {
  std::string RequestToken;               // 1
  AckStatus Status = 0;                   // 2
  casproto::FinalAction FinalAction = 0;  // 3

  bool operator==(const Acknowledgement&) const = default;
};

struct CancelRequests {
  std::string UserActionID;  // 1

  bool operator==(const CancelRequests&) const = default;
};

// The three parts of one browser-to-agent message, each absent when not sent.
struct Parts {
  std::optional<ContentAnalysisRequest> Request;             // 1
  std::optional<casproto::Acknowledgement> Acknowledgement;  // 2
  std::optional<CancelRequests> Cancel;                      // 3

  bool operator==(const Parts&) const = default;
};

// Decodes one browser-to-agent message. A part sent twice: the later one alone
// is kept. On an error no part is returned.
base::Result<Parts> Unmarshal(std::string_view data);

}  // namespace casproto
