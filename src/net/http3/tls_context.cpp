#include "net/http3/tls_context.h"

#include <openssl/bytestring.h>

#include <memory>
#include <string>

#include "logger/logger.h"
#include "net/quic/tls.h"

namespace quarrow::net::http3 {
namespace {

constexpr std::string_view kAlpnH3 = "h3";

int SettingsIndex() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<QuicTlsSettings*>(ptr);
      });
  return index;
}

// The server name and ALPN offer, read straight from the ClientHello.
tls::ClientHello ParseHello(const SSL_CLIENT_HELLO* hello) {
  tls::ClientHello out;
  const uint8_t* data;
  size_t len;
  if (SSL_early_callback_ctx_extension_get(hello, TLSEXT_TYPE_server_name, &data, &len)) {
    CBS ext, list, name;
    uint8_t type;
    CBS_init(&ext, data, len);
    if (CBS_get_u16_length_prefixed(&ext, &list)) {
      while (CBS_len(&list) > 0 && CBS_get_u8(&list, &type) &&
             CBS_get_u16_length_prefixed(&list, &name)) {
        if (type == TLSEXT_NAMETYPE_host_name) {
          out.server_name = {reinterpret_cast<const char*>(CBS_data(&name)), CBS_len(&name)};
          break;
        }
      }
    }
  }
  if (SSL_early_callback_ctx_extension_get(
          hello, TLSEXT_TYPE_application_layer_protocol_negotiation, &data, &len)) {
    CBS ext, list, proto;
    CBS_init(&ext, data, len);
    if (CBS_get_u16_length_prefixed(&ext, &list)) {
      while (CBS_len(&list) > 0 && CBS_get_u8_length_prefixed(&list, &proto)) {
        out.alpn.emplace_back(reinterpret_cast<const char*>(CBS_data(&proto)), CBS_len(&proto));
      }
    }
  }
  return out;
}

ssl_select_cert_result_t SelectCertificate(const SSL_CLIENT_HELLO* hello) {
  SSL* ssl = hello->ssl;
  auto* settings =
      static_cast<QuicTlsSettings*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SettingsIndex()));
  tls::ClientHello parsed = ParseHello(hello);
  Result<tls::CertificateChoice> choice = settings->select_certificate(parsed);
  if (!choice || !choice->certificate) {
    logger::App()
        .Debug()
        .Str("serverName", parsed.server_name)
        .Err(choice ? Error("no certificate") : choice.error())
        .Msg("QUIC handshake refused");
    return ssl_select_cert_error;
  }
  const tls::CertifiedKey& cert = *choice->certificate;
  std::vector<CRYPTO_BUFFER*> chain;
  chain.reserve(cert.chain.size());
  for (const auto& buf : cert.chain) chain.push_back(buf.get());
  if (SSL_set_chain_and_key(ssl, chain.data(), chain.size(), cert.key.get(), nullptr) != 1) {
    ERR_clear_error();
    return ssl_select_cert_error;
  }
  return ssl_select_cert_success;
}

// HTTP/3 only: a client that offers no "h3" fails the handshake with no_application_protocol.
int SelectAlpn(SSL*, const uint8_t** out, uint8_t* out_len, const uint8_t* in, unsigned in_len,
               void*) {
  CBS list, proto;
  CBS_init(&list, in, in_len);
  while (CBS_len(&list) > 0) {
    if (!CBS_get_u8_length_prefixed(&list, &proto)) break;
    std::string_view name(reinterpret_cast<const char*>(CBS_data(&proto)), CBS_len(&proto));
    if (name == kAlpnH3) {
      *out = CBS_data(&proto);
      *out_len = static_cast<uint8_t>(CBS_len(&proto));
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

Result<bssl::UniquePtr<SSL_CTX>> NewQuicServerContext(QuicTlsSettings settings) {
  if (!settings.select_certificate) return Fail("QUIC TLS context: no certificate selector");
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  if (!ctx) return Fail("QUIC TLS context: " + SslErrorText());
  // QUIC carries TLS 1.3 only.
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_quic_method(ctx.get(), quic::QuicMethod()) != 1) {
    return Fail("QUIC TLS context: " + SslErrorText());
  }
  SSL_CTX_set_select_certificate_cb(ctx.get(), SelectCertificate);
  SSL_CTX_set_alpn_select_cb(ctx.get(), SelectAlpn, nullptr);
  // Session tickets stay on with keys BoringSSL generates and rotates. Early data stays off:
  // 0-RTT requests can be replayed by anyone on the path, and the handlers behind this listener
  // forward non-idempotent requests to origins without a way to tell they came early.
  SSL_CTX_set_early_data_enabled(ctx.get(), 0);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_SERVER);
  if (settings.ech_keys != nullptr && SSL_CTX_set1_ech_keys(ctx.get(), settings.ech_keys) != 1) {
    return Fail("QUIC TLS context: ECH keys: " + SslErrorText());
  }
  auto* stored = new QuicTlsSettings{std::move(settings.select_certificate), nullptr};
  SSL_CTX_set_ex_data(ctx.get(), SettingsIndex(), stored);
  return ctx;
}

}  // namespace quarrow::net::http3
