// A plain TCP connection as an http::Stream: cleartext listeners (h2c with prior knowledge, test
// origins) and anything else that speaks HTTP without TLS.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "net/http/stream.h"

namespace quarrow::net {

class TcpStream final : public http::Stream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket, std::string alpn = {})
      : socket_(std::move(socket)), alpn_(std::move(alpn)) {}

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
};

// "192.0.2.1:4711" or "[2001:db8::1]:4711"; IPv4-mapped IPv6 addresses are written as IPv4.
std::string FormatEndpoint(const asio::ip::tcp::endpoint& endpoint);

}  // namespace quarrow::net
