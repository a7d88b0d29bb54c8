// The listeners the process starts once start-up is done and stops on SIGINT or SIGTERM.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string_view>

#include "common/result.h"

namespace quarrow::process {

using Deadline = std::chrono::steady_clock::time_point;

// How long in-flight requests get after SIGINT or SIGTERM, shared by all listeners.
inline constexpr std::chrono::seconds kShutdownGrace{10};

class Server {
 public:
  virtual ~Server() = default;
  // Starts serving in the background and returns. A listener that fails to start logs that itself:
  // the process keeps running with the others.
  virtual void Start() = 0;
  // Stops accepting and lets in-flight requests finish until `deadline`; an error when some did
  // not finish or the stop failed otherwise.
  virtual Result<void> Shutdown(Deadline deadline) = 0;
  // The error-level message logged when Shutdown fails ("HTTPS server shutdown error", ...).
  virtual std::string_view ShutdownErrorMessage() const = 0;
};

// Starts the servers in order.
void StartAll(std::span<const std::unique_ptr<Server>> servers);

// Shuts all servers down concurrently under one deadline and returns when every one has finished,
// logging each failure with its server's message.
void ShutdownAll(std::span<const std::unique_ptr<Server>> servers, Deadline deadline);

}  // namespace quarrow::process
