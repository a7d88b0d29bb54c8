// The API's route handlers. Internal to the API module: the router calls them behind the guards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/api.h"
#include "api/router.h"

namespace quarrow::api {

using net::http::Request;
using net::http::ResponseWriter;

// Zones.
awaitable<void> handleListZones(Request& r, ResponseWriter& w, const PathValues& p);
awaitable<void> handleBulkPutZones(Request& r, ResponseWriter& w, const PathValues& p);
awaitable<void> handleGetZone(Request& r, ResponseWriter& w, const PathValues& p);
awaitable<void> handlePutZone(Request& r, ResponseWriter& w, const PathValues& p);
awaitable<void> handleDeleteZone(Request& r, ResponseWriter& w, const PathValues& p);

// Certificates.
awaitable<void> handleListCertificates(Request& r, ResponseWriter& w, const PathValues& p);
awaitable<void> handleBulkPutCertificates(Request& r, ResponseWriter& w, const PathValues& p);
awaitable<void> handleGetCertificate(Request& r, ResponseWriter& w, const PathValues& p);
awaitable<void> handlePutCertificate(Request& r, ResponseWriter& w, const PathValues& p);
awaitable<void> handleDeleteCertificate(Request& r, ResponseWriter& w, const PathValues& p);

// Status, reload, configuration version.
awaitable<void> handleStatus(Request& r, ResponseWriter& w, const PathValues& p);
awaitable<void> handleReload(Request& r, ResponseWriter& w, const PathValues& p);
awaitable<void> handleConfigVersion(Request& r, ResponseWriter& w, const PathValues& p);

// Cache purge and the ECH configuration.
awaitable<void> handlePurgeCache(Request& r, ResponseWriter& w, const PathValues& p);
awaitable<void> handleGetECHConfig(Request& r, ResponseWriter& w, const PathValues& p);

// "25h1m1s": hours, minutes, seconds; leading zero units left out; "0s" for zero.
std::string FormatUptime(int64_t seconds);
// The version set at build time, "dev" without one.
std::string_view BuildVersion();

}  // namespace quarrow::api
