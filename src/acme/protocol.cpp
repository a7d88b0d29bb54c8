/*
 * Carries out the ACME exchange on top of the HTTP transport. Every signed request goes through
 * post, which loads and caches the directory, resolves the account URL unless the JWK form is
 * asked for, takes a nonce, signs the JWS and hands it to send. Send enforces the deadline on the
 * round trip and keeps any Replay-Nonce the authority returns, so nonce() reuses it and only sends
 * a HEAD to newNonce when none is held. The public methods parse the answers into Order and
 * Authorization, and the Wait methods poll at the pace set by pollDelay until a final status or
 * the deadline.
 */
#include "acme/protocol.h"

#include <time.h>

#include <algorithm>
#include <array>

#include <boost/asio/redirect_error.hpp>

#include "acme/storage.h"
#include "common/json.h"
#include "logger/logger.h"
#include "net/http/string_body.h"

namespace quarrow::acme {
namespace {

using net::client::ClientRequest;
using Json = nlohmann::ordered_json;

// Cap on a response body, 1 MiB; readAll fails with kInvalid once the body would pass it.
constexpr size_t kMaxAnswer = 1 << 20;
// A badNonce answer is retried up to this many times, so post makes at most six attempts.
constexpr int kBadNonceRetries = 5;
// Poll interval when the answer carries no readable Retry-After; kMaxPoll caps any interval.
constexpr std::chrono::seconds kDefaultPoll{1};
constexpr std::chrono::seconds kMaxPoll{10};
constexpr std::string_view kJoseJSON = "application/jose+json";
constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";

// Reads until Read reports 0 bytes. A read error fails the whole body, and the size check runs
// before each append, so the result never exceeds kMaxAnswer.
awaitable<Result<std::string>> readAll(net::http::Body& body) {
  std::string out;
  std::array<char, 8192> buf;
  for (;;) {
    auto n = co_await body.Read(buf);
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return out;
    if (out.size() + *n > kMaxAnswer) co_return Fail("acme: answer too large", ErrorKind::kInvalid);
    out.append(buf.data(), *n);
  }
}

// Missing keys and non-string values both give "", which callers treat as absent.
std::string text(const Json& j, std::string_view key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Parses the whole body and rejects any value that is not an object, such as an array or a bare
// string.
Result<Json> parseObject(std::string_view body) {
  auto j = ParseJSON(body, JSONInput::kWhole);
  if (!j) return Fail("acme: decoding answer", j.error());
  if (!j->is_object()) return Fail("acme: answer is not a JSON object", ErrorKind::kInvalid);
  return std::move(*j);
}

// The problem document of a failed request (RFC 7807), as error text.
std::string problemText(const Json& problem) {
  // With neither member set this gives "acme: error"; with both set it gives "acme: <type>:
  // <detail>".
  std::string out = "acme: ";
  std::string type = text(problem, "type");
  out.append(type.empty() ? "error" : type);
  if (std::string detail = text(problem, "detail"); !detail.empty()) out.append(": ").append(detail);
  return out;
}

// Falls back to naming only the HTTP status when the body is not a JSON object, for example an
// HTML error page.
Error problemError(const Protocol::Response& r) {
  auto j = ParseJSON(r.body, JSONInput::kWhole);
  std::string status = "status " + std::to_string(r.status);
  if (!j || !j->is_object()) return Error("acme: unexpected " + status);
  return Error(problemText(*j) + " (" + status + ")");
}

// Only a 400 whose problem type is exactly the badNonce URN counts as a stale nonce.
bool isBadNonce(const Protocol::Response& r) {
  if (r.status != 400) return false;
  auto j = ParseJSON(r.body, JSONInput::kWhole);
  return j && j->is_object() && text(*j, "type") == kBadNonce;
}

// The order URL is passed in because the order body does not carry it; NewOrder takes it from
// Location and WaitOrder from the polled URL. Non-string authorization entries are dropped.
Order readOrder(const Json& j, std::string url) {
  Order o;
  o.url = std::move(url);
  o.status = text(j, "status");
  o.finalize = text(j, "finalize");
  o.certificate = text(j, "certificate");
  if (auto it = j.find("authorizations"); it != j.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_string()) o.authorizations.push_back(a.get<std::string>());
    }
  }
  return o;
}

// When several challenges carry an error, the last one read is the one kept in a.error.
Authorization readAuthorization(const Json& j) {
  Authorization a;
  a.status = text(j, "status");
  if (auto id = j.find("identifier"); id != j.end() && id->is_object()) a.domain = text(*id, "value");
  if (auto it = j.find("challenges"); it != j.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (!c.is_object()) continue;
      a.challenges.push_back({text(c, "type"), text(c, "url"), text(c, "token"), text(c, "status")});
      if (auto e = c.find("error"); e != c.end() && e->is_object()) a.error = problemText(*e);
    }
  }
  return a;
}

