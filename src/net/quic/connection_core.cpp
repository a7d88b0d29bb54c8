#include "net/quic/connection_core.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/asio/defer.hpp>

namespace quarrow::net::quic {
namespace {

// One GSO send: at most this many datagrams (the kernel's oldest limit) and bytes (what fits in
// one IP packet before segmentation). Each send costs the sender a system call and the receiver,
// which takes the run whole with GRO, one wake-up. Then datagrams written per write pass before
// other connections on the worker get a turn.
constexpr size_t kMaxGsoSegments = 64;
constexpr size_t kMaxGsoBytes = 63 << 10;
constexpr size_t kMaxBurst = 64;
// The timer's granularity (RFC 9002's kGranularity).
constexpr ngtcp2_tstamp kTimerGranularity = 1'000'000;

ConnectionCore* Core(void* user_data) { return ConnectionCore::From(user_data); }

}  // namespace

ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

ConnectionCore::ConnectionCore(asio::any_io_executor ex)
    : ex_(ex), timer_(ex), send_buf_(kMaxGsoBytes + kMaxPacket) {
  ngtcp2_connection_close_error_default(&last_error_);
  ngtcp2_path_storage_zero(&pending_path_);
}

ConnectionCore::~ConnectionCore() {
  if (h3_ != nullptr) nghttp3_conn_del(h3_);
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
}

void ConnectionCore::SetSharedCallbacks(ngtcp2_callbacks* cb) {
  cb->handshake_completed = [](ngtcp2_conn*, void* ud) { return Core(ud)->OnHandshakeCompleted(); };
  cb->stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
    return Core(ud)->OnStreamClose(flags, id, code);
  };
  cb->recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                            size_t len, void* ud,
                            void*) { return Core(ud)->OnStreamData(flags, id, data, len); };
  cb->acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t len, void* ud,
                                    void*) {
    nghttp3_conn* h3 = Core(ud)->h3();
    return h3 != nullptr && nghttp3_conn_add_ack_offset(h3, id, len) != 0
               ? NGTCP2_ERR_CALLBACK_FAILURE
               : 0;
  };
  // The peer stopped its side of a stream: nghttp3 reads no more of it.
  auto shutdown_read = [](ngtcp2_conn*, int64_t id, void* ud) {
    nghttp3_conn* h3 = Core(ud)->h3();
    return h3 != nullptr && nghttp3_conn_shutdown_stream_read(h3, id) != 0
               ? NGTCP2_ERR_CALLBACK_FAILURE
               : 0;
  };
  static constexpr decltype(+shutdown_read) kShutdownRead = +shutdown_read;
  cb->stream_reset = [](ngtcp2_conn* c, int64_t id, uint64_t, uint64_t, void* ud, void*) {
    return kShutdownRead(c, id, ud);
  };
  cb->stream_stop_sending = [](ngtcp2_conn* c, int64_t id, uint64_t, void* ud, void*) {
    return kShutdownRead(c, id, ud);
  };
  cb->extend_max_stream_data = [](ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
    nghttp3_conn* h3 = Core(ud)->h3();
    return h3 != nullptr && nghttp3_conn_unblock_stream(h3, id) != 0 ? NGTCP2_ERR_CALLBACK_FAILURE
                                                                     : 0;
  };
}

void ConnectionCore::SetSharedCallbacks(nghttp3_callbacks* cb) {
  cb->deferred_consume = [](nghttp3_conn*, int64_t id, size_t consumed, void* ud, void*) {
    Core(ud)->ExtendCredit(id, consumed);
    return 0;
  };
  cb->stop_sending = [](nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
    return Core(ud)->StopSending(id, code) == 0 ? 0 : NGHTTP3_ERR_CALLBACK_FAILURE;
  };
  cb->reset_stream = [](nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
    return Core(ud)->ResetStream(id, code) == 0 ? 0 : NGHTTP3_ERR_CALLBACK_FAILURE;
  };
}

bool ConnectionCore::bindH3Streams() {
  int64_t control, qpack_enc, qpack_dec;
  return ngtcp2_conn_open_uni_stream(conn_, &control, nullptr) == 0 &&
         nghttp3_conn_bind_control_stream(h3_, control) == 0 &&
         ngtcp2_conn_open_uni_stream(conn_, &qpack_enc, nullptr) == 0 &&
         ngtcp2_conn_open_uni_stream(conn_, &qpack_dec, nullptr) == 0 &&
         nghttp3_conn_bind_qpack_streams(h3_, qpack_enc, qpack_dec) == 0;
}

void ConnectionCore::SetH3Error(int liberr) {
  ngtcp2_connection_close_error_set_application_error(
      &last_error_, nghttp3_err_infer_quic_app_error_code(liberr), nullptr, 0);
}

bool ConnectionCore::Receive(const ngtcp2_path& path, std::span<const uint8_t> data) {
  if (closed_) return false;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), Now());
  if (rv != 0) {
    onFatal(rv);
    return false;
  }
  return true;
}

