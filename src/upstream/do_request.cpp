#include "upstream/do_request.h"

#include <array>
#include <cerrno>
#include <string>
#include <string_view>

#include "logger/logger.h"
#include "net/client/h3/h3_transport.h"
#include "net/client/url.h"
#include "upstream/protocol_cache.h"
#include "upstream/tcp_clients.h"

namespace quarrow::upstream {
namespace {

using net::client::ClientRequest;
using net::client::ClientResponse;
using net::client::Transport;
using ResponseResult = Result<std::unique_ptr<ClientResponse>>;

UpstreamClients g_clients;

// Kinds the clients give failures of the network exchange itself. A cancelled request is left
// out: its caller is gone, so a second attempt could only fail the same way.
bool isNetworkKind(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNetwork:
    case ErrorKind::kTimeout:
    case ErrorKind::kDial:
    case ErrorKind::kRefused:
    case ErrorKind::kDns:
    case ErrorKind::kTls:
    case ErrorKind::kEof:
      return true;
    default:
      return false;
  }
}

template <class Pred>
bool anyInChain(const Error& error, Pred pred) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (pred(*e)) return true;
  }
  return false;
}

bool isNetworkError(const Error& error) {
  return anyInChain(error, [](const Error& e) { return isNetworkKind(e.kind()); });
}

bool isIdempotentMethod(std::string_view method) {
  static constexpr std::array<std::string_view, 6> kMethods = {"GET",    "HEAD",    "PUT",
                                                               "DELETE", "OPTIONS", "TRACE"};
  for (auto m : kMethods) {
    if (method == m) return true;
  }
  return false;
}

// Failures that prove the request never reached the origin: the dial itself failed, or the
// origin refused the connection, or its name did not resolve.
bool neverDelivered(const Error& error) {
  if (anyInChain(error, [](const Error& e) {
        return e.op() == "dial" || e.kind() == ErrorKind::kRefused;
      })) {
    return true;
  }
  const std::string text = error.Text();
  return text.find("connection refused") != std::string::npos ||
         text.find("no such host") != std::string::npos;
}

// The protocol memory is keyed by host and port as they stand in the request's URL.
std::string memoryKey(const ClientRequest& request) {
  auto url = net::client::ParseUrl(request.url);
  return url ? url->Authority() : std::string();
}

// Whether the request carries a body that an attempt consumes (an empty one counts as none).
bool hasRealBody(const ClientRequest& request) {
  return request.body != nullptr && request.body->Length() != 0;
}

// Prepares the request for its TCP attempt: a fresh body when it had one. Fails when the body
// cannot be sent a second time. The first attempt may have taken the body out of the request.
bool prepareRetry(ClientRequest& request, bool had_body) {
  if (request.get_body) {
    auto fresh = request.get_body();
    if (!fresh) return false;
    request.body = std::move(*fresh);
    return true;
  }
  if (had_body) return false;
  request.body.reset();
  return true;
}

awaitable<ResponseResult> sendOverTcp(Transport& tcp, ClientRequest& request,
                                      const std::string& host) {
  auto result = co_await tcp.RoundTrip(request);
  if (result) updateCacheFromResponse(host, **result);
  co_return result;
}

}  // namespace

bool isStringNetworkError(const Error& error) {
  static constexpr std::array<std::string_view, 5> kMarks = {
      "connection refused", "no recent network activity", "QUIC", "connection reset", "EOF"};
  const std::string text = error.Text();
  for (auto mark : kMarks) {
    if (text.find(mark) != std::string::npos) return true;
  }
  return false;
}

bool shouldRetry(const ClientRequest& request, const Error& error) {
  if (!isNetworkError(error) && !isStringNetworkError(error)) return false;
  if (isIdempotentMethod(request.method)) return true;
  return neverDelivered(error);
}

namespace {

// TLS origins: HTTP/3 first unless the origin is known to answer over TCP only.
awaitable<ResponseResult> doSecureRequest(const UpstreamClients& clients, ClientRequest& request,
                                          bool insecure) {
  Transport& tcp = insecure ? *clients.tcp_insecure : *clients.tcp_verifying;
  Transport* h3 = insecure ? clients.h3_insecure.get() : clients.h3_verifying.get();
  const std::string host = memoryKey(request);

  const Protocol p = getProtocol(host);
  if (p == ProtocolHTTP2 || p == ProtocolHTTP1 || h3 == nullptr) {
    co_return co_await sendOverTcp(tcp, request, host);
  }

  const bool had_body = hasRealBody(request);
  auto first = co_await h3->RoundTrip(request);
  if (first) {
    setProtocol(host, ProtocolHTTP3);
    co_return first;
  }
  if (!shouldRetry(request, first.error())) co_return first;
  if (!prepareRetry(request, had_body)) co_return first;
  co_return co_await sendOverTcp(tcp, request, host);
}

}  // namespace

// Not a coroutine itself: a plain-HTTP exchange needs no frame here besides the transport's.
awaitable<ResponseResult> doRequestWith(const UpstreamClients& clients, ClientRequest& request,
                                        bool insecure, bool plain_http) {
  if (plain_http) return clients.plain->RoundTrip(request);
  return doSecureRequest(clients, request, insecure);
}

awaitable<ResponseResult> doRequest(ClientRequest& request, bool insecure, bool plain_http) {
  return doRequestWith(g_clients, request, insecure, plain_http);
}

Result<void> InitUpstreamClients(const std::string& ca_bundle) {
  if (auto r = InitTcpClients(ca_bundle); !r) return r;
  const TcpClients& tcp = tcpClients();
  UpstreamClients made;
  made.tcp_verifying = tcp.verifying;
  made.tcp_insecure = tcp.insecure;
  made.plain = tcp.plain;
  for (auto [insecure, slot] :
       {std::pair{false, &made.h3_verifying}, std::pair{true, &made.h3_insecure}}) {
    net::client::H3TransportOptions o;
    o.insecure = insecure;
    o.ca_file = ca_bundle;
    auto t = net::client::H3Transport::New(o);
    if (!t) return Fail("upstream transports", t.error());
    *slot = std::move(*t);
  }
  if (auto trust = tcp.verifying->TrustError()) {
    logger::App()
        .Warn()
        .Err(*trust)
        .Str("file", ca_bundle)
        .Msg("Failed to load upstream trust anchors - TLS origins cannot be verified");
  }
  g_clients = std::move(made);
  return {};
}

void SetUpstreamTimeouts(std::chrono::steady_clock::duration connect,
                         std::chrono::steady_clock::duration response_header) {
  SetTcpTimeouts(connect, response_header);
  // QUIC connects within its own handshake limit; the header limit applies alike.
  for (auto& t : {g_clients.h3_verifying, g_clients.h3_insecure}) {
    if (auto* h3 = dynamic_cast<net::client::H3Transport*>(t.get())) {
      h3->SetResponseHeaderTimeout(response_header);
    }
  }
}

const UpstreamClients& upstreamClients() { return g_clients; }

}  // namespace quarrow::upstream
