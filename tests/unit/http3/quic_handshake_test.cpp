// A QUIC client and server, both on our BoringSSL glue, handshaking in memory: the server with the
// HTTP/3 listener's TLS context (ALPN "h3" only, certificate by server name), the client the way
// the HTTP/3 client will use the glue.
#include <openssl/ec_key.h>
#include <openssl/obj.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "net/http3/tls_context.h"
#include "net/quic/crypto.h"
#include "net/quic/tls.h"

namespace quarrow::net {
namespace {

// Makes a P-256 key and a certificate for it with serial 1. Subject and issuer are both CN=name,
// so it is self-signed. It is valid from now for 3600 seconds and signed with SHA-256. chain gets
// the DER bytes as one CRYPTO_BUFFER, and leaf keeps the X509 object.
std::shared_ptr<const tls::CertifiedKey> SelfSigned(const std::string& name) {
  bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  EC_KEY_generate_key(ec.get());
  auto out = std::make_shared<tls::CertifiedKey>();
  out->key.reset(EVP_PKEY_new());
  EVP_PKEY_set1_EC_KEY(out->key.get(), ec.get());
  bssl::UniquePtr<X509> x(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_NAME* subject = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const uint8_t*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), subject);
  X509_set_pubkey(x.get(), out->key.get());
  X509_sign(x.get(), out->key.get(), EVP_sha256());
  uint8_t* der = nullptr;
  // Given a null output pointer, i2d_X509 allocates the DER buffer and returns its length.
  // CRYPTO_BUFFER_new takes its own copy, which is why der can be freed right after.
  int len = i2d_X509(x.get(), &der);
  out->chain.emplace_back(CRYPTO_BUFFER_new(der, static_cast<size_t>(len), nullptr));
  OPENSSL_free(der);
  out->leaf = std::move(x);
  return out;
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Fake clock in nanoseconds, shared by every connection. It starts at one second and is never
// reset, so later tests continue from where earlier ones stopped; each Tick advances it 1 ms, so
// every write and read gets a strictly later timestamp.
ngtcp2_tstamp clock_ns = 1'000'000'000;
ngtcp2_tstamp Tick() { return clock_ns += 1'000'000; }  // 1 ms per step

ngtcp2_cid RandomCid(size_t len) {
  ngtcp2_cid cid;
  cid.datalen = len;
  quic::RandCallback(cid.data, len, nullptr);
  return cid;
}

// One side of the connection: ngtcp2 with our glue, plus what the test wants to observe.
struct Endpoint {
  bool server;
  ngtcp2_conn* conn = nullptr;
  bssl::UniquePtr<SSL> ssl;
  // Path() points at these, so they must stay in place for as long as a path built from them is in
  // use.
  sockaddr_in local, remote;
  bool handshake_done = false;
  // Payloads from every stream, appended in arrival order by recv_stream_data.
  std::string received;  // stream data
  // Set when a write or read returns a negative ngtcp2 code. Once it is nonzero, Deliver ignores
  // packets for this side and Pump stops.
  int last_error = 0;

  ngtcp2_path Path() {
    return {{reinterpret_cast<sockaddr*>(&local), sizeof local},
            {reinterpret_cast<sockaddr*>(&remote), sizeof remote},
            nullptr};
  }
  ~Endpoint() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
  }
};

// Starts from the crypto callbacks SetCryptoCallbacks installs for the chosen side, then adds
// three that write into the Endpoint passed as user data to ngtcp2_conn_client_new or
// ngtcp2_conn_server_new. The lambdas capture nothing, so they convert to plain function pointers.
ngtcp2_callbacks Callbacks(bool server) {
  ngtcp2_callbacks cb{};
  quic::SetCryptoCallbacks(&cb, server);
  cb.handshake_completed = [](ngtcp2_conn*, void* ud) {
    static_cast<Endpoint*>(ud)->handshake_done = true;
    return 0;
  };
  cb.recv_stream_data = [](ngtcp2_conn*, uint32_t, int64_t, uint64_t, const uint8_t* data,
                           size_t len, void* ud, void*) {
    static_cast<Endpoint*>(ud)->received.append(reinterpret_cast<const char*>(data), len);
    return 0;
  };
  // Supplies a random connection ID of the requested length and a random stateless reset token;
  // returning 0 reports success to ngtcp2.
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                void*) {
    *cid = RandomCid(cidlen);
    quic::RandCallback(token, NGTCP2_STATELESS_RESET_TOKENLEN, nullptr);
    return 0;
  };
  return cb;
}

