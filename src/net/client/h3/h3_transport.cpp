#include "net/client/h3/h3_transport.h"

#include "net/http/numbers.h"
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>

#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/ssl.h"
#include "net/client/errors.h"
#include "net/client/event.h"
#include "net/client/gzip_body.h"
#include "net/client/url.h"
#include "net/quic/tls.h"
#include "net/tls/tls_stream.h"

namespace quarrow::net::client {
namespace {

using udp = asio::ip::udp;
constexpr size_t kMaxPacket = 1452;
constexpr size_t kBodyChunk = 16384;
constexpr int kMaxBurst = 64;
constexpr int kReceiveBuffer = 4 << 20;         // packets per write pass
constexpr size_t kMaxUnackedBody = 256 * 1024;  // request body bytes in flight per stream
constexpr uint64_t kStreamWindow = 1 << 20;
constexpr uint64_t kConnWindow = 8 << 20;

std::atomic<uint64_t> g_next_id{1};

ngtcp2_tstamp nowNs() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

uint64_t ns(std::chrono::steady_clock::duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

Error quicError(std::string text, ErrorKind kind, bool before_handshake, std::string_view addr) {
  Error out("QUIC " + std::string(before_handshake ? "dial " : "") + std::string(addr),
            Error(std::move(text), kind));
  // Nothing of a request leaves before the handshake completed (no early data).
  if (before_handshake) out.set_op("dial");
  return out;
}

bool hopByHop(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade", "Host", "Te"};
  for (auto n : kNames) {
    if (http::EqualFold(name, n)) return true;
  }
  return false;
}

class H3Conn;

// One request/response exchange on a bidirectional stream.
struct H3Stream {
  explicit H3Stream(asio::any_io_executor ex) : wake(ex), acked(ex) {}
  int64_t id = -1;
  // Request body: chunks handed to nghttp3 stay here until acknowledged.
  std::unique_ptr<http::Body> body;
  std::deque<std::string> chunks;
  size_t handed = 0;  // chunks given to nghttp3
  size_t unacked = 0;
  size_t front_acked = 0;  // acknowledged bytes of chunks.front()
  bool body_done = false;
  // Response.
  int status = 0;
  http::Headers headers;
  http::Headers trailers;
  bool has_trailers = false;
  bool headers_done = false;
  std::string data;
  size_t data_pos = 0;
  bool ended = false;
  bool closed = false;
  std::optional<Error> error;
  AsyncEvent wake;   // headers, data, end or failure arrived
  AsyncEvent acked;  // request body bytes were acknowledged
};

class H3Conn : public std::enable_shared_from_this<H3Conn> {
 public:
  H3Conn(asio::any_io_executor ex, std::string addr)
      : ex_(ex), socket_(ex), timer_(ex), ready_(ex), addr_(std::move(addr)) {}
  ~H3Conn() {
    if (h3_ != nullptr) nghttp3_conn_del(h3_);
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  }

  awaitable<Result<void>> Dial(const ParsedUrl& url, const std::string& server_name, SSL_CTX* ctx,
                               const H3TransportOptions& options);
  // Waits for a dial that someone else started.
  awaitable<Result<void>> WaitReady() {
    if (!ready_.IsSet()) co_await ready_.Wait();
    if (failed_) co_return quarrow::Fail(*failed_);
    co_return Result<void>{};
  }
  bool Usable() const {
    return !failed_ && !goaway_ &&
           (!ready_.IsSet() || ngtcp2_conn_get_streams_bidi_left(conn_) > 0);
  }
  awaitable<Result<std::unique_ptr<ClientResponse>>> Exchange(
      ClientRequest& request, const ParsedUrl& url,
      std::chrono::steady_clock::duration header_limit);

  void ExtendCredit(int64_t id, size_t n) {
    if (failed_ || n == 0) return;
    ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    ScheduleWrite();
  }
  void Abandon(H3Stream& s) {
    if (failed_ || s.closed) return;
    ngtcp2_conn_shutdown_stream(conn_, s.id, NGHTTP3_H3_REQUEST_CANCELLED);
    ScheduleWrite();
  }
  void ScheduleWrite() {
    if (write_scheduled_ || failed_) return;
    write_scheduled_ = true;
    asio::post(ex_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->WriteNow();
    });
  }

  // Callbacks.
  int OnStreamData(uint32_t flags, int64_t id, const uint8_t* data, size_t len);
  int OnStreamClose(uint32_t flags, int64_t id, uint64_t code);
  int OnHandshakeCompleted();
  H3Stream* StreamOf(int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void OnGoaway() { goaway_ = true; }
  // Tells the origin the connection is done (best effort) and drops it.
  void CloseNow();
  ngtcp2_conn* quic() const { return conn_; }
  nghttp3_conn* h3() const { return h3_; }

 private:
  awaitable<void> ReadLoop();
  awaitable<void> PumpBody(std::shared_ptr<H3Stream> s);
  void WriteNow();
  void ArmTimer();
  void Abort(Error e);
  void FailLib(int liberr);
  int SetupHttp3();

  asio::any_io_executor ex_;
  udp::socket socket_;
  asio::steady_timer timer_;
  AsyncEvent ready_;
  std::string addr_;
  ngtcp2_conn* conn_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  bssl::UniquePtr<SSL> ssl_;
  udp::endpoint local_, remote_;
  std::unordered_map<int64_t, std::shared_ptr<H3Stream>> streams_;
  std::optional<Error> failed_;
  bool handshake_done_ = false;
  bool goaway_ = false;
  bool write_scheduled_ = false;
  ngtcp2_tstamp armed_expiry_ = UINT64_MAX;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(kMaxPacket);
};

H3Conn* Self(void* ud) { return static_cast<H3Conn*>(ud); }
H3Stream* StreamData(void* sud) { return static_cast<H3Stream*>(sud); }

std::string_view View(nghttp3_rcbuf* b) {
  auto v = nghttp3_rcbuf_get_buf(b);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

const ngtcp2_callbacks& QuicCallbacks() {
  static const ngtcp2_callbacks cbs = [] {
    ngtcp2_callbacks cb{};
    quic::SetCryptoCallbacks(&cb, /*server=*/false);
    cb.handshake_completed = [](ngtcp2_conn*, void* ud) {
      return Self(ud)->OnHandshakeCompleted();
    };
    cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* d,
                             size_t len, void* ud,
                             void*) { return Self(ud)->OnStreamData(flags, id, d, len); };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t len, void* ud,
                                     void*) {
      nghttp3_conn* h3 = Self(ud)->h3();
      return h3 && nghttp3_conn_add_ack_offset(h3, id, len) != 0 ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
    };
    cb.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
      return Self(ud)->OnStreamClose(flags, id, code);
    };
    cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
      nghttp3_conn* h3 = Self(ud)->h3();
      return h3 && nghttp3_conn_shutdown_stream_read(h3, id) != 0 ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
    };
    cb.stream_stop_sending = [](ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
      nghttp3_conn* h3 = Self(ud)->h3();
      return h3 && nghttp3_conn_shutdown_stream_read(h3, id) != 0 ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
    };
    cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
      nghttp3_conn* h3 = Self(ud)->h3();
      return h3 && nghttp3_conn_unblock_stream(h3, id) != 0 ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
    };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                  void*) {
      cid->datalen = cidlen;
      if (RAND_bytes(cid->data, cidlen) != 1) return NGTCP2_ERR_CALLBACK_FAILURE;
      return RAND_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN) == 1 ? 0
                                                                     : NGTCP2_ERR_CALLBACK_FAILURE;
    };
    return cb;
  }();
  return cbs;
}

