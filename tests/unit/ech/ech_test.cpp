/*
 * Tests ECH key import. JSON key files in the configured directory are read in file-name order
 * into the list GetKeys returns, and bad files are skipped with a logged warning. The configs are
 * published as a length-prefixed list, raw and in base64. The fixture sends logger console output
 * to a file so tests can search the log text, and clears the global config afterwards. The last
 * test checks that TLSKeys keeps only key pairs the TLS library accepts.
 */
#include "ech/ech.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/hpke.h>

#include "common/ssl.h"
#include "config/config.h"
#include "ech/key_file.h"
#include "ech/tls_keys.h"
#include "logger/logger.h"

namespace quarrow::ech {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

class ECHImportTest : public ::testing::Test {
 public:
  // Each test gets a fresh directory from mkdtemp. The log file sits beside it, not inside it, so
  // the import's directory listing never sees it.
  void SetUp() override {
    char tmpl[] = "/tmp/quarrow-ech-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_path_ = dir_ + ".log";
    logger::InitLogger(true);
    log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // From here on, console log output goes to this descriptor, which log() reads back.
    logger::detail::SetConsoleOutput(log_fd_);
  }
  void TearDown() override {
    // Logging is pointed back at descriptor 1 before the file is closed, so nothing later writes
    // to a closed descriptor.
    logger::detail::SetConsoleOutput(1);
    ::close(log_fd_);
    fs::remove_all(dir_);
    fs::remove(log_path_);
    // Clears ECHPath so it does not carry over into the next test.
    config::Set({});
  }

  void writeFile(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
  }
  void writeKey(const std::string& name, const std::vector<uint8_t>& config,
                const std::vector<uint8_t>& key) {
    // configId 7 fits in one byte. The key and config are base64-encoded as the import expects.
    writeFile(name, R"({"publicName": "public.example", "configId": 7, "privateKey": ")" +
                        encodeBase64(key) + R"(", "config": ")" + encodeBase64(config) + "\"}");
  }
  // Import reads the path from the global config, so the config must be Set first.
  void importFrom(const std::string& path) {
    config::AppConfig cfg;
    cfg.ECHPath = path;
    config::Set(cfg);
    Import();
  }
  std::string log() {
    std::ifstream in(log_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
  std::string log_path_;
  int log_fd_ = -1;
};

TEST_F(ECHImportTest, ConfigListIsLengthThenConfigsInFileNameOrder) {
  // Written in reverse order: the listing, not the creation order, decides.
  writeKey("b.json", bytes("BBBB"), bytes("key-b"));
  writeKey("a.json", bytes("AAAAAA"), bytes("key-a"));
  writeFile("notes.txt", "not a key file");
  importFrom(dir_);

  auto keys = GetKeys();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].Config, bytes("AAAAAA"));
  EXPECT_EQ((*keys)[0].PrivateKey, bytes("key-a"));
  // Imported keys are marked to be sent as retry configs.
  EXPECT_TRUE((*keys)[0].SendAsRetry);
  EXPECT_EQ((*keys)[1].Config, bytes("BBBB"));

  // A two-byte big-endian total length, 6 + 4 = 10, followed by the configs back to back with no
  // per-config prefix.
  std::vector<uint8_t> expected = {0x00, 10};
  for (char c : std::string("AAAAAABBBB")) expected.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(MarshalConfigList(), expected);
  EXPECT_EQ(MarshalConfigListBase64(), encodeBase64(expected));
  // The 12 bytes encode to 16 characters with no padding. This pins the exact text.
  EXPECT_EQ(MarshalConfigListBase64(), "AApBQUFBQUFCQkJC");
  EXPECT_NE(log().find("Imported ECH keys"), std::string::npos);
}

TEST_F(ECHImportTest, BadFilesAreSkippedWithAWarning) {
  const std::string good_key = encodeBase64(bytes("k"));
  const std::string good_config = encodeBase64(bytes("cfg"));
  struct Case {
    const char* name;
    std::string text;
  };
  // Each file fails a different check. Each must be named in the log and must add exactly one
  // warning.
  const std::vector<Case> bad = {
      {"bad-private-key", R"({"privateKey": "not*base64", "config": ")" + good_config + "\"}"},
      {"unpadded-private-key", R"({"privateKey": "YQ", "config": ")" + good_config + "\"}"},
      {"bad-config", R"({"privateKey": ")" + good_key + R"(", "config": "%%%%"})"},
      {"not-json", "{\"privateKey\": "},
      {"not-an-object", "[1, 2]"},
      {"key-not-a-string", R"({"privateKey": 12, "config": ")" + good_config + "\"}"},
      {"config-id-too-large",
       R"({"configId": 300, "privateKey": ")" + good_key + R"(", "config": ")" + good_config +
           "\"}"},
  };
  for (const Case& c : bad) writeFile(std::string(c.name) + ".json", c.text);
  // Keys match in any letter case.
  writeFile("good.json", R"({"PrivateKey": ")" + good_key + R"(", "CONFIG": ")" + good_config +
                             "\"}");
  importFrom(dir_);

  auto keys = GetKeys();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].Config, bytes("cfg"));
  const std::string text = log();
  for (const Case& c : bad) {
    EXPECT_NE(text.find(std::string(c.name) + ".json"), std::string::npos) << c.name;
  }
  size_t warnings = 0;
  // Counts every occurrence, restarting one character past the previous match.
  for (size_t at = text.find("Failed to load ECH key"); at != std::string::npos;
       at = text.find("Failed to load ECH key", at + 1)) {
    ++warnings;
  }
  // One warning per bad file, and none for good.json.
  EXPECT_EQ(warnings, bad.size());
}

