// The protocol exchange against a scripted authority: what is sent, in which form, and how the
// answers steer it (nonces, badNonce retries, polling).
#include "acme/protocol.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include <nlohmann/json.hpp>

#include "net/http/string_body.h"

namespace quarrow::acme {
namespace {

using Json = nlohmann::json;
using net::client::ClientRequest;
using net::client::ClientResponse;

struct Sent {
  std::string method, url;
  Json header, payload;  // of a signed POST
};

struct Answer {
  Answer(int s, std::string b, std::string n = {}, std::string l = {}, std::string r = {})
      : status(s), body(std::move(b)), nonce(std::move(n)), location(std::move(l)),
        retry_after(std::move(r)) {}
  int status;
  std::string body;
  std::string nonce;
  std::string location;
  std::string retry_after;
};

// Answers requests in order from a script and records what was sent.
class ScriptedAuthority final : public net::client::Transport {
 public:
  std::deque<Answer> script;
  std::vector<Sent> sent;

  awaitable<Result<std::unique_ptr<ClientResponse>>> RoundTrip(ClientRequest& req) override {
    Sent s{req.method, req.url, {}, {}};
    if (req.body) {
      std::string body(static_cast<size_t>(req.body->Length()), '\0');
      (void)co_await req.body->Read(body);
      Json jws = Json::parse(body);
      s.header = Json::parse(*DecodeBase64(jws["protected"].get<std::string>(), true, false));
      std::string payload = *DecodeBase64(jws["payload"].get<std::string>(), true, false);
      s.payload = payload.empty() ? Json() : Json::parse(payload);
    }
    sent.push_back(std::move(s));
    if (script.empty()) co_return Fail("script ended", ErrorKind::kNetwork);
    Answer a = std::move(script.front());
    script.pop_front();
    auto r = std::make_unique<ClientResponse>();
    r->status = a.status;
    if (!a.nonce.empty()) r->headers.Set("Replay-Nonce", a.nonce);
    if (!a.location.empty()) r->headers.Set("Location", a.location);
    if (!a.retry_after.empty()) r->headers.Set("Retry-After", a.retry_after);
    r->body = std::make_unique<net::http::StringBody>(a.body);
    co_return r;
  }
};

const std::string kDirectory =
    R"({"newNonce":"https://ca/nonce","newAccount":"https://ca/acct","newOrder":"https://ca/order",
        "meta":{"termsOfService":"https://ca/tos"}})";

template <class T>
T run(std::function<awaitable<T>()> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, task(), [&out](std::exception_ptr e, T value) {
    if (!e) out = std::move(value);
  });
  io.run();
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    authority_ = std::make_shared<ScriptedAuthority>();
    protocol_ = std::make_unique<Protocol>(authority_, "https://ca/dir",
                                           *generatePrivateKey("ecdsa-p256"));
  }
  Deadline soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(20); }

  std::shared_ptr<ScriptedAuthority> authority_;
  std::unique_ptr<Protocol> protocol_;
};

