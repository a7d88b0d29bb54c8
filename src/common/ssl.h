// The one way into the TLS library. We build on BoringSSL only; OpenSSL 3 headers are on the
// machine too, and picking them up by accident must fail the build.
#pragma once

#include <openssl/base.h>
#ifndef OPENSSL_IS_BORINGSSL
#error "quarrow builds with BoringSSL only (headers in /usr/include/android)"
#endif

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pool.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

namespace quarrow {
// The text of the oldest queued BoringSSL error, or `fallback` when the queue is empty; clears it.
inline std::string SslErrorText(const char* fallback = "TLS error") {
  uint32_t code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}
}  // namespace quarrow
