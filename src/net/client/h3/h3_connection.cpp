#include "net/client/h3/h3_connection.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>

#include <boost/asio/redirect_error.hpp>

#include "net/client/errors.h"
#include "net/client/gzip_body.h"
#include "net/client/h3/body_buffer.h"
#include "net/http/numbers.h"
#include "net/http/listed_name.h"
#include "net/quic/field_list.h"
#include "net/quic/tls.h"

namespace quarrow::net::client {
namespace {

constexpr size_t kBodyChunk = 16384;
constexpr size_t kMaxDatagram = 65536;
// Batched receives in one go before the answering write pass.
constexpr int kReceiveRounds = 4;
// Room in the socket for a burst of a fast origin: datagrams dropped here cost retransmissions.
constexpr int kSocketBuffer = 4 << 20;
constexpr size_t kMaxUnackedBody = 256 * 1024;  // request body bytes in flight per stream
// Receive windows. Body bytes give their credit back once read, so the connection's window
// bounds what unread answers buffer, and ngtcp2 grows it up to the maximum while the reader
// keeps up. Credit goes back only once half the window is free to give: if answers waiting for
// slow readers held that much, the one being read could never get more. So a stream holds at
// most a 64th of the connection's window: some thirty slow readers fill half of it at first,
// sixty once it has grown. That is the 256 KiB per stream of our HTTP/2 client, and a round
// trip's worth of a fast origin on a short path.
constexpr uint64_t kConnWindow = 16 << 20;
constexpr uint64_t kMaxConnWindow = 32 << 20;
constexpr uint64_t kStreamWindow = kConnWindow / 64;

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

// Fields of the caller's that no HTTP/3 request carries: connection-specific ones, and Host,
// which goes as :authority.
constexpr std::array<std::string_view, 7> kNotForwarded = {
    "Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade", "Host", "Te"};

bool hopByHop(std::string_view name) { return http::IsListedName<kNotForwarded>(name); }

}  // namespace

// One request/response exchange on a bidirectional stream.
struct H3Stream {
  explicit H3Stream(asio::any_io_executor ex) : wake(ex), acked(ex) {
    headers.reserve(12);  // a usual answer's fields without regrowth
  }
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
  BodyBuffer data;
  bool ended = false;
  bool closed = false;
  std::optional<Error> error;
  AsyncEvent wake;   // headers, data, end or failure arrived
  AsyncEvent acked;  // request body bytes were acknowledged
};

namespace {

H3Connection* Self(void* ud) { return static_cast<H3Connection*>(quic::ConnectionCore::From(ud)); }
H3Stream* StreamData(void* sud) { return static_cast<H3Stream*>(sud); }

const ngtcp2_callbacks& QuicCallbacks() {
  static const ngtcp2_callbacks cbs = [] {
    ngtcp2_callbacks cb{};
    quic::SetCryptoCallbacks(&cb, /*server=*/false);
    quic::ConnectionCore::SetSharedCallbacks(&cb);
    cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, uint64_t, void* ud) {
      Self(ud)->OnStreamCredit();
      return 0;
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
    quic::ConnectionCore::SetSharedCallbacks(&cb);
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
        auto st = http::ParseStatusCode(quic::RcbufView(value));
        if (!st) {
          s->error = Error("http3: malformed :status in response", ErrorKind::kNetwork);
          return NGHTTP3_ERR_CALLBACK_FAILURE;
        }
        s->status = *st;
      } else if (!quic::RcbufView(name).empty() && quic::RcbufView(name)[0] != ':') {
        s->headers.Add(quic::RcbufView(name), quic::RcbufView(value));
      }
      return 0;
    };
    cb.end_headers = [](nghttp3_conn*, int64_t, int fin, void*, void* sud) {
      H3Stream* s = StreamData(sud);
      if (s == nullptr) return 0;
      // Interim answers (1xx) are skipped: the final header block follows.
      if (s->status >= 100 && s->status < 200) {
        s->headers.Clear();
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
        s->trailers.Add(quic::RcbufView(name), quic::RcbufView(value));
        s->has_trailers = true;
      }
      return 0;
    };
    cb.recv_data = [](nghttp3_conn*, int64_t, const uint8_t* data, size_t len, void*, void* sud) {
      if (H3Stream* s = StreamData(sud)) {
        s->data.Append(reinterpret_cast<const char*>(data), len);
        s->wake.Set();
      }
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
    // nghttp3 refuses a field section that breaks HTTP/3's message rules (a malformed :status or
    // content-length, a forbidden field, a pseudo-field among the trailers) by asking us to reset
    // the stream: say what was refused, not the reset it leads to. A body longer or shorter than
    // its content-length never comes here: nghttp3 fails the whole connection for it.
    cb.reset_stream = [](nghttp3_conn*, int64_t id, uint64_t code, void* ud, void* sud) {
      H3Stream* s = StreamData(sud);
      if (s != nullptr && !s->error && code == NGHTTP3_H3_MESSAGE_ERROR) {
        // Pseudo-fields come first, so a header section refused before its :status arrived was
        // refused for the :status; after the header section only trailers are left to refuse.
        const char* what =
            s->headers_done  ? "http3: malformed trailers in response"
            : s->status == 0 ? "http3: malformed :status in response"
                             : "http3: malformed field in response (content-length or a field "
                               "HTTP/3 forbids)";
        s->error = Error(what, ErrorKind::kNetwork);
        s->wake.Set();
      }
      return Self(ud)->ResetStream(id, code) == 0 ? 0 : NGHTTP3_ERR_CALLBACK_FAILURE;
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

}  // namespace

H3Connection::H3Connection(asio::any_io_executor ex, std::string addr)
    : ConnectionCore(ex), ex_(ex), socket_(ex), addr_(std::move(addr)) {
  quiet_credit_limit_ = kConnWindow / 4;
}

H3Connection::~H3Connection() = default;

Error H3Connection::failure(std::string text, ErrorKind kind) const {
  return quicError(std::move(text), kind, !handshake_done_, addr_);
}

awaitable<Result<void>> H3Connection::Dial(const ParsedUrl& url, const std::string& server_name,
                                           SSL_CTX* ctx, const H3DialOptions& options,
                                           http::CancelSignal* cancel) {
  auto keep = self();
  boost::system::error_code ec;
  asio::ip::udp::resolver resolver(ex_);
  std::optional<http::CancelSignal::Subscription> sub;
  // Requests already waiting for this dial keep it going when the one that started it gives up.
  if (cancel) {
    sub = cancel->OnCancel([this, &resolver] {
      if (dial_waiters_ == 0) resolver.cancel();
    });
  }
  auto results = co_await resolver.async_resolve(url.host, std::to_string(url.port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  sub.reset();
  const bool canceled = cancel && cancel->Cancelled();
  if (canceled && dial_waiters_ == 0) {
    abort(failure("dial canceled", ErrorKind::kCanceled));
    co_return quarrow::Fail(CanceledError());
  }
  if (ec || results.empty()) {
    Error e = DnsError(url.host, ec);
    abort(e);
    co_return quarrow::Fail(std::move(e));
  }
  const auto& endpoint = results.begin()->endpoint();
  std::memcpy(&remote_.storage, endpoint.data(), endpoint.size());
  remote_.len = static_cast<socklen_t>(endpoint.size());
  if (auto started = start(server_name, url.host, ctx, options); !started) {
    abort(started.error());
    co_return quarrow::Fail(started.error());
  }
  if (canceled) co_return quarrow::Fail(CanceledError());
  co_return co_await WaitReady(cancel);
}

Result<void> H3Connection::start(const std::string& server_name, const std::string& host,
                                 SSL_CTX* ctx, const H3DialOptions& options) {
  quic::UdpSocketOptions socket_options;
  socket_options.buffer_bytes = kSocketBuffer;
  Result<int> fd = quic::OpenConnectedUdpSocket(remote_, socket_options);
  if (!fd) return quarrow::Fail(failure(fd.error().Text(), ErrorKind::kDial));
  boost::system::error_code ec;
  socket_.assign(remote_.storage.ss_family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(),
                 *fd, ec);
  if (ec) {
    ::close(*fd);
    return quarrow::Fail(failure(ec.message(), ErrorKind::kDial));
  }
  sender_ = quic::UdpSender(*fd);
  local_.len = sizeof local_.storage;
  getsockname(*fd, local_.sa(), &local_.len);

  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  scid.datalen = 17;
  RAND_bytes(dcid.data, dcid.datalen);
  RAND_bytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = quic::Now();
  settings.handshake_timeout = ns(options.handshake_timeout);
  settings.max_window = kMaxConnWindow;
  settings.max_stream_window = kStreamWindow;
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.initial_max_streams_uni = 8;
  params.initial_max_streams_bidi = 0;
  params.max_idle_timeout = ns(options.idle_timeout);
  ngtcp2_path path{{local_.sa(), local_.len}, {remote_.sa(), remote_.len}, nullptr};
  if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &QuicCallbacks(),
                             &settings, &params, nullptr, user_data()) != 0) {
    conn_ = nullptr;
    return quarrow::Fail(failure("cannot create connection", ErrorKind::kDial));
  }
  ssl_.reset(SSL_new(ctx));
  SSL_set_connect_state(ssl_.get());
  static const uint8_t kAlpn[] = {2, 'h', '3'};
  SSL_set_alpn_protos(ssl_.get(), kAlpn, sizeof kAlpn);
  const std::string& name = server_name.empty() ? host : server_name;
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
    return quarrow::Fail(failure("transport parameters", ErrorKind::kDial));
  }
  asio::co_spawn(
      ex_, [keep = self()] { return keep->readLoop(); }, asio::detached);
  WriteNow();
  return {};
}

awaitable<void> H3Connection::sleep(Waiters& waiters, http::CancelSignal* cancel) {
  auto ev = std::make_shared<AsyncEvent>(ex_);
  waiters.push_back(ev);
  http::CancelSignal::Subscription sub;
  if (cancel) sub = cancel->OnCancel([ev] { ev->Set(); });
  co_await ev->Wait();
}

void H3Connection::wakeAll(Waiters& waiters) {
  auto woken = std::move(waiters);
  waiters.clear();
  for (auto& w : woken) w->Set();
}

awaitable<Result<void>> H3Connection::WaitReady(http::CancelSignal* cancel) {
  auto keep = self();
  ++dial_waiters_;
  if (!handshake_done_ && !failed_) co_await sleep(ready_waiters_, cancel);
  --dial_waiters_;
  if (!handshake_done_ && !failed_) {
    // Woken by the cancellation: the dial goes on only while someone still waits for it.
    if (dial_waiters_ == 0) abort(failure("dial canceled", ErrorKind::kCanceled));
    co_return quarrow::Fail(CanceledError());
  }
  if (failed_) co_return quarrow::Fail(*failed_);
  co_return Result<void>{};
}

int H3Connection::OnHandshakeCompleted() {
  handshake_done_ = true;
  if (setupHttp3() != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  wakeAll(ready_waiters_);
  return 0;
}

int H3Connection::setupHttp3() {
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  // No QPACK dynamic table either way: every header section that used it costs an
  // acknowledgement on the decoder stream, a packet of its own when the exchange is otherwise
  // over. Origin links are short and fast, so the few header bytes saved are dearer than that.
  settings.qpack_max_dtable_capacity = 0;
  settings.qpack_encoder_max_dtable_capacity = 0;
  settings.qpack_blocked_streams = 0;
  if (nghttp3_conn_client_new(&h3_, &H3Callbacks(), &settings, nullptr, user_data()) != 0) {
    return -1;
  }
  return bindH3Streams() ? 0 : -1;
}

int H3Connection::OnStreamClose(uint32_t flags, int64_t id, uint64_t code) {
  if (!CloseH3Stream(flags, id, code)) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (auto it = streams_.find(id); it != streams_.end()) {
    H3Stream& s = *it->second;
    s.closed = true;
    if (!s.ended && !s.error) s.error = Error("QUIC stream closed", ErrorKind::kNetwork);
    s.wake.Set();
    s.acked.Set();
    streams_.erase(it);
  }
  return 0;
}

void H3Connection::Abandon(H3Stream& s) {
  DropUnread(s);
  if (failed_ || s.closed) return;
  ngtcp2_conn_shutdown_stream(conn_, s.id, NGHTTP3_H3_REQUEST_CANCELLED);
  ScheduleWrite();
}

void H3Connection::DropUnread(H3Stream& s) {
  // Body bytes that arrived hold the connection's window until read: nobody will read these.
  const size_t unread = s.data.Unread();
  s.data.Clear();
  if (!failed_) ExtendCredit(s.id, unread, /*stream_open=*/false);
}

int H3Connection::sendDatagrams(const ngtcp2_path&, std::span<const uint8_t> data, size_t segment,
                                size_t* sent) {
  int err = sender_.Send(remote_, nullptr, data, segment, sent);
  // The origin's port is closed (ICMP unreachable on the connected socket).
  if (err == ECONNREFUSED) abort(failure("connection refused", ErrorKind::kRefused));
  return err;
}

void H3Connection::waitWritable() {
  if (write_wait_) return;
  write_wait_ = true;
  socket_.async_wait(asio::socket_base::wait_write,
                     [weak = std::weak_ptr<H3Connection>(self())](boost::system::error_code ec) {
                       auto conn = weak.lock();
                       if (!conn) return;
                       conn->write_wait_ = false;
                       if (!ec) conn->OnWritable();
                     });
}

void H3Connection::abort(Error e) {
  if (failed_) return;
  failed_ = e;
  markClosed();
  boost::system::error_code ec;
  socket_.close(ec);
  for (auto& [id, s] : streams_) {
    if (!s->error) s->error = e;
    s->wake.Set();
    s->acked.Set();
  }
  streams_.clear();
  wakeAll(ready_waiters_);
  wakeAll(credit_waiters_);
}

void H3Connection::onFatal(int liberr) {
  if (liberr == NGTCP2_ERR_IDLE_CLOSE || liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    abort(failure("timeout: no recent network activity", ErrorKind::kTimeout));
    return;
  }
  if (liberr == NGTCP2_ERR_DRAINING) {
    abort(failure("connection closed by peer", ErrorKind::kNetwork));
    return;
  }
  // Tell the peer first, best effort.
  if (last_error_.error_code == NGTCP2_NO_ERROR) {
    ngtcp2_connection_close_error_set_transport_error_liberr(&last_error_, liberr, nullptr, 0);
  }
  SendClose(last_error_);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    abort(failure(
        "TLS handshake failed (alert " + std::to_string(ngtcp2_conn_get_tls_alert(conn_)) + ")",
        ErrorKind::kTls));
  } else {
    abort(failure(ngtcp2_strerror(liberr), ErrorKind::kNetwork));
  }
}

void H3Connection::CloseNow() {
  if (failed_ || conn_ == nullptr || !handshake_done_) return;
  ngtcp2_connection_close_error_set_application_error(&last_error_, NGHTTP3_H3_NO_ERROR, nullptr,
                                                      0);
  SendClose(last_error_);
  abort(failure("connection closed", ErrorKind::kNetwork));
}

awaitable<void> H3Connection::readLoop() {
  auto keep = self();
  const ngtcp2_path path{{local_.sa(), local_.len}, {remote_.sa(), remote_.len}, nullptr};
  // Reads finish before anything else runs on the worker: its connections share one buffer.
  thread_local std::vector<uint8_t> buf(kMaxDatagram * quic::kMaxReceiveBatch);
  std::array<quic::Datagram, quic::kMaxReceiveBatch> received;
  bool drained = true;
  while (!failed_) {
    boost::system::error_code ec;
    if (drained) {
      co_await socket_.async_wait(asio::socket_base::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
    } else {
      // Datagrams are left and signal no new readiness: read on after the worker had a turn.
      co_await asio::post(ex_, asio::use_awaitable);
    }
    if (failed_) break;
    if (ec) {
      abort(failure(ec.message(), ErrorKind::kNetwork));
      break;
    }
    drained = false;
    for (int round = 0; round < kReceiveRounds && !failed_ && !drained; ++round) {
      int got =
          quic::ReceiveDatagrams(socket_.native_handle(), buf, kMaxDatagram, local_, received);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          drained = true;
          break;
        }
        if (errno == EINTR) continue;
        // A refused port shows as ECONNREFUSED on the connected socket (ICMP unreachable).
        const bool refused = errno == ECONNREFUSED;
        abort(failure(refused ? "connection refused" : std::strerror(errno),
                      refused ? ErrorKind::kRefused : ErrorKind::kNetwork));
        break;
      }
      for (int i = 0; i < got && !failed_; ++i) {
        const quic::Datagram& dg = received[static_cast<size_t>(i)];
        std::span<uint8_t> slot(buf.data() + static_cast<size_t>(i) * kMaxDatagram, dg.len);
        quic::ForEachDatagram(slot, dg, [&](std::span<uint8_t> bytes, const quic::Datagram&) {
          return Receive(path, bytes);
        });
      }
      drained = static_cast<size_t>(got) < received.size();
    }
    // One write pass (acknowledgements, more request data) answers the whole burst.
    if (!failed_) WriteNow();
  }
}

awaitable<void> H3Connection::pumpBody(std::shared_ptr<H3Stream> s) {
  auto keep = self();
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
    ResumeStream(s->id);
    if (s->body_done) co_return;
  }
}

