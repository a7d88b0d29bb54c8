// The ready flag: set once every subsystem has started, never cleared. The plain-HTTP status path
// reports it.
#pragma once

namespace quarrow::config {

void SetReady();
bool IsReady();

}  // namespace quarrow::config
