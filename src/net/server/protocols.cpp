/*
 * Holds a process-wide map from ALPN name to protocol server; registering a name again replaces
 * its server.
 */
#include "net/server/protocols.h"

#include <map>
#include <string>

namespace quarrow::net::server {
namespace {

std::map<std::string, ProtocolServer, std::less<>>& Table() {
  static std::map<std::string, ProtocolServer, std::less<>> table;
  return table;
}

}  // namespace

void RegisterProtocolServer(std::string_view alpn, ProtocolServer server) {
  Table()[std::string(alpn)] = std::move(server);
}

const ProtocolServer* FindProtocolServer(std::string_view alpn) {
  auto& table = Table();
  // std::less<> lets the string_view be looked up without building a std::string.
  auto it = table.find(alpn);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace quarrow::net::server
