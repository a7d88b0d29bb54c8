// The loaded ECH keys in the form the TLS contexts (TCP and QUIC) take.
#pragma once

#include <vector>

#include "ech/ech.h"
#include "net/tls/server_context.h"

namespace quarrow::ech {

// The keys of `keys` that the TLS library accepts. It checks each pair when it is installed, so
// a key it refuses (a config it cannot parse, a private key of the wrong size) is left out with a
// warning instead of taking the listeners, or ECH for every other key, down with it.
std::vector<net::tls::EchKey> TLSKeys(const KeyList& keys);

}  // namespace quarrow::ech