// The wait's error code is captured and ignored, so cancelling the timer just ends the sleep
// early.
awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// How long to wait before the next poll: the authority's Retry-After, else a second, never past
// the deadline.
std::chrono::steady_clock::duration pollDelay(const Protocol::Response& r, Deadline deadline) {
  // Example: "Retry-After: 30" gives 30 s, clamped to 10; with 4 s left before the deadline the
  // delay becomes 4 s. A deadline already passed yields zero.
  auto delay = RetryAfter(r.retry_after, std::chrono::system_clock::now()).value_or(kDefaultPoll);
  delay = std::clamp<std::chrono::seconds>(delay, std::chrono::seconds(0), kMaxPoll);
  return std::min<std::chrono::steady_clock::duration>(
      delay, std::max<std::chrono::steady_clock::duration>(
                 deadline - std::chrono::steady_clock::now(), {}));
}

Error timedOut(std::string_view what) {
  return Error("acme: timed out waiting for " + std::string(what), ErrorKind::kTimeout);
}

}  // namespace

// An all-digit value is taken as delta-seconds; anything else must be an IMF-fixdate that fills
// the whole string exactly.
std::optional<std::chrono::seconds> RetryAfter(std::string_view value,
                                               std::chrono::system_clock::time_point now) {
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // More than nine digits is refused rather than converted, which keeps stol within range.
    if (value.size() > 9) return std::nullopt;
    return std::chrono::seconds(std::stol(std::string(value)));
  }
  struct tm tm{};
  std::string copy(value);
  const char* end = strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  SystemTime at = TimeFromUnix(timegm(&tm));
  // A date already in the past means retry now (0 s) rather than nullopt.
  if (at <= now) return std::chrono::seconds(0);
  return std::chrono::duration_cast<std::chrono::seconds>(at - now);
}

Protocol::Protocol(std::shared_ptr<net::client::Transport> transport, std::string directory_url,
                   Key key)
    : transport_(std::move(transport)), directory_url_(std::move(directory_url)),
      key_(std::move(key)) {
  // The key comes from generatePrivateKey or parsePrivateKey: always ECDSA P-256 or RSA.
  thumbprint_ = JWKThumbprint(key_.get()).value_or("");
  // A key the helpers cannot handle leaves these three members empty instead of failing
  // construction.
  jwk_ = PublicJWK(key_.get()).value_or("");
  alg_ = JWSAlgorithm(key_.get()).value_or("");
}

