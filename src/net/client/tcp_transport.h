// The TCP transports to origins: plain (HTTP/1.1 only), and TLS with or without certificate
// verification (HTTP/2 when the origin selects "h2", HTTP/1.1 otherwise). Each keeps pools per
// worker io_context; the settings are fixed before the first request.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "net/client/client.h"
#include "net/client/dialer.h"

namespace quarrow::net::client {

namespace detail {
class Conn;
class Pool;
}  // namespace detail

inline constexpr std::chrono::seconds kDefaultResponseHeaderTimeout{60};
inline constexpr std::chrono::seconds kIdleConnTimeout{90};
inline constexpr std::chrono::seconds kExpectContinueTimeout{1};
inline constexpr size_t kMaxIdleConns = 100;
inline constexpr size_t kMaxIdleConnsPerHost = 20;
inline constexpr size_t kMaxConnsPerHost = 100;

enum class TlsMode {
  kPlain,     // no TLS; https URLs are refused
  kVerify,    // certificate chain and host name checked
  kInsecure,  // any certificate accepted
};

struct TransportOptions {
  TlsMode tls = TlsMode::kPlain;
  std::chrono::steady_clock::duration connect_timeout = kDefaultConnectTimeout;
  std::chrono::steady_clock::duration response_header_timeout = kDefaultResponseHeaderTimeout;
  std::chrono::steady_clock::duration idle_conn_timeout = kIdleConnTimeout;
  std::chrono::steady_clock::duration expect_continue_timeout = kExpectContinueTimeout;
  size_t max_idle_conns = kMaxIdleConns;
  size_t max_idle_conns_per_host = kMaxIdleConnsPerHost;
  size_t max_conns_per_host = kMaxConnsPerHost;
  // Trust anchors for kVerify.
  std::string ca_file = "/etc/ssl/certs/ca-certificates.crt";
};

class TcpTransport final : public Transport {
 public:
  // Fails when the TLS settings cannot be built. An unreadable trust bundle is not a failure:
  // verifying requests then fail (TrustError).
  static Result<std::shared_ptr<TcpTransport>> New(TransportOptions options);
  ~TcpTransport() override;

  awaitable<Result<std::unique_ptr<ClientResponse>>> RoundTrip(ClientRequest& request) override;

  // Start-up applies the configured limits; call before the first request.
  void SetConnectTimeout(std::chrono::steady_clock::duration d) { options_.connect_timeout = d; }
  void SetResponseHeaderTimeout(std::chrono::steady_clock::duration d) {
    options_.response_header_timeout = d;
  }
  const TransportOptions& options() const { return options_; }
  // Why certificates cannot be verified (the trust bundle did not load); empty when they can.
  std::optional<Error> TrustError() const;

  // Connections of `origin` ("scheme://host:port") in this thread's pool, open or being dialed.
  size_t ConnCountForTest(asio::any_io_executor ex, const std::string& url) const;

  struct TlsState;

 private:
  explicit TcpTransport(TransportOptions options);
  awaitable<Result<std::unique_ptr<ClientResponse>>> roundTripOnce(ClientRequest& request,
                                                                   const struct ParsedUrl& url,
                                                                   bool& retry);
  awaitable<Result<std::shared_ptr<detail::Conn>>> acquire(detail::Pool& pool,
                                                           const std::string& key,
                                                           ClientRequest& request,
                                                           const struct ParsedUrl& url);

  TransportOptions options_;
  uint64_t id_;
  std::unique_ptr<TlsState> tls_;
};

}  // namespace quarrow::net::client
