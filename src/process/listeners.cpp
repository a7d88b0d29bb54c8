/*
 * Adapts the two server kinds to the Server interface the process starts and stops. TcpServer logs
 * with the caller's ListenerMessages and forwards Shutdown directly. QuicServer uses fixed
 * messages and registers a listen-end callback before starting. Its Shutdown is a coroutine, which
 * it runs on worker context 0 while the calling thread blocks on a promise until the result
 * arrives.
 */
#include "process/listeners.h"

#include <future>

#include "logger/logger.h"

namespace quarrow::process {
namespace {

class TcpServer final : public Server {
 public:
  TcpServer(std::unique_ptr<net::server::HttpServer> server, ListenerMessages messages)
      : server_(std::move(server)), messages_(std::move(messages)) {}

  void Start() override {
    // A failed Start is logged and not returned, so callers such as StartAll go on with the
    // remaining listeners.
    logger::App().Info().Str("addr", server_->addr()).Msg(messages_.starting);
    // A listener that cannot listen is reported; the process goes on with the others.
    if (auto started = server_->Start(); !started) {
      logger::App().Error().Err(started.error()).Msg(messages_.error);
    }
  }

  Result<void> Shutdown(Deadline deadline) override { return server_->Shutdown(deadline); }
  std::string_view ShutdownErrorMessage() const override { return messages_.shutdown_error; }

 private:
  std::unique_ptr<net::server::HttpServer> server_;
  ListenerMessages messages_;
};

class QuicServer final : public Server {
 public:
  QuicServer(std::unique_ptr<net::http3::Http3Server> server, net::server::Workers& workers)
      : server_(std::move(server)), workers_(workers) {}

  void Start() override {
    logger::App().Info().Str("addr", server_->Addr()).Msg("Starting HTTP/3 server");
    // Listening ends with an error in every case, the normal end at shutdown included.
    server_->OnListenEnd([](const Error& error) {
      logger::App().Error().Err(error).Msg("HTTP/3 server error");
    });
    if (auto started = server_->Start(); !started) {
      logger::App().Error().Err(started.error()).Msg("HTTP/3 server error");
    }
  }

  Result<void> Shutdown(Deadline deadline) override {
    std::promise<Result<void>> done;
    auto result = done.get_future();
    // Http3Server::Shutdown is awaitable, so it must run on an executor; worker context 0 hosts
    // it.
    asio::co_spawn(
        workers_.context(0),
        [this, deadline, &done]() -> awaitable<void> {
          // Capturing `done` by reference holds because the caller stays blocked in result.get()
          // until this line sets the value.
          done.set_value(co_await server_->Shutdown(deadline));
        },
        asio::detached);
    return result.get();
  }
  std::string_view ShutdownErrorMessage() const override { return "HTTP/3 server shutdown error"; }

 private:
  std::unique_ptr<net::http3::Http3Server> server_;
  net::server::Workers& workers_;
};

}  // namespace

std::unique_ptr<Server> TcpListener(std::unique_ptr<net::server::HttpServer> server,
                                    ListenerMessages messages) {
  return std::make_unique<TcpServer>(std::move(server), std::move(messages));
}

std::unique_ptr<Server> QuicListener(std::unique_ptr<net::http3::Http3Server> server,
                                     net::server::Workers& workers) {
  return std::make_unique<QuicServer>(std::move(server), workers);
}

}  // namespace quarrow::process
