#pragma once
// The page decider: answers every ask and note of the page protocol for one page
// path by turning it into the agent core's request, asking the agent core, and
// turning the decision into a verdict with the sentence the person reads. It
// also keeps the conversation record (transcript lines, snapshots, assistant
// answers) and the holds that wait for the person's answer to a warning.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/log.h"
#include "qvdetect/detect.h"
#include "tessaryagent/server.h"
#include "tessarybridge/files.h"
#include "tessarybridge/holds.h"
#include "tessarybridge/images.h"
#include "tessarydom/protocol.h"
#include "tessarypolicy/decide.h"

namespace tessarybridge {

// The agent-core operations the decider calls. The decider reaches its Server
// through these; tests stand a scripted core in its place.
class AgentCore {
 public:
  virtual ~AgentCore() = default;
  virtual tessarypolicy::Decision Probe(tessaryagent::Request req) = 0;
  virtual tessarypolicy::Decision Handle(tessaryagent::Request req) = 0;
  virtual void Record(const std::string& effect, const std::string& reason, tessaryagent::Request req) = 0;
  virtual tessarypolicy::Decision Observe(tessaryagent::Request req) = 0;
  // Whether the policy could stop this request whatever its content holds.
  virtual bool MayStop(tessaryagent::Request req) = 0;
  virtual bool Watches(const std::string& host) = 0;
  virtual void RecordMessage(tessaryagent::Message m) = 0;
  virtual void RecordSession(tessaryagent::Session s) = 0;
  // The footprint-scan report; a core that keeps none ignores them.
  virtual void ScanArmed(const std::string&) {}
  virtual void ScanStarted(const std::string&, int) {}
  virtual void ScanProgress(const std::string&, int, int, tessaryagent::ScanSeen, int, int) {}
  virtual void ScanAlive(const std::string&) {}
  virtual void ScanEnded(const std::string&, int, int) {}
  virtual void ScanRefused(const std::string&) {}
};

// A transcript line parked until its conversation's real id shows up.
struct pendingLine {
  tessaryagent::Message msg{};
  Time at{};
};

// An assistant answer that is still growing.
struct settling {
  tessaryagent::Request req{};  // of the longest version seen
  std::string conversation{};   // of the first version
  Time due{};                   // when it is observed unless a new version comes
};

// One conversation a footprint scan is reading back: counts only, never text.
struct footprintRun {
  std::string title{};
  std::string url{};
  int turns = 0;
  std::map<std::string, qvdetect::Hit> found{};  // by detector name, counts added up
  int64_t total = 0;
  Time at{};
  bool unread = false;
  int code = 0;
};

inline constexpr size_t kMaxParked = 8;
inline constexpr std::chrono::minutes kParkedLife{5};
inline constexpr std::chrono::seconds kRepeatWindow{10};
inline constexpr size_t kMaxSaid = 64;
inline constexpr std::chrono::seconds kAnswerSettle{4};
inline constexpr std::chrono::hours kAnswerSeenFor{1};
inline constexpr std::chrono::seconds kAnswerTextSeenFor{30};
inline constexpr size_t kMaxFiledAnswers = 512;
inline constexpr std::chrono::milliseconds kSlowDecision{1000};

class DOMDecider : public tessarydom::Decider, public tessarydom::Refuser {
 public:
  // Set by whoever builds the decider, before the first ask; read-only after.
  std::shared_ptr<tessaryagent::Server> Server;  // every decision and record goes through it
  base::LogFunc Log;                             // "tessary: " is put in front; empty: silent
  std::function<qvdetect::Config()> DetectConfig;  // the current detector settings; empty: all built-ins
  std::shared_ptr<Recogniser> Images;              // the picture reader; empty: none on this machine
  // Seams for tests. Core stands in for Server when set; Now is the clock
  // (the system's when empty); Random is the source of hold ids.
  std::shared_ptr<AgentCore> Core;
  tessaryagent::Clock Now;
  RandomFunc Random;

  DOMDecider() = default;
  ~DOMDecider() override;
  DOMDecider(const DOMDecider&) = delete;
  DOMDecider& operator=(const DOMDecider&) = delete;

  // Never throws and never fails: every ask gets a verdict. A question whose
  // deadline has already passed when it arrives is decided for the record only,
  // without waiting and without holding anything: its page has let it go on.
  tessarydom::Verdict Decide(const base::Context& ctx, const tessarydom::Ask& ask) override;
  // An ask its page path turned away: see tessarydom::Refuser.
  std::optional<tessarydom::Verdict> TurnedAway(const tessarydom::Ask& ask, const std::string& why) override;
  // Files the transfers whose bytes never arrived and the holds nobody
  // settled; gives how many were filed.
  int Reap(Time now);
  // Arms a footprint-scan offer for each host; the next heartbeat from the
  // host (or a subdomain) is told to offer it.
  void AskFootprint(const std::vector<std::string>& hosts);
  // Calls the scan off on each host for the next 90 seconds.
  void StopFootprint(const std::vector<std::string>& hosts);
  // How long a seal waits for the decision; SealWait when zero (tests shorten it).
  std::chrono::nanoseconds SealTimeout{};

