// What the kernel and the allocator say about this process: the standard process metrics read at
// each scrape, and the figures behind the runtime gauges.
#pragma once

#include <cstdint>
#include <optional>

#include "metrics/registry.h"

namespace quarrow::metrics {

// "process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
// "process_open_fds", "process_max_fds", "process_start_time_seconds", read when written.
class ProcessCollector : public Collector {
 public:
  void Write(std::string& out) const override;
};

struct RuntimeStats {
  int64_t threads = 0;      // kernel threads of the process
  int64_t heap_bytes = 0;   // bytes handed out by malloc and not yet freed
  int64_t stack_bytes = 0;  // the main stack segment as the kernel counts it
};

std::optional<RuntimeStats> ReadRuntimeStats();

}  // namespace quarrow::metrics
