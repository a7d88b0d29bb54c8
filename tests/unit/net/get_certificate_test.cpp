/*
 * Checks the callback that MakeGetCertificate builds from a challenge lookup and a registry
 * lookup. When the ClientHello offers "acme-tls/1" anywhere in its ALPN list, the challenge lookup
 * is asked first, and a key it returns wins with acme_challenge set. Otherwise, or when that
 * lookup returns null, the registry answers. A name that neither lookup knows fails with "no
 * certificate for" and the name.
 */
#include "net/tls/get_certificate.h"

#include <gtest/gtest.h>

namespace quarrow::net::tls {
namespace {

TEST(GetCertificate, ChallengeFirstForAcmeOffersThenRegistryElseError) {
  auto zone = std::make_shared<CertifiedKey>();
  auto challenge = std::make_shared<CertifiedKey>();
  std::vector<std::string> challenge_asked;
  auto get = MakeGetCertificate(
      [&](std::string_view name) -> std::shared_ptr<const CertifiedKey> {
        challenge_asked.emplace_back(name);
        // Only pending.test has a challenge; zone.test and unknown.test are still asked whenever
        // the offer is made, and they return null.
        return name == "pending.test" ? challenge : nullptr;
      },
      [&](std::string_view name) -> std::shared_ptr<const CertifiedKey> {
        return name == "pending.test" || name == "zone.test" ? zone : nullptr;
      });

  struct Case {
    std::string name;
    std::vector<std::string_view> alpn;
    const CertifiedKey* want;  // null: the handshake fails
    bool acme;
  } cases[] = {
      {"pending.test", {"acme-tls/1"}, challenge.get(), true},
      {"pending.test", {"h2", "acme-tls/1"}, challenge.get(), true},
      {"pending.test", {"h2", "http/1.1"}, zone.get(), false},  // no challenge without the offer
      {"zone.test", {"acme-tls/1"}, zone.get(), false},         // no pending challenge
      {"unknown.test", {"acme-tls/1"}, nullptr, false},
      {"", {}, nullptr, false},
  };
  for (const auto& c : cases) {
    ClientHello hello{c.name, c.alpn};
    auto r = get(hello);
    if (!c.want) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), "no certificate for " + c.name);
      continue;
    }
    // gtest streams the message only when the assertion fails, so r.error() is read only for a
    // failed result.
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->certificate.get(), c.want) << c.name;
    EXPECT_EQ(r->acme_challenge, c.acme) << c.name;
  }
  // The challenge store is asked only when "acme-tls/1" is offered.
  EXPECT_EQ(challenge_asked, (std::vector<std::string>{"pending.test", "pending.test", "zone.test",
                                                       "unknown.test"}));
}

}  // namespace
}  // namespace quarrow::net::tls
