// A replayable request body: the first 1 MiB of the client's body is held in a pooled buffer so
// that failover and the HTTP/3-to-TCP fallback can send it again. A longer body can be produced
// again only until someone started reading past the buffered part.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "common/result.h"
#include "net/asio.h"
#include "net/http/body.h"

namespace quarrow::upstream {

inline constexpr size_t kBodyBufferLimit = 1048576;     // bytes held for replay
inline constexpr size_t kBodyBufferInitialCap = 32768;  // capacity of a new pooled buffer
inline constexpr size_t kBodyBufferPoolMaxCap = 65536;  // larger buffers are not pooled

class BodyStreamer {
 public:
  ~BodyStreamer() { (void)Close(); }
  BodyStreamer(const BodyStreamer&) = delete;
  BodyStreamer& operator=(const BodyStreamer&) = delete;

  // A fresh reader of the whole body from its first byte; destroying it does nothing to the
  // streamer. Fails with "unexpected EOF" once the unbuffered rest was read. Readers must not
  // outlive the streamer. Safe to call from any thread.
  Result<std::unique_ptr<net::http::Body>> GetBody();
  // Returns the buffer to the pool and closes the client's body. Later calls do nothing.
  Result<void> Close();

  // The buffered prefix (for tests and logging).
  size_t BufferedBytes() const { return buffer ? buffer->size() : 0; }
  bool HasRemaining() const { return remaining != nullptr; }

 private:
  friend awaitable<Result<std::unique_ptr<BodyStreamer>>> NewBodyStreamer(
      std::unique_ptr<net::http::Body> body);
  friend class streamerReader;
  BodyStreamer() = default;
  void markConsumed();

  std::unique_ptr<net::http::Body> originalBody;
  std::unique_ptr<std::string> buffer;
  net::http::Body* remaining = nullptr;  // the client's body past the buffer, when there is more
  std::mutex mu;
  bool isConsumed = false;
};

// Null (and no error) for a request without a body. A read error other than the body's end
// closes the streamer and is returned.
awaitable<Result<std::unique_ptr<BodyStreamer>>> NewBodyStreamer(
    std::unique_ptr<net::http::Body> body);

// Buffers waiting in the pool (for tests).
size_t bodyBufferPoolSize();

}  // namespace quarrow::upstream
