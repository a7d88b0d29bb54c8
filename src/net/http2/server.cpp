/*
 * Entry points that serve HTTP/2 on one connection, with default settings or with given ones.
 */
#include "net/http2/server.h"

#include "net/http2/connection.h"

namespace quarrow::net::http2 {

awaitable<void> ServeHttp2(std::unique_ptr<http::Stream> stream, net::server::ConnectionInfo info,
                           const net::server::ServerConfig& config, net::server::DrainSignal& drain,
                           const Http2Settings& settings) {
  // Run hands weak pointers to the drain callback, so the connection must be owned by a
  // shared_ptr; this frame keeps it alive until Run returns.
  auto conn =
      std::make_shared<detail::Connection>(std::move(stream), std::move(info), config, settings);
  co_await conn->Run(drain);
}

awaitable<void> ServeHttp2(std::unique_ptr<http::Stream> stream, net::server::ConnectionInfo info,
                           const net::server::ServerConfig& config,
                           net::server::DrainSignal& drain) {
  Http2Settings settings;
  // The header list limit is the lower of the two; for example, a 64 KiB default and a config of
  // 16384 give 16384.
  settings.max_header_list_size =
      uint32_t(std::min<size_t>(settings.max_header_list_size, config.max_header_bytes));
  co_await ServeHttp2(std::move(stream), std::move(info), config, drain, settings);
}

}  // namespace quarrow::net::http2
