// The upstream HTTP/2 client reading an origin's frames: its SETTINGS, the response HEADERS
// (pseudo-fields, content-length), DATA, trailers, RST_STREAM and GOAWAY.
#include "net/client/http2_conn.h"
#include "upstream_exchange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quarrow::fuzz::UpstreamExchange(data, size, [](auto stream) {
    return quarrow::net::client::detail::NewHttp2Conn(std::move(stream), "origin.example:443",
                                                      std::chrono::seconds(30));
  });
  return 0;
}
