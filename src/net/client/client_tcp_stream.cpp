/*
 * Provides a plain TCP stream over an Asio socket, plus the process-wide count of open upstream
 * connections. Read and write failures become error values that name the peer, and a clean end of
 * stream gets its own EOF error. ConnCount adds one to the shared counter when it is built and
 * removes it once on Release, and trackedConn releases its count on Close.
 */
#include "net/client/client_tcp_stream.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "net/client/errors.h"

namespace quarrow::net::client {
namespace {
// Relaxed order is enough because this counter orders no other memory; the gauge needs only the
// number itself.
std::atomic<int64_t> g_open_connections{0};
}  // namespace

awaitable<Result<size_t>> ClientTcpStream::ReadSome(std::span<char> out) {
  boost::system::error_code ec;
  size_t n = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()),
                                              asio::redirect_error(asio::use_awaitable, ec));
  // A clean close by the peer is reported as kEof rather than as a network error, so callers can
  // tell end of stream from failure.
  if (ec == asio::error::eof) co_return Fail(Error("EOF", ErrorKind::kEof).set_op("read"));
  if (ec) co_return Fail(NetError("read", peer_, ec));
  co_return n;
}

awaitable<Result<void>> ClientTcpStream::WriteAll(std::span<const asio::const_buffer> buffers) {
  boost::system::error_code ec;
  co_await asio::async_write(socket_, buffers, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(NetError("write", peer_, ec));
  co_return Result<void>();
}

awaitable<void> ClientTcpStream::ShutdownWrite() {
  boost::system::error_code ec;
  // The error is dropped because ShutdownWrite has no way to report one.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  co_return;
}

void ClientTcpStream::Close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

int64_t OpenUpstreamConnections() { return g_open_connections.load(std::memory_order_relaxed); }

ConnCount::ConnCount() { g_open_connections.fetch_add(1, std::memory_order_relaxed); }

void ConnCount::Release() {
  // The exchange makes the decrement happen at most once. A second Release, the destructor after
  // Release, or a moved-from ConnCount all find held_ false.
  if (held_.exchange(false)) g_open_connections.fetch_sub(1, std::memory_order_relaxed);
}

void trackedConn::Close() {
  // The inner stream closes first, then the count drops; a repeated Close still decrements at most
  // once.
  ForwardingStream::Close();
  count_.Release();
}

}  // namespace quarrow::net::client