const nghttp3_callbacks& H3Callbacks() {
  static const nghttp3_callbacks cbs = [] {
    nghttp3_callbacks cb{};
    cb.acked_stream_data = [](nghttp3_conn*, int64_t, uint64_t len, void*, void* sud) {
      if (H3Stream* s = StreamData(sud)) {
        size_t left = static_cast<size_t>(len);
        s->unacked -= std::min(s->unacked, left);
        // nghttp3 still points into partly acknowledged chunks: only whole ones are dropped.
        s->front_acked += left;
        while (!s->chunks.empty() && s->handed > 0 && s->front_acked >= s->chunks.front().size()) {
          s->front_acked -= s->chunks.front().size();
          s->chunks.pop_front();
          --s->handed;
        }
        s->acked.Set();
      }
      return 0;
    };
    cb.recv_header = [](nghttp3_conn*, int64_t, int32_t token, nghttp3_rcbuf* name,
                        nghttp3_rcbuf* value, uint8_t, void*, void* sud) {
      H3Stream* s = StreamData(sud);
      if (s == nullptr) return 0;
      if (token == NGHTTP3_QPACK_TOKEN__STATUS) {
        auto st = http::ParseStatusCode(View(value));
        if (!st) {
          s->error = Error("http3: malformed :status in response", ErrorKind::kNetwork);
          return NGHTTP3_ERR_CALLBACK_FAILURE;
        }
        s->status = *st;
      } else if (!View(name).empty() && View(name)[0] != ':') {
        s->headers.Add(View(name), View(value));
      }
      return 0;
    };
    cb.end_headers = [](nghttp3_conn*, int64_t, int fin, void*, void* sud) {
      H3Stream* s = StreamData(sud);
      if (s == nullptr) return 0;
      // Interim answers (1xx) are skipped: the final header block follows.
      if (s->status >= 100 && s->status < 200) {
        s->headers = http::Headers();
        s->status = 0;
        return 0;
      }
      s->headers_done = true;
      if (fin) s->ended = true;
      s->wake.Set();
      return 0;
    };
    cb.recv_trailer = [](nghttp3_conn*, int64_t, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                         uint8_t, void*, void* sud) {
      if (H3Stream* s = StreamData(sud)) {
        s->trailers.Add(View(name), View(value));
        s->has_trailers = true;
      }
      return 0;
    };
    cb.recv_data = [](nghttp3_conn*, int64_t, const uint8_t* data, size_t len, void*, void* sud) {
      if (H3Stream* s = StreamData(sud)) {
        s->data.append(reinterpret_cast<const char*>(data), len);
        s->wake.Set();
      }
      return 0;
    };
    cb.deferred_consume = [](nghttp3_conn*, int64_t id, size_t n, void* ud, void*) {
      Self(ud)->ExtendCredit(id, n);
      return 0;
    };
    cb.end_stream = [](nghttp3_conn*, int64_t, void*, void* sud) {
      if (H3Stream* s = StreamData(sud)) {
        s->ended = true;
        s->wake.Set();
      }
      return 0;
    };
    cb.stream_close = [](nghttp3_conn*, int64_t, uint64_t code, void*, void* sud) {
      if (H3Stream* s = StreamData(sud)) {
        s->closed = true;
        if (!s->ended && !s->error) {
          s->error = Error("QUIC stream reset by peer (code " + std::to_string(code) + ")",
                           ErrorKind::kNetwork);
        }
        s->wake.Set();
        s->acked.Set();
      }
      return 0;
    };
    cb.reset_stream = [](nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
      int rv = ngtcp2_conn_shutdown_stream_write(Self(ud)->quic(), id, code);
      return rv == 0 || rv == NGTCP2_ERR_STREAM_NOT_FOUND ? 0 : NGHTTP3_ERR_CALLBACK_FAILURE;
    };
    cb.stop_sending = [](nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
      int rv = ngtcp2_conn_shutdown_stream_read(Self(ud)->quic(), id, code);
      return rv == 0 || rv == NGTCP2_ERR_STREAM_NOT_FOUND ? 0 : NGHTTP3_ERR_CALLBACK_FAILURE;
    };
    cb.shutdown = [](nghttp3_conn*, int64_t, void* ud) {
      Self(ud)->OnGoaway();
      return 0;
    };
    return cb;
  }();
  return cbs;
}

