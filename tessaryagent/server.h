#pragma once
// The agent core: the one service object every path that decides or records
// something shares. It holds the policy snapshot and the identity, decides
// requests within a time budget, queues their events, refreshes the policy,
// sends heartbeats and forwards transcripts.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/thread.h"
#include "qvdetect/detect.h"
#include "tessaryagent/client.h"
#include "tessaryagent/footprint.h"
#include "tessaryagent/queue.h"
#include "tessaryagent/update_note.h"
#include "tessarypolicy/decide.h"

namespace tessaryagent {

// Settings of the agent core. A limit or period that is zero or negative takes
// its default when the core is built.
struct Config {
  std::string ProjectID{};
  std::string DeviceID{};
  std::string UserID{};
  std::string APIKeyID{};
  std::string Label{};
  std::string OS{};
  std::string Browser{};
  std::string AgentVersion{};
  std::function<std::string()> AgentVersionFunc{};
  qvdetect::Config Detect{};

  base::Duration Budget{};          // 50 ms
  base::Duration RefreshGrace{};    // 15 ms
  int64_t MaxScanBytes = 0;         // 65536
  int64_t InlineScanBytes = 0;      // 32768, lowered to MaxScanBytes
  base::Duration RefreshEvery{};    // 5 s
  base::Duration RefreshTimeout{};  // 10 s
  base::Duration HeartbeatEvery{};  // 120 s
  int QueueCapacity = 0;            // 4096
  int BatchSize = 0;                // 200
  base::Duration FlushEvery{};      // 5 s

  Clock Now{};          // the system clock
  base::LogFunc Log{};  // silent

  std::function<std::vector<BrowserExtension>()> ExtensionHealth{};
  std::function<void(bool)> OnEnforce{};
  std::function<void(const std::string&)> OnUpdate{};
  std::function<void(const std::string&)> OnScan{};
  std::function<void(const std::string&)> OnRestart{};
  std::function<void(const std::string&)> OnConnect{};

