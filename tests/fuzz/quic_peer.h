// The far end of a QUIC connection for the HTTP/3 harnesses: ngtcp2 with our TLS glue on a loopback
// UDP socket, stepped by the harness between turns of the io_context that runs our side. It writes
// whatever stream bytes the input chooses, so nghttp3 on our side sees them exactly as it would
// see a real peer's: split into packets, interleaved across streams, finished or reset.
//
// An input is a list of records "op len bytes...": op's high nibble picks a stream slot (0-2: this
// peer's unidirectional streams, 3-15: request streams), its low nibble the action (see Apply).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <string>

#include <ngtcp2/ngtcp2.h>

#include "net/asio.h"
#include "net/quic/connection_core.h"
#include "net/quic/crypto.h"
#include "net/quic/tls.h"

namespace quarrow::fuzz {

namespace quic = net::quic;

class QuicPeer {
 public:
  QuicPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    local_.sin_family = AF_INET;
    local_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof local_;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local_), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &len) != 0) {
      std::perror("quic peer socket");
      std::abort();
    }
  }
  ~QuicPeer() {
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
    ::close(fd_);
  }
  QuicPeer(const QuicPeer&) = delete;
  QuicPeer& operator=(const QuicPeer&) = delete;

  uint16_t port() const { return ntohs(local_.sin_port); }
  bool handshake_done() const { return handshake_done_; }
  // The connection ended: closed by the other side, or failed here.
  bool closed() const { return closed_; }
  // Bytes received on a stream the other side wrote to, and whether it finished it.
  const std::string& received(int64_t id) { return streams_[id].in; }
  bool finished(int64_t id) { return streams_[id].in_fin; }
  // Every request stream this peer opened has its answer finished, or was reset by either side.
  bool RequestsSettled() const {
    for (const auto& [id, s] : streams_) {
      if (ngtcp2_is_bidi_stream(id) && !s.in_fin && !s.reset && !s.peer_reset) return false;
    }
    return true;
  }

  // Client role: sends the first flight to 127.0.0.1:`port`, offering `alpn`.
  void Connect(uint16_t port, SSL_CTX* ctx, const char* server_name, std::string_view alpn) {
    remote_ = local_;
    remote_.sin_port = htons(port);
    ngtcp2_cid dcid = RandomCid(), scid = RandomCid();
    ngtcp2_settings settings = Settings();
    ngtcp2_transport_params params = Params();
    ngtcp2_callbacks cb = Callbacks(false);
    ngtcp2_path path = Path();
    if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                               &params, nullptr, this) != 0) {
      std::abort();
    }
    ssl_.reset(SSL_new(ctx));
    SSL_set_connect_state(ssl_.get());
    SSL_set_quic_method(ssl_.get(), quic::QuicMethod());
    SSL_set_tlsext_host_name(ssl_.get(), server_name);
    std::string protos(1, static_cast<char>(alpn.size()));
    protos.append(alpn);
    SSL_set_alpn_protos(ssl_.get(), reinterpret_cast<const uint8_t*>(protos.data()),
                        protos.size());
    quic::Attach(ssl_.get(), conn_);
    Flush();
  }

  // Server role: the first Initial that arrives starts the connection, with `ctx` (ALPN chosen by
  // it) for the handshake.
  void Listen(SSL_CTX* ctx) { server_ctx_ = ctx; }

  // Reads what arrived, runs due timers and writes what ngtcp2 has. True when anything happened.
  bool Step() {
    bool active = false;
    uint8_t buf[65536];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) break;
      active = true;
      if (closed_) continue;
      if (conn_ == nullptr && !Accept({buf, size_t(n)}, from)) continue;
      ngtcp2_path path = Path();
      ngtcp2_pkt_info pi{};
      if (ngtcp2_conn_read_pkt(conn_, &path, &pi, buf, size_t(n), quic::Now()) != 0) {
        closed_ = true;
      }
    }
    if (conn_ == nullptr || closed_) return active;
    if (ngtcp2_conn_get_expiry(conn_) <= quic::Now() &&
        ngtcp2_conn_handle_expiry(conn_, quic::Now()) != 0) {
      closed_ = true;
      return true;
    }
    return Flush() || active;
  }

  // Applies one record: op's high nibble picks the stream slot, its low nibble the action.
  void Apply(uint8_t op, std::string_view data) {
    if (conn_ == nullptr || closed_) return;
    int64_t id = StreamId(op >> 4);
    if (id < 0) return;
    Stream& s = streams_[id];
    switch (op & 0x0f) {
      case 0x9:  // reset: RESET_STREAM and STOP_SENDING, the code from the data
        ngtcp2_conn_shutdown_stream(conn_, id, 0x100 + (data.empty() ? 0 : uint8_t(data[0])));
        s.reset = true;
        break;
      case 0xa:  // STOP_SENDING only
        ngtcp2_conn_shutdown_stream_read(conn_, id, 0x10c);
        break;
      case 0x8:  // the data, then FIN
        s.out.append(data);
        s.fin = true;
        break;
      default:
        s.out.append(data);
        break;
    }
  }

  // A request stream of this client's own, or -1 while the other side allows no more.
  int64_t OpenRequest() {
    int64_t id = -1;
    if (conn_ == nullptr || closed_ || !handshake_done_ ||
        ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) {
      return -1;
    }
    return id;
  }
  // Queues `data` on stream `id`, ending the stream after it when `fin`.
  void Write(int64_t id, std::string_view data, bool fin) {
    Stream& s = streams_[id];
    s.out.append(data);
    s.fin = s.fin || fin;
  }
  // RESET_STREAM and STOP_SENDING with `code`; what was not sent yet is dropped.
  void Reset(int64_t id, uint64_t code) {
    if (conn_ == nullptr || closed_) return;
    ngtcp2_conn_shutdown_stream(conn_, id, code);
    streams_[id].reset = true;
  }
  // The error code of the CONNECTION_CLOSE the other side sent; 0 when none arrived.
  uint64_t PeerCloseCode() const {
    if (conn_ == nullptr) return 0;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    return ccerr.error_code;
  }

  // Closes the connection with H3_NO_ERROR and sends the close.
  void Close() {
    if (conn_ == nullptr || closed_) return;
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_set_application_error(&error, 0x100, nullptr, 0);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    uint8_t pkt[1500];
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, pkt, sizeof pkt,
                                                        &error, quic::Now());
    if (n > 0) Send(pkt, size_t(n));
    closed_ = true;
  }

 private:
  struct Stream {
    std::string out;
    size_t sent = 0;
    bool fin = false;
    bool fin_sent = false;
    bool reset = false;
    std::string in;
    bool in_fin = false;
    bool peer_reset = false;
  };

  static ngtcp2_cid RandomCid() {
    ngtcp2_cid cid;
    cid.datalen = 16;
    quic::RandCallback(cid.data, cid.datalen, nullptr);
    return cid;
  }
  static QuicPeer* Self(void* ud) { return static_cast<QuicPeer*>(ud); }

  static ngtcp2_settings Settings() {
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = quic::Now();
    return settings;
  }
  static ngtcp2_transport_params Params() {
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 16;
    params.initial_max_streams_uni = 8;
    params.initial_max_data = 1 << 20;
    params.initial_max_stream_data_bidi_local = 1 << 18;
    params.initial_max_stream_data_bidi_remote = 1 << 18;
    params.initial_max_stream_data_uni = 1 << 18;
    params.max_idle_timeout = 30 * NGTCP2_SECONDS;
    return params;
  }
  static ngtcp2_callbacks Callbacks(bool server) {
    ngtcp2_callbacks cb{};
    quic::SetCryptoCallbacks(&cb, server);
    cb.handshake_completed = [](ngtcp2_conn*, void* ud) {
      Self(ud)->handshake_done_ = true;
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                             const uint8_t* data, size_t len, void* ud, void*) {
      Stream& s = Self(ud)->streams_[id];
      s.in.append(reinterpret_cast<const char*>(data), len);
      if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.in_fin = true;
      // Read at once: the credit goes straight back.
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    };
    cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
      Self(ud)->streams_[id].peer_reset = true;
      return 0;
    };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                  void*) {
      cid->datalen = cidlen;
      quic::RandCallback(cid->data, cidlen, nullptr);
      quic::RandCallback(token, NGTCP2_STATELESS_RESET_TOKENLEN, nullptr);
      return 0;
    };
    return cb;
  }

  ngtcp2_path Path() {
    return {{reinterpret_cast<sockaddr*>(&local_), sizeof local_},
            {reinterpret_cast<sockaddr*>(&remote_), sizeof remote_},
            nullptr};
  }

  bool Accept(std::span<const uint8_t> pkt, const sockaddr_in& from) {
    ngtcp2_pkt_hd hd;
    if (server_ctx_ == nullptr || ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return false;
    remote_ = from;
    ngtcp2_cid scid = RandomCid();
    ngtcp2_settings settings = Settings();
    ngtcp2_transport_params params = Params();
    params.original_dcid = hd.dcid;
    params.initial_scid = scid;
    ngtcp2_callbacks cb = Callbacks(true);
    ngtcp2_path path = Path();
    if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                               &params, nullptr, this) != 0) {
      std::abort();
    }
    ssl_.reset(SSL_new(server_ctx_));
    SSL_set_accept_state(ssl_.get());
    quic::Attach(ssl_.get(), conn_);
    if (!quic::SetLocalTransportParams(ssl_.get(), conn_)) std::abort();
    return true;
  }

  // Slots 0-2 are this peer's own unidirectional streams; 3 and up are request streams: opened
  // here by a client, the client's first request stream (0) for a server.
  int64_t StreamId(int slot) {
    auto it = slots_.find(slot);
    if (it != slots_.end()) return it->second;
    int64_t id = -1;
    if (slot < 3) {
      if (!handshake_done_ || ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) != 0) return -1;
    } else if (server_ctx_ != nullptr) {
      id = 0;
    } else if (!handshake_done_ || ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) {
      return -1;
    }
    slots_[slot] = id;
    return id;
  }

  // Writes stream data first, then whatever else ngtcp2 has (acknowledgements, handshake, close),
  // within its congestion window.
  bool Flush() {
    bool wrote = false;
    uint8_t pkt[1500];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    for (auto& [id, s] : streams_) {
      while (!s.reset && (s.sent < s.out.size() || (s.fin && !s.fin_sent))) {
        ngtcp2_vec vec{reinterpret_cast<uint8_t*>(s.out.data() + s.sent), s.out.size() - s.sent};
        ngtcp2_ssize datalen = -1;
        ngtcp2_ssize n = ngtcp2_conn_writev_stream(
            conn_, &ps.path, &pi, pkt, sizeof pkt, &datalen,
            s.fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE, id, &vec, 1,
            quic::Now());
        if (n < 0) {
          if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
              n == NGTCP2_ERR_STREAM_NOT_FOUND) {
            break;
          }
          closed_ = true;
          return true;
        }
        if (datalen >= 0) {
          s.sent += size_t(datalen);
          if (s.fin && s.sent == s.out.size()) s.fin_sent = true;
        }
        if (n == 0) return wrote;  // out of congestion window: the next step goes on
        Send(pkt, size_t(n));
        wrote = true;
      }
    }
    for (int i = 0; i < 64; ++i) {
      ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, pkt, sizeof pkt, nullptr,
                                                 NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0,
                                                 quic::Now());
      if (n < 0) {
        closed_ = true;
        return true;
      }
      if (n == 0) break;
      Send(pkt, size_t(n));
      wrote = true;
    }
    return wrote;
  }

  void Send(const uint8_t* pkt, size_t len) {
    ::sendto(fd_, pkt, len, 0, reinterpret_cast<const sockaddr*>(&remote_), sizeof remote_);
  }

  int fd_ = -1;
  sockaddr_in local_{};
  sockaddr_in remote_{};
  SSL_CTX* server_ctx_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;
  bssl::UniquePtr<SSL> ssl_;
  bool handshake_done_ = false;
  bool closed_ = false;
  std::map<int64_t, Stream> streams_;
  std::map<int, int64_t> slots_;
};