// Both sides use these limits. The tests read back the peer's initial_max_streams_bidi of 10, and
// the 30 s idle timeout outlasts the 10 s clock jump in the key update test.
ngtcp2_transport_params Params() {
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 10;
  params.initial_max_streams_uni = 3;
  params.initial_max_data = 1 << 20;
  params.initial_max_stream_data_bidi_local = 1 << 18;
  params.initial_max_stream_data_bidi_remote = 1 << 18;
  params.initial_max_stream_data_uni = 1 << 18;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
  return params;
}

class QuicHandshake : public ::testing::Test {
 protected:
  // Only "localhost" has a certificate. The selection callback stores the server name before
  // looking it up, so a refused name can still be checked afterwards. It returns Fail for any name
  // that is not in certs_.
  void SetUp() override {
    certs_["localhost"] = SelfSigned("localhost");
    http3::QuicTlsSettings settings;
    settings.select_certificate =
        [this](const tls::ClientHello& hello) -> Result<tls::CertificateChoice> {
      seen_server_name_ = std::string(hello.server_name);
      auto it = certs_.find(seen_server_name_);
      if (it == certs_.end()) return Fail("no certificate for " + seen_server_name_);
      return tls::CertificateChoice{it->second, false};
    };
    auto ctx = http3::NewQuicServerContext(std::move(settings));
    ASSERT_TRUE(ctx) << ctx.error().Text();
    server_ctx_ = std::move(*ctx);
    client_ctx_.reset(SSL_CTX_new(TLS_method()));
    SSL_CTX_set_min_proto_version(client_ctx_.get(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(client_ctx_.get(), TLS1_3_VERSION);
  }

  // Builds the client and sends its first flight into the server.
  void Start(const char* server_name, std::string_view alpn) {
    client_.server = false;
    client_.local = Loopback(40000);
    client_.remote = Loopback(443);
    server_.server = true;
    server_.local = Loopback(443);
    server_.remote = Loopback(40000);

    // The client's initial destination ID is what the server later reads as hd.dcid and must echo
    // back as original_dcid.
    ngtcp2_cid dcid = RandomCid(16), scid = RandomCid(16);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = Tick();
    ngtcp2_path path = client_.Path();
    ngtcp2_callbacks cb = Callbacks(false);
    ngtcp2_transport_params params = Params();
    ASSERT_EQ(ngtcp2_conn_client_new(&client_.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                     &settings, &params, nullptr, &client_),
              0);
    // Gives the client the AEAD it needs to check the integrity tag of a Retry packet.
    ngtcp2_crypto_aead_ctx retry_ctx;
    ASSERT_TRUE(quic::NewRetryAeadContext(&retry_ctx));
    ngtcp2_crypto_aead retry_aead = quic::RetryAead();
    ngtcp2_conn_set_retry_aead(client_.conn, &retry_aead, &retry_ctx);
    client_.ssl.reset(SSL_new(client_ctx_.get()));
    SSL_set_connect_state(client_.ssl.get());
    SSL_set_quic_method(client_.ssl.get(), quic::QuicMethod());
    SSL_set_tlsext_host_name(client_.ssl.get(), server_name);
    // The ALPN wire format is a list of length-prefixed names, so "h3" becomes the three bytes
    // 0x02 'h' '3'.
    std::string protos;
    protos.push_back(static_cast<char>(alpn.size()));
    protos.append(alpn);
    SSL_set_alpn_protos(client_.ssl.get(), reinterpret_cast<const uint8_t*>(protos.data()),
                        protos.size());
    quic::Attach(client_.ssl.get(), client_.conn);

    // This is the client's first packet. ngtcp2_accept parses its header and returns 0 when the
    // packet can start a new server connection.
    std::vector<uint8_t> first = WritePacket(client_);
    ASSERT_FALSE(first.empty());
    ngtcp2_pkt_hd hd;
    ASSERT_EQ(ngtcp2_accept(&hd, first.data(), first.size()), 0);
    ngtcp2_cid server_scid = RandomCid(16);
    ngtcp2_settings server_settings;
    ngtcp2_settings_default(&server_settings);
    server_settings.initial_ts = Tick();
    ngtcp2_transport_params server_params = Params();
    // The client checks both values against the destination ID it chose and the source ID carried
    // by the server's packets.
    server_params.original_dcid = hd.dcid;
    server_params.initial_scid = server_scid;  // ngtcp2 0.12 encodes what it is given
    ngtcp2_path server_path = server_.Path();
    ngtcp2_callbacks server_cb = Callbacks(true);
    // The client's source ID becomes the server's destination ID, and the server uses the version
    // the client's packet carried.
    ASSERT_EQ(
        ngtcp2_conn_server_new(&server_.conn, &hd.scid, &server_scid, &server_path, hd.version,
                               &server_cb, &server_settings, &server_params, nullptr, &server_),
        0);
    server_.ssl.reset(SSL_new(server_ctx_.get()));
    SSL_set_accept_state(server_.ssl.get());
    quic::Attach(server_.ssl.get(), server_.conn);
    // These are set before the first packet is read, so the server's TLS reply can carry them.
    ASSERT_TRUE(quic::SetLocalTransportParams(server_.ssl.get(), server_.conn));
    Deliver(server_, first);
  }

  // Writes at most one packet of up to 1452 bytes. A negative stream_id sends no stream data, only
  // what ngtcp2 has queued on its own, such as handshake and ACK frames. The result is empty both
  // when there is nothing to send (n == 0) and on error; an error is also recorded in last_error.
  std::vector<uint8_t> WritePacket(Endpoint& from, int64_t stream_id = -1,
                                   std::string_view data = {}, bool fin = false) {
    std::vector<uint8_t> buf(1452);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    ngtcp2_ssize datalen = -1;
    ngtcp2_vec vec{reinterpret_cast<uint8_t*>(const_cast<char*>(data.data())), data.size()};
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(
        from.conn, &ps.path, &pi, buf.data(), buf.size(), &datalen,
        fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE, stream_id,
        stream_id < 0 ? nullptr : &vec, stream_id < 0 ? 0 : 1, Tick());
    if (n < 0) {
      from.last_error = static_cast<int>(n);
      return {};
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  // Feeds one packet to the receiver, using the receiver's own local/remote path. Empty packets
  // and endpoints that have already failed are skipped, and a read error is recorded.
  void Deliver(Endpoint& to, const std::vector<uint8_t>& pkt) {
    if (pkt.empty() || to.last_error != 0) return;
    ngtcp2_path path = to.Path();
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(to.conn, &path, &pi, pkt.data(), pkt.size(), Tick());
    if (rv != 0) to.last_error = rv;
  }

  // Exchanges packets until neither side has anything to send (bounded).
  void Pump() {
    // Runs at most 50 rounds, and in each round each side sends up to 20 packets to the other. It
    // stops early after a round in which neither side wrote anything, or once either side has an
    // error.
    for (int round = 0; round < 50; ++round) {
      bool any = false;
      for (int i = 0; i < 20; ++i) {
        auto c = WritePacket(client_);
        if (c.empty()) break;
        any = true;
        Deliver(server_, c);
      }
      for (int i = 0; i < 20; ++i) {
        auto s = WritePacket(server_);
        if (s.empty()) break;
        any = true;
        Deliver(client_, s);
      }
      if (!any || client_.last_error != 0 || server_.last_error != 0) return;
    }
  }

  std::map<std::string, std::shared_ptr<const tls::CertifiedKey>> certs_;
  std::string seen_server_name_;
  bssl::UniquePtr<SSL_CTX> server_ctx_, client_ctx_;
  // Declared last, so they are destroyed before the contexts their SSL objects were created from.
  Endpoint client_, server_;
};

// Checks the handshake outcome first. It then checks that stream data sent under the first 1-RTT
// keys and under the updated keys both reach the server, in order.
TEST_F(QuicHandshake, CompletesWithH3AndCarriesStreamDataAcrossKeyUpdate) {
  Start("localhost", "h3");
  Pump();
  ASSERT_EQ(server_.last_error, 0) << ngtcp2_strerror(server_.last_error);
  ASSERT_EQ(client_.last_error, 0) << ngtcp2_strerror(client_.last_error);
  ASSERT_TRUE(client_.handshake_done);
  ASSERT_TRUE(server_.handshake_done);
  EXPECT_EQ(seen_server_name_, "localhost");
  const uint8_t* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(client_.ssl.get(), &alpn, &alpn_len);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(alpn), alpn_len), "h3");
  // Each side decoded the other's transport parameters.
  EXPECT_EQ(ngtcp2_conn_get_remote_transport_params(client_.conn)->initial_max_streams_bidi, 10u);
  EXPECT_EQ(ngtcp2_conn_get_remote_transport_params(server_.conn)->initial_max_streams_bidi, 10u);

  int64_t stream = -1;
  ASSERT_EQ(ngtcp2_conn_open_bidi_stream(client_.conn, &stream, nullptr), 0);
  Deliver(server_, WritePacket(client_, stream, "before update"));
  EXPECT_EQ(server_.received, "before update");

  // Key update from the client: both sides derive the next 1-RTT keys with our update_key.
  clock_ns += 10 * NGTCP2_SECONDS;  // past the minimum spacing after the handshake
  // The client starts a key update. Its next packet is protected with the new keys and carries
  // FIN, so the server must derive matching keys to decrypt it.
  ASSERT_EQ(ngtcp2_conn_initiate_key_update(client_.conn, Tick()), 0);
  Deliver(server_, WritePacket(client_, stream, ", after update", true));
  Pump();
  EXPECT_EQ(server_.last_error, 0) << ngtcp2_strerror(server_.last_error);
  EXPECT_EQ(server_.received, "before update, after update");
}

// Calls UpdateKey directly with one fixed secret as both the receive and the send secret. Both
// outputs must therefore equal want, and the receive IV must equal the "quic iv" expansion of
// want.
TEST_F(QuicHandshake, UpdateKeyDerivesTheNextGenerationOfSecrets) {
  Start("localhost", "h3");
  Pump();
  ASSERT_TRUE(client_.handshake_done);
  const ngtcp2_crypto_ctx* ctx = ngtcp2_conn_get_crypto_ctx(client_.conn);
  // The fixed secrets are 32 bytes long, so the test applies only when the negotiated hash has a
  // 32-byte output.
  if (quic::HashLength(ctx->md) != 32) GTEST_SKIP() << "negotiated a SHA-384 suite";
  // The application secret of RFC 9001 A.5 and its "quic ku" successor.
  const uint8_t current[32] = {0x9a, 0xc3, 0x12, 0xa7, 0xf8, 0x77, 0x46, 0x8e, 0xbe, 0x69, 0x42,
                               0x27, 0x48, 0xad, 0x00, 0xa1, 0x54, 0x43, 0xf1, 0x82, 0x03, 0xa0,
                               0x7d, 0x60, 0x60, 0xf6, 0x88, 0xf3, 0x0f, 0x21, 0x63, 0x2b};
  const uint8_t want[32] = {0x12, 0x23, 0x50, 0x47, 0x55, 0x03, 0x6d, 0x55, 0x63, 0x42, 0xee,
                            0x93, 0x61, 0xd2, 0x53, 0x42, 0x1a, 0x82, 0x6c, 0x9e, 0xcd, 0xf3,
                            0xc7, 0x14, 0x86, 0x84, 0xb3, 0x6b, 0x71, 0x48, 0x81, 0xf9};
  uint8_t rx_secret[32], tx_secret[32], rx_iv[quic::kIvLen], tx_iv[quic::kIvLen];
  ngtcp2_crypto_aead_ctx rx_ctx{}, tx_ctx{};
  ASSERT_EQ(quic::UpdateKey(client_.conn, rx_secret, tx_secret, &rx_ctx, rx_iv, &tx_ctx, tx_iv,
                            current, current, 32, nullptr),
            0);
  EXPECT_EQ(std::memcmp(rx_secret, want, 32), 0);
  EXPECT_EQ(std::memcmp(tx_secret, want, 32), 0);
  uint8_t iv[quic::kIvLen];
  ASSERT_TRUE(quic::HkdfExpandLabel(ctx->md, {want, 32}, "quic iv", iv));
  EXPECT_EQ(std::memcmp(rx_iv, iv, sizeof iv), 0);
  EXPECT_NE(rx_ctx.native_handle, nullptr);
  quic::DeleteAeadContext(&rx_ctx);
  quic::DeleteAeadContext(&tx_ctx);
}

// The client offers only "h2" while the server context accepts only "h3". The server therefore
// aborts with a crypto error and sends the no_application_protocol alert.
TEST_F(QuicHandshake, RefusesClientWithoutH3) {
  Start("localhost", "h2");
  Pump();
  ASSERT_EQ(server_.last_error, NGTCP2_ERR_CRYPTO);
  EXPECT_EQ(ngtcp2_conn_get_tls_alert(server_.conn), SSL_AD_NO_APPLICATION_PROTOCOL);
  EXPECT_FALSE(server_.handshake_done);
}

// No certificate is stored for this name, so the selection callback fails and the server's
// handshake ends with a crypto error. The name was still recorded by the callback.
TEST_F(QuicHandshake, RefusesUnknownServerName) {
  Start("unknown.example", "h3");
  Pump();
  ASSERT_EQ(server_.last_error, NGTCP2_ERR_CRYPTO);
  EXPECT_EQ(seen_server_name_, "unknown.example");
  EXPECT_FALSE(server_.handshake_done);
}

}  // namespace
}  // namespace quarrow::net