// Sends one request under the deadline. A timer armed for the deadline cancels the request through
// its CancelSignal and marks timed_out, so a failure caused by the deadline is reported as
// kTimeout.
awaitable<Result<Protocol::Response>> Protocol::send(ClientRequest& request, Deadline deadline) {
  request.cancel = std::make_shared<net::http::CancelSignal>();
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer limit(co_await asio::this_coro::executor, deadline);
  limit.async_wait([timed_out, cancel = request.cancel](boost::system::error_code ec) {
    if (ec) return;
    *timed_out = true;
    cancel->Cancel();
  });
  auto answer = co_await transport_->RoundTrip(request);
  Result<Response> out;
  if (answer) {
    auto& a = **answer;
    Response r;
    r.status = a.status;
    // Missing headers come back as empty strings; post and the callers read an empty location or
    // nonce as absent.
    r.location = std::string(a.headers.Get("Location"));
    r.nonce = std::string(a.headers.Get("Replay-Nonce"));
    r.retry_after = std::string(a.headers.Get("Retry-After"));
    auto body = co_await readAll(*a.body);
    if (body) {
      r.body = std::move(*body);
      out = std::move(r);
    } else {
      out = Fail(body.error());
    }
  } else {
    out = Fail(answer.error());
  }
  // The timer is cancelled before returning; its handler checks ec and does nothing after
  // cancellation.
  limit.cancel();
  if (!out && *timed_out) co_return Fail(timedOut("the authority's answer"));
  // Error answers carry Replay-Nonce as well, so the nonce is stored whatever the status; this is
  // what lets a badNonce retry reuse the rejected answer's fresh nonce.
  if (out && !out->nonce.empty()) nonce_ = out->nonce;
  co_return out;
}

awaitable<Result<void>> Protocol::loadDirectory(Deadline deadline) {
  // The directory is fetched only once per Protocol; later calls return at once.
  if (directory_) co_return Result<void>{};
  ClientRequest request;
  request.url = directory_url_;
  auto r = co_await send(request, deadline);
  if (!r) co_return Fail("acme: fetching directory", r.error());
  if (r->status != 200) co_return Fail("acme: fetching directory", problemError(*r));
  auto j = parseObject(r->body);
  if (!j) co_return Fail(j.error());
  // termsOfService sits under meta and is optional; the three URLs are required.
  Directory d{text(*j, "newNonce"), text(*j, "newAccount"), text(*j, "newOrder"), {}};
  if (auto meta = j->find("meta"); meta != j->end() && meta->is_object()) {
    d.terms_of_service = text(*meta, "termsOfService");
  }
  if (d.new_nonce.empty() || d.new_account.empty() || d.new_order.empty()) {
    co_return Fail("acme: directory lacks newNonce, newAccount or newOrder", ErrorKind::kInvalid);
  }
  directory_ = std::move(d);
  co_return Result<void>{};
}

awaitable<Result<std::string>> Protocol::nonce(Deadline deadline) {
  // std::exchange empties nonce_, so one nonce is never used for two requests.
  if (!nonce_.empty()) co_return std::exchange(nonce_, {});
  ClientRequest request;
  request.method = "HEAD";
  request.url = directory_->new_nonce;
  // HEAD to newNonce is needed only when no earlier answer left a nonce; loadDirectory must
  // already have set directory_, which post guarantees.
  auto r = co_await send(request, deadline);
  if (!r) co_return Fail("acme: fetching nonce", r.error());
  // The HEAD status is not checked; only whether send stored a Replay-Nonce matters.
  if (nonce_.empty()) co_return Fail("acme: the authority sent no nonce", ErrorKind::kInvalid);
  co_return std::exchange(nonce_, {});
}

