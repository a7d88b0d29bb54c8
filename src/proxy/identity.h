// The node's identity as every response shows it: its name, its location and the Alt-Svc value
// advertising HTTP/3. Written once at start-up, before any listener runs, and only read
// afterwards, so readers take no lock.
#pragma once

#include <string>
#include <string_view>

namespace quarrow::proxy {

// Until start-up knows the HTTPS port, HTTP/3 is advertised on 443.
inline constexpr std::string_view kDefaultAltSvc = "h3=\":443\"; ma=86400";

// Start-up only. An empty name or location sends no "Edge-Node" or "Edge-Location" header.
void SetNodeIdentity(std::string name, std::string location);
// Start-up only.
void SetAltSvc(std::string value);

// "h3=\":<port>\"; ma=86400".
std::string AltSvcForPort(std::string_view https_port);
// "city, country" when both are set, else empty: half a location is not shown.
std::string FormatNodeLocation(std::string_view city, std::string_view country);

const std::string& NodeName();
const std::string& NodeLocation();
const std::string& AltSvc();

}  // namespace quarrow::proxy
