/*
 * Serves the verification endpoints and decides whether a request must pass a challenge. A client
 * counts as verified either by the verification store or by a valid cookie, which also re-marks
 * it. Unverified clients matched by a verify rule are charged against a per-address burst budget.
 * The outcome is either a challenge page with a 403 or, with the budget spent, a 429 refusal.
 */
#include "config/config.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "net/http/cookie.h"
#include "proxy/client_identity.h"
#include "proxy/phase_hooks.h"
#include "proxy/refusal.h"
#include "proxy/verification_endpoints.h"
#include "proxy/verification_page.h"
#include "ratelimit/ratelimit.h"
#include "rule/evaluate.h"
#include "verification/burst_budget.h"
#include "verification/verification.h"

namespace quarrow::proxy::hooks {
namespace {

// Verified already, or holding a valid cookie (which marks the client verified again).
bool clientVerified(const RequestState& state, std::string_view ua) {
  // Keyed by address and User-Agent, so the same address with another agent is not verified.
  if (verification::IsVerified(state.client_ip, ua)) return true;
  auto cookie = net::http::CookieValue(state.request.headers, verification::kCookieName);
  if (!cookie ||
      !verification::ValidateVerificationCookie(*cookie, state.client_ip, ua)) {
    return false;
  }
  // Marking here lets later requests skip the cookie check.
  verification::MarkVerified(state.client_ip, ua);
  return true;
}

enum class Endpoint { kNone, kInit, kValidate, kCaptcha };

// Init is an exact GET path. Validate and captcha are POST prefixes whose remainder is passed to
// the handler.
Endpoint endpointOf(const net::http::Request& r) {
  const std::string_view path = r.path;
  if (r.method == "GET" && path == kVerificationInitPath) return Endpoint::kInit;
  if (r.method == "POST" && path.starts_with(kVerificationValidatePrefix)) {
    return Endpoint::kValidate;
  }
  if (r.method == "POST" && path.starts_with(kVerificationCaptchaPrefix)) {
    return Endpoint::kCaptcha;
  }
  return Endpoint::kNone;
}

}  // namespace

bool IsVerificationEndpoint(const net::http::Request& request) {
  return endpointOf(request) != Endpoint::kNone;
}

awaitable<PhaseResult> HandleVerificationEndpoints(RequestState& state) {
  const net::http::Request& r = state.request;
  const std::string_view path = r.path;
  const Endpoint endpoint = endpointOf(r);
  if (endpoint == Endpoint::kNone) co_return PhaseResult::kContinue;
  // The handlers read state.client_ip, so it is taken from the connection address before dispatch.
  state.client_ip = extractClientIP(r);
  if (endpoint == Endpoint::kInit) {
    co_await handleVerificationInit(state);
  } else if (endpoint == Endpoint::kValidate) {
    // The handler gets only what follows the prefix: prefix + "abc" yields "abc".
    co_await handlePOWValidation(state, path.substr(kVerificationValidatePrefix.size()));
  } else {
    co_await handleCaptchaValidation(state, path.substr(kVerificationCaptchaPrefix.size()));
  }
  // An endpoint request is always answered here and never reaches the origin.
  co_return PhaseResult::kAnswered;
}

bool VerificationApplies(const RequestState& state) {
  return !state.zone->VerificationRules.empty();
}

awaitable<PhaseResult> VerificationPhase(RequestState& state) {
  // A zone without verification rules skips evaluation altogether.
  if (!VerificationApplies(state)) co_return PhaseResult::kContinue;
  const int decision =
      co_await rule::EvaluateVerificationRulesIndexed(state.zone->VerificationRules, state.context);
  if (decision != rule::kDecisionVerify) co_return PhaseResult::kContinue;
  const std::string_view ua = state.request.headers.Get("User-Agent");
  // A verified client passes even when a rule asks for verification.
  if (clientVerified(state, ua)) co_return PhaseResult::kContinue;

  logger::App()
      .Debug()
      .Str("path", state.request.path)
      .Str("clientIP", state.client_ip)
      .Msg("Verification required");
  // Every challenge decision is counted, including those refused for budget.
  IncChallenge(state.zone_name);
  const config::AppConfig& cfg = config::Get();
  // Charged per normalized address, not per agent. banned and allowed are read separately: a
  // charge can report a ban and still decide whether a page is served.
  const auto charge = verification::Budgets().ConsumeChallenge(
      ratelimit::NormalizeIPParsed(state.context.ParsedIP), cfg.GetVerificationBurstBudget(),
      cfg.GetVerificationBanThreshold());
  if (charge.banned) {
    logger::ErrorLog()
        .Warn()
        .Str("clientIP", state.client_ip)
        .Str("zone", state.zone_name)
        .Str("domain", state.host)
        .Msg("Verification budget exceeded");
    metrics::IncVerificationBans();
  }
  // Within budget the challenge page goes out with a 403. Otherwise a 429 refusal is sent and no
  // page is shown.
  if (charge.allowed) {
    IncHTTPCode(state.zone_name, 403);
    co_await serveVerificationPage(state.writer, state.request.target);
  } else {
    AnswerRefusal(state, 429);
  }
  co_return PhaseResult::kAnswered;
}

}  // namespace quarrow::proxy::hooks
