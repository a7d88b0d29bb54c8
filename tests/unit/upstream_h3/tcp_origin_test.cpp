// doRequest over the real process-wide clients against a TCP-only origin.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "net/client/client.h"
#include "unit/client/support.h"
#include "upstream/do_request.h"
#include "upstream/protocol_cache.h"

namespace quarrow::upstream {
namespace {

using net::client::ClientRequest;
using net::client::ClientResponse;
using quarrow::testing::PyOrigin;
using quarrow::testing::ReadAll;
using quarrow::testing::RunOn;
using quarrow::testing::StringBody;
using quarrow::testing::TempDir;
using ResponseResult = Result<std::unique_ptr<ClientResponse>>;

class TcpOrigin : public ::testing::Test {
 protected:
  // InitUpstreamClients runs once for the whole suite, so every test shares the process-wide
  // clients it builds; if it fails, the suite setup stops.
  static void SetUpTestSuite() { ASSERT_TRUE(InitUpstreamClients()); }
  void SetUp() override {
    // The protocol cache is process-wide, so it is cleared before and after each test. Otherwise a
    // host remembered by one test would change what getProtocol reports in the next.
    clearProtocolCache();
    // Restores 5 s and 60 s before every test because the setting is shared and
    // ResponseHeaderTimeoutFromStartUpApplies lowers the second value.
    SetUpstreamTimeouts(std::chrono::seconds(5), std::chrono::seconds(60));
  }
  void TearDown() override { clearProtocolCache(); }

  // Sends the request and reads the whole answer: status and body text.
  std::pair<int, std::string> Fetch(ClientRequest& r, bool insecure, bool plain) {
    // A failed doRequest becomes status -1 with the error text in the body slot, so tests check
    // failures through the same pair.
    auto res = RunOn<ResponseResult>(io_, [&] { return doRequest(r, insecure, plain); });
    if (!res) return {-1, res.error().Text()};
    // The body is read in a second run on the same io_context; if the read fails, its error text
    // replaces the body and the status is kept.
    auto body = RunOn<Result<std::string>>(io_, [&] { return ReadAll(*(*res)->body); });
    return {(*res)->status, body ? *body : body.error().Text()};
  }

  // Each test owns its io_context, and every RunOn call drives it until the coroutine finishes.
  asio::io_context io_;
};

TEST_F(TcpOrigin, PlainUpstreamSendsBodyAndKeepsNoMemory) {
  PyOrigin origin;
  ClientRequest r;
  r.method = "POST";
  r.url = origin.Url("/echo");
  // The second argument is how much StringBody hands out per read, so the 12 bytes arrive in four
  // reads of 3.
  r.body = std::make_unique<StringBody>("payload-1234", 3);
  r.content_length = 12;
  // Uses the plain client without verification settings; the cache size of 0 afterwards shows that
  // plain requests record no protocol.
  auto [status, body] = Fetch(r, false, true);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "payload-1234");
  EXPECT_EQ(protocolCacheSize(), 0u);
}

TEST_F(TcpOrigin, TlsOriginIsRememberedAsHttp1AndRedirectsComeBackAsTheyAre) {
  TempDir dir;
  ASSERT_TRUE(quarrow::testing::MakeSelfSigned(dir.path(), "origin.test"));
  PyOrigin origin({"--cert", dir.path() + "/cert.pem", "--key", dir.path() + "/key.pem"});
  origin.set_tls(true);
  // The cache key is the IP and port the request went to, not the TLS server name.
  const std::string host = "127.0.0.1:" + std::to_string(origin.port());

  ClientRequest r;
  r.url = origin.Url("/sni");
  r.tls_server_name = "origin.test";
  // The insecure client accepts the self-signed certificate, and /sni answers with the server name
  // that the client sent.
  auto [status, body] = Fetch(r, /*insecure=*/true, false);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "origin.test");
  EXPECT_EQ(getProtocol(host), ProtocolHTTP1);

  ClientRequest redirect;
  redirect.url = origin.Url("/redirect");
  // The 301 reaches the caller as it is; doRequest does not follow it.
  EXPECT_EQ(Fetch(redirect, true, false).first, 301);

  // The self-signed certificate fails verification on the verifying client, and a failed
  // request leaves the memory as it was.
  ClientRequest verified;
  verified.url = origin.Url("/bytes/10");
  verified.tls_server_name = "origin.test";
  // -1 is Fetch's marker for a request error rather than an HTTP status.
  EXPECT_EQ(Fetch(verified, false, false).first, -1);
  EXPECT_EQ(getProtocol(host), ProtocolHTTP1);
}

TEST_F(TcpOrigin, ResponseHeaderTimeoutFromStartUpApplies) {
  PyOrigin origin;
  // Sets a 5 s connect timeout and a 300 ms response-header timeout; the origin waits 3000 ms, so
  // the header deadline expires first.
  SetUpstreamTimeouts(std::chrono::seconds(5), std::chrono::milliseconds(300));
  ClientRequest r;
  r.url = origin.Url("/slow?ms=3000");
  auto [status, text] = Fetch(r, false, true);
  EXPECT_EQ(status, -1);
  // The error text is printed on failure to show what went wrong instead of a timeout.
  EXPECT_NE(text.find("timeout"), std::string::npos) << text;
}

}  // namespace
}  // namespace quarrow::upstream