nghttp3_ssize ReadBody(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* flags,
                       void*, void* sud) {
  H3Stream* s = StreamData(sud);
  size_t n = 0;
  while (n < veccnt && s->handed < s->chunks.size()) {
    std::string& c = s->chunks[s->handed++];
    vec[n].base = reinterpret_cast<uint8_t*>(c.data());
    vec[n].len = c.size();
    ++n;
  }
  if (s->body_done && s->handed == s->chunks.size()) {
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    return static_cast<nghttp3_ssize>(n);
  }
  return n == 0 ? NGHTTP3_ERR_WOULDBLOCK : static_cast<nghttp3_ssize>(n);
}

awaitable<Result<void>> H3Conn::Dial(const ParsedUrl& url, const std::string& server_name,
                                     SSL_CTX* ctx, const H3TransportOptions& options) {
  auto finish = [&](Error e) -> Result<void> {
    failed_ = e;
    ready_.Set();
    return quarrow::Fail(std::move(e));
  };
  boost::system::error_code ec;
  udp::resolver resolver(ex_);
  auto results = co_await resolver.async_resolve(url.host, std::to_string(url.port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec || results.empty()) co_return finish(DnsError(url.host, ec));
  remote_ = results.begin()->endpoint();
  socket_.open(remote_.protocol(), ec);
  if (!ec) {
    // Room for a burst of a fast origin: datagrams dropped here cost retransmissions.
    boost::system::error_code ignored;
    socket_.set_option(asio::socket_base::receive_buffer_size(kReceiveBuffer), ignored);
    socket_.connect(remote_, ec);
  }
  if (!ec) local_ = socket_.local_endpoint(ec);
  if (ec) co_return finish(quicError(ec.message(), ErrorKind::kDial, true, addr_));

  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  scid.datalen = 17;
  RAND_bytes(dcid.data, dcid.datalen);
  RAND_bytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = nowNs();
  settings.handshake_timeout = ns(options.handshake_timeout);
  settings.max_window = kConnWindow * 2;
  settings.max_stream_window = kStreamWindow * 4;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.initial_max_streams_uni = 8;
  params.initial_max_streams_bidi = 0;
  params.max_idle_timeout = ns(options.idle_timeout);
  ngtcp2_path path{{const_cast<sockaddr*>(local_.data()), static_cast<socklen_t>(local_.size())},
                   {const_cast<sockaddr*>(remote_.data()), static_cast<socklen_t>(remote_.size())},
                   nullptr};
  if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &QuicCallbacks(),
                             &settings, &params, nullptr, this) != 0) {
    conn_ = nullptr;
    co_return finish(quicError("cannot create connection", ErrorKind::kDial, true, addr_));
  }
  ssl_.reset(SSL_new(ctx));
  SSL_set_connect_state(ssl_.get());
  static const uint8_t kAlpn[] = {2, 'h', '3'};
  SSL_set_alpn_protos(ssl_.get(), kAlpn, sizeof kAlpn);
  const std::string& name = server_name.empty() ? url.host : server_name;
  boost::system::error_code addr_ec;
  const bool is_ip = !asio::ip::make_address(name, addr_ec).is_unspecified() && !addr_ec;
  if (!is_ip) SSL_set_tlsext_host_name(ssl_.get(), name.c_str());
  if (options.insecure) {
    SSL_set_verify(ssl_.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_set_verify(ssl_.get(), SSL_VERIFY_PEER, nullptr);
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), name.c_str());
    } else {
      SSL_set1_host(ssl_.get(), name.c_str());
    }
  }
  SSL_set_quic_method(ssl_.get(), quic::QuicMethod());
  quic::Attach(ssl_.get(), conn_);
  if (!quic::SetLocalTransportParams(ssl_.get(), conn_)) {
    co_return finish(quicError("transport parameters", ErrorKind::kDial, true, addr_));
  }
  asio::co_spawn(
      ex_, [self = shared_from_this()] { return self->ReadLoop(); }, asio::detached);
  WriteNow();
  co_await ready_.Wait();
  if (failed_) co_return quarrow::Fail(*failed_);
  co_return Result<void>{};
}

