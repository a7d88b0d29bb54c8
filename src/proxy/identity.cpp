/*
 * Holds the node's name, location and Alt-Svc value in one function-local static. The setters
 * overwrite it and the getters return references into it. AltSvcForPort and FormatNodeLocation
 * only build strings and touch no state.
 */
#include "proxy/identity.h"

namespace quarrow::proxy {
namespace {

struct Identity {
  std::string name;
  std::string location;
  std::string alt_svc{kDefaultAltSvc};
};

// The static is constructed on first call, so Alt-Svc already holds kDefaultAltSvc even if
// SetAltSvc never runs.
Identity& identity() {
  static Identity id;
  return id;
}

}  // namespace

void SetNodeIdentity(std::string name, std::string location) {
  identity().name = std::move(name);
  identity().location = std::move(location);
}

void SetAltSvc(std::string value) { identity().alt_svc = std::move(value); }

std::string AltSvcForPort(std::string_view https_port) {
  std::string out = "h3=\":";
  // For port "8443" this yields h3=":8443"; ma=86400.
  out.append(https_port).append("\"; ma=86400");
  return out;
}

std::string FormatNodeLocation(std::string_view city, std::string_view country) {
  if (city.empty() || country.empty()) return {};
  std::string out;
  // The 2 is the length of ", ": "Paris" and "France" reserve 5 + 2 + 6 = 13 bytes.
  out.reserve(city.size() + 2 + country.size());
  out.append(city).append(", ").append(country);
  return out;
}

const std::string& NodeName() { return identity().name; }
const std::string& NodeLocation() { return identity().location; }
const std::string& AltSvc() { return identity().alt_svc; }

}  // namespace quarrow::proxy
