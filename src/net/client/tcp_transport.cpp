#include "net/client/tcp_transport.h"

#include <atomic>

#include "net/client/errors.h"
#include "net/client/gzip_body.h"
#include "net/client/http1_conn.h"
#include "net/client/http2_conn.h"
#include "net/client/pool.h"
#include "net/client/tls_client_context.h"
#include "net/client/url.h"

namespace quarrow::net::client {
namespace {
std::atomic<uint64_t> g_next_transport_id{1};
}  // namespace

struct TcpTransport::TlsState {
  std::shared_ptr<TlsClientContext> context;
};

TcpTransport::TcpTransport(TransportOptions options)
    : options_(std::move(options)), id_(g_next_transport_id.fetch_add(1)) {}

TcpTransport::~TcpTransport() = default;

Result<std::shared_ptr<TcpTransport>> TcpTransport::New(TransportOptions options) {
  std::shared_ptr<TcpTransport> t(new TcpTransport(std::move(options)));
  if (t->options_.tls != TlsMode::kPlain) {
    auto ctx = TlsClientContext::New(t->options_.tls == TlsMode::kVerify, t->options_.ca_file);
    if (!ctx) return Fail(ctx.error());
    t->tls_ = std::make_unique<TlsState>(TlsState{std::move(*ctx)});
  }
  return t;
}

namespace {

detail::PoolLimits limitsOf(const TransportOptions& o) {
  return detail::PoolLimits{o.max_idle_conns, o.max_idle_conns_per_host, o.max_conns_per_host,
                            o.idle_conn_timeout};
}

std::string buildOriginKey(const ParsedUrl& url, const std::string& server_name) {
  const std::string host_port = url.HostPort();
  std::string key;
  key.reserve(url.scheme.size() + 3 + host_port.size() + 1 + server_name.size());
  key += url.scheme;
  key += "://";
  key += host_port;
  if (!server_name.empty()) {
    key += '|';
    key += server_name;
  }
  return key;
}

// The key of the origin last asked for on this thread, kept for the requests that follow it.
std::string originKey(const ParsedUrl& url, const std::string& server_name) {
  struct Last {
    std::string scheme, host, server_name, key;
    uint16_t port = 0;
  };
  thread_local Last last;
  if (last.key.empty() || url.port != last.port || url.host != last.host ||
      url.scheme != last.scheme || server_name != last.server_name) {
    last = Last{url.scheme, url.host, server_name, buildOriginKey(url, server_name), url.port};
  }
  return last.key;
}

// Sending a request again after a connection failed under it. An origin that retires its HTTP/2
// connections every few requests refuses a burst in rounds, each new connection taking a share.
constexpr int kMaxResends = 8;

bool replayable(const ClientRequest& request) {
  return !request.body || static_cast<bool>(request.get_body);
}

// Methods whose repetition does no harm when the origin may have acted on the first copy.
bool safeToRepeat(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

}  // namespace

std::optional<Error> TcpTransport::TrustError() const {
  if (!tls_) return std::nullopt;
  return tls_->context->trust_error();
}

size_t TcpTransport::ConnCountForTest(asio::any_io_executor ex, const std::string& url) const {
  auto parsed = ParseUrl(url);
  if (!parsed) return 0;
  return detail::PoolFor(ex, id_, limitsOf(options_))->ConnCount(originKey(*parsed, {}));
}

awaitable<Result<std::unique_ptr<ClientResponse>>> TcpTransport::RoundTrip(ClientRequest& request) {
  auto url = ParseUrl(request.url);
  if (!url) co_return Fail(url.error());
  if (url->scheme == "https" && options_.tls == TlsMode::kPlain) {
    co_return Fail("https URL on a plain transport", ErrorKind::kInvalid);
  }
  // An HTTP/2 exchange takes the body over: remember that there was one to replay.
  const bool had_body = request.body != nullptr;
  bool retry = false;
  auto result = co_await roundTripOnce(request, *url, retry);
  // A request the origin did not take (a stale connection, a refused stream, a GOAWAY) goes out
  // again on another connection, a bounded number of times.
  for (int again = 0; !result && retry && again < kMaxResends; ++again) {
    if (had_body) {
      if (!request.get_body) co_return result;
      auto fresh = request.get_body();
      if (!fresh) co_return result;
      request.body = std::move(*fresh);
    }
    result = co_await roundTripOnce(request, *url, retry);
  }
  co_return result;
}

// A connection the pool did not have ready: it waits for one, or dials one.
awaitable<Result<std::shared_ptr<detail::Conn>>> TcpTransport::acquire(detail::Pool& pool,
                                                                       const std::string& key,
                                                                       ClientRequest& request,
                                                                       const ParsedUrl& url) {
  http::CancelSignal* cancel = request.cancel.get();
  DialOptions dial_options;
  dial_options.connect_timeout = options_.connect_timeout;
  detail::DialFn dial = [&]() -> awaitable<Result<std::shared_ptr<detail::Conn>>> {
    if (url.scheme == "http") {
      auto stream = co_await DialTcp(url.host, url.port, dial_options, cancel);
      if (!stream) co_return Fail(stream.error());
      co_return detail::NewHttp1Conn(std::move(*stream), url.HostPort());
    }
    auto dialed = co_await DialSocket(url.host, url.port, dial_options, cancel);
    if (!dialed) co_return Fail(dialed.error());
    const std::string& name = request.tls_server_name.empty() ? url.host : request.tls_server_name;
    auto stream = co_await tls_->context->Handshake(std::move(*dialed), name, cancel);
    if (!stream) co_return Fail(stream.error());
    if ((*stream)->Alpn() == "h2")
      co_return detail::NewHttp2Conn(std::move(*stream), url.HostPort(),
                                     options_.idle_conn_timeout);
    co_return detail::NewHttp1Conn(std::move(*stream), url.HostPort());
  };
  co_return co_await pool.Acquire(key, dial, cancel);
}

awaitable<Result<std::unique_ptr<ClientResponse>>> TcpTransport::roundTripOnce(
    ClientRequest& request, const ParsedUrl& url, bool& retry) {
  retry = false;
  auto ex = co_await asio::this_coro::executor;
  auto pool = detail::PoolFor(ex, id_, limitsOf(options_));
  const std::string key = originKey(url, request.tls_server_name);
  std::shared_ptr<detail::Conn> conn = pool->TakeReady(key, request.cancel.get());
  if (!conn) {
    auto acquired = co_await acquire(*pool, key, request, url);
    if (!acquired) co_return Fail(acquired.error());
    conn = std::move(*acquired);
  }

  detail::ExchangeOptions exchange;
  exchange.add_gzip = WantsGzip(request.method, request.headers);
  exchange.response_header_timeout = options_.response_header_timeout;
  exchange.expect_continue_timeout = options_.expect_continue_timeout;
  bool not_processed = false;
  exchange.not_processed = &not_processed;
  auto response = co_await conn->RoundTrip(request, url, exchange);
  if (!response && not_processed) {
    retry = true;  // whatever the method: the origin never acted on it
    co_return Fail(response.error());
  }
  if (!response) {
    // An origin may read a whole request on a reused connection and close it without an answer
    // after acting on it: only a request that cannot do harm twice, or one that provably never
    // left, goes out again.
    retry = conn->FailedBeforeAnswer() && replayable(request) &&
            (safeToRepeat(request.method) || conn->NothingSent());
    co_return Fail(response.error());
  }
  if (exchange.add_gzip) DecodeGzipResponse(**response);
  co_return response;
}

}  // namespace quarrow::net::client
