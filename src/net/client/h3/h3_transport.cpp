/*
 * Sends HTTP/3 requests through a pool of H3Connection objects kept per io_context and keyed by
 * transport id, host:port and TLS server name. A pooled connection is reused while it is Usable;
 * otherwise a new one is dialed. New builds one client TLS context, limited to TLS 1.3, which
 * every dial of the transport shares. If loading the trust bundle fails, New does not fail: it
 * builds the context without trust anchors and keeps the error, and RoundTrip then refuses every
 * request with it. RoundTrip checks the URL, picks or dials a connection, and hands the exchange
 * to it.
 */
#include "net/client/h3/h3_transport.h"

#include <atomic>
#include <unordered_map>

#include "net/client/h3/h3_connection.h"
#include "net/client/url.h"
#include "net/tls/tls_stream.h"

namespace quarrow::net::client {
namespace {

// Gives each transport a distinct id, so two transports on one io_context never share pooled
// connections.
std::atomic<uint64_t> g_next_id{1};

// Connections per origin on one io_context; destroyed with it.
struct H3PoolService : asio::execution_context::service {
  using key_type = H3PoolService;
  static inline asio::execution_context::id id;
  explicit H3PoolService(asio::execution_context& ctx) : service(ctx) {}
  // Runs when the io_context's services shut down: every pooled connection is closed before the
  // map drops it.
  void shutdown() override {
    for (auto& [key, conn] : conns) conn->CloseNow();
    conns.clear();
  }
  // Keyed as "id|host:port|server name".
  std::unordered_map<std::string, std::shared_ptr<H3Connection>> conns;
};

}  // namespace

struct H3Transport::TlsState {
  bssl::UniquePtr<SSL_CTX> ctx;
};

H3Transport::H3Transport(H3TransportOptions options)
    : options_(std::move(options)), id_(g_next_id.fetch_add(1)) {}
H3Transport::~H3Transport() = default;

Result<std::shared_ptr<H3Transport>> H3Transport::New(H3TransportOptions options) {
  std::shared_ptr<H3Transport> t(new H3Transport(std::move(options)));
  // The second field asks for the trust anchors to be loaded, unless certificate checks are turned
  // off.
  tls::ClientContextOptions o{t->options_.ca_file, !t->options_.insecure};
  auto ctx = tls::NewClientContext(o);
  // This applies only when anchors were requested. The error is kept and the context is rebuilt
  // without anchors, so New still succeeds.
  if (!ctx && o.load_anchors) {
    t->trust_error_ = ctx.error();
    o.load_anchors = false;
    ctx = tls::NewClientContext(o);
  }
  if (!ctx) return quarrow::Fail("HTTP/3 client TLS settings", ctx.error());
  // Pinning both ends to TLS 1.3 matches what QUIC requires.
  SSL_CTX_set_min_proto_version(ctx->get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx->get(), TLS1_3_VERSION);
  t->tls_ = std::make_unique<TlsState>();
  t->tls_->ctx = std::move(*ctx);
  return t;
}

awaitable<Result<std::unique_ptr<ClientResponse>>> H3Transport::RoundTrip(ClientRequest& request) {
  auto url = ParseUrl(request.url);
  if (!url) co_return quarrow::Fail(url.error());
  if (url->scheme != "https")
    co_return quarrow::Fail("HTTP/3 needs an https URL", ErrorKind::kInvalid);
  if (trust_error_) {
    co_return quarrow::Fail(Error("tls: cannot verify " + url->host, *trust_error_));
  }
  auto ex = co_await asio::this_coro::executor;
  // The pool is a service of the coroutine's execution context, so each io_context keeps its own
  // map.
  auto& svc = asio::use_service<H3PoolService>(asio::query(ex, asio::execution::context));
  // For example, id 3 with example.com:443 and server name a.test gives the key
  // "3|example.com:443|a.test".
  std::string key = std::to_string(id_) + "|" + url->HostPort() + "|" + request.tls_server_name;
  std::shared_ptr<H3Connection> conn;
  if (auto it = svc.conns.find(key); it != svc.conns.end() && it->second->Usable()) {
    conn = it->second;
    // The connection may still be dialing for another request; this waits for it, honouring this
    // request's cancel.
    auto ready = co_await conn->WaitReady(request.cancel.get());
    if (!ready) co_return quarrow::Fail(ready.error());
  } else {
    conn = std::make_shared<H3Connection>(ex, url->HostPort());
    // The connection is stored before it is dialed, so concurrent requests for the key find it and
    // wait instead of dialing again.
    svc.conns[key] = conn;
    const H3DialOptions dial{options_.insecure, options_.handshake_timeout, options_.idle_timeout};
    auto dialed = co_await conn->Dial(*url, request.tls_server_name, tls_->ctx.get(), dial,
                                      request.cancel.get());
    if (!dialed) {
      // A dial given up by this request alone goes on for others that wait for it.
      if (auto it = svc.conns.find(key);
          conn->failed() && it != svc.conns.end() && it->second == conn) {
        svc.conns.erase(it);
      }
      co_return quarrow::Fail(dialed.error());
    }
  }
  co_return co_await conn->Exchange(request, *url, options_.response_header_timeout);
}

}  // namespace quarrow::net::client
