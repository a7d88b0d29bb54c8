// The three endpoints the challenge page talks to, answered on every host before any zone lookup:
// GET "/cdn-bin/init" opens a session, POST "/cdn-bin/validate/<id>" takes a proof-of-work
// answer, POST "/cdn-bin/captcha/<id>" a proof-of-work answer with a captcha token. A success
// sets the "vfc" cookie and answers where the visitor wanted to go.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "net/asio.h"
#include "proxy/request_state.h"

namespace quarrow::proxy {

inline constexpr std::string_view kVerificationInitPath = "/cdn-bin/init";
inline constexpr std::string_view kVerificationValidatePrefix = "/cdn-bin/validate/";
inline constexpr std::string_view kVerificationCaptchaPrefix = "/cdn-bin/captcha/";

inline constexpr std::string_view kContentTypeJSON = "application/json; charset=utf-8";
// Init calls per normalised client and clock minute.
inline constexpr int64_t kVerificationInitLimit = 5;
// A person cannot have solved the page faster than this after the init call.
inline constexpr std::chrono::seconds kMinSimpleSolveTime{4};
inline constexpr std::chrono::seconds kMinCaptchaSolveTime{6};
// A posted answer is a nonce, a token and a mouse trace: a few kilobytes. Larger bodies are not
// read whole and count as unreadable.
inline constexpr size_t kMaxValidationBody = 1 << 20;

// Each writes the whole answer. `state.client_ip` must be set.
awaitable<void> handleVerificationInit(RequestState& state);
awaitable<void> handlePOWValidation(RequestState& state, std::string_view sessionID);
awaitable<void> handleCaptchaValidation(RequestState& state, std::string_view sessionID);

}  // namespace quarrow::proxy
