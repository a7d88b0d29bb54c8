// The control thread: background work (cache maintenance, sweeps of the limiters and of the
// verification stores, the certificate scheduler, metric gauges) runs on one thread of its own, so
// that a slow file-system walk never delays a request. Tasks on it run one at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "net/asio.h"

namespace quarrow::process {

// The control thread's context, for tasks that want to co_spawn onto it directly. Work posted
// before StartControl runs once the thread starts.
asio::io_context& Control();

// Starts the control thread; later calls do nothing.
void StartControl();
// Stops the control thread and waits for it; pending tasks are dropped. For shutdown and tests.
void StopControl();

// A task run on the control thread every `period` (first run one period after the start). Stop,
// or destroying the handle, ends it: a run in progress finishes, no new run starts.
class PeriodicTask {
 public:
  struct State;
  explicit PeriodicTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;
  ~PeriodicTask() { Stop(); }
  void Stop();

 private:
  std::shared_ptr<State> state_;
};

std::unique_ptr<PeriodicTask> Every(std::chrono::steady_clock::duration period,
                                    std::function<void()> task);

}  // namespace quarrow::process
