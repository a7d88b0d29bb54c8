// A connected byte stream (TCP, TLS over TCP). Codecs, the WebSocket relay and the upstream client
// are written against this, so they never care whether TLS is underneath.
#pragma once

#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>

#include "common/result.h"
#include "net/asio.h"

namespace quarrow::net::http {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte. A clean end of stream is an error of kind kEof.
  virtual awaitable<Result<size_t>> ReadSome(std::span<char> out) = 0;
  // Writes every byte of every buffer, or fails.
  virtual awaitable<Result<void>> WriteAll(std::span<const asio::const_buffer> buffers) = 0;
  // Sends what closing the stream politely needs (TLS close_notify, TCP FIN); does not close.
  virtual awaitable<void> ShutdownWrite() = 0;
  // Closes at once; pending reads and writes fail. Safe to call more than once.
  virtual void Close() = 0;
  virtual asio::any_io_executor executor() = 0;
  // The negotiated application protocol ("h2", "http/1.1", ...), empty when none.
  virtual std::string_view Alpn() const { return {}; }
};

}  // namespace quarrow::net::http
