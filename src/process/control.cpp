/*
 * Runs background work on one dedicated thread around a single io_context. StartControl restarts
 * the context, holds a work guard so run() does not return while idle, and starts the thread;
 * StopControl drops the guard, stops the context and joins. Every spawns runPeriodically onto that
 * context, sharing a State with the returned PeriodicTask. Stop sets State's atomic flag from any
 * thread and posts the timer cancel onto the control thread, where the timer is solely touched.
 */
#include "process/control.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

namespace quarrow::process {

// Shared by the handle and the coroutine, so the coroutine keeps it alive after the handle is
// destroyed.
struct PeriodicTask::State {
  explicit State(asio::io_context& ctx) : timer(ctx) {}
  asio::steady_timer timer;  // touched only on the control thread
  std::atomic<bool> stopped{false};
};

namespace {

struct ControlThread {
  asio::io_context context{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
  std::mutex mu;
};

ControlThread& control() {
  static ControlThread* c = new ControlThread();  // lives until exit: tasks may still refer to it
  return *c;
}

awaitable<void> runPeriodically(std::shared_ptr<PeriodicTask::State> state,
                                std::chrono::steady_clock::duration period,
                                std::function<void()> task) {
  while (!state->stopped.load()) {
    state->timer.expires_after(period);
    boost::system::error_code ec;
    // The wait error is absorbed so a cancel from Stop does not throw; `stopped` decides what
    // follows.
    co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (state->stopped.load()) break;
    task();
  }
}

}  // namespace

asio::io_context& Control() { return control().context; }

void StartControl() {
  ControlThread& c = control();
  std::lock_guard lock(c.mu);
  if (c.thread.joinable()) return;
  // Needed after an earlier StopControl, or run() would return at once on the stopped context.
  c.context.restart();
  c.guard.emplace(c.context.get_executor());
  c.thread = std::thread([&c] { c.context.run(); });
}

void StopControl() {
  ControlThread& c = control();
  std::lock_guard lock(c.mu);
  if (!c.thread.joinable()) return;
  c.guard.reset();
  c.context.stop();
  c.thread.join();
}

void PeriodicTask::Stop() {
  // The exchange makes Stop idempotent, so the destructor's call after an explicit Stop does
  // nothing.
  if (!state_ || state_->stopped.exchange(true)) return;
  // The posted lambda holds its own reference to the state until the cancel has run.
  asio::post(Control(), [state = state_] { state->timer.cancel(); });
}

std::unique_ptr<PeriodicTask> Every(std::chrono::steady_clock::duration period,
                                    std::function<void()> task) {
  auto state = std::make_shared<PeriodicTask::State>(Control());
  asio::co_spawn(Control(), runPeriodically(state, period, std::move(task)), asio::detached);
  return std::make_unique<PeriodicTask>(state);
}

}  // namespace quarrow::process