  // The cryptographic random source for event ids (n bytes); the kernel's when
  // empty. Tests replace it to see the fallback ids.
  std::function<base::Result<std::string>(size_t n)> Random{};
  // Starts the footprint-report sender; plain threads when empty. Tests pass
  // one that fails.
  base::Spawner Spawn{};
};

inline constexpr base::Duration kDefaultBudget = std::chrono::milliseconds(50);
inline constexpr base::Duration kDefaultRefreshGrace = std::chrono::milliseconds(15);
inline constexpr int64_t kDefaultMaxScanBytes = 65536;
inline constexpr int64_t kDefaultInlineScanBytes = 32768;
inline constexpr base::Duration kDefaultRefreshEvery = std::chrono::seconds(5);
inline constexpr base::Duration kDefaultRefreshTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kDefaultHeartbeatEvery = std::chrono::seconds(120);
inline constexpr int kDefaultQueueCapacity = 4096;
inline constexpr int kDefaultBatchSize = 200;
inline constexpr base::Duration kDefaultFlushEvery = std::chrono::seconds(5);
// While the cloud fails, policy fetches are paced: RefreshEvery after the first
// failure, doubling up to kMaxRefreshBackoff, and never sooner than the cloud's
// Retry-After (itself taken as at most kMaxRefreshRetryAfter).
inline constexpr base::Duration kMaxRefreshBackoff = std::chrono::seconds(60);
inline constexpr base::Duration kMaxRefreshRetryAfter = std::chrono::minutes(5);

// One thing the agent is asked about.
struct Request {
  std::string Host{};
  std::string URL{};
  std::string Title{};
  std::string Kind{};  // empty means "paste"
  std::string Text{};
  int64_t Bytes = 0;  // zero or negative: the byte length of Text
  int Files = 0;
  std::vector<std::string> FileNames{};
  std::string Browser{};
  std::string OS{};
  std::vector<qvdetect::Hit> Hits{};
  bool HitsSet = false;  // Hits were made elsewhere; Text is not scanned
  std::vector<std::string> Signals{};
  std::string Unread{};  // why (part of) it was not read
  bool Image = false;
  std::string Shot{};
  std::string Sent{};
  Time At{};  // when it happened at the page; the epoch when unknown
  std::string Did{};
  bool Unstoppable = false;
  bool Chose = false;
  // Beside its pictures, files whose own text was read: that text is judged
  // as text too, with FileHits, its own findings (tessarypolicy::Event).
  // Never part of the event.
  bool FileText = false;
  std::vector<qvdetect::Hit> FileHits{};
};

// Who the last policy fetch said the person is.
struct Identity {
  std::string User{};
  std::vector<std::string> Groups{};
};

// The watched hosts of the policy in force, with its version.
struct WatchList {
  std::vector<std::string> Hosts{};
  std::string Version{};
};

// A shared reference to an immutable value, replaced whole. Readers take one
// reference and use that value throughout. (A plain lock around the pointer:
// GCC 12's atomic shared_ptr is invisible to ThreadSanitizer.)
template <class T>
class atomicRef {
 public:
  std::shared_ptr<const T> load() const {
    std::lock_guard lk(mu_);
    return p_;
  }
  void store(std::shared_ptr<const T> next) {
    {
      std::lock_guard lk(mu_);
      p_.swap(next);
    }
    // The old value, if this was its last holder, is freed outside the lock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> p_;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Only New makes one (the fetch threads need it owned by a shared_ptr).
  struct Private {
   private:
    Private() = default;
    friend std::shared_ptr<Server> New(std::shared_ptr<Client> client, Config cfg);
  };
  Server(Private, std::shared_ptr<Client> client, Config cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the refresh loop, the event queue, the heartbeat loop and the
  // transcript loop, each on its own thread; returns when all four have
  // returned after ctx ended.
  void Run(const base::Context& ctx);

  // Decides the request and queues its event, unless the decision is quiet with
  // nothing unread, or a typed or sent text whose paste was recorded already.
  tessarypolicy::Decision Handle(Request req);
  // Decides without recording (a live check before the outcome is known), and
  // counts the probe.
  tessarypolicy::Decision Probe(Request req);
  // Probes decided since the core was built.
  uint64_t Probes() const { return probes_.load(std::memory_order_relaxed); }
  // Whether the decision could stop this request whatever its content holds:
  // tessarypolicy::Policy::MayStop asks the policy in force's own decision
  // about the contents it could carry. False for a request that cannot be
  // stopped from here.
  bool MayStop(Request req);
  // Records an outcome the caller decided.
  void Record(const std::string& effect, const std::string& reason, Request req);
  // Decides a request that could not be stopped and records it as a report.
  tessarypolicy::Decision Observe(Request req);

  // The detector settings of the policy in force (may wait RefreshGrace for a
  // stale policy).
  qvdetect::Config DetectConfig();
  // The default detector settings as configured.
  qvdetect::Config Detectors() const;
  // Whether the policy in force watches the host; false before the first fetch.
  bool Watches(const std::string& host) const;
  tessaryagent::Identity Identity() const;

  WatchList WatchHosts() const;
  bool BlocksImages() const;
  std::vector<std::string> HoldImageHosts() const;

  // The sentence for the administrator sent with every heartbeat until replaced.
  void SetUpdateNote(const std::string& note);
  // Wakes the heartbeat; never blocks.
  void Nudge();

  void RecordMessage(Message m);
  void RecordSession(Session s);

  // Events waiting to be posted.
  int QueueDepth() const;

  // The footprint-scan reporter (footprint.cc). Each call changes the running
  // report and asks for it to be sent, except where it says otherwise.
  void ScanStarted(const std::string& host, int total);
  void ScanProgress(const std::string& host, int done, int total, ScanSeen seen, int found, int left);
  // A keep-alive: resends the unchanged report of a running scan on host.
  void ScanAlive(const std::string& host);
  void ScanEnded(const std::string& host, int done, int total);
  // Ignored while a scan with progress runs on host.
  void ScanRefused(const std::string& host);
  // Clears a refusal on host so that a new offer starts clean.
  void ScanArmed(const std::string& host);
  // The report as it stands.
  ScanState ScanReport() const;

 private:
  // The policy in force: immutable once published.
  struct Snapshot {
    tessarypolicy::Policy pol;   // the person's package of base
    std::string version;
    Time fetchedAt;
    tessarypolicy::Policy base;  // as read, kept to choose the package again
    // The detector settings of pol, compiled when the policy arrived so that
    // no decision waits for the compile.
    qvdetect::Config detect;
    std::shared_ptr<const qvdetect::Prepared> prepared;
  };
  // The end of the one policy fetch in flight, shared by every waiter.
  struct Completion {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
  };
  struct Scanned {
    std::vector<qvdetect::Hit> hits;
    bool overBudget = false;
  };
  struct Decided {
    tessarypolicy::Decision d;
    Event ev;
  };

  friend std::shared_ptr<Server> New(std::shared_ptr<Client> client, Config cfg);

  // decisions (server.cc)
  void normalize(Request& req) const;
  qvdetect::Config detectFrom(const tessarypolicy::Policy& pol) const;
  tessarypolicy::Event policyEvent(const Request& req) const;
  Scanned scan(const std::shared_ptr<const qvdetect::Prepared>& dc, std::string_view text, Time deadline) const;
  // With withEvent the event takes the request's text (moved out of req).
  Decided decide(Request& req, bool withEvent);
  Event event(const Request& req, std::string text, const std::vector<std::string>& signals,
              const tessarypolicy::Decision& d,
              const qvdetect::Config& dc, const std::string& version, Time now);
  std::string eventID();
  Time now() const { return cfg_.Now(); }
  base::Status postBatch(const base::Context& ctx, const std::vector<Event>& batch, uint64_t dropped);

  // policy snapshot, refresh and heartbeat (refresh.cc)
  struct Held {
    std::shared_ptr<const Snapshot> snap;  // may be empty
    const tessarypolicy::Policy* pol;      // never null
    std::string version;
  };
  Held policyFor(Time deadline);
  bool stale(const Snapshot* s, Time now) const;
  // The fetch in flight, or a new one; none while a failed fetch's back-off runs.
  std::shared_ptr<Completion> kickRefresh();
  void refreshOnce(const base::Context& ctx);
  // Starts or extends the back-off; the failure's first line is first when given.
  void fetchFailed(const std::string& why, const CallFailure& answer, std::string_view first = {});
  // How long until the back-off lets a fetch start; zero or less when it does.
  base::Duration untilRetry();
  void fetchSucceeded();
  void refreshLoop(const base::Context& ctx);
  void heartbeat(const base::Context& ctx);
  void heartbeatLoop(const base::Context& ctx);
  std::string reportVersion() const;

  // footprint-scan reporter (footprint.cc)
  void scanFlush();
  void scanSend();
  void scanFailed(const CallFailure& answer, const std::string& why);
  void scanReached();

  // transcripts (server.cc)
  int64_t threadSeqLocked(const std::string& conversation, int pos, int64_t fallback);
  void messageLoop(const base::Context& ctx);
  void flushMessages(const base::Context& ctx);
  void flushFailed(std::string_view what, const CallFailure& answer, const std::string& why,
                   const std::function<void()>& sayFirst);

  const Config cfg_;
  const std::shared_ptr<const qvdetect::Prepared> detectDefault_;  // cfg_.Detect, compiled
  const std::shared_ptr<Client> client_;
  std::unique_ptr<Queue> queue_;
  base::Signal nudge_;
  std::atomic<uint64_t> events_{0};
  std::atomic<uint64_t> probes_{0};
  updateNoteBox updates_;
  struct scanReporter {
    mutable std::mutex mu;
    ScanState state;
    bool dirty = false;    // a change not yet sent
    bool sending = false;  // a sender runs
    int counted = 0;       // progress reports received for the current scan
    repeatLog failures;    // paces the word on reports that did not go
  };
  scanReporter scan_;

  atomicRef<Snapshot> snap_;
  atomicRef<tessaryagent::Identity> ident_;
  std::mutex refreshMu_;
  std::shared_ptr<Completion> refreshDone_;  // the fetch in flight, if any
  // While fetches fail (under refreshMu_): no new fetch starts before retryAt_.
  int fetchFailures_ = 0;
  base::Duration fetchBackoff_{};
  Time retryAt_{};
  repeatLog fetchLog_;
  std::atomic<bool> fetchFailing_{false};  // a decision does not wait for a retry

  std::mutex transcriptMu_;
  std::vector<Message> messages_;
  std::vector<Session> sessions_;
  size_t messageBytes_ = 0;   // held by messages_
  size_t sessionBytes_ = 0;   // held by sessions_
  uint64_t droppedLines_ = 0;   // since the last flush said so
  uint64_t droppedClaims_ = 0;  // likewise
  repeatLog dropLog_;           // paces the word on what was dropped; under transcriptMu_
  repeatLog flushLog_;          // only the message loop's flushes touch it
  std::atomic<uint64_t> messageCount_{0};
  std::map<std::string, int64_t> positions_;
  size_t positionBytes_ = 0;  // of the conversation ids in positions_
};

// The text an event keeps: at most the first limit bytes (not ending inside a
// character), which is all a decision ever examines, followed by a line saying
// the rest was not read. A text already clipped this way is kept as it is.
std::string ClipRecorded(std::string text, size_t limit = kDefaultMaxScanBytes);

// Builds the agent core; starts nothing. client may be null (nothing is sent).
std::shared_ptr<Server> New(std::shared_ptr<Client> client, Config cfg);

// Waits up to limit for the scans that decisions stopped waiting for to end;
// false when some still run. For tests, which end the process normally.
bool WaitBackgroundScans(base::Duration limit);

// Limits of the transcript buffers.
inline constexpr size_t kMaxMessages = 2048;
inline constexpr size_t kMaxSessions = 256;
inline constexpr size_t kMaxPositions = 512;
// Bytes the buffers may hold, whatever the pages send: the lines, the claims,
// and the conversation ids of the position table. What does not fit is dropped
// oldest first, counted and logged at the next flush.
inline constexpr size_t kMaxMessageBytes = 8 << 20;
inline constexpr size_t kMaxSessionBytes = 8 << 20;
inline constexpr size_t kMaxPositionBytes = 1 << 20;
inline constexpr size_t kChunkLines = 128;
inline constexpr size_t kChunkTextBytes = 512 << 10;

}  // namespace tessaryagent
