/*
 * Loads ECH key files from the configured directory into one immutable list and serialises that
 * list. The list is held by a shared_ptr that is swapped under g_keys_mu. Import reads each JSON
 * file through loadKeyFile, which checks the fields and base64-decodes the config and private key.
 * It keeps the keys whose configs still fit the 2-byte list length and publishes them with
 * setKeys. GetKeys hands out the current snapshot under a shared lock. MarshalConfigList and its
 * base64 form build the length-prefixed list from one such snapshot.
 */
#include "ech/ech.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/ssl.h"
#include "config/config.h"
#include "ech/key_file.h"
#include "logger/logger.h"
#include "zone/import.h"

namespace quarrow::ech {
namespace {

using Json = nlohmann::json;

// The 2-byte length prefix of an ECHConfigList caps the configs it can carry.
constexpr size_t kMaxConfigListBytes = 0xFFFF;

std::shared_mutex g_keys_mu;
// Starts as an empty list, so GetKeys never returns null even before Import runs.
std::shared_ptr<const KeyList> g_keys = std::make_shared<const KeyList>();

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // The four-iterator form of std::equal also requires equal lengths, so a prefix does not match.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Keys match without regard to letter case; the last matching key wins.
const Json* member(const Json& object, std::string_view key) {
  const Json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalsIgnoreCase(it.key(), key)) found = &it.value();
  }
  return found;
}

// An absent or null member counts as empty text rather than an error; any other non-string type is
// an error.
Result<std::string> stringMember(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Fail("\"" + std::string(key) + "\" is not a string", ErrorKind::kInvalid);
  return v->get<std::string>();
}

// The id is only validated, never stored. Negative numbers and fractions are not unsigned JSON
// numbers, so they fail like values above 255.
Result<void> checkConfigId(const Json& object) {
  const Json* v = member(object, "configId");
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_unsigned() && v->get<uint64_t>() <= 255) return {};
  return Fail("\"configId\" is not an integer from 0 to 255", ErrorKind::kInvalid);
}

Result<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": " + std::strerror(errno), ErrorKind::kIo);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Fail("read " + path, ErrorKind::kIo);
  return std::move(text).str();
}

void setKeys(KeyList keys) {
  // The new list is built before the lock is taken, so the write lock covers only the pointer
  // swap. The old list is freed when the last reader drops its snapshot.
  auto next = std::make_shared<const KeyList>(std::move(keys));
  std::unique_lock lock(g_keys_mu);
  g_keys = std::move(next);
}

}  // namespace

Result<std::vector<uint8_t>> decodeBase64(std::string_view text) {
  size_t max_len = 0;
  // The output buffer gets the maximum size the input length allows. A length that cannot be
  // padded base64 is refused here, before any decoding.
  if (!EVP_DecodedLength(&max_len, text.size())) {
    return Fail("illegal base64 data: length " + std::to_string(text.size()), ErrorKind::kInvalid);
  }
  std::vector<uint8_t> out(max_len);
  size_t len = 0;
  if (!EVP_DecodeBase64(out.data(), &len, out.size(), reinterpret_cast<const uint8_t*>(text.data()),
                        text.size())) {
    // Clears the TLS library's error queue so this failure is not reported later by an unrelated
    // call.
    ERR_clear_error();
    return Fail("illegal base64 data", ErrorKind::kInvalid);
  }
  // The maximum length assumed no padding; the real length is known only after decoding.
  out.resize(len);
  return out;
}

std::string encodeBase64(const std::vector<uint8_t>& bytes) {
  size_t len = 0;
  if (bytes.empty() || !EVP_EncodedLength(&len, bytes.size())) return {};
  std::string out(len, '\0');  // includes the terminating NUL EVP_EncodeBlock writes
  size_t written = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(out.data()), bytes.data(), bytes.size());
  // EVP_EncodeBlock returns the length without the NUL, so this drops it; three bytes, for
  // example, encode to four characters in a five-byte buffer.
  out.resize(written);
  return out;
}

