#include <functional>

#include "net/tls/certified_key.h"

#include <gtest/gtest.h>

#include "unit/zone/test_certs.h"

namespace quarrow::net::tls {
namespace {

using testing::KeyForm;
using testing::MakeCert;

TEST(CertifiedKeyTest, ParsesEveryKeyFormAndTheWholeChain) {
  for (KeyForm form : {KeyForm::kPkcs8, KeyForm::kSec1, KeyForm::kPkcs1}) {
    auto c = MakeCert("example.com", form, /*chain_extra=*/2);
    auto parsed = ParseCertifiedKey(c.cert_pem, c.key_pem);
    ASSERT_TRUE(parsed) << static_cast<int>(form) << ": " << parsed.error().Text();
    EXPECT_EQ((*parsed)->chain.size(), 3u);
    ASSERT_NE((*parsed)->leaf, nullptr);
    ASSERT_NE((*parsed)->key, nullptr);
    EXPECT_TRUE(X509_check_private_key((*parsed)->leaf.get(), (*parsed)->key.get()));
  }
}

TEST(CertifiedKeyTest, RefusesKeyOfAnotherCertificate) {
  auto a = MakeCert("a.example");
  auto b = MakeCert("b.example");
  auto parsed = ParseCertifiedKey(a.cert_pem, b.key_pem);
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().Text().find("does not match"), std::string::npos);
}

TEST(CertifiedKeyTest, RefusesMalformedInput) {
  auto a = MakeCert("a.example");
  struct Case {
    const char* what;
    std::string cert;
    std::string key;
  } cases[] = {
      {"empty chain", "", a.key_pem},
      {"no certificate block", a.key_pem, a.key_pem},
      {"empty key", a.cert_pem, ""},
      {"garbage key", a.cert_pem,
       "-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n"},
      {"truncated certificate", a.cert_pem.substr(0, a.cert_pem.size() / 2), a.key_pem},
  };
  for (const auto& c : cases) {
    auto parsed = ParseCertifiedKey(c.cert, c.key);
    EXPECT_FALSE(parsed) << c.what;
    if (!parsed) {
      EXPECT_FALSE(parsed.error().Text().empty()) << c.what;
    }
  }
  // Nothing left queued for the next user of the TLS library.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace quarrow::net::tls
