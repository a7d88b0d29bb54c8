#include "net/http/connection_specific.h"

#include <array>

#include "net/http/listed_name.h"

namespace quarrow::net::http {
namespace {

constexpr std::array<std::string_view, 5> kConnectionSpecific = {
    "Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade"};

}  // namespace

bool IsConnectionSpecific(std::string_view name) {
  // Every field of every HTTP/2 and HTTP/3 section is screened.
  return IsListedName<kConnectionSpecific>(name);
}

bool BarredFromMultiplexed(std::string_view name, std::string_view value) {
  if (name.size() == 2 && EqualFold(name, "Te")) return value != "trailers";
  return IsConnectionSpecific(name);
}

}  // namespace quarrow::net::http
