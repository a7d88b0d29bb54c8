#include "net/server/http_server.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

#include "net/http/failure.h"
#include "net/http/forwarding_stream.h"
#include "logger/logger.h"
#include "net/http1/server.h"
#include "net/server/protocols.h"
#include "net/server/tcp_stream.h"
#include "net/tls/server_context.h"
#include "net/tls/tls_stream.h"

namespace quarrow::net::server {
namespace {

using Clock = std::chrono::steady_clock;
// After the deadline, how long closing the remaining connections may take.
constexpr auto kForceCloseWait = std::chrono::seconds(1);
// Back-off when accept fails for lack of descriptors or memory.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(20);

struct WorkerState;

// Every connection's stream is registered with its worker, so a shutdown past its deadline can
// close whatever is still open, whichever protocol server holds it.
class TrackedStream final : public http::ForwardingStream {
 public:
  TrackedStream(std::unique_ptr<http::Stream> inner, std::shared_ptr<WorkerState> worker);
  ~TrackedStream() override;

 private:
  std::shared_ptr<WorkerState> worker_;
  std::list<TrackedStream*>::iterator self_;
};

struct WorkerState {
  asio::io_context* io = nullptr;
  std::optional<asio::ip::tcp::acceptor> acceptor;
  DrainSignal drain;
  std::list<TrackedStream*> live;  // touched on this worker only
};

TrackedStream::TrackedStream(std::unique_ptr<http::Stream> inner,
                             std::shared_ptr<WorkerState> worker)
    : ForwardingStream(std::move(inner)), worker_(std::move(worker)) {
  self_ = worker_->live.insert(worker_->live.end(), this);
}

TrackedStream::~TrackedStream() { worker_->live.erase(self_); }

}  // namespace

struct HttpServer::Shared {
  HttpServerOptions options;
  std::vector<std::shared_ptr<WorkerState>> workers;
  std::atomic<size_t> active{0};
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<uint16_t> port{0};
  bool started = false;

  void Leave() {
    if (active.fetch_sub(1) == 1) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }
};

namespace {

using Shared = HttpServer::Shared;

// Runs `fn` on every worker and waits until each has run it, or `until` passes.
template <class Fn>
void RunOnWorkers(Shared& sh, Fn fn, Clock::time_point until) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    size_t left;
  };
  auto done = std::make_shared<Done>();
  done->left = sh.workers.size();
  for (auto& ws : sh.workers) {
    asio::post(*ws->io, [ws, fn, done] {
      fn(*ws);
      std::lock_guard lock(done->mu);
      if (--done->left == 0) done->cv.notify_all();
    });
  }
  std::unique_lock lock(done->mu);
  done->cv.wait_until(lock, until, [&] { return done->left == 0; });
}

std::chrono::nanoseconds HandshakeLimit(const ServerTimeouts& t) {
  return t.read_header.count() > 0 ? t.read_header : t.read;
}

// Runs the TLS handshake under the header time limit. Returns the negotiated details.
awaitable<Result<void>> Handshake(tls::TlsStream& tls, std::chrono::nanoseconds limit) {
  asio::steady_timer timer(tls.executor());
  auto finished = std::make_shared<bool>(false);
  if (limit.count() > 0) {
    timer.expires_after(std::chrono::duration_cast<Clock::duration>(limit));
    timer.async_wait([finished, raw = &tls](const boost::system::error_code& ec) {
      if (!ec && !*finished) raw->Close();
    });
  }
  auto r = co_await tls.Handshake();
  *finished = true;
  timer.cancel();
  co_return r;
}

// The protocol server for the negotiated ALPN, or null when the connection has nothing to serve.
const ProtocolServer* ServerFor(std::string_view alpn) {
  static const ProtocolServer kHttp1 = &http1::ServeHttp1;
  if (alpn.empty() || alpn == tls::kAlpnHttp11) return &kHttp1;
  // "acme-tls/1": a TLS-ALPN-01 validation only looks at the certificate.
  if (alpn == tls::kAlpnAcme) return nullptr;
  return FindProtocolServer(alpn);  // null: negotiated something nobody here speaks
}

// Wraps the accepted socket (TLS handshake included) and fills `info`. Null when there is
// nothing to serve. A coroutine of its own so its temporaries are gone while the connection lives.
awaitable<std::unique_ptr<http::Stream>> OpenStream(Shared& sh, std::shared_ptr<WorkerState> ws,
                                                    asio::ip::tcp::socket socket,
                                                    ConnectionInfo& info) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) co_return nullptr;  // already gone
  info.remote_addr = FormatEndpoint(remote);
  if (!sh.options.tls) {
    co_return std::make_unique<TrackedStream>(std::make_unique<TcpStream>(std::move(socket)), ws);
  }
  auto tls = tls::TlsStream::NewServer(std::move(socket), sh.options.tls.get());
  if (!tls) co_return nullptr;
  tls::TlsStream* raw = tls->get();
  auto stream = std::make_unique<TrackedStream>(std::move(*tls), std::move(ws));
  if (auto r = co_await Handshake(*raw, HandshakeLimit(sh.options.config.timeouts)); !r) {
    logger::App().Debug().Str("remote", info.remote_addr).Err(r.error()).Msg("TLS handshake error");
    stream->Close();
    co_return nullptr;
  }
  info.is_tls = true;
  info.alpn = std::string(raw->Alpn());
  info.tls_server_name = std::string(raw->ServerName());
  co_return stream;
}

