#include "net/event.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quarrow::net {
namespace {

using namespace std::chrono_literals;

// Waiters that arrive before the Set (the timer is made by the first wait) and after it, and a
// Reset that makes the next wait sleep again.
TEST(AsyncEvent, WakesWaitersBeforeAndAfterSetAndSleepsAgainAfterReset) {
  asio::io_context io;
  AsyncEvent event(io.get_executor());
  int woken = 0;
  // Each poll runs what is ready; an io_context that ran out of work needs a restart first.
  auto poll = [&io] {
    io.restart();
    io.poll();
  };
  auto waiter = [&]() -> awaitable<void> {
    co_await event.Wait();
    ++woken;
  };
  asio::co_spawn(io, waiter(), asio::detached);
  asio::co_spawn(io, waiter(), asio::detached);
  poll();
  EXPECT_EQ(woken, 0);
  event.Set();
  poll();
  EXPECT_EQ(woken, 2);
  asio::co_spawn(io, waiter(), asio::detached);  // already set: no sleep
  poll();
  EXPECT_EQ(woken, 3);

  event.Reset();
  asio::co_spawn(io, waiter(), asio::detached);
  poll();
  EXPECT_EQ(woken, 3);
  event.Set();
  poll();
  EXPECT_EQ(woken, 4);
}

TEST(AsyncEvent, WaitForTimesOutUnlessSetFirst) {
  asio::io_context io;
  AsyncEvent never(io.get_executor());
  AsyncEvent later(io.get_executor());
  int expired = -1, set = -1;
  asio::co_spawn(io, [&]() -> awaitable<void> { expired = co_await never.WaitFor(20ms); },
                 asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> { set = co_await later.WaitFor(10s); },
                 asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> {
                   asio::steady_timer t(io, 5ms);
                   co_await t.async_wait(asio::use_awaitable);
                   later.Set();
                 }, asio::detached);
  io.run_for(5s);
  EXPECT_EQ(expired, 0);
  EXPECT_EQ(set, 1);
}

}  // namespace
}  // namespace quarrow::net
