// The HTTP/2 server as a client meets it: frames after the connection preface (which the harness
// sends first), in pieces of varying size. The first input byte chooses the piece size.
#include "net/http2/server.h"
#include "server_harness.h"

using namespace quarrow;

namespace {

const net::http2::Http2Settings& Settings() {
  static const net::http2::Http2Settings settings = [] {
    net::http2::Http2Settings s;
    s.max_concurrent_streams = 8;
    // The peer is gone once its bytes are read: nothing to wait for.
    s.linger = std::chrono::milliseconds(1);
    s.drain_grace = std::chrono::milliseconds(1);
    return s;
  }();
  return settings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string input("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  input.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz::ServeInput(std::move(input), data[0], "h2",
                   [](auto stream, auto info, net::server::DrainSignal& drain) {
                     return net::http2::ServeHttp2(std::move(stream), std::move(info),
                                                   fuzz::CheckedConfig(), drain, Settings());
                   });
  return 0;
}
