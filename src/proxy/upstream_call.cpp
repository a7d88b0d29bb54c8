#include "proxy/upstream_call.h"

#include <mutex>

#include "upstream/do_request.h"

namespace quarrow::proxy {
namespace {

// Start-up builds the clients; a process that did not (the pipeline driven on its own) gets them
// on first use.
void ensureClients() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!upstream::upstreamClients().plain) (void)upstream::InitUpstreamClients();
  });
}

awaitable<Result<std::unique_ptr<net::client::ClientResponse>>> unavailable() {
  co_return Fail("upstream clients not available");
}

}  // namespace

// Not a coroutine itself: the exchange's own is the only frame a request needs here.
awaitable<Result<std::unique_ptr<net::client::ClientResponse>>> callUpstream(
    net::client::ClientRequest& request, bool insecure, bool plain_http) {
  ensureClients();
  if (!upstream::upstreamClients().plain) return unavailable();
  return upstream::doRequest(request, insecure, plain_http);
}

}  // namespace quarrow::proxy