TEST_F(ECHImportTest, NoFilesGiveAnEmptyListAndKeepEarlierKeys) {
  // A directory that does not exist yields an empty list and an empty base64 text.
  importFrom(dir_ + "/missing");
  EXPECT_TRUE(MarshalConfigList().empty());
  EXPECT_EQ(MarshalConfigListBase64(), "");

  writeKey("a.json", bytes("A"), bytes("k"));
  importFrom(dir_);
  ASSERT_EQ(GetKeys()->size(), 1u);
  fs::remove(dir_ + "/a.json");
  // Neither an empty directory nor an unset path replaces what was loaded.
  importFrom(dir_);
  importFrom("");
  EXPECT_EQ(GetKeys()->size(), 1u);
  EXPECT_NE(log().find("ECH path not configured, skipping ECH import"), std::string::npos);
  EXPECT_NE(log().find("No ECH key files found"), std::string::npos);

  // A directory whose every file is bad does replace the list, with nothing.
  writeFile("bad.json", "{");
  importFrom(dir_);
  EXPECT_TRUE(GetKeys()->empty());
  EXPECT_EQ(MarshalConfigListBase64(), "");
}

TEST_F(ECHImportTest, ConfigsBeyondTheListLengthLimitAreSkipped) {
  // The 2-byte prefix states at most 65535 bytes; a key that would overflow it is left out
  // rather than publishing a list whose length wraps around.
  writeKey("a.json", std::vector<uint8_t>(40000, 'a'), bytes("k"));
  // 40000 + 30000 exceeds 65535, so b.json is skipped and named in the log. c.json then fits
  // exactly: 40000 + 25535 = 65535, which the prefix writes as 0xFF 0xFF.
  writeKey("b.json", std::vector<uint8_t>(30000, 'b'), bytes("k"));
  writeKey("c.json", std::vector<uint8_t>(25535, 'c'), bytes("k"));
  importFrom(dir_);
  auto keys = GetKeys();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[1].Config.size(), 25535u);
  std::vector<uint8_t> list = MarshalConfigList();
  ASSERT_EQ(list.size(), 2u + 65535u);
  EXPECT_EQ(list[0], 0xFF);
  EXPECT_EQ(list[1], 0xFF);
  EXPECT_NE(log().find("b.json"), std::string::npos);
}

// A key pair as bssl-tool generate-ech makes one.
ECHKey generatedKey(uint8_t config_id) {
  // A real X25519 HPKE key and an ECHConfig built from it by the TLS library, so TLSKeys is given
  // values the library accepts.
  bssl::ScopedEVP_HPKE_KEY key;
  EXPECT_TRUE(EVP_HPKE_KEY_generate(key.get(), EVP_hpke_x25519_hkdf_sha256()));
  uint8_t* config = nullptr;
  size_t config_len = 0;
  EXPECT_TRUE(SSL_marshal_ech_config(&config, &config_len, config_id, key.get(), "public.test", 0));
  // The config is copied out of the library's buffer before OPENSSL_free. The private key buffer
  // is 32 bytes, the X25519 key length, and is filled below. The last field is SendAsRetry.
  ECHKey out{{config, config + config_len}, std::vector<uint8_t>(32), true};
  OPENSSL_free(config);
  size_t key_len = 0;
  EXPECT_TRUE(EVP_HPKE_KEY_private_key(key.get(), out.PrivateKey.data(), &key_len,
                                       out.PrivateKey.size()));
  return out;
}

// A truncated private key, an unparsable config, and a private key from a different config are
// each dropped. The two good keys keep their input order.
TEST(TLSKeys, KeysTheLibraryRefusesAreLeftOut) {
  ECHKey good1 = generatedKey(1), good2 = generatedKey(2);
  ECHKey short_key = good1;
  short_key.PrivateKey.resize(16);
  ECHKey bad_config = good1;
  bad_config.Config = bytes("not an ECHConfig");
  ECHKey mismatched = good1;  // the private key of another config
  mismatched.PrivateKey = good2.PrivateKey;

  std::vector<net::tls::EchKey> keys =
      TLSKeys({good1, short_key, bad_config, mismatched, good2});
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].config, good1.Config);
  EXPECT_EQ(keys[1].config, good2.Config);
  // The keys that survive must build into the TLS layer's key set.
  EXPECT_TRUE(net::tls::BuildEchKeys(keys));
}

}  // namespace
}  // namespace quarrow::ech
