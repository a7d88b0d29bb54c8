/*
 * Supplies the encoding and key operations of the ACME client: base64 and base64url, PEM wrapping
 * and parsing, private key generation and serialization, JWK and thumbprint building, and JWS
 * signing. Keys are P-256 EC or RSA, and the key functions branch on the EVP key type. SignJWS
 * base64url-encodes header and payload, signs the SHA-256 of "protected.payload" and packs the
 * three parts into a flattened JSON object, the layout SignJWSHS256 also builds with an HMAC.
 */
#include "acme/keys.h"

#include <openssl/bn.h>
#include <openssl/bytestring.h>
#include <openssl/ec.h>
#include <openssl/ec_key.h>
#include <openssl/ecdsa.h>
#include <openssl/hmac.h>
#include <openssl/nid.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <array>

namespace quarrow::acme {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes at a time into a 24-bit value and emits four 6-bit indices; a tail of one or
// two bytes yields two or three characters, plus "==" or "=" when padding. Example: 5 bytes give 4
// characters for the first three and 3 for the last two, 7 in all, or 8 with one "=".
std::string encodeBase64(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  // Reserves the padded length, which also covers the unpadded output.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
  out.push_back(alphabet[(v >> 18) & 63]);
  out.push_back(alphabet[(v >> 12) & 63]);
  if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

// With width 0 the minimal big-endian length is used; a nonzero width left-pads with zeros, as the
// fixed-size JWS fields need.
std::string bignumBytes(const BIGNUM* n, size_t width = 0) {
  std::string out(width == 0 ? BN_num_bytes(n) : width, '\0');
  BN_bn2bin_padded(reinterpret_cast<uint8_t*>(out.data()), out.size(), n);
  return out;
}

std::string sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
         reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

// Returns an empty string when CBB_finish fails; otherwise it copies and frees the buffer
// CBB_finish allocated.
std::string cbbText(CBB* cbb) {
  uint8_t* der = nullptr;
  size_t len = 0;
  if (!CBB_finish(cbb, &der, &len)) return {};
  std::string out(reinterpret_cast<char*>(der), len);
  OPENSSL_free(der);
  return out;
}

struct PEMBlockView {
  std::string type;
  std::string der;
};

// The first "-----BEGIN T-----" ... "-----END T-----" block of the text, base64 decoded.
Result<PEMBlockView> firstPEMBlock(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  size_t start = pem.find(kBegin);
  while (start != std::string_view::npos) {
    size_t type_end = pem.find(kDashes, start + kBegin.size());
    if (type_end == std::string_view::npos) break;
    // The label runs from after "-----BEGIN " to the next "-----", so "-----BEGIN EC PRIVATE
    // KEY-----" gives "EC PRIVATE KEY".
    std::string type(pem.substr(start + kBegin.size(), type_end - start - kBegin.size()));
    std::string end_line = "-----END " + type + "-----";
    size_t body = type_end + kDashes.size();
    size_t end = pem.find(end_line, body);
    if (end != std::string_view::npos) {
      std::string text;
      // Spaces, tabs and line breaks are dropped before strict padded standard base64 decoding.
      for (char c : pem.substr(body, end - body)) {
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') text.push_back(c);
      }
      if (auto der = DecodeBase64(text, false, true)) return PEMBlockView{type, std::move(*der)};
    }
    // A block without its END line or with bad base64 is skipped, and the search resumes after its
    // header.
    start = pem.find(kBegin, body);
  }
  return Fail("failed to decode PEM block", ErrorKind::kInvalid);
}

Result<Key> wrapEC(EC_KEY* ec) {
  if (ec == nullptr) return Fail(SslErrorText("x509: failed to parse EC private key"), ErrorKind::kInvalid);
  Key key(EVP_PKEY_new());
  // The EVP key takes ownership of `ec`, so callers pass a released pointer.
  EVP_PKEY_assign_EC_KEY(key.get(), ec);
  return key;
}

Result<Key> wrapRSA(RSA* rsa) {
  if (rsa == nullptr) return Fail(SslErrorText("x509: failed to parse RSA private key"), ErrorKind::kInvalid);
  Key key(EVP_PKEY_new());
  EVP_PKEY_assign_RSA(key.get(), rsa);
  return key;
}

Result<std::string> signECDSA(const EVP_PKEY* key, std::string_view digest) {
  const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(key);
  bssl::UniquePtr<ECDSA_SIG> sig(
      ECDSA_do_sign(reinterpret_cast<const uint8_t*>(digest.data()), digest.size(), ec));
  if (!sig) return Fail(SslErrorText("ECDSA signature failed"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s are borrowed from sig and are not freed separately.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  // JWS wants the fixed-width r || s, not the DER structure.
  return bignumBytes(r, 32) + bignumBytes(s, 32);
}

Result<std::string> signRSA(const EVP_PKEY* key, std::string_view digest) {
  RSA* rsa = EVP_PKEY_get0_RSA(key);
  // RSA_sign receives the SHA-256 digest with its NID and writes a PKCS#1 v1.5 signature of at
  // most RSA_size bytes; len gives the actual size.
  std::string out(RSA_size(rsa), '\0');
  unsigned len = 0;
  if (!RSA_sign(NID_sha256, reinterpret_cast<const uint8_t*>(digest.data()), digest.size(),
                reinterpret_cast<uint8_t*>(out.data()), &len, rsa)) {
    return Fail(SslErrorText("RSA signature failed"));
  }
  out.resize(len);
  return out;
}

std::string jwsJSON(std::string_view protected64, std::string_view payload64,
                    std::string_view signature) {
  std::string out = "{\"protected\":\"";
  out.append(protected64).append("\",\"payload\":\"").append(payload64);
  // Only the signature is encoded here; the protected header and payload arrive already base64url
  // encoded.
  out.append("\",\"signature\":\"").append(Base64URL(signature)).append("\"}");
  return out;
}

}  // namespace

std::string Base64URL(std::string_view data) { return encodeBase64(data, kURLAlphabet, false); }

// Builds a reverse table for the chosen alphabet, with -1 for every other byte, then gathers 6
// bits per character and emits a byte whenever 8 have collected.
Result<std::string> DecodeBase64(std::string_view text, bool url_safe, bool padded) {
  std::string_view alphabet = url_safe ? kURLAlphabet : kStdAlphabet;
  std::array<int, 256> value;
  value.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) value[static_cast<unsigned char>(alphabet[i])] = i;
  size_t pad = 0;
  if (padded) {
    // Padded input must be a multiple of 4 long; up to two trailing "=" are stripped. Example:
    // "QQ==" leaves 2 characters and pad 2.
    if (text.size() % 4 != 0) return Fail("illegal base64 data: length", ErrorKind::kInvalid);
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  }
  // A lone trailing character carries only 6 bits, never a whole byte, so lengths of the form 4n+1
  // are refused.
  if (text.size() % 4 == 1) return Fail("illegal base64 data: length", ErrorKind::kInvalid);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = value[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      return Fail("illegal base64 data at input byte " + std::to_string(i), ErrorKind::kInvalid);
    }
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // The padding must match the data left: 2 characters need 2 "=", 3 need 1, a multiple of 4 needs
  // none. In the example, (4 - 2) % 4 = 2 matches.
  if (padded && pad != (4 - text.size() % 4) % 4) {
    return Fail("illegal base64 data: padding", ErrorKind::kInvalid);
  }
  return out;
}

std::string PEMBlock(std::string_view type, std::string_view der) {
  std::string body = encodeBase64(der, kStdAlphabet, true);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  // Body lines are 64 characters, each ending with a newline.
  for (size_t i = 0; i < body.size(); i += 64) out.append(body.substr(i, 64)).push_back('\n');
  out.append("-----END ").append(type).append("-----\n");
  return out;
}

Result<Key> generatePrivateKey(std::string_view key_type) {
  // Only these two exact strings choose RSA, with public exponent 65537; any other value falls
  // through to a P-256 key.
  if (key_type == "rsa-2048" || key_type == "rsa-4096") {
    bssl::UniquePtr<RSA> rsa(RSA_new());
    bssl::UniquePtr<BIGNUM> e(BN_new());
    BN_set_word(e.get(), RSA_F4);
    int bits = key_type == "rsa-2048" ? 2048 : 4096;
    if (!RSA_generate_key_ex(rsa.get(), bits, e.get(), nullptr)) {
      return Fail(SslErrorText("RSA key generation failed"));
    }
    return wrapRSA(rsa.release());
  }
  bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  if (!ec || !EC_KEY_generate_key(ec.get())) {
    return Fail(SslErrorText("ECDSA key generation failed"));
  }
  return wrapEC(ec.release());
}

Result<std::string> encodePrivateKey(const EVP_PKEY* key) {
  bssl::ScopedCBB cbb;
  CBB_init(cbb.get(), 256);
  // A null key counts as unsupported instead of reaching EVP_PKEY_id.
  switch (key == nullptr ? EVP_PKEY_NONE : EVP_PKEY_id(key)) {
    case EVP_PKEY_EC:
      // A marshalling failure breaks out to the generic encoding error. The labels written here
      // are the ones parsePrivateKey accepts.
      if (!EC_KEY_marshal_private_key(cbb.get(), EVP_PKEY_get0_EC_KEY(key), 0)) break;
      return PEMBlock("EC PRIVATE KEY", cbbText(cbb.get()));
    case EVP_PKEY_RSA:
      if (!RSA_marshal_private_key(cbb.get(), EVP_PKEY_get0_RSA(key))) break;
      return PEMBlock("RSA PRIVATE KEY", cbbText(cbb.get()));
    default:
      return Fail("unsupported key type", ErrorKind::kInvalid);
  }
  return Fail(SslErrorText("encoding private key failed"));
}

Result<Key> parsePrivateKey(std::string_view pem) {
  auto block = firstPEMBlock(pem);
  if (!block) return Fail(block.error());
  CBS cbs;
  CBS_init(&cbs, reinterpret_cast<const uint8_t*>(block->der.data()), block->der.size());
  // The PEM label picks the parser: "EC PRIVATE KEY" and "RSA PRIVATE KEY" hold bare keys,
  // "PRIVATE KEY" holds PKCS#8.
  if (block->type == "EC PRIVATE KEY") return wrapEC(EC_KEY_parse_private_key(&cbs, nullptr));
  if (block->type == "RSA PRIVATE KEY") return wrapRSA(RSA_parse_private_key(&cbs));
  if (block->type != "PRIVATE KEY") {
    return Fail("unsupported key type: " + block->type, ErrorKind::kInvalid);
  }
  Key key(EVP_parse_private_key(&cbs));
  if (!key) return Fail(SslErrorText("x509: failed to parse PKCS#8 private key"), ErrorKind::kInvalid);
  int id = EVP_PKEY_id(key.get());
  // PKCS#8 can carry other algorithms; only EC and RSA are kept, the two types the signing code
  // handles.
  if (id != EVP_PKEY_EC && id != EVP_PKEY_RSA) {
    return Fail("unknown private key type in PKCS#8", ErrorKind::kInvalid);
  }
  return key;
}

std::optional<int64_t> NotAfter(const X509* cert) {
  if (cert == nullptr) return std::nullopt;
  // Seconds since the Unix epoch, from the day and second difference to time 0. Example: 1 day and
  // 3600 seconds give 90000.
  bssl::UniquePtr<ASN1_TIME> epoch(ASN1_TIME_set(nullptr, 0));
  int days = 0, secs = 0;
  if (!epoch || !ASN1_TIME_diff(&days, &secs, epoch.get(), X509_get0_notAfter(cert))) {
    return std::nullopt;
  }
  return int64_t{days} * 86400 + secs;
}

Result<std::string> decodeEABKey(std::string_view text) {
  // Tries unpadded base64url, then padded base64url, then padded standard base64; when all fail,
  // the last attempt's error is returned.
  if (auto raw = DecodeBase64(text, true, false)) return raw;
  if (auto padded = DecodeBase64(text, true, true)) return padded;
  return DecodeBase64(text, false, true);
}

Result<std::string> PublicJWK(const EVP_PKEY* key) {
  int id = key == nullptr ? EVP_PKEY_NONE : EVP_PKEY_id(key);
  if (id == EVP_PKEY_EC) {
    const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(key);
    // An uncompressed P-256 point is 65 bytes: a one-byte prefix, then the 32-byte x and y
    // coordinates cut out below.
    std::array<uint8_t, 65> point{};
    // Keys on other curves, or points that do not encode to exactly 65 bytes, are refused.
    if (EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)) != NID_X9_62_prime256v1 ||
        EC_POINT_point2oct(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec),
                           POINT_CONVERSION_UNCOMPRESSED, point.data(), point.size(),
                           nullptr) != point.size()) {
      return Fail("unsupported EC key: P-256 only", ErrorKind::kInvalid);
    }
    std::string_view bytes(reinterpret_cast<const char*>(point.data()), point.size());
    // Members are in lexicographic order with no whitespace, the canonical form hashed for a JWK
    // thumbprint.
    return "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"" + Base64URL(bytes.substr(1, 32)) +
           "\",\"y\":\"" + Base64URL(bytes.substr(33, 32)) + "\"}";
  }
  if (id == EVP_PKEY_RSA) {
    const RSA* rsa = EVP_PKEY_get0_RSA(key);
    return "{\"e\":\"" + Base64URL(bignumBytes(RSA_get0_e(rsa))) + "\",\"kty\":\"RSA\",\"n\":\"" +
           Base64URL(bignumBytes(RSA_get0_n(rsa))) + "\"}";
  }
  return Fail("unsupported key type", ErrorKind::kInvalid);
}

