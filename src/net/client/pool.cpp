/*
 * Keeps, for one transport on one io_context, the connections of each origin and hands each
 * exchange one to use. Acquire first takes a ready connection (a multiplexed one with room, then
 * surplus, then idle), then dials while the origin is under its cap, or else queues a Waiter until
 * a connection is handed over or a slot frees. Connections report the end of every exchange
 * through on_exchange_end, which either hands the connection to a waiter, parks it as idle or
 * surplus, or closes it and frees its slot. Two timers close idle connections past idle_timeout
 * and surplus ones past kSurplusGrace. Every closing step decrements the origin's conns and wakes
 * one waiter so it can retry.
 */
#include "net/client/pool.h"

#include <algorithm>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/client/errors.h"

namespace quarrow::net::client::detail {
namespace {

// One per io_context: the pools of every transport used on it.
class PoolService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit PoolService(asio::execution_context& ctx) : service(ctx) {}
  std::unordered_map<uint64_t, std::shared_ptr<Pool>> pools;

 private:
  // Runs when the io_context shuts down, so every pool on it closes its connections and releases
  // its waiters before the context goes away.
  void shutdown() override {
    for (auto& [id, pool] : pools) pool->CloseAll();
    pools.clear();
  }
};

}  // namespace

std::shared_ptr<Pool> PoolFor(asio::any_io_executor ex, uint64_t transport_id,
                              const PoolLimits& limits) {
  auto& ctx = asio::query(ex, asio::execution::context);
  auto& svc = asio::use_service<PoolService>(ctx);
  // operator[] creates an empty slot on first use; later calls for the same transport get the
  // existing pool and their `limits` are ignored.
  auto& slot = svc.pools[transport_id];
  if (!slot) slot = std::make_shared<Pool>(ex, limits);
  return slot;
}

// Uses find rather than operator[] so a const query never adds an origin entry.
size_t Pool::ConnCount(const std::string& origin) const {
  auto it = origins_.find(origin);
  return it == origins_.end() ? 0 : it->second.conns;
}

// Closed multiplexed connections are skipped here but stay in `shared` until forget removes them;
// closed surplus and idle ones are dropped and their slot given back. Surplus and idle are both
// taken from the back, the most recently released.
std::shared_ptr<Conn> Pool::takeReady(Origin& o) {
  for (auto& c : o.shared) {
    if (!c->Closed() && c->CanTakeRequest()) return c;
  }
  while (!o.surplus.empty()) {
    auto c = std::move(o.surplus.back());
    o.surplus.pop_back();
    if (!c->Closed()) {
      c->reused = true;
      return c;
    }
    --o.conns;
  }
  while (!o.idle.empty()) {
    auto c = std::move(o.idle.back());
    o.idle.pop_back();
    --idle_total_;
    // idle_generation also changes when a connection enters the idle list, so every entry to or
    // exit from idle gives a new value.
    ++c->idle_generation;
    if (!c->Closed()) {
      c->reused = true;
      return c;
    }
    --o.conns;  // closed while idle
  }
  return nullptr;
}

std::shared_ptr<Conn> Pool::TakeReady(const std::string& origin, http::CancelSignal* cancel) {
  if (cancel && cancel->Cancelled()) return nullptr;
  // operator[] creates the origin entry if it is new.
  return takeReady(origins_[origin]);
}

awaitable<Result<std::shared_ptr<Conn>>> Pool::Acquire(const std::string& origin,
                                                       const DialFn& dial,
                                                       http::CancelSignal* cancel) {
  auto self = shared_from_this();
  for (;;) {
    if (cancel && cancel->Cancelled()) co_return Fail(CanceledError());
    // The origin is looked up on each pass because the loop resumes after suspensions.
    Origin& o = origins_[origin];
    if (auto c = takeReady(o)) co_return c;
    // An origin that speaks HTTP/2 gets one connection at a time: the dial under way will be
    // shared by everyone waiting.
    const bool await_shared = o.multiplexed && o.dialing > 0;
    if (!await_shared && o.conns < limits_.max_conns_per_host) {
      // The slot is counted before the dial suspends, so concurrent callers see it taken; with
      // max_conns_per_host 100 and 99 open, exactly one caller dials.
      ++o.conns;
      ++o.dialing;
      auto dialed = co_await dial();
      Origin& after = origins_[origin];
      --after.dialing;
      // On an HTTP/2 origin every waiter was waiting on this dial, so all are woken to retry;
      // otherwise the one freed slot goes to one waiter.
      if (!dialed) {
        --after.conns;
        if (after.multiplexed) {
          while (!after.waiters.empty()) wakeOne(after);
        } else {
          wakeOne(after);
        }
        co_return Fail(dialed.error());
      }
      attach(origin, *dialed);
      if ((*dialed)->Multiplexed()) {
        while (!after.waiters.empty()) wakeOne(after);  // they may share it
      }
      co_return *dialed;
    }
    // At the cap: wait for a connection to be handed over, closed, or to become shareable.
    auto waiter = std::make_shared<Waiter>(ex_);
    o.waiters.push_back(waiter);
    http::CancelSignal::Subscription sub;
    // Cancellation sets the same event, so the wait ends either way; a cancelled waiter gets no
    // handed connection and fails at the top of the loop.
    if (cancel) sub = cancel->OnCancel([waiter] { waiter->ready.Set(); });
    co_await waiter->ready.Wait();
    Origin& woken = origins_[origin];
    auto& w = woken.waiters;
    // Removes the waiter if cancellation woke it while it was still queued; release and wakeOne
    // already popped it otherwise.
    w.erase(std::remove(w.begin(), w.end(), waiter), w.end());
    // Woken without a handed connection means a slot freed or a shared connection appeared, so the
    // loop tries again.
    if (auto handed = std::move(waiter->handed)) {
      if (cancel && cancel->Cancelled()) {
        release(woken, std::move(handed));  // the next one in line takes it instead
        co_return Fail(CanceledError());
      }
      if (!handed->Closed()) {
        handed->reused = true;
        co_return handed;
      }
      --woken.conns;  // closed while being handed over
    }
  }
}

