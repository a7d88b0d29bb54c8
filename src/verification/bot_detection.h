// The judgements made on a posted challenge answer: header integrity, the browser signals the
// page collected (with two tests on the mouse trace), and the check that the nonce was signed by
// the page's own solver. Pure functions apart from the solver key installed at start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "net/http/request.h"

namespace quarrow::verification {

struct MouseTracePoint {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t T = 0;
};

struct ClientSignals {
  bool WebDriver = false;
  int64_t PluginsLength = 0;
  std::string UserHelper;
  std::vector<std::string> Languages;
  std::vector<MouseTracePoint> MouseTraces;
  std::string Website;  // the page's honeypot field: a person leaves it empty
  std::string Platform;
  int64_t Concurrency = 0;
};

// What the page posts to the validation endpoints. Unknown keys are ignored, keys match without
// regard to case, absent or null values stay zero; integers must be JSON integers and every value
// of the right JSON type, else the whole body is unreadable.
struct ValidationBody {
  std::string Nonce;          // "nonce"
  std::string HCaptchaToken;  // "h-captcha-response"
  ClientSignals Signals;      // "signals"
};
Result<ValidationBody> DecodeValidationBody(std::string_view json);
// The "signals" object alone, by the same rules.
Result<ClientSignals> DecodeClientSignals(std::string_view json);

// (ok, reason): "missing_user_agent", "missing_accept_language" or "missing_accept".
std::pair<bool, std::string_view> ValidateHeaders(const net::http::Request& request);
// (bot, reason): the first of ten tests that fires, in a fixed order.
std::pair<bool, std::string_view> IsBot(const net::http::Request& request,
                                        const ClientSignals& signals);
// Over the last ten points: nearly every step parallel to the first.
bool detectPerfectLinearity(const std::vector<MouseTracePoint>& points);
// Some step faster than 20 units per time unit, or over 100 units in no time.
bool detectSuperhumanSpeed(const std::vector<MouseTracePoint>& points);

// "nonce:signature" with the signature the lower-case hex HMAC-SHA256 of the nonce under the
// solver key; the bare nonce when it matches.
std::optional<std::string> VerifyWASMSignature(std::string_view signedNonce);
// Installs the solver key (the text of `challengeSolverKey`) at start, before requests.
void SetSolverKey(std::string key);
// The installed key; the challenge page hands it to its solver (it is no secret from browsers).
const std::string& SolverKey();

}  // namespace quarrow::verification
