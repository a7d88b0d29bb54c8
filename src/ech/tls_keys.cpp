/*
 * Filters the loaded ECH keys down to those the TLS library accepts, keeping their order and
 * logging each one it refuses.
 */
#include "ech/tls_keys.h"

#include "logger/logger.h"

namespace quarrow::ech {

std::vector<net::tls::EchKey> TLSKeys(const KeyList& keys) {
  std::vector<net::tls::EchKey> accepted;
  accepted.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    net::tls::EchKey key{keys[i].Config, keys[i].PrivateKey};
    // Each key is checked alone, so a refusal is pinned to that key; the logged id is its position
    // in the list.
    if (auto checked = net::tls::BuildEchKeys({key}); !checked) {
      logger::App()
          .Warn()
          .Err(checked.error())
          .Int("id", static_cast<int64_t>(i))
          .Msg("ECH key refused by the TLS library");
      continue;
    }
    accepted.push_back(std::move(key));
  }
  return accepted;
}

}  // namespace quarrow::ech