// with_jwk puts the account's public JWK in the header, as newAccount requires; otherwise the
// header carries kid, the account URL. Register uses the JWK form, so accountURL → Register → post
// never loops.
awaitable<Result<Protocol::Response>> Protocol::post(const std::string& url, std::string payload,
                                                     Deadline deadline, bool with_jwk) {
  auto dir = co_await loadDirectory(deadline);
  if (!dir) co_return Fail(dir.error());
  std::string kid;
  if (!with_jwk) {
    auto account = co_await accountURL(deadline);
    if (!account) co_return Fail(account.error());
    kid = *account;
  }
  for (int attempt = 0;; ++attempt) {
    auto n = co_await nonce(deadline);
    if (!n) co_return Fail(n.error());
    Json header = Json::object();
    header["alg"] = alg_;
    if (with_jwk) {
      // jwk_ is parsed back into JSON so it nests as an object and not a quoted string.
      header["jwk"] = Json::parse(jwk_);
    } else {
      header["kid"] = kid;
    }
    header["nonce"] = *n;
    header["url"] = url;
    auto jws = SignJWS(key_.get(), header.dump(), payload);
    if (!jws) co_return Fail("acme: signing request", jws.error());
    ClientRequest request;
    request.method = "POST";
    request.url = url;
    request.headers.Set("Content-Type", kJoseJSON);
    request.content_length = static_cast<int64_t>(jws->size());
    // get_body makes a new StringBody from its own copy of the JWS, apart from the body moved into
    // request.body below.
    request.get_body = [body = *jws]() -> Result<std::unique_ptr<net::http::Body>> {
      return std::make_unique<net::http::StringBody>(body);
    };
    request.body = std::make_unique<net::http::StringBody>(std::move(*jws));
    auto r = co_await send(request, deadline);
    if (!r) co_return Fail(r.error());
    // After six rejected nonces the badNonce answer falls through to the status check and is
    // returned as its problem error.
    if (isBadNonce(*r) && attempt < kBadNonceRetries) {
      logger::App().Debug().Str("url", url).Msg("ACME nonce rejected, retrying");
      continue;
    }
    // Any status from 400 up becomes the problem document's error, so callers only see answers
    // below 400.
    if (r->status >= 400) co_return Fail(problemError(*r));
    co_return r;
  }
}

awaitable<Result<std::string>> Protocol::TermsOfService(Deadline deadline) {
  auto dir = co_await loadDirectory(deadline);
  if (!dir) co_return Fail(dir.error());
  co_return directory_->terms_of_service;
}

awaitable<Result<Account>> Protocol::Register(const AccountRequest& req, Deadline deadline) {
  auto dir = co_await loadDirectory(deadline);
  if (!dir) co_return Fail(dir.error());
  Json payload = Json::object();
  // A lookup sends onlyReturnExisting alone, without contact or terms agreement.
  if (req.only_existing) {
    payload["onlyReturnExisting"] = true;
  } else {
    payload["contact"] = req.contact;
    payload["termsOfServiceAgreed"] = req.terms_agreed;
  }
  // The EAB inner JWS signs the account's public JWK with the MAC key, its url set to newAccount
  // and its kid set to the authority's key ID.
  if (req.eab) {
    Json header = Json::object();
    header["alg"] = "HS256";
    header["kid"] = req.eab->key_id;
    header["url"] = directory_->new_account;
    payload["externalAccountBinding"] =
        Json::parse(SignJWSHS256(req.eab->mac_key, header.dump(), jwk_));
  }
  auto r = co_await post(directory_->new_account, payload.dump(), deadline, true);
  if (!r) co_return Fail(r.error());
  auto j = parseObject(r->body);
  if (!j) co_return Fail(j.error());
  // The account URL comes from the Location header, never the body, and is cached as the kid of
  // later requests.
  if (r->location.empty()) co_return Fail("acme: account without a URL", ErrorKind::kInvalid);
  account_url_ = r->location;
  co_return Account{r->location, text(*j, "status")};
}

// When no Register call has run, the account is looked up by the key alone; Register caches the
// URL, so the lookup happens at most once per successful result.
awaitable<Result<std::string>> Protocol::accountURL(Deadline deadline) {
  if (!account_url_.empty()) co_return account_url_;
  // A key loaded from the account file: the authority tells its account URL without registering.
  AccountRequest lookup;
  lookup.only_existing = true;
  auto account = co_await Register(lookup, deadline);
  if (!account) co_return Fail("acme: looking up the account", account.error());
  co_return account->url;
}

