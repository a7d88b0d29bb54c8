/*
 * Runs the HTTP/3 listener as one Endpoint per worker io_context, all sharing a single Shared
 * object that the posted lambdas and the Shutdown coroutine can hold on to. Start builds one QUIC
 * TLS context, then creates and opens an Endpoint for each worker, tagged with that worker's
 * position. Only once every socket is open does any of them start receiving. OnListenEnd either
 * stores its callback or runs it at once with the recorded error. Shutdown asks each endpoint to
 * drain on its own thread and polls a shared counter until the deadline, then forces the remaining
 * connections closed.
 */
#include "net/http3/server.h"

#include <boost/asio/redirect_error.hpp>

#include "logger/logger.h"
#include "net/http3/connection.h"
#include "net/http3/endpoint.h"
#include "net/http3/tls_context.h"

namespace quarrow::net::http3 {

Http3Server::Http3Server(std::vector<asio::io_context*> workers, uint16_t port,
                         tls::CertificateSelector selector, server::ServerConfig config,
                         Http3Options options)
    : shared_(std::make_shared<Shared>()) {
  shared_->workers = std::move(workers);
  shared_->port = port;
  shared_->selector = std::move(selector);
  shared_->config = std::move(config);
  shared_->options = options;
  if (options.ech_keys != nullptr) {
    // The count is raised before ech_keys_ref takes the pointer, so the server holds a reference
    // of its own, separate from the caller's.
    SSL_ECH_KEYS_up_ref(options.ech_keys);
    shared_->ech_keys_ref.reset(options.ech_keys);
  }
}

Http3Server::~Http3Server() = default;

Result<void> Http3Server::Start() {
  Shared& s = *shared_;
  if (s.workers.empty() || s.workers.size() > 255) {
    return Fail("HTTP/3 server: need between 1 and 255 workers", ErrorKind::kInvalid);
  }
  // A non-empty endpoint list means an earlier Start succeeded; a failed Start clears the list, so
  // Start can be called again.
  if (!s.endpoints.empty()) return Fail("HTTP/3 server: already started", ErrorKind::kInvalid);
  Result<bssl::UniquePtr<SSL_CTX>> ctx = NewQuicServerContext({s.selector, s.options.ech_keys});
  if (!ctx) return Fail(ctx.error());
  s.ssl_ctx = std::move(*ctx);

  for (size_t i = 0; i < s.workers.size(); ++i) {
    auto endpoint = std::make_unique<Endpoint>(s, static_cast<uint8_t>(i), *s.workers[i]);
    if (Result<void> opened = endpoint->Open(s.port); !opened) {
      // Drops the endpoints opened so far, so a partial start leaves no socket bound.
      s.endpoints.clear();
      return Fail(opened.error());
    }
    // Port 0: the first socket picks the port, the others join it.
    if (s.port == 0) s.port = quic::LocalPort(endpoint->fd());
    s.endpoints.push_back(std::move(endpoint));
  }
  s.open_endpoints = s.endpoints.size();
  // Receiving starts only after every socket opened, so a failure part way through never leaves a
  // worker handling traffic.
  for (auto& endpoint : s.endpoints) endpoint->StartReceiving();
  return {};
}

uint16_t Http3Server::port() const { return shared_->port; }

std::string Http3Server::Addr() const { return ":" + std::to_string(shared_->port); }

void Http3Server::OnListenEnd(std::function<void(const Error&)> callback) {
  // The callback runs outside the lock, so it may use the server again without deadlocking on
  // end_mu.
  Error already;
  {
    std::lock_guard lock(shared_->end_mu);
    if (!shared_->ended) {
      shared_->on_end = std::move(callback);
      return;
    }
    already = shared_->end_error;
  }
  callback(already);
}

awaitable<Result<void>> Http3Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  // This copy keeps Shared alive across every suspension below, even if the Http3Server is
  // destroyed meanwhile.
  std::shared_ptr<Shared> s = shared_;
  // Starts at the endpoint count; each finished drain lowers it from its worker thread, e.g. 4
  // workers count down 4 to 0.
  auto remaining = std::make_shared<std::atomic<size_t>>(s->endpoints.size());
  for (auto& endpoint : s->endpoints) {
    Endpoint* e = endpoint.get();
    asio::post(e->io(), [e, remaining] { e->BeginDrain([remaining] { --*remaining; }); });
  }
  // The workers report back through an atomic; polling it keeps this independent of which
  // executor the caller runs on.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (*remaining > 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(10));
    boost::system::error_code ec;
    // redirect_error turns a cancelled wait into a value, so the loop just re-checks its
    // condition.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (*remaining == 0) co_return Result<void>{};

  // Recorded before the forced close, so the error reports how many workers had not finished
  // draining.
  size_t left = *remaining;
  auto closed = std::make_shared<std::atomic<size_t>>(s->endpoints.size());
  for (auto& endpoint : s->endpoints) {
    Endpoint* e = endpoint.get();
    asio::post(e->io(), [e, closed] {
      e->CloseAll();
      --*closed;
    });
  }
  // Bounded wait for the forced close to run on every worker.
  for (int i = 0; i < 200 && *closed > 0; ++i) {
    // At most 200 waits of 5 ms, about one second, then the coroutine returns even if some
    // CloseAll has not run.
    timer.expires_after(std::chrono::milliseconds(5));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return Fail(
      "context deadline exceeded: " + std::to_string(left) + " workers still had open connections",
      ErrorKind::kTimeout);
}

}  // namespace quarrow::net::http3
