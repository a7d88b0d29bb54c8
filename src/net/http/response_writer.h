// The response side of a server exchange. Decorators (activity time limit, bandwidth pacing,
// cache tee, compression) wrap a ResponseWriter and forward to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "net/asio.h"
#include "net/http/headers.h"
#include "net/http/prepared_fields.h"
#include "net/http/stream.h"

namespace quarrow::net::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Fields sent with the status; changes after WriteHeader have no effect.
  virtual Headers& Header() = 0;
  // Fixes the status; only the first call counts. The header block goes out with the first
  // Write or Flush, or when the handler returns.
  virtual void WriteHeader(int status) = 0;
  // WriteHeader with `fields` sent after Header()'s, the replacing ones taking the place of
  // Header()'s fields of their name. Writers that send the prepared wire form directly override
  // it; the rest get the fields merged into Header().
  virtual void WriteHeaderWith(int status, std::shared_ptr<const PreparedFields> fields) {
    Headers& out = Header();
    for (const PreparedFields::Field& f : fields->fields()) {
      if (f.replaces) {
        out.Set(f.name, f.value);
      } else {
        out.AddCanonical(std::string(f.name), std::string(f.value));
      }
    }
    WriteHeader(status);
  }
  // Sends body bytes, calling WriteHeader(200) first when no status was set.
  virtual awaitable<Result<void>> Write(std::string_view data) = 0;
  // Pushes everything written so far to the client.
  virtual awaitable<Result<void>> Flush() = 0;

  virtual bool HeaderWritten() const = 0;
  // The status fixed by WriteHeader, 0 before.
  virtual int Status() const = 0;
  // Body bytes accepted by Write so far.
  virtual int64_t BytesWritten() const = 0;
  // Trailer fields sent after the body where the protocol carries them.
  virtual Headers& Trailers() = 0;

  // Writes that do not complete by `deadline` fail with a timeout; time_point::max() removes it.
  virtual void SetWriteDeadline(std::chrono::steady_clock::time_point deadline) = 0;

  // Ends the response as failed, so the client cannot take what it got for the whole answer:
  // HTTP/1.1 closes the connection without the final chunk (or short of the Content-Length),
  // HTTP/2 and HTTP/3 reset the stream. Later writes fail. Decorators forward it.
  virtual void Abort() = 0;
  virtual bool Aborted() const = 0;

  // HTTP/1.1 only: after WriteHeader(101) the handler takes over the raw connection (WebSocket).
  // Other protocols, or a response already under way, fail.
  virtual awaitable<Result<std::unique_ptr<Stream>>> Hijack() {
    co_return Fail("connection cannot be taken over", ErrorKind::kInvalid);
  }
};

}  // namespace quarrow::net::http
