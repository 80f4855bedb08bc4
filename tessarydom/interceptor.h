#pragma once
// The DevTools path's driver: attaches to every page and frame of a browser
// session, installs the __qvAsk binding and the page script in each (holding a
// new page's documents of a watched site at the browser until its script is
// registered), lets every attached target run (the browser holds some, popups
// among them), and answers every binding call by deciding the ask and calling
// window.__qvVerdict in the frame that asked.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "tessarydom/cdp.h"
#include "tessarydom/inject.h"
#include "tessarydom/protocol.h"

namespace tessarydom {

class Interceptor;

// Made for one attached session; the owner closes the session after Run.
// Log is the process-wide logger, the configuration source absent.
std::shared_ptr<Interceptor> NewInterceptor(std::shared_ptr<Session> session, std::shared_ptr<Decider> decide);

class Interceptor : public std::enable_shared_from_this<Interceptor> {
 public:
  ~Interceptor();
  // At most this many asks (questions and notes alike) are decided at once for
  // one session, so a flooding page cannot pile up threads in the agent. A
  // further ask waits in the session's queue and is decided, in order, by the
  // same threads as they come free; a question's deadline runs from its
  // arrival, and one whose deadline has passed by its turn is decided for the
  // record only (the decider records it as let through) and not answered. Only
  // what a full queue cannot take is let through undecided (a question answered
  // "allow" at once, a note dropped), counted and logged.
  static constexpr int kMaxDecisions = 64;
  static constexpr size_t kMaxQueued = 1024;
  static constexpr size_t kMaxQueuedBytes = 64u << 20;

  // Receives the interceptor's log lines; empty means silent. Set before Run.
  base::LogFunc Log;
  // Longest a document request of a page still being set up is held for its
  // script; past it the request goes on, so no page is frozen by a set-up that
  // never ends. Set before Run.
  base::Duration holdLimit = std::chrono::seconds(2);
  // Most watched hosts whose documents are held. The browser matches every
  // document request of every site against each host's patterns on its main
  // thread: measured on two busy cores at about 1 us a host for a short
  // address and 3 us for one of 340 characters, so 200 hosts cost a document
  // 0.2 to 0.6 ms and 1000 already 1 to 3 ms. Past this no document is held
  // (logged). It is also the most the page script watches.
  static constexpr size_t kMaxHeldHosts = 200;
  size_t maxHeldHosts = kMaxHeldHosts;
  // How often Run looks whether the watched hosts changed. Set before Run.
  base::Duration watchEvery = std::chrono::seconds(1);

  // The page configuration for each script injected; called once per target.
  void Configure(std::function<Config()> config);
  // Turns on auto-attach for the browser, and the holding of the watched
  // sites' document requests until their page's script is registered (where
  // the browser cannot hold them, logged once and gone on without).
  base::Status Install(const base::Context& ctx);
  // Handles events until ctx ends or the session closes, and keeps the held
  // hosts in step with the watched ones. Threads it started for targets and
  // asks finish on their own.
  void Run(const base::Context& ctx);

  // ---- Internal, exposed for the tests ----

  std::string script() const;
  // target is the target's session; targetId, when given, the target whose
  // held document requests go on once its script is registered.
  void setUpTarget(const base::Context& ctx, const std::string& target, const std::string& targetId = "");
  void answer(const base::Context& ctx, const std::string& target, int64_t context, const std::string& payload);
  // How threads are started; the default starts a detached std::thread. A
  // failure to start one (std::system_error) is caught and logged.
  std::function<void(std::function<void()>)> spawn;
  // Waits until no thread started by Run is still working, or until limit.
  bool waitIdle(base::Duration limit);
  // Asks being decided now; asks waiting for a thread; asks let through
  // undecided because the queue was full or no thread could start.
  int deciding() const { return deciding_.load(); }
  size_t queued() const;
  uint64_t undecided() const;
  // Document requests held now for a page being set up.
  size_t held() const;
  // Brings the browser's pause of documents in step with the hosts the page
  // script watches, when they changed since it last did.
  void holdWatched(const base::Context& ctx);

 private:
  friend std::shared_ptr<Interceptor> NewInterceptor(std::shared_ptr<Session>, std::shared_ptr<Decider>);
  Interceptor(std::shared_ptr<Session> session, std::shared_ptr<Decider> decide);

