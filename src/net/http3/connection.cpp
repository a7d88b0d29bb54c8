#include "net/http3/connection.h"

#include <chrono>
#include <cstring>

#include "logger/logger.h"
#include "net/http3/endpoint.h"
#include "net/http3/request_stream.h"
#include "net/quic/tls.h"

namespace quarrow::net::http3 {
namespace {

// Datagrams of one GSO send, and datagrams written per write pass before other connections on
// the worker get a turn.
constexpr size_t kMaxGsoSegments = 16;
constexpr size_t kMaxBurst = 64;
constexpr size_t kMaxPacket = 1500;
// Unidirectional streams a client may open: control, QPACK encoder and decoder, and room for
// reserved (grease) streams.
constexpr uint64_t kMaxUniStreams = 8;
// How long a draining connection waits for the acknowledgement of its last responses at least.
constexpr uint64_t kDrainLingerNs = 1'000'000'000;

Connection* Self(void* user_data) { return static_cast<Connection*>(user_data); }

uint64_t DurationNs(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? UINT64_MAX : static_cast<uint64_t>(d.count());
}

const ngtcp2_callbacks& Callbacks() {
  static const ngtcp2_callbacks callbacks = [] {
    ngtcp2_callbacks cb{};
    quic::SetCryptoCallbacks(&cb, /*server=*/true);
    cb.handshake_completed = [](ngtcp2_conn*, void* ud) {
      return Self(ud)->OnHandshakeCompleted();
    };
    cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t,
                             const uint8_t* data, size_t len, void* ud,
                             void*) { return Self(ud)->OnStreamData(flags, id, data, len); };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t len, void* ud,
                                     void*) {
      nghttp3_conn* h3 = Self(ud)->h3();
      if (h3 != nullptr && nghttp3_conn_add_ack_offset(h3, id, len) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      return 0;
    };
    cb.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
      return Self(ud)->OnStreamClose(flags, id, code);
    };
    cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
      nghttp3_conn* h3 = Self(ud)->h3();
      if (h3 != nullptr && nghttp3_conn_shutdown_stream_read(h3, id) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      return 0;
    };
    cb.stream_stop_sending = [](ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
      nghttp3_conn* h3 = Self(ud)->h3();
      if (h3 != nullptr && nghttp3_conn_shutdown_stream_read(h3, id) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      return 0;
    };
    cb.extend_max_remote_streams_bidi = [](ngtcp2_conn*, uint64_t max, void* ud) {
      if (nghttp3_conn* h3 = Self(ud)->h3()) nghttp3_conn_set_max_client_streams_bidi(h3, max);
      return 0;
    };
    cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
      nghttp3_conn* h3 = Self(ud)->h3();
      if (h3 != nullptr && nghttp3_conn_unblock_stream(h3, id) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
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

std::string_view View(nghttp3_rcbuf* buf) {
  nghttp3_vec v = nghttp3_rcbuf_get_buf(buf);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

const nghttp3_callbacks& H3Callbacks() {
  static const nghttp3_callbacks callbacks = [] {
    nghttp3_callbacks cb{};
    cb.acked_stream_data = [](nghttp3_conn*, int64_t, uint64_t len, void*, void* sud) {
      if (sud != nullptr) StreamOf(sud)->OnAcked(len);
      return 0;
    };
    cb.stream_close = [](nghttp3_conn*, int64_t id, uint64_t, void* ud, void* sud) {
      if (sud != nullptr) StreamOf(sud)->OnClosed();
      Self(ud)->ForgetStream(id);
      return 0;
    };
    cb.recv_data = [](nghttp3_conn*, int64_t, const uint8_t* data, size_t len, void*, void* sud) {
      if (sud != nullptr) StreamOf(sud)->OnBodyData(data, len);
      return 0;
    };
    cb.deferred_consume = [](nghttp3_conn*, int64_t id, size_t consumed, void* ud, void*) {
      Self(ud)->ExtendCredit(id, consumed);
      return 0;
    };
    cb.begin_headers = [](nghttp3_conn* h3, int64_t id, void* ud, void*) {
      RequestStream* stream = Self(ud)->OpenStream(id);
      nghttp3_conn_set_stream_user_data(h3, id, stream);
      return 0;
    };
    cb.recv_header = [](nghttp3_conn*, int64_t, int32_t token, nghttp3_rcbuf* name,
                        nghttp3_rcbuf* value, uint8_t, void*, void* sud) {
      if (sud != nullptr) StreamOf(sud)->AddHeader(token, View(name), View(value));
      return 0;
    };
    cb.end_headers = [](nghttp3_conn*, int64_t, int fin, void*, void* sud) {
      if (sud != nullptr) StreamOf(sud)->OnHeadersEnd(fin != 0);
      return 0;
    };
    cb.recv_trailer = [](nghttp3_conn*, int64_t, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                         uint8_t, void*, void* sud) {
      if (sud != nullptr) StreamOf(sud)->AddTrailer(View(name), View(value));
      return 0;
    };
    cb.stop_sending = [](nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
      return Self(ud)->StopSending(id, code) == 0 ? 0 : NGHTTP3_ERR_CALLBACK_FAILURE;
    };
    cb.reset_stream = [](nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
      return Self(ud)->ResetStream(id, code) == 0 ? 0 : NGHTTP3_ERR_CALLBACK_FAILURE;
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

ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

Connection::Connection(Endpoint& endpoint, const Datagram& dg)
    : endpoint_(endpoint),
      local_(dg.local),
      remote_(dg.remote),
      remote_text_(FormatAddress(dg.remote)),
      timer_(endpoint.io()),
      send_buf_(kMaxGsoSegments * kMaxPacket) {
  ngtcp2_connection_close_error_default(&last_error_);
}

Connection::~Connection() {
  for (auto& [id, stream] : streams_) stream->Detach();
  streams_.clear();
  if (h3_ != nullptr) nghttp3_conn_del(h3_);
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
}

std::shared_ptr<Connection> Connection::Accept(Endpoint& endpoint, const ngtcp2_pkt_hd& hd,
                                               const Datagram& dg,
                                               const ngtcp2_cid* original_dcid) {
  auto conn = std::make_shared<Connection>(endpoint, dg);
  if (!conn->Init(hd, original_dcid)) return nullptr;
  for (const std::string& cid : conn->cids_) endpoint.Register(cid, conn);
  return conn;
}

bool Connection::Init(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* original_dcid) {
  Http3Server::Shared& shared = endpoint_.shared();
  const Http3Options& opts = shared.options;
  ngtcp2_cid scid = endpoint_.NewCid();

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  settings.handshake_timeout = DurationNs(shared.config.timeouts.read_header);
  settings.max_window = opts.max_connection_window;
  settings.max_stream_window = opts.max_stream_window;
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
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
  params.stateless_reset_token_present = 1;
  shared.reset_key.Token({scid.data, scid.datalen}, params.stateless_reset_token);
  if (original_dcid != nullptr) {
    params.original_dcid = *original_dcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  } else {
    params.original_dcid = hd.dcid;
  }

  ngtcp2_path path{{const_cast<sockaddr*>(local_.sa()), local_.len},
                   {const_cast<sockaddr*>(remote_.sa()), remote_.len},
                   nullptr};
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &Callbacks(), &settings,
                             &params, nullptr, this) != 0) {
    return false;
  }
  ssl_.reset(SSL_new(shared.ssl_ctx.get()));
  if (!ssl_) return false;
  SSL_set_accept_state(ssl_.get());
  quic::Attach(ssl_.get(), conn_);
  if (!quic::SetLocalTransportParams(ssl_.get(), conn_)) return false;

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

void Connection::RemoveCid(std::string_view cid) {
  for (auto it = cids_.begin(); it != cids_.end(); ++it) {
    if (*it == cid) {
      cids_.erase(it);
      return;
    }
  }
}

void Connection::OnDatagram(std::span<const uint8_t> data, const Datagram& dg) {
  if (removed_) return;
  ngtcp2_path path{{const_cast<sockaddr*>(dg.local.sa()), dg.local.len},
                   {const_cast<sockaddr*>(dg.remote.sa()), dg.remote.len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), Now());
  if (rv != 0) {
    HandleError(rv);
    return;
  }
  WriteNow();
}

void Connection::HandleError(int liberr) {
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
      Remove();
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
  SendConnectionClose();
  Remove();
}

void Connection::SendConnectionClose() {
  if (conn_ == nullptr || ngtcp2_conn_is_in_closing_period(conn_) ||
      ngtcp2_conn_is_in_draining_period(conn_)) {
    return;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, send_buf_.data(),
                                                      kMaxPacket, &last_error_, Now());
  if (n <= 0) return;
  Address remote;
  std::memcpy(&remote.storage, ps.path.remote.addr, ps.path.remote.addrlen);
  remote.len = ps.path.remote.addrlen;
  size_t sent = 0;
  endpoint_.sender().Send(remote, &local_, {send_buf_.data(), static_cast<size_t>(n)},
                          static_cast<size_t>(n), &sent);
}

void Connection::Remove() {
  if (removed_) return;
  removed_ = true;
  boost::system::error_code ec;
  timer_.cancel();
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
  for (auto& [id, stream] : streams_) stream->Detach();
  streams_.clear();
  endpoint_.Remove(this);
}

void Connection::CloseNow() {
  if (removed_) return;
  ngtcp2_connection_close_error_set_application_error(&last_error_, NGHTTP3_H3_NO_ERROR, nullptr,
                                                      0);
  SendConnectionClose();
  Remove();
}

int Connection::OnHandshakeCompleted() {
  handshake_done_ = true;
  endpoint_.HandshakeFinished();
  if (const char* name = SSL_get_servername(ssl_.get(), TLSEXT_NAMETYPE_host_name)) {
    server_name_ = name;
  }
  return SetupHttp3() == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int Connection::SetupHttp3() {
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.max_field_section_size = max_header_bytes();
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 100;
  if (nghttp3_conn_server_new(&h3_, &H3Callbacks(), &settings, nullptr, this) != 0) return -1;
  const ngtcp2_transport_params* params = ngtcp2_conn_get_local_transport_params(conn_);
  nghttp3_conn_set_max_client_streams_bidi(h3_, params->initial_max_streams_bidi);

  int64_t control, qpack_enc, qpack_dec;
  if (ngtcp2_conn_open_uni_stream(conn_, &control, nullptr) != 0 ||
      nghttp3_conn_bind_control_stream(h3_, control) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &qpack_enc, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &qpack_dec, nullptr) != 0 ||
      nghttp3_conn_bind_qpack_streams(h3_, qpack_enc, qpack_dec) != 0) {
    return -1;
  }
  if (draining_) StartDrain();
  return 0;
}

int Connection::OnStreamData(uint32_t flags, int64_t stream_id, const uint8_t* data, size_t len) {
  if (h3_ == nullptr) return NGTCP2_ERR_CALLBACK_FAILURE;
  nghttp3_ssize consumed = nghttp3_conn_read_stream(h3_, stream_id, data, len,
                                                    (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  if (consumed < 0) {
    ngtcp2_connection_close_error_set_application_error(
        &last_error_, nghttp3_err_infer_quic_app_error_code(static_cast<int>(consumed)), nullptr,
        0);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Framing and header bytes are credited at once; body bytes when the handler reads them.
  ExtendCredit(stream_id, static_cast<size_t>(consumed));
  return 0;
}

int Connection::OnStreamClose(uint32_t flags, int64_t stream_id, uint64_t app_error_code) {
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) app_error_code = NGHTTP3_H3_NO_ERROR;
  if (h3_ != nullptr) {
    int rv = nghttp3_conn_close_stream(h3_, stream_id, app_error_code);
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
      ngtcp2_connection_close_error_set_application_error(
          &last_error_, nghttp3_err_infer_quic_app_error_code(rv), nullptr, 0);
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  if (ngtcp2_is_bidi_stream(stream_id)) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  return 0;
}

int Connection::StopSending(int64_t stream_id, uint64_t code) {
  int rv = ngtcp2_conn_shutdown_stream_read(conn_, stream_id, code);
  return rv == NGTCP2_ERR_STREAM_NOT_FOUND ? 0 : rv;
}

int Connection::ResetStream(int64_t stream_id, uint64_t code) {
  int rv = ngtcp2_conn_shutdown_stream_write(conn_, stream_id, code);
  return rv == NGTCP2_ERR_STREAM_NOT_FOUND ? 0 : rv;
}

void Connection::AbortStream(int64_t stream_id, uint64_t code) {
  if (h3_ != nullptr) nghttp3_conn_shutdown_stream_write(h3_, stream_id);
  ngtcp2_conn_shutdown_stream(conn_, stream_id, code);
  ScheduleWrite();
}

int Connection::OnNewConnectionId(ngtcp2_cid* cid, uint8_t* token, size_t cidlen) {
  if (cidlen != kCidLen) return NGTCP2_ERR_CALLBACK_FAILURE;
  *cid = endpoint_.NewCid();
  endpoint_.shared().reset_key.Token({cid->data, cid->datalen}, token);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  endpoint_.Register(key, shared_from_this());
  cids_.push_back(std::move(key));
  return 0;
}

int Connection::OnRemoveConnectionId(const ngtcp2_cid* cid) {
  std::string_view key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  endpoint_.Unregister(key);
  RemoveCid(key);
  return 0;
}

RequestStream* Connection::StreamFor(int64_t stream_id) {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second.get();
}

RequestStream* Connection::OpenStream(int64_t stream_id) {
  auto& slot = streams_[stream_id];
  if (!slot) {
    slot = std::make_shared<RequestStream>(this, stream_id, executor());
    ++active_requests_;
  }
  return slot.get();
}

void Connection::ForgetStream(int64_t stream_id) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  streams_.erase(it);
  if (active_requests_ > 0) --active_requests_;
  if (draining_) MaybeCloseDrained();
}

void Connection::HandlerFinished() {
  if (running_handlers_ > 0) --running_handlers_;
  if (draining_) MaybeCloseDrained();
}

void Connection::ExtendCredit(int64_t stream_id, size_t n) {
  if (n == 0 || removed_) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, stream_id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  ScheduleWrite();
}

void Connection::ResumeStream(int64_t stream_id) {
  if (removed_ || h3_ == nullptr) return;
  nghttp3_conn_resume_stream(h3_, stream_id);
  ScheduleWrite();
}

void Connection::ScheduleWrite() {
  if (write_scheduled_ || removed_) return;
  write_scheduled_ = true;
  asio::post(endpoint_.io(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->WriteNow();
  });
}

void Connection::WriteNow() {
  write_scheduled_ = false;
  if (removed_ || !pending_.empty()) return;
  ngtcp2_tstamp ts = Now();
  size_t pkt_max = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), kMaxPacket);
  size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  size_t max_pkts = std::clamp<size_t>(quantum / pkt_max, 1, kMaxBurst);

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  size_t batch_len = 0, batch_seg = 0, batch_pkts = 0, pkts = 0;
  bool more = false;
  for (;;) {
    int64_t stream_id = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize veccnt = 0;
    if (h3_ != nullptr && ngtcp2_conn_get_max_data_left(conn_) > 0) {
      veccnt = nghttp3_conn_writev_stream(h3_, &stream_id, &fin, vec, 16);
      if (veccnt < 0) {
        ngtcp2_connection_close_error_set_application_error(
            &last_error_, nghttp3_err_infer_quic_app_error_code(static_cast<int>(veccnt)), nullptr,
            0);
        SendConnectionClose();
        Remove();
        return;
      }
    }
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(
        conn_, &ps.path, &pi, send_buf_.data() + batch_len, pkt_max, &ndatalen, flags, stream_id,
        reinterpret_cast<const ngtcp2_vec*>(vec), static_cast<size_t>(veccnt), ts);
    if (nwrite < 0) {
      switch (nwrite) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          nghttp3_conn_block_stream(h3_, stream_id);
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
          nghttp3_conn_shutdown_stream_write(h3_, stream_id);
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          if (nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<size_t>(ndatalen)) != 0) {
            HandleError(NGTCP2_ERR_CALLBACK_FAILURE);
            return;
          }
          continue;
        default:
          HandleError(static_cast<int>(nwrite));
          return;
      }
    }
    if (ndatalen >= 0 &&
        nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<size_t>(ndatalen)) != 0) {
      HandleError(NGTCP2_ERR_CALLBACK_FAILURE);
      return;
    }
    if (nwrite == 0) break;
    if (batch_pkts == 0) batch_seg = static_cast<size_t>(nwrite);
    batch_len += static_cast<size_t>(nwrite);
    ++batch_pkts;
    ++pkts;
    // A GSO batch holds datagrams of one size; a shorter one ends it.
    bool batch_full = static_cast<size_t>(nwrite) < batch_seg || batch_pkts == kMaxGsoSegments ||
                      !endpoint_.sender().gso() || static_cast<size_t>(nwrite) < pkt_max;
    if (batch_full) {
      if (!SendBatch(ps.path, batch_len, batch_seg)) return;
      batch_len = batch_pkts = 0;
    }
    if (pkts >= max_pkts) {
      more = true;
      break;
    }
  }
  if (batch_len > 0 && !SendBatch(ps.path, batch_len, batch_seg)) return;
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  ArmTimer();
  if (more) ScheduleWrite();
}

bool Connection::SendBatch(const ngtcp2_path& path, size_t len, size_t segment) {
  Address remote, local;
  std::memcpy(&remote.storage, path.remote.addr, path.remote.addrlen);
  remote.len = path.remote.addrlen;
  std::memcpy(&local.storage, path.local.addr, path.local.addrlen);
  local.len = path.local.addrlen;
  size_t sent = 0;
  int err = endpoint_.sender().Send(remote, &local, {send_buf_.data(), len}, segment, &sent);
  if (err == 0) return true;
  // The socket buffer is full: keep the rest and go on once it drains.
  pending_.assign(send_buf_.begin() + static_cast<ptrdiff_t>(sent),
                  send_buf_.begin() + static_cast<ptrdiff_t>(len));
  pending_segment_ = segment;
  pending_remote_ = remote;
  pending_local_ = local;
  ngtcp2_conn_update_pkt_tx_time(conn_, Now());
  endpoint_.WaitWritable(weak_from_this());
  return false;
}

void Connection::OnWritable() {
  if (removed_) return;
  if (!pending_.empty()) {
    size_t sent = 0;
    int err = endpoint_.sender().Send(pending_remote_, &pending_local_, pending_, pending_segment_,
                                      &sent);
    if (err != 0) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(sent));
      endpoint_.WaitWritable(weak_from_this());
      return;
    }
    pending_.clear();
  }
  WriteNow();
}

void Connection::ArmTimer() {
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == armed_expiry_) return;
  armed_expiry_ = expiry;
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([weak = weak_from_this(), expiry](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->armed_expiry_ != expiry) return;
    self->OnTimer();
  });
}

