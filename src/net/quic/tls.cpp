/*
 * Connects BoringSSL's QUIC TLS interface to an ngtcp2 connection. Attach links an SSL and a
 * connection both ways, and every callback here relies on that link. When TLS hands over a traffic
 * secret, the matching packet keys are derived with crypto.h and installed in ngtcp2. Handshake
 * bytes from TLS become CRYPTO data, and CRYPTO data that ngtcp2 receives is fed back into TLS,
 * driving the handshake. Transport parameters are encoded into the SSL, and the peer's are decoded
 * when a fixed handshake key is installed.
 */
#include "net/quic/tls.h"

#include <array>

#include "net/quic/crypto.h"

namespace quarrow::net::quic {
namespace {

int ConnIndex() {
  // Allocated once on first use; a function-local static is initialised thread-safely, so every
  // SSL shares the same slot.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Unknown levels map to application, the same as in FromNgtcp2.
ngtcp2_crypto_level ToNgtcp2(ssl_encryption_level_t level) {
  switch (level) {
    case ssl_encryption_initial:
      return NGTCP2_CRYPTO_LEVEL_INITIAL;
    case ssl_encryption_early_data:
      return NGTCP2_CRYPTO_LEVEL_EARLY;
    case ssl_encryption_handshake:
      return NGTCP2_CRYPTO_LEVEL_HANDSHAKE;
    case ssl_encryption_application:
    default:
      return NGTCP2_CRYPTO_LEVEL_APPLICATION;
  }
}

ssl_encryption_level_t FromNgtcp2(ngtcp2_crypto_level level) {
  switch (level) {
    case NGTCP2_CRYPTO_LEVEL_INITIAL:
      return ssl_encryption_initial;
    case NGTCP2_CRYPTO_LEVEL_EARLY:
      return ssl_encryption_early_data;
    case NGTCP2_CRYPTO_LEVEL_HANDSHAKE:
      return ssl_encryption_handshake;
    case NGTCP2_CRYPTO_LEVEL_APPLICATION:
    default:
      return ssl_encryption_application;
  }
}

// The peer's transport parameters arrive in its ClientHello (seen by a server before its
// handshake write keys) or EncryptedExtensions (seen by a client before its 1-RTT read keys).
int ApplyPeerTransportParams(ngtcp2_conn* conn, const SSL* ssl) {
  const uint8_t* params = nullptr;
  size_t len = 0;
  SSL_get_peer_quic_transport_params(ssl, &params, &len);
  // A zero length means the peer sent no transport parameter extension.
  if (len == 0) return NGTCP2_ERR_REQUIRED_TRANSPORT_PARAM;
  return ngtcp2_conn_decode_remote_transport_params(conn, params, len);
}

enum class Direction { kRead, kWrite };

// Returns 1 on success and 0 on failure, which aborts the TLS handshake.
int InstallSecret(SSL* ssl, ssl_encryption_level_t level, Direction dir, const SSL_CIPHER* cipher,
                  const uint8_t* secret, size_t secret_len) {
  ngtcp2_conn* conn = AttachedConnection(ssl);
  // Fails the handshake when no connection was attached to this SSL.
  if (conn == nullptr) return 0;
  ngtcp2_crypto_ctx ctx;
  if (!CryptoContextForSuite(SSL_CIPHER_get_protocol_id(cipher), &ctx)) return 0;
  // 0-RTT keys may use a different suite from the current session, so they get their own context.
  if (level == ssl_encryption_early_data) {
    ngtcp2_conn_set_early_crypto_ctx(conn, &ctx);
  } else {
    ngtcp2_conn_set_crypto_ctx(conn, &ctx);
  }
  PacketKeys keys;
  // Its destructor frees both native contexts on every early return before Release.
  KeyContexts contexts;
  if (!DerivePacketKeys(ctx, {secret, secret_len}, &keys) ||
      !NewKeyContexts(ctx, keys, &contexts)) {
    return 0;
  }
  bool server = ngtcp2_conn_is_server(conn);
  int rv = 0;
  if (server && dir == Direction::kWrite && level == ssl_encryption_handshake) {
    // The server's parameters depend on the client's (the negotiated version among them), and
    // TLS writes them into EncryptedExtensions right after this.
    rv = ApplyPeerTransportParams(conn, ssl);
    if (rv != 0) {
      ngtcp2_conn_set_tls_error(conn, rv);
      return 0;
    }
    if (!SetLocalTransportParams(ssl, conn)) return 0;
  }
  // Initial keys never come from TLS (InstallInitialKeys installs them), so the initial level
  // falls to the default case and fails.
  switch (level) {
    case ssl_encryption_early_data:
      // Servers read 0-RTT, clients write it; either way it is the one early key.
      rv =
          ngtcp2_conn_install_early_key(conn, &contexts.aead, keys.iv.data(), kIvLen, &contexts.hp);
      break;
    case ssl_encryption_handshake:
      rv = dir == Direction::kRead
               ? ngtcp2_conn_install_rx_handshake_key(conn, &contexts.aead, keys.iv.data(), kIvLen,
                                                      &contexts.hp)
               : ngtcp2_conn_install_tx_handshake_key(conn, &contexts.aead, keys.iv.data(), kIvLen,
                                                      &contexts.hp);
      break;
    case ssl_encryption_application:
      // ngtcp2 keeps the 1-RTT secrets so that UpdateKey can derive later generations from them.
      rv = dir == Direction::kRead
               ? ngtcp2_conn_install_rx_key(conn, secret, secret_len, &contexts.aead,
                                            keys.iv.data(), kIvLen, &contexts.hp)
               : ngtcp2_conn_install_tx_key(conn, secret, secret_len, &contexts.aead,
                                            keys.iv.data(), kIvLen, &contexts.hp);
      break;
    default:
      return 0;
  }
  if (rv != 0) return 0;
  // ngtcp2 owns the contexts only once installation has succeeded.
  contexts.Release();

  // By the time a client's 1-RTT read key arrives, TLS has processed EncryptedExtensions, so the
  // server's parameters are available.
  if (!server && dir == Direction::kRead && level == ssl_encryption_application) {
    rv = ApplyPeerTransportParams(conn, ssl);
    if (rv != 0) {
      ngtcp2_conn_set_tls_error(conn, rv);
      return 0;
    }
  }
  return 1;
}

int SetReadSecret(SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* cipher,
                  const uint8_t* secret, size_t secret_len) {
  return InstallSecret(ssl, level, Direction::kRead, cipher, secret, secret_len);
}

int SetWriteSecret(SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* cipher,
                   const uint8_t* secret, size_t secret_len) {
  return InstallSecret(ssl, level, Direction::kWrite, cipher, secret, secret_len);
}

int AddHandshakeData(SSL* ssl, ssl_encryption_level_t level, const uint8_t* data, size_t len) {
  ngtcp2_conn* conn = AttachedConnection(ssl);
  if (conn == nullptr) return 0;
  // The bytes are queued at their level and sent as CRYPTO frames in the connection's later
  // packets.
  if (ngtcp2_conn_submit_crypto_data(conn, ToNgtcp2(level), data, len) != 0) return 0;
  return 1;
}

// ngtcp2 packs CRYPTO frames itself when the connection next writes.
int FlushFlight(SSL*) { return 1; }

int SendAlert(SSL* ssl, ssl_encryption_level_t, uint8_t alert) {
  ngtcp2_conn* conn = AttachedConnection(ssl);
  if (conn == nullptr) return 0;
  // Returning 1 tells TLS that the alert was recorded on the connection.
  ngtcp2_conn_set_tls_alert(conn, alert);
  return 1;
}

// Positional initialisation: read secret, write secret, handshake data, flush and alert, in
// SSL_QUIC_METHOD's field order.
const SSL_QUIC_METHOD kQuicMethod = {SetReadSecret, SetWriteSecret, AddHandshakeData, FlushFlight,
                                     SendAlert};

SSL* NativeSsl(ngtcp2_conn* conn) {
  return static_cast<SSL*>(ngtcp2_conn_get_tls_native_handle(conn));
}

int OnClientInitial(ngtcp2_conn* conn, void*) {
  SSL* ssl = NativeSsl(conn);
  // A client's Initial keys come from the DCID it chose for its first packet.
  if (InstallInitialKeys(conn, *ngtcp2_conn_get_dcid(conn), /*server=*/false) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Must precede the handshake call, because the ClientHello carries these parameters.
  if (!SetLocalTransportParams(ssl, conn)) return NGTCP2_ERR_CALLBACK_FAILURE;
  // Produces the ClientHello through add_handshake_data.
  int rv = SSL_do_handshake(ssl);
  // WANT_READ is the expected outcome: the client waits for the server's reply.
  if (rv <= 0 && SSL_get_error(ssl, rv) != SSL_ERROR_WANT_READ) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int OnRecvClientInitial(ngtcp2_conn* conn, const ngtcp2_cid* dcid, void*) {
  // The server derives the Initial keys from the DCID the client chose.
  return InstallInitialKeys(conn, *dcid, /*server=*/true) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int OnRecvRetry(ngtcp2_conn* conn, const ngtcp2_pkt_hd* hd, void*) {
  // The client's next Initial goes to the server-chosen CID; its keys derive from it.
  return InstallInitialKeys(conn, hd->scid, /*server=*/false) == 0 ? 0
                                                                   : NGTCP2_ERR_CALLBACK_FAILURE;
}

int OnRecvCryptoData(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t, const uint8_t* data,
                     size_t len, void*) {
  return ReceiveCryptoData(conn, NativeSsl(conn), level, data, len);
}

}  // namespace

const SSL_QUIC_METHOD* QuicMethod() { return &kQuicMethod; }

// Must run before the handshake starts: the TLS callbacks look up the connection from the SSL, and
// the ngtcp2 callbacks look up the SSL from the connection.
void Attach(SSL* ssl, ngtcp2_conn* conn) {
  SSL_set_ex_data(ssl, ConnIndex(), conn);
  ngtcp2_conn_set_tls_native_handle(conn, ssl);
}

ngtcp2_conn* AttachedConnection(const SSL* ssl) {
  return static_cast<ngtcp2_conn*>(SSL_get_ex_data(ssl, ConnIndex()));
}

bool SetLocalTransportParams(SSL* ssl, ngtcp2_conn* conn) {
  std::array<uint8_t, 256> buf;
  // A negative result means encoding failed, for example because 256 bytes were too few.
  ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(conn, buf.data(), buf.size());
  if (n < 0) return false;
  return SSL_set_quic_transport_params(ssl, buf.data(), static_cast<size_t>(n)) == 1;
}

// Callbacks that differ by role are set only for that role; the rest serve both.
void SetCryptoCallbacks(ngtcp2_callbacks* callbacks, bool server) {
  if (server) {
    callbacks->recv_client_initial = OnRecvClientInitial;
  } else {
    callbacks->client_initial = OnClientInitial;
    callbacks->recv_retry = OnRecvRetry;
  }
  callbacks->recv_crypto_data = OnRecvCryptoData;
  callbacks->encrypt = Encrypt;
  callbacks->decrypt = Decrypt;
  callbacks->hp_mask = HpMask;
  callbacks->update_key = UpdateKey;
  callbacks->delete_crypto_aead_ctx = DeleteAeadCallback;
  callbacks->delete_crypto_cipher_ctx = DeleteHpCallback;
  callbacks->rand = RandCallback;
  // The lambda captures nothing, so it converts to ngtcp2's function pointer type.
  callbacks->get_path_challenge_data = [](ngtcp2_conn*, uint8_t* data, void*) {
    RandCallback(data, NGTCP2_PATH_CHALLENGE_DATALEN, nullptr);
    return 0;
  };
  if (server) {
    // Two lambdas because a captureless lambda cannot carry the role, which is fixed in each
    // instead.
    callbacks->version_negotiation = [](ngtcp2_conn* conn, uint32_t version,
                                        const ngtcp2_cid* client_dcid, void*) {
      return InstallVersionInitialKeys(conn, version, *client_dcid, /*server=*/true);
    };
  } else {
    callbacks->version_negotiation = [](ngtcp2_conn* conn, uint32_t version,
                                        const ngtcp2_cid* client_dcid, void*) {
      return InstallVersionInitialKeys(conn, version, *client_dcid, /*server=*/false);
    };
  }
}

int ReceiveCryptoData(ngtcp2_conn* conn, SSL* ssl, ngtcp2_crypto_level level, const uint8_t* data,
                      size_t len) {
  // Returns NGTCP2_ERR_CRYPTO when BoringSSL rejects the data, for example bytes at a level it is
  // not expecting.
  if (SSL_provide_quic_data(ssl, FromNgtcp2(level), data, len) != 1) {
    ERR_clear_error();
    return NGTCP2_ERR_CRYPTO;
  }
  // After the handshake, SSL_do_handshake has nothing to do; post-handshake messages need their
  // own call.
  if (!SSL_in_init(ssl)) {
    // Post-handshake messages: session tickets, key updates of TLS itself (none in QUIC).
    if (SSL_process_quic_post_handshake(ssl) != 1) {
      ERR_clear_error();
      return NGTCP2_ERR_CRYPTO;
    }
    return 0;
  }
  int rv = SSL_do_handshake(ssl);
  if (rv <= 0) {
    int err = SSL_get_error(ssl, rv);
    // Either means TLS needs more peer data before it can continue, which is not an error.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return 0;
    ERR_clear_error();
    // A TLS error set a transport error through send_alert or set_tls_error already.
    int tls_error = ngtcp2_conn_get_tls_error(conn);
    return tls_error != 0 ? tls_error : NGTCP2_ERR_CRYPTO;
  }
  // Reached only once: afterwards SSL_in_init is false and the post-handshake branch handles all
  // later data.
  ngtcp2_conn_handshake_completed(conn);
  return 0;
}

}  // namespace quarrow::net::quic
