#pragma once
// Test helpers for the page decider: a scripted agent core that logs every call
// with its request, a clock the test moves, and a log collector.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/loglines.h"
#include "tessarybridge/dom.h"

namespace tessarybridge::testing {

using namespace std::chrono_literals;

// 2026-03-02 12:00:00 UTC.
inline constexpr int64_t kT0Millis = 1772452800000;

// Counts microseconds, so a test can stand just past a whole millisecond.
struct TestClock {
  std::atomic<int64_t> us{kT0Millis * 1000};
  tessaryagent::Clock fn() {
    return [this] { return now(); };
  }
  Time now() const { return Time(std::chrono::microseconds(us.load())); }
  void advance(std::chrono::microseconds d) { us.fetch_add(d.count()); }
};

using Logs = base::LogLines;

// One call the decider made on the agent core.
struct Call {
  std::string op;  // "Probe", "Handle", "Record", "Observe"
  tessaryagent::Request req;
  std::string effect;  // Record's
  std::string reason;  // Record's
};

inline tessarypolicy::Decision decision(const std::string& effect, const std::vector<std::string>& detectors = {},
                                        const std::string& message = "", const std::string& site = "") {
  tessarypolicy::Decision d;
  d.Effect = effect;
  d.Detectors = detectors;
  d.Message = message;
  d.Site = site;
  return d;
}

// The agent core as the decider sees it: answers from a script, remembers
// every call, every transcript line and every snapshot.
struct FakeCore : AgentCore {
  std::mutex mu;
  std::vector<Call> calls;
  std::vector<tessaryagent::Message> messages;
  std::vector<tessaryagent::Session> sessions;
  // The decisions of Probe and Handle (and Observe); allow when empty.
  std::function<tessarypolicy::Decision(const std::string& op, const tessaryagent::Request&)> script;
  std::set<std::string> unwatched;  // every other host is watched
  // Whether the policy could stop a request whatever it holds; yes when empty
  // (an enforcing rule that blocks or masks everywhere).
  std::function<bool(const tessaryagent::Request&)> stops;

  tessarypolicy::Decision answer(const std::string& op, tessaryagent::Request req) {
    std::function<tessarypolicy::Decision(const std::string&, const tessaryagent::Request&)> fn;
    {
      std::lock_guard lk(mu);
      calls.push_back(Call{.op = op, .req = req, .effect = "", .reason = ""});
      fn = script;
    }
    return fn ? fn(op, req) : decision("allow");
  }
  tessarypolicy::Decision Probe(tessaryagent::Request req) override { return answer("Probe", std::move(req)); }
  tessarypolicy::Decision Handle(tessaryagent::Request req) override { return answer("Handle", std::move(req)); }
  tessarypolicy::Decision Observe(tessaryagent::Request req) override { return answer("Observe", std::move(req)); }
  void Record(const std::string& effect, const std::string& reason, tessaryagent::Request req) override {
    std::lock_guard lk(mu);
    calls.push_back(Call{.op = "Record", .req = std::move(req), .effect = effect, .reason = reason});
  }
  bool MayStop(tessaryagent::Request req) override {
    std::function<bool(const tessaryagent::Request&)> fn;
    {
      std::lock_guard lk(mu);
      fn = stops;
    }
    return fn ? fn(req) : true;
  }
  bool Watches(const std::string& host) override {
    std::lock_guard lk(mu);
    return !unwatched.contains(host);
  }
  void RecordMessage(tessaryagent::Message m) override {
    std::lock_guard lk(mu);
    messages.push_back(std::move(m));
  }
  void RecordSession(tessaryagent::Session s) override {
    std::lock_guard lk(mu);
    sessions.push_back(std::move(s));
  }

  // The footprint-scan report calls, as "ScanStarted host total", ...
  std::vector<std::string> scanCalls;
  std::vector<tessaryagent::ScanSeen> scanSeen;
  void scanCall(std::string s) {
    std::lock_guard lk(mu);
    scanCalls.push_back(std::move(s));
  }
  void ScanArmed(const std::string& h) override { scanCall("ScanArmed " + h); }
  void ScanStarted(const std::string& h, int total) override {
    scanCall("ScanStarted " + h + " " + std::to_string(total));
  }
  void ScanProgress(const std::string& h, int done, int total, tessaryagent::ScanSeen seen, int found,
                    int left) override {
    scanCall("ScanProgress " + h + " " + std::to_string(done) + " " + std::to_string(total) + " " +
             std::to_string(found) + " " + std::to_string(left));
    std::lock_guard lk(mu);
    scanSeen.push_back(std::move(seen));
  }
  void ScanAlive(const std::string& h) override { scanCall("ScanAlive " + h); }
  void ScanEnded(const std::string& h, int done, int total) override {
    scanCall("ScanEnded " + h + " " + std::to_string(done) + " " + std::to_string(total));
  }
  void ScanRefused(const std::string& h) override { scanCall("ScanRefused " + h); }
  std::vector<std::string> takeScanCalls() {
    std::lock_guard lk(mu);
    return std::exchange(scanCalls, {});
  }

  std::vector<Call> takeCalls() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
  std::vector<tessaryagent::Message> takeMessages() {
    std::lock_guard lk(mu);
    return std::exchange(messages, {});
  }
  // "Probe paste", "Handle send", "Record block paste" ... in order.
  std::vector<std::string> ops() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& c : calls)
      out.push_back(c.op == "Record" ? "Record " + c.effect + " " + c.req.Kind : c.op + " " + c.req.Kind);
    return out;
  }
  // "role kind text verdict" for each line filed.
  std::vector<std::string> lines() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.Role + " " + m.Kind + " " + m.Text + " " + m.Verdict);
    return out;
  }
};

// A decider on a fake core, a test clock and a fixed random source.
struct Rig {
  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>();
  TestClock clock;
  Logs logs;
  std::shared_ptr<DOMDecider> d = std::make_shared<DOMDecider>();
  std::atomic<int> ids{0};

  Rig() {
    d->Core = core;
    d->Now = clock.fn();
    d->Log = logs.fn();
    // Distinct ids in order: 000000000000000000000001, ...02, ...
    d->Random = [this](size_t n) -> base::Result<std::string> {
      std::string b(n, '\0');
      int v = ++ids;
      b[n - 1] = static_cast<char>(v & 0xff);
      b[n - 2] = static_cast<char>((v >> 8) & 0xff);
      return b;
    };
  }
  tessarydom::Verdict decide(const tessarydom::Ask& a) { return d->Decide(base::Context::Background(), a); }
};

inline std::string holdID(int n) {
  char buf[25];
  std::snprintf(buf, sizeof buf, "%024x", n);
  return buf;
}

}  // namespace tessarybridge::testing
