/*
 * Turns IPv4 or IPv6 text into 16 bytes, copying it into a NUL-terminated buffer because inet_pton
 * needs one.
 */
#include "common/address.h"

#include <arpa/inet.h>

#include <cstring>

namespace quarrow {

std::optional<Address16> ParseAddress(std::string_view text) {
  char buf[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof(buf)) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  Address16 out{};
  in_addr v4;
  if (inet_pton(AF_INET, buf, &v4) == 1) {
    // IPv4 becomes ::ffff:a.b.c.d, bytes 12 to 15 holding the address.
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  if (inet_pton(AF_INET6, buf, out.data()) == 1) return out;
  return std::nullopt;
}

}  // namespace quarrow
