// The process-wide limiters are created once and live until exit together with the periodic sweep
// on the control thread that refers to them.
#pragma once

#include <chrono>
#include <memory>

#include "process/control.h"

namespace quarrow::ratelimit::detail {

template <class T>
T* createWithSweep(std::chrono::seconds period) {
  auto* created = new T();
  static std::unique_ptr<process::PeriodicTask> sweep =
      process::Every(period, [created] { created->Sweep(); });
  return created;
}

}  // namespace quarrow::ratelimit::detail