awaitable<void> ServeConnection(std::shared_ptr<Shared> sh, std::shared_ptr<WorkerState> ws,
                                asio::ip::tcp::socket socket) {
  struct Leave {
    Shared* sh;
    ~Leave() { sh->Leave(); }
  } leave{sh.get()};
  ConnectionInfo info;
  try {
    auto stream = co_await OpenStream(*sh, ws, std::move(socket), info);
    if (!stream) co_return;
    if (const ProtocolServer* server = ServerFor(info.alpn)) {
      co_await (*server)(std::move(stream), std::move(info), sh->options.config, ws->drain);
    } else {
      co_await stream->ShutdownWrite();
      stream->Close();
    }
  } catch (const std::exception& e) {
    http::ReportFailure({.what = e.what(), .method = {}, .target = {}, .remote = info.remote_addr});
  }
}

awaitable<void> AcceptLoop(std::shared_ptr<Shared> sh, std::shared_ptr<WorkerState> ws) {
  for (;;) {
    boost::system::error_code ec;
    asio::ip::tcp::socket socket =
        co_await ws->acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !ws->acceptor->is_open()) co_return;
      // Out of descriptors or memory: wait a little instead of spinning.
      asio::steady_timer pause(*ws->io, kAcceptRetryDelay);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    sh->active.fetch_add(1);
    asio::co_spawn(*ws->io, ServeConnection(sh, ws, std::move(socket)), asio::detached);
  }
}

}  // namespace

std::shared_ptr<SSL_CTX> ShareContext(bssl::UniquePtr<SSL_CTX> ctx) {
  return std::shared_ptr<SSL_CTX>(ctx.release(), SSL_CTX_free);
}

HttpServer::HttpServer(Workers& workers, HttpServerOptions options)
    : workers_(workers), shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
  for (auto* io : workers_.contexts()) {
    auto ws = std::make_shared<WorkerState>();
    ws->io = io;
    shared_->workers.push_back(std::move(ws));
  }
}

HttpServer::~HttpServer() {
  // Listeners must not outlive the server object's owner's intent; connections keep the shared
  // state alive until they end.
  for (auto& ws : shared_->workers) {
    asio::post(*ws->io, [ws] {
      boost::system::error_code ec;
      if (ws->acceptor) ws->acceptor->close(ec);
    });
  }
}

const std::string& HttpServer::addr() const { return shared_->options.addr; }
uint16_t HttpServer::port() const { return shared_->port.load(); }
size_t HttpServer::active_connections() const { return shared_->active.load(); }

Result<void> HttpServer::Start() {
  auto& sh = *shared_;
  if (sh.started) return Fail("server already started", ErrorKind::kInvalid);
  const std::string& addr = sh.options.addr;
  auto split = SplitListenAddress(addr);
  if (!split) return Fail("listen tcp " + addr, split.error());
  auto [host, port] = *split;
  if (!sh.workers.empty()) {
    // A probe of its own: a worker's sockets are touched from that worker's thread only.
    asio::io_context probe_io;
    if (auto free = EnsurePortFree(probe_io, host, port); !free) {
      return Fail("listen tcp " + addr, free.error());
    }
  }

  std::vector<asio::ip::tcp::acceptor> opened;
  for (auto& ws : sh.workers) {
    // Port 0 picks a free port once; the other workers join that one.
    auto acceptor = ListenReusePort(*ws->io, host, port);
    if (!acceptor) return Fail("listen tcp " + addr, acceptor.error());
    boost::system::error_code ec;
    port = acceptor->local_endpoint(ec).port();
    opened.push_back(std::move(*acceptor));
  }
  sh.port = port;
  sh.started = true;
  for (size_t i = 0; i < sh.workers.size(); ++i) {
    auto& ws = sh.workers[i];
    ws->acceptor.emplace(std::move(opened[i]));
    asio::co_spawn(*ws->io, AcceptLoop(shared_, ws), asio::detached);
  }
  return {};
}

Result<void> HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  auto& sh = *shared_;
  if (!sh.started) return {};
  RunOnWorkers(
      sh,
      [](WorkerState& ws) {
        boost::system::error_code ec;
        if (ws.acceptor) ws.acceptor->close(ec);
        ws.drain.Cancel();
      },
      deadline);
  {
    std::unique_lock lock(sh.mu);
    if (sh.cv.wait_until(lock, deadline, [&] { return sh.active.load() == 0; })) return {};
  }
  size_t left = sh.active.load();
  RunOnWorkers(
      sh,
      [](WorkerState& ws) {
        auto live = ws.live;  // Close may end a connection and unregister it
        for (auto* s : live) s->Close();
      },
      Clock::now() + kForceCloseWait);
  {
    std::unique_lock lock(sh.mu);
    sh.cv.wait_for(lock, kForceCloseWait, [&] { return sh.active.load() == 0; });
  }
  return Fail("context deadline exceeded: " + std::to_string(left) +
                  " connections still active at the shutdown deadline",
              ErrorKind::kTimeout);
}

}  // namespace quarrow::net::server
