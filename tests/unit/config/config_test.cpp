#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "config/ready.h"
#include "config/read.h"

namespace quarrow::config {
namespace {

using namespace std::chrono_literals;

AppConfig MustDecode(const std::string& yaml) {
  auto config = Decode(yaml);
  EXPECT_TRUE(config.has_value()) << config.error().error.Text();
  if (!config) return {};
  config->Compute();
  return *config;
}

TEST(AppConfigDefaults, EmptyRecord) {
  AppConfig c = MustDecode("");
  EXPECT_EQ(c.GetReadHeaderTimeout(), 10s);
  EXPECT_EQ(c.GetReadTimeout(), 60s);
  EXPECT_EQ(c.GetWriteTimeout(), 60s);
  EXPECT_EQ(c.GetIdleTimeout(), 120s);
  EXPECT_EQ(c.GetUpstreamTimeout(), 60s);
  EXPECT_EQ(c.GetConnectTimeout(), 5s);
  EXPECT_EQ(c.GetStreamActivityTimeout(), 60s);
  EXPECT_EQ(c.GetDirectoryURL(), kDefaultDirectoryURL);
  EXPECT_EQ(c.GetRenewBeforeDays(), 3);
  EXPECT_EQ(c.GetKeyType(), "ecdsa-p256");
  EXPECT_EQ(c.GetPreferredChallenge(), "tls-alpn-01");
  EXPECT_EQ(c.GetACMECABundle(), kDefaultUpstreamCABundle);
  EXPECT_EQ(c.GetPublicResolver(), kDefaultPublicResolver);
  EXPECT_EQ(c.GetScanInterval(), 3600s);
  EXPECT_EQ(c.GetCacheShardSize(), 10485760);
  EXPECT_TRUE(c.GetRevalidateEnabled());
  EXPECT_EQ(c.GetRevalidateWarmWindow(), 1800s);
  EXPECT_EQ(c.GetRevalidateTTLThreshold(), 10);
  EXPECT_EQ(c.GetRevalidateMinTTL(), 600s);
  EXPECT_EQ(c.GetRevalidateConcurrency(), 10);
  EXPECT_TRUE(c.GetRevalidatePromoteToFull());
  EXPECT_EQ(c.GetRevalidateMaxPromoteSize(), 524288000);
  EXPECT_EQ(c.GetVerificationBurstBudget(), 100);
  EXPECT_EQ(c.GetVerificationBanThreshold(), 150);
  EXPECT_EQ(c.GetVerificationCooldownTTL(), 600s);
  // An uncomputed record still reports the default shard size.
  EXPECT_EQ(AppConfig{}.GetCacheShardSize(), 10485760);
}

TEST(AppConfigDefaults, InvalidValuesFallBack) {
  AppConfig c = MustDecode(R"(
timeouts: {readHeader: 0s, read: -5s, write: "10", idle: bogus, upstream: 1500ms, connect: 2s}
acme: {renewBeforeDays: -1, keyType: rsa-2048, preferredChallenge: http-01, directoryURL: "https://ca.test/dir",
       caBundle: /ca.pem, publicResolver: "192.0.2.53:53", scanInterval: 0s}
revalidateConcurrency: 0
revalidateMaxPromoteSize: lots
verificationBurstBudget: -3
verificationBanThreshold: 7
verificationCooldownTTL: 1m
)");
  EXPECT_EQ(c.GetReadHeaderTimeout(), 10s);
  EXPECT_EQ(c.GetReadTimeout(), 60s);
  EXPECT_EQ(c.GetWriteTimeout(), 60s);  // a number without a unit is no duration
  EXPECT_EQ(c.GetIdleTimeout(), 120s);
  EXPECT_EQ(c.GetUpstreamTimeout(), 1500ms);
  EXPECT_EQ(c.GetConnectTimeout(), 2s);
  EXPECT_EQ(c.GetRenewBeforeDays(), 3);
  EXPECT_EQ(c.GetKeyType(), "rsa-2048");
  EXPECT_EQ(c.GetPreferredChallenge(), "http-01");
  EXPECT_EQ(c.GetDirectoryURL(), "https://ca.test/dir");
  EXPECT_EQ(c.GetACMECABundle(), "/ca.pem");
  EXPECT_EQ(c.GetPublicResolver(), "192.0.2.53:53");
  EXPECT_EQ(c.GetScanInterval(), 3600s);
  EXPECT_EQ(c.GetRevalidateConcurrency(), 10);
  EXPECT_EQ(c.GetRevalidateMaxPromoteSize(), 524288000);
  EXPECT_EQ(c.GetVerificationBurstBudget(), 100);
  EXPECT_EQ(c.GetVerificationBanThreshold(), 7);
  EXPECT_EQ(c.GetVerificationCooldownTTL(), 60s);
}

TEST(AppConfigDefaults, RevalidateTTLThresholdRange) {
  struct Case {
    int64_t value, want;
  } cases[] = {{0, 10}, {100, 10}, {-5, 10}, {1, 1}, {99, 99}, {50, 50}};
  for (auto c : cases) {
    AppConfig config;
    config.RevalidateTTLThreshold = c.value;
    EXPECT_EQ(config.GetRevalidateTTLThreshold(), c.want) << c.value;
  }
}

TEST(AppConfigDefaults, ShardAndPromoteSizes) {
  struct Case {
    const char* text;
    int64_t shard;
  } cases[] = {{"4 MB", 4194304}, {"4MB", 4194304}, {"4mb", 4194304},   {"4194304", 4194304},
               {"0", 10485760},   {"-1", 10485760}, {"4 TB", 10485760}, {"", 10485760}};
  for (auto c : cases) {
    AppConfig config;
    config.CacheShardSize = c.text;
    config.Compute();
    EXPECT_EQ(config.GetCacheShardSize(), c.shard) << c.text;
  }
  AppConfig config;
  config.RevalidateMaxPromoteSize = "1 GB";
  EXPECT_EQ(config.GetRevalidateMaxPromoteSize(), 1073741824);
  config.RevalidateMaxPromoteSize = "0";
  EXPECT_EQ(config.GetRevalidateMaxPromoteSize(), 524288000);
}

TEST(Decode, KeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
  AppConfig c = MustDecode(R"(
HTTPPORT: "80"
httpsport: "443"
ZonePath: /zones/
Timeouts:
  READHEADER: 3s
  StreamActivity: 7s
LOGGING: {AccessLog: /var/log/a.log, errorlog: /var/log/e.log}
Acme:
  ENABLED: true
  acceptTos: true
  RenewBeforeDays: 14
  eab: {KEYID: kid, HmacKey: secret}
  somethingNew: 1
challengeSolverKey: abc
notASetting: {nested: [1, 2]}
)");
  EXPECT_EQ(c.HttpPort, "80");
  EXPECT_EQ(c.HttpsPort, "443");
  EXPECT_EQ(c.ZonePath, "/zones/");
  EXPECT_EQ(c.GetReadHeaderTimeout(), 3s);
  EXPECT_EQ(c.GetStreamActivityTimeout(), 7s);
  EXPECT_EQ(c.Logging.AccessLog, "/var/log/a.log");
  EXPECT_EQ(c.Logging.ErrorLog, "/var/log/e.log");
  EXPECT_TRUE(c.ACME.Enabled);
  EXPECT_TRUE(c.ACME.AcceptTOS);
  EXPECT_EQ(c.GetRenewBeforeDays(), 14);
  EXPECT_EQ(c.ACME.EAB.KeyID, "kid");
  EXPECT_EQ(c.ACME.EAB.HMACKey, "secret");
  EXPECT_EQ(c.ChallengeSolverKey, "abc");
}

TEST(Decode, NumbersAsTextAndListsFromText) {
  AppConfig c = MustDecode(R"(
httpPort: 8080
httpsPort: 0x20FB
apiToken: 1.5
serverName: 00123
cacheShardSize: 4194304
metricsAllowIPs: "127.0.0.1,10.0.0.0/8"
apiAllowIPs: [192.0.2.1, 198.51.100.0/24]
acme:
  publicIPs: 203.0.113.5
)");
  EXPECT_EQ(c.HttpPort, "8080");
  EXPECT_EQ(c.HttpsPort, "8443");
  EXPECT_EQ(c.APIToken, "1.5");
  EXPECT_EQ(c.ServerName, "123");
  EXPECT_EQ(c.GetCacheShardSize(), 4194304);
  EXPECT_EQ(c.MetricsAllowIPs, (std::vector<std::string>{"127.0.0.1", "10.0.0.0/8"}));
  EXPECT_EQ(c.APIAllowIPs, (std::vector<std::string>{"192.0.2.1", "198.51.100.0/24"}));
  EXPECT_EQ(c.ACME.PublicIPs, (std::vector<std::string>{"203.0.113.5"}));
  // Quoted text stays as written.
  EXPECT_EQ(MustDecode("serverName: \"00123\"").ServerName, "00123");
  EXPECT_TRUE(MustDecode("metricsAllowIPs: \"\"").MetricsAllowIPs.empty());
}

TEST(Decode, OptionalBooleans) {
  EXPECT_FALSE(MustDecode("").RevalidateEnabled.has_value());
  AppConfig off = MustDecode("revalidateEnabled: false\nrevalidatePromoteToFull: false");
  ASSERT_TRUE(off.RevalidateEnabled.has_value());
  EXPECT_FALSE(off.GetRevalidateEnabled());
  EXPECT_FALSE(off.GetRevalidatePromoteToFull());
  EXPECT_TRUE(MustDecode("revalidateEnabled: true").GetRevalidateEnabled());
  EXPECT_FALSE(MustDecode("revalidateEnabled:").RevalidateEnabled.has_value());
}

TEST(Decode, ValuesThatDoNotFitTheirField) {
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"revalidateConcurrency: true", "'revalidateConcurrency' expected an integer, got \"true\""},
      {"acme: {renewBeforeDays: \"14\"}", "'acme.renewBeforeDays' expected an integer, got \"14\""},
      {"revalidateTTLThreshold: 1.5", "'revalidateTTLThreshold' expected an integer, got \"1.5\""},
      {"acme: {enabled: yes}", "'acme.enabled' expected a boolean, got \"yes\""},
      {"revalidateEnabled: 1", "'revalidateEnabled' expected a boolean, got \"1\""},
      {"httpPort: [80, 81]", "'httpPort' expected text, got a list"},
      {"timeouts: 10s", "'timeouts' expected a map, got \"10s\""},
      {"httpsPort: true\nacme: {acceptTOS: maybe}",
       "'httpsPort' expected text, got \"true\"; 'acme.acceptTOS' expected a boolean, got "
       "\"maybe\""},
  };
  for (const Case& c : cases) {
    auto got = Decode(c.yaml);
    ASSERT_FALSE(got.has_value()) << c.yaml;
    EXPECT_EQ(got.error().stage, LoadError::Stage::kDecode) << c.yaml;
    EXPECT_EQ(got.error().error.Text(), c.error);
  }
}