  // --- the package's own operations, open for its tests ---

  tessaryagent::Request request(const tessarydom::Ask& ask) const;
  tessarydom::Verdict pageVerdict(const tessarydom::Ask& ask, const tessarypolicy::Decision& d) const;
  static std::string blockMessage(const tessarypolicy::Decision& d);
  static std::string haltMessage(const tessarypolicy::Decision& d);
  static std::string humanList(const std::vector<std::string>& names);
  static bool asksThePerson(const tessarydom::Verdict& v) { return v.Effect == "warn" && v.Text.empty(); }

  // holds and library files
  tessarydom::Verdict settled(const tessarydom::Ask& note, tessaryagent::Request req);
  // kept: what of the row's Did sentence stays true when the copy does not land.
  tessarydom::Verdict delivered(const tessarydom::Ask& note, tessaryagent::Request req, std::string kept);
  tessarydom::Verdict library(const tessarydom::Ask& ask);
  int reapHolds(Time now);
  tessarybridge::holds& openHolds() { return holds_; }

  // attachment transfers
  tessarydom::Verdict announced(const tessarydom::Ask& ask);
  void chunked(const tessarydom::Ask& note);
  tessarydom::Verdict sealed(const base::Context& ctx, const tessarydom::Ask& ask);
  tessarydom::Verdict parted(const tessarydom::Ask& ask);
  // The seal's verdict for a transfer's published decision.
  tessarydom::Verdict sealVerdict(const std::shared_ptr<transfer>& t, const tessarypolicy::Decision& d);
  // Asks their page path turned away (see TurnedAway).
  tessarydom::Verdict sealTurnedAway(const tessarydom::Ask& ask, const std::string& why);
  // A seal answered before its transfer's decision: refused where the page
  // holds the files (why says why it could not wait), unless the outcome is a
  // moment away. late: it waited its whole time.
  tessarydom::Verdict refuseSeal(const std::shared_ptr<transfer>& t, const std::string& why, bool late = false);
  void pieceTurnedAway(const tessarydom::Ask& note, const std::string& why);
  // Whether the policy could stop the transfer's files, whatever they hold:
  // only then is a transfer refused for want of time or room.
  bool mayStopFiles(const std::shared_ptr<transfer>& t);
  tessarydom::Verdict announceTurnedAway(const tessarydom::Ask& ask, const std::string& unread);
  std::pair<std::vector<int>, std::map<int, std::string>> wanted(const tessarydom::Ask& ask) const;
  std::string whyNotRead(const tessarydom::Ask& ask) const;
  void fileAttachment(const tessarydom::Ask& ask, const std::string& unread);
  void finish(const std::shared_ptr<transfer>& t);
  // cut, when given, is set when only part of the file's text could be read.
  Reading readOne(const incoming& in, bool* cut = nullptr) const;
  // Texts are searched until by; a picture not started at the reader by
  // pictureBy is not masked.
  void maskFiles(transfer& t, const qvdetect::Config& cfg,
                 base::Clock::time_point by = base::Clock::time_point::max(),
                 base::Clock::time_point pictureBy = base::Clock::time_point::max());
  std::string keepShot(const transfer& t) const;
  std::string thumb(const std::string& bytes) const;
  int reapTransfers(Time now);
  // Files a transfer that stopped receiving; false when it was filed already.
  bool fileExpired(const std::shared_ptr<transfer>& t);
  tessarybridge::transfers& openTransfers() { return files_; }
  tessarybridge::readerTurns& pictureTurns() { return turns_; }

  // transcripts, sessions and answers
  void recordTranscriptShot(const tessarydom::Ask& ask, const std::string& role, const std::string& kind,
                            const std::string& text, const std::string& shot, const tessarypolicy::Decision& d);
  void recordTranscriptText(const tessarydom::Ask& ask, const std::string& role, const std::string& kind,
                            const std::string& text, const tessarypolicy::Decision& d) {
    recordTranscriptShot(ask, role, kind, text, "", d);
  }
  void recordTranscript(const tessarydom::Ask& ask, const tessarypolicy::Decision& d) {
    recordTranscriptText(ask, "", "", ask.Text, d);
  }
  void session(const tessarydom::Ask& ask);
  void settleAnswer(const tessarydom::Ask& ask, const tessaryagent::Request& req);
  static std::string conversationKey(const tessarydom::Ask& ask);
  static std::string conversationInPath(std::string_view path);
  static bool provisionalConversation(std::string_view conversation, std::string_view host);
  static bool placeholderConversation(std::string_view conversation);
  int64_t pageMillis(int64_t ms) const;
  void holdForConversation(const std::string& site, tessaryagent::Message line);
  std::vector<tessaryagent::Message> claimPending(const std::string& site, const std::string& conversation);
  bool saidAlready(const std::string& conversation, const std::string& role, const std::string& kind,
                   const std::string& text);
  // Makes the answer timer look at the clock again (tests move the clock).
  void wakeAnswers();
  // Answers still settling.
  size_t settlingAnswers();
  int64_t aliveCount() const { return alive_.load(); }

