#include "proxy/verification_endpoints.h"

#include <array>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "net/http/form.h"
#include "proxy/client_identity.h"
#include "proxy/edge_headers.h"
#include "proxy/phase_hooks.h"
#include "ratelimit/ratelimit.h"
#include "verification/bot_detection.h"
#include "verification/burst_budget.h"
#include "verification/clock.h"
#include "verification/cookie.h"
#include "verification/hcaptcha.h"
#include "verification/pow.h"
#include "verification/session.h"
#include "verification/verification.h"
#include "zone/records.h"
#include "zone/registry.h"

namespace quarrow::proxy {
namespace {

using verification::ClientSignals;
using verification::SessionPtr;

constexpr std::string_view kInitKeyPrefix = "verification-init:";

constexpr std::string_view kErrInvalidRequest = "invalidRequest";
constexpr std::string_view kErrUnknownSession = "unkownSession";  // spelled so on the wire
constexpr std::string_view kErrRejected = "rejected";
constexpr std::string_view kErrRateLimit = "rateLimit";
constexpr std::string_view kErrOverloaded = "serviceOverloaded";
constexpr std::string_view kErrConnection = "connectionError";

// A failed check: the status and the "error" code of the answer.
struct Refusal {
  int status;
  std::string_view code;
};
using Outcome = std::optional<Refusal>;  // nothing: the check passed

constexpr Refusal kRejected{200, kErrRejected};

// One validation request. An unreadable body fixes status 400 the moment it is found; the later
// checks still run and choose the code, but the status stays.
struct Exchange {
  RequestState& state;
  std::string normalized;  // the client address as every per-client key holds it
  int fixed_status = 0;
};

// What the page posted.
struct Posted {
  std::string nonce;  // "nonce:signature"
  std::string token;  // the captcha widget's token
  ClientSignals signals;
};

// Keys sorted (nlohmann::json is a sorted map), HTML-safe like every JSON answer of the edge.
std::string encodeAnswer(const nlohmann::json& value) {
  return zone::HTMLSafeJSON(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) +
         "\n";
}

std::string errorAnswer(std::string_view code) { return encodeAnswer({{"error", code}}); }

std::string nextAnswer(std::string_view path) { return encodeAnswer({{"next", path}}); }

std::string initAnswer(const verification::Session& s) {
  return encodeAnswer({{"validationType", s.Type},
                       {"sessionId", s.ID},
                       {"siteKey", config::Get().HCaptchaSiteKey},
                       {"challenge", s.Challenge},
                       {"difficulty", s.Difficulty}});
}

std::string signalsText(const ClientSignals& s) {
  nlohmann::ordered_json trace = nlohmann::ordered_json::array();
  for (const auto& p : s.MouseTraces) trace.push_back({{"x", p.X}, {"y", p.Y}, {"t", p.T}});
  nlohmann::ordered_json record = {{"webdriver", s.WebDriver},     {"pluginsLength", s.PluginsLength},
                                   {"userHelper", s.UserHelper},   {"languages", s.Languages},
                                   {"mouseTraces", std::move(trace)}, {"website", s.Website},
                                   {"platform", s.Platform},       {"concurrency", s.Concurrency}};
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

awaitable<void> writeAnswer(net::http::ResponseWriter& w, int status, std::string& body) {
  w.Header().Set(kHeaderContentType, kContentTypeJSON);
  w.WriteHeader(status);
  (void)co_await w.Write(body);
}

awaitable<void> refuse(Exchange& ex, Refusal refusal) {
  std::string body = errorAnswer(refusal.code);
  const int status = ex.fixed_status != 0 ? ex.fixed_status : refusal.status;
  co_await writeAnswer(ex.state.writer, status, body);
}

// The body, whole; nothing when it cannot be read or is too large, empty when there is none.
awaitable<std::optional<std::string>> readBody(net::http::Request& request) {
  std::string out;
  if (!request.body) co_return out;
  std::array<char, 16384> buf;
  for (;;) {
    auto n = co_await request.body->Read(buf);
    if (!n) co_return std::nullopt;
    if (*n == 0) co_return out;
    if (out.size() + *n > kMaxValidationBody) co_return std::nullopt;
    out.append(buf.data(), *n);
  }
}

// Form fields (a urlencoded body, then the query) first; the JSON body only when the form gives
// no nonce (and, `with_token`, no token either). Signals come only from JSON. `body` is nothing
// when it could not be read.
Posted readPosted(Exchange& ex, const std::optional<std::string>& body, bool with_token) {
  const net::http::Request& r = ex.state.request;
  const bool form = body && net::http::IsFormContentType(r.headers.Get(kHeaderContentType));
  auto field = [&](std::string_view name) {
    std::optional<std::string> v;
    if (form) v = net::http::FormValue(*body, name);
    if (!v) v = net::http::FormValue(r.raw_query, name);
    return v.value_or(std::string());
  };
  Posted posted;
  posted.nonce = field("nonce");
  if (with_token) posted.token = field("h-captcha-response");
  if (!posted.nonce.empty() || !posted.token.empty()) return posted;
  // A form body has been read as the form: nothing of it is left to read as JSON.
  std::optional<verification::ValidationBody> decoded;
  if (body && !form) {
    if (auto read = verification::DecodeValidationBody(*body)) decoded = std::move(*read);
  }
  if (!decoded) {
    ex.fixed_status = 400;
    return posted;
  }
  posted.nonce = std::move(decoded->Nonce);
  if (with_token) posted.token = std::move(decoded->HCaptchaToken);
  posted.signals = std::move(decoded->Signals);
  return posted;
}

// The query's "path", stored as it is; "/" when absent or empty.
std::string returnPath(std::string_view raw_query) {
  std::string path = net::http::FormValue(raw_query, "path").value_or(std::string());
  if (path.empty()) path.push_back('/');
  return path;
}

// Steps shared by both endpoints: an ID, a live session of the endpoint's type.
Outcome findSession(std::string_view id, std::string_view type, SessionPtr& session) {
  if (id.empty()) return Refusal{400, kErrInvalidRequest};
  session = verification::GetSession(id);
  if (!session) return Refusal{400, kErrUnknownSession};
  if (session->Type != type) return Refusal{400, kErrInvalidRequest};
  return std::nullopt;
}

Outcome checkAge(const verification::Session& s, std::chrono::seconds minimum,
                 std::string_view message) {
  const auto age = verification::Now() - s.CreatedAt;
  if (age >= minimum) return std::nullopt;
  logger::App().Debug().Str("sessionID", s.ID).Dur("duration", age).Msg(message);
  return kRejected;
}

Outcome checkHeadersAndSignals(const Exchange& ex, const Posted& posted,
                               std::string_view headers_message, std::string_view bot_message) {
  const net::http::Request& r = ex.state.request;
  if (auto [ok, reason] = verification::ValidateHeaders(r); !ok) {
    logger::App().Debug().Str("clientIP", ex.normalized).Str("reason", reason).Msg(headers_message);
    return kRejected;
  }
  if (auto [bot, reason] = verification::IsBot(r, posted.signals); bot) {
    logger::App()
        .Debug()
        .Str("clientIP", ex.normalized)
        .Str("signals", signalsText(posted.signals))
        .Str("reason", reason)
        .Msg(bot_message);
    return kRejected;
  }
  return std::nullopt;
}

Outcome checkSameClient(const Exchange& ex, const verification::Session& s,
                        std::string_view message) {
  if (ex.normalized == s.NormalizedIP) return std::nullopt;
  logger::App().Debug().Str("sessionIP", s.NormalizedIP).Str("clientIP", ex.normalized).Msg(message);
  return Refusal{403, kErrRejected};
}

// The signed nonce, bare when the signature holds.
std::optional<std::string> checkSignature(const Exchange& ex, const verification::Session& s,
                                          const Posted& posted, std::string_view message) {
  auto nonce = verification::VerifyWASMSignature(posted.nonce);
  if (!nonce) {
    logger::App()
        .Debug()
        .Str("clientIP", ex.normalized)
        .Str("sessionID", s.ID)
        .Str("receivedNonce", posted.nonce)
        .Msg(message);
  }
  return nonce;
}

bool solves(const verification::Session& s, const std::string& nonce) {
  return verification::VerifyPOWChallenge(s.Challenge, nonce, s.Difficulty);
}

// Validate endpoint, steps after the body: headers, signals, address, signature, work.
Outcome checkPOWAnswer(const Exchange& ex, const verification::Session& s, const Posted& posted) {
  if (auto r = checkHeadersAndSignals(ex, posted, "Header integrity check failed (POW)",
                                      "Bot detected via signals (POW)")) {
    return r;
  }
  if (auto r = checkSameClient(ex, s, "IP mismatch during POW validation")) return r;
  auto nonce = checkSignature(ex, s, posted, "Invalid WASM signature");
  if (!nonce) return kRejected;
  if (!solves(s, *nonce)) {
    logger::App()
        .Debug()
        .Str("clientIP", ex.normalized)
        .Str("sessionID", s.ID)
        .Str("realNonce", *nonce)
        .Msg("POW verification failed (hash check)");
    return kRejected;
  }
  return std::nullopt;
}

// Captcha endpoint, steps before the provider: the signed work first, then the token, headers,
// signals and address.
Outcome checkCaptchaAnswer(const Exchange& ex, const verification::Session& s,
                           const Posted& posted) {
  auto nonce = checkSignature(ex, s, posted, "Invalid WASM signature (Captcha pre-check)");
  if (!nonce) return kRejected;
  if (!solves(s, *nonce)) {
    logger::App().Debug().Str("sessionID", s.ID).Msg(
        "POW verification failed (Captcha pre-check hash)");
    return kRejected;
  }
  if (posted.token.empty()) return Refusal{400, kErrInvalidRequest};
  if (auto r = checkHeadersAndSignals(ex, posted, "Header integrity check failed (Captcha)",
                                      "Bot detected via signals (Captcha)")) {
    return r;
  }
  return checkSameClient(ex, s, "IP mismatch during captcha validation");
}

// The cookie, the counts and the session's end; the answer names where the visitor wanted to go.
awaitable<void> succeed(Exchange& ex, const verification::Session& s, std::string_view message) {
  RequestState& state = ex.state;
  const std::string host = extractHost(state.request.host);
  const zone::ZonePtr exact = zone::registry().GetZoneExact(host);
  hooks::IncSuccess(exact ? std::string_view(exact->Zone) : std::string_view());
  const std::string value =
      verification::MarkVerified(state.client_ip, state.request.headers.Get("User-Agent"));
  verification::setVerificationCookie(state.writer.Header(), host, value);
  verification::IncrementSuccessfulValidations();
  metrics::SetVerificationWindowCount(verification::SuccessWindowCount());
  verification::Budgets().ResetOnSuccess(ex.normalized);
  verification::Sessions().Delete(s.ID);
  logger::App().Debug().Str("clientIP", state.client_ip).Str("sessionID", s.ID).Msg(message);
  std::string body = nextAnswer(s.OriginalPath);
  const int status = ex.fixed_status != 0 ? ex.fixed_status : 200;
  co_await writeAnswer(state.writer, status, body);
}

}  // namespace

awaitable<void> handleVerificationInit(RequestState& state) {
  const std::string normalized = ratelimit::NormalizeIP(state.client_ip);
  const std::string key = std::string(kInitKeyPrefix) + normalized;
  ratelimit::Limiter* limiter = ratelimit::GetLimiter();
  if (limiter != nullptr && !ratelimit::Check(*limiter, key, kVerificationInitLimit)) {
    logger::App()
        .Debug()
        .Str("clientIP", state.client_ip)
        .Str("initRateLimitKey", key)
        .Msg("Verification init rate limited");
    std::string body = errorAnswer(kErrRateLimit);
    co_await writeAnswer(state.writer, 429, body);
    co_return;
  }
  const SessionPtr session =
      verification::CreateSession(normalized, returnPath(state.request.raw_query));
  if (!session) {
    logger::App().Warn().Str("clientIP", state.client_ip).Msg("Session limit reached, shedding load");
    std::string body = errorAnswer(kErrOverloaded);
    co_await writeAnswer(state.writer, 503, body);
    co_return;
  }
  std::string body = initAnswer(*session);
  co_await writeAnswer(state.writer, 200, body);
}

awaitable<void> handlePOWValidation(RequestState& state, std::string_view sessionID) {
  Exchange ex{state, ratelimit::NormalizeIP(state.client_ip)};
  // Read whatever the answer: a client still sending when the answer goes out may take the
  // refused upload for a failed exchange.
  const std::optional<std::string> body = co_await readBody(state.request);
  SessionPtr session;
  Outcome outcome = findSession(sessionID, verification::kChallengeSimple, session);
  if (!outcome) {
    outcome = checkAge(*session, kMinSimpleSolveTime, "POW verification too fast");
  }
  if (outcome) {
    co_await refuse(ex, *outcome);
    co_return;
  }
  const Posted posted = readPosted(ex, body, /*with_token=*/false);
  outcome = checkPOWAnswer(ex, *session, posted);
  if (outcome) {
    co_await refuse(ex, *outcome);
    co_return;
  }
  co_await succeed(ex, *session, "POW verification successful");
}

awaitable<void> handleCaptchaValidation(RequestState& state, std::string_view sessionID) {
  Exchange ex{state, ratelimit::NormalizeIP(state.client_ip)};
  // Read whatever the answer: a client still sending when the answer goes out may take the
  // refused upload for a failed exchange.
  const std::optional<std::string> body = co_await readBody(state.request);
  SessionPtr session;
  Outcome outcome = findSession(sessionID, verification::kChallengeCaptcha, session);
  if (!outcome) {
    outcome = checkAge(*session, kMinCaptchaSolveTime, "Captcha verification too fast");
  }
  if (outcome) {
    co_await refuse(ex, *outcome);
    co_return;
  }
  const Posted posted = readPosted(ex, body, /*with_token=*/true);
  outcome = checkCaptchaAnswer(ex, *session, posted);
  if (outcome) {
    co_await refuse(ex, *outcome);
    co_return;
  }
  const std::string token = posted.token;
  const std::string remote = state.client_ip;
  auto verdict = co_await verification::VerifyHCaptcha(token, remote);
  if (!verdict) {
    logger::App().Error().Err(verdict.error()).Msg("hCaptcha verification error");
    co_await refuse(ex, Refusal{500, kErrConnection});
    co_return;
  }
  if (!verdict->Success) {
    logger::App()
        .Debug()
        .Str("clientIP", ex.normalized)
        .Strs("errorCodes", verdict->ErrorCodes)
        .Msg("hCaptcha verification failed");
    co_await refuse(ex, kRejected);
    co_return;
  }
  co_await succeed(ex, *session, "Captcha verification successful");
}

}  // namespace quarrow::proxy
