#include "acme/keys.h"

#include <gtest/gtest.h>
#include <openssl/bytestring.h>
#include <openssl/curve25519.h>
#include <openssl/ec_key.h>
#include <openssl/ecdsa.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

namespace quarrow::acme {
namespace {

using Json = nlohmann::json;

std::string decode64url(const std::string& s) {
  auto out = DecodeBase64(s, true, false);
  EXPECT_TRUE(out) << s;
  return out.value_or("");
}

std::string sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
         reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

// Verifies a flattened JWS the way an authority does, with the public key only.
bool verifyJWS(const EVP_PKEY* key, const Json& jws) {
  std::string input = jws["protected"].get<std::string>() + "." + jws["payload"].get<std::string>();
  std::string digest = sha256(input);
  std::string sig = decode64url(jws["signature"]);
  auto d = reinterpret_cast<const uint8_t*>(digest.data());
  if (EVP_PKEY_id(key) == EVP_PKEY_EC) {
    if (sig.size() != 64) return false;
    bssl::UniquePtr<ECDSA_SIG> s(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const uint8_t*>(sig.data()), 32, nullptr);
    BIGNUM* ss = BN_bin2bn(reinterpret_cast<const uint8_t*>(sig.data()) + 32, 32, nullptr);
    ECDSA_SIG_set0(s.get(), r, ss);
    return ECDSA_do_verify(d, digest.size(), s.get(), EVP_PKEY_get0_EC_KEY(key)) == 1;
  }
  return RSA_verify(NID_sha256, d, digest.size(), reinterpret_cast<const uint8_t*>(sig.data()),
                    sig.size(), EVP_PKEY_get0_RSA(key)) == 1;
}

TEST(JWS, SignaturesVerifyWithThePublicKey) {
  for (const char* type : {"ecdsa-p256", "rsa-2048"}) {
    SCOPED_TRACE(type);
    auto key = generatePrivateKey(type);
    ASSERT_TRUE(key);
    auto alg = JWSAlgorithm(key->get());
    ASSERT_TRUE(alg);
    std::string header = R"({"alg":")" + *alg + R"(","kid":"https://ca/acct/1","nonce":"n1","url":"https://ca/order"})";
    auto signed_text = SignJWS(key->get(), header, R"({"identifiers":[]})");
    ASSERT_TRUE(signed_text);
    Json jws = Json::parse(*signed_text);
    EXPECT_EQ(decode64url(jws["protected"]), header);
    EXPECT_EQ(decode64url(jws["payload"]), R"({"identifiers":[]})");
    EXPECT_TRUE(verifyJWS(key->get(), jws));

    // A changed payload no longer verifies: the signature covers header and payload.
    jws["payload"] = Base64URL(R"({"identifiers":[1]})");
    EXPECT_FALSE(verifyJWS(key->get(), jws));
  }
  auto ec = generatePrivateKey("ecdsa-p256");
  EXPECT_EQ(*JWSAlgorithm(ec->get()), "ES256");
}

TEST(JWS, PostAsGetHasAnEmptyPayload) {
  auto key = generatePrivateKey("ecdsa-p256");
  Json jws = Json::parse(*SignJWS(key->get(), R"({"alg":"ES256"})", ""));
  EXPECT_EQ(jws["payload"], "");
  EXPECT_TRUE(verifyJWS(key->get(), jws));
}

TEST(JWS, HS256MatchesAnIndependentHMAC) {
  std::string mac_key = "\x01\x02secret\xff";
  std::string header = R"({"alg":"HS256","kid":"kid-1","url":"https://ca/new-acct"})";
  Json jws = Json::parse(SignJWSHS256(mac_key, header, R"({"kty":"EC"})"));
  std::string input = jws["protected"].get<std::string>() + "." + jws["payload"].get<std::string>();
  uint8_t want[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), mac_key.data(), mac_key.size(), reinterpret_cast<const uint8_t*>(input.data()),
       input.size(), want, &len);
  EXPECT_EQ(decode64url(jws["signature"]), std::string(reinterpret_cast<char*>(want), len));
}

TEST(JWK, ThumbprintOfAKnownKey) {
  // RFC 7638, section 3.1: the RSA key and its thumbprint.
  const char* n =
      "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECP"
      "ebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY"
      "368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0f"
      "M4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw";
  auto nb = DecodeBase64(n, true, false);
  auto eb = DecodeBase64("AQAB", true, false);
  ASSERT_TRUE(nb && eb);
  bssl::UniquePtr<RSA> rsa(RSA_new());
  RSA_set0_key(rsa.get(), BN_bin2bn(reinterpret_cast<const uint8_t*>(nb->data()), nb->size(), nullptr),
               BN_bin2bn(reinterpret_cast<const uint8_t*>(eb->data()), eb->size(), nullptr), nullptr);
  bssl::UniquePtr<EVP_PKEY> key(EVP_PKEY_new());
  EVP_PKEY_set1_RSA(key.get(), rsa.get());
  EXPECT_EQ(*JWKThumbprint(key.get()), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

std::string pkcs8(const EVP_PKEY* key) {
  bssl::ScopedCBB cbb;
  CBB_init(cbb.get(), 256);
  EXPECT_TRUE(EVP_marshal_private_key(cbb.get(), key));
  return PEMBlock("PRIVATE KEY", std::string_view(reinterpret_cast<const char*>(CBB_data(cbb.get())),
                                                  CBB_len(cbb.get())));
}

TEST(PrivateKeys, TheThreePEMFormsParseToTheSameKey) {
  for (const char* type : {"ecdsa-p256", "rsa-2048"}) {
    SCOPED_TRACE(type);
    auto key = generatePrivateKey(type);
    ASSERT_TRUE(key);
    auto native = encodePrivateKey(key->get());
    ASSERT_TRUE(native);
    EXPECT_NE(native->find(EVP_PKEY_id(key->get()) == EVP_PKEY_EC ? "-----BEGIN EC PRIVATE KEY-----"
                                                                   : "-----BEGIN RSA PRIVATE KEY-----"),
              std::string::npos);
    for (const std::string& pem : {*native, pkcs8(key->get())}) {
      auto parsed = parsePrivateKey("leading text\n" + pem);
      ASSERT_TRUE(parsed) << parsed.error().Text();
      EXPECT_EQ(EVP_PKEY_cmp(parsed->get(), key->get()), 1);
      EXPECT_EQ(*encodePrivateKey(parsed->get()), *native);
    }
  }
}

TEST(PrivateKeys, RefusalsNameTheReason) {
  uint8_t pub[32], priv[64];
  ED25519_keypair(pub, priv);
  bssl::UniquePtr<EVP_PKEY> ed(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, priv, 32));
  ASSERT_TRUE(ed);
  struct Case {
    std::string pem, want;
  } cases[] = {
      {pkcs8(ed.get()), "unknown private key type in PKCS#8"},
      {"no pem here", "failed to decode PEM block"},
      {PEMBlock("CERTIFICATE", "xyz"), "unsupported key type: CERTIFICATE"},
  };
  for (const auto& c : cases) {
    auto parsed = parsePrivateKey(c.pem);
    ASSERT_FALSE(parsed) << c.want;
    EXPECT_EQ(parsed.error().Text(), c.want);
  }
  EXPECT_FALSE(parsePrivateKey(PEMBlock("EC PRIVATE KEY", "garbage")));
  EXPECT_EQ(encodePrivateKey(ed.get()).error().Text(), "unsupported key type");
}

TEST(PrivateKeys, KeyTypeChoosesTheAlgorithm) {
  struct Case {
    const char* type;
    int id;
    unsigned bits;
  } cases[] = {
      {"rsa-2048", EVP_PKEY_RSA, 2048}, {"ecdsa-p256", EVP_PKEY_EC, 256},
      {"rsa-1024", EVP_PKEY_EC, 256},   {"", EVP_PKEY_EC, 256},
  };
  for (const auto& c : cases) {
    auto key = generatePrivateKey(c.type);
    ASSERT_TRUE(key) << c.type;
    EXPECT_EQ(EVP_PKEY_id(key->get()), c.id) << c.type;
    EXPECT_EQ(EVP_PKEY_bits(key->get()), c.bits) << c.type;
  }
}

TEST(EABKey, ThreeEncodingsAreAccepted) {
  const std::string bytes = "\xfb\xff\xbf\x01";  // encodes with "+" and "/" in standard base64
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"-_-_AQ", true},    // URL-safe, no padding
      {"-_-_AQ==", true},  // URL-safe, padded
      {"+/+/AQ==", true},  // standard alphabet
      {"+/+/AQ", false},   // standard without padding
      {"!!!!", false},
  };
  for (const auto& c : cases) {
    auto decoded = decodeEABKey(c.text);
    EXPECT_EQ(decoded.has_value(), c.ok) << c.text;
    if (decoded && c.ok) {
      EXPECT_EQ(*decoded, bytes) << c.text;
    }
  }
  // The form an authority hands out: 64 URL-safe characters, 48 bytes.
  auto pebble = decodeEABKey("zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W");
  ASSERT_TRUE(pebble);
  EXPECT_EQ(pebble->size(), 48u);
}

}  // namespace
}  // namespace quarrow::acme
