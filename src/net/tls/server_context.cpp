/*
 * Builds the server SSL_CTX and the callbacks that choose a certificate and a protocol for each
 * handshake. The selector and ALPN options move into one ContextState that the context owns
 * through its ex_data slot. SelectCertificate hands the server name and offered protocols to the
 * selector, installs the chosen chain and key, and marks the connection when the certificate is a
 * challenge one. SelectAlpn reads that mark to restrict such a handshake to "acme-tls/1";
 * otherwise it picks by the listener's own order.
 */
#include "net/tls/server_context.h"

#include <openssl/bytestring.h>
#include <openssl/hpke.h>

#include "logger/logger.h"

namespace quarrow::net::tls {
namespace {

// TLS 1.2 suites: ECDHE with AEAD ciphers only, in our order. TLS 1.3 suites are fixed by the
// library (AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305).
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305";

// One per context, shared by every connection made from it; the callbacks only read it.
struct ContextState {
  CertificateSelector selector;
  std::vector<std::string> alpn;
  bool alpn_required = false;
};

void FreeContextState(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<ContextState*>(ptr);
}

// The static is initialised once, so every context uses the same slot, and FreeContextState
// deletes the state when a context is freed.
int ContextStateIndex() {
  static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeContextState);
  return index;
}

// No free function: the stored value is a flag, not an owned pointer.
int AcmeMarkIndex() {
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The protocols offered in the hello's ALPN extension, in the client's order.
std::vector<std::string_view> OfferedAlpn(const SSL_CLIENT_HELLO* hello) {
  std::vector<std::string_view> offered;
  const uint8_t* data = nullptr;
  size_t len = 0;
  if (!SSL_early_callback_ctx_extension_get(
          hello, TLSEXT_TYPE_application_layer_protocol_negotiation, &data, &len)) {
    return offered;
  }
  CBS ext, list, name;
  CBS_init(&ext, data, len);
  // The extension holds a two-byte length, then entries of one length byte and that many bytes: 00
  // 0C 02 'h' '2' 08 'http/1.1' gives {"h2", "http/1.1"}. A malformed entry stops the walk and
  // keeps the names read so far.
  if (!CBS_get_u16_length_prefixed(&ext, &list)) return offered;
  while (CBS_len(&list) > 0) {
    if (!CBS_get_u8_length_prefixed(&list, &name)) break;
    offered.emplace_back(reinterpret_cast<const char*>(CBS_data(&name)), CBS_len(&name));
  }
  return offered;
}

ssl_select_cert_result_t SelectCertificate(const SSL_CLIENT_HELLO* hello) {
  SSL* ssl = hello->ssl;
  auto* state =
      static_cast<ContextState*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ContextStateIndex()));
  if (!state || !state->selector) return ssl_select_cert_error;
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  ClientHello client_hello;
  client_hello.server_name = sni ? std::string_view(sni) : std::string_view();
  client_hello.alpn = OfferedAlpn(hello);
  auto choice = state->selector(client_hello);
  if (!choice) {
    logger::App()
        .Debug()
        .Str("serverName", client_hello.server_name)
        .Err(choice.error())
        .Msg("TLS handshake error");
    return ssl_select_cert_error;
  }
  // A successful choice without a certificate or key still fails the handshake.
  if (!choice->certificate || !choice->certificate->key) return ssl_select_cert_error;
  const auto& chain = choice->certificate->chain;
  std::vector<CRYPTO_BUFFER*> certs;
  certs.reserve(chain.size());
  for (const auto& c : chain) certs.push_back(c.get());
  if (!SSL_set_chain_and_key(ssl, certs.data(), certs.size(), choice->certificate->key.get(),
                             nullptr)) {
    return ssl_select_cert_error;
  }
  // Any non-null value marks the connection; IsAcmeChallenge only tests for null.
  if (choice->acme_challenge) SSL_set_ex_data(ssl, AcmeMarkIndex(), reinterpret_cast<void*>(1));
  return ssl_select_cert_success;
}

// Walks the same entries as OfferedAlpn, without the outer length. With in = 02 'h' '2' 08
// 'http/1.1' and want "http/1.1", entry i=0 (n=2) differs, and entry i=3 (n=8, 3+1+8=12 ≤ 12)
// matches, so out points at in+4, inside the client's list. An entry running past in_len ends the
// search as not found.
bool FindInWireList(const uint8_t* in, unsigned in_len, std::string_view want, const uint8_t** out,
                    uint8_t* out_len) {
  unsigned i = 0;
  while (i < in_len) {
    unsigned n = in[i];
    if (i + 1 + n > in_len) return false;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == want) {
      *out = in + i + 1;
      *out_len = uint8_t(n);
      return true;
    }
    i += 1 + n;
  }
  return false;
}

