// Small tests on the incoming request that decide early phases: loop detection and WebSocket
// upgrades.
#pragma once

#include <string_view>

#include "net/http/request.h"

namespace quarrow::proxy {

// Whether some substring of `text` of the length of `sub` equals `sub` ignoring letter case.
// An empty `sub` is contained in every text.
bool containsIgnoreCase(std::string_view text, std::string_view sub);

// "Connection" contains "upgrade" and "Upgrade" is "websocket", both in any letter case (first
// values).
bool isWebSocketUpgrade(const net::http::Request& request);

// The request already passed through this node: its first "CDN-Loop" value names `node_name`.
// A node without a name detects no loops: containment of the empty name would refuse every
// request that carries the header.
bool isLoop(const net::http::Request& request, std::string_view node_name);

}  // namespace quarrow::proxy
