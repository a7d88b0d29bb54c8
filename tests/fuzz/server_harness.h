// What the server harnesses share: a handler that reads every request body and checks its length
// against the declared one, and a run of one connection over a MemoryStream.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "memory_stream.h"
#include "net/http/request.h"
#include "net/http/response_writer.h"
#include "net/server/connection.h"

namespace quarrow::fuzz {

inline awaitable<void> CheckedHandler(net::http::Request& request, net::http::ResponseWriter& w) {
  int64_t read = 0;
  bool failed = false;
  if (request.body) {
    char buf[4096];
    for (;;) {
      auto n = co_await request.body->Read(buf);
      if (!n) {
        failed = true;
        break;
      }
      if (*n == 0) break;
      read += int64_t(*n);
    }
  }
  // A body that ends cleanly has exactly the length its header declared: anything else means the
  // codec and a front end could disagree on where the next request starts.
  if (!failed && request.content_length >= 0 && read != request.content_length) {
    std::fprintf(stderr, "body of %lld bytes, declared %lld\n", (long long)read,
                 (long long)request.content_length);
    std::abort();
  }
  w.Header().Set("Content-Type", "text/plain");
  w.Trailers().Set("X-Path", request.path);
  co_await w.Write(request.path);
}

inline const net::server::ServerConfig& CheckedConfig() {
  static const net::server::ServerConfig config = [] {
    net::server::ServerConfig c;
    c.handler = CheckedHandler;
    c.max_header_bytes = 8 * 1024;
    return c;
  }();
  return config;
}

// Serves one connection whose client sends `input`; `serve(stream, info, drain)` is the codec's
// entry point.
template <class Serve>
void ServeInput(std::string input, uint8_t split, std::string alpn, Serve serve) {
  asio::io_context io;
  std::string written;
  net::server::DrainSignal drain;
  auto stream =
      std::make_unique<MemoryStream>(io.get_executor(), std::move(input), split, &written);
  net::server::ConnectionInfo info{"192.0.2.1:4711", true, "example.com", std::move(alpn)};
  asio::co_spawn(io, serve(std::move(stream), std::move(info), drain), asio::detached);
  RunBounded(io);
}

}  // namespace quarrow::fuzz
