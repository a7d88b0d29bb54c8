// The upstream HTTP/1.1 client reading an origin's answer: status line, fields, sized, chunked
// and close-delimited bodies, interim answers.
#include "net/client/http1_conn.h"
#include "upstream_exchange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quarrow::fuzz::UpstreamExchange(data, size, [](auto stream) {
    return quarrow::net::client::detail::NewHttp1Conn(std::move(stream), "origin.example:443");
  });
  return 0;
}
