#pragma once
// Attachment transfers: the files a page announced, received in base64 pieces,
// until every wanted file is in and the decider can read, decide and mask them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "tessaryagent/server.h"
#include "tessarybridge/holds.h"
#include "tessarybridge/turns.h"
#include "tessarydom/protocol.h"
#include "tessarypolicy/decide.h"

namespace tessarybridge {

// Transfers receiving at once, per page (its site) and in all: one page that
// announces and never ships cannot take every other page's places.
inline constexpr size_t kMaxReceiving = 4;
inline constexpr size_t kMaxReceivingAll = 16;
// Transfers whose bytes are all in, kept for their seal and part asks. Bounded
// because a page can complete transfers as fast as it likes, each holding its
// ask and rewritten copies for kSealingLife; a page has its own share. Once a
// seal is answered its transfer gives way to a new one when the share is full.
inline constexpr size_t kMaxSealing = 64;
inline constexpr size_t kMaxSealingPage = 16;
// The bytes the kept transfers pin (their announces and rewritten copies), per
// page and in all. An announce may carry megabytes of its own.
inline constexpr size_t kKeptBytesPage = 16u << 20;
inline constexpr size_t kKeptBytes = 64u << 20;
// The decoded bytes all receiving transfers hold together: four full transfers.
// Past it, the announcer holding more than its share is turned away.
inline constexpr size_t kReceivingBytes = 48u << 20;
// A receiving transfer gives its place to another announcer's file only once
// no piece of it has come for this long: a page shipping its file never waits
// this long between pieces.
inline constexpr std::chrono::seconds kIdleGiveWay{5};
// Transfers turned away while receiving, kept small (their decision only) so
// that their seals are answered with it rather than found missing. Past this,
// one turned away is kept among the finished transfers, whose places bound it.
inline constexpr size_t kMaxTurnedAway = 1024;
inline constexpr int64_t kFileLimit = 8388608;           // per file, announced as "limit"
inline constexpr size_t kMaxPieceText = 524288;          // base64 characters in one chunk note
inline constexpr int64_t kTransferLimit = 12582912;      // decoded bytes of one transfer
inline constexpr size_t kRecordedText = 65536;           // text handed to the agent core
inline constexpr size_t kMaxMasked = 4194304;            // largest rewritten copy handed back
inline constexpr size_t kInlineCopy = 262144;            // base64 characters of one inline copy
inline constexpr size_t kPartText = 262144;              // base64 characters of one "xfer-part" answer
// All inline copies of one seal answer together: the extension path carries at
// most 512 KiB towards the browser, and the rest of the answer needs room too.
inline constexpr size_t kInlineTotal = 393216;
// Pieces of one file that may arrive ahead of their turn: notes are decided on
// threads of their own, so a later piece can overtake an earlier one. The
// extension endpoint decides up to 64 asks of a connection at once, so a piece
// sent in order is never more than 63 ahead of the one expected.
inline constexpr int kReorderWindow = 64;
inline constexpr std::chrono::seconds SealWait{24};
// How long a seal waits on beyond its own limit once the outcome is being
// filed: only the filing is left.
inline constexpr std::chrono::seconds kClaimedWait{2};
inline constexpr std::chrono::seconds kReceivingLife{30};
inline constexpr std::chrono::seconds kSealingLife{90};

// One file being received.
struct incoming {
  tessarydom::AskFile file{};
  std::string buf{};  // decoded bytes received so far, in order
  int seq = 0;        // the piece expected next
  bool done = false;  // nothing more is taken
  bool failed = false;  // the page could not read it
  bool cut = false;     // closed at a size cap: what arrived is not the whole file
  // Pieces that came before their turn: seq -> (decoded bytes, last).
  std::map<int, std::pair<std::string, bool>> early{};