awaitable<Result<Order>> Protocol::NewOrder(const std::vector<std::string>& domains,
                                            Deadline deadline) {
  auto dir = co_await loadDirectory(deadline);
  if (!dir) co_return Fail(dir.error());
  Json ids = Json::array();
  // Each domain becomes a dns identifier, wildcards included, in the order given.
  for (const auto& d : domains) ids.push_back({{"type", "dns"}, {"value", d}});
  Json payload = {{"identifiers", ids}};
  auto r = co_await post(directory_->new_order, payload.dump(), deadline);
  if (!r) co_return Fail(r.error());
  auto j = parseObject(r->body);
  if (!j) co_return Fail(j.error());
  co_return readOrder(*j, r->location);
}

awaitable<Result<Authorization>> Protocol::GetAuthorization(std::string url, Deadline deadline) {
  // An empty payload makes this a POST-as-GET.
  auto r = co_await post(url, "", deadline);
  if (!r) co_return Fail(r.error());
  auto j = parseObject(r->body);
  if (!j) co_return Fail(j.error());
  co_return readAuthorization(*j);
}

awaitable<Result<void>> Protocol::Accept(const Challenge& challenge, Deadline deadline) {
  // Posting "{}" tells the authority the challenge is ready to be validated.
  auto r = co_await post(challenge.url, "{}", deadline);
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

awaitable<Result<Authorization>> Protocol::WaitAuthorization(std::string url, Deadline deadline) {
  for (;;) {
    auto r = co_await post(url, "", deadline);
    if (!r) co_return Fail(r.error());
    auto j = parseObject(r->body);
    if (!j) co_return Fail(j.error());
    Authorization a = readAuthorization(*j);
    if (a.status == "valid") co_return a;
    // Any status besides valid, pending and processing, such as invalid, deactivated, expired or
    // revoked, ends polling with the stored challenge error.
    if (a.status != "pending" && a.status != "processing") {
      std::string why = a.error.empty() ? "" : ": " + a.error;
      co_return Fail("acme: authorization " + a.status + why, ErrorKind::kInvalid);
    }
    // The deadline is checked after each poll, so at least one request is always made.
    if (std::chrono::steady_clock::now() >= deadline) co_return Fail(timedOut("authorization"));
    co_await sleepFor(pollDelay(*r, deadline));
  }
}

awaitable<Result<Order>> Protocol::WaitOrder(std::string url, Deadline deadline) {
  for (;;) {
    auto r = co_await post(url, "", deadline);
    if (!r) co_return Fail(r.error());
    auto j = parseObject(r->body);
    if (!j) co_return Fail(j.error());
    Order o = readOrder(*j, url);
    if (o.status == "invalid") {
      std::string why;
      if (auto e = j->find("error"); e != j->end() && e->is_object()) why = ": " + problemText(*e);
      co_return Fail("acme: order invalid" + why, ErrorKind::kInvalid);
    }
    // Both ready and valid end polling; Finalize then requires valid.
    if (o.status != "pending" && o.status != "processing") co_return o;
    if (std::chrono::steady_clock::now() >= deadline) co_return Fail(timedOut("order"));
    co_await sleepFor(pollDelay(*r, deadline));
  }
}

awaitable<Result<Order>> Protocol::Finalize(const Order& order, std::string_view csr_der,
                                            Deadline deadline) {
  Json payload = {{"csr", Base64URL(csr_der)}};
  auto r = co_await post(order.finalize, payload.dump(), deadline);
  if (!r) co_return Fail(r.error());
  // The finalize answer is not parsed; the order is polled again at its own URL until it leaves
  // processing.
  auto done = co_await WaitOrder(order.url, deadline);
  if (!done) co_return Fail(done.error());
  if (done->status != "valid" || done->certificate.empty()) {
    co_return Fail("acme: order " + done->status + " without a certificate", ErrorKind::kInvalid);
  }
  co_return done;
}

awaitable<Result<std::string>> Protocol::FetchChain(std::string url, Deadline deadline) {
  auto r = co_await post(url, "", deadline);
  if (!r) co_return Fail(r.error());
  // The body is returned as sent, with no PEM parsing or checking.
  co_return std::move(r->body);
}

}  // namespace quarrow::acme
