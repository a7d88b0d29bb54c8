// The client TLS settings of the verifying and the insecure transports: TLS 1.2 at least, the
// system trust store loaded explicitly, ALPN "h2" then "http/1.1".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/ssl.h"
#include "net/client/dialer.h"
#include "net/http/stream.h"

namespace quarrow::net::client {

class TlsClientContext {
 public:
  // verify=false accepts any certificate (origins marked insecure) and loads no trust anchors.
  // A verifying context whose bundle cannot be loaded is still made: its handshakes fail with a
  // TLS error naming the bundle (trust_error), so origins that need no verification still work.
  static Result<std::shared_ptr<TlsClientContext>> New(bool verify, const std::string& ca_file);
  const std::optional<Error>& trust_error() const { return trust_error_; }

  // Runs the client handshake over a dialed socket. `server_name` is sent as SNI and, when
  // verifying, checked against the certificate. Only `cancel` bounds the handshake. The
  // connection stays counted while the handshake runs; a failed handshake closes it.
  awaitable<Result<std::unique_ptr<http::Stream>>> Handshake(DialedSocket dialed,
                                                             const std::string& server_name,
                                                             http::CancelSignal* cancel) const;

 private:
  TlsClientContext(bssl::UniquePtr<SSL_CTX> ctx, bool verify)
      : ctx_(std::move(ctx)), verify_(verify) {}
  bssl::UniquePtr<SSL_CTX> ctx_;
  bool verify_;
  std::optional<Error> trust_error_;
};

}  // namespace quarrow::net::client