int H3Conn::OnHandshakeCompleted() {
  handshake_done_ = true;
  if (SetupHttp3() != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  ready_.Set();
  return 0;
}

int H3Conn::SetupHttp3() {
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 100;
  if (nghttp3_conn_client_new(&h3_, &H3Callbacks(), &settings, nullptr, this) != 0) return -1;
  int64_t control, enc, dec;
  if (ngtcp2_conn_open_uni_stream(conn_, &control, nullptr) != 0 ||
      nghttp3_conn_bind_control_stream(h3_, control) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &enc, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &dec, nullptr) != 0 ||
      nghttp3_conn_bind_qpack_streams(h3_, enc, dec) != 0) {
    return -1;
  }
  return 0;
}

int H3Conn::OnStreamData(uint32_t flags, int64_t id, const uint8_t* data, size_t len) {
  if (h3_ == nullptr) return NGTCP2_ERR_CALLBACK_FAILURE;
  auto consumed =
      nghttp3_conn_read_stream(h3_, id, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  if (consumed < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  // Framing is credited now; body bytes when the caller reads them.
  ExtendCredit(id, static_cast<size_t>(consumed));
  return 0;
}

int H3Conn::OnStreamClose(uint32_t flags, int64_t id, uint64_t code) {
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
  if (h3_ != nullptr) {
    int rv = nghttp3_conn_close_stream(h3_, id, code);
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (H3Stream* s = StreamOf(id)) {
    s->closed = true;
    if (!s->ended && !s->error) s->error = Error("QUIC stream closed", ErrorKind::kNetwork);
    s->wake.Set();
    s->acked.Set();
  }
  streams_.erase(id);
  return 0;
}

void H3Conn::Abort(Error e) {
  if (failed_) return;
  failed_ = e;
  boost::system::error_code ec;
  timer_.cancel();
  socket_.close(ec);
  for (auto& [id, s] : streams_) {
    if (!s->error) s->error = e;
    s->wake.Set();
    s->acked.Set();
  }
  streams_.clear();
  ready_.Set();
}

void H3Conn::FailLib(int liberr) {
  const bool early = !handshake_done_;
  if (liberr == NGTCP2_ERR_IDLE_CLOSE || liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    Abort(quicError("timeout: no recent network activity", ErrorKind::kTimeout, early, addr_));
    return;
  }
  if (liberr == NGTCP2_ERR_DRAINING) {
    Abort(quicError("connection closed by peer", ErrorKind::kNetwork, early, addr_));
    return;
  }
  // Tell the peer first, best effort.
  ngtcp2_connection_close_error cerr;
  ngtcp2_connection_close_error_set_transport_error_liberr(&cerr, liberr, nullptr, 0);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf_.data(), buf_.size(), &cerr,
                                              nowNs());
  boost::system::error_code ec;
  if (n > 0) socket_.send(asio::buffer(buf_.data(), static_cast<size_t>(n)), 0, ec);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    Abort(quicError(
        "TLS handshake failed (alert " + std::to_string(ngtcp2_conn_get_tls_alert(conn_)) + ")",
        ErrorKind::kTls, early, addr_));
  } else {
    Abort(quicError(ngtcp2_strerror(liberr), ErrorKind::kNetwork, early, addr_));
  }
}

void H3Conn::CloseNow() {
  if (failed_ || conn_ == nullptr || !handshake_done_) return;
  ngtcp2_connection_close_error cerr;
  ngtcp2_connection_close_error_set_application_error(&cerr, NGHTTP3_H3_NO_ERROR, nullptr, 0);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf_.data(), buf_.size(), &cerr,
                                              nowNs());
  boost::system::error_code ec;
  if (n > 0) socket_.send(asio::buffer(buf_.data(), static_cast<size_t>(n)), 0, ec);
  Abort(quicError("connection closed", ErrorKind::kNetwork, false, addr_));
}

