#include "tessarybridge/turns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace tessarybridge {
namespace {

using namespace std::chrono_literals;

// Turns at the reader: whoever had least of it lately goes next; work whose
// time ran out while waiting is handed back as late; past the bound on bytes
// waiting, the caller over its share is the one turned away.
TEST(ReaderTurns, LeastFirstLateAndThePusherTurnedAway) {
  using Got = readerTurns::Got;
  readerTurns r;
  const auto far = [] { return base::Clock::now() + 5s; };
  ASSERT_EQ(r.take("site:crowd", 1, far()), Got::Turn);
  // A picture that must start within 30 ms while the reader is held is late.
  const auto asked = base::Clock::now();
  EXPECT_EQ(r.take("site:other", 1, base::Clock::now() + 30ms), Got::Late);
  EXPECT_LT(base::Clock::now() - asked, 1s);
  // Eight of the crowd's pictures of 8 MiB wait: all the bytes waiting may hold.
  constexpr size_t big = 8u << 20;
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<Got> got(8, Got::Turn);
  std::vector<std::jthread> crowd;
  for (int i = 0; i < 8; i++) {
    crowd.emplace_back([&, i] {
      got[i] = r.take("site:crowd", big, far());
      if (got[i] != Got::Turn) return;
      {
        std::lock_guard lk(mu);
        order.push_back("crowd");
      }
      r.give();
    });
    while (r.waiting() < static_cast<size_t>(i + 1)) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(r.waitingBytes(), kWaitingPictureBytes);
  // One more of the crowd's is the one pushing past.
  EXPECT_EQ(r.take("site:crowd", 1u << 20, far()), Got::Pushed);
  // Another page's picture: the crowd's longest waiting gives it room.
  std::jthread page([&] {
    ASSERT_EQ(r.take("site:page", 1u << 20, far()), Got::Turn);
    {
      std::lock_guard lk(mu);
      order.push_back("page");
    }
    r.give();
  });
  while (r.waiting() != 8 || r.waitingBytes() != 7 * big + (1u << 20)) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  r.give();
  page.join();
  crowd.clear();
  EXPECT_EQ(got[0], Got::Pushed);
  for (int i = 1; i < 8; i++) EXPECT_EQ(got[i], Got::Turn);
  ASSERT_EQ(order.size(), 8u);
  EXPECT_EQ(order.front(), "page");
  EXPECT_EQ(r.waitingBytes(), 0u);

  // Sixty-four made-up sites each wait with 1 MiB, so a share is less than
  // a screenshot: a page with nothing waiting still has room for its 2 MiB
  // picture, and two of theirs give way.
  ASSERT_EQ(r.take("site:crowd", 1, far()), Got::Turn);
  constexpr size_t small = 1u << 20;
  std::vector<Got> made(64, Got::Turn);
  std::vector<std::jthread> sites;
  for (int i = 0; i < 64; i++) {
    sites.emplace_back([&, i] {
      made[i] = r.take("site:made" + std::to_string(i), small, far());
      if (made[i] == Got::Turn) r.give();
    });
    while (r.waiting() < static_cast<size_t>(i + 1)) std::this_thread::sleep_for(1ms);
  }
  std::jthread page2([&] {
    EXPECT_EQ(r.take("site:page", 2 * small, far()), Got::Turn);
    r.give();
  });
  while (r.waiting() != 63) std::this_thread::sleep_for(1ms);
  r.give();
  page2.join();
  sites.clear();
  EXPECT_EQ(std::count(made.begin(), made.end(), Got::Pushed), 2);
}

}  // namespace
}  // namespace tessarybridge