  // One decoded ask on its way to a decision.
  struct pendingAsk {
    std::string target;
    int64_t context = 0;
    Ask ask;
    base::Clock::time_point deadline;
    size_t bytes = 0;
  };

  void onBindingCalled(const base::Context& ctx, const Message& m);
  // Decides one ask and, for a question, delivers the verdict.
  void decideOne(const base::Context& ctx, pendingAsk& p);
  // A decision thread: the ask it was started with, then the queue's, in order.
  void work(const base::Context& ctx, pendingAsk first);
  // Lets an ask through undecided, counted and logged.
  void letThrough(const pendingAsk& p);
  // The line on asks let through since the last one, when one is due (at most
  // one a second unless forced); empty otherwise.
  std::string undecidedLineLocked(bool force);
  void onAttached(const base::Context& ctx, const Message& m);
  // On the session's reader, as soon as the browser says a page or frame is
  // attached: its documents are held from then until its set-up ends.
  void markSettingUp(const Message& m);
  // On the session's reader, as soon as a document request pauses: held while
  // its frame is a page being set up that was not attached blank, let go at
  // once otherwise.
  void onRequestPaused(const Message& m);
  // An event the full queue dropped: what it asked of us is settled.
  void onDropped(const Message& m);
  // Run's wait for events ends at the next look at the watched hosts, or
  // sooner when a set-up saw them change.
  base::Context nextLook(const base::Context& ctx);
  void onDetached(const Message& m);
  // The target's set-up has ended (or it went away): its held requests go on.
  void releaseTarget(const std::string& targetId);
  // Lets one held request go when holdLimit has passed and it is still held.
  void holdBound(std::string requestId, base::Clock::time_point until);
  void continueRequest(const std::string& session, const std::string& requestId);
  // Starts fn on its own thread; false (after logging what) when none started.
  bool start(std::function<void()> fn, std::string_view what);
  // Writes an "allow" for a question that is not decided, without waiting.
  void failOpen(const std::string& target, int64_t context, int64_t id);
  void deliver(const base::Context& ctx, const std::string& target, int64_t context, int64_t id, const Verdict& v);
  void done();

  std::shared_ptr<Session> session_;
  std::shared_ptr<Decider> decide_;
  std::function<Config()> config_;

  std::atomic<int> deciding_{0};
  mutable std::mutex qmu_;  // guards the queue, its size and the counts below
  std::deque<pendingAsk> queue_;
  size_t queuedBytes_ = 0;
  int workers_ = 0;
  uint64_t undecided_ = 0, unlogged_ = 0;
  base::Clock::time_point lastUndecidedLog_{};
  // One paused document request, and the session it was paused under.
  struct heldRequest {
    std::string targetId;
    std::string session;
  };
  mutable std::mutex hmu_;  // guards settingUp_ and held_
  std::condition_variable hcv_;
  // Target ids whose script is not registered yet, and whether each was
  // attached blank (with no document of its own yet).
  std::map<std::string, bool> settingUp_;
  std::map<std::string, heldRequest> held_;     // by request id
  std::mutex wmu_;  // guards heldHosts_, unwatched_, hostsKnown_ and look_
  std::vector<std::string> heldHosts_;  // the watched hosts the pause was last set for
  std::vector<std::string> unwatched_;  // the policy's hosts past the script's bound, as last said
  bool hostsKnown_ = false;             // heldHosts_ has been set
  std::optional<base::Context> look_;   // ends Run's current wait for events
  // Only Install and Run, one after the other, touch these.
  bool pausing_ = false;                // the browser pauses documents for us
  bool saidCannotHold_ = false, saidTooMany_ = false;
  std::mutex mu_;  // guards running_
  std::condition_variable cv_;
  int running_ = 0;
};

// The request patterns that pause the documents of hosts and their subdomains,
// on any scheme and port, as the JSON array Fetch.enable takes.
std::string holdPatterns(const std::vector<std::string>& hosts);

// The expression that hands a verdict to the page: window.__qvVerdict(id,json).
std::string verdictExpression(int64_t id, const Verdict& v);
// Why a Runtime.evaluate reply says the page threw, or empty when it did not.
std::string pageException(std::string_view result);

}  // namespace tessarydom
