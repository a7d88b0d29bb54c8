// An asynchronous body: request bodies from any codec, response bodies from the upstream client.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"
#include "net/asio.h"
#include "net/http/headers.h"

namespace quarrow::net::http {

class Body {
 public:
  virtual ~Body() = default;
  // Reads up to out.size() bytes into out. Returns 0 only when the body has ended; a body cut
  // short by the peer is an error, never a silent end.
  virtual awaitable<Result<size_t>> Read(std::span<char> out) = 0;
  // Declared length in bytes, or -1 when not known in advance (chunked, streamed).
  virtual int64_t Length() const { return -1; }
  // Trailer fields, available once Read has returned 0; null when the body had none.
  virtual const Headers* Trailers() const { return nullptr; }
  // True when the next Read completes without waiting for the peer: bytes, the end or a failure
  // are already here. A relay pushes out what it wrote whenever this is false, so a stream of
  // small events is not held back while bulk data still goes out in large writes.
  virtual bool Ready() const { return false; }
};

}  // namespace quarrow::net::http
