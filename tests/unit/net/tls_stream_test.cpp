/*
 * Exercises TlsStream over real loopback TCP. The fixture's server context records every requested
 * server name in its certificate selector and fails the name "unknown.test". It marks a choice as
 * an ACME challenge only when the client offers acme-tls/1 and challenge_pending_ is set.
 * Handshake spawns an accepting server coroutine and a connecting client coroutine on one
 * io_context, then Run drives both until they finish. The tests cover ALPN choice, the challenge
 * certificate, trust and name checks, TLS 1.2 suites and version floors, bulk echo with orderly
 * shutdown, cancellation by Close, and ECH.
 */
#include "net/tls/tls_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <cstdio>

#include <openssl/hpke.h>

#include "net/tls/server_context.h"
#include "unit/net/test_certs.h"

namespace quarrow::net::tls {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

class TlsStreamTest : public ::testing::Test {
 protected:
  // Both results start as a "not run" failure, so a side whose coroutine never completes is seen
  // as failed rather than as holding an empty stream.
  struct Pair {
    Result<std::unique_ptr<TlsStream>> server = Fail("not run");
    Result<std::unique_ptr<TlsStream>> client = Fail("not run");
  };

  void SetUp() override {
    ContextOptions options;
    options.alpn = TcpAlpnProtocols();
    // seen_names_ keeps growing across handshakes within one test, so a test can check the order
    // in which names reached the selector.
    options.selector = [this](const ClientHello& hello) -> Result<CertificateChoice> {
      seen_names_.emplace_back(hello.server_name);
      if (hello.server_name == "unknown.test") return Fail("no certificate for unknown.test");
      bool acme = std::find(hello.alpn.begin(), hello.alpn.end(), kAlpnAcme) != hello.alpn.end();
      // The flag is true only when the client listed acme-tls/1 and the test set
      // challenge_pending_; with it the server negotiates acme-tls/1.
      return CertificateChoice{cert_.key, acme && challenge_pending_};
    };
    auto ctx = MakeServerContext(std::move(options));
    // A fatal failure here ends SetUp, and gtest then skips the test body.
    ASSERT_TRUE(ctx) << ctx.error().Text();
    server_ctx_ = std::move(*ctx);
    // With an empty options list this context knows only system anchors, so it rejects the test
    // certificate whenever verification is on; tests using it disable verification through
    // Insecure.
    auto client = NewClientContext({});
    ASSERT_TRUE(client) << client.error().Text();
    client_ctx_ = std::move(*client);
  }

  // Accepts one connection and runs both handshakes concurrently.
  Pair Handshake(const ClientOptions& options, SSL_CTX* client_ctx = nullptr) {
    // Both coroutines write into p by reference, and p is returned only after Run has stopped the
    // io_context.
    Pair p;
    asio::co_spawn(
        io_,
        [&]() -> awaitable<void> {
          auto sock = co_await acceptor_.async_accept(asio::use_awaitable);
          // If NewServer fails, s already holds that failure and becomes the server result; a
          // failed handshake stores its own error instead.
          auto s = TlsStream::NewServer(std::move(sock), server_ctx_.get());
          if (s) {
            if (auto r = co_await (*s)->Handshake(); !r) {
              p.server = Fail(r.error());
              co_return;
            }
          }
          p.server = std::move(s);
        },
        asio::detached);
    asio::co_spawn(
        io_,
        [&]() -> awaitable<void> {
          tcp::socket sock(io_);
          co_await sock.async_connect(acceptor_.local_endpoint(), asio::use_awaitable);
          // A null client_ctx falls back to the fixture's client context.
          p.client = co_await ConnectTls(std::move(sock),
                                         client_ctx ? client_ctx : client_ctx_.get(), options);
        },
        asio::detached);
    Run();
    return p;
  }

  void Run() {
    // run_for caps each step at 20 s; once it returns the io_context is stopped, and restart is
    // required before the next Run can process work.
    io_.run_for(20s);
    io_.restart();
  }

  static ClientOptions Insecure(std::string name, std::vector<std::string> alpn = {}) {
    // The last field false turns certificate verification off; VerificationChecksTrustAndName
    // passes true to check trust and name.
    return ClientOptions{std::move(name), std::move(alpn), false};
  }