TEST(Decode, UnreadableDocuments) {
  for (const char* yaml : {"httpPort: [unclosed", "just some text", "- a\n- b"}) {
    auto got = Decode(yaml);
    ASSERT_FALSE(got.has_value()) << yaml;
    EXPECT_EQ(got.error().stage, LoadError::Stage::kRead) << yaml;
  }
}

class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quarrow-config-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void WriteFile(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
  }
  std::string dir_;
};

TEST_F(ConfigFiles, FileNameIsPlainConcatenation) {
  // A directory text without a trailing "/" runs on into the file name.
  WriteFile("confconfig.yaml", "httpPort: 81\ncacheShardSize: 1KB");
  auto config = LoadFile(dir_ + "/conf" + "config.yaml");
  ASSERT_TRUE(config.has_value()) << config.error().error.Text();
  EXPECT_EQ(config->HttpPort, "81");
  EXPECT_EQ(config->computedShardSize, 1024);  // LoadFile computes

  auto missing = LoadFile(dir_ + "/config.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().stage, LoadError::Stage::kRead);
  EXPECT_EQ(missing.error().error.Text(),
            "open " + dir_ + "/config.yaml: No such file or directory");
}

TEST(Ready, SetOnceNeverCleared) {
  EXPECT_FALSE(IsReady());
  SetReady();
  EXPECT_TRUE(IsReady());
}

}  // namespace
}  // namespace quarrow::config
