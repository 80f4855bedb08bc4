#include <gtest/gtest.h>

#include <mutex>

#include "base/log.h"
#include "cmd/quorvel-browser/main.h"
#include "tessarybridge/domtest.h"

namespace qvmain {
namespace {

using tessarybridge::testing::FakeCore;

struct ScanRig {
  std::mutex mu;
  std::vector<std::string> lines;
  ScanRig() {
    forgetScansForTest();
    base::SetLogSink([this](const std::string& l) {
      std::lock_guard lk(mu);
      // the stamp is not part of what is tested
      auto at = l.find("tessary: ");
      std::string line = at == std::string::npos ? l : l.substr(at);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      lines.push_back(line);
    });
  }
  ~ScanRig() {
    base::SetLogSink({});
    forgetScansForTest();
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(lines, {});
  }
  static std::shared_ptr<tessarybridge::DOMDecider> decider(std::shared_ptr<FakeCore> core) {
    auto d = std::make_shared<tessarybridge::DOMDecider>();
    d->Core = core;
    return d;
  }
};

TEST(ScanRequests, ValuesAreSplitTrimmedAndFannedOut) {
  ScanRig rig;
  auto core = std::make_shared<FakeCore>();
  watchForScans(ScanRig::decider(core));
  watchForScans(nullptr);

  struct Case {
    std::string value;
    std::vector<std::string> armed;  // ScanArmed calls: only requests arm
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"stop", {}, {}},
      {" , ,", {}, {}},
      {" stop , a ", {}, {"tessary: a footprint scan was called off on a"}},
      {"Stop,a", {"ScanArmed stop", "ScanArmed a"},
       {"tessary: a footprint scan was asked for on Stop, a; the next page open on one of them will offer it"}},
  };
  for (const auto& c : cases) {
    scanOnRequest(c.value);
    EXPECT_EQ(core->takeScanCalls(), c.armed) << c.value;
    EXPECT_EQ(rig.take(), c.logs) << c.value;
  }
}

// A directive naming 100,000 hosts (and one piece longer than a host name can
// be) arms the first 64, writes short log lines, and says what it left out.
TEST(ScanRequests, ADirectiveNamesABoundedNumberOfHosts) {
  ScanRig rig;
  auto core = std::make_shared<FakeCore>();
  watchForScans(ScanRig::decider(core));
  std::string value = std::string(300, 'x') + ".example";
  for (int i = 0; i < 100000; i++) value += ",h" + std::to_string(i) + ".example";
  scanOnRequest(value);
  auto armed = core->takeScanCalls();
  ASSERT_EQ(armed.size(), 64u);
  EXPECT_EQ(armed.front(), "ScanArmed h0.example");
  EXPECT_EQ(armed.back(), "ScanArmed h63.example");
  auto logs = rig.take();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "tessary: a footprint scan directive named 100001 host(s); 99937 of them were left out (1 too "
                     "long to be a host name, the rest past the first 64)");
  EXPECT_TRUE(logs[1].starts_with("tessary: a footprint scan was asked for on h0.example, h1.example, "));
  EXPECT_LT(logs[1].size(), 4096u);

  // A call-off is bounded the same way.
  scanOnRequest("stop," + value.substr(value.find(',') + 1));
  logs = rig.take();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_LT(logs[1].size(), 4096u);
}

TEST(ScanRequests, RepeatedCallOffsLogOnceAndLaterDecidersGetTheLatestRequest) {
  ScanRig rig;
  auto first = std::make_shared<FakeCore>();
  auto d1 = ScanRig::decider(first);
  watchForScans(d1);

  scanOnRequest("stop,chat.example");
  scanOnRequest("stop,chat.example");
  EXPECT_EQ(rig.take(), std::vector<std::string>{"tessary: a footprint scan was called off on chat.example"});
  // A call-off before a decider registers leaves it nothing to replay.
  auto late = std::make_shared<FakeCore>();
  watchForScans(ScanRig::decider(late));
  EXPECT_TRUE(late->takeScanCalls().empty());

  scanOnRequest("chat.example");
  (void)rig.take();
  scanOnRequest("stop,chat.example");  // a request in between: logged again
  EXPECT_EQ(rig.take(), std::vector<std::string>{"tessary: a footprint scan was called off on chat.example"});

  // Both deciders were called off each time: the page hears it from its heartbeat.
  tessarydom::Ask a;
  a.Kind = "alive";
  a.URL = "https://chat.example/";
  a.Scanning = true;
  EXPECT_TRUE(d1->Decide(base::Context::Background(), a).StopScan);

  scanOnRequest("chat.example, other.example");
  auto later = std::make_shared<FakeCore>();
  auto d3 = ScanRig::decider(later);
  watchForScans(d3);
  EXPECT_EQ(later->takeScanCalls(), (std::vector<std::string>{"ScanArmed chat.example", "ScanArmed other.example"}));
  a.Scanning = false;
  EXPECT_TRUE(d3->Decide(base::Context::Background(), a).Footprint);
}

}  // namespace
}  // namespace qvmain
