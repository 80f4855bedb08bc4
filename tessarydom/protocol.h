#pragma once
// The page protocol: asks and notes from the page script, verdicts back, and the
// steps both page paths (DevTools and the extension) share.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tessarydom {

struct AskFile {
  std::string Name;
  std::string Type;
  int64_t Size = 0;
  std::string Role;  // "image" or "doc"
};

struct AskLine {
  std::string Role;
  std::string Mid;
  int Pos = 0;
  std::string Text;
  bool Empty = false;
  bool Attach = false;
  bool Truncated = false;
};

struct Ask {
  int64_t ID = 0;
  std::string Kind;
  std::string URL;
  std::string Title;
  std::string Text;
  std::string Via;
  std::string Conversation;
  std::string Role;
  std::string Mid;
  std::string From;
  std::string Target;
  std::string Account;
  std::string Browser;
  std::string OS;
  std::vector<AskFile> Files;
  int64_t Bytes = 0;
  bool Truncated = false;
  std::string Opaque;
  int Seconds = 0;
  int64_t At = 0;
  int Pos = 0;
  std::vector<AskLine> Lines;
  bool Complete = false;
  int Turns = 0;
  int Done = 0;
  int Total = 0;
  int Left = 0;
  bool Unread = false;
  int Code = 0;
  bool Scanning = false;
  std::string Xfer;
  int Index = 0;
  int Seq = 0;
  bool Last = false;
  std::string Data;
  bool Failed = false;
  bool Blocked = false;
  bool Masked = false;
  bool Unstoppable = false;
  bool Holdable = false;
  bool Reports = false;
  bool Cancelled = false;
  bool Confirmed = false;
  std::string Hold;

  // The DevTools session and execution context of the asking frame; filled by the
  // DevTools interceptor, never read from or written to JSON.
  std::string SessionID;
  int64_t ContextID = 0;
};

struct VerdictFile {
  int Index = 0;
  std::string Data;
  int Parts = 0;
};

struct Verdict {
  std::string Effect;
  std::string Message;
  std::string Subtitle;
  std::string Text;
  std::vector<std::string> Found;
  std::string Rule;
  bool Confirm = false;
  bool Footprint = false;
  bool StopScan = false;
  std::vector<VerdictFile> Files;
  std::string Data;
  std::string Hold;
  std::string Xfer;
  std::vector<int> Want;
  int64_t Limit = 0;
};

// The role a file of this MIME type plays: "image" for a picture other than SVG.
std::string FileRole(std::string_view mime);

// JSON forms, keys in protocol order with the omit rules.
void WriteAsk(base::json::Writer& w, const Ask& a);
std::string EncodeAsk(const Ask& a);
void WriteVerdict(base::json::Writer& w, const Verdict& v);
// An empty effect is written as "allow".
std::string EncodeVerdict(const Verdict& v);
// Member names are read case-insensitively, unknown members ignored.
base::Result<Ask> ReadAsk(const base::json::Value& v);
base::Result<Ask> DecodeAsk(std::string_view json);
base::Result<Verdict> ReadVerdict(const base::json::Value& v);
base::Result<Verdict> DecodeVerdict(std::string_view json);

// The one operation behind both page paths. The context carries the deadline of
// the ask's budget.
class Decider {
 public:
  virtual ~Decider() = default;
  virtual Verdict Decide(const base::Context& ctx, const Ask& ask) = 0;
};

// A decider that can answer an ask its page path turned away (no place to
// decide it or to wait for it): what the page still holds is refused with a
// request to try again where the policy could stop it, a transfer whose piece
// was turned away is refused at its seal under the same test, and each is
// recorded as what happened; elsewhere it is answered as the rule answers. why is a lower-case clause
// saying what was full. nullopt: no answer of its own (a note, content the
// page no longer holds), and the path answers and records as it would have.
class Refuser {
 public:
  virtual ~Refuser() = default;
  virtual std::optional<Verdict> TurnedAway(const Ask& ask, const std::string& why) = 0;
};

// The lower-cased host of a page address.
std::string HostOf(std::string_view address);

inline constexpr std::chrono::milliseconds SealBudget{26000};
inline constexpr std::chrono::milliseconds NoteBudget{5000};
// How long the agent may take to decide a question of this kind.
std::chrono::milliseconds budgetFor(std::string_view kind);

// The shared steps of a page path once an ask has decoded: a note is decided
// within 5 s and gets no answer (nullopt); a question is decided within its
// kind's budget and its verdict returned with an empty effect made "allow".
std::optional<Verdict> Answer(Decider& d, const base::Context& parent, const Ask& ask);

}  // namespace tessarydom
