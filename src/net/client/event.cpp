#include "net/client/event.h"

#include <boost/asio/redirect_error.hpp>

namespace quarrow::net::client {

awaitable<void> AsyncEvent::Wait() {
  while (!set_) {
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

awaitable<bool> AsyncEvent::WaitFor(std::chrono::steady_clock::duration d) {
  if (set_) co_return true;
  struct Flag {
    bool waiting = true;
    bool expired = false;
  };
  auto flag = std::make_shared<Flag>();
  asio::steady_timer limit(timer_.get_executor());
  limit.expires_after(d);
  limit.async_wait([flag, this](const boost::system::error_code& ec) {
    if (ec || !flag->waiting) return;
    flag->expired = true;
    timer_.cancel();
  });
  while (!set_ && !flag->expired) {
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  flag->waiting = false;
  co_return set_;
}

Watchdog::Watchdog(asio::any_io_executor ex, std::chrono::steady_clock::duration d,
                   std::function<void()> on_expire)
    : state_(std::make_shared<State>()), timer_(ex) {
  state_->on_expire = std::move(on_expire);
  timer_.expires_after(d);
  timer_.async_wait([state = state_](const boost::system::error_code& ec) {
    if (ec || !state->armed) return;
    state->armed = false;
    state->fired = true;
    auto fn = std::move(state->on_expire);
    fn();
  });
}

void Watchdog::Disarm() {
  if (!state_->armed) return;
  state_->armed = false;
  state_->on_expire = nullptr;
  timer_.cancel();
}

}  // namespace quarrow::net::client
