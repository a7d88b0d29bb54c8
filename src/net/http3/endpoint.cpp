/*
 * Serves one worker's UDP socket for HTTP/3. receiveLoop reads datagrams in batches and onDatagram
 * routes each one by its destination connection ID: to a local Connection, to the worker named by
 * the ID's first byte, to a stateless reset, or to accept for new Initials. accept either starts a
 * Connection or answers with a Retry when too many handshakes are in progress. conns_ owns the
 * connections and by_cid_ maps every issued ID to its connection. Draining or closing ends with
 * closeSocket, and Shared::EndpointClosed reports the server's end once the last worker's socket
 * has closed.
 */
#include "net/http3/endpoint.h"

#include <boost/asio/redirect_error.hpp>

#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "logger/logger.h"
#include "net/http3/connection.h"

namespace quarrow::net::http3 {
namespace {

// The size of each slot in recv_buf_, which holds kMaxReceiveBatch such slots.
constexpr size_t kMaxDatagram = 65536;
// Batched receives in one go before other work on the worker gets a turn.
constexpr int kReceiveRounds = 4;

// Returns a non-owning view; lookups copy it into a std::string for the maps.
std::string_view Key(const uint8_t* data, size_t len) {
  return {reinterpret_cast<const char*>(data), len};
}

constexpr const char* kServerClosed = "server closed";

// The top bit of the first byte marks a QUIC long header.
bool IsLongHeader(std::span<const uint8_t> data) { return !data.empty() && (data[0] & 0x80); }

// A long-header packet of QUIC v1 whose type is Initial.
bool IsInitial(std::span<const uint8_t> data) {
  return IsLongHeader(data) && ((data[0] & 0x30) >> 4) == 0;
}

}  // namespace

// open_endpoints.fetch_sub returns the count before the decrement, so only the endpoint that takes
// it from 1 to 0 proceeds; with three endpoints, that is the third to close. ended makes sure
// on_end runs at most once, and it runs outside the lock.
void Http3Server::Shared::EndpointClosed(const Error& error) {
  std::function<void(const Error&)> callback;
  {
    std::lock_guard lock(end_mu);
    // A socket error says more than the normal end of another worker's socket.
    if (end_error.message().empty() ||
        (end_error.message() == kServerClosed && error.message() != kServerClosed)) {
      end_error = error;
    }
    if (open_endpoints.fetch_sub(1) != 1 || ended) return;
    ended = true;
    callback = on_end;
  }
  if (callback) callback(end_error);
}

Endpoint::Endpoint(Http3Server::Shared& shared, uint8_t index, asio::io_context& io)
    : shared_(shared), index_(index), io_(io), recv_buf_(kMaxDatagram * quic::kMaxReceiveBatch) {}

// Once assigned, the asio socket owns the descriptor. Only an fd that never reached asio is closed
// directly.
Endpoint::~Endpoint() {
  if (socket_) {
    boost::system::error_code ec;
    socket_->close(ec);
  } else if (fd_ >= 0) {
    close(fd_);
  }
}

// getsockname records the bound address that ReceiveDatagrams is given. The descriptor is also
// handed to asio, which is used only to wait for readiness; reads and sends go through fd_
// directly.
Result<void> Endpoint::Open(uint16_t port) {
  quic::UdpSocketOptions options;
  options.buffer_bytes = shared_.options.udp_buffer_bytes;
  Result<int> fd = quic::OpenUdpSocket(port, options);
  if (!fd) return Fail("listen udp :" + std::to_string(port), fd.error());
  fd_ = *fd;
  bound_.len = sizeof bound_.storage;
  getsockname(fd_, bound_.sa(), &bound_.len);
  sender_ = quic::UdpSender(fd_);
  socket_ = std::make_unique<asio::ip::udp::socket>(io_);
  boost::system::error_code ec;
  socket_->assign(bound_.storage.ss_family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(),
                  fd_, ec);
  if (ec) return Fail("listen udp: " + ec.message(), ErrorKind::kNetwork);
  return {};
}

void Endpoint::StartReceiving() { asio::co_spawn(io_, receiveLoop(), asio::detached); }

awaitable<void> Endpoint::receiveLoop() {
  Error end(kServerClosed);
  std::array<quic::Datagram, quic::kMaxReceiveBatch> received;
  bool drained = true;
  for (;;) {
    boost::system::error_code ec;
    if (drained) {
      co_await socket_->async_wait(asio::socket_base::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
    } else {
      // The socket still holds datagrams and signals no new readiness for them: read on after
      // the rest of the worker had a turn.
      co_await asio::post(io_, asio::use_awaitable);
    }
    // operation_aborted comes from closeSocket and keeps the default "server closed" error.
    if (ec || closed_) {
      if (ec && ec != asio::error::operation_aborted) end = Error("read udp: " + ec.message());
      break;
    }
    drained = false;
    // At most kReceiveRounds batches are read before the loop yields. The loop also stops once a
    // batch shows the socket is empty.
    for (int round = 0; round < kReceiveRounds && !closed_ && !drained; ++round) {
      int got = quic::ReceiveDatagrams(fd_, recv_buf_, kMaxDatagram, bound_, received);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          drained = true;
          break;
        }
        // ICMP errors from earlier sends surface here; they concern one peer, not the socket.
        if (errno == EINTR || errno == ECONNREFUSED || errno == EHOSTUNREACH ||
            errno == ENETUNREACH || errno == EMSGSIZE) {
          continue;
        }
        end = Error(std::string("read udp: ") + std::strerror(errno), ErrorKind::kNetwork);
        closed_ = true;
        break;
      }
      for (int i = 0; i < got && !closed_; ++i) {
        const quic::Datagram& dg = received[static_cast<size_t>(i)];
        // Datagram i sits at offset i * kMaxDatagram in recv_buf_.
        std::span<uint8_t> slot(recv_buf_.data() + static_cast<size_t>(i) * kMaxDatagram, dg.len);
        quic::ForEachDatagram(slot, dg,
                              [this](std::span<uint8_t> bytes, const quic::Datagram& one) {
                                onDatagram(bytes, one, /*forwarded=*/false);
                                return !closed_;
                              });
      }
      // A batch that did not fill every entry means the socket is empty for now, so the next pass
      // waits for readiness instead of posting.
      drained = static_cast<size_t>(got) < received.size();
    }
    if (closed_) break;
  }
  closeSocket();
  shared_.EndpointClosed(end);
}

