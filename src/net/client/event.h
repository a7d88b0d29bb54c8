// A one-shot wake-up for coroutines on one executor: waiters sleep on a timer that never expires
// and wake when Set cancels it. Single-threaded by design (one io_context per worker).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "net/asio.h"

namespace quarrow::net::client {

class AsyncEvent {
 public:
  explicit AsyncEvent(asio::any_io_executor ex) : timer_(ex) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  bool IsSet() const { return set_; }
  void Set() {
    set_ = true;
    timer_.cancel();
  }
  // Clears the flag so the event can be waited on again.
  void Reset() {
    set_ = false;
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  // Returns once Set was called.
  awaitable<void> Wait();
  // Returns true when Set was called before `d` passed.
  awaitable<bool> WaitFor(std::chrono::steady_clock::duration d);

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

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
