#include "acme/challenges.h"

#include <gtest/gtest.h>
#include <openssl/obj.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "acme/client.h"
#include "acme/keys.h"

namespace quarrow::acme {
namespace {

std::vector<std::string> dnsNames(const STACK_OF(GENERAL_NAME) * names) {
  std::vector<std::string> out;
  for (size_t i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    EXPECT_EQ(n->type, GEN_DNS);
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                     ASN1_STRING_length(n->d.dNSName));
  }
  return out;
}

TEST(TLSALPN01, CertificateCarriesTheDigestInACriticalExtension) {
  const std::string key_auth = KeyAuthorization("tok-123", "thumb");
  EXPECT_EQ(key_auth, "tok-123.thumb");
  auto cert = TLSALPN01Certificate("a.example.test", key_auth);
  ASSERT_TRUE(cert) << cert.error().Text();
  X509* leaf = (*cert)->leaf.get();

  bssl::UniquePtr<ASN1_OBJECT> oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1));
  int at = X509_get_ext_by_OBJ(leaf, oid.get(), -1);
  ASSERT_GE(at, 0);
  X509_EXTENSION* ext = X509_get_ext(leaf, at);
  EXPECT_TRUE(X509_EXTENSION_get_critical(ext));
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
  uint8_t want[2 + SHA256_DIGEST_LENGTH] = {0x04, 0x20};
  SHA256(reinterpret_cast<const uint8_t*>(key_auth.data()), key_auth.size(), want + 2);
  ASSERT_EQ(ASN1_STRING_length(value), static_cast<int>(sizeof want));
  EXPECT_EQ(std::memcmp(ASN1_STRING_get0_data(value), want, sizeof want), 0);

  bssl::UniquePtr<GENERAL_NAMES> names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr)));
  ASSERT_TRUE(names);
  EXPECT_EQ(dnsNames(names.get()), std::vector<std::string>{"a.example.test"});

  // Self-signed by its own key, which the handshake will use.
  bssl::UniquePtr<EVP_PKEY> pub(X509_get_pubkey(leaf));
  EXPECT_EQ(X509_verify(leaf, pub.get()), 1);
  EXPECT_EQ(X509_check_private_key(leaf, (*cert)->key.get()), 1);
}

TEST(ChallengeManager, EntriesComeAndGo) {
  ChallengeManager m;
  m.SetHTTP("t1", "t1.thumb");
  EXPECT_EQ(m.GetHTTP("t1"), "t1.thumb");
  m.RemoveHTTP("t1");
  EXPECT_FALSE(m.GetHTTP("t1"));

  auto cert = TLSALPN01Certificate("b.test", "x.y");
  ASSERT_TRUE(cert);
  m.SetTLSALPN("b.test", *cert);
  EXPECT_EQ(m.GetTLSALPN("b.test"), *cert);
  EXPECT_EQ(m.GetTLSALPN("c.test"), nullptr);
  m.RemoveTLSALPN("b.test");
  EXPECT_EQ(m.GetTLSALPN("b.test"), nullptr);
}

TEST(ChallengeLookups, WithoutAClientACMEIsNotEnabled) {
  auto cert = GetChallengeCertificate("a.test");
  ASSERT_FALSE(cert);
  EXPECT_EQ(cert.error().Text(), "ACME is not enabled");
  EXPECT_FALSE(GetHTTPChallengeResponse("token"));
}

TEST(SelectChallenge, PreferenceThenFirstSupported) {
  std::vector<Challenge> both = {{"dns-01", "u0", "", ""}, {"http-01", "u1", "", ""},
                                 {"tls-alpn-01", "u2", "", ""}};
  std::vector<Challenge> alpn_only = {{"dns-01", "u0", "", ""}, {"tls-alpn-01", "u2", "", ""}};
  std::vector<Challenge> dns_only = {{"dns-01", "u0", "", ""}};
  struct Case {
    const std::vector<Challenge>* offered;
    const char* preferred;
    const char* want;  // url, or "" for none
  } cases[] = {
      {&both, "tls-alpn-01", "u2"},    {&both, "http-01", "u1"},
      {&alpn_only, "http-01", "u2"},   // preference not offered: the first supported
      {&both, "dns-01", "u1"},         // unknown preference: no preference
      {&both, "", "u1"},               {&dns_only, "tls-alpn-01", ""},
  };
  for (const auto& c : cases) {
    const Challenge* got = selectChallenge(*c.offered, c.preferred);
    EXPECT_EQ(got ? got->url : "", c.want) << c.preferred;
  }
}

TEST(CSR, HoldsTheNamesInOrderAndNoSubject) {
  auto key = generatePrivateKey("ecdsa-p256");
  auto der = CreateCSR(key->get(), {"b.test", "www.b.test"});
  ASSERT_TRUE(der) << der.error().Text();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(der->data());
  bssl::UniquePtr<X509_REQ> req(d2i_X509_REQ(nullptr, &p, der->size()));
  ASSERT_TRUE(req);
  EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req.get())), 0);
  bssl::UniquePtr<EVP_PKEY> pub(X509_REQ_get_pubkey(req.get()));
  EXPECT_EQ(X509_REQ_verify(req.get(), pub.get()), 1);
  EXPECT_EQ(EVP_PKEY_cmp(pub.get(), key->get()), 1);
  bssl::UniquePtr<STACK_OF(X509_EXTENSION)> exts(X509_REQ_get_extensions(req.get()));
  ASSERT_TRUE(exts);
  ASSERT_EQ(sk_X509_EXTENSION_num(exts.get()), 1u);
  bssl::UniquePtr<GENERAL_NAMES> names(
      static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(sk_X509_EXTENSION_value(exts.get(), 0))));
  ASSERT_TRUE(names);
  EXPECT_EQ(dnsNames(names.get()), (std::vector<std::string>{"b.test", "www.b.test"}));
}

}  // namespace
}  // namespace quarrow::acme
