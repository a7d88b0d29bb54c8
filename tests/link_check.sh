#!/usr/bin/env bash
# Fails when the binary would load OpenSSL 3 or GnuTLS next to (or instead of) BoringSSL.
set -euo pipefail
bin=$1
libs=$(ldd "$bin")
if grep -E 'libssl\.so\.3|libcrypto\.so\.3|gnutls' <<<"$libs"; then
  echo "FAIL: $bin links a TLS library other than BoringSSL" >&2
  exit 1
fi
# Whatever TLS library is loaded must come from BoringSSL's directory.
if grep -E 'lib(ssl|crypto)\.so' <<<"$libs" | grep -v '/android/'; then
  echo "FAIL: $bin loads libssl/libcrypto from outside BoringSSL's directory" >&2
  exit 1
fi
echo "ok: only BoringSSL"