int SelectAlpn(SSL* ssl, const uint8_t** out, uint8_t* out_len, const uint8_t* in, unsigned in_len,
               void* arg) {
  auto* state = static_cast<ContextState*>(arg);
  // A challenge certificate is only valid for the challenge protocol (RFC 8737).
  if (IsAcmeChallenge(ssl)) {
    return FindInWireList(in, in_len, kAlpnAcme, out, out_len) ? SSL_TLSEXT_ERR_OK
                                                               : SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  // Our list drives the outer loop, so our order wins: a client offering "http/1.1" then "h2" gets
  // "h2" from TcpAlpnProtocols.
  for (const auto& ours : state->alpn) {
    if (FindInWireList(in, in_len, ours, out, out_len)) return SSL_TLSEXT_ERR_OK;
  }
  // None of ours: go on without ALPN, which means HTTP/1.1, where the listener has a fallback.
  return state->alpn_required ? SSL_TLSEXT_ERR_ALERT_FATAL : SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

std::vector<std::string> TcpAlpnProtocols() {
  return {std::string(kAlpnH2), std::string(kAlpnHttp11), std::string(kAlpnAcme)};
}

std::vector<std::string> QuicAlpnProtocols() { return {std::string(kAlpnH3)}; }

bool IsAcmeChallenge(const SSL* ssl) { return SSL_get_ex_data(ssl, AcmeMarkIndex()) != nullptr; }

Result<bssl::UniquePtr<SSL_ECH_KEYS>> BuildEchKeys(const std::vector<EchKey>& keys) {
  bssl::UniquePtr<SSL_ECH_KEYS> set(SSL_ECH_KEYS_new());
  if (!set) return Fail("creating ECH key set", ErrorKind::kTls);
  // Every key is added as a retry config; one bad private key or config fails the whole set, and
  // an empty list gives an empty set.
  for (const auto& k : keys) {
    bssl::ScopedEVP_HPKE_KEY hpke;
    if (!EVP_HPKE_KEY_init(hpke.get(), EVP_hpke_x25519_hkdf_sha256(), k.private_key.data(),
                           k.private_key.size())) {
      return Fail("ECH private key: " + SslErrorText(), ErrorKind::kInvalid);
    }
    if (!SSL_ECH_KEYS_add(set.get(), /*is_retry_config=*/1, k.config.data(), k.config.size(),
                          hpke.get())) {
      return Fail("ECH config: " + SslErrorText(), ErrorKind::kInvalid);
    }
  }
  return set;
}

Result<bssl::UniquePtr<SSL_CTX>> MakeServerContext(ContextOptions options) {
  if (!options.selector)
    return Fail("TLS context needs a certificate selector", ErrorKind::kInvalid);
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  if (!ctx) return Fail("creating TLS context: " + SslErrorText(), ErrorKind::kTls);

  SSL_CTX_set_min_proto_version(ctx.get(), options.tls13_only ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  // The strict variant fails on any unknown suite name instead of dropping it.
  if (!SSL_CTX_set_strict_cipher_list(ctx.get(), kTls12Ciphers)) {
    return Fail("setting cipher suites: " + SslErrorText(), ErrorKind::kTls);
  }
  // Our order decides among the TLS 1.2 suites the client offers.
  SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Resumption by tickets only; the library generates and rotates the ticket keys itself. No
  // server-side session cache: it would cost memory per session and not span processes anyway.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);

  // Attached to the context at once, so any later failure, such as bad ECH keys, frees it along
  // with ctx.
  auto* state =
      new ContextState{std::move(options.selector), std::move(options.alpn), options.alpn_required};
  SSL_CTX_set_ex_data(ctx.get(), ContextStateIndex(), state);  // freed with the context
  SSL_CTX_set_select_certificate_cb(ctx.get(), &SelectCertificate);
  // The ALPN callback gets the state as its argument; the certificate callback finds it through
  // the ex_data slot.
  SSL_CTX_set_alpn_select_cb(ctx.get(), &SelectAlpn, state);

  std::vector<EchKey> ech = options.ech_keys ? options.ech_keys() : std::vector<EchKey>();
  bssl::UniquePtr<SSL_ECH_KEYS> built;
  if (!ech.empty()) {
    auto keys = BuildEchKeys(ech);
    if (!keys) return Fail("ECH keys", keys.error());
    built = std::move(*keys);
  }
  // Freshly built keys take precedence over a prebuilt set; with neither, the context has no ECH.
  SSL_ECH_KEYS* ech_keys = built ? built.get() : options.ech_key_set;
  if (ech_keys != nullptr && !SSL_CTX_set1_ech_keys(ctx.get(), ech_keys)) {
    return Fail("installing ECH keys: " + SslErrorText(), ErrorKind::kTls);
  }
  return ctx;
}

}  // namespace quarrow::net::tls
