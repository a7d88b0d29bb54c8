/*
 * Runs one server-side QUIC connection: ngtcp2 carries the transport, the TLS object handles its
 * handshake, and nghttp3 takes over once the handshake completes. Datagrams come in through
 * OnDatagram, which feeds ngtcp2 and then schedules one write pass. The static callback tables
 * turn library events into calls on this Connection or on its RequestStream objects, reached
 * through the user-data pointers. Request streams live in streams_ at fixed slots and are recycled
 * through spare_. A graceful stop goes StartDrain, then GOAWAY, then maybeCloseDrained, while
 * remove() is the single point where the connection leaves its Endpoint.
 */
#include "net/http3/connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "logger/logger.h"
#include "net/http3/endpoint.h"
#include "net/http3/request_stream.h"
#include "net/quic/tls.h"

namespace quarrow::net::http3 {
namespace {

// Unidirectional streams a client may open: control, QPACK encoder and decoder, and room for
// reserved (grease) streams.
constexpr uint64_t kMaxUniStreams = 8;
// How long a draining connection waits for the acknowledgement of its last responses at least.
constexpr uint64_t kDrainLingerNs = 1'000'000'000;
// Closed request streams kept for reuse: up to as many as a client may have open (a busy one
// closes and opens a whole window's worth in one read), and a few once a read leaves nothing in
// flight, so an idle connection holds little.
constexpr size_t kSpareWhenIdle = 4;

// ngtcp2 and nghttp3 pass back the user_data() pointer given at creation, and ConnectionCore::From
// maps it to its core. The cast holds because this file creates only Connection objects with these
// callbacks.
Connection* Self(void* user_data) {
  return static_cast<Connection*>(quic::ConnectionCore::From(user_data));
}

// A zero or negative duration means "no limit" and becomes UINT64_MAX. init turns that back into 0
// for the idle timeout.
uint64_t DurationNs(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? UINT64_MAX : static_cast<uint64_t>(d.count());
}

// Built once on first use and shared by every connection. C++ guarantees this static is
// initialised only once, even across threads.
const ngtcp2_callbacks& Callbacks() {
  static const ngtcp2_callbacks callbacks = [] {
    ngtcp2_callbacks cb{};
    quic::SetCryptoCallbacks(&cb, /*server=*/true);
    quic::ConnectionCore::SetSharedCallbacks(&cb);
    // Keeps nghttp3's limit on client bidirectional streams equal to the one ngtcp2 just raised.
    // Before HTTP/3 is set up h3() is null and the raise is skipped; setupHttp3 copies the initial
    // limit itself.
    cb.extend_max_remote_streams_bidi = [](ngtcp2_conn*, uint64_t max, void* ud) {
      if (nghttp3_conn* h3 = Self(ud)->h3()) nghttp3_conn_set_max_client_streams_bidi(h3, max);
      return 0;
    };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                  void* ud) {
      return Self(ud)->OnNewConnectionId(cid, token, cidlen);
    };
    cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
      return Self(ud)->OnRemoveConnectionId(cid);
    };
    return cb;
  }();
  return callbacks;
}

RequestStream* StreamOf(void* stream_user_data) {
  return static_cast<RequestStream*>(stream_user_data);
}

