// A wake-up for coroutines on one executor: waiters sleep on a timer that never expires and wake
// when Set cancels it. The flag stays set until Reset, so a Set that comes before the wait is not
// lost. Single-threaded by design (one io_context per worker).
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "net/asio.h"

namespace quarrow::net {

class AsyncEvent {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AsyncEvent(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  bool IsSet() const { return set_; }
  void Set() {
    set_ = true;
    if (waiters_ > 0) timer_->cancel();
  }
  // Clears the flag so the event can be waited on again.
  void Reset() { set_ = false; }
  // Returns once Set was called.
  awaitable<void> Wait();
  // Returns true when Set was called before `d` passed.
  awaitable<bool> WaitFor(Clock::duration d);
  // Returns true when Set was called before `deadline`; time_point::max() waits without limit.
  awaitable<bool> WaitUntil(Clock::time_point deadline);

 private:
  awaitable<void> sleep();
  asio::steady_timer& timer();

  asio::any_io_executor ex_;
  // Made by the first wait: most events (a stream's body or space) are set or dropped without
  // anyone waiting, and a timer costs a service lookup under a lock to make.
  std::optional<asio::steady_timer> timer_;  // never expires; cancelled to wake the waiters
  int waiters_ = 0;
  bool set_ = false;
};

}  // namespace quarrow::net