int ConnectionCore::OnStreamData(uint32_t flags, int64_t stream_id, const uint8_t* data,
                                 size_t len) {
  if (h3_ == nullptr) return NGTCP2_ERR_CALLBACK_FAILURE;
  nghttp3_ssize consumed = nghttp3_conn_read_stream(h3_, stream_id, data, len,
                                                    (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  if (consumed < 0) {
    SetH3Error(static_cast<int>(consumed));
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Framing and header bytes are credited at once; body bytes when their reader takes them.
  ExtendCredit(stream_id, static_cast<size_t>(consumed));
  return 0;
}

bool ConnectionCore::CloseH3Stream(uint32_t flags, int64_t stream_id, uint64_t app_error_code) {
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) app_error_code = NGHTTP3_H3_NO_ERROR;
  if (h3_ == nullptr) return true;
  int rv = nghttp3_conn_close_stream(h3_, stream_id, app_error_code);
  if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
    SetH3Error(rv);
    return false;
  }
  return true;
}

int ConnectionCore::StopSending(int64_t stream_id, uint64_t code) {
  int rv = ngtcp2_conn_shutdown_stream_read(conn_, stream_id, code);
  return rv == NGTCP2_ERR_STREAM_NOT_FOUND ? 0 : rv;
}

int ConnectionCore::ResetStream(int64_t stream_id, uint64_t code) {
  int rv = ngtcp2_conn_shutdown_stream_write(conn_, stream_id, code);
  return rv == NGTCP2_ERR_STREAM_NOT_FOUND ? 0 : rv;
}

void ConnectionCore::ExtendCredit(int64_t stream_id, size_t n, bool stream_open) {
  if (n == 0 || closed_) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, stream_id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  // Credit for a stream that has all its data matters to the connection's window alone, and
  // ngtcp2 announces that only once half of it is used up: a write pass for less would send
  // nothing but an early acknowledgement. The credit goes out with the next pass, forced well
  // before the window could run dry.
  if (!stream_open && quiet_credit_limit_ > 0) {
    quiet_credit_ += n;
    if (quiet_credit_ < quiet_credit_limit_) return;
  }
  ScheduleWrite();
}

void ConnectionCore::ResumeStream(int64_t stream_id) {
  if (closed_ || h3_ == nullptr) return;
  nghttp3_conn_resume_stream(h3_, stream_id);
  ScheduleWrite();
}

void ConnectionCore::ScheduleWrite() {
  if (write_scheduled_ || closed_) return;
  write_scheduled_ = true;
  // Deferred, not posted: it runs on this worker after the current handler without waking the
  // event loop's poller (a system call) from inside the loop.
  asio::defer(ex_, [weak = weak_from_this()] {
    // Skipped when a direct write pass (after a receive burst) came first: a second pass moments
    // later would only send an acknowledgement early, in a packet of its own.
    if (auto self = weak.lock(); self && self->write_scheduled_) self->WriteNow();
  });
}

void ConnectionCore::WriteNow() {
  write_scheduled_ = false;
  if (closed_ || conn_ == nullptr || !pending_.empty()) return;
  bool more = false;
  if (!writePass(&more)) return;
  armTimer();
  // More may be waiting: give the rest of the worker a turn first.
  if (more) ScheduleWrite();
}

bool ConnectionCore::writePass(bool* more) {
  const ngtcp2_tstamp ts = Now();
  quiet_credit_ = 0;
  // Packets are as large as the path is known to take; ngtcp2 shapes them so. A buffer of only
  // that size would starve path MTU discovery, whose probes are larger.
  const size_t pkt_max = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), kMaxPacket);
  const size_t dest_len =
      std::max(pkt_max, std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), kMaxPacket));
  const size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  const size_t max_pkts = std::clamp<size_t>(quantum / pkt_max, 1, kMaxBurst);
  const size_t max_segments = canBatch() ? std::min(kMaxGsoSegments, kMaxGsoBytes / pkt_max) : 1;

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  size_t batch_len = 0, batch_seg = 0, batch_pkts = 0, pkts = 0;
  for (;;) {
    int64_t stream_id = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize veccnt = 0;
    if (h3_ != nullptr && ngtcp2_conn_get_max_data_left(conn_) > 0) {
      veccnt = nghttp3_conn_writev_stream(h3_, &stream_id, &fin, vec, 16);
      if (veccnt < 0) {
        SetH3Error(static_cast<int>(veccnt));
        onFatal(NGTCP2_ERR_CALLBACK_FAILURE);
        return false;
      }
    }
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(
        conn_, &ps.path, &pi, send_buf_.data() + batch_len, dest_len, &ndatalen, flags, stream_id,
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
            onFatal(NGTCP2_ERR_CALLBACK_FAILURE);
            return false;
          }
          continue;
        default:
          onFatal(static_cast<int>(nwrite));
          return false;
      }
    }
    if (ndatalen >= 0 &&
        nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<size_t>(ndatalen)) != 0) {
      onFatal(NGTCP2_ERR_CALLBACK_FAILURE);
      return false;
    }
    if (nwrite == 0) break;
    const size_t len = static_cast<size_t>(nwrite);
    if (batch_pkts > 0 && len > batch_seg) {
      // A GSO batch holds datagrams of one size, the last may be shorter: a larger one (a path
      // MTU probe) goes out on its own, after the batch before it.
      if (!sendBatch(ps.path, batch_len, batch_seg)) return false;
      std::memmove(send_buf_.data(), send_buf_.data() + batch_len, len);
      batch_len = batch_pkts = 0;
    }
    if (batch_pkts == 0) batch_seg = len;
    batch_len += len;
    ++batch_pkts;
    ++pkts;
    if (len != pkt_max || batch_pkts == max_segments) {
      if (!sendBatch(ps.path, batch_len, batch_seg)) return false;
      batch_len = batch_pkts = 0;
    }
    if (pkts >= max_pkts) {
      *more = true;
      break;
    }
  }
  if (batch_len > 0 && !sendBatch(ps.path, batch_len, batch_seg)) return false;
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  return settlePacing(ts);
}

