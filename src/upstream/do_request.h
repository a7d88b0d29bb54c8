// The one way to send a request to an origin. Plain-HTTP upstreams go over plain TCP; every other
// upstream is tried over HTTP/3 first unless it is remembered to answer over TCP, and a failed
// HTTP/3 attempt is repeated over TCP when that cannot deliver the request twice.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/result.h"
#include "net/asio.h"
#include "net/client/client.h"
#include "upstream/tcp_clients.h"

namespace quarrow::upstream {

// The five process-wide clients, one per transport. An HTTP/3 member left null (tests) sends
// every request of that kind straight over TCP.
struct UpstreamClients {
  std::shared_ptr<net::client::Transport> tcp_verifying;
  std::shared_ptr<net::client::Transport> tcp_insecure;
  std::shared_ptr<net::client::Transport> h3_verifying;
  std::shared_ptr<net::client::Transport> h3_insecure;
  std::shared_ptr<net::client::Transport> plain;
};

// Builds the five clients before the listeners start. A trust bundle that cannot be loaded is
// warned about and does not fail this: plain and insecure origins work, verifying requests fail
// with a TLS error naming the bundle.
Result<void> InitUpstreamClients(const std::string& ca_bundle = kDefaultCABundle);
// Start-up applies the configured connect and response-header time limits; before the first
// request.
void SetUpstreamTimeouts(std::chrono::steady_clock::duration connect,
                         std::chrono::steady_clock::duration response_header);
// The clients InitUpstreamClients built (null members before it succeeded).
const UpstreamClients& upstreamClients();

// Sends `request` to its origin. `insecure` skips certificate verification; `plain_http` sends
// it over plain TCP without protocol memory. A failed HTTP/3 attempt may be repeated over TCP:
// the request's body is then replaced by a fresh one from its get_body. Returns the last
// attempt's error.
awaitable<Result<std::unique_ptr<net::client::ClientResponse>>> doRequest(
    net::client::ClientRequest& request, bool insecure, bool plain_http);

// The same over the given clients (tests, benchmarks).
awaitable<Result<std::unique_ptr<net::client::ClientResponse>>> doRequestWith(
    const UpstreamClients& clients, net::client::ClientRequest& request, bool insecure,
    bool plain_http);

// Whether a failed HTTP/3 attempt may be repeated over TCP: any network failure for methods
// that are safe to repeat, otherwise only failures that prove the request never left.
bool shouldRetry(const net::client::ClientRequest& request, const Error& error);
// Whether the error's text marks a network failure.
bool isStringNetworkError(const Error& error);

}  // namespace quarrow::upstream