// sud is null for streams that never got a RequestStream, such as the client's control and QPACK
// streams. Every callback therefore ignores events that carry no stream.
const nghttp3_callbacks& H3Callbacks() {
  static const nghttp3_callbacks callbacks = [] {
    nghttp3_callbacks cb{};
    quic::ConnectionCore::SetSharedCallbacks(&cb);
    cb.acked_stream_data = [](nghttp3_conn*, int64_t, uint64_t len, void*, void* sud) {
      if (sud != nullptr) StreamOf(sud)->OnAcked(len);
      return 0;
    };
    cb.stream_close = [](nghttp3_conn*, int64_t, uint64_t, void* ud, void* sud) {
      // Read before ForgetStream, because ForgetStream can drop the last reference to the stream.
      // After that, StreamOf(sud) must not be touched.
      const bool cut_short = sud != nullptr && !StreamOf(sud)->finished();
      if (sud != nullptr) {
        StreamOf(sud)->OnClosed();
        Self(ud)->ForgetStream(StreamOf(sud));
      }
      // May mark the connection excessive. The close itself waits until OnDatagram finishes
      // reading, outside this callback.
      if (cut_short) Self(ud)->CountCutShort();
      return 0;
    };
    cb.recv_data = [](nghttp3_conn*, int64_t, const uint8_t* data, size_t len, void*, void* sud) {
      if (sud != nullptr) StreamOf(sud)->OnBodyData(data, len);
      return 0;
    };
    // The first event of a request. The new RequestStream is attached as stream user data, so
    // every later callback for this stream ID receives it.
    cb.begin_headers = [](nghttp3_conn* h3, int64_t id, void* ud, void*) {
      RequestStream* stream = Self(ud)->OpenStream(id);
      nghttp3_conn_set_stream_user_data(h3, id, stream);
      return 0;
    };
    cb.recv_header = [](nghttp3_conn*, int64_t, int32_t token, nghttp3_rcbuf* name,
                        nghttp3_rcbuf* value, uint8_t, void*, void* sud) {
      if (sud != nullptr)
        StreamOf(sud)->AddHeader(token, quic::RcbufView(name), quic::RcbufView(value));
      return 0;
    };
    cb.end_headers = [](nghttp3_conn*, int64_t, int fin, void*, void* sud) {
      if (sud != nullptr) StreamOf(sud)->OnHeadersEnd(fin != 0);
      return 0;
    };
    cb.recv_trailer = [](nghttp3_conn*, int64_t, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                         uint8_t, void*, void* sud) {
      if (sud != nullptr) StreamOf(sud)->AddTrailer(quic::RcbufView(name), quic::RcbufView(value));
      return 0;
    };
    cb.end_stream = [](nghttp3_conn*, int64_t, void*, void* sud) {
      if (sud != nullptr) StreamOf(sud)->OnBodyEnd();
      return 0;
    };
    return cb;
  }();
  return callbacks;
}

}  // namespace

// The reset bucket starts full with reset_burst tokens.
Connection::Connection(Endpoint& endpoint, const quic::Datagram& dg)
    : ConnectionCore(endpoint.io().get_executor()),
      endpoint_(endpoint),
      local_(dg.local),
      remote_(dg.remote),
      remote_text_(quic::FormatAddress(dg.remote)),
      resets_(endpoint.shared().options.reset_burst, endpoint.shared().options.reset_rate,
              http2::TokenBucket::Clock::now()) {}

// Streams still referenced elsewhere (by a running handler) outlive the connection. Detach lets
// them know it is gone.
Connection::~Connection() {
  for (auto& stream : streams_) stream->Detach();
}

// Registers every ID from init with the endpoint: the server's own and the client's first DCID. A
// failed init returns null before anything is registered.
std::shared_ptr<Connection> Connection::Accept(Endpoint& endpoint, const ngtcp2_pkt_hd& hd,
                                               const quic::Datagram& dg,
                                               const ngtcp2_cid* original_dcid) {
  auto conn = std::make_shared<Connection>(endpoint, dg);
  if (!conn->init(hd, original_dcid)) return nullptr;
  for (const std::string& cid : conn->cids_) endpoint.Register(cid, conn);
  return conn;
}

