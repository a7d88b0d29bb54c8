// The captcha check against a fake provider on loopback: answers of every kind, a provider that
// never answers, and the form the check sends.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "net/client/tcp_transport.h"
#include "unit/client/support.h"
#include "verification/hcaptcha.h"

namespace quarrow::verification {
namespace {

using asio::ip::tcp;
using quarrow::testing::RunOn;

// A site-verify service that answers every POST with a fixed status and body, or never answers.
class FakeProvider {
 public:
  struct Received {
    std::string head;  // request line and header fields
    std::string body;
  };

  FakeProvider(asio::io_context& io, int status, std::string body, bool hang = false)
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}),
        status_(status),
        body_(std::move(body)),
        hang_(hang) {
    asio::co_spawn(io, serve(), asio::detached);
  }

  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           "/siteverify";
  }
  const std::vector<Received>& received() const { return received_; }

 private:
  awaitable<void> serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(
          asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      std::string data;
      size_t head_end = co_await asio::async_read_until(
          socket, asio::dynamic_buffer(data), "\r\n\r\n",
          asio::redirect_error(asio::use_awaitable, ec));
      if (ec) continue;
      Received r{data.substr(0, head_end), data.substr(head_end)};
      const size_t length = contentLength(r.head);
      if (r.body.size() < length) {
        std::string rest(length - r.body.size(), '\0');
        co_await asio::async_read(socket, asio::buffer(rest),
                                  asio::redirect_error(asio::use_awaitable, ec));
        r.body += rest;
      }
      received_.push_back(std::move(r));
      if (hang_) {
        held_.push_back(std::move(socket));  // read, never answered
        continue;
      }
      std::string answer = "HTTP/1.1 " + std::to_string(status_) +
                           " X\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      co_await asio::async_write(socket, asio::buffer(answer),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  static size_t contentLength(const std::string& head) {
    const std::string key = "Content-Length: ";
    const size_t at = head.find(key);
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + key.size()));
  }

  tcp::acceptor acceptor_;
  int status_;
  std::string body_;
  bool hang_;
  std::vector<Received> received_;
  std::vector<tcp::socket> held_;
};

class HCaptcha : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = net::client::TcpTransport::New(net::client::TransportOptions{});
    ASSERT_TRUE(t.has_value());
    transport_ = *t;
  }

  Result<HCaptchaResult> Verify(const std::string& url, std::string_view token,
                                std::string_view ip,
                                std::chrono::steady_clock::duration timeout = kHCaptchaTimeout) {
    HCaptchaEndpoint endpoint{
        .url = url, .secret = "0x5ecret", .transport = transport_, .timeout = timeout};
    return RunOn<Result<HCaptchaResult>>(
        io_, [&] { return VerifyHCaptchaAt(endpoint, token, ip); });
  }

  asio::io_context io_;
  std::shared_ptr<net::client::TcpTransport> transport_;
};

TEST_F(HCaptcha, AnswersDecideWhateverTheStatus) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool error;
    bool success;
    std::vector<std::string> codes;
  } cases[] = {
      {"success", 200, R"({"success":true,"challenge_ts":"2026-12-15T09:00:00Z","hostname":"a"})",
       false, true, {}},
      {"failure with codes", 200,
       R"({"success":false,"error-codes":["invalid-input-response","sitekey-secret-mismatch"]})",
       false, false, {"invalid-input-response", "sitekey-secret-mismatch"}},
      {"status 500 with valid JSON", 500, R"({"success":true})", false, true, {}},
      {"keys in another case", 200, R"({"Success":true})", false, true, {}},
      {"not JSON", 200, "<html>busy</html>", true, false, {}},
      {"empty body", 200, "", true, false, {}},
      {"success of the wrong type", 200, R"({"success":"true"})", true, false, {}},
  };
  for (const Case& c : cases) {
    FakeProvider provider(io_, c.status, c.body);
    auto r = Verify(provider.Url(), "tok", "192.0.2.1");
    EXPECT_EQ(!r, c.error) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->Success, c.success) << c.name;
    EXPECT_EQ(r->ErrorCodes, c.codes) << c.name;
  }
}

TEST_F(HCaptcha, SendsASortedPercentEncodedForm) {
  FakeProvider provider(io_, 200, R"({"success":true})");
  auto r = Verify(provider.Url(), "P1_a b&c=d/é+", "2001:db8::1");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(provider.received().size(), 1u);
  const auto& got = provider.received()[0];
  EXPECT_EQ(got.head.substr(0, got.head.find("\r\n")), "POST /siteverify HTTP/1.1");
  EXPECT_NE(got.head.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos)
      << got.head;
  EXPECT_EQ(got.body,
            "remoteip=2001%3Adb8%3A%3A1&response=P1_a+b%26c%3Dd%2F%C3%A9%2B&secret=0x5ecret");
}

TEST_F(HCaptcha, HungProviderEndsAtTheTimeLimit) {
  FakeProvider provider(io_, 200, "", /*hang=*/true);
  const auto start = std::chrono::steady_clock::now();
  auto r = Verify(provider.Url(), "tok", "192.0.2.1", std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout()) << r.error().Text();
  EXPECT_EQ(provider.received().size(), 1u);  // the question did go out
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(HCaptcha, UnreachableProviderIsAnError) {
  const uint16_t port = quarrow::testing::FreePort();
  auto r = Verify("http://127.0.0.1:" + std::to_string(port) + "/siteverify", "tok", "192.0.2.1");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().IsTimeout()) << r.error().Text();
}

}  // namespace
}  // namespace quarrow::verification