awaitable<void> H3Conn::ReadLoop() {
  auto self = shared_from_this();
  std::vector<uint8_t> rbuf(65536);
  while (!failed_) {
    boost::system::error_code ec;
    size_t n = co_await socket_.async_receive(asio::buffer(rbuf),
                                              asio::redirect_error(asio::use_awaitable, ec));
    if (failed_) break;
    if (ec) {
      // A refused port shows as ECONNREFUSED on the connected socket (ICMP unreachable).
      const bool refused = ec == asio::error::connection_refused;
      Abort(quicError(refused ? "connection refused" : ec.message(),
                      refused ? ErrorKind::kRefused : ErrorKind::kNetwork, !handshake_done_,
                      addr_));
      break;
    }
    ngtcp2_path path{
        {const_cast<sockaddr*>(local_.data()), static_cast<socklen_t>(local_.size())},
        {const_cast<sockaddr*>(remote_.data()), static_cast<socklen_t>(remote_.size())},
        nullptr};
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, rbuf.data(), n, nowNs());
    if (rv != 0) {
      FailLib(rv);
      break;
    }
    WriteNow();
  }
}

void H3Conn::WriteNow() {
  write_scheduled_ = false;
  if (failed_ || conn_ == nullptr) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  const ngtcp2_tstamp ts = nowNs();
  int packets = 0;
  for (; packets < kMaxBurst; ++packets) {
    int64_t stream_id = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize veccnt = 0;
    if (h3_ != nullptr && ngtcp2_conn_get_max_data_left(conn_) > 0) {
      veccnt = nghttp3_conn_writev_stream(h3_, &stream_id, &fin, vec, 16);
      if (veccnt < 0) {
        FailLib(NGTCP2_ERR_CALLBACK_FAILURE);
        return;
      }
    }
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize ndatalen = -1;
    auto nwrite = ngtcp2_conn_writev_stream(
        conn_, &ps.path, &pi, buf_.data(), buf_.size(), &ndatalen, flags, stream_id,
        reinterpret_cast<const ngtcp2_vec*>(vec), static_cast<size_t>(veccnt), ts);
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        nghttp3_conn_block_stream(h3_, stream_id);
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR) {
        nghttp3_conn_shutdown_stream_write(h3_, stream_id);
        continue;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        if (nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<size_t>(ndatalen)) != 0) {
          FailLib(NGTCP2_ERR_CALLBACK_FAILURE);
          return;
        }
        continue;
      }
      FailLib(static_cast<int>(nwrite));
      return;
    }
    if (ndatalen >= 0 && stream_id >= 0 &&
        nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<size_t>(ndatalen)) != 0) {
      FailLib(NGTCP2_ERR_CALLBACK_FAILURE);
      return;
    }
    if (nwrite == 0) break;
    boost::system::error_code ec;
    socket_.send(asio::buffer(buf_.data(), static_cast<size_t>(nwrite)), 0, ec);
    if (ec == asio::error::connection_refused) {
      Abort(quicError("connection refused", ErrorKind::kRefused, !handshake_done_, addr_));
      return;
    }
    // Other send failures (a full socket buffer) are losses that QUIC recovers from.
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  ArmTimer();
  // More may be waiting: give the rest of the worker a turn first.
  if (packets == kMaxBurst) ScheduleWrite();
}

