// A plain TCP connection as an http::Stream (the redirect, API and metrics servers, plain-HTTP
// origins).
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "net/http/stream.h"

namespace quarrow::net::server {

class TcpStream final : public http::Stream {
 public:
  // `alpn` names the protocol spoken on the connection where the listener knows it (h2c).
  explicit TcpStream(asio::ip::tcp::socket socket, std::string alpn = {});
  awaitable<Result<size_t>> ReadSome(std::span<char> out) override;
  awaitable<Result<void>> WriteAll(std::span<const asio::const_buffer> buffers) override;
  awaitable<void> ShutdownWrite() override;
  void Close() override;
  asio::any_io_executor executor() override { return socket_.get_executor(); }
  std::string_view Alpn() const override { return alpn_; }
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  std::string alpn_;
  bool closed_ = false;
};

// "read: connection reset by peer"-style errors from an Asio error code.
Error SocketError(const char* op, const boost::system::error_code& ec, bool closed_by_us);

}  // namespace quarrow::net::server
