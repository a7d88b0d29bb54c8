// The process-wide TCP clients to origins: verifying TLS, insecure TLS (upstreams marked
// insecure) and plain HTTP. Built once before the listeners start; start-up then applies the
// configured connect and response-header time limits. The TLS server name of a request (the
// client's requested host) travels in ClientRequest::tls_server_name.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/result.h"
#include "net/client/client.h"
#include "net/client/tcp_transport.h"

namespace quarrow::upstream {

struct TcpClients {
  std::shared_ptr<net::client::TcpTransport> verifying;
  std::shared_ptr<net::client::TcpTransport> insecure;
  std::shared_ptr<net::client::TcpTransport> plain;
};

inline constexpr const char* kDefaultCABundle = "/etc/ssl/certs/ca-certificates.crt";

// Builds the three transports, the verifying one with the trust anchors of `ca_bundle`. A bundle
// that cannot be loaded does not fail this: verifying requests fail instead (TrustError).
Result<void> InitTcpClients(const std::string& ca_bundle = kDefaultCABundle);
// Null members before InitTcpClients succeeded.
const TcpClients& tcpClients();
// Applies the connect and response-header time limits to all three; before the first request.
void SetTcpTimeouts(std::chrono::steady_clock::duration connect,
                    std::chrono::steady_clock::duration response_header);

}  // namespace quarrow::upstream
