// Timers for the upstream client: the shared wake-up event and a one-shot watchdog.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "net/asio.h"
#include "net/event.h"

namespace quarrow::net::client {

using net::AsyncEvent;

}  // namespace quarrow::net::client

namespace quarrow::net::client {

// Runs `on_expire` once when `d` passes, unless disarmed or destroyed first. The callback runs on
// the executor, never after the watchdog is gone.
class Watchdog {
 public:
  Watchdog(asio::any_io_executor ex, std::chrono::steady_clock::duration d,
           std::function<void()> on_expire);
  ~Watchdog() { Disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  void Disarm();
  bool Fired() const { return state_->fired; }

 private:
  struct State {
    bool armed = true;
    bool fired = false;
    std::function<void()> on_expire;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

}  // namespace quarrow::net::client
