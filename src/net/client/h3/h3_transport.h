// The HTTP/3 transports to origins: QUIC (ngtcp2) with BoringSSL, HTTP/3 framing by nghttp3.
// One QUIC connection per origin and TLS server name on each worker, multiplexing every request
// to that origin. Failures carry the kinds and texts the fallback to TCP reads: anything before
// the handshake completed is a "dial" failure (the request cannot have left), a refused UDP port
// (ICMP unreachable) fails at once with "connection refused", idle and handshake time-outs read
// "no recent network activity", protocol failures name "QUIC".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "net/client/client.h"

namespace quarrow::net::client {

inline constexpr std::chrono::seconds kQuicHandshakeIdleTimeout{5};
inline constexpr std::chrono::seconds kQuicMaxIdleTimeout{90};

struct H3TransportOptions {
  bool insecure = false;  // skip certificate verification
  std::chrono::steady_clock::duration handshake_timeout = kQuicHandshakeIdleTimeout;
  std::chrono::steady_clock::duration idle_timeout = kQuicMaxIdleTimeout;
  std::chrono::steady_clock::duration response_header_timeout = std::chrono::seconds(60);
  std::string ca_file = "/etc/ssl/certs/ca-certificates.crt";
};

class H3Transport final : public Transport {
 public:
  // Fails when the TLS settings cannot be built. An unreadable trust bundle is not a failure:
  // every request then fails with a TLS error (TrustError).
  static Result<std::shared_ptr<H3Transport>> New(H3TransportOptions options);
  ~H3Transport() override;

  awaitable<Result<std::unique_ptr<ClientResponse>>> RoundTrip(ClientRequest& request) override;

  void SetResponseHeaderTimeout(std::chrono::steady_clock::duration d) {
    options_.response_header_timeout = d;
  }
  const H3TransportOptions& options() const { return options_; }
  const std::optional<Error>& TrustError() const { return trust_error_; }

  struct TlsState;

 private:
  explicit H3Transport(H3TransportOptions options);
  H3TransportOptions options_;
  uint64_t id_;
  std::unique_ptr<TlsState> tls_;
  std::optional<Error> trust_error_;
};

}  // namespace quarrow::net::client
