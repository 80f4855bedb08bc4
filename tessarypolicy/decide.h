#pragma once
// Deciding one request: the effect, the administrator's reason, the person's
// message, a confidence and the setting word, plus the fixed sentences other
// components reuse.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qvdetect/detect.h"
#include "tessarypolicy/policy.h"

namespace tessarypolicy {

// The policy engine's view of one request.
struct Event {
  std::string Host{};  // normalised again here
  std::string URL{};   // its host is used when Host normalises to empty
  std::string User{};
  std::vector<std::string> Groups{};
  std::string Kind{};  // "paste", "type", "send", "upload", "drop", "copy", "voice", ...
  int64_t Bytes = 0;
  int Files = 0;  // carried; not read by Decide
  bool Unreadable = false;
  bool OCR = false;
  bool Image = false;
  bool Dictation = false;
  bool Call = false;
  bool Pasted = false;
  bool Library = false;
  // Beside pictures whose text a recogniser read, files whose own text was
  // read (a document uploaded with a screenshot). That text is also judged on
  // its own as a document's, with FileFindings: a picture added to an upload
  // never carries a file's values past the gate on recognised text, nor out
  // of its channel's rule. Read only when Image is set.
  bool FileText = false;
  std::vector<qvdetect::Hit> FileFindings{};

  // ChannelOf(Kind, the signals of the flags Library, Image, Call, Dictation, Pasted).
  std::string Channel() const;
};

struct Decision {
  std::string Effect;  // "allow", "warn", "block", "redact", "report" or "ignore"
  std::string Reason;
  std::string Message;
  std::string Subtitle;
  std::string Site;  // label of the deciding site rule; empty for default/images
  std::vector<std::string> Detectors;
  std::string Severity;
  int Confidence = 0;  // 0..100
  bool Quiet = false;
  bool Unconditional = false;
  std::string Setting;

  // Whether the effect acts: "block", "warn", "redact" or "halt".
  bool Blocking() const;
};

// With FileText (and Image), the decision is the stronger of the one for the
// whole content and the one for the files' own text alone (block, then
// redact, then warn, then any other effect but ignore), the files' own only
// where they hold a finding or it acts. It lists every finding either way,
// and its reason, severity and confidence speak of all of them.
Decision Decide(const Policy& policy, const Event& record, const std::vector<qvdetect::Hit>& findings);

// "never" for block+always, the effect word itself for the other six, else empty.
std::string SettingOf(std::string_view effect, std::string_view when);
// Plain words for a request kind ("message", "paste", ...; "content" otherwise).
std::string DescribeKind(std::string_view kind);
// What a stop meant for the content; empty for effects other than halt and block.
std::string StopSentence(std::string_view effect, std::string_view kind);
// The findings' names in order, empty names skipped, repeats kept.
std::vector<std::string> DetectorNames(const std::vector<qvdetect::Hit>& findings);
// Whether channel can carry out "halt" for this request (never, as it stands).
bool haltCanAct(const Event& record);

}  // namespace tessarypolicy
