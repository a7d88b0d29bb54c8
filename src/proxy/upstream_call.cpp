#include "proxy/upstream_call.h"

#include <mutex>

#include "upstream/tcp_clients.h"

namespace quarrow::proxy {
namespace {

// Start-up builds the clients; a process that did not (tests of the pipeline alone) gets them on
// first use.
const upstream::TcpClients* clients() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!upstream::tcpClients().plain) (void)upstream::InitTcpClients();
  });
  return &upstream::tcpClients();
}

}  // namespace

awaitable<Result<std::unique_ptr<net::client::ClientResponse>>> callUpstream(
    net::client::ClientRequest& request, bool insecure, bool plain_http) {
  const upstream::TcpClients* c = clients();
  net::client::TcpTransport* t =
      plain_http ? c->plain.get() : (insecure ? c->insecure.get() : c->verifying.get());
  if (t == nullptr) co_return Fail("upstream transports not available");
  co_return co_await t->RoundTrip(request);
}

}  // namespace quarrow::proxy
