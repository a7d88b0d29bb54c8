// What an ACME authority answers, as the client reads it: the directory, account, order,
// authorization and chain answers (status, JSON body, headers), and the certificate files of
// issued certificates. Input: answers separated by NUL bytes; the first byte of each chooses its
// status, the rest is its body.
#include <deque>
#include <string>

#include "acme/keys.h"
#include "acme/protocol.h"
#include "acme/storage.h"
#include "net/client/client.h"
#include "net/http/string_body.h"

using namespace quarrow;

namespace {

// Answers each request with the next queued answer and ignores the request itself. The first byte
// picks a status from the table, modulo 8, and the rest becomes the body. An empty answer gives
// 200 with an empty body.
class FuzzAuthority final : public net::client::Transport {
 public:
  std::deque<std::string> answers;

  awaitable<Result<std::unique_ptr<net::client::ClientResponse>>> RoundTrip(
      net::client::ClientRequest&) override {
    // When the queue is empty every later request fails as a network error, which ends the
    // exchange.
    if (answers.empty()) co_return Fail("no more answers", ErrorKind::kNetwork);
    std::string a = std::move(answers.front());
    answers.pop_front();
    static constexpr int kStatuses[] = {200, 201, 204, 400, 403, 404, 429, 500};
    auto r = std::make_unique<net::client::ClientResponse>();
    r->status = a.empty() ? 200 : kStatuses[uint8_t(a[0]) % 8];
    // The nonce includes the number of answers still queued, so it changes from one answer to the
    // next.
    r->headers.Set("Replay-Nonce", "nonce-" + std::to_string(answers.size()));
    r->headers.Set("Location", "https://ca.example/acct/1");
    r->body = std::make_unique<net::http::StringBody>(a.empty() ? a : a.substr(1));
    co_return r;
  }
};

// Drives the client in protocol order. Step results are mostly ignored, because only reading the
// answers is exercised. Authorization and chain requests are made only if the order answer parsed.
awaitable<void> Exchange(acme::Protocol& protocol) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  (void)co_await protocol.TermsOfService(deadline);
  acme::AccountRequest account;
  account.contact = {"mailto:ops@example.com"};
  account.terms_agreed = true;
  (void)co_await protocol.Register(account, deadline);
  const std::vector<std::string> domains = {"shop.example", "*.shop.example"};
  auto order = co_await protocol.NewOrder(domains, deadline);
  if (order) {
    for (const auto& url : order->authorizations) {
      (void)co_await protocol.GetAuthorization(url, deadline);
    }
    if (!order->certificate.empty()) (void)co_await protocol.FetchChain(order->certificate, deadline);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)acme::DecodeCertificateConfig(input);

  // The key is generated once per process and never freed.
  static const acme::Key* key = new acme::Key(*acme::generatePrivateKey("ecdsa-p256"));
  auto authority = std::make_shared<FuzzAuthority>();
  // Because the loop uses <=, an input ending in NUL still queues a final empty answer. For
  // example, "ab\0c" queues "ab", then "c"; pos then reaches 5 and the loop stops.
  for (size_t pos = 0; pos <= input.size();) {
    size_t nul = std::min(input.find('\0', pos), input.size());
    authority->answers.emplace_back(input.substr(pos, nul - pos));
    pos = nul + 1;
  }
  // Takes one more reference on the shared key for the Key built on the next line.
  EVP_PKEY_up_ref(key->get());
  acme::Protocol protocol(authority, "https://ca.example/dir", acme::Key(key->get()));
  asio::io_context io;
  asio::co_spawn(io, Exchange(protocol), asio::detached);
  // The wall-clock bound of 20 seconds ends the run even if the exchange stalls past its 5 second
  // deadline.
  io.run_for(std::chrono::seconds(20));
  return 0;
}
