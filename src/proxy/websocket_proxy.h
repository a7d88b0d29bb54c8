// WebSocket pass-through of the pipeline: the upstream choice, the forwarding fields of an
// upgrade, and the answers when no upstream can take it.
#pragma once

#include "net/asio.h"
#include "net/http/headers.h"
#include "proxy/request_state.h"

namespace quarrow::proxy {

// The forwarding fields of an upgrade: Host, "X-Forwarded-Proto" (and "X-Forwarded-Ssl" over
// TLS), "X-Forwarded-Host", "X-Forwarded-Port", "X-Real-IP", "X-Forwarded-For".
void setUpgradeForwardingHeaders(net::http::Headers& out, const net::http::Request& request,
                                 std::string_view host, std::string_view client_ip);

// Relays the upgrade to the zone's upstream; answers every failure itself.
awaitable<void> proxyWebSocket(RequestState& state);

}  // namespace quarrow::proxy
