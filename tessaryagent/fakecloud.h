#pragma once
// Test helper: an in-process fake of the cloud API on 127.0.0.1 (port 0) whose
// answers are scripted per path (status, headers, body, delay) and which keeps
// every request it received.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessaryagent::testing {

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body = "{}";
  std::chrono::milliseconds delay{0};
  bool held = false;  // answered only after Release (or Stop)
};

struct Received {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  bool Has(const std::string& name) const { return headers.count(lower(name)) > 0; }
  std::string Header(const std::string& name) const {
    auto it = headers.find(lower(name));
    return it == headers.end() ? "" : it->second;
  }
  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
};

class FakeCloud {
 public:
  FakeCloud() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    svr_.Get(".*", handle);
    svr_.Post(".*", handle);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    // The socket is bound already, so requests queue up until the loop runs.
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeCloud() { Stop(); }

  void Stop() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Lets held answers go.
  void Release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

  // The next answers for a path, used once each, in order.
  void Script(const std::string& path, Answer a) {
    std::lock_guard lk(mu_);
    scripted_[path].push_back(std::move(a));
  }
  // The answer once the script for a path has run out.
  void Default(const std::string& path, Answer a) {
    std::lock_guard lk(mu_);
    defaults_[path] = std::move(a);
  }

  std::vector<Received> Requests(const std::string& path = "") const {
    std::lock_guard lk(mu_);
    std::vector<Received> out;
    for (const auto& r : got_)
      if (path.empty() || r.path == path) out.push_back(r);
    return out;
  }
  size_t Count(const std::string& path) const { return Requests(path).size(); }

  // Waits until at least n requests reached path; false after the timeout.
  bool WaitFor(const std::string& path, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      size_t k = 0;
      for (const auto& r : got_) k += r.path == path;
      return k >= n;
    });
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    Answer a;
    {
      std::unique_lock lk(mu_);
      Received r{req.method, req.path, {}, req.body};
      for (const auto& [k, v] : req.headers) r.headers.emplace(Received::lower(k), v);
      got_.push_back(std::move(r));
      cv_.notify_all();
      auto& q = scripted_[req.path];
      if (!q.empty()) {
        a = std::move(q.front());
        q.pop_front();
      } else if (auto it = defaults_.find(req.path); it != defaults_.end()) {
        a = it->second;
      }
      if (a.delay.count() > 0) cv_.wait_for(lk, a.delay, [&] { return stopping_; });
      if (a.held) cv_.wait(lk, [&] { return stopping_ || released_; });
    }
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    if (a.status != 304) res.set_content(a.body, "application/json");
  }

  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool released_ = false;
  std::map<std::string, std::deque<Answer>> scripted_;
  std::map<std::string, Answer> defaults_;
  std::vector<Received> got_;
};

}  // namespace tessaryagent::testing