void H3Conn::ArmTimer() {
  // Re-arming costs a system call to reprogram the loop's timer: only when the deadline moved.
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == armed_expiry_) return;
  armed_expiry_ = expiry;
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([weak = weak_from_this(), expiry](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->failed_ || self->armed_expiry_ != expiry) return;
    self->armed_expiry_ = UINT64_MAX;
    int rv = ngtcp2_conn_handle_expiry(self->conn_, nowNs());
    if (rv != 0) {
      self->FailLib(rv);
      return;
    }
    self->WriteNow();
  });
}

awaitable<void> H3Conn::PumpBody(std::shared_ptr<H3Stream> s) {
  auto self = shared_from_this();
  for (;;) {
    while (s->unacked >= kMaxUnackedBody && !s->closed && !failed_) {
      s->acked.Reset();
      co_await s->acked.Wait();
    }
    if (s->closed || failed_) co_return;
    std::string chunk(kBodyChunk, '\0');
    auto n = co_await s->body->Read(std::span<char>(chunk.data(), chunk.size()));
    if (s->closed || failed_) co_return;
    if (!n) {
      s->error = Error("http: reading request body", n.error());
      Abandon(*s);
      s->wake.Set();
      co_return;
    }
    if (*n == 0) {
      s->body_done = true;
    } else {
      chunk.resize(*n);
      s->unacked += *n;
      s->chunks.push_back(std::move(chunk));
    }
    nghttp3_conn_resume_stream(h3_, s->id);
    ScheduleWrite();
    if (s->body_done) co_return;
  }
}

