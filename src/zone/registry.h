// The zone and certificate registry: which zone serves a request's host, which certificate a
// handshake's server name. Changes come from the management API, ACME and the import from files.
//
// Lookups are exact and case-sensitive, then one wildcard level: the text after the first dot is
// looked up among the bases of "*." names, so *.example.com serves a.example.com but neither
// example.com nor b.a.example.com.
//
// The exact names and the wildcard bases live in one copy-on-write table per kind (a name's entry
// has an exact column and a wildcard column), so a lookup reads one snapshot: one atomic load, at
// most two hash lookups, no lock, no allocation. Every change is one publication, so a host that
// is served before and after a change (a zone replaced, a bulk replacement, a host moving from an
// exact name to a wildcard) is found at every moment in between.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "atomicmap/map.h"
#include "common/result.h"
#include "net/tls/certified_key.h"
#include "zone/zone.h"

namespace quarrow::zone {

using ZonePtr = std::shared_ptr<const Zone>;
using CertPtr = std::shared_ptr<const net::tls::CertifiedKey>;

// The entry of one name: what serves it exactly, and what serves one level below it through a
// "*." name. Either may be absent.
template <class V>
struct NameEntry {
  V exact;     // the name as written
  V wildcard;  // the name is the base of a "*." name
};
using ZoneEntry = NameEntry<ZonePtr>;
using CertEntryRef = NameEntry<CertPtr>;

// A name of one file that the import left to an earlier file, in the file's order.
struct ImportSkip {
  std::string domain;  // as written, "*." included
  bool wildcard = false;
};
using ImportSkips = std::vector<ImportSkip>;

class Registry {
 public:
  // Lookups: the hot path. Null when nothing serves the name.
  ZonePtr GetZone(std::string_view host) const;
  CertPtr GetCertificate(std::string_view server_name) const;
  // The zone of exactly this host, without the wildcard step.
  ZonePtr GetZoneExact(std::string_view host) const;

  // Zones.
  void AddZone(ZonePtr zone);
  bool RemoveZone(std::string_view name);
  void ReplaceAllZones(const std::vector<ZonePtr>& zones);
  std::vector<ZonePtr> GetAllZones() const;

  // Certificates.
  Result<void> AddCertificate(const std::string& id, const std::vector<std::string>& domains,
                              std::string_view cert_pem, std::string_view key_pem);
  bool RemoveCertificate(std::string_view id);
  Result<void> ReplaceAllCertificates(const std::vector<CertEntry>& entries);
  std::vector<CertificateInfo> GetCertificateInfos() const;
  bool GetCertificateInfo(std::string_view id, CertificateInfo& out) const;
  size_t CertificateCount() const;
  // An issued certificate: a "*." name serves under its base only, any other name exactly.
  // Neither the listed certificates nor the version change.
  void InstallCertificate(const std::vector<std::string>& domains, CertPtr cert);

  void ClearAll();
  void BumpConfigVersion();

  // The import from files: each zone (and certificate) claims its names in order, and a name
  // already held is left to its holder. One publication per call; the version does not change.
  std::vector<ImportSkips> ImportZones(const std::vector<ZonePtr>& zones);
  struct ImportedCertificate {
    std::string id;
    std::vector<std::string> domains;
    CertPtr cert;
  };
  std::vector<ImportSkips> ImportCertificates(const std::vector<ImportedCertificate>& certs);
  // A reload: everything registered is replaced at once by zones and certificates read from
  // files, which claim their names as the import does. Readers see the old set or the new one,
  // never an empty registry. The version is raised once.
  struct ReloadSkips {
    std::vector<ImportSkips> zones;
    std::vector<ImportSkips> certificates;
  };
  ReloadSkips ReplaceFromImport(const std::vector<ZonePtr>& zones,
                                const std::vector<ImportedCertificate>& certs);

  // Snapshots of the tables, for listings and tests.
  std::shared_ptr<const atomicmap::Map<ZoneEntry>::Table> ZoneTable() const {
    return zones_.Load();
  }
  std::shared_ptr<const atomicmap::Map<CertEntryRef>::Table> CertificateTable() const {
    return certs_.Load();
  }

  std::atomic<int64_t> ConfigVersion{0};
  std::atomic<int64_t> ConfigLastModified{0};

 private:
  ZonePtr findZoneByName(std::string_view name) const;

  atomicmap::Map<ZoneEntry> zones_;  // exact domains and wildcard bases
  atomicmap::Map<CertEntryRef> certs_;
  std::unordered_map<std::string, CertificateInfo> infos_;  // guarded by infos_mu_
  mutable std::shared_mutex infos_mu_;
  // Serialises the changes against each other; lookups never take it.
  std::mutex write_mu_;
};

// The process-wide registry.
Registry& registry();

inline ZonePtr GetZone(std::string_view host) { return registry().GetZone(host); }
inline CertPtr GetCertificate(std::string_view server_name) {
  return registry().GetCertificate(server_name);
}

}  // namespace quarrow::zone
