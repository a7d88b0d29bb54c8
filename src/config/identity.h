// This node's identity as other subsystems show it (response headers, error page), and the ready
// flag that the plain-HTTP status path reports. Identity values are set once at start, before any
// listener exists, and only read afterwards.
#pragma once

#include <string>

#include "config/config.h"

namespace quarrow::config {

// Sets the Alt-Svc value from "httpsPort".
void SetAltSvc(const AppConfig& config);
// Sets the node name and location from "serverName", "serverCity" and "serverCountry".
void SetNodeIdentity(const AppConfig& config);

// "h3=\":<httpsPort>\"; ma=86400"; "h3=\":443\"; ma=86400" until SetAltSvc.
const std::string& AltSvc();
// "serverName", or empty.
const std::string& NodeName();
// "serverCity, serverCountry" when both are set, else empty.
const std::string& NodeLocation();

// Set once every subsystem has started; never cleared.
void SetReady();
bool IsReady();

}  // namespace quarrow::config
