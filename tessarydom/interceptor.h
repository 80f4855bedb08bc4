#pragma once
// The DevTools path's driver: attaches to every page and frame of a browser
// session, installs the __qvAsk binding and the page script in each, and answers
// every binding call by deciding the ask and calling window.__qvVerdict in the
// frame that asked.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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
  // At most this many asks (questions and notes alike) are decided at once for
  // one session; a further question is answered "allow" at once and a further
  // note dropped, so a flooding page cannot pile up threads in the agent.
  static constexpr int kMaxDecisions = 64;

  // Receives the interceptor's log lines; empty means silent. Set before Run.
  base::LogFunc Log;

  // The page configuration for each script injected; called once per target.
  void Configure(std::function<Config()> config);
  // Turns on auto-attach for the browser.
  base::Status Install(const base::Context& ctx);
  // Handles events until ctx ends or the session closes. Threads it started for
  // targets and asks finish on their own.
  void Run(const base::Context& ctx);

  // ---- Internal, exposed for the tests ----

  std::string script() const;
  void setUpTarget(const base::Context& ctx, const std::string& target);
  void answer(const base::Context& ctx, const std::string& target, int64_t context, const std::string& payload);
  // How threads are started; the default starts a detached std::thread. A
  // failure to start one (std::system_error) is caught and logged.
  std::function<void(std::function<void()>)> spawn;
  // Waits until no thread started by Run is still working, or until limit.
  bool waitIdle(base::Duration limit);
  // Asks being decided now.
  int deciding() const { return deciding_.load(); }

 private:
  friend std::shared_ptr<Interceptor> NewInterceptor(std::shared_ptr<Session>, std::shared_ptr<Decider>);
  Interceptor(std::shared_ptr<Session> session, std::shared_ptr<Decider> decide);

  void onBindingCalled(const base::Context& ctx, const Message& m);
  void onAttached(const base::Context& ctx, const Message& m);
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
  std::mutex mu_;  // guards running_
  std::condition_variable cv_;
  int running_ = 0;
};

// The expression that hands a verdict to the page: window.__qvVerdict(id,json).
std::string verdictExpression(int64_t id, const Verdict& v);
// Why a Runtime.evaluate reply says the page threw, or empty when it did not.
std::string pageException(std::string_view result);

}  // namespace tessarydom
