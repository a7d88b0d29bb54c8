// Node status, reload from disk, and the configuration version a controller compares across nodes.
#include <chrono>
#include <cmath>

#include "api/handlers.h"
#include "api/respond.h"
#include "cache/io_pool.h"
#include "config/config.h"
#include "logger/logger.h"
#include "zone/import.h"
#include "zone/registry.h"

#ifndef QUARROW_VERSION
#define QUARROW_VERSION "dev"
#endif

namespace quarrow::api {
namespace {

// The API module's start: set as the program loads, before start-up begins.
const std::chrono::steady_clock::time_point kStarted = std::chrono::steady_clock::now();

constexpr std::string_view kRuntimeVersion =
#if defined(__clang__)
    "clang " __clang_version__;
#elif defined(__GNUC__)
    "gcc " __VERSION__;
#else
    "unknown";
#endif

int64_t zoneCount() { return static_cast<int64_t>(zone::registry().GetAllZones().size()); }
int64_t certificateCount() { return static_cast<int64_t>(zone::registry().CertificateCount()); }

// The counts as decimal texts, not numbers.
nlohmann::json reloadAnswer() {
  return nlohmann::json{{"certs", intToString(certificateCount())},
                        {"message", "reload complete"},
                        {"zones", intToString(zoneCount())}};
}

}  // namespace

std::string FormatUptime(int64_t seconds) {
  int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s) + "s";
  return out;
}

std::string_view BuildVersion() { return QUARROW_VERSION[0] == '\0' ? "dev" : QUARROW_VERSION; }

awaitable<void> handleStatus(Request&, ResponseWriter& w, const PathValues&) {
  std::chrono::duration<double> up = std::chrono::steady_clock::now() - kStarted;
  nlohmann::ordered_json status;
  status["status"] = "healthy";
  status["version"] = BuildVersion();
  status["uptime"] = FormatUptime(std::llround(up.count()));
  status["runtimeVersion"] = kRuntimeVersion;
  status["zones"] = zoneCount();
  status["certificates"] = certificateCount();
  co_await writeJSON(w, 200, status);
}

// Every file is read and compiled before anything changes: a broken file leaves the node serving
// what it served, and the process running. The files are read on the I/O pool.
awaitable<void> handleReload(Request&, ResponseWriter& w, const PathValues&) {
  const config::AppConfig& cfg = config::Get();
  auto reload = [&cfg] { return zone::Reload(cfg.ZonePath, cfg.CertPath); };
  zone::ImportResult reloaded = co_await cache::RunIo(reload);
  if (!reloaded) {
    const zone::ImportFailure& f = reloaded.error();
    logger::Event record = logger::App().Error();
    record.Err(f.error);
    if (!f.file.empty()) record.Str("file", f.file);
    record.Msg("Reload failed, keeping the current zones and certificates");
    std::string where = f.file.empty() ? f.message : f.file;
    std::string error = "reload failed: " + where + ": " + f.error.Text();
    co_await writeError(w, 500, error);
    co_return;
  }
  nlohmann::json answer = reloadAnswer();
  co_await writeJSON(w, 200, answer);
}

awaitable<void> handleConfigVersion(Request&, ResponseWriter& w, const PathValues&) {
  const zone::Registry& r = zone::registry();
  nlohmann::ordered_json version;
  version["version"] = r.ConfigVersion.load();
  version["lastModified"] = r.ConfigLastModified.load();
  version["zonesCount"] = zoneCount();
  version["certsCount"] = certificateCount();
  co_await writeJSON(w, 200, version);
}

}  // namespace quarrow::api
