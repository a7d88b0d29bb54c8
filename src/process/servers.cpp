/*
 * StartAll starts servers one after another on the calling thread. ShutdownAll gives each server
 * its own thread so that slow shutdowns overlap under one deadline, and joins all of them before
 * returning.
 */
#include "process/servers.h"

#include <thread>
#include <vector>

#include "logger/logger.h"

namespace quarrow::process {

void StartAll(std::span<const std::unique_ptr<Server>> servers) {
  for (const auto& server : servers) server->Start();
}

void ShutdownAll(std::span<const std::unique_ptr<Server>> servers, Deadline deadline) {
  std::vector<std::thread> stopping;
  stopping.reserve(servers.size());
  for (const auto& server : servers) {
    Server* s = server.get();
    // The raw pointer stays valid because every thread is joined before the span's owners can go
    // away.
    stopping.emplace_back([s, deadline] {
      if (auto stopped = s->Shutdown(deadline); !stopped) {
        logger::App().Error().Err(stopped.error()).Msg(s->ShutdownErrorMessage());
      }
    });
  }
  for (auto& t : stopping) t.join();
}

}  // namespace quarrow::process