bool Connection::init(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* original_dcid) {
  Http3Server::Shared& shared = endpoint_.shared();
  const Http3Options& opts = shared.options;
  ngtcp2_cid scid = endpoint_.NewCid();

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = quic::Now();
  settings.handshake_timeout = DurationNs(shared.config.timeouts.read_header);
  settings.max_window = opts.max_connection_window;
  settings.max_stream_window = opts.max_stream_window;
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // On a validated Retry, the client's token is echoed back to ngtcp2 in the settings.
  if (original_dcid != nullptr) settings.token = hd.token;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = opts.stream_window;
  params.initial_max_stream_data_bidi_remote = opts.stream_window;
  params.initial_max_stream_data_uni = opts.stream_window;
  params.initial_max_data = opts.connection_window;
  params.initial_max_streams_bidi = opts.max_streams_per_connection;
  params.initial_max_streams_uni = kMaxUniStreams;
  params.max_idle_timeout = DurationNs(shared.config.timeouts.idle);
  if (params.max_idle_timeout == UINT64_MAX) params.max_idle_timeout = 0;  // 0: no idle limit
  params.initial_scid = scid;
  // The reset token is derived from the connection ID by reset_key. The endpoint can therefore
  // compute the same token in sendStatelessReset without keeping any per-connection state.
  params.stateless_reset_token_present = 1;
  shared.reset_key.Token({scid.data, scid.datalen}, params.stateless_reset_token);
  // After a Retry, the client's current DCID is the ID the Retry packet chose. The ID from before
  // the Retry comes from the verified token.
  if (original_dcid != nullptr) {
    params.original_dcid = *original_dcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  } else {
    params.original_dcid = hd.dcid;
  }

  // The casts satisfy ngtcp2's non-const path type; the addresses are only read.
  ngtcp2_path path{{const_cast<sockaddr*>(local_.sa()), local_.len},
                   {const_cast<sockaddr*>(remote_.sa()), remote_.len},
                   nullptr};
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &Callbacks(), &settings,
                             &params, nullptr, user_data()) != 0) {
    return false;
  }
  // The TLS object is created in server mode and bound to conn_. The local transport parameters
  // must be attached before the first handshake data is processed.
  ssl_.reset(SSL_new(shared.ssl_ctx.get()));
  if (!ssl_) return false;
  SSL_set_accept_state(ssl_.get());
  quic::Attach(ssl_.get(), conn_);
  if (!quic::SetLocalTransportParams(ssl_.get(), conn_)) return false;

  // cids_ is what Accept registers and what Endpoint::Remove later unregisters.
  cids_.emplace_back(reinterpret_cast<const char*>(scid.data), scid.datalen);
  // The client's own first DCID keeps routing its retransmitted Initials here.
  cids_.emplace_back(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
  return true;
}

const http::Handler& Connection::handler() const { return endpoint_.shared().config.handler; }
size_t Connection::max_header_bytes() const { return endpoint_.shared().config.max_header_bytes; }
size_t Connection::max_response_buffer() const {
  return endpoint_.shared().options.max_response_buffer;
}
asio::any_io_executor Connection::executor() const { return endpoint_.io().get_executor(); }

// Removes only the first match; IDs are added once each.
void Connection::RemoveCid(std::string_view cid) {
  for (auto it = cids_.begin(); it != cids_.end(); ++it) {
    if (*it == cid) {
      cids_.erase(it);
      return;
    }
  }
}

// Close and write decisions are made after the whole datagram has been processed, not inside
// ngtcp2's packet callbacks.
void Connection::OnDatagram(std::span<const uint8_t> data, const quic::Datagram& dg) {
  ngtcp2_path path{{const_cast<sockaddr*>(dg.local.sa()), dg.local.len},
                   {const_cast<sockaddr*>(dg.remote.sa()), dg.remote.len},
                   nullptr};
  const bool read = Receive(path, data);
  // Trimmed once the whole datagram is read: the acknowledgement that closes the last stream
  // often comes with the requests that reopen them.
  if (streams_.empty() && spare_.size() > kSpareWhenIdle) spare_.resize(kSpareWhenIdle);
  // Closed from here, not from inside ngtcp2's read of the packet.
  if (excessive_ && !closed()) {
    closeWith(NGHTTP3_H3_EXCESSIVE_LOAD);
    return;
  }
  // One write pass answers every datagram of a receive burst.
  if (read) ScheduleWrite();
}

