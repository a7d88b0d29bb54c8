/*
 * Each Write and Flush restarts the wrapped writer's deadline before delegating.
 */
#include "upstream/activity_timeout_writer.h"

namespace quarrow::upstream {

awaitable<Result<void>> ActivityTimeoutWriter::Write(std::string_view data) {
  extendDeadline();
  return w_.Write(data);
}

awaitable<Result<void>> ActivityTimeoutWriter::Flush() {
  extendDeadline();
  return w_.Flush();
}

}  // namespace quarrow::upstream