// fd_ is reset to -1 so the destructor does not close the descriptor a second time.
void Endpoint::closeSocket() {
  closed_ = true;
  if (socket_) {
    boost::system::error_code ec;
    socket_->close(ec);
    socket_.reset();
    fd_ = -1;
  }
}

// The first byte carries this worker's index so other workers can steer packets here. The ID is
// redrawn until it is unused in this endpoint's map.
ngtcp2_cid Endpoint::NewCid() {
  ngtcp2_cid cid;
  cid.datalen = kCidLen;
  do {
    RAND_bytes(cid.data, kCidLen);
    cid.data[0] = index_;
  } while (by_cid_.count(std::string(Key(cid.data, cid.datalen))) != 0);
  return cid;
}

// Never replaces an existing mapping; it returns false when the ID is already taken.
bool Endpoint::Register(std::string_view cid, const std::shared_ptr<Connection>& conn) {
  auto [it, inserted] = by_cid_.emplace(std::string(cid), conn);
  return inserted;
}

void Endpoint::Unregister(std::string_view cid) { by_cid_.erase(std::string(cid)); }

// Only IDs still mapped to this connection are erased. The posted lambda holds the last reference
// until a later turn.
void Endpoint::Remove(Connection* conn) {
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  for (const std::string& cid : conn->cids()) {
    auto found = by_cid_.find(cid);
    if (found != by_cid_.end() && found->second.get() == conn) by_cid_.erase(found);
  }
  // The connection may be running one of its own member functions: free it on a later turn.
  asio::post(io_, [keep = std::move(it->second)] {});
  conns_.erase(it);
  maybeFinishDrain();
}