TEST_F(ProtocolTest, RegistrationRetriesBadNonceWithTheNonceItCarried) {
  const std::string bad_nonce =
      R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"JWS has an invalid anti-replay nonce"})";
  authority_->script = {
      {200, kDirectory},
      {200, "", "n1"},                            // HEAD newNonce
      {400, bad_nonce, "n2"},                     // first try refused, with a fresh nonce
      {201, R"({"status":"valid"})", "n3", "https://ca/acct/7"},
      {201, R"({"status":"pending","authorizations":["https://ca/authz/1"],"finalize":"https://ca/fin"})",
       "n4", "https://ca/order/1"},
  };
  AccountRequest request;
  request.contact = {"mailto:ops@example.test"};
  request.terms_agreed = true;
  request.eab = ExternalBinding{"kid-1", "mac-key"};
  auto account = run<Result<Account>>([&] { return protocol_->Register(request, soon()); });
  ASSERT_TRUE(account) << account.error().Text();
  EXPECT_EQ(account->url, "https://ca/acct/7");
  EXPECT_EQ(account->status, "valid");

  auto& sent = authority_->sent;
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].method, "HEAD");
  EXPECT_EQ(sent[2].header["nonce"], "n1");
  EXPECT_EQ(sent[3].header["nonce"], "n2");  // the retry used the refused answer's nonce
  const Json& h = sent[3].header;
  EXPECT_EQ(h["alg"], "ES256");
  EXPECT_EQ(h["url"], "https://ca/acct");
  EXPECT_TRUE(h.contains("jwk"));
  EXPECT_FALSE(h.contains("kid"));
  const Json& p = sent[3].payload;
  EXPECT_EQ(p["contact"], Json::array({"mailto:ops@example.test"}));
  EXPECT_EQ(p["termsOfServiceAgreed"], true);
  Json eab_header = Json::parse(*DecodeBase64(
      p["externalAccountBinding"]["protected"].get<std::string>(), true, false));
  EXPECT_EQ(eab_header, Json::parse(R"({"alg":"HS256","kid":"kid-1","url":"https://ca/acct"})"));
  EXPECT_EQ(*DecodeBase64(p["externalAccountBinding"]["payload"].get<std::string>(), true, false),
            *PublicJWK(protocol_->key()));

  // Later requests name the account by its URL and reuse the last nonce without asking.
  std::vector<std::string> names{"a.test"};
  auto order = run<Result<Order>>([&] { return protocol_->NewOrder(names, soon()); });
  ASSERT_TRUE(order) << order.error().Text();
  EXPECT_EQ(order->url, "https://ca/order/1");
  EXPECT_EQ(order->authorizations, std::vector<std::string>{"https://ca/authz/1"});
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[4].header["kid"], "https://ca/acct/7");
  EXPECT_FALSE(sent[4].header.contains("jwk"));
  EXPECT_EQ(sent[4].header["nonce"], "n3");
  EXPECT_EQ(sent[4].payload, Json::parse(R"({"identifiers":[{"type":"dns","value":"a.test"}]})"));
}

TEST_F(ProtocolTest, PollsUntilFinalAndReportsTheChallengeProblem) {
  authority_->script = {
      {200, kDirectory},
      {200, "", "n1"},
      // A key loaded from disk: the account URL is looked up, not registered.
      {200, R"({"status":"valid"})", "n2", "https://ca/acct/9"},
      {200, R"({"status":"pending","identifier":{"value":"a.test"}})", "n3", "", "0"},
      {200, R"({"status":"processing","identifier":{"value":"a.test"}})", "n4", "", "0"},
      {200, R"({"status":"invalid","identifier":{"value":"a.test"},"challenges":[{"type":"tls-alpn-01",
        "status":"invalid","error":{"type":"urn:ietf:params:acme:error:connection","detail":"refused"}}]})",
       "n5"},
  };
  auto authz =
      run<Result<Authorization>>([&] { return protocol_->WaitAuthorization("https://ca/authz/1", soon()); });
  ASSERT_FALSE(authz);
  EXPECT_EQ(authz.error().Text(),
            "acme: authorization invalid: acme: urn:ietf:params:acme:error:connection: refused");
  auto& sent = authority_->sent;
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[2].payload, Json::parse(R"({"onlyReturnExisting":true})"));
  for (size_t i = 3; i < 6; ++i) {
    EXPECT_EQ(sent[i].header["kid"], "https://ca/acct/9");
    EXPECT_TRUE(sent[i].payload.is_null()) << "POST-as-GET has an empty payload";
  }
}

TEST_F(ProtocolTest, OtherErrorsAreNotRetried) {
  authority_->script = {
      {200, kDirectory},
      {200, "", "n1"},
      {403, R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"no"})", "n2"},
  };
  AccountRequest request;
  auto account = run<Result<Account>>([&] { return protocol_->Register(request, soon()); });
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().Text(), "acme: urn:ietf:params:acme:error:unauthorized: no (status 403)");
  EXPECT_EQ(authority_->sent.size(), 3u);
}

}  // namespace
}  // namespace quarrow::acme
