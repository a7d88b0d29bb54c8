// One QUIC connection of the HTTP/3 listener: ngtcp2 for the transport, BoringSSL for its
// handshake, nghttp3 for HTTP/3. Lives on the worker that owns its connection IDs.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>

#include "net/asio.h"
#include "net/http/handler.h"
#include "net/http2/token_bucket.h"
#include "net/quic/connection_core.h"
#include "net/quic/udp.h"

namespace quarrow::net::http3 {

class Endpoint;
class RequestStream;

class Connection final : public quic::ConnectionCore {
 public:
  // A connection for a client's first Initial. `original_dcid` is set when a Retry token proved
  // the client's address. Null when the connection cannot be set up.
  static std::shared_ptr<Connection> Accept(Endpoint& endpoint, const ngtcp2_pkt_hd& hd,
                                            const quic::Datagram& dg,
                                            const ngtcp2_cid* original_dcid);
  Connection(Endpoint& endpoint, const quic::Datagram& dg);
  ~Connection() override;

  void OnDatagram(std::span<const uint8_t> data, const quic::Datagram& dg);
  // Graceful stop: GOAWAY, then close once no request is left.
  void StartDrain();
  // Immediate close with CONNECTION_CLOSE (H3_NO_ERROR).
  void CloseNow();

  // Handlers running on this connection: a graceful stop waits for them.
  void HandlerStarted() { ++running_handlers_; }
  void HandlerFinished();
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
  int OnHandshakeCompleted() override;
  int OnStreamClose(uint32_t flags, int64_t stream_id, uint64_t app_error_code) override;
  int OnNewConnectionId(ngtcp2_cid* cid, uint8_t* token, size_t cidlen);
  int OnRemoveConnectionId(const ngtcp2_cid* cid);
  // Gives up a request stream in both directions (a response that failed half-way).
  void AbortStream(int64_t stream_id, uint64_t code);
  RequestStream* OpenStream(int64_t stream_id);
  void ForgetStream(RequestStream* stream);
  // A request stream closed before its handler was done: counted against the reset allowance.
  void CountCutShort();

 private:
  int sendDatagrams(const ngtcp2_path& path, std::span<const uint8_t> data, size_t segment,
                    size_t* sent) override;
  bool canBatch() const override;
  void waitWritable() override;
  void onFatal(int liberr) override;

  std::shared_ptr<Connection> self() {
    return std::static_pointer_cast<Connection>(shared_from_this());
  }
  bool init(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* original_dcid);
  int setupHttp3();
  void maybeCloseDrained();
  void closeWith(uint64_t code);
  void remove();

  Endpoint& endpoint_;
  quic::Address local_;
  quic::Address remote_;
  std::string remote_text_;
  std::string server_name_;
  std::vector<std::string> cids_;
  // Request streams not yet closed, each at the index it keeps (`RequestStream::slot`).
  std::vector<std::shared_ptr<RequestStream>> streams_;
  // Closed streams nobody else holds, kept for the next requests with their buffers.
  std::vector<std::shared_ptr<RequestStream>> spare_;
  size_t running_handlers_ = 0;
  http2::TokenBucket resets_;

  bool handshake_done_ = false;
  bool draining_ = false;
  bool h3_shutdown_sent_ = false;
  bool goaway_final_ = false;
  bool linger_armed_ = false;
  bool excessive_ = false;  // past the reset allowance: closes once the current datagram is read
};

}  // namespace quarrow::net::http3
