// One QUIC connection of the HTTP/3 listener: ngtcp2 for the transport, BoringSSL for its
// handshake, nghttp3 for HTTP/3. Lives on the worker that owns its connection IDs.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>

#include "common/ssl.h"
#include "net/asio.h"
#include "net/http/handler.h"
#include "net/http3/udp.h"

namespace quarrow::net::http3 {

class Endpoint;
class RequestStream;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // A connection for a client's first Initial. `original_dcid` is set when a Retry token proved
  // the client's address. Null when the connection cannot be set up.
  static std::shared_ptr<Connection> Accept(Endpoint& endpoint, const ngtcp2_pkt_hd& hd,
                                            const Datagram& dg, const ngtcp2_cid* original_dcid);
  Connection(Endpoint& endpoint, const Datagram& dg);
  ~Connection();

  void OnDatagram(std::span<const uint8_t> data, const Datagram& dg);
  // Coalesces write requests of one turn of the event loop into one write pass.
  void ScheduleWrite();
  void OnWritable();
  // Graceful stop: GOAWAY, then close once no request is left.
  void StartDrain();
  // Immediate close with CONNECTION_CLOSE (H3_NO_ERROR).
  void CloseNow();

  // For request streams.
  void ExtendCredit(int64_t stream_id, size_t n);
  void ResumeStream(int64_t stream_id);
  // Handlers running on this connection: a graceful stop waits for them.
  void HandlerStarted() { ++running_handlers_; }
  void HandlerFinished();
  nghttp3_conn* h3() const { return h3_; }
  const http::Handler& handler() const;
  size_t max_header_bytes() const;
  size_t max_response_buffer() const;
  const std::string& remote_text() const { return remote_text_; }
  const std::string& server_name() const { return server_name_; }
  asio::any_io_executor executor() const;

  const std::vector<std::string>& cids() const { return cids_; }
  void AddCid(std::string cid) { cids_.push_back(std::move(cid)); }
  void RemoveCid(std::string_view cid);

  // ngtcp2 and nghttp3 callbacks reach these.
  int OnHandshakeCompleted();
  int OnStreamData(uint32_t flags, int64_t stream_id, const uint8_t* data, size_t len);
  int OnStreamClose(uint32_t flags, int64_t stream_id, uint64_t app_error_code);
  int OnNewConnectionId(ngtcp2_cid* cid, uint8_t* token, size_t cidlen);
  int OnRemoveConnectionId(const ngtcp2_cid* cid);
  int StopSending(int64_t stream_id, uint64_t code);
  int ResetStream(int64_t stream_id, uint64_t code);
  // Gives up a request stream in both directions (a response that failed half-way).
  void AbortStream(int64_t stream_id, uint64_t code);
  RequestStream* StreamFor(int64_t stream_id);
  RequestStream* OpenStream(int64_t stream_id);
  void ForgetStream(int64_t stream_id);

 private:
  bool Init(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* original_dcid);
  int SetupHttp3();
  void WriteNow();
  // Sends data[0..len) as datagrams of `segment` bytes; false when the socket is full.
  bool SendBatch(const ngtcp2_path& path, size_t len, size_t segment);
  void ArmTimer();
  void OnTimer();
  void HandleError(int liberr);
  void SendConnectionClose();
  void MaybeCloseDrained();
  void Remove();

  Endpoint& endpoint_;
  ngtcp2_conn* conn_ = nullptr;
  bssl::UniquePtr<SSL> ssl_;
  nghttp3_conn* h3_ = nullptr;
  ngtcp2_connection_close_error last_error_;
  Address local_;
  Address remote_;
  std::string remote_text_;
  std::string server_name_;
  std::vector<std::string> cids_;
  std::unordered_map<int64_t, std::shared_ptr<RequestStream>> streams_;
  size_t active_requests_ = 0;  // request streams not yet closed
  size_t running_handlers_ = 0;

  asio::steady_timer timer_;
  uint64_t armed_expiry_ = UINT64_MAX;
  bool write_scheduled_ = false;
  bool handshake_done_ = false;
  bool draining_ = false;
  bool h3_shutdown_sent_ = false;
  bool goaway_final_ = false;
  bool linger_armed_ = false;
  bool removed_ = false;

  std::vector<uint8_t> send_buf_;
  // Datagrams the socket refused (EAGAIN), sent before anything new.
  std::vector<uint8_t> pending_;
  size_t pending_segment_ = 0;
  Address pending_remote_, pending_local_;
};

// Monotonic nanoseconds, ngtcp2's clock.
ngtcp2_tstamp Now();

}  // namespace quarrow::net::http3
