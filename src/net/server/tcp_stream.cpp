/*
 * Adapts an Asio TCP socket to http::Stream and turns every socket error into an Error through
 * SocketError. Close sets a closed_ flag. After that, reads and writes fail as canceled without
 * touching the socket, and ShutdownWrite and a second Close do nothing.
 */
#include "net/server/tcp_stream.h"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

namespace quarrow::net::server {

Error SocketError(const char* op, const boost::system::error_code& ec, bool closed_by_us) {
  // A failure after our own Close, or an aborted operation, is reported as kCanceled "connection
  // closed" rather than with the socket's message, so callers can tell it from a network fault.
  if (closed_by_us || ec == asio::error::operation_aborted) {
    return Error(std::string(op) + ": connection closed", ErrorKind::kCanceled).set_op(op);
  }
  if (ec == asio::error::eof) {
    return Error(std::string(op) + ": end of stream", ErrorKind::kEof).set_op(op);
  }
  return Error(std::string(op) + ": " + ec.message(), ErrorKind::kNetwork).set_op(op);
}

TcpStream::TcpStream(asio::ip::tcp::socket socket, std::string alpn)
    : socket_(std::move(socket)), alpn_(std::move(alpn)) {
  boost::system::error_code ec;
  // Disables Nagle's algorithm so small responses go out at once; a failure to set it is ignored.
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

awaitable<Result<size_t>> TcpStream::ReadSome(std::span<char> out) {
  if (closed_) co_return Fail(SocketError("read", {}, true));
  boost::system::error_code ec;
  size_t n = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()),
                                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(SocketError("read", ec, closed_));
  co_return n;
}

awaitable<Result<void>> TcpStream::WriteAll(std::span<const asio::const_buffer> buffers) {
  if (closed_) co_return Fail(SocketError("write", {}, true));
  boost::system::error_code ec;
  co_await asio::async_write(socket_, buffers, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(SocketError("write", ec, closed_));
  co_return Result<void>{};
}

awaitable<void> TcpStream::ShutdownWrite() {
  boost::system::error_code ec;
  if (!closed_) socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  co_return;
}

void TcpStream::Close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace quarrow::net::server
