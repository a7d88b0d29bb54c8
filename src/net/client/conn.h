// Internal: one pooled upstream connection as the transport and its pool see it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "net/client/client.h"
#include "net/client/url.h"

namespace quarrow::net::client::detail {

// Per-exchange settings handed from the transport to a connection.
struct ExchangeOptions {
  bool add_gzip = false;  // send "Accept-Encoding: gzip" on the caller's behalf
  std::chrono::steady_clock::duration response_header_timeout{};  // zero: none
  std::chrono::steady_clock::duration expect_continue_timeout{};
  // Set by a multiplexed connection when a failed exchange was provably not processed by the
  // origin (refused, above a GOAWAY's last stream, or never sent), so any method may go again.
  bool* not_processed = nullptr;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  virtual ~Conn() = default;
  // HTTP/2: shared by concurrent exchanges. HTTP/1.1: one exchange at a time.
  virtual bool Multiplexed() const = 0;
  // Whether a new exchange may start on it now.
  virtual bool CanTakeRequest() const = 0;
  virtual bool Closed() const = 0;
  virtual awaitable<Result<std::unique_ptr<ClientResponse>>> RoundTrip(
      ClientRequest& request, const ParsedUrl& url, const ExchangeOptions& options) = 0;
  virtual void Close() = 0;
  // After a failed RoundTrip: the connection was reused and the peer closed it before answering
  // anything, so the request may go out again on a fresh connection.
  virtual bool FailedBeforeAnswer() const { return false; }
  // After a failed RoundTrip: not one byte of the request reached the connection, so even a
  // request with side effects may go out again.
  virtual bool NothingSent() const { return false; }

  // Set by the pool. HTTP/1.1 calls it when an exchange ends (reusable: the connection may take
  // another request); HTTP/2 when a stream ends (reusable) or the connection closed (not).
  std::function<void(bool reusable)> on_exchange_end;

  // Pool bookkeeping.
  std::chrono::steady_clock::time_point idle_since;
  uint64_t idle_generation = 0;
  bool reused = false;
};

}  // namespace quarrow::net::client::detail
