// BoringSSL's QUIC hooks wired to an ngtcp2 connection: TLS hands its secrets to ngtcp2 as packet
// protection keys, its handshake bytes as CRYPTO data, and ngtcp2 feeds received CRYPTO data back.
//
// Usage (either side):
//   SSL_set_quic_method(ssl, quic::QuicMethod());
//   quic::Attach(ssl, conn);                  // also sets ngtcp2's TLS native handle
//   quic::SetCryptoCallbacks(&callbacks, server);
//   after creating conn: quic::SetLocalTransportParams(ssl, conn)
#pragma once

#include <ngtcp2/ngtcp2.h>

#include "common/ssl.h"

namespace quarrow::net::quic {

const SSL_QUIC_METHOD* QuicMethod();

// Links `ssl` and `conn` both ways; the QUIC method finds the connection through `ssl`.
void Attach(SSL* ssl, ngtcp2_conn* conn);
ngtcp2_conn* AttachedConnection(const SSL* ssl);

// Hands ngtcp2's local transport parameters to TLS, which sends them in its hello or encrypted
// extensions. False when encoding fails.
bool SetLocalTransportParams(SSL* ssl, ngtcp2_conn* conn);

// Fills the callbacks a connection needs for its handshake and packet protection: the Initial
// keys (client_initial or recv_client_initial, recv_retry), recv_crypto_data, encrypt, decrypt,
// hp_mask, update_key, the context deleters, rand, path challenge data and version negotiation.
// The connection's TLS native handle must be
// its SSL (Attach does that).
void SetCryptoCallbacks(ngtcp2_callbacks* callbacks, bool server);

// Feeds CRYPTO data to TLS and advances the handshake (or processes post-handshake messages such
// as session tickets). Returns 0 or an ngtcp2 error.
int ReceiveCryptoData(ngtcp2_conn* conn, SSL* ssl, ngtcp2_crypto_level level, const uint8_t* data,
                      size_t len);

}  // namespace quarrow::net::quic