bool ConnectionCore::settlePacing(ngtcp2_tstamp ts) {
  // The pass leaves a pacing deadline behind, a few microseconds away after a small write, and
  // ngtcp2 lets a packet go up to a millisecond before its deadline anyway: nothing waits for
  // one that near, yet it would wake the timer for a pass with nothing to write. Expiry handled
  // at the pass's own time drops it and nothing else: whatever else was due by then, the pass
  // has just sent, and a later deadline stays for the timer.
  if (!ngtcp2_conn_get_handshake_completed(conn_) || ngtcp2_conn_get_expiry(conn_) <= ts) {
    return true;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, ts);
  if (rv != 0) {
    onFatal(rv);
    return false;
  }
  return true;
}

bool ConnectionCore::sendBatch(const ngtcp2_path& path, size_t len, size_t segment) {
  size_t sent = 0;
  int err = sendDatagrams(path, {send_buf_.data(), len}, segment, &sent);
  if (closed_) return false;
  if (err != EAGAIN) return true;
  // The socket buffer is full: keep the rest and go on once it drains.
  pending_.assign(send_buf_.begin() + static_cast<ptrdiff_t>(sent),
                  send_buf_.begin() + static_cast<ptrdiff_t>(len));
  pending_segment_ = segment;
  ngtcp2_path_storage_init(&pending_path_, path.local.addr, path.local.addrlen, path.remote.addr,
                           path.remote.addrlen, nullptr);
  ngtcp2_conn_update_pkt_tx_time(conn_, Now());
  waitWritable();
  return false;
}

void ConnectionCore::OnWritable() {
  if (closed_) return;
  if (!pending_.empty()) {
    size_t sent = 0;
    int err = sendDatagrams(pending_path_.path, pending_, pending_segment_, &sent);
    if (closed_) return;
    if (err == EAGAIN) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(sent));
      waitWritable();
      return;
    }
    pending_.clear();
  }
  WriteNow();
}

void ConnectionCore::SendClose(const ngtcp2_connection_close_error& error) {
  if (conn_ == nullptr || ngtcp2_conn_is_in_closing_period(conn_) ||
      ngtcp2_conn_is_in_draining_period(conn_)) {
    return;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, send_buf_.data(),
                                                      kMaxPacket, &error, Now());
  if (n <= 0) return;
  size_t sent = 0;
  sendDatagrams(ps.path, {send_buf_.data(), static_cast<size_t>(n)}, static_cast<size_t>(n), &sent);
}

void ConnectionCore::armTimer() {
  // Re-arming reprograms the loop's timer (a system call, dear in a virtual machine) and the
  // deadline moves with nearly every packet, so the timer runs at a granularity of a millisecond:
  // - ngtcp2 wants an acknowledgement within an eighth of the round trip, microseconds on a short
  //   path; waiting up to the granularity (far below the delay we advertise) lets it ride on the
  //   next request or answer instead of going out in a packet of its own;
  // - the pacing deadline of a small write is that close too, and ngtcp2 lets a packet go up to
  //   a millisecond before it anyway.
  // A deadline later than the armed one leaves the timer alone: when it fires early it finds
  // nothing due and moves on. An earlier one re-arms, unless the armed one is late by no more
  // than an eighth of the wait, which the loss and acknowledgement timers tolerate.
  const ngtcp2_tstamp now = Now();
  const ngtcp2_tstamp expiry = std::max(ngtcp2_conn_get_expiry(conn_), now + kTimerGranularity);
  if (expiry >= armed_expiry_) return;
  if (armed_expiry_ != UINT64_MAX && armed_expiry_ - expiry <= (expiry - now) / 8) return;
  armed_expiry_ = expiry;
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([weak = weak_from_this(), expiry](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->armed_expiry_ != expiry) return;
    self->onTimer();
  });
}

void ConnectionCore::cancelTimer() {
  armed_expiry_ = UINT64_MAX;
  timer_.cancel();
}

void ConnectionCore::onTimer() {
  armed_expiry_ = UINT64_MAX;
  if (closed_) return;
  const ngtcp2_tstamp now = Now();
  if (ngtcp2_conn_get_expiry(conn_) > now) {
    armTimer();
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv != 0) {
    onFatal(rv);
    return;
  }
  WriteNow();
}

}  // namespace quarrow::net::quic
