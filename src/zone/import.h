// Zones and certificates on disk: one JSON file each, "<zone name>.json" in the zone directory and
// "<certificate id>.json" in the certificate directory. The import fills the registry from them
// at start (and on reload); the writers persist what the management API changes.
//
// Files are published whole: written to a temporary file in the same directory, flushed to disk
// and renamed into place, so a crash never leaves a half-written zone or certificate behind.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "zone/registry.h"
#include "zone/zone.h"

namespace quarrow::zone {

// Why an import failed: `message` is the line to log at fatal level, `file` the file concerned
// (empty for a listing failure), `error` the cause.
struct ImportFailure {
  std::string message;  // "Failed to list zone config files", "Failed to load zone config", ...
  std::string file;
  Error error;
};
using ImportResult = tl::expected<void, ImportFailure>;

// Loads every "*.json" of `zone_path`, then of `cert_path`, in ascending byte order of the names,
// into the registry. The first file to claim a name keeps it. Neither the version nor the
// "via API" lines change. A missing or unreadable directory holds no files.
ImportResult Import(const std::string& zone_path, const std::string& cert_path,
                    Registry& registry = zone::registry());

// A reload: every file of both directories is read, parsed and compiled first; only when all of
// them load does the new set replace the registered zones and certificates, at once. On failure
// the registry is left as it was.
ImportResult Reload(const std::string& zone_path, const std::string& cert_path,
                    Registry& registry = zone::registry());

// One zone file: parsed, its rules compiled and indexed, its balancer built.
Result<std::shared_ptr<Zone>> loadZoneFile(const std::string& path);

struct LoadedCertificate {
  CertPtr certificate;
  std::vector<std::string> domains;
};
Result<LoadedCertificate> loadCertificateFile(const std::string& path);

// Writers. None of them logs; the registry is not touched.
Result<void> PersistZone(const Zone& zone, const std::string& directory);
Result<void> PersistAllZones(const std::vector<std::shared_ptr<const Zone>>& zones,
                             const std::string& directory);
Result<void> DeleteZoneFile(std::string_view name, const std::string& directory);
Result<void> PersistCertificate(std::string_view id, const std::vector<std::string>& domains,
                                std::string_view certificate, std::string_view private_key,
                                const std::string& directory);
Result<void> PersistAllCertificates(const std::vector<CertEntry>& entries,
                                    const std::string& directory);
Result<void> DeleteCertificateFile(std::string_view id, const std::string& directory);

// The "*.json" entries directly in `directory`, sorted by name; nothing for a missing or
// unreadable directory.
Result<std::vector<std::string>> ListJSONFiles(const std::string& directory);

}  // namespace quarrow::zone
