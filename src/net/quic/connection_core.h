// The QUIC connection machinery both HTTP/3 roles share: it drives ngtcp2 (packets in, the write
// loop with GSO batches and pacing, the loss/idle timer, flow-control credit, CONNECTION_CLOSE)
// and feeds nghttp3. A role (the listener's connection, the origin client's connection) derives
// from it, creates the ngtcp2 and nghttp3 objects, owns the socket and keeps its streams.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <boost/asio/steady_timer.hpp>

#include "common/ssl.h"
#include "net/asio.h"

namespace quarrow::net::quic {

// The bytes of a header name or value nghttp3 hands to a callback, valid during the callback.
inline std::string_view RcbufView(nghttp3_rcbuf* buf) {
  nghttp3_vec v = nghttp3_rcbuf_get_buf(buf);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

// Monotonic nanoseconds, ngtcp2's clock.
ngtcp2_tstamp Now();

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  // The largest datagram written; ngtcp2 keeps below the path's limit.
  static constexpr size_t kMaxPacket = 1500;

  explicit ConnectionCore(asio::any_io_executor ex);
  virtual ~ConnectionCore();
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  ngtcp2_conn* quic() const { return conn_; }
  nghttp3_conn* h3() const { return h3_; }
  bool closed() const { return closed_; }

  // Coalesces the write requests of one turn of the event loop into one write pass.
  void ScheduleWrite();
  // Writes what ngtcp2 and nghttp3 have, within the congestion window and the pacing budget.
  void WriteNow();
  // The socket drained after a send came back with EAGAIN.
  void OnWritable();
  // Feeds one datagram to ngtcp2; false after a fatal error (already passed to OnFatal).
  bool Receive(const ngtcp2_path& path, std::span<const uint8_t> data);
  // Gives the peer `n` more bytes of credit on the stream and the connection. `stream_open`:
  // the peer may still send on the stream (false once it has sent all of it).
  void ExtendCredit(int64_t stream_id, size_t n, bool stream_open = true);
  // More request or response body is there for nghttp3 to take.
  void ResumeStream(int64_t stream_id);
  // Writes CONNECTION_CLOSE with `error` and sends it, best effort.
  void SendClose(const ngtcp2_connection_close_error& error);

  // The role's side of the handshake's end and of a stream's end.
  virtual int OnHandshakeCompleted() = 0;
  virtual int OnStreamClose(uint32_t flags, int64_t stream_id, uint64_t app_error_code) = 0;

  // Reached from the ngtcp2 and nghttp3 callbacks.
  int OnStreamData(uint32_t flags, int64_t stream_id, const uint8_t* data, size_t len);
  // nghttp3's side of a closed QUIC stream; false on an HTTP/3 error (recorded for the close).
  bool CloseH3Stream(uint32_t flags, int64_t stream_id, uint64_t app_error_code);
  int StopSending(int64_t stream_id, uint64_t code);
  int ResetStream(int64_t stream_id, uint64_t code);
  // Records an nghttp3 failure as the application error the connection closes with.
  void SetH3Error(int liberr);

  // The callbacks both roles install; each role adds its own (stream limits, connection IDs).
  static void SetSharedCallbacks(ngtcp2_callbacks* cb);
  static void SetSharedCallbacks(nghttp3_callbacks* cb);
  // The ConnectionCore both libraries were given as user data.
  static ConnectionCore* From(void* user_data) { return static_cast<ConnectionCore*>(user_data); }
  void* user_data() { return this; }

 protected:
  // Opens the control and QPACK streams and binds them to the fresh nghttp3 connection.
  bool bindH3Streams();
  void cancelTimer();
  void markClosed() {
    closed_ = true;
    cancelTimer();
  }

  // Sends `data` as datagrams of `segment` bytes (the last may be shorter) on `path`. Returns 0,
  // EAGAIN when the socket is full (`sent` says how much went out), or another errno: those
  // datagrams are lost, which QUIC recovers from.
  virtual int sendDatagrams(const ngtcp2_path& path, std::span<const uint8_t> data, size_t segment,
                            size_t* sent) = 0;
  // Whether several datagrams may go out in one send.
  virtual bool canBatch() const = 0;
  // Calls OnWritable once the socket takes data again.
  virtual void waitWritable() = 0;
  // A fatal error of ngtcp2 or nghttp3 (ngtcp2's code): the role closes and reports it.
  virtual void onFatal(int liberr) = 0;

  ngtcp2_conn* conn_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  bssl::UniquePtr<SSL> ssl_;
  ngtcp2_connection_close_error last_error_;
  // Credit of finished streams that may wait for the next write pass, up to this many bytes; a
  // role sets it well below half its connection window (0: every credit is written at once).
  size_t quiet_credit_limit_ = 0;

 private:
  // One pass of the write loop; false when the connection failed or the socket is full. Sets
  // `more` when the pass stopped at the burst limit with more to write.
  bool writePass(bool* more);
  bool sendBatch(const ngtcp2_path& path, size_t len, size_t segment);
  // Drops a pacing deadline the next packet may ignore; false after a fatal error.
  bool settlePacing(ngtcp2_tstamp ts);
  void armTimer();
  void onTimer();

  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  uint64_t armed_expiry_ = UINT64_MAX;
  bool write_scheduled_ = false;
  bool closed_ = false;
  size_t quiet_credit_ = 0;
  std::vector<uint8_t> send_buf_;
  // Datagrams the socket refused (EAGAIN), sent before anything new.
  std::vector<uint8_t> pending_;
  size_t pending_segment_ = 0;
  ngtcp2_path_storage pending_path_;
};

}  // namespace quarrow::net::quic