  size_t heldLocked() const {
    size_t n = buf.size();
    for (const auto& [s, p] : early) n += p.first.size();
    return n;
  }
  // Whether these bytes are the whole file as the page had it.
  bool whole() const { return done && !failed && !cut && !buf.empty(); }
};

// One announce's transfer, shared by the tables and the threads working on it.
struct transfer {
  std::string id{};
  std::string page{};  // whose share it counts against
  // Who announced it: the DevTools session when there is one, else the page.
  // One page naming many made-up sites is still one announcer.
  std::string from{};
  size_t kept = 0;     // bytes it pins besides its files; guarded by transfers' lock
  tessarydom::Ask ask{};
  std::string sessionID{};
  int64_t contextID = 0;
  bool holdable = false;  // the page holds the files until the seal is answered
  std::map<int, incoming> files{};  // by index into ask.Files; guarded by transfers' lock
  Time started{};
  // Guarded by transfers' lock: when the last piece came (or the announce),
  // when the bytes were all in, and whether the seal has been answered and
  // which files still have pieces to collect (index -> pieces).
  Time moved{};
  Time completedAt{};
  bool answered = false;
  Time answeredAt{};
  std::map<int, int> uncollected{};
  bool filed = false;  // guarded by transfers' lock
  // Set when the table turned it away while receiving (a place or the bytes it
  // held given to another announcer): why, and how many bytes had come.
  // Guarded by transfers' lock until it is handed out for filing.
  std::string turnedAway{};
  int64_t had = 0;
  std::map<int, std::string> skipped{};  // why each unwanted file was not read; set before the id is out
  std::optional<tessarypolicy::Decision> refused{};  // the announce's own "block"
  std::atomic<bool> early{false};  // the seal was answered before the decision

  // Written by finish before the decision is published, read after.
  std::string hold{};
  std::vector<tessarydom::VerdictFile> masked{};
  std::string maskWhy{};
  std::string maskDid{};
  std::string maskShot{};
  std::set<int> found{};  // files whose own text had findings

  // Who says what the record of the outcome is, once the files are read:
  // finish claims it before filing; a seal that gave up, or that was turned
  // away and refused, before that claim has the record say so.
  enum class Claim { Own, Early, Refused };
  Claim claim();
  // The seal stops waiting: true when the record will say the page was
  // answered early, false when finish had already claimed the outcome (its
  // decision is then about to be published).
  bool giveUp();
  // A seal turned away refuses the transfer with d, published as its
  // decision; false when the outcome was already claimed or published.
  bool refuseAtSeal(const tessarypolicy::Decision& d);
  bool refusedAtSeal();

