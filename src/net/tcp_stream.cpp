/*
 * Adapts an Asio TCP socket to the stream interface and maps socket errors to Error kinds; it also
 * formats endpoints as text. No closed flag is kept, so every call after Close still reaches the
 * socket.
 */
#include "net/tcp_stream.h"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

namespace quarrow::net {
namespace {

Error SocketError(const char* op, const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return Error(std::string(op) + ": EOF", ErrorKind::kEof).set_op(op);
  // An operation cancelled by Close comes back as operation_aborted and is reported as kCanceled,
  // while eof means the peer closed its side.
  if (ec == asio::error::operation_aborted) {
    return Error(std::string(op) + ": connection closed", ErrorKind::kCanceled).set_op(op);
  }
  return Error(std::string(op) + ": " + ec.message(), ErrorKind::kNetwork).set_op(op);
}

}  // namespace

awaitable<Result<size_t>> TcpStream::ReadSome(std::span<char> out) {
  boost::system::error_code ec;
  size_t n = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()),
                                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(SocketError("read", ec));
  co_return n;
}

awaitable<Result<void>> TcpStream::WriteAll(std::span<const asio::const_buffer> buffers) {
  boost::system::error_code ec;
  co_await asio::async_write(socket_, buffers, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(SocketError("write", ec));
  co_return Result<void>{};
}

awaitable<void> TcpStream::ShutdownWrite() {
  boost::system::error_code ec;
  // Half-closes the connection: the peer sees end of stream while reads stay possible; any error
  // is ignored.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  co_return;
}

void TcpStream::Close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

std::string FormatEndpoint(const asio::ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  // A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d; they are IPv4 clients.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(endpoint.port());
}

}  // namespace quarrow::net
