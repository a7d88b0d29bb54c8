// The process-wide TCP clients to origins: verifying TLS, insecure TLS (upstreams marked
// insecure) and plain HTTP. Built once before the listeners start; start-up then applies the
// configured connect and response-header time limits. The TLS server name of a request (the
// client's requested host) travels in ClientRequest::tls_server_name.
#pragma once

#include <chrono>
#include <memory>

#include "common/result.h"
#include "net/client/client.h"
#include "net/client/tcp_transport.h"

namespace quarrow::upstream {

struct TcpClients {
  std::shared_ptr<net::client::TcpTransport> verifying;
  std::shared_ptr<net::client::TcpTransport> insecure;
  std::shared_ptr<net::client::TcpTransport> plain;
};

// Builds the three transports; fails when the trust store cannot be loaded.
Result<void> InitTcpClients();
// Null members before InitTcpClients succeeded.
const TcpClients& tcpClients();
// Applies the connect and response-header time limits to all three; before the first request.
void SetTcpTimeouts(std::chrono::steady_clock::duration connect,
                    std::chrono::steady_clock::duration response_header);

}  // namespace quarrow::upstream