// The response body: data the stream received, read at the caller's pace; reading credits the
// flow-control window.
class H3Body final : public http::Body {
 public:
  H3Body(std::shared_ptr<H3Conn> conn, std::shared_ptr<H3Stream> s, int64_t length)
      : conn_(std::move(conn)), s_(std::move(s)), length_(length) {}
  ~H3Body() override {
    if (!s_->ended) conn_->Abandon(*s_);
  }
  awaitable<Result<size_t>> Read(std::span<char> out) override {
    for (;;) {
      if (s_->data_pos < s_->data.size()) {
        size_t n = std::min(out.size(), s_->data.size() - s_->data_pos);
        std::memcpy(out.data(), s_->data.data() + s_->data_pos, n);
        s_->data_pos += n;
        if (s_->data_pos == s_->data.size()) {
          s_->data.clear();
          s_->data_pos = 0;
        }
        conn_->ExtendCredit(s_->id, n);
        co_return n;
      }
      if (s_->ended) co_return size_t{0};
      if (s_->error) co_return Fail(*s_->error);
      s_->wake.Reset();
      co_await s_->wake.Wait();
    }
  }
  int64_t Length() const override { return length_; }
  const http::Headers* Trailers() const override {
    return s_->has_trailers ? &s_->trailers : nullptr;
  }

 private:
  std::shared_ptr<H3Conn> conn_;
  std::shared_ptr<H3Stream> s_;
  int64_t length_;
};

awaitable<Result<std::unique_ptr<ClientResponse>>> H3Conn::Exchange(
    ClientRequest& request, const ParsedUrl& url,
    std::chrono::steady_clock::duration header_limit) {
  auto self = shared_from_this();
  if (failed_) co_return quarrow::Fail(*failed_);
  auto s = std::make_shared<H3Stream>(ex_);
  if (int rv = ngtcp2_conn_open_bidi_stream(conn_, &s->id, s.get()); rv != 0) {
    co_return quarrow::Fail(quicError(std::string("opening stream: ") + ngtcp2_strerror(rv),
                                      ErrorKind::kNetwork, false, addr_));
  }
  streams_[s->id] = s;

  const bool gzip = WantsGzip(request.method, request.headers);
  std::vector<std::string> lower;  // keeps lower-cased names alive for the call
  lower.reserve(request.headers.size() + 1);
  std::vector<nghttp3_nv> nva;
  const std::string authority = url.Authority();
  const std::string scheme = "https";
  auto add = [&](std::string_view n, std::string_view v) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                   NGHTTP3_NV_FLAG_NONE});
  };
  add(":method", request.method);
  add(":scheme", scheme);
  add(":authority", request.headers.Has("Host") ? request.headers.Get("Host") : authority);
  add(":path", url.target);
  for (const auto& f : request.headers) {
    if (hopByHop(f.name)) continue;
    std::string n = f.name;
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lower.push_back(std::move(n));
    add(lower.back(), f.value);
  }
  const std::string len_text = std::to_string(request.content_length);
  if (request.body && request.content_length >= 0 && !request.headers.Has("Content-Length")) {
    add("content-length", len_text);
  }
  if (gzip) add("accept-encoding", "gzip");

  nghttp3_data_reader reader{ReadBody};
  if (request.body) s->body = std::move(request.body);
  int rv = nghttp3_conn_submit_request(h3_, s->id, nva.data(), nva.size(),
                                       s->body ? &reader : nullptr, s.get());
  if (rv != 0) {
    streams_.erase(s->id);
    co_return quarrow::Fail(quicError(std::string("submitting request: ") + nghttp3_strerror(rv),
                                      ErrorKind::kNetwork, false, addr_));
  }
  if (s->body) asio::co_spawn(ex_, PumpBody(s), asio::detached);
  ScheduleWrite();

  Watchdog limit(ex_, header_limit, [s] {
    if (!s->error)
      s->error = Error("QUIC awaiting response headers", Error("i/o timeout", ErrorKind::kTimeout));
    s->wake.Set();
  });
  std::optional<http::CancelSignal::Subscription> sub;
  if (request.cancel) {
    sub = request.cancel->OnCancel([s] {
      if (!s->error) s->error = CanceledError();
      s->wake.Set();
    });
  }
  while (!s->headers_done && !s->error) {
    s->wake.Reset();
    co_await s->wake.Wait();
  }
  limit.Disarm();
  if (!s->headers_done) {
    Abandon(*s);
    co_return quarrow::Fail(*s->error);
  }
  auto resp = std::make_unique<ClientResponse>();
  resp->status = s->status;
  resp->proto = "HTTP/3.0";
  resp->proto_major = 3;
  resp->proto_minor = 0;
  resp->headers = s->headers;
  if (auto cl = resp->headers.Get("Content-Length"); !cl.empty()) {
    auto length = http::ParseContentLength(cl);
    if (!length) {
      Abandon(*s);
      co_return quarrow::Fail(Error("http3: malformed content-length in response", ErrorKind::kNetwork));
    }
    resp->content_length = *length;
  }
  resp->body = std::make_unique<H3Body>(self, s, resp->content_length);
  if (gzip) DecodeGzipResponse(*resp);
  co_return resp;
}

