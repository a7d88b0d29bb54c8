/*
 * Dials an upstream host: it resolves the name, tries each address in turn, and returns a
 * connected socket with no-delay and keep-alive set. One watchdog bounds resolution and connection
 * together, and an optional cancel signal can cut the dial short. Both set a flag on the shared
 * DialState, then cancel the resolver and close the socket, which makes the pending asynchronous
 * step finish with an error. After each step the flags are checked before the error code, so a
 * timeout or cancel is reported as such rather than as the aborted operation. DialTcp wraps the
 * result as a counted trackedConn.
 */
#include "net/client/dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>

#include "net/client/client_tcp_stream.h"
#include "net/client/errors.h"
#include "net/client/event.h"

namespace quarrow::net::client {
namespace {

using asio::ip::tcp;

// What the time limit and the cancellation interrupt, shared with their callbacks.
struct DialState {
  // The state is shared with the callbacks through a shared_ptr, so the resolver and socket they
  // interrupt stay alive while any callback holds them.
  explicit DialState(asio::any_io_executor ex) : resolver(ex), socket(ex) {}
  tcp::resolver resolver;
  tcp::socket socket;
  bool timed_out = false;
  bool canceled = false;
  // Cancelling the resolver aborts a pending lookup, and closing the socket aborts a pending
  // async_connect; close errors are ignored.
  void Interrupt() {
    resolver.cancel();
    boost::system::error_code ec;
    socket.close(ec);
  }
};

void setKeepAlive(tcp::socket& socket, std::chrono::seconds period) {
  boost::system::error_code ec;
  // Option errors are ignored, so a connected socket is used even if these settings fail. One
  // period serves as both the idle time and the probe interval: with 30 s, probes start after 30 s
  // idle and repeat every 30 s.
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  int secs = static_cast<int>(period.count());
  int fd = socket.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

std::string joinHostPort(const std::string& host, uint16_t port) {
  // An IPv6 literal contains ':' and is bracketed to keep the port apart: ("::1", 443) gives
  // "[::1]:443", while ("origin", 80) gives "origin:80".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Tries each resolved address in turn; the last failure is reported.
awaitable<Result<void>> connectAny(DialState& st, const tcp::resolver::results_type& endpoints) {
  // This starts as host_not_found, so an empty address list still fails, with an empty address.
  boost::system::error_code last = asio::error::host_not_found;
  std::string last_addr;
  for (const auto& entry : endpoints) {
    // The loop stops once the watchdog or cancel has fired, because the closed socket would only
    // fail each remaining address.
    if (st.timed_out || st.canceled) break;
    boost::system::error_code ec;
    // A failed connect can leave the socket open; closing it lets async_connect open it afresh for
    // the next address's protocol.
    if (st.socket.is_open()) st.socket.close(ec);
    tcp::endpoint ep = entry.endpoint();
    co_await st.socket.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return Result<void>();
    last = ec;
    last_addr = joinHostPort(ep.address().to_string(), ep.port());
  }
  // Cancel is checked before timeout, so when both have fired, cancellation wins.
  if (st.canceled) co_return Fail(CanceledError());
  if (st.timed_out) co_return Fail(TimeoutError("dial", last_addr));
  co_return Fail(NetError("dial", last_addr, last));
}

}  // namespace

awaitable<Result<DialedSocket>> DialSocket(std::string host, uint16_t port, DialOptions options,
                                           http::CancelSignal* cancel) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<DialState>(ex);
  // This one limit covers resolution and all connect attempts together, not each attempt
  // separately.
  Watchdog limit(ex, options.connect_timeout, [st] {
    st->timed_out = true;
    st->Interrupt();
  });
  http::CancelSignal::Subscription sub;
  if (cancel) {
    sub = cancel->OnCancel([st] {
      st->canceled = true;
      st->Interrupt();
    });
  }
  // The flag can be set here only if OnCancel ran the callback while subscribing; the dial then
  // stops before resolving.
  if (st->canceled) co_return Fail(CanceledError());

  boost::system::error_code ec;
  auto endpoints = co_await st->resolver.async_resolve(
      host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
  // The flags are checked first because an interrupted lookup also returns an error code, which
  // would otherwise be reported as a DNS failure.
  if (st->canceled) co_return Fail(CanceledError());
  if (st->timed_out) co_return Fail(TimeoutError("dial", joinHostPort(host, port)));
  if (ec) co_return Fail(DnsError(host, ec));

  auto connected = co_await connectAny(*st, endpoints);
  // Disarming before the socket leaves DialState keeps a late expiry from closing the socket that
  // is about to be returned.
  limit.Disarm();
  if (!connected) co_return Fail(connected.error());
  setKeepAlive(st->socket, options.keep_alive);
  // The count is taken as soon as the connection exists, before any TLS handshake.
  co_return DialedSocket{std::move(st->socket), ConnCount(), joinHostPort(host, port)};
}

awaitable<Result<std::unique_ptr<http::Stream>>> DialTcp(std::string host, uint16_t port,
                                                         DialOptions options,
                                                         http::CancelSignal* cancel) {
  auto dialed = co_await DialSocket(std::move(host), port, options, cancel);
  if (!dialed) co_return Fail(dialed.error());
  auto plain = std::make_unique<ClientTcpStream>(std::move(dialed->socket), dialed->peer);
  // The count moves into trackedConn, so the connection stays counted until it is closed or
  // destroyed.
  co_return std::make_unique<trackedConn>(std::move(plain), std::move(dialed->count));
}

}  // namespace quarrow::net::client
