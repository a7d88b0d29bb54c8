// The HTTP/3 listener as a client meets it: after a real QUIC handshake over loopback, the input's
// records write raw bytes to the client's control and QPACK streams and to request streams, finish,
// reset or stop them (quic_peer.h). The listener's own connection feeds nghttp3 and runs the
// checking handler, as for any client.
#include <memory>

#include "net/http3/server.h"
#include "quic_peer.h"
#include "server_harness.h"
#include "unit/net/test_certs.h"

using namespace quarrow;

namespace {

// One listener for the whole run, on the harness's thread: each input is a new connection to it.
struct Listener {
  asio::io_context io{1};
  std::unique_ptr<net::http3::Http3Server> server;
  bssl::UniquePtr<SSL_CTX> client_ctx{SSL_CTX_new(TLS_method())};

  Listener() {
    auto cert = testing::MakeTestCert("example.com", {"example.com"}).key;
    auto selector =
        [cert](const net::tls::ClientHello&) -> Result<net::tls::CertificateChoice> {
      return net::tls::CertificateChoice{cert, false};
    };
    net::http3::Http3Options options;
    options.max_streams_per_connection = 8;
    server = std::make_unique<net::http3::Http3Server>(std::vector<asio::io_context*>{&io}, 0,
                                                       selector, fuzz::CheckedConfig(), options);
    if (auto started = server->Start(); !started) {
      std::fprintf(stderr, "HTTP/3 listener: %s\n", started.error().Text().c_str());
      std::abort();
    }
    SSL_CTX_set_min_proto_version(client_ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(client_ctx.get(), TLS1_3_VERSION);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Listener* listener = new Listener;
  asio::io_context& io = listener->io;
  fuzz::QuicPeer client;
  client.Connect(listener->server->port(), listener->client_ctx.get(), "example.com", "h3");
  // The handshake owes nothing to the input: one that does not complete means the listener stopped
  // taking connections (an earlier input left it stuck or out of room).
  if (!fuzz::PumpUntil(io, client, [&] { return client.handshake_done() || client.closed(); },
                       std::chrono::seconds(20)) ||
      !client.handshake_done()) {
    std::fprintf(stderr, "the listener no longer completes a handshake\n");
    std::abort();
  }
  fuzz::ApplyRecords(client, {reinterpret_cast<const char*>(data), size});
  // Requests left without their end wait for a body that never comes: the quiet bound ends those.
  fuzz::PumpUntilQuiet(io, client, [&] { return client.RequestsSettled(); },
                       std::chrono::milliseconds(50), std::chrono::seconds(5));
  client.Close();
  // Let the listener read the close before the next connection.
  io.run_for(std::chrono::milliseconds(2));
  return 0;
}