Result<std::string> JWKThumbprint(const EVP_PKEY* key) {
  auto jwk = PublicJWK(key);
  if (!jwk) return Fail(jwk.error());
  // Base64url of the SHA-256 of the canonical JWK; this is the thumbprint joined to tokens in key
  // authorizations.
  return Base64URL(sha256(*jwk));
}

Result<std::string> JWSAlgorithm(const EVP_PKEY* key) {
  int id = key == nullptr ? EVP_PKEY_NONE : EVP_PKEY_id(key);
  if (id == EVP_PKEY_EC) return std::string("ES256");
  if (id == EVP_PKEY_RSA) return std::string("RS256");
  return Fail("unsupported key type", ErrorKind::kInvalid);
}

Result<std::string> SignJWS(const EVP_PKEY* key, std::string_view header,
                            std::string_view payload) {
  std::string protected64 = Base64URL(header);
  std::string payload64 = Base64URL(payload);
  std::string digest = sha256(protected64 + "." + payload64);
  // Any key that is not EC goes to the RSA signer.
  auto sig = EVP_PKEY_id(key) == EVP_PKEY_EC ? signECDSA(key, digest) : signRSA(key, digest);
  if (!sig) return Fail(sig.error());
  return jwsJSON(protected64, payload64, *sig);
}

std::string SignJWSHS256(std::string_view mac_key, std::string_view header,
                         std::string_view payload) {
  // Same flattened layout as SignJWS, but the signature is an HMAC-SHA256 under mac_key over
  // "protected.payload".
  std::string protected64 = Base64URL(header);
  std::string payload64 = Base64URL(payload);
  std::string input = protected64 + "." + payload64;
  std::string mac(SHA256_DIGEST_LENGTH, '\0');
  unsigned len = 0;
  HMAC(EVP_sha256(), mac_key.data(), mac_key.size(), reinterpret_cast<const uint8_t*>(input.data()),
       input.size(), reinterpret_cast<uint8_t*>(mac.data()), &len);
  mac.resize(len);
  return jwsJSON(protected64, payload64, mac);
}

}  // namespace quarrow::acme