void Pool::attach(const std::string& origin, const std::shared_ptr<Conn>& conn) {
  // Weak pointers keep the callback stored on the connection from holding the connection or the
  // pool alive.
  std::weak_ptr<Pool> weak_pool = weak_from_this();
  std::weak_ptr<Conn> weak_conn = conn;
  conn->on_exchange_end = [weak_pool, weak_conn, origin](bool reusable) {
    if (auto pool = weak_pool.lock()) pool->onExchangeEnd(origin, weak_conn, reusable);
  };
  if (conn->Multiplexed()) {
    origins_[origin].shared.push_back(conn);
    origins_[origin].multiplexed = true;
  }
}

void Pool::onExchangeEnd(const std::string& origin, const std::weak_ptr<Conn>& weak,
                         bool reusable) {
  auto conn = weak.lock();
  Origin& o = origins_[origin];
  // The connection is already destroyed; only its slot remains to be freed.
  if (!conn) {
    --o.conns;
    wakeOne(o);
    return;
  }
  if (conn->Multiplexed()) {
    // An exchange ending on a multiplexed connection frees stream room, so one waiter may now
    // share it.
    if (conn->Closed()) forget(o, conn);
    wakeOne(o);
    return;
  }
  if (!reusable || conn->Closed()) {
    conn->Close();
    --o.conns;
    wakeOne(o);
    return;
  }
  release(o, std::move(conn));
}

// A reusable HTTP/1.1 connection goes to the first request still waiting for one; only a
// connection nobody waits for counts against the idle limits.
void Pool::release(Origin& o, std::shared_ptr<Conn> conn) {
  // Waiters whose event is already set were cancelled and are skipped, so the connection goes to
  // the first live one.
  while (!o.waiters.empty()) {
    auto waiter = std::move(o.waiters.front());
    o.waiters.pop_front();
    if (waiter->ready.IsSet()) continue;  // cancelled, already on its way out
    waiter->handed = std::move(conn);
    waiter->ready.Set();
    return;
  }
  if (o.idle.size() < limits_.max_idle_per_host) {
    makeIdle(o, conn);
  } else {
    conn->idle_since = std::chrono::steady_clock::now();
    o.surplus.push_back(std::move(conn));
    scheduleTrim();
  }
}

void Pool::scheduleTrim() {
  armAtOldest(trim_timer_, trimming_, &Origin::surplus, kSurplusGrace, &Pool::trimSurplus);
}

void Pool::trimSurplus() {
  auto cutoff = std::chrono::steady_clock::now() - kSurplusGrace;
  for (auto& [key, o] : origins_) {
    while (!o.surplus.empty() && o.surplus.front()->idle_since <= cutoff) {
      auto c = std::move(o.surplus.front());
      o.surplus.pop_front();
      // Due surplus moves into idle if room has opened since its release; otherwise it is closed.
      if (!c->Closed() && o.idle.size() < limits_.max_idle_per_host) {
        makeIdle(o, c);
        continue;
      }
      c->Close();
      --o.conns;
      wakeOne(o);
    }
  }
}

void Pool::forget(Origin& o, const std::shared_ptr<Conn>& conn) {
  auto it = std::find(o.shared.begin(), o.shared.end(), conn);
  if (it == o.shared.end()) return;
  o.shared.erase(it);
  --o.conns;
}

