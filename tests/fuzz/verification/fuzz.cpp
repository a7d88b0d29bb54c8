// What a visitor sends the verification endpoints: the posted answer body with its browser
// signals, the signed nonce, and the verification cookie.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/http/request.h"
#include "verification/bot_detection.h"
#include "verification/verification.h"

using namespace quarrow;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  verification::SetCookieSecret("fuzz-cookie-secret-0123456789abcdef");
  verification::SetSolverKey("fuzz-solver-key");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const net::http::Request* request = [] {
    auto* r = new net::http::Request;
    r->method = "POST";
    r->target = r->path = "/cdn-bin/validate/x";
    r->headers.Set("User-Agent", "Mozilla/5.0");
    r->headers.Set("Accept-Language", "en");
    r->headers.Set("Accept", "*/*");
    return r;
  }();
  if (auto body = verification::DecodeValidationBody(text)) {
    (void)verification::IsBot(*request, body->Signals);
    (void)verification::VerifyWASMSignature(body->Nonce);
  }
  if (auto signals = verification::DecodeClientSignals(text)) {
    (void)verification::detectPerfectLinearity(signals->MouseTraces);
    (void)verification::detectSuperhumanSpeed(signals->MouseTraces);
  }
  (void)verification::VerifyWASMSignature(text);
  // Nothing but a MAC this node computed may pass: today's is known here, yesterday's only to a
  // cookie of that day, which the fuzzer cannot have.
  if (verification::ValidateVerificationCookie(text, "192.0.2.7", "Mozilla/5.0")) {
    std::string today = verification::GenerateVerificationCookie("192.0.2.7", "Mozilla/5.0");
    std::string_view mac = text.substr(text.find(':') + 1);
    if (mac != std::string_view(today).substr(today.find(':') + 1)) {
      std::fprintf(stderr, "forged cookie accepted\n");
      std::abort();
    }
  }
  return 0;
}