// Connections per origin on one io_context; destroyed with it.
struct H3PoolService : asio::execution_context::service {
  using key_type = H3PoolService;
  static inline asio::execution_context::id id;
  explicit H3PoolService(asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override {
    for (auto& [key, conn] : conns) conn->CloseNow();
    conns.clear();
  }
  std::unordered_map<std::string, std::shared_ptr<H3Conn>> conns;
};

}  // namespace

struct H3Transport::TlsState {
  bssl::UniquePtr<SSL_CTX> ctx;
};

H3Transport::H3Transport(H3TransportOptions options)
    : options_(std::move(options)), id_(g_next_id.fetch_add(1)) {}
H3Transport::~H3Transport() = default;

Result<std::shared_ptr<H3Transport>> H3Transport::New(H3TransportOptions options) {
  std::shared_ptr<H3Transport> t(new H3Transport(std::move(options)));
  tls::ClientContextOptions o;
  if (!t->options_.insecure) o.ca_file = t->options_.ca_file;
  auto ctx = tls::NewClientContext(o);
  if (!ctx) return quarrow::Fail("HTTP/3 client TLS settings", ctx.error());
  SSL_CTX_set_min_proto_version(ctx->get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx->get(), TLS1_3_VERSION);
  t->tls_ = std::make_unique<TlsState>();
  t->tls_->ctx = std::move(*ctx);
  return t;
}

awaitable<Result<std::unique_ptr<ClientResponse>>> H3Transport::RoundTrip(ClientRequest& request) {
  auto url = ParseUrl(request.url);
  if (!url) co_return quarrow::Fail(url.error());
  if (url->scheme != "https")
    co_return quarrow::Fail("HTTP/3 needs an https URL", ErrorKind::kInvalid);
  auto ex = co_await asio::this_coro::executor;
  auto& svc = asio::use_service<H3PoolService>(asio::query(ex, asio::execution::context));
  std::string key = std::to_string(id_) + "|" + url->HostPort() + "|" + request.tls_server_name;
  std::shared_ptr<H3Conn> conn;
  if (auto it = svc.conns.find(key); it != svc.conns.end() && it->second->Usable()) {
    conn = it->second;
    auto ready = co_await conn->WaitReady();
    if (!ready) co_return quarrow::Fail(ready.error());
  } else {
    conn = std::make_shared<H3Conn>(ex, url->HostPort());
    svc.conns[key] = conn;
    auto dialed = co_await conn->Dial(*url, request.tls_server_name, tls_->ctx.get(), options_);
    if (!dialed) {
      if (auto it = svc.conns.find(key); it != svc.conns.end() && it->second == conn) {
        svc.conns.erase(it);
      }
      co_return quarrow::Fail(dialed.error());
    }
  }
  co_return co_await conn->Exchange(request, *url, options_.response_header_timeout);
}

}  // namespace quarrow::net::client
