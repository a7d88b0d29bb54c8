// One worker's share of the HTTP/3 listener: its UDP socket, the connections it owns and the
// steering of datagrams to the worker that owns their connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <ngtcp2/ngtcp2.h>
#include <boost/asio/ip/udp.hpp>

#include "net/http3/server.h"
#include "net/quic/address_token.h"
#include "net/quic/crypto.h"
#include "net/quic/udp.h"

namespace quarrow::net::http3 {

class Connection;
class Endpoint;

// Length of the connection IDs this server issues. Byte 0 names the owning worker.
inline constexpr size_t kCidLen = 16;
// Retry tokens are accepted this long after they were minted.
inline constexpr uint64_t kRetryTokenLifetimeNs = 10'000'000'000ull;

struct Http3Server::Shared {
  std::vector<asio::io_context*> workers;
  uint16_t port = 0;
  tls::CertificateSelector selector;
  server::ServerConfig config;
  Http3Options options;
  // Keeps options.ech_keys alive from construction until the context is built in Start.
  bssl::UniquePtr<SSL_ECH_KEYS> ech_keys_ref;
  bssl::UniquePtr<SSL_CTX> ssl_ctx;
  quic::ResetTokenKey reset_key;
  quic::AddressTokenKey token_key;
  std::vector<std::unique_ptr<Endpoint>> endpoints;

  std::atomic<size_t> open_endpoints{0};
  std::atomic<size_t> draining_endpoints{0};
  std::mutex end_mu;
  std::function<void(const Error&)> on_end;
  bool ended = false;
  Error end_error;
  void EndpointClosed(const Error& error);
};

class Endpoint {
 public:
  Endpoint(Http3Server::Shared& shared, uint8_t index, asio::io_context& io);
  ~Endpoint();

  Result<void> Open(uint16_t port);
  void StartReceiving();
  uint8_t index() const { return index_; }
  int fd() const { return fd_; }
  asio::io_context& io() { return io_; }
  Http3Server::Shared& shared() { return shared_; }

  // A fresh connection ID owned by this worker.
  ngtcp2_cid NewCid();
  // Routes datagrams for `cid` to `conn`; false when the ID is taken.
  bool Register(std::string_view cid, const std::shared_ptr<Connection>& conn);
  void Unregister(std::string_view cid);
  void Remove(Connection* conn);

  quic::UdpSender& sender() { return sender_; }
  void WaitWritable(std::weak_ptr<Connection> conn);

  void HandshakeFinished() {
    if (handshakes_ > 0) --handshakes_;
  }
  bool draining() const { return draining_; }
  // Stops accepting, drains every connection; `done` runs (on this worker) once all are closed.
  void BeginDrain(std::function<void()> done);
  void CloseAll();

  // A datagram received by another worker for a connection this one owns.
  void OnForwarded(std::shared_ptr<std::vector<uint8_t>> data, quic::Datagram dg);

 private:
  awaitable<void> receiveLoop();
  void onDatagram(std::span<uint8_t> data, const quic::Datagram& dg, bool forwarded);
  void accept(std::span<uint8_t> data, const quic::Datagram& dg);
  void sendRetry(const ngtcp2_pkt_hd& hd, const quic::Datagram& dg);
  void sendVersionNegotiation(const ngtcp2_version_cid& vc, const quic::Datagram& dg);
  void sendStatelessReset(std::span<const uint8_t> dcid, size_t received_len,
                          const quic::Datagram& dg);
  void sendRaw(std::span<const uint8_t> data, const quic::Datagram& dg);
  void closeSocket();
  void maybeFinishDrain();

  Http3Server::Shared& shared_;
  uint8_t index_;
  asio::io_context& io_;
  int fd_ = -1;
  quic::Address bound_;
  std::unique_ptr<asio::ip::udp::socket> socket_;
  quic::UdpSender sender_{-1};
  std::vector<uint8_t> recv_buf_;

  std::unordered_map<std::string, std::shared_ptr<Connection>> by_cid_;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> conns_;
  size_t handshakes_ = 0;

  bool forwarded_logged_ = false;
  bool write_wait_ = false;
  std::vector<std::weak_ptr<Connection>> blocked_;

  bool draining_ = false;
  bool closed_ = false;
  std::function<void()> drain_done_;
};

}  // namespace quarrow::net::http3