  // footprint scan (footprint.cc)
  bool footprintWanted(const tessarydom::Ask& ask);
  bool footprintStopped(const tessarydom::Ask& ask);
  tessarydom::Verdict footprint(const tessarydom::Ask& ask);
  std::shared_ptr<footprintRun> footprintAdd(const tessarydom::Ask& ask);
  static std::vector<qvdetect::Hit> footprintHits(const footprintRun& run);
  static std::string footprintReason(const footprintRun& run);
  static std::string footprintDid(const footprintRun& run);
  static std::string footprintProgress(const tessarydom::Ask& ask);
  static std::string footprintProgressDid(const tessarydom::Ask& ask);

 private:
  tessarydom::Verdict decide(const base::Context& ctx, const tessarydom::Ask& ask);
  tessarydom::Verdict voice(const tessarydom::Ask& ask, tessaryagent::Request req);
  // A question decided after its page stopped waiting: recorded as let through.
  tessarydom::Verdict tooLate(const tessarydom::Ask& ask, tessaryagent::Request req);
  tessarydom::Verdict lateFiles(const tessarydom::Ask& ask);
  tessarydom::Verdict blocked(const tessarydom::Ask& ask, tessaryagent::Request req);
  tessarydom::Verdict masked(const tessarydom::Ask& ask, tessaryagent::Request req);

  Time now() const;
  qvdetect::Config detect() const;
  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... a) const {
    if (Log) Log("tessary: " + fmt::format(f, std::forward<A>(a)...));
  }

  // The agent core, or nothing when none is set: decisions then allow and
  // records go nowhere.
  tessarypolicy::Decision probe(tessaryagent::Request req);
  tessarypolicy::Decision handle(tessaryagent::Request req);
  void record(const std::string& effect, const std::string& reason, tessaryagent::Request req);
  tessarypolicy::Decision observe(tessaryagent::Request req);
  // False without an agent core: nothing is stopped then.
  bool mayStop(tessaryagent::Request req);
  bool watches(const std::string& host);
  void recordMessage(tessaryagent::Message m);
  void recordSession(tessaryagent::Session s);
  void scanArmed(const std::string& host);
  void scanStarted(const std::string& host, int total);
  void scanProgress(const std::string& host, int done, int total, tessaryagent::ScanSeen seen, int found, int left);
  void scanAlive(const std::string& host);
  void scanEnded(const std::string& host, int done, int total);
  void scanRefused(const std::string& host);
  void footprintEvictLocked(const std::string& keep);
  bool footprintRunning(const std::string& site, bool ending);

  bool answeredAlreadyLocked(const std::string& key);
  bool answerContentSeenLocked(const std::string& conversation, const std::string& text);
  void answerLoop(std::stop_token st);

  std::atomic<int64_t> alive_{0};

  std::mutex pendingMu_;
  std::map<std::string, std::vector<pendingLine>> pending_;

  std::mutex saidMu_;
  std::map<std::string, Time> said_;

  // answerMu_ guards the three answer tables and the one timer thread that
  // settles every answer.
  std::mutex answerMu_;
  std::condition_variable_any answerCv_;
  bool answerKick_ = false;
  std::map<std::string, settling> answers_;
  std::map<std::string, Time> filedAnswers_;
  std::map<std::string, Time> filedAnswerText_;
  std::jthread answerTimer_;

  tessarybridge::holds holds_;

  // footMu_ guards the offers, the call-offs and the conversations being read
  // back, and every run in foot_.
  std::mutex footMu_;
  std::map<std::string, std::shared_ptr<footprintRun>> foot_;
  std::map<std::string, Time> want_;
  std::map<std::string, Time> stop_;
  // Sites a scan runs on: since a heartbeat there took an offer, with the time
  // of its latest note. Only these sites' notes and pieces are taken.
  std::map<std::string, Time> scans_;
  tessarybridge::transfers files_;
  // One picture at a time through Images, the caller who had least of it first.
  tessarybridge::readerTurns turns_;
};

}  // namespace tessarybridge
