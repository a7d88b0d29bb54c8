/*
 * Wraps the metrics HTTP listener so that starting it also starts the periodic storage and
 * size-gauge tasks.
 */
#include "metrics/metrics.h"
#include "process/listeners.h"

namespace quarrow::metrics {
namespace {

class MetricsServer final : public process::Server {
 public:
  // The cache path and size sources are held until Start, which hands them to the tasks.
  MetricsServer(std::unique_ptr<process::Server> listener, std::string cache_path,
                SizeSources sources)
      : listener_(std::move(listener)),
        cache_path_(std::move(cache_path)),
        sources_(std::move(sources)) {}

  // The listener starts first, then the tasks; the sources are moved into StartTasks, so only the
  // first Start passes them on.
  void Start() override {
    listener_->Start();
    tasks_ = StartTasks(cache_path_, std::move(sources_));
  }
  // Shutdown and its error message come from the listener alone; the tasks are kept in tasks_ for
  // the server object's lifetime.
  Result<void> Shutdown(process::Deadline deadline) override {
    return listener_->Shutdown(deadline);
  }
  std::string_view ShutdownErrorMessage() const override {
    return listener_->ShutdownErrorMessage();
  }

 private:
  std::unique_ptr<process::Server> listener_;
  std::string cache_path_;
  SizeSources sources_;
  Tasks tasks_;
};

}  // namespace

std::unique_ptr<process::Server> NewListener(net::server::Workers& workers, const std::string& port,
                                             const net::server::ServerTimeouts& timeouts,
                                             std::string cache_path, SizeSources sources) {
  // The port is given without a colon; ":" is prepended to form the listen address.
  auto listener = process::TcpListener(
      NewServer(workers, ":" + port, timeouts),
      {"Starting metrics server", "Metrics server error", "Metrics server shutdown error"});
  return std::make_unique<MetricsServer>(std::move(listener), std::move(cache_path),
                                         std::move(sources));
}

}  // namespace quarrow::metrics
