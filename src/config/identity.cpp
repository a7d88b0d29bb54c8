/*
 * Keeps this node's Alt-Svc value, name and location in one function-local static, plus an atomic
 * ready flag.
 */
#include "config/identity.h"

#include <atomic>

namespace quarrow::config {

namespace {

struct Identity {
  std::string alt_svc = "h3=\":443\"; ma=86400";
  std::string node_name;
  std::string node_location;
};

Identity& Current() {
  static Identity identity;
  return identity;
}

std::atomic<bool> g_ready{false};

}  // namespace

void SetAltSvc(const AppConfig& config) {
  Current().alt_svc = "h3=\":" + config.HttpsPort + "\"; ma=86400";
}

void SetNodeIdentity(const AppConfig& config) {
  Current().node_name = config.ServerName;
  // Cleared first, so a missing city or country yields empty, not a previous location.
  Current().node_location.clear();
  if (!config.ServerCity.empty() && !config.ServerCountry.empty()) {
    Current().node_location = config.ServerCity + ", " + config.ServerCountry;
  }
}

const std::string& AltSvc() { return Current().alt_svc; }
const std::string& NodeName() { return Current().node_name; }
const std::string& NodeLocation() { return Current().node_location; }

// Release pairs with IsReady's acquire: writes made before SetReady are visible to a thread that
// reads true.
void SetReady() { g_ready.store(true, std::memory_order_release); }
bool IsReady() { return g_ready.load(std::memory_order_acquire); }

}  // namespace quarrow::config