// All blocked connections share one write wait. The list is moved out before the callbacks run, so
// a connection that blocks again inside OnWritable queues a new wait.
void Endpoint::WaitWritable(std::weak_ptr<Connection> conn) {
  blocked_.push_back(std::move(conn));
  if (write_wait_ || !socket_) return;
  write_wait_ = true;
  socket_->async_wait(asio::socket_base::wait_write, [this](boost::system::error_code ec) {
    write_wait_ = false;
    auto blocked = std::move(blocked_);
    blocked_.clear();
    if (ec) return;
    for (auto& weak : blocked) {
      if (auto c = weak.lock()) c->OnWritable();
    }
  });
}

// Runs on the owning worker's io_context. forwarded=true keeps the datagram from being steered
// again.
void Endpoint::OnForwarded(std::shared_ptr<std::vector<uint8_t>> data, quic::Datagram dg) {
  if (closed_) return;
  if (!forwarded_logged_) {
    forwarded_logged_ = true;
    logger::App()
        .Debug()
        .Uint("worker", index_)
        .Str("clientIP", quic::FormatAddress(dg.remote))
        .Msg("QUIC datagram steered to the worker owning its connection");
  }
  onDatagram({data->data(), data->size()}, dg, /*forwarded=*/true);
}

void Endpoint::onDatagram(std::span<uint8_t> data, const quic::Datagram& dg, bool forwarded) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    sendVersionNegotiation(vc, dg);
    return;
  }
  // Datagrams whose header cannot be decoded are dropped.
  if (rv != 0) return;

  auto it = by_cid_.find(std::string(Key(vc.dcid, vc.dcidlen)));
  if (it != by_cid_.end()) {
    std::shared_ptr<Connection> conn = it->second;
    conn->OnDatagram(data, dg);
    return;
  }

  // Our connection IDs name their worker. A client's first Initials carry an ID it chose itself,
  // so those start a connection wherever they land.
  if (!forwarded && vc.dcidlen == kCidLen && vc.dcid[0] != index_ &&
      vc.dcid[0] < shared_.endpoints.size() && !IsInitial(data)) {
    Endpoint& owner = *shared_.endpoints[vc.dcid[0]];
    auto copy = std::make_shared<std::vector<uint8_t>>(data.begin(), data.end());
    asio::post(owner.io(), [&owner, copy, dg] { owner.OnForwarded(copy, dg); });
    return;
  }

  // A short-header packet for an unknown ID gets a stateless reset.
  if (!IsLongHeader(data)) {
    sendStatelessReset({vc.dcid, vc.dcidlen}, data.size(), dg);
    return;
  }
  // During a drain, new Initials are ignored.
  if (!IsInitial(data) || draining_) return;
  accept(data, dg);
}

// The connection limit is checked before the token. A valid Retry token yields the client's
// original DCID; otherwise, once handshakes_ reaches retry_above_handshakes, the client is sent a
// Retry first.
void Endpoint::accept(std::span<uint8_t> data, const quic::Datagram& dg) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  if (conns_.size() >= shared_.options.max_connections_per_worker) return;

  std::optional<ngtcp2_cid> original_dcid;
  if (hd.token.len > 0) {
    original_dcid = shared_.token_key.VerifyRetryToken({hd.token.base, hd.token.len},
                                                       quic::AddressKey(dg.remote), hd.dcid,
                                                       quic::Now(), kRetryTokenLifetimeNs);
  }
  if (!original_dcid && handshakes_ >= shared_.options.retry_above_handshakes) {
    sendRetry(hd, dg);
    return;
  }
  std::shared_ptr<Connection> conn =
      Connection::Accept(*this, hd, dg, original_dcid ? &*original_dcid : nullptr);
  if (!conn) return;
  conns_.emplace(conn.get(), conn);
  ++handshakes_;
  conn->OnDatagram(data, dg);
}

