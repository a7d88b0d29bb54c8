// The client's plain TCP stream, and `trackedConn`: the wrapper that counts open upstream
// connections process-wide.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "net/http/forwarding_stream.h"

namespace quarrow::net::client {

class ClientTcpStream : public http::Stream {
 public:
  // `peer` ("host:port") names the connection in error texts.
  ClientTcpStream(asio::ip::tcp::socket socket, std::string peer)
      : socket_(std::move(socket)), peer_(std::move(peer)) {}
  awaitable<Result<size_t>> ReadSome(std::span<char> out) override;
  awaitable<Result<void>> WriteAll(std::span<const asio::const_buffer> buffers) override;
  awaitable<void> ShutdownWrite() override;
  void Close() override;
  asio::any_io_executor executor() override { return socket_.get_executor(); }

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  std::string peer_;
};

// Open upstream TCP connections in this process (the "upstream connections active" gauge).
int64_t OpenUpstreamConnections();

// One open upstream connection in the count, from construction to the first Release (or
// destruction). Taken as soon as the TCP connection exists, before any TLS handshake.
class ConnCount {
 public:
  ConnCount();
  ConnCount(ConnCount&& other) noexcept : held_(other.held_.exchange(false)) {}
  ConnCount& operator=(ConnCount&&) = delete;
  ~ConnCount() { Release(); }
  void Release();

 private:
  std::atomic<bool> held_{true};
};

// Passes every operation to the wrapped stream. Counts one open connection until the first Close
// (or destruction); closing again does not count again.
class trackedConn : public http::ForwardingStream {
 public:
  trackedConn(std::unique_ptr<http::Stream> inner, ConnCount count)
      : ForwardingStream(std::move(inner)), count_(std::move(count)) {}
  explicit trackedConn(std::unique_ptr<http::Stream> inner) : ForwardingStream(std::move(inner)) {}
  ~trackedConn() override { Close(); }
  void Close() override;

 private:
  ConnCount count_;
};

}  // namespace quarrow::net::client
