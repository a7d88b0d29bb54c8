#include "net/event.h"

#include <memory>

#include <boost/asio/redirect_error.hpp>

namespace quarrow::net {

asio::steady_timer& AsyncEvent::timer() {
  if (!timer_) timer_.emplace(ex_, Clock::time_point::max());
  return *timer_;
}

awaitable<void> AsyncEvent::sleep() {
  ++waiters_;
  boost::system::error_code ec;
  co_await timer().async_wait(asio::redirect_error(asio::use_awaitable, ec));
  --waiters_;
}

awaitable<void> AsyncEvent::Wait() {
  while (!set_) co_await sleep();
}

awaitable<bool> AsyncEvent::WaitFor(Clock::duration d) {
  co_return co_await WaitUntil(Clock::now() + d);
}

awaitable<bool> AsyncEvent::WaitUntil(Clock::time_point deadline) {
  if (set_) co_return true;
  if (deadline == Clock::time_point::max()) {
    co_await Wait();
    co_return true;
  }
  // A second timer ends the wait at the deadline; the flag outlives this frame in case the
  // timer's handler runs after we returned.
  struct Flag {
    bool waiting = true;
    bool expired = false;
  };
  auto flag = std::make_shared<Flag>();
  asio::steady_timer limit(ex_);
  limit.expires_at(deadline);
  limit.async_wait([flag, this](const boost::system::error_code& ec) {
    if (ec || !flag->waiting) return;
    flag->expired = true;
    timer().cancel();
  });
  while (!set_ && !flag->expired) co_await sleep();
  flag->waiting = false;
  co_return set_;
}

}  // namespace quarrow::net
