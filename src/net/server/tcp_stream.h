// A plain TCP connection as an http::Stream (the redirect, API and metrics servers, plain-HTTP
// origins).
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "net/http/stream.h"

namespace quarrow::net {

class TcpStream final : public http::Stream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket);
  awaitable<Result<size_t>> ReadSome(std::span<char> out) override;
  awaitable<Result<void>> WriteAll(std::span<const asio::const_buffer> buffers) override;
  awaitable<void> ShutdownWrite() override;
  void Close() override;
  asio::any_io_executor executor() override { return socket_.get_executor(); }
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  bool closed_ = false;
};

// "read: connection reset by peer"-style errors from an Asio error code.
Error SocketError(const char* op, const boost::system::error_code& ec, bool closed_by_us);

}  // namespace quarrow::net
