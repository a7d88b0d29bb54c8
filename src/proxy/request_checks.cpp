/*
 * Matches substrings ignoring case, folding only ASCII letters. It is used to spot WebSocket
 * upgrades and requests whose CDN-Loop header already names this node. The search tries every
 * start offset and compares byte by byte through equalFoldAt.
 */
#include "proxy/request_checks.h"

#include "proxy/edge_headers.h"

namespace quarrow::proxy {
namespace {

// Node names and header tokens are ASCII; other bytes compare as they are.
unsigned char lowerAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Does no bounds check, so the caller must keep at + sub.size() <= text.size(), as the loop in
// containsIgnoreCase does.
bool equalFoldAt(std::string_view text, size_t at, std::string_view sub) {
  for (size_t i = 0; i < sub.size(); ++i) {
    if (lowerAscii(static_cast<unsigned char>(text[at + i])) !=
        lowerAscii(static_cast<unsigned char>(sub[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool containsIgnoreCase(std::string_view text, std::string_view sub) {
  if (sub.empty()) return true;
  if (sub.size() > text.size()) return false;
  // For text "keep-alive, Upgrade" and sub "upgrade", the scan first matches at offset 12.
  for (size_t at = 0; at + sub.size() <= text.size(); ++at) {
    if (equalFoldAt(text, at, sub)) return true;
  }
  return false;
}

bool isWebSocketUpgrade(const net::http::Request& request) {
  return containsIgnoreCase(request.headers.Get("Connection"), "upgrade") &&
         net::http::EqualFold(request.headers.Get("Upgrade"), "websocket");
}

bool isLoop(const net::http::Request& request, std::string_view node_name) {
  if (node_name.empty() || !request.headers.Has(kHeaderCdnLoop)) return false;
  return containsIgnoreCase(request.headers.Get(kHeaderCdnLoop), node_name);
}

}  // namespace quarrow::proxy