void Pool::makeIdle(Origin& o, const std::shared_ptr<Conn>& conn) {
  conn->idle_since = std::chrono::steady_clock::now();
  ++conn->idle_generation;
  o.idle.push_back(conn);
  ++idle_total_;
  scheduleSweep();
  // The global limit may close an idle connection of another origin: with max_idle 100, the 101st
  // idle connection closes whichever idle connection has waited longest.
  if (idle_total_ > limits_.max_idle) closeOldestIdle();
}

void Pool::closeOldestIdle() {
  Origin* oldest_origin = nullptr;
  for (auto& [key, o] : origins_) {
    if (o.idle.empty()) continue;
    // Each origin's front is its longest-waiting idle connection, so only fronts are compared.
    if (!oldest_origin || o.idle.front()->idle_since < oldest_origin->idle.front()->idle_since) {
      oldest_origin = &o;
    }
  }
  if (!oldest_origin) return;
  auto c = std::move(oldest_origin->idle.front());
  oldest_origin->idle.pop_front();
  --idle_total_;
  --oldest_origin->conns;
  c->Close();
  wakeOne(*oldest_origin);
}

void Pool::scheduleSweep() {
  armAtOldest(sweep_timer_, sweeping_, &Origin::idle, limits_.idle_timeout, &Pool::closeExpiredIdle);
}

// One timer per list, set for the moment the oldest entry of `list` across origins has waited
// `wait`; `expire` then closes what is due, and the timer is set again for the rest.
void Pool::armAtOldest(asio::steady_timer& timer, bool& armed, ConnList Origin::*list,
                       std::chrono::steady_clock::duration wait, void (Pool::*expire)()) {
  // One wait per timer at a time; entries added later are newer, so they come due no earlier than
  // the one already waited for.
  if (armed) return;
  auto oldest = std::chrono::steady_clock::time_point::max();
  for (auto& [key, o] : origins_) {
    if (!(o.*list).empty()) oldest = std::min(oldest, (o.*list).front()->idle_since);
  }
  if (oldest == std::chrono::steady_clock::time_point::max()) return;
  armed = true;
  // For example, an oldest idle_since of t and an idle_timeout of 90 s set the timer for t+90 s.
  timer.expires_at(oldest + wait);
  std::weak_ptr<Pool> weak_pool = weak_from_this();
  timer.async_wait([weak_pool, &armed, list, wait, expire, &timer](boost::system::error_code ec) {
    auto pool = weak_pool.lock();
    if (!pool) return;
    armed = false;
    // A cancelled wait, as in CloseAll, clears `armed` without expiring or re-arming.
    if (ec) return;
    ((*pool).*expire)();
    // Sets the timer again for the next oldest entry, or leaves it unarmed when the lists are
    // empty.
    pool->armAtOldest(timer, armed, list, wait, expire);
  });
}

void Pool::closeExpiredIdle() {
  auto cutoff = std::chrono::steady_clock::now() - limits_.idle_timeout;
  for (auto& [key, o] : origins_) {
    // Lists are oldest-first, so each origin stops at its first entry not yet due.
    while (!o.idle.empty() && o.idle.front()->idle_since <= cutoff) {
      auto c = std::move(o.idle.front());
      o.idle.pop_front();
      --idle_total_;
      --o.conns;
      c->Close();
      wakeOne(o);
    }
  }
}

void Pool::wakeOne(Origin& o) {
  while (!o.waiters.empty()) {
    auto waiter = std::move(o.waiters.front());
    o.waiters.pop_front();
    if (waiter->ready.IsSet()) continue;  // cancelled
    waiter->ready.Set();
    return;
  }
}

void Pool::CloseAll() {
  // Pending waits complete with an error and do not expire anything or re-arm.
  sweep_timer_.cancel();
  trim_timer_.cancel();
  // Closing a connection reports back into the pool: take everything out first.
  std::vector<std::shared_ptr<Conn>> closing;
  std::vector<std::shared_ptr<Waiter>> waiters;
  for (auto& [key, o] : origins_) {
    closing.insert(closing.end(), o.idle.begin(), o.idle.end());
    closing.insert(closing.end(), o.shared.begin(), o.shared.end());
    closing.insert(closing.end(), o.surplus.begin(), o.surplus.end());
    waiters.insert(waiters.end(), o.waiters.begin(), o.waiters.end());
    o.idle.clear();
    o.shared.clear();
    o.surplus.clear();
    o.waiters.clear();
  }
  idle_total_ = 0;
  for (auto& c : closing) {
    // The callback is cleared before Close so closing cannot report back into the pool.
    c->on_exchange_end = nullptr;
    c->Close();
  }
  for (auto& w : waiters) {
    if (w->handed) {
      w->handed->on_exchange_end = nullptr;
      w->handed->Close();
      w->handed.reset();
    }
    // Waiters are released so their Acquire coroutines resume rather than stay suspended.
    w->ready.Set();
  }
}

}  // namespace quarrow::net::client::detail