void Connection::OnTimer() {
  if (removed_) return;
  armed_expiry_ = UINT64_MAX;
  int rv = ngtcp2_conn_handle_expiry(conn_, Now());
  if (rv != 0) {
    HandleError(rv);
    return;
  }
  WriteNow();
}

void Connection::StartDrain() {
  draining_ = true;
  if (removed_) return;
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
    auto grace = std::make_shared<asio::steady_timer>(endpoint_.io());
    grace->expires_after(
        std::chrono::nanoseconds(std::max<uint64_t>(2 * ngtcp2_conn_get_pto(conn_), 50'000'000)));
    grace->async_wait([grace, weak = weak_from_this()](boost::system::error_code) {
      auto self = weak.lock();
      if (!self || self->removed_ || self->h3_ == nullptr) return;
      nghttp3_conn_shutdown(self->h3_);
      self->goaway_final_ = true;
      self->ScheduleWrite();
      self->MaybeCloseDrained();
    });
  }
}

void Connection::MaybeCloseDrained() {
  if (!draining_ || removed_ || running_handlers_ > 0 || (h3_ != nullptr && !goaway_final_)) {
    return;
  }
  if (active_requests_ == 0) {
    // Let the final GOAWAY and any last response bytes go out first.
    asio::post(endpoint_.io(), [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || self->removed_ || self->active_requests_ > 0) return;
      self->WriteNow();
      if (!self->removed_) self->CloseNow();
    });
    return;
  }
  // Every response is complete but some are not acknowledged yet. Give the client a few round
  // trips, then close anyway: a client that went away without a word acknowledges nothing.
  if (linger_armed_) return;
  linger_armed_ = true;
  auto linger = std::make_shared<asio::steady_timer>(endpoint_.io());
  linger->expires_after(
      std::chrono::nanoseconds(std::max<uint64_t>(3 * ngtcp2_conn_get_pto(conn_), kDrainLingerNs)));
  linger->async_wait([linger, weak = weak_from_this()](boost::system::error_code) {
    auto self = weak.lock();
    if (!self || self->removed_) return;
    self->WriteNow();
    if (!self->removed_) self->CloseNow();
  });
}

}  // namespace quarrow::net::http3
