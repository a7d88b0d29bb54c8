/*
 * Provides a one-shot timer that runs a callback when its delay passes, unless it is disarmed
 * first. The timer handler and the watchdog share a State, so the handler still sees valid state
 * after the watchdog is gone and checks armed before it calls anything.
 */
#include "net/client/event.h"

#include <boost/asio/redirect_error.hpp>

namespace quarrow::net::client {

Watchdog::Watchdog(asio::any_io_executor ex, std::chrono::steady_clock::duration d,
                   std::function<void()> on_expire)
    : state_(std::make_shared<State>()), timer_(ex) {
  state_->on_expire = std::move(on_expire);
  timer_.expires_after(d);
  timer_.async_wait([state = state_](const boost::system::error_code& ec) {
    // ec is set when Disarm cancelled the wait. The armed check also covers a Disarm that came
    // after the timer had already expired and queued this handler.
    if (ec || !state->armed) return;
    state->armed = false;
    state->fired = true;
    // The callback is moved out before the call, so on_expire is left empty and cannot run twice.
    auto fn = std::move(state->on_expire);
    fn();
  });
}

void Watchdog::Disarm() {
  if (!state_->armed) return;
  state_->armed = false;
  // Clearing the callback here releases what it captured, such as the dial state, without waiting
  // for the cancelled handler to run.
  state_->on_expire = nullptr;
  timer_.cancel();
}

}  // namespace quarrow::net::client
