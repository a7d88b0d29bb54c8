/*
 * Posts the visitor's captcha token, remote address and secret as a urlencoded form to the
 * provider's site-verify URL, reads at most 64 KiB of answer and decodes its JSON into a success
 * flag and error codes. VerifyHCaptchaAt builds the request, picks a transport and arms a timer
 * that fires the request's cancel signal. exchange then does the round trip, readAll drains the
 * body and decodeAnswer checks the field types. VerifyHCaptcha only fills the endpoint from the
 * process config.
 */
#include "verification/hcaptcha.h"

#include <array>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "net/client/url.h"
#include "net/http/string_body.h"
#include "upstream/do_request.h"

namespace quarrow::verification {
namespace {

using net::client::ClientRequest;

// An unparsable URL gives null, which VerifyHCaptchaAt reports as an error; "http" uses the plain
// client, and every other scheme uses the verifying TCP client.
std::shared_ptr<net::client::Transport> processTransport(std::string_view url) {
  auto parsed = net::client::ParseUrl(url);
  if (!parsed) return nullptr;
  const upstream::UpstreamClients& clients = upstream::upstreamClients();
  return parsed->scheme == "http" ? clients.plain : clients.tcp_verifying;
}

// Reads in 4 KiB pieces until a zero-byte read ends the body; the size check runs before
// appending, so the text never grows past kMaxHCaptchaAnswer.
awaitable<Result<std::string>> readAll(net::http::Body& body) {
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    auto n = co_await body.Read(buf);
    if (!n) co_return Fail("reading hCaptcha answer", n.error());
    if (*n == 0) co_return out;
    if (out.size() + *n > kMaxHCaptchaAnswer) {
      co_return Fail("hCaptcha answer too large", ErrorKind::kInvalid);
    }
    out.append(buf.data(), *n);
  }
}

bool keyIs(std::string_view key, std::string_view name) { return net::http::EqualFold(key, name); }

Result<HCaptchaResult> decodeAnswer(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // A JSON null is accepted as an answer with every field at its default, so Success stays false;
  // arrays, strings and numbers are refused.
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) {
    return Fail("decoding hCaptcha answer: not a JSON object", ErrorKind::kInvalid);
  }
  HCaptchaResult out;
  if (doc.is_null()) return out;
  auto wrong = [](std::string_view key) {
    return Fail("decoding hCaptcha answer: wrong type of \"" + std::string(key) + "\"",
                ErrorKind::kInvalid);
  };
  for (const auto& [key, value] : doc.items()) {
    // Null fields count as absent; key names match without regard to case, and unknown keys are
    // ignored.
    if (value.is_null()) continue;
    if (keyIs(key, "success")) {
      if (!value.is_boolean()) return wrong(key);
      out.Success = value.get<bool>();
    } else if (keyIs(key, "error-codes")) {
      if (!value.is_array()) return wrong(key);
      // Cleared so that a repeated error-codes key leaves only its last list; null entries become
      // empty strings.
      out.ErrorCodes.clear();
      for (const auto& code : value) {
        if (!code.is_string() && !code.is_null()) return wrong(key);
        out.ErrorCodes.push_back(code.is_string() ? code.get<std::string>() : std::string());
      }
    } else if (keyIs(key, "challenge_ts") || keyIs(key, "hostname")) {
      // challenge_ts and hostname are only type-checked; their values are not kept.
      if (!value.is_string()) return wrong(key);
    }
  }
  return out;
}

awaitable<Result<HCaptchaResult>> exchange(net::client::Transport& transport,
                                           ClientRequest& request) {
  auto response = co_await transport.RoundTrip(request);
  if (!response) co_return Fail("hCaptcha request failed", response.error());
  // The HTTP status is never looked at: any body that decodes counts as an answer.
  auto body = co_await readAll(*(*response)->body);
  if (!body) co_return Fail(body.error());
  co_return decodeAnswer(*body);
}

}  // namespace

std::string formEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Unsigned, so bytes above 0x7F index kHex by their true value; for example "a b&" becomes
  // "a+b%26".
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string hcaptchaForm(std::string_view secret, std::string_view token,
                         std::string_view remoteIP) {
  // Keys in alphabetical order; only the values are escaped, since the key names are plain.
  return "remoteip=" + formEscape(remoteIP) + "&response=" + formEscape(token) +
         "&secret=" + formEscape(secret);
}

awaitable<Result<HCaptchaResult>> VerifyHCaptchaAt(const HCaptchaEndpoint& endpoint,
                                                   std::string_view token,
                                                   std::string_view remoteIP) {
  std::shared_ptr<net::client::Transport> transport =
      endpoint.transport ? endpoint.transport : processTransport(endpoint.url);
  if (!transport) co_return Fail("hCaptcha request failed: no client for " + endpoint.url);
  ClientRequest request;
  request.method = "POST";
  request.url = endpoint.url;
  request.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  std::string form = hcaptchaForm(endpoint.secret, token, remoteIP);
  request.content_length = static_cast<int64_t>(form.size());
  // The lambda holds its own copy of the form, taken before form is moved into request.body, so
  // the transport can make a fresh body from it.
  request.get_body = [form]() -> Result<std::unique_ptr<net::http::Body>> {
    return std::make_unique<net::http::StringBody>(form);
  };
  request.body = std::make_unique<net::http::StringBody>(std::move(form));
  request.cancel = std::make_shared<net::http::CancelSignal>();

  // The time limit cancels the exchange wherever it stands: dialing, waiting, reading the body.
  // Shared with the timer's handler, which may run after this frame is gone.
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer limit(co_await asio::this_coro::executor, endpoint.timeout);
  limit.async_wait([timed_out, cancel = request.cancel](boost::system::error_code ec) {
    // An error code means the timer was cancelled once the exchange finished, so nothing is marked
    // or cancelled.
    if (ec) return;
    *timed_out = true;
    cancel->Cancel();
  });
  auto result = co_await exchange(*transport, request);
  limit.cancel();
  // A timeout overrides whatever the exchange returned, so the caller sees kTimeout rather than
  // the cancelled exchange's own error.
  if (*timed_out) {
    co_return Fail(Error("hCaptcha request failed: no answer within the time limit",
                         ErrorKind::kTimeout));
  }
  co_return result;
}

awaitable<Result<HCaptchaResult>> VerifyHCaptcha(std::string_view token,
                                                 std::string_view remoteIP) {
  const config::AppConfig& cfg = config::Get();
  HCaptchaEndpoint endpoint;
  endpoint.url = cfg.GetHCaptchaVerifyURL();
  endpoint.secret = cfg.HCaptchaSecret;
  co_return co_await VerifyHCaptchaAt(endpoint, token, remoteIP);
}

}  // namespace quarrow::verification
