#include "net/http3/tls_context.h"

#include "net/quic/tls.h"
#include "net/tls/server_context.h"

namespace quarrow::net::http3 {

Result<bssl::UniquePtr<SSL_CTX>> NewQuicServerContext(QuicTlsSettings settings) {
  if (!settings.select_certificate) return Fail("QUIC TLS context: no certificate selector");
  tls::ContextOptions options;
  options.selector = std::move(settings.select_certificate);
  options.alpn = tls::QuicAlpnProtocols();
  options.alpn_required = true;  // HTTP/3 has no fallback protocol
  options.tls13_only = true;     // QUIC carries TLS 1.3 only
  options.ech_key_set = settings.ech_keys;
  auto ctx = tls::MakeServerContext(std::move(options));
  if (!ctx) return Fail("QUIC TLS context", ctx.error());
  if (SSL_CTX_set_quic_method(ctx->get(), quic::QuicMethod()) != 1) {
    return Fail("QUIC TLS context: " + SslErrorText());
  }
  // Early data stays off: 0-RTT requests can be replayed by anyone on the path, and the handlers
  // behind this listener forward non-idempotent requests to origins without a way to tell they
  // came early.
  SSL_CTX_set_early_data_enabled(ctx->get(), 0);
  return ctx;
}

}  // namespace quarrow::net::http3
