// qvask: a client of the agent's extension endpoint. Says hello, then sends each
// line of standard input (an ask as JSON) in an "ask" frame and prints each
// answer frame as a JSON line. Notes (id 0) get no answer.
//
//   qvask [-socket PATH] [-script]
//
// PATH is the endpoint's socket (default: the one the endpoint record names).

#include <iostream>
#include <string>

#include "base/flags.h"
#include "base/json.h"
#include "tessaryext/endpoint.h"
#include "tessaryext/framing.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
  base::IgnoreSigpipe();
  base::FlagSet fs("qvask");
  auto* socket = fs.String("socket", "", "the extension endpoint's socket (default: from the endpoint record)");
  auto* script = fs.Bool("script", false, "also ask for the page script and print its frame");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto status = fs.ParseOrStatus(args)) return *status;
  tessaryagent::ListenConfig cfg = tessaryext::Published();
  if (!socket->empty()) cfg.SocketPath = *socket;
  auto conn = tessaryext::DialEndpoint(base::Context::Background().WithTimeout(5s), cfg);
  if (!conn) {
    std::cerr << "qvask: " << conn.error().What() << "\n";
    return 1;
  }
  int64_t seq = 0;
  auto exchange = [&](const std::string& body, bool answered) -> bool {
    if (auto st = tessaryext::WriteFrame(**conn, body, 0); !st) {
      std::cerr << "qvask: " << st.error().What() << "\n";
      return false;
    }
    if (!answered) return true;
    (*conn)->SetReadDeadline(base::Clock::now() + 35s);
    auto got = tessaryext::ReadFrame(**conn, 0);
    if (!got) {
      std::cerr << "qvask: " << got.error().What() << "\n";
      return false;
    }
    std::cout << *got << std::endl;
    return true;
  };
  if (!exchange(R"({"v":1,"type":"hello","seq":)" + std::to_string(++seq) + "}", true)) return 1;
  if (*script && !exchange(R"({"v":1,"type":"script","seq":)" + std::to_string(++seq) + "}", true)) return 1;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto ask = tessarydom::DecodeAsk(line);
    if (!ask) {
      std::cerr << "qvask: the line is not an ask: " << ask.error().What() << "\n";
      return 1;
    }
    tessaryext::Frame f;
    f.Type = "ask";
    f.Seq = ++seq;
    f.Ask = *ask;
    auto body = f.encode();
    if (!exchange(*body, ask->ID != 0)) return 1;
  }
  return 0;
}
