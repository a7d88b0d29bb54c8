// The upstream HTTP/3 client reading an origin's answer: a QUIC origin (quic_peer.h) completes the
// handshake, waits for the whole request, then writes the input's records to its own control and
// QPACK streams and to the request stream: the response's HEADERS (:status, content-length and
// the rest), DATA, trailers, or resets. The first input byte's top bit asks with HEAD.
#include <memory>

#include "net/client/h3/h3_transport.h"
#include "net/http3/tls_context.h"
#include "quic_peer.h"
#include "unit/net/test_certs.h"

using namespace quarrow;

namespace {

SSL_CTX* OriginContext() {
  static SSL_CTX* ctx = [] {
    auto cert = testing::MakeTestCert("origin.example", {"origin.example"}).key;
    net::http3::QuicTlsSettings settings;
    settings.select_certificate =
        [cert](const net::tls::ClientHello&) -> Result<net::tls::CertificateChoice> {
      return net::tls::CertificateChoice{cert, false};
    };
    auto made = net::http3::NewQuicServerContext(std::move(settings));
    if (!made) std::abort();
    return made->release();
  }();
  return ctx;
}

awaitable<void> Exchange(net::client::H3Transport& transport, std::string url, bool head,
                         bool& done) {
  net::client::ClientRequest request;
  request.method = head ? "HEAD" : "GET";
  request.url = std::move(url);
  auto response = co_await transport.RoundTrip(request);
  if (response) {
    char buf[4096];
    for (;;) {
      auto n = co_await (*response)->body->Read(buf);
      if (!n || *n == 0) break;
    }
  }
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool head = data[0] & 0x80;
  std::string_view records(reinterpret_cast<const char*>(data) + 1, size - 1);

  fuzz::QuicPeer origin;
  origin.Listen(OriginContext());
  net::client::H3TransportOptions options;
  options.insecure = true;
  options.ca_file.clear();
  options.response_header_timeout = std::chrono::seconds(10);
  auto transport = net::client::H3Transport::New(options);
  if (!transport) std::abort();

  auto io = std::make_unique<asio::io_context>(1);
  bool done = false;
  std::string url = "https://127.0.0.1:" + std::to_string(origin.port()) + "/path?q=1";
  asio::co_spawn(*io, Exchange(**transport, std::move(url), head, done), asio::detached);

  fuzz::PumpUntil(*io, origin, [&] { return done || origin.finished(0); },
                  std::chrono::seconds(20));
  if (!done && origin.finished(0)) {
    fuzz::ApplyRecords(origin, records);
    fuzz::PumpUntilQuiet(*io, origin, [&] { return done; }, std::chrono::milliseconds(50),
                         std::chrono::seconds(5));
  }
  // Whatever the origin left unfinished, its going away must end the exchange.
  origin.Close();
  if (!fuzz::PumpUntil(*io, origin, [&] { return done; }, std::chrono::seconds(20))) {
    std::fprintf(stderr, "exchange still running with the origin gone\n");
    std::abort();
  }
  return 0;
}