  // Publishes the decision once; later calls do nothing.
  void settle(const tessarypolicy::Decision& d);
  // Waits for the decision until the timeout or the context's end.
  std::optional<tessarypolicy::Decision> wait(const base::Context& ctx, std::chrono::nanoseconds timeout);
  // The decision when it is out, without waiting.
  std::optional<tessarypolicy::Decision> decided();
  bool isDecided() const { return published_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool scanned_ = false;
  bool claimed_ = false;
  bool sealRefused_ = false;
  std::atomic<bool> published_{false};
  tessarypolicy::Decision decision_{};
};

// The table of transfers of one decider.
class transfers {
 public:
  // Opens a transfer for the wanted indices; empty when none could be opened
  // (the page's own receiving places taken, unanswered transfers filling the
  // kept ones, no idle transfer to give its place; a failing random source; no
  // valid index). Answered transfers give way to a new one, and so does an
  // idle receiving transfer of whoever holds the most places when every place
  // is taken. Receiving transfers past their life, or turned away, are handed
  // back in dropped, for the caller to file.
  std::string open(const tessarydom::Ask& ask, const std::vector<int>& want, Time now,
                   std::map<int, std::string> skipped, std::optional<tessarypolicy::Decision> refused,
                   const RandomFunc& random = {}, std::vector<std::shared_ptr<transfer>>* dropped = nullptr);
  // Counts the rewritten copies a finished transfer keeps for its seal.
  void weigh(const std::shared_ptr<transfer>& t);
  // Takes one chunk note; gives the transfer when this note completed it.
  // Receiving transfers turned away for its bytes (this one's own, when it is
  // the one past its share) are handed back in dropped.
  std::shared_ptr<transfer> append(const tessarydom::Ask& note, Time now = {},
                                   std::vector<std::shared_ptr<transfer>>* dropped = nullptr);
  // Turns away the receiving transfer a piece belongs to, the piece itself
  // having been turned away; null when that piece would not have been taken.
  std::shared_ptr<transfer> turnAway(const tessarydom::Ask& note, std::string why);
  // The seal has been answered, naming pieces per file (index -> pieces).
  void answered(const std::shared_ptr<transfer>& t, Time now, std::map<int, int> pieces);
  // A piece was served; the last one of a file leaves nothing of it to collect.
  void served(const std::shared_ptr<transfer>& t, int index, int seq);
  // The transfer an ask names, when it came from the same frame as the announce.
  std::shared_ptr<transfer> waiting(const tessarydom::Ask& ask);
  // True only the first time for a transfer.
  bool file(const std::shared_ptr<transfer>& t);
  // Takes out the transfers that stopped receiving, and forgets old sealed ones.
  std::vector<std::shared_ptr<transfer>> expired(Time now);
  // Empties every file's bytes.
  void dropBuffers(const std::shared_ptr<transfer>& t);
  // A turned-away transfer has been filed: it keeps only what its seal needs.
  void shed(const std::shared_ptr<transfer>& t);
  // A copy of the transfer's announce (empty once it has been shed).
  tessarydom::Ask askOf(const std::shared_ptr<transfer>& t);
  size_t receiving();
  size_t sealing();
  size_t turnedAway();
  size_t keptBytes();
  size_t receivingBytes();

 private:
  void forgetLocked(Time now, std::vector<std::shared_ptr<transfer>>* out);
  int64_t sizeLocked(const transfer& t) const;
  // A kept transfer that may give way to a new one on `page`: one whose seal
  // was answered, only that page's when pageOnly. Null when none may.
  std::shared_ptr<transfer> yieldingLocked(const std::string& page, bool pageOnly);
  // The receiving transfer that gives its place to `from`: an idle one of
  // whoever holds more places than `from`, the most first. Null when none may.
  std::shared_ptr<transfer> idleLocked(const std::string& from, Time now);
  // The receiving transfer that gives way when a piece of `size` bytes for `t`
  // would take what all receiving transfers hold past their bound: `t` itself
  // when its announcer would hold more than its share, else the idlest of the
  // announcer holding the most. Null when none may.
  std::shared_ptr<transfer> overShareLocked(const std::shared_ptr<transfer>& t, int64_t size);
  // Takes a receiving transfer out for another announcer, keeping it (without
  // its bytes) where its seal finds it.
  void turnAwayLocked(const std::shared_ptr<transfer>& t, std::string why);
  bool roomToTurnAwayLocked();

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<transfer>> m_;
  std::map<std::string, std::shared_ptr<transfer>> sealing_;
  std::map<std::string, std::shared_ptr<transfer>> gone_;  // turned away while receiving
};

// Whose share of the tables an ask counts against: the site of its page.
std::string pageOf(const tessarydom::Ask& ask);
// Who announced it, for making room fairly: its DevTools session, else its site.
std::string announcerOf(const tessarydom::Ask& ask);
// The bytes a copy of an ask holds.
size_t askWeight(const tessarydom::Ask& ask);

// Sentence helpers.
std::string shortName(std::string_view name);
std::string shortID(std::string_view id);
std::string kb(int64_t n);
std::string clipRecorded(std::string_view text);
inline const char* plural(int64_t n) { return n == 1 ? "" : "s"; }

}  // namespace tessarybridge
