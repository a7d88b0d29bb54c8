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

}  // namespace

awaitable<Result<std::unique_ptr<net::client::ClientResponse>>> callUpstream(
    net::client::ClientRequest& request, bool insecure, bool plain_http) {
  ensureClients();
  if (!upstream::upstreamClients().plain) co_return Fail("upstream clients not available");
  auto response = co_await upstream::doRequest(request, insecure, plain_http);
  co_return response;
}

}  // namespace quarrow::proxy
