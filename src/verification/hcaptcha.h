// The captcha provider's site-verify check: is the token the widget gave the visitor genuine?
// The only outbound call of the verification subsystem.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "net/asio.h"
#include "net/client/client.h"

namespace quarrow::verification {

// The whole exchange, connect to last body byte: a hung provider must not hold a visitor's
// request for ever, and a genuine answer takes well under a second.
inline constexpr std::chrono::seconds kHCaptchaTimeout{10};
// A site-verify answer is a few hundred bytes; anything far larger is not one.
inline constexpr size_t kMaxHCaptchaAnswer = 64 * 1024;

struct HCaptchaResult {
  bool Success = false;
  std::vector<std::string> ErrorCodes;  // the provider's "error-codes"
};

struct HCaptchaEndpoint {
  std::string url;
  std::string secret;
  // The client the check goes through; null picks the process's client for the URL's scheme.
  std::shared_ptr<net::client::Transport> transport;
  std::chrono::steady_clock::duration timeout = kHCaptchaTimeout;
};

// Asks the configured provider (`hcaptchaVerifyUrl`, `hcaptchaSecret`). An error when the
// provider could not be asked or did not answer with its JSON, whatever the HTTP status.
awaitable<Result<HCaptchaResult>> VerifyHCaptcha(std::string_view token, std::string_view remoteIP);
awaitable<Result<HCaptchaResult>> VerifyHCaptchaAt(const HCaptchaEndpoint& endpoint,
                                                   std::string_view token,
                                                   std::string_view remoteIP);

// The form body: keys sorted, values form-encoded ("remoteip=...&response=...&secret=...").
std::string hcaptchaForm(std::string_view secret, std::string_view token, std::string_view remoteIP);
// application/x-www-form-urlencoded escaping: space as "+", bytes outside A-Z a-z 0-9 - _ . ~
// as %XX.
std::string formEscape(std::string_view value);

}  // namespace quarrow::verification
