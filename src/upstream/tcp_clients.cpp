/*
 * Builds the verifying, insecure and plain TCP transports into a local struct, and publishes it
 * only once all three were made, so a failure leaves the earlier clients in place.
 */
#include "upstream/tcp_clients.h"

namespace quarrow::upstream {
namespace {
TcpClients g_clients;
}  // namespace

Result<void> InitTcpClients(const std::string& ca_bundle) {
  using net::client::TcpTransport;
  using net::client::TlsMode;
  using net::client::TransportOptions;
  TcpClients made;
  for (auto [mode, slot] :
       {std::pair{TlsMode::kVerify, &made.verifying}, std::pair{TlsMode::kInsecure, &made.insecure},
        std::pair{TlsMode::kPlain, &made.plain}}) {
    TransportOptions o;
    o.tls = mode;
    o.ca_file = ca_bundle;
    auto t = TcpTransport::New(o);
    // The first transport that fails to build ends the loop, and none of the new transports is
    // kept.
    if (!t) return Fail("upstream transports", t.error());
    *slot = std::move(*t);
  }
  g_clients = std::move(made);
  return {};
}

const TcpClients& tcpClients() { return g_clients; }

void SetTcpTimeouts(std::chrono::steady_clock::duration connect,
                    std::chrono::steady_clock::duration response_header) {
  for (auto& t : {g_clients.verifying, g_clients.insecure, g_clients.plain}) {
    // Members stay null until InitTcpClients succeeds, so calling this before then does nothing.
    if (!t) continue;
    t->SetConnectTimeout(connect);
    t->SetResponseHeaderTimeout(response_header);
  }
}

}  // namespace quarrow::upstream
