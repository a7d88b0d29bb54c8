// The HTTP/1.1 server as a client meets it: request lines, fields, chunked and sized bodies,
// pipelining and trailers, arriving in pieces of varying size. The first input byte chooses the
// piece size; the rest is what the client sends.
#include "net/http1/server.h"
#include "server_harness.h"

using namespace quarrow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz::ServeInput(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), data[0],
                   "http/1.1", [](auto stream, auto info, net::server::DrainSignal& drain) {
                     return net::http1::ServeHttp1(std::move(stream), std::move(info),
                                                   fuzz::CheckedConfig(), drain);
                   });
  return 0;
}
