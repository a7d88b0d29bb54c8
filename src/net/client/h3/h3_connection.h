// One QUIC connection to an origin, multiplexing the HTTP/3 exchanges of one worker: the client
// role on the shared QUIC core. Its socket is connected to the origin and read in batches.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "net/client/client.h"
#include "net/client/event.h"
#include "net/client/url.h"
#include "net/quic/connection_core.h"
#include "net/quic/udp.h"

namespace quarrow::net::client {

struct H3Stream;

struct H3DialOptions {
  bool insecure = false;
  std::chrono::steady_clock::duration handshake_timeout;
  std::chrono::steady_clock::duration idle_timeout;
};

class H3Connection final : public quic::ConnectionCore {
 public:
  H3Connection(asio::any_io_executor ex, std::string addr);
  ~H3Connection() override;

  // Resolves, connects the socket and runs the handshake. `cancel` (optional) gives up the dial;
  // so does the last waiter of WaitReady going away.
  awaitable<Result<void>> Dial(const ParsedUrl& url, const std::string& server_name, SSL_CTX* ctx,
                               const H3DialOptions& options, http::CancelSignal* cancel);
  // Waits for a dial that someone else started; a cancelled wait returns at once.
  awaitable<Result<void>> WaitReady(http::CancelSignal* cancel);
  // A connection out of stream credit stays usable: its requests wait for the origin's
  // MAX_STREAMS, as HTTP/2 requests wait under the concurrency limit.
  bool Usable() const { return !failed_ && !goaway_; }
  awaitable<Result<std::unique_ptr<ClientResponse>>> Exchange(
      ClientRequest& request, const ParsedUrl& url,
      std::chrono::steady_clock::duration header_limit);
  // Tells the origin the connection is done (best effort) and drops it.
  void CloseNow();

  // Reached from the callbacks and the streams.
  int OnHandshakeCompleted() override;
  int OnStreamClose(uint32_t flags, int64_t id, uint64_t code) override;
  void OnStreamCredit() { wakeAll(credit_waiters_); }
  void OnGoaway() {
    goaway_ = true;
    wakeAll(credit_waiters_);
  }
  // Gives the stream up: its unread bytes are dropped and the origin is told to stop.
  void Abandon(H3Stream& s);
  // Drops the stream's unread body bytes, giving their credit back.
  void DropUnread(H3Stream& s);
  bool failed() const { return failed_.has_value(); }
  asio::any_io_executor executor() const { return ex_; }

 private:
  int sendDatagrams(const ngtcp2_path& path, std::span<const uint8_t> data, size_t segment,
                    size_t* sent) override;
  bool canBatch() const override { return sender_.gso(); }
  void waitWritable() override;
  void onFatal(int liberr) override;

  std::shared_ptr<H3Connection> self() {
    return std::static_pointer_cast<H3Connection>(shared_from_this());
  }
  Result<void> start(const std::string& server_name, const std::string& host, SSL_CTX* ctx,
                     const H3DialOptions& options);
  awaitable<void> readLoop();
  awaitable<void> pumpBody(std::shared_ptr<H3Stream> s);
  // Waits until a bidirectional stream may be opened; fails when the connection failed or is
  // going away, or the request was cancelled.
  awaitable<Result<void>> waitForStreamCredit(http::CancelSignal* cancel);
  using Waiters = std::vector<std::shared_ptr<AsyncEvent>>;
  // Sleeps until woken through `waiters` or until `cancel` fires.
  awaitable<void> sleep(Waiters& waiters, http::CancelSignal* cancel);
  static void wakeAll(Waiters& waiters);
  void abort(Error e);
  Error failure(std::string text, ErrorKind kind) const;
  int setupHttp3();

  asio::any_io_executor ex_;
  asio::ip::udp::socket socket_;
  quic::UdpSender sender_{-1};
  Waiters ready_waiters_;   // the handshake completed or the dial failed
  Waiters credit_waiters_;  // the origin raised its stream limit, or the connection ended
  size_t dial_waiters_ = 0;
  std::string addr_;
  quic::Address local_, remote_;
  std::unordered_map<int64_t, std::shared_ptr<H3Stream>> streams_;
  std::optional<Error> failed_;
  bool handshake_done_ = false;
  bool goaway_ = false;
  bool write_wait_ = false;
};

}  // namespace quarrow::net::client
