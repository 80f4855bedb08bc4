#include "tessarybridge/holds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace tessarybridge {
namespace {

using namespace std::chrono_literals;

const Time kT0 = Time(std::chrono::milliseconds(1772452800000));

tessarydom::Ask frame(const std::string& session, int64_t context, const std::string& hold = "") {
  tessarydom::Ask a;
  a.SessionID = session;
  a.ContextID = context;
  a.Hold = hold;
  return a;
}

TEST(HoldTable, IdsAreTwentyFourHexDigits) {
  holds h;
  auto [id, ok] = h.open(kT0, frame("", 0), {});
  ASSERT_TRUE(ok);
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto [id2, ok2] = h.open(kT0, frame("", 0), {});
  ASSERT_TRUE(ok2);
  EXPECT_NE(id, id2);
}

TEST(HoldTable, ClosedOnlyFromTheAskingFrame) {
  holds h;
  tessaryagent::Request req;
  req.Text = "held text";
  auto [id, ok] = h.open(kT0, frame("S", 4), req);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(h.close(frame("S", 4)).has_value()) << "no hold id";
  EXPECT_FALSE(h.close(frame("S", 5, id)).has_value());
  EXPECT_FALSE(h.close(frame("T", 4, id)).has_value());
  EXPECT_FALSE(h.close(frame("S", 4, id + "0")).has_value());
  auto row = h.close(frame("S", 4, id));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->req.Text, "held text");
  EXPECT_EQ(row->sessionID, "S");
  EXPECT_EQ(row->contextID, 4);
  EXPECT_FALSE(row->deliver);
  EXPECT_FALSE(h.close(frame("S", 4, id)).has_value()) << "closed once";
}

TEST(HoldTable, Lifetimes) {
  holds h;
  ASSERT_TRUE(h.openDelivery(kT0, frame("", 0), {}).second);
  ASSERT_TRUE(h.open(kT0 + 10s, frame("", 0), {}).second);
  EXPECT_TRUE(h.expired(kT0 + 119s).empty());
  auto gone = h.expired(kT0 + 120s);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_TRUE(gone[0].deliver);
  EXPECT_TRUE(h.expired(kT0 + 609s).empty());
  EXPECT_EQ(h.expired(kT0 + 610s).size(), 1u);
  EXPECT_EQ(h.size(), 0u);
}

TEST(HoldTable, SixteenAtMostAndRandomFailure) {
  holds h;
  for (int i = 0; i < 16; i++) ASSERT_TRUE(h.open(kT0, frame("", 0), {}).second);
  auto [id, ok] = h.open(kT0, frame("", 0), {});
  EXPECT_FALSE(ok);
  EXPECT_EQ(id, "");
  EXPECT_EQ(h.expired(kT0 + 600s).size(), 16u);

  RandomFunc broken = [](size_t) -> base::Result<std::string> { return base::Fail("no randomness"); };
  EXPECT_FALSE(h.open(kT0, frame("", 0), {}, broken).second);
  RandomFunc same = [](size_t n) -> base::Result<std::string> { return std::string(n, 'x'); };
  EXPECT_TRUE(h.open(kT0, frame("", 0), {}, same).second);
  EXPECT_FALSE(h.open(kT0, frame("", 0), {}, same).second) << "a repeated id never replaces an open hold";
  EXPECT_EQ(h.size(), 1u);
}

// Notes and the reaper race for the same holds: each leaves the table once.
TEST(HoldTable, ClosingRacesExpiring) {
  for (int round = 0; round < 20; round++) {
    holds h;
    std::vector<std::string> ids;
    for (int i = 0; i < 16; i++) ids.push_back(h.open(kT0, frame("", 0), {}).first);
    std::atomic<int> taken{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&] {
        for (const auto& id : ids)
          if (h.close(frame("", 0, id))) taken++;
      });
    }
    threads.emplace_back([&] { taken += static_cast<int>(h.expired(kT0 + 600s).size()); });
    threads.clear();
    EXPECT_EQ(taken.load(), 16);
  }
}

}  // namespace
}  // namespace tessarybridge
