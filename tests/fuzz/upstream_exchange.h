// One upstream exchange whose origin answers with the fuzz input: the request goes out (and is
// dropped), the response is parsed and its body read to the end or the first error.
#pragma once

#include <memory>
#include <string>

#include "memory_stream.h"
#include "net/client/client.h"
#include "net/client/conn.h"
#include "net/client/url.h"

namespace quarrow::fuzz {

// The first input byte: the low six bits choose the piece size, the top bit asks with HEAD (whose
// answer has no body whatever its fields say).
template <class MakeConn>
void UpstreamExchange(const uint8_t* data, size_t size, MakeConn make_conn) {
  if (size < 1) return;
  asio::io_context io;
  std::string written;
  auto stream = std::make_unique<MemoryStream>(
      io.get_executor(), std::string(reinterpret_cast<const char*>(data) + 1, size - 1),
      data[0] & 0x3f, &written);
  std::shared_ptr<net::client::detail::Conn> conn = make_conn(std::move(stream));
  bool head = data[0] & 0x80;
  asio::co_spawn(
      io,
      [conn, head]() -> awaitable<void> {
        net::client::ClientRequest request;
        request.method = head ? "HEAD" : "GET";
        request.url = "https://origin.example/path?q=1";
        auto url = net::client::ParseUrl(request.url);
        net::client::detail::ExchangeOptions options;
        auto response = co_await conn->RoundTrip(request, *url, options);
        if (response) {
          char buf[4096];
          for (;;) {
            auto n = co_await (*response)->body->Read(buf);
            if (!n || *n == 0) break;
          }
        }
        conn->Close();
      },
      asio::detached);
  RunBounded(io);
}

}  // namespace quarrow::fuzz