// The new scid becomes the DCID of the client's next Initial, which init later reports as
// retry_scid.
void Endpoint::sendRetry(const ngtcp2_pkt_hd& hd, const quic::Datagram& dg) {
  ngtcp2_cid scid = NewCid();
  std::vector<uint8_t> token =
      shared_.token_key.MintRetryToken(quic::AddressKey(dg.remote), hd.dcid, scid, quic::Now());
  if (token.empty()) return;
  ngtcp2_crypto_aead aead = quic::RetryAead();
  ngtcp2_crypto_aead_ctx aead_ctx;
  if (!quic::NewRetryAeadContext(&aead_ctx)) return;
  uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  ngtcp2_ssize n =
      ngtcp2_pkt_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                             token.size(), quic::Encrypt, &aead, &aead_ctx);
  quic::DeleteAeadContext(&aead_ctx);
  if (n > 0) sendRaw({buf, static_cast<size_t>(n)}, dg);
}

void Endpoint::sendVersionNegotiation(const ngtcp2_version_cid& vc, const quic::Datagram& dg) {
  uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  uint8_t unused = 0;
  RAND_bytes(&unused, 1);
  const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  // The client's source ID becomes the reply's destination. Version 1 is the only version offered.
  ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
      buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) sendRaw({buf, static_cast<size_t>(n)}, dg);
}

void Endpoint::sendStatelessReset(std::span<const uint8_t> dcid, size_t received_len,
                                  const quic::Datagram& dg) {
  // Only for IDs we could have issued, and always shorter than what triggered it, so two
  // endpoints cannot keep resetting each other.
  constexpr size_t kMinResetLen =
      1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  // kMinResetLen is 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN. A
  // triggering packet of that length or shorter gets no reset.
  if (dcid.size() != kCidLen || received_len <= kMinResetLen) return;
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  shared_.reset_key.Token(dcid, token);
  // The reset is kept shorter than the packet that triggered it. With a 16-byte token, a 30-byte
  // packet gives min(29, 43) - 16 - 1 = 12 random bytes, and a 1200-byte packet gives 43 - 17 =
  // 26.
  size_t rand_len = std::min<size_t>(received_len - 1, 43) - NGTCP2_STATELESS_RESET_TOKENLEN - 1;
  uint8_t random[64];
  RAND_bytes(random, rand_len);
  uint8_t buf[64];
  ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(buf, sizeof buf, token, random, rand_len);
  if (n > 0) sendRaw({buf, static_cast<size_t>(n)}, dg);
}

// Sent as one segment; the sent count is not used.
void Endpoint::sendRaw(std::span<const uint8_t> data, const quic::Datagram& dg) {
  size_t sent = 0;
  sender_.Send(dg.remote, &dg.local, data, data.size(), &sent);
}

// The connections are copied first because StartDrain can close a connection, and closing erases
// it from conns_ through Remove.
void Endpoint::BeginDrain(std::function<void()> done) {
  draining_ = true;
  drain_done_ = std::move(done);
  std::vector<std::shared_ptr<Connection>> conns;
  for (auto& [ptr, conn] : conns_) conns.push_back(conn);
  for (auto& conn : conns) conn->StartDrain();
  maybeFinishDrain();
}

// Runs done at most once, since drain_done_ is cleared before it is called. It waits until every
// connection is gone.
void Endpoint::maybeFinishDrain() {
  if (!draining_ || !conns_.empty() || !drain_done_) return;
  auto done = std::move(drain_done_);
  drain_done_ = nullptr;
  closeSocket();
  done();
}

// CloseNow on each connection normally removes it from conns_ through remove. Without a pending
// drain callback, the socket is simply closed.
void Endpoint::CloseAll() {
  std::vector<std::shared_ptr<Connection>> conns;
  for (auto& [ptr, conn] : conns_) conns.push_back(conn);
  for (auto& conn : conns) conn->CloseNow();
  draining_ = true;
  if (conns_.empty()) {
    if (drain_done_) {
      maybeFinishDrain();
    } else {
      closeSocket();
    }
  }
}

}  // namespace quarrow::net::http3
