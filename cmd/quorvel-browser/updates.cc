// The loopback update server: the staged extension's update manifest and
// package, served to the browsers whose force-install policy names this address.

#include <httplib.h>
#include <re2/re2.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/platform.h"
#include "cmd/quorvel-browser/upkeep.h"

namespace qvmain {

int updatePort = kUpdatePort;

namespace {
constexpr size_t kUpdateBodyLimit = 4096;
}

namespace {

const RE2& appIDPattern() {
  static const RE2 re("appid='([^']+)'");
  return re;
}
const RE2& updateVersionPattern() {
  static const RE2 re(R"(<updatecheck[^>]*\bversion='([^']+)')");
  return re;
}

// The response namespace of the published update-manifest protocol (2.0).
constexpr const char* kGupdateNamespace = "http://www.google.com/update2/response";

// Values taken from the staged files go into the manifest as XML text.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string packageAddress() { return "http://127.0.0.1:" + std::to_string(updatePort) + "/quorvel-tessary.crx"; }

void serveUpdateManifest(httplib::Response& res) {
  auto f = stagedUpdateFacts();
  if (f.id.empty() || f.version.empty()) {
    res.status = 404;
    res.set_content("no extension staged\n", "text/plain; charset=utf-8");
    return;
  }
  std::string body = "<?xml version='1.0' encoding='UTF-8'?>\n";
  body += std::string("<gupdate xmlns='") + kGupdateNamespace + "' protocol='2.0'>\n";
  body += "  <app appid='" + xmlEscape(f.id) + "'>\n";
  body += "    <updatecheck codebase='" + packageAddress() + "' version='" + xmlEscape(f.version) + "' />\n";
  body += "  </app>\n";
  body += "</gupdate>\n";
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, "application/xml");
}

void serveCRX(httplib::Response& res) {
  auto home = extensionHome();
  auto data = home.empty() ? base::Result<std::string>(base::Fail("no home")) : base::ReadFile(home + "/quorvel-tessary.crx");
  if (!data) {
    res.status = 404;
    res.set_content("no crx\n", "text/plain; charset=utf-8");
    return;
  }
  // The status is left to the server: 200, or 206 with the byte ranges asked
  // for (single or several); HEAD gets the headers only.
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::move(*data), "application/x-chrome-extension");
}

// A few threads serve; when they are all busy the accepting thread serves the
// next connection itself, so further clients wait in the kernel's backlog
// instead of piling up here.
class boundedQueue : public httplib::TaskQueue {
 public:
  explicit boundedQueue(size_t n) : pool_(n), limit_(n) {}
  void enqueue(std::function<void()> fn) override {
    if (busy_.load() >= limit_) {
      fn();
      return;
    }
    busy_.fetch_add(1);
    pool_.enqueue([this, fn = std::move(fn)] {
      fn();
      busy_.fetch_sub(1);
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  size_t limit_;
  std::atomic<size_t> busy_{0};
};

}  // namespace

bool versionLine(const std::string& s) {
  static const RE2 re(R"(^v?\d+\.\d+\.\d+(-[0-9A-Za-z.]+)?$)");
  return RE2::FullMatch(s, re);
}

bool extensionIDFile(const std::string& name) {
  static const RE2 re(R"(^[a-p]{32}\.json$)");
  return RE2::FullMatch(name, re);
}

std::string extensionHome() {
  auto home = base::HomeDir();
  return home.empty() ? "" : home + "/.quorvel/extension";
}

updateFacts stagedUpdateFacts() {
  updateFacts f;
  // Without a home directory nothing is read from a relative path.
  auto home = extensionHome();
  if (home.empty()) return f;
  auto xml = base::ReadFile(home + "/update.xml");
  if (!xml) return f;
  RE2::PartialMatch(*xml, appIDPattern(), &f.id);
  RE2::PartialMatch(*xml, updateVersionPattern(), &f.version);
  return f;
}

std::string manifestAddress() { return "http://127.0.0.1:" + std::to_string(updatePort) + "/updates.xml"; }

void serveExtensionUpdates(const base::Context& ctx) {
  auto srv = std::make_shared<httplib::Server>();
  srv->new_task_queue = [] { return new boundedQueue(4); };
  srv->set_read_timeout(5, 0);  // the wait for a request's headers
  // The library's default also sets SO_REUSEPORT, which would let a second
  // agent share the port silently instead of failing to take it.
  srv->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  srv->set_keep_alive_max_count(8);
  // Nothing asked of this server carries a body; without a cap the library
  // would keep whatever a local process streams at it.
  srv->set_payload_max_length(kUpdateBodyLimit);
  // Exact paths, any method; the query string is not part of req.path.
  srv->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/updates.xml") {
      serveUpdateManifest(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path == "/quorvel-tessary.crx") {
      serveCRX(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  if (!srv->bind_to_port("127.0.0.1", updatePort)) {
    std::string why = std::strerror(errno);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    base::Logf("tessary: the extension update server could not take 127.0.0.1:{}: listen tcp 127.0.0.1:{}: bind: {}",
               updatePort, updatePort, why);
    return;
  }
  std::thread([srv, ctx] {
    ctx.WaitDone();
    srv->stop();
  }).detach();
  base::Logf("tessary: serving the extension update manifest on {}", manifestAddress());
  srv->listen_after_bind();
}

}  // namespace qvmain
