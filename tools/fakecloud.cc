// fakecloud: a stand-in for the cloud API on 127.0.0.1, for the tests and the demo.
//
//   fakecloud [-port N] [-policy FILE] [-version V] [-log FILE] [-user U] [-groups a,b]
//             [-port-file FILE] [-scan VALUE] [-connect VALUE] [-connect-after-device]
//             [-status N] [-status-file FILE]
//
// GET /api/v1/tessary/policy answers {"version":V,"policy":<FILE>} (304 when
// If-None-Match names V; the file is read again on each request, and V defaults
// to a digest of its contents). The events, devices, messages and scan postings
// are accepted. -scan: the footprint-scan directive ("host,host" or
// "stop,host") answered with every policy fetch; -connect: the extension-install
// directive (a browser's name or "all"), likewise; with -connect-after-device only
// once a device report (a heartbeat) has been received. -status answers every
// request with that status instead; -status-file likewise while FILE holds a
// status (read again on each request, so a test can make the cloud fail for a
// while). Every request is appended to the log as one JSON line:
// {"method":..,"path":..,"headers":{..},"body":..}.

#include <httplib.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "base/flags.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"

namespace {

httplib::Server* gServer = nullptr;

void onSignal(int) {
  if (gServer) gServer->stop();
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet fs("fakecloud");
  auto* port = fs.Int("port", 0, "port on 127.0.0.1 (0 picks one)");
  auto* policyPath = fs.String("policy", "", "policy document (JSON file)");
  auto* version = fs.String("version", "", "policy version (default: a digest of the file)");
  auto* logPath = fs.String("log", "", "file each request is appended to as a JSON line");
  auto* user = fs.String("user", "", "X-Quorvel-User answered with the policy");
  auto* groups = fs.String("groups", "", "X-Quorvel-Groups answered with the policy");
  auto* portFile = fs.String("port-file", "", "file the chosen port is written to");
  auto* scan = fs.String("scan", "", "X-Quorvel-Scan answered with the policy");
  auto* connect = fs.String("connect", "", "X-Quorvel-Connect answered with the policy");
  auto* connectAfterDevice =
      fs.Bool("connect-after-device", false, "answer -connect only once a device report has been received");
  auto* status = fs.Int("status", 0, "answer every request with this status instead (0: normal)");
  auto* statusFile = fs.String("status-file", "",
                               "while this file holds a status, answer every request with it (read on each request)");
  std::atomic<bool> deviceSeen{false};
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto status = fs.ParseOrStatus(args)) return *status;

  std::mutex logMu;
  auto record = [&](const httplib::Request& req) {
    if (logPath->empty()) return;
    base::json::Writer w;
    w.BeginObject().Field("method", req.method).Field("path", req.path).Key("headers").BeginObject();
    for (const auto& [k, v] : req.headers) {
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      w.Field(k, v);
    }
    w.EndObject().Field("body", req.body).EndObject();
    std::lock_guard lk(logMu);
    std::ofstream out(*logPath, std::ios::app);
    out << w.str() << "\n";
  };

  httplib::Server srv;
  gServer = &srv;
  // Requests are logged after routing: only then has the body been read.
  srv.set_post_routing_handler([&](const httplib::Request& req, httplib::Response&) { record(req); });
  srv.set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
    int64_t failWith = *status;
    if (failWith == 0 && !statusFile->empty()) {
      if (auto text = base::ReadFile(*statusFile)) failWith = std::atoi(std::string(base::TrimSpace(*text)).c_str());
    }
    if (failWith != 0) {
      res.status = static_cast<int>(failWith);
      res.set_content("{}", "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  srv.Get("/api/v1/tessary/policy", [&](const httplib::Request& req, httplib::Response& res) {
    std::string doc = policyPath->empty() ? std::string("{}") : base::ReadFile(*policyPath).value_or("");
    if (doc.empty()) doc = "{}";
    std::string v = version->empty() ? base::SHA256Hex(doc).substr(0, 12) : *version;
    if (!user->empty()) res.set_header("X-Quorvel-User", *user);
    if (!groups->empty()) res.set_header("X-Quorvel-Groups", *groups);
    if (!scan->empty()) res.set_header("X-Quorvel-Scan", *scan);
    if (!connect->empty() && (!*connectAfterDevice || deviceSeen)) res.set_header("X-Quorvel-Connect", *connect);
    if (req.get_header_value("If-None-Match") == "\"" + v + "\"") {
      res.status = 304;
      return;
    }
    auto parsed = base::json::Parse(doc);
    base::json::Writer w;
    w.BeginObject().Field("version", v).Key("policy");
    if (parsed) w.Value(*parsed);
    else w.Raw("{}");
    w.EndObject();
    res.set_content(w.str(), "application/json");
  });
  srv.Post("/api/v1/tessary/events", [&](const httplib::Request& req, httplib::Response& res) {
    int64_t n = 0;
    if (auto doc = base::json::Parse(req.body)) {
      if (const auto* ev = doc->Find("events"); ev && ev->IsArray()) n = static_cast<int64_t>(ev->items.size());
    }
    res.set_content("{\"stored\":" + std::to_string(n) + "}", "application/json");
  });
  srv.Post("/api/v1/tessary/devices", [&](const httplib::Request&, httplib::Response& res) {
    deviceSeen = true;
    res.set_content("{}", "application/json");
  });
  srv.Post("/api/v1/tessary/messages", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  srv.Post("/api/v1/tessary/scan", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"scan\":\"\"}", "application/json");
  });

  int bound = *port > 0 ? (srv.bind_to_port("127.0.0.1", static_cast<int>(*port)) ? static_cast<int>(*port) : -1)
                        : srv.bind_to_any_port("127.0.0.1");
  if (bound <= 0) {
    std::cerr << "fakecloud: could not listen on 127.0.0.1\n";
    return 1;
  }
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  if (!portFile->empty()) {
    std::string tmp = *portFile + ".tmp";
    std::ofstream(tmp) << bound << "\n";
    std::rename(tmp.c_str(), portFile->c_str());
  }
  std::cout << "fakecloud: listening on http://127.0.0.1:" << bound << std::endl;
  srv.listen_after_bind();
  return 0;
}
