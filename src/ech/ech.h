// Encrypted Client Hello keys: loaded once at start from the "*.json" key files of the ECH
// directory, handed to the TLS contexts, and published as the node's ECHConfigList.
//
//   ech::Import();                                   // start-up, before the listeners
//   std::shared_ptr<const ech::KeyList> keys = ech::GetKeys();   // keys->size() is the count
//   std::string b64 = ech::MarshalConfigListBase64();            // "" without keys
//
// The list is replaced whole under a write lock; readers get the snapshot current at the call,
// so a caller may keep it as long as it likes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quarrow::ech {

struct ECHKey {
  std::vector<uint8_t> Config;      // one serialised ECHConfig (version, length, contents)
  std::vector<uint8_t> PrivateKey;  // the HPKE private key (X25519: the raw 32 bytes)
  bool SendAsRetry = true;          // offered to clients that used an unknown or stale config
};
using KeyList = std::vector<ECHKey>;

// Loads every "*.json" file of the configured ECH directory in name order; a file that cannot be
// read, parsed or decoded is skipped with a warning. Replaces the key list.
void Import();

// The current key list; never null, empty when no keys are loaded.
std::shared_ptr<const KeyList> GetKeys();

// The ECHConfigList: a 2-byte big-endian length followed by every key's config in list order.
// Empty when there are no keys.
std::vector<uint8_t> MarshalConfigList();

// Standard base64 (with padding) of MarshalConfigList; "" when there are no keys.
std::string MarshalConfigListBase64();

}  // namespace quarrow::ech