Result<ECHKey> loadKeyFile(const std::string& path) {
  auto text = readWhole(path);
  if (!text) return Fail(text.error());
  // Parses without exceptions; malformed text yields a discarded value instead of throwing.
  Json doc = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("parsing " + path + ": invalid JSON", ErrorKind::kInvalid);
  if (!doc.is_object()) return Fail("parsing " + path + ": not a JSON object", ErrorKind::kInvalid);
  // publicName is checked only for type, and every error from here on is prefixed with the file's
  // path.
  auto public_name = stringMember(doc, "publicName");
  if (!public_name) return Fail("parsing " + path, public_name.error());
  if (auto id = checkConfigId(doc); !id) return Fail("parsing " + path, id.error());
  auto private_key_text = stringMember(doc, "privateKey");
  if (!private_key_text) return Fail("parsing " + path, private_key_text.error());
  auto config_text = stringMember(doc, "config");
  if (!config_text) return Fail("parsing " + path, config_text.error());

  auto private_key = decodeBase64(*private_key_text);
  if (!private_key) return Fail("decoding private key", private_key.error());
  auto config = decodeBase64(*config_text);
  if (!config) return Fail("decoding config", config.error());
  return ECHKey{std::move(*config), std::move(*private_key), true};
}

void Import() {
  const std::string& path = config::Get().ECHPath;
  // In each of these early returns the current key list is left as it was. Only a run that lists
  // at least one file replaces it, possibly with an empty list when every file fails.
  if (path.empty()) {
    logger::App().Debug().Msg("ECH path not configured, skipping ECH import");
    return;
  }
  auto files = zone::ListJSONFiles(path);
  if (!files) {
    logger::App().Warn().Err(files.error()).Msg("Failed to list ECH key files");
    return;
  }
  if (files->empty()) {
    logger::App().Debug().Str("path", path).Msg("No ECH key files found");
    return;
  }
  KeyList keys;
  size_t list_bytes = 0;
  for (const std::string& file : *files) {
    auto key = loadKeyFile(file);
    // The limit applies to the running total of accepted configs only. A key that would cross it
    // is skipped like a broken file, but a smaller one after it can still fit. For example, with
    // 65000 bytes held, a 600-byte config is refused and a later 500-byte one is kept.
    if (key && list_bytes + key->Config.size() > kMaxConfigListBytes) {
      key = Fail("config list would exceed " + std::to_string(kMaxConfigListBytes) + " bytes",
                 ErrorKind::kInvalid);
    }
    if (!key) {
      logger::App().Warn().Err(key.error()).Str("file", file).Msg("Failed to load ECH key");
      continue;
    }
    list_bytes += key->Config.size();
    keys.push_back(std::move(*key));
    logger::App().Debug().Str("file", baseName(file)).Msg("Loaded ECH key");
  }
  const size_t count = keys.size();
  setKeys(std::move(keys));
  logger::App().Info().Int("count", static_cast<int64_t>(count)).Msg("Imported ECH keys");
}

std::shared_ptr<const KeyList> GetKeys() {
  std::shared_lock lock(g_keys_mu);
  return g_keys;
}

std::vector<uint8_t> MarshalConfigList() {
  // One snapshot serves both the sum and the copy, so the length prefix matches the bytes even if
  // Import swaps the list meanwhile.
  std::shared_ptr<const KeyList> keys = GetKeys();
  if (keys->empty()) return {};
  size_t total = 0;
  for (const ECHKey& k : *keys) total += k.Config.size();
  std::vector<uint8_t> out;
  out.reserve(2 + total);
  // Big-endian, for example a total of 0x0123 gives the bytes 0x01 then 0x23. Import keeps the
  // total within 16 bits.
  out.push_back(static_cast<uint8_t>(total >> 8));
  out.push_back(static_cast<uint8_t>(total & 0xFF));
  for (const ECHKey& k : *keys) out.insert(out.end(), k.Config.begin(), k.Config.end());
  return out;
}

// An empty list gives an empty vector, and encodeBase64 turns that into "".
std::string MarshalConfigListBase64() { return encodeBase64(MarshalConfigList()); }

}  // namespace quarrow::ech