namespace {

// The response body: data the stream received, read at the caller's pace; reading credits the
// flow-control window.
class H3Body final : public http::Body {
 public:
  H3Body(std::shared_ptr<H3Connection> conn, std::shared_ptr<H3Stream> s, int64_t length)
      : conn_(std::move(conn)), s_(std::move(s)), length_(length) {}
  ~H3Body() override {
    if (s_->ended) {
      conn_->DropUnread(*s_);
    } else {
      conn_->Abandon(*s_);
    }
  }
  awaitable<Result<size_t>> Read(std::span<char> out) override {
    for (;;) {
      if (s_->data.Unread() > 0) {
        const size_t n = s_->data.Read(out);
        conn_->ExtendCredit(s_->id, n, !s_->ended);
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
  bool Ready() const override {
    return s_->data.Unread() > 0 || s_->ended || s_->error.has_value();
  }

 private:
  std::shared_ptr<H3Connection> conn_;
  std::shared_ptr<H3Stream> s_;
  int64_t length_;
};

}  // namespace

awaitable<Result<void>> H3Connection::waitForStreamCredit(http::CancelSignal* cancel) {
  while (!failed_ && ngtcp2_conn_get_streams_bidi_left(conn_) == 0) {
    if (goaway_) {
      co_return quarrow::Fail(
          quicError("connection going away", ErrorKind::kNetwork, false, addr_));
    }
    if (cancel && cancel->Cancelled()) co_return quarrow::Fail(CanceledError());
    co_await sleep(credit_waiters_, cancel);
  }
  if (failed_) co_return quarrow::Fail(*failed_);
  co_return Result<void>{};
}

awaitable<Result<std::unique_ptr<ClientResponse>>> H3Connection::Exchange(
    ClientRequest& request, const ParsedUrl& url,
    std::chrono::steady_clock::duration header_limit) {
  auto keep = self();
  if (failed_) co_return quarrow::Fail(*failed_);
  if (auto credit = co_await waitForStreamCredit(request.cancel.get()); !credit) {
    co_return quarrow::Fail(credit.error());
  }
  auto s = std::make_shared<H3Stream>(ex_);
  if (int rv = ngtcp2_conn_open_bidi_stream(conn_, &s->id, s.get()); rv != 0) {
    co_return quarrow::Fail(quicError(std::string("opening stream: ") + ngtcp2_strerror(rv),
                                      ErrorKind::kNetwork, false, addr_));
  }
  streams_[s->id] = s;

  const bool gzip = WantsGzip(request.method, request.headers);
  const std::string authority = url.Authority();
  const std::string len_text = std::to_string(request.content_length);
  quic::FieldList& fields = quic::FieldList::Scratch();
  fields.Push(":method", request.method);
  fields.Push(":scheme", "https");
  fields.Push(":authority", request.headers.Has("Host") ? request.headers.Get("Host") : authority);
  fields.Push(":path", url.target);
  fields.Add(request.headers, hopByHop);
  if (request.body && request.content_length >= 0 && !request.headers.Has("Content-Length")) {
    fields.Push("content-length", len_text);
  }
  if (gzip) fields.Push("accept-encoding", "gzip");

  nghttp3_data_reader reader{ReadBody};
  if (request.body) s->body = std::move(request.body);
  int rv = nghttp3_conn_submit_request(h3_, s->id, fields.data(), fields.size(),
                                       s->body ? &reader : nullptr, s.get());
  if (rv != 0) {
    streams_.erase(s->id);
    co_return quarrow::Fail(quicError(std::string("submitting request: ") + nghttp3_strerror(rv),
                                      ErrorKind::kNetwork, false, addr_));
  }
  if (s->body) asio::co_spawn(ex_, pumpBody(s), asio::detached);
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
  // Complete: what arrives from here on is body and trailers.
  resp->headers = std::move(s->headers);
  if (auto cl = resp->headers.Get("Content-Length"); !cl.empty()) {
    auto length = http::ParseContentLength(cl);
    if (!length) {
      Abandon(*s);
      co_return quarrow::Fail(
          Error("http3: malformed content-length in response", ErrorKind::kNetwork));
    }
    resp->content_length = *length;
  }
  resp->body = std::make_unique<H3Body>(keep, s, resp->content_length);
  if (gzip) DecodeGzipResponse(*resp);
  co_return resp;
}

}  // namespace quarrow::net::client