// Turns the io_context of our side and steps the peer until `done()` or `limit` passes; sleeps on
// the io_context only when neither had anything to do.
template <class Done>
bool PumpUntil(asio::io_context& io, QuicPeer& peer, Done done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    bool busy = io.poll() > 0;
    busy = peer.Step() || busy;
    if (!busy) io.run_one_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Pumps until `settled()`, or both sides have been idle for `quiet` in a row, or `limit` passes.
template <class Settled>
void PumpUntilQuiet(asio::io_context& io, QuicPeer& peer, Settled settled,
                    std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  auto idle_since = std::chrono::steady_clock::now();
  while (!peer.closed() && !settled() && std::chrono::steady_clock::now() < end) {
    bool busy = io.poll() > 0;
    busy = peer.Step() || busy;
    auto now = std::chrono::steady_clock::now();
    if (busy) {
      idle_since = now;
    } else if (now - idle_since >= quiet) {
      return;
    } else {
      io.run_one_for(std::chrono::milliseconds(1));
    }
  }
}

// Feeds the records of `input` to the peer: "op len bytes..." until the input ends.
inline void ApplyRecords(QuicPeer& peer, std::string_view input) {
  while (input.size() >= 2) {
    uint8_t op = uint8_t(input[0]);
    size_t len = std::min<size_t>(uint8_t(input[1]), input.size() - 2);
    peer.Apply(op, input.substr(2, len));
    input.remove_prefix(2 + len);
  }
}

}  // namespace quarrow::fuzz
