// Internal: the connections of one transport on one io_context, by origin. A pool lives on one
// worker thread and needs no locks; connections never move between threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "net/client/conn.h"
#include "net/client/event.h"
#include "net/http/cancel.h"

namespace quarrow::net::client::detail {

// How long a connection released beyond the idle limit waits for a request before it closes.
inline constexpr std::chrono::milliseconds kSurplusGrace{10};

struct PoolLimits {
  size_t max_idle = 100;          // idle connections in all
  size_t max_idle_per_host = 20;  // idle connections per origin
  size_t max_conns_per_host = 100;
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(90);
};

using DialFn = std::function<awaitable<Result<std::shared_ptr<Conn>>>()>;

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(asio::any_io_executor ex, PoolLimits limits)
      : ex_(ex), limits_(limits), sweep_timer_(ex), trim_timer_(ex) {}
  ~Pool() { CloseAll(); }

  // A connection for one exchange with `origin`: a multiplexed one with room, an idle one, a new
  // one from `dial` while the origin is under its connection cap, or else the next one freed.
  awaitable<Result<std::shared_ptr<Conn>>> Acquire(const std::string& origin, const DialFn& dial,
                                                   http::CancelSignal* cancel);
  // What Acquire returns at once when a connection is ready (null otherwise, or when `cancel`
  // fired): most exchanges find one, and need neither the coroutine nor a dial function.
  std::shared_ptr<Conn> TakeReady(const std::string& origin, http::CancelSignal* cancel);
  void CloseAll();

  size_t IdleCount() const { return idle_total_; }
  size_t ConnCount(const std::string& origin) const;

 private:
  // A request waiting at the connection cap. A connection released while it waits is handed to
  // it directly, so a queued request never sees its connection closed for lack of idle slots.
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : ready(ex) {}
    AsyncEvent ready;
    std::shared_ptr<Conn> handed;
  };

  using ConnList = std::deque<std::shared_ptr<Conn>>;

  struct Origin {
    ConnList idle;     // most recently used at the back
    // Released beyond the idle limit, oldest at the front. Under a burst of exchanges the next
    // burst of requests is a moment away: they take these first, and whatever is still unused
    // after kSurplusGrace is closed. Dialing afresh per burst cost more than the exchanges.
    ConnList surplus;
    std::vector<std::shared_ptr<Conn>> shared;  // multiplexed connections
    size_t conns = 0;                           // open or being dialed
    size_t dialing = 0;
    bool multiplexed = false;  // the origin answered over HTTP/2 before
    std::deque<std::shared_ptr<Waiter>> waiters;
  };

  std::shared_ptr<Conn> takeReady(Origin& o);
  void attach(const std::string& origin, const std::shared_ptr<Conn>& conn);
  void onExchangeEnd(const std::string& origin, const std::weak_ptr<Conn>& weak, bool reusable);
  void release(Origin& o, std::shared_ptr<Conn> conn);
  void makeIdle(Origin& o, const std::shared_ptr<Conn>& conn);
  void forget(Origin& o, const std::shared_ptr<Conn>& conn);
  void closeOldestIdle();
  void scheduleTrim();
  void trimSurplus();
  void scheduleSweep();
  void armAtOldest(asio::steady_timer& timer, bool& armed, ConnList Origin::*list,
                   std::chrono::steady_clock::duration wait, void (Pool::*expire)());
  void closeExpiredIdle();
  void wakeOne(Origin& o);

  asio::any_io_executor ex_;
  PoolLimits limits_;
  std::unordered_map<std::string, Origin> origins_;
  size_t idle_total_ = 0;
  asio::steady_timer sweep_timer_;
  asio::steady_timer trim_timer_;
  bool sweeping_ = false;
  bool trimming_ = false;
};

// The pool of transport `transport_id` on the io_context behind `ex`, created on first use and
// closed with the io_context.
std::shared_ptr<Pool> PoolFor(asio::any_io_executor ex, uint64_t transport_id,
                              const PoolLimits& limits);

}  // namespace quarrow::net::client::detail