// ngtcp2 hands over raw sockaddr pointers. They are copied into Address values because that is the
// form the endpoint's sender takes.
int Connection::sendDatagrams(const ngtcp2_path& path, std::span<const uint8_t> data,
                              size_t segment, size_t* sent) {
  quic::Address remote, local;
  std::memcpy(&remote.storage, path.remote.addr, path.remote.addrlen);
  remote.len = path.remote.addrlen;
  std::memcpy(&local.storage, path.local.addr, path.local.addrlen);
  local.len = path.local.addrlen;
  return endpoint_.sender().Send(remote, &local, data, segment, sent);
}

// Batches of segments can be handed over in one send only when the socket supports GSO.
bool Connection::canBatch() const { return endpoint_.sender().gso(); }

void Connection::waitWritable() {
  endpoint_.WaitWritable(std::static_pointer_cast<Connection>(shared_from_this()));
}

// The first four errors end the connection without a CONNECTION_CLOSE. Every other error sends
// one, keeping any error code already recorded in last_error_ rather than overwriting it; a crypto
// failure reports the TLS alert instead.
void Connection::onFatal(int liberr) {
  switch (liberr) {
    case NGTCP2_ERR_DRAINING:    // the peer closed
    case NGTCP2_ERR_DROP_CONN:   // ngtcp2 wants the state gone without a word
    case NGTCP2_ERR_IDLE_CLOSE:  // idle timeout: closing silently is the protocol
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      logger::App()
          .Debug()
          .Str("clientIP", remote_text_)
          .Str("error", ngtcp2_strerror(liberr))
          .Msg("QUIC connection closed");
      remove();
      return;
    case NGTCP2_ERR_CRYPTO:
      if (last_error_.error_code == NGTCP2_NO_ERROR) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &last_error_, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
      }
      break;
    default:
      if (last_error_.error_code == NGTCP2_NO_ERROR) {
        ngtcp2_connection_close_error_set_transport_error_liberr(&last_error_, liberr, nullptr, 0);
      }
      break;
  }
  logger::App()
      .Debug()
      .Str("clientIP", remote_text_)
      .Str("error", ngtcp2_strerror(liberr))
      .Msg("QUIC connection error");
  SendClose(last_error_);
  remove();
}

// Safe to call more than once because closed() is checked first. A connection whose handshake
// never completed reports HandshakeFinished here, so each connection reports it exactly once.
void Connection::remove() {
  if (closed()) return;
  markClosed();
  if (!handshake_done_) endpoint_.HandshakeFinished();
  if (logger::App().Enabled(logger::Level::kDebug)) {
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    logger::App()
        .Debug()
        .Str("clientIP", remote_text_)
        .Dur("srtt", std::chrono::nanoseconds(stat.smoothed_rtt))
        .Uint("cwnd", stat.cwnd)
        .Uint("deliveryRate", stat.delivery_rate_sec)
        .Msg("QUIC connection stats");
  }
  // Detaches and drops every stream, and clears the spare pool, before the endpoint forgets this
  // connection. Endpoint::Remove defers the actual destruction to a later turn.
  for (auto& stream : streams_) stream->Detach();
  streams_.clear();
  spare_.clear();
  endpoint_.Remove(this);
}

void Connection::CloseNow() { closeWith(NGHTTP3_H3_NO_ERROR); }

// Records an application error code, sends CONNECTION_CLOSE with it, and removes the connection.
// Nothing happens if the connection is already closed.
void Connection::closeWith(uint64_t code) {
  if (closed()) return;
  ngtcp2_connection_close_error_set_application_error(&last_error_, code, nullptr, 0);
  SendClose(last_error_);
  remove();
}