  asio::io_context io_;
  // Port 0 lets the system pick a free port, which the client reads back through local_endpoint.
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  // The certificate covers a.test and, through the wildcard, names such as x.b.test.
  testing::TestCert cert_ = testing::MakeTestCert("a.test", {"a.test", "*.b.test"});
  bssl::UniquePtr<SSL_CTX> server_ctx_;
  bssl::UniquePtr<SSL_CTX> client_ctx_;
  std::vector<std::string> seen_names_;
  bool challenge_pending_ = false;
};

// The server chooses by its own order among the offered protocols: h2 beats http/1.1 whatever the
// client's order, h3 is never chosen over TCP, and acme-tls/1 alone is accepted.
TEST_F(TlsStreamTest, AlpnFollowsOurPreferenceAmongOffered) {
  struct Case {
    std::vector<std::string> offer;
    std::string expect;
  } cases[] = {
      {{"http/1.1", "h2"}, "h2"},
      {{"http/1.1"}, "http/1.1"},
      {{"h3", "http/1.1"}, "http/1.1"},  // never h3 over TCP
      {{"acme-tls/1"}, "acme-tls/1"},    // a validation offering only the challenge protocol
      {{"h2", "acme-tls/1"}, "h2"},      // no pending challenge: normal preference
      {{"spdy/3", "foo"}, ""},           // none of ours: no ALPN at all
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto p = Handshake(Insecure("a.test", c.offer));
    ASSERT_TRUE(p.server) << p.server.error().Text();
    ASSERT_TRUE(p.client) << p.client.error().Text();
    // Both ends must agree; an empty string means no protocol was negotiated, yet the handshake
    // still succeeds.
    EXPECT_EQ((*p.server)->Alpn(), c.expect) << "offer size " << c.offer.size();
    EXPECT_EQ((*p.client)->Alpn(), c.expect);
  }
}

TEST_F(TlsStreamTest, ChallengeCertificateForcesAcmeAlpn) {
  // With a challenge pending, the server picks acme-tls/1 although the client listed h2 and
  // http/1.1 first.
  challenge_pending_ = true;
  auto p = Handshake(Insecure("a.test", {"h2", "http/1.1", "acme-tls/1"}));
  ASSERT_TRUE(p.server) << p.server.error().Text();
  ASSERT_TRUE(p.client) << p.client.error().Text();
  EXPECT_EQ((*p.client)->Alpn(), "acme-tls/1");
  // IsAcmeChallenge reads the challenge mark from the server's SSL handle.
  EXPECT_TRUE(IsAcmeChallenge((*p.server)->native_handle()));
}

TEST_F(TlsStreamTest, SelectorSeesServerNameAndItsErrorFailsTheHandshake) {
  // x.b.test matches only through the wildcard entry; the server side must report it as
  // ServerName.
  auto ok = Handshake(Insecure("x.b.test"));
  ASSERT_TRUE(ok.client) << ok.client.error().Text();
  EXPECT_EQ((*ok.server)->ServerName(), "x.b.test");

  // A selector error aborts the handshake on both sides, and the client sees an error of kind
  // kTls.
  auto bad = Handshake(Insecure("unknown.test"));
  EXPECT_FALSE(bad.server);
  ASSERT_FALSE(bad.client);
  EXPECT_EQ(bad.client.error().kind(), ErrorKind::kTls);
  // Shows that the selector ran once per handshake, in order, even for the name it refused.
  EXPECT_EQ(seen_names_, (std::vector<std::string>{"x.b.test", "unknown.test"}));
}

TEST_F(TlsStreamTest, VerificationChecksTrustAndName) {
  // The self-signed certificate serves as its own trust anchor, so its PEM file works as the CA
  // bundle.
  std::string ca = testing::WriteTempFile(cert_.pem);
  auto trusted = NewClientContext({ca});
  ASSERT_TRUE(trusted) << trusted.error().Text();
  struct Case {
    std::string name;
    SSL_CTX* ctx;
    bool ok;
  } cases[] = {
      {"a.test", trusted->get(), true},
      {"x.b.test", trusted->get(), true},     // wildcard SAN
      {"other.test", trusted->get(), false},  // name not in the certificate
      {"a.test", client_ctx_.get(), false},   // system anchors do not know it
  };
  for (const auto& c : cases) {
    // Verification is on for every case, and c.ctx chooses the trust store.
    auto p = Handshake(ClientOptions{c.name, {}, true}, c.ctx);
    EXPECT_EQ(bool(p.client), c.ok) << c.name;
    // The error kind is checked only when a failure was expected and actually happened.
    if (!c.ok && !p.client) {
      EXPECT_EQ(p.client.error().kind(), ErrorKind::kTls);
    }
  }
  std::remove(ca.c_str());
}

TEST_F(TlsStreamTest, Tls12OffersOnlyEcdheAeadAndOlderVersionsAreRefused) {
  // A client capped at TLS 1.2 still connects, and the negotiated suite must be one of the six ids
  // listed below.
  bssl::UniquePtr<SSL_CTX> tls12(SSL_CTX_new(TLS_method()));
  SSL_CTX_set_max_proto_version(tls12.get(), TLS1_2_VERSION);
  auto p = Handshake(Insecure("a.test"), tls12.get());
  ASSERT_TRUE(p.client) << p.client.error().Text();
  SSL* ssl = (*p.client)->native_handle();
  EXPECT_EQ(SSL_version(ssl), TLS1_2_VERSION);
  // SSL_CIPHER_get_protocol_id returns the two-byte suite number sent on the wire.
  uint16_t suite = SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl));
  EXPECT_TRUE(suite == 0xC02B || suite == 0xC02F || suite == 0xC02C || suite == 0xC030 ||
              suite == 0xCCA9 || suite == 0xCCA8)
      << std::hex << suite;

  // A client limited to CBC suites gets nothing.
  bssl::UniquePtr<SSL_CTX> cbc(SSL_CTX_new(TLS_method()));
  SSL_CTX_set_max_proto_version(cbc.get(), TLS1_2_VERSION);
  // The client is restricted to a single CBC suite, which the server does not accept, so no
  // handshake completes.
  SSL_CTX_set_strict_cipher_list(cbc.get(), "ECDHE-ECDSA-AES128-SHA");
  EXPECT_FALSE(Handshake(Insecure("a.test"), cbc.get()).client);

  bssl::UniquePtr<SSL_CTX> tls11(SSL_CTX_new(TLS_method()));
  // A client allowed only TLS 1.0 to 1.1 fails on both sides, showing that the server refuses
  // anything below 1.2.
  SSL_CTX_set_min_proto_version(tls11.get(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(tls11.get(), TLS1_1_VERSION);
  auto old = Handshake(Insecure("a.test"), tls11.get());
  EXPECT_FALSE(old.client);
  EXPECT_FALSE(old.server);
}

TEST_F(TlsStreamTest, BulkEchoWithConcurrentReadAndWriteThenCleanEnd) {
  auto p = Handshake(Insecure("a.test"));
  ASSERT_TRUE(p.server && p.client);
  auto& server = *p.server;
  auto& client = *p.client;

  // A 1 MiB payload filled with 'a' + (i*7919) % 26; for example, i = 1 gives 7919 % 26 = 15,
  // which is 'p'. Lost or reordered bytes therefore change the content.
  std::string sent(1 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = char('a' + (i * 7919) % 26);
  std::string echoed;
  Result<void> server_end;
  Result<void> client_end;

  // Server: echo everything until the client's close_notify, then close its side.
  asio::co_spawn(
      io_,
      [&]() -> awaitable<void> {
        std::vector<char> buf(10000);
        for (;;) {
          // A read error ends the loop; after the client's close_notify this error has kind kEof,
          // as checked at the end.
          auto n = co_await server->ReadSome(buf);
          if (!n) {
            server_end = Fail(n.error());
            break;
          }
          asio::const_buffer b(buf.data(), *n);
          if (auto w = co_await server->WriteAll({&b, 1}); !w) co_return;
        }
        // Sending close_notify only after echoing everything lets the client reader receive all
        // data before its kEof.
        co_await server->ShutdownWrite();
      },
      asio::detached);
  // Client writer: three-part writes (coalesced) and large ones.
  asio::co_spawn(
      io_,
      [&]() -> awaitable<void> {
        size_t off = 0;
        while (off < sent.size()) {
          size_t n = std::min<size_t>(off % 3 ? 100000 : 300, sent.size() - off);
          // The three buffers split n as n/3, n/3 and the rest: n = 300 gives 100, 100 and 100,
          // while n = 76 gives 25, 25 and 26.
          size_t third = n / 3;
          asio::const_buffer parts[] = {asio::buffer(sent.data() + off, third),
                                        asio::buffer(sent.data() + off + third, third),
                                        asio::buffer(sent.data() + off + 2 * third, n - 2 * third)};
          if (auto w = co_await client->WriteAll(parts); !w) co_return;
          off += n;
        }
        // The client's close_notify ends the server's read loop, while the client reader keeps
        // going until the server shuts down its own side.
        co_await client->ShutdownWrite();
      },
      asio::detached);
  // Client reader.
  asio::co_spawn(
      io_,
      [&]() -> awaitable<void> {
        std::vector<char> buf(4096);
        for (;;) {
          auto n = co_await client->ReadSome(buf);
          if (!n) {
            client_end = Fail(n.error());
            break;
          }
          echoed.append(buf.data(), *n);
        }
      },
      asio::detached);
  // Returns once all three coroutines have finished, or after 20 s.
  Run();
  EXPECT_EQ(echoed.size(), sent.size());
  // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing both 1 MiB strings.
  EXPECT_TRUE(echoed == sent);
  ASSERT_FALSE(server_end);
  EXPECT_EQ(server_end.error().kind(), ErrorKind::kEof);
  ASSERT_FALSE(client_end);
  EXPECT_EQ(client_end.error().kind(), ErrorKind::kEof);
}

TEST_F(TlsStreamTest, CloseFailsAPendingRead) {
  auto p = Handshake(Insecure("a.test"));
  ASSERT_TRUE(p.server && p.client);
  // Starts as a success so that the assertion below proves ReadSome returned an error.
  Result<size_t> read = size_t(0);
  asio::co_spawn(
      io_,
      [&]() -> awaitable<void> {
        char buf[16];
        read = co_await (*p.server)->ReadSome(buf);
      },
      asio::detached);
  // The client sends nothing, so the read is still pending when the timer calls Close after 50 ms,
  // and that read must end with kCanceled.
  asio::steady_timer timer(io_, 50ms);
  timer.async_wait([&](auto) { (*p.server)->Close(); });
  Run();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::kCanceled);
}

TEST_F(TlsStreamTest, EchKeysFromTheProviderDecryptTheInnerHello) {
  bssl::ScopedEVP_HPKE_KEY key;
  ASSERT_TRUE(EVP_HPKE_KEY_generate(key.get(), EVP_hpke_x25519_hkdf_sha256()));
  uint8_t* config = nullptr;
  size_t config_len = 0;
  // The public name "public.test" goes in the outer hello, while the real name travels in the
  // encrypted inner hello.
  ASSERT_TRUE(SSL_marshal_ech_config(&config, &config_len, 7, key.get(), "public.test", 0));
  EchKey ech;
  ech.config.assign(config, config + config_len);
  OPENSSL_free(config);
  uint8_t priv[EVP_HPKE_MAX_PRIVATE_KEY_LENGTH];
  size_t priv_len = 0;
  ASSERT_TRUE(EVP_HPKE_KEY_private_key(key.get(), priv, &priv_len, sizeof priv));
  // Only the private key bytes and the serialized config reach the server, through the EchKey
  // returned by the provider.
  ech.private_key.assign(priv, priv + priv_len);

  ContextOptions options;
  options.alpn = TcpAlpnProtocols();
  // This replaces the fixture's server context; the selector only records names and always returns
  // cert_ without a challenge.
  options.selector = [this](const ClientHello& hello) -> Result<CertificateChoice> {
    seen_names_.emplace_back(hello.server_name);
    return CertificateChoice{cert_.key, false};
  };
  // The provider captures ech by reference and returns one key on each call.
  options.ech_keys = [&] { return std::vector<EchKey>{ech}; };
  auto ctx = MakeServerContext(std::move(options));
  ASSERT_TRUE(ctx) << ctx.error().Text();
  server_ctx_ = std::move(*ctx);

  // The client offers ECH with that config: the real name travels encrypted.
  std::vector<uint8_t> list(2 + ech.config.size());
  // An ECH config list is a two-byte big-endian length followed by the configs, so a 70-byte
  // config gets the prefix 0x00 0x46.
  list[0] = uint8_t(ech.config.size() >> 8);
  list[1] = uint8_t(ech.config.size());
  std::copy(ech.config.begin(), ech.config.end(), list.begin() + 2);
  Result<std::unique_ptr<TlsStream>> client = Fail("not run");
  asio::co_spawn(
      io_,
      [&]() -> awaitable<void> {
        auto sock = co_await acceptor_.async_accept(asio::use_awaitable);
        auto s = TlsStream::NewServer(std::move(sock), server_ctx_.get());
        // The server's result is ignored; only the client's view is checked.
        if (s) (void)co_await (*s)->Handshake();
      },
      asio::detached);
  asio::co_spawn(
      io_,
      [&]() -> awaitable<void> {
        tcp::socket sock(io_);
        co_await sock.async_connect(acceptor_.local_endpoint(), asio::use_awaitable);
        // NewClient is used instead of ConnectTls so the ECH list can be set on the SSL before the
        // handshake starts.
        auto c = TlsStream::NewClient(std::move(sock), client_ctx_.get(), Insecure("a.test"));
        if (!c) co_return;
        SSL_set1_ech_config_list((*c)->native_handle(), list.data(), list.size());
        if (auto r = co_await (*c)->Handshake(); !r) {
          client = Fail(r.error());
          co_return;
        }
        client = std::move(c);
      },
      asio::detached);
  Run();
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_TRUE(SSL_ech_accepted((*client)->native_handle()));
  // The selector saw a.test, the inner name, rather than the public name, which shows the server
  // decrypted the inner hello.
  EXPECT_EQ(seen_names_, std::vector<std::string>{"a.test"});
}

}  // namespace
}  // namespace quarrow::net::tls
