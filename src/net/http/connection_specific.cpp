#include "net/http/connection_specific.h"

#include "net/http/headers.h"

namespace quarrow::net::http {

bool IsConnectionSpecific(std::string_view name) {
  // Every field of every HTTP/2 and HTTP/3 section is screened: by its length first, as most
  // names match none.
  switch (name.size()) {
    case 7:
      return EqualFold(name, "Upgrade");
    case 10:
      return EqualFold(name, "Connection") || EqualFold(name, "Keep-Alive");
    case 16:
      return EqualFold(name, "Proxy-Connection");
    case 17:
      return EqualFold(name, "Transfer-Encoding");
    default:
      return false;
  }
}

}  // namespace quarrow::net::http