// One token per stream closed before its handler finished. For example, with a burst of 10 and a
// rate of 1 per second, ten such streams at once pass and an eleventh in the same instant sets
// excessive_. The warning is logged only once, since excessive_ short-circuits later calls.
void Connection::CountCutShort() {
  if (excessive_ || resets_.Take(http2::TokenBucket::Clock::now())) return;
  excessive_ = true;
  logger::App()
      .Warn()
      .Str("clientIP", remote_text_)
      .Err("http3: too many reset streams")
      .Msg("http3: closing connection");
}

// The SNI host name is kept for handlers. A failure to start HTTP/3 is reported to ngtcp2 as a
// callback failure, which makes the connection fatal.
int Connection::OnHandshakeCompleted() {
  handshake_done_ = true;
  endpoint_.HandshakeFinished();
  if (const char* name = SSL_get_servername(ssl_.get(), TLSEXT_NAMETYPE_host_name)) {
    server_name_ = name;
  }
  return setupHttp3() == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int Connection::setupHttp3() {
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.max_field_section_size = max_header_bytes();
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 100;
  if (nghttp3_conn_server_new(&h3_, &H3Callbacks(), &settings, nullptr, user_data()) != 0) {
    return -1;
  }
  const ngtcp2_transport_params* params = ngtcp2_conn_get_local_transport_params(conn_);
  // The extend callback only reports later raises, so nghttp3 has to be given the initial limit
  // here.
  nghttp3_conn_set_max_client_streams_bidi(h3_, params->initial_max_streams_bidi);

  if (!bindH3Streams()) return -1;
  if (draining_) StartDrain();
  return 0;
}

// Each closed bidirectional stream gives the client credit to open one more.
int Connection::OnStreamClose(uint32_t flags, int64_t stream_id, uint64_t app_error_code) {
  if (!CloseH3Stream(flags, stream_id, app_error_code)) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (ngtcp2_is_bidi_stream(stream_id)) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  return 0;
}

// h3_ is null before the handshake completes. In that case only the transport stream is shut down.
void Connection::AbortStream(int64_t stream_id, uint64_t code) {
  if (h3_ != nullptr) nghttp3_conn_shutdown_stream_write(h3_, stream_id);
  ngtcp2_conn_shutdown_stream(conn_, stream_id, code);
  ScheduleWrite();
}

// Only IDs of kCidLen bytes are accepted, because routing reads the worker index from their first
// byte. Each new ID is registered with the endpoint and kept in cids_ so Remove can unregister it.
int Connection::OnNewConnectionId(ngtcp2_cid* cid, uint8_t* token, size_t cidlen) {
  if (cidlen != kCidLen) return NGTCP2_ERR_CALLBACK_FAILURE;
  *cid = endpoint_.NewCid();
  endpoint_.shared().reset_key.Token({cid->data, cid->datalen}, token);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  endpoint_.Register(key, self());
  cids_.push_back(std::move(key));
  return 0;
}

int Connection::OnRemoveConnectionId(const ngtcp2_cid* cid) {
  std::string_view key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  endpoint_.Unregister(key);
  RemoveCid(key);
  return 0;
}

// A spare stream is reused with its buffers when one exists. Its slot is its index in streams_.
RequestStream* Connection::OpenStream(int64_t stream_id) {
  std::shared_ptr<RequestStream> stream;
  if (spare_.empty()) {
    stream = std::make_shared<RequestStream>(this, stream_id, executor());
  } else {
    stream = std::move(spare_.back());
    spare_.pop_back();
    stream->Reopen(this, stream_id);
  }
  stream->set_slot(streams_.size());
  streams_.push_back(std::move(stream));
  return streams_.back().get();
}

// The slot check ignores a stream that is not at its recorded index, which makes a repeated call
// harmless. Removal swaps in the last entry: for [A,B,C], forgetting A at slot 0 leaves [C,B] with
// C's slot set to 0.
void Connection::ForgetStream(RequestStream* stream) {
  const size_t slot = stream->slot();
  if (slot >= streams_.size() || streams_[slot].get() != stream) return;
  std::shared_ptr<RequestStream> gone = std::move(streams_[slot]);
  if (slot + 1 < streams_.size()) {
    streams_[slot] = std::move(streams_.back());
    streams_[slot]->set_slot(slot);
  }
  streams_.pop_back();
  // A handler still holding the stream frees it when it is done; otherwise it serves again.
  if (gone.use_count() == 1 &&
      spare_.size() < endpoint_.shared().options.max_streams_per_connection) {
    spare_.push_back(std::move(gone));
  }
  if (draining_) maybeCloseDrained();
}

// The check keeps a stray extra call from wrapping the counter around.
void Connection::HandlerFinished() {
  if (running_handlers_ > 0) --running_handlers_;
  if (draining_) maybeCloseDrained();
}

// draining_ is set even on a closed or not-yet-HTTP/3 connection. A connection without nghttp3 has
// no requests to wait for.
void Connection::StartDrain() {
  draining_ = true;
  if (closed()) return;
  if (h3_ == nullptr) {
    // No HTTP/3 yet, so no request to finish: close now.
    CloseNow();
    return;
  }
  if (!h3_shutdown_sent_) {
    h3_shutdown_sent_ = true;
    // GOAWAY with the largest stream ID first, so requests already in flight are still taken,
    // then the real last stream ID once they had a round trip to arrive.
    nghttp3_conn_submit_shutdown_notice(h3_);
    ScheduleWrite();
    // The timer keeps itself alive through its own captured pointer and holds the connection only
    // weakly, so a connection removed meanwhile is not revived. The wait is twice the PTO and at
    // least 50 ms: a 30 ms PTO gives 60 ms, a 10 ms PTO gives 50 ms.
    auto grace = std::make_shared<asio::steady_timer>(endpoint_.io());
    grace->expires_after(
        std::chrono::nanoseconds(std::max<uint64_t>(2 * ngtcp2_conn_get_pto(conn_), 50'000'000)));
    grace->async_wait([grace, weak = std::weak_ptr<Connection>(self())](boost::system::error_code) {
      auto self = weak.lock();
      if (!self || self->closed() || self->h3_ == nullptr) return;
      nghttp3_conn_shutdown(self->h3_);
      self->goaway_final_ = true;
      self->ScheduleWrite();
      self->maybeCloseDrained();
    });
  }
}

// Closing waits for running handlers and, once HTTP/3 exists, for the final GOAWAY to have been
// sent.
void Connection::maybeCloseDrained() {
  if (!draining_ || closed() || running_handlers_ > 0 || (h3_ != nullptr && !goaway_final_)) {
    return;
  }
  if (streams_.empty()) {
    // Let the final GOAWAY and any last response bytes go out first.
    asio::post(endpoint_.io(), [weak = std::weak_ptr<Connection>(self())] {
      auto self = weak.lock();
      if (!self || self->closed() || !self->streams_.empty()) return;
      self->WriteNow();
      if (!self->closed()) self->CloseNow();
    });
    return;
  }
  // Every response is complete but some are not acknowledged yet. Give the client a few round
  // trips, then close anyway: a client that went away without a word acknowledges nothing.
  if (linger_armed_) return;
  linger_armed_ = true;
  auto linger = std::make_shared<asio::steady_timer>(endpoint_.io());
  // Waits three PTOs, at least kDrainLingerNs: a 200 ms PTO gives 1 s, a 500 ms PTO gives 1.5 s.
  linger->expires_after(
      std::chrono::nanoseconds(std::max<uint64_t>(3 * ngtcp2_conn_get_pto(conn_), kDrainLingerNs)));
  linger->async_wait([linger, weak = std::weak_ptr<Connection>(self())](boost::system::error_code) {
    auto self = weak.lock();
    if (!self || self->closed()) return;
    self->WriteNow();
    if (!self->closed()) self->CloseNow();
  });
}

}  // namespace quarrow::net::http3
