/*
 * Keeps two copy-on-write name tables, one for zones and one for certificates, plus a map of
 * certificate infos by id under its own lock, and implements the lookups and every change to them.
 * Each table entry has an exact column and a wildcard column. The helpers in the anonymous
 * namespace set, clear and test one column, and expand a domain list into keys and columns; zone
 * lists and certificate lists expand differently. Lookups read a snapshot and take no lock, while
 * every change holds write_mu_, edits or builds a table and publishes it through Update or Swap.
 * API changes log and raise the config version; imports claim names first-come and report the
 * names they skipped.
 */
#include "zone/registry.h"

#include <ctime>
#include <unordered_set>
#include <utility>

#include "logger/logger.h"

namespace quarrow::zone {
namespace {

// The snapshot type the atomic map publishes for entries holding V, so the helpers below work on
// zone and certificate tables alike.
template <class V>
using Table = typename atomicmap::Map<NameEntry<V>>::Table;

enum class Column { kExact, kWildcard };

// Finds or creates the key's entry and overwrites one column, leaving the other as it was: setting
// the wildcard column of "a.com" keeps any zone that already serves "a.com" exactly.
template <class T, class V>
void setName(T& t, std::string_view key, Column col, const V& v) {
  auto it = t.find(key);
  if (it == t.end()) it = t.emplace(std::string(key), typename T::mapped_type{}).first;
  (col == Column::kExact ? it->second.exact : it->second.wildcard) = v;
}

// Clears one column whatever it holds; an entry left empty goes.
template <class T>
void clearName(T& t, std::string_view key, Column col) {
  auto it = t.find(key);
  if (it == t.end()) return;
  (col == Column::kExact ? it->second.exact : it->second.wildcard) = nullptr;
  if (!it->second.exact && !it->second.wildcard) t.erase(it);
}

// True only when the key has an entry and the chosen column is non-null; the other column is not
// consulted, so a name held exactly does not block its wildcard claim.
template <class T>
bool hasName(const T& t, std::string_view key, Column col) {
  auto it = t.find(key);
  if (it == t.end()) return false;
  return (col == Column::kExact ? it->second.exact : it->second.wildcard) != nullptr;
}

// A zone domain: a wildcard by its base, any other name as written.
template <class F>
void forZoneKeys(const std::vector<std::string>& domains, F&& fn) {
  for (const auto& d : domains) {
    // "*.example.com" yields ("example.com", wildcard); "shop.example.com" yields itself in the
    // exact column.
    if (IsWildcard(d)) {
      fn(WildcardBase(d), Column::kWildcard);
    } else {
      fn(std::string_view(d), Column::kExact);
    }
  }
}

// A certificate name: a wildcard by its base and also as written; any other name as written.
template <class F>
void forCertKeys(const std::vector<std::string>& domains, F&& fn) {
  for (const auto& d : domains) {
    // "*.example.com" gives two keys: "example.com" in the wildcard column and the literal
    // "*.example.com" in the exact column, so a server name sent as that literal text matches
    // exactly.
    if (IsWildcard(d)) fn(WildcardBase(d), Column::kWildcard);
    fn(std::string_view(d), Column::kExact);
  }
}

// Returns the name's exact column when set, otherwise strips through the first dot and returns the
// parent's wildcard column. For "a.b.example.com" the second probe is "b.example.com"; "localhost"
// has no dot and gets null. An entry holding only a wildcard still falls through to its parent, so
// "example.com" never matches "*.example.com".
template <class T>
auto lookup(const T* t, std::string_view name) -> decltype(T::mapped_type::exact) {
  // A null table serves no name.
  if (t == nullptr) return nullptr;
  if (auto it = t->find(name); it != t->end() && it->second.exact) return it->second.exact;
  auto dot = name.find('.');
  if (dot == std::string_view::npos) return nullptr;
  if (auto it = t->find(name.substr(dot + 1)); it != t->end()) return it->second.wildcard;
  return nullptr;
}

// The one log line for an added certificate, shared by AddCertificate and ReplaceAllCertificates.
void logCertificateAdded(const std::string& id, size_t domains) {
  logger::App()
      .Info()
      .Str("id", id)
      .Int("domains", static_cast<int64_t>(domains))
      .Msg("Certificate added via API");
}

// The import's claim: each zone (certificate) takes its names in order, and a name already held
// is left to its holder and reported.
std::vector<ImportSkips> claimZones(Table<ZonePtr>& t, const std::vector<ZonePtr>& zones) {
  // One skip list per input, at the same index, empty when every name was claimed.
  std::vector<ImportSkips> skips(zones.size());
  for (size_t i = 0; i < zones.size(); ++i) {
    for (const auto& d : zones[i]->Domains) {
      bool wild = IsWildcard(d);
      auto key = wild ? WildcardBase(d) : std::string_view(d);
      auto col = wild ? Column::kWildcard : Column::kExact;
      // A duplicate within one zone counts too. With zones A{a.com} then B{a.com, *.a.com}, B
      // skips a.com but still claims the wildcard column of the "a.com" entry.
      if (hasName(t, key, col)) {
        skips[i].push_back({d, wild});
      } else {
        setName(t, key, col, zones[i]);
      }
    }
  }
  return skips;
}

std::vector<ImportSkips> claimCertificates(
    Table<CertPtr>& t, const std::vector<Registry::ImportedCertificate>& certs) {
  std::vector<ImportSkips> skips(certs.size());
  for (size_t i = 0; i < certs.size(); ++i) {
    for (const auto& d : certs[i].domains) {
      if (IsWildcard(d)) {
        // A wildcard whose base is taken leaves both its base and its own name alone.
        if (hasName(t, WildcardBase(d), Column::kWildcard)) {
          skips[i].push_back({d, true});
          continue;
        }
        setName(t, WildcardBase(d), Column::kWildcard, certs[i].cert);
      }
      // The literal name is claimed on its own, so a wildcard may take its base yet be reported
      // with wildcard false when its literal text is already held exactly.
      if (hasName(t, d, Column::kExact)) {
        skips[i].push_back({d, false});
      } else {
        setName(t, d, Column::kExact, certs[i].cert);
      }
    }
  }
  return skips;
}

}  // namespace

Registry& registry() {
  static Registry* r = new Registry();  // lives to the end of the process: handshakes may run late
  return *r;
}

ZonePtr Registry::GetZone(std::string_view host) const {
  // Read hands the current snapshot to lookup; no lock is taken.
  return zones_.Read([&](const Table<ZonePtr>* t) { return lookup(t, host); });
}

ZonePtr Registry::GetZoneExact(std::string_view host) const {
  ZonePtr out;
  // Only the exact column: out stays null unless the callback runs on an entry with an exact zone,
  // and no parent is tried.
  zones_.Visit(host, [&](const ZoneEntry& e) { out = e.exact; });
  return out;
}

CertPtr Registry::GetCertificate(std::string_view server_name) const {
  return certs_.Read([&](const Table<CertPtr>* t) { return lookup(t, server_name); });
}

void Registry::BumpConfigVersion() {
  // Raised once per logged change, so replacing a zone through AddZone raises it by two; the stamp
  // is seconds from std::time.
  ConfigVersion.fetch_add(1);
  ConfigLastModified.store(static_cast<int64_t>(std::time(nullptr)));
}

std::vector<ZonePtr> Registry::GetAllZones() const {
  std::vector<ZonePtr> out;
  // Zones are deduplicated by their Zone name, not by pointer, so a zone holding several names
  // appears once, from the first entry met.
  std::unordered_set<std::string_view> names;
  auto table = zones_.Load();  // held to the end: the collected names point into its zones
  if (!table) return out;
  // Exact names first, then wildcards, as a listing of the two kinds of names would meet them.
  for (auto col : {Column::kExact, Column::kWildcard}) {
    for (const auto& [key, e] : *table) {
      const ZonePtr& z = col == Column::kExact ? e.exact : e.wildcard;
      if (z && names.insert(z->Zone).second) out.push_back(z);
    }
  }
  return out;
}

// A linear scan over the listed zones, so a zone that no longer holds any name in the table is not
// found.
ZonePtr Registry::findZoneByName(std::string_view name) const {
  for (auto& z : GetAllZones()) {
    if (z->Zone == name) return z;
  }
  return nullptr;
}

void Registry::AddZone(ZonePtr zone) {
  // Taken before the search, so no other change can come between finding the old zone and
  // publishing the new table.
  std::lock_guard lock(write_mu_);
  ZonePtr old = findZoneByName(zone->Zone);
  // The old zone's names leave and the new ones arrive in one publication, so the hosts of both
  // never vanish in between.
  zones_.Update([&](Table<ZonePtr>& t) {
    // Clearing runs before setting, so a domain the new zone keeps ends up pointing at it instead
    // of being erased.
    if (old) forZoneKeys(old->Domains, [&](std::string_view k, Column c) { clearName(t, k, c); });
    forZoneKeys(zone->Domains, [&](std::string_view k, Column c) { setName(t, k, c, zone); });
  });
  // A replacement is logged as a removal then an addition, each raising the version.
  if (old) {
    logger::App().Info().Str("zone", old->Zone).Msg("Zone removed via API");
    BumpConfigVersion();
  }
  logger::App()
      .Info()
      .Str("zone", zone->Zone)
      .Int("domains", static_cast<int64_t>(zone->Domains.size()))
      .Msg("Zone added via API");
  BumpConfigVersion();
}

bool Registry::RemoveZone(std::string_view name) {
  std::lock_guard lock(write_mu_);
  ZonePtr old = findZoneByName(name);
  // False for a name no listed zone carries; nothing is published.
  if (!old) return false;
  // By name, whatever zone a name maps to now: a later zone sharing a domain loses it too.
  zones_.Update([&](Table<ZonePtr>& t) {
    forZoneKeys(old->Domains, [&](std::string_view k, Column c) { clearName(t, k, c); });
  });
  logger::App().Info().Str("zone", old->Zone).Msg("Zone removed via API");
  BumpConfigVersion();
  return true;
}

void Registry::ReplaceAllZones(const std::vector<ZonePtr>& zones) {
  // Built from empty outside the lock. A domain in several zones goes to the last of them, because
  // setName overwrites, unlike the import where the first holder keeps it: [A{x.com}, B{x.com}]
  // serves x.com from B.
  Table<ZonePtr> next;
  for (const auto& z : zones) {
    forZoneKeys(z->Domains, [&](std::string_view k, Column c) { setName(next, k, c, z); });
  }
  std::lock_guard lock(write_mu_);
  // One Swap publishes the whole set, and the version rises once.
  zones_.Swap(std::move(next));
  logger::App()
      .Info()
      .Int("count", static_cast<int64_t>(zones.size()))
      .Msg("All zones replaced via API");
  BumpConfigVersion();
}

Result<void> Registry::AddCertificate(const std::string& id,
                                      const std::vector<std::string>& domains,
                                      std::string_view cert_pem, std::string_view key_pem) {
  // Parsing comes before the lock, so a bad key pair fails with nothing changed and does not hold
  // up other writers.
  auto parsed = net::tls::ParseCertifiedKey(cert_pem, key_pem);
  if (!parsed) return Fail(parsed.error());
  CertPtr cert = std::move(*parsed);
  std::lock_guard lock(write_mu_);
  std::optional<CertificateInfo> old;
  {
    // Read under the shared lock while write_mu_ is held; every method here that takes both locks
    // takes write_mu_ first.
    std::shared_lock infos(infos_mu_);
    if (auto it = infos_.find(id); it != infos_.end()) old = it->second;
  }
  certs_.Update([&](Table<CertPtr>& t) {
    // The id's old names are cleared in the same publication, so a name kept across the
    // replacement points at the new certificate throughout.
    if (old) forCertKeys(old->Domains, [&](std::string_view k, Column c) { clearName(t, k, c); });
    forCertKeys(domains, [&](std::string_view k, Column c) { setName(t, k, c, cert); });
  });
  {
    std::unique_lock infos(infos_mu_);
    // The info is written only after the table is published.
    infos_.insert_or_assign(id, CertificateInfo{id, domains});
  }
  if (old) {
    logger::App().Info().Str("id", id).Msg("Certificate removed via API");
    BumpConfigVersion();
  }
  logCertificateAdded(id, domains.size());
  BumpConfigVersion();
  return {};
}

bool Registry::RemoveCertificate(std::string_view id) {
  std::lock_guard lock(write_mu_);
  CertificateInfo old;
  {
    // The info goes first; its Domains are what the clearing below expands.
    std::unique_lock infos(infos_mu_);
    auto it = infos_.find(std::string(id));
    // An unknown id changes nothing.
    if (it == infos_.end()) return false;
    old = std::move(it->second);
    infos_.erase(it);
  }
  certs_.Update([&](Table<CertPtr>& t) {
    // Clears each name whatever certificate holds it now, including one placed there by
    // InstallCertificate.
    forCertKeys(old.Domains, [&](std::string_view k, Column c) { clearName(t, k, c); });
  });
  logger::App().Info().Str("id", old.ID).Msg("Certificate removed via API");
  BumpConfigVersion();
  return true;
}

Result<void> Registry::ReplaceAllCertificates(const std::vector<CertEntry>& entries) {
  // Every entry is parsed before anything changes: one bad entry leaves the registry as it was.
  std::vector<CertPtr> parsed;
  parsed.reserve(entries.size());
  for (const auto& e : entries) {
    auto cert = net::tls::ParseCertifiedKey(e.Certificate, e.PrivateKey);
    if (!cert) return Fail(cert.error());
    parsed.push_back(std::move(*cert));
  }

  // The tables as adding the entries one after another leaves them: a repeated id first takes
  // its earlier names away.
  Table<CertPtr> next;
  std::unordered_map<std::string, CertificateInfo> infos;
  // Marks entries that replaced an earlier one with the same id; used only for the log lines after
  // the swap.
  std::vector<bool> replaced(entries.size(), false);
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (auto it = infos.find(e.ID); it != infos.end()) {
      forCertKeys(it->second.Domains, [&](std::string_view k, Column c) { clearName(next, k, c); });
      replaced[i] = true;
    }
    forCertKeys(e.Domains, [&](std::string_view k, Column c) { setName(next, k, c, parsed[i]); });
    infos.insert_or_assign(e.ID, CertificateInfo{e.ID, e.Domains});
  }

  std::lock_guard lock(write_mu_);
  certs_.Swap(std::move(next));
  {
    std::unique_lock lock_infos(infos_mu_);
    infos_ = std::move(infos);
  }
  // The log replays the adds in order: for ids [a, b, a] the version rises 1 + 1 + 2, then once
  // more below, five in all.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (replaced[i]) {
      logger::App().Info().Str("id", entries[i].ID).Msg("Certificate removed via API");
      BumpConfigVersion();
    }
    logCertificateAdded(entries[i].ID, entries[i].Domains.size());
    BumpConfigVersion();
  }
  logger::App()
      .Info()
      .Int("count", static_cast<int64_t>(entries.size()))
      .Msg("All certificates replaced via API");
  BumpConfigVersion();
  return {};
}

void Registry::InstallCertificate(const std::vector<std::string>& domains, CertPtr cert) {
  std::lock_guard lock(write_mu_);
  certs_.Update([&](Table<CertPtr>& t) {
    // The zone expansion: a "*." name goes under its base only, no literal key is written, and
    // each column is overwritten whatever held it.
    forZoneKeys(domains, [&](std::string_view k, Column c) { setName(t, k, c, cert); });
  });
}

std::vector<CertificateInfo> Registry::GetCertificateInfos() const {
  std::shared_lock lock(infos_mu_);
  std::vector<CertificateInfo> out;
  out.reserve(infos_.size());
  // A copy, in the map's iteration order, which std::unordered_map leaves unspecified.
  for (const auto& [id, info] : infos_) out.push_back(info);
  return out;
}

bool Registry::GetCertificateInfo(std::string_view id, CertificateInfo& out) const {
  std::shared_lock lock(infos_mu_);
  auto it = infos_.find(std::string(id));
  // out is left untouched when the id is unknown.
  if (it == infos_.end()) return false;
  out = it->second;
  return true;
}

size_t Registry::CertificateCount() const {
  std::shared_lock lock(infos_mu_);
  return infos_.size();
}

void Registry::ClearAll() {
  std::lock_guard lock(write_mu_);
  // Empty tables replace both, and the version rises once.
  zones_.Swap({});
  certs_.Swap({});
  {
    std::unique_lock infos(infos_mu_);
    infos_.clear();
  }
  logger::App().Info().Msg("All zones and certificates cleared");
  BumpConfigVersion();
}

std::vector<ImportSkips> Registry::ImportZones(const std::vector<ZonePtr>& zones) {
  std::vector<ImportSkips> skips;
  std::lock_guard lock(write_mu_);
  // Claims against the live table, so names already registered keep their holders and the imported
  // ones are reported as skips.
  zones_.Update([&](Table<ZonePtr>& t) { skips = claimZones(t, zones); });
  return skips;
}

std::vector<ImportSkips> Registry::ImportCertificates(
    const std::vector<ImportedCertificate>& certs) {
  std::vector<ImportSkips> skips;
  std::lock_guard lock(write_mu_);
  certs_.Update([&](Table<CertPtr>& t) { skips = claimCertificates(t, certs); });
  std::unique_lock infos(infos_mu_);
  // try_emplace keeps an id already listed, so the first of two certificates with the same id
  // keeps the info.
  for (const auto& c : certs) infos_.try_emplace(c.id, CertificateInfo{c.id, c.domains});
  return skips;
}

Registry::ReloadSkips Registry::ReplaceFromImport(const std::vector<ZonePtr>& zones,
                                                  const std::vector<ImportedCertificate>& certs) {
  ReloadSkips skips;
  // Both tables are claimed from empty outside the lock, so only the order of the given lists
  // decides who keeps a shared name.
  Table<ZonePtr> zone_table;
  skips.zones = claimZones(zone_table, zones);
  Table<CertPtr> cert_table;
  skips.certificates = claimCertificates(cert_table, certs);
  std::unordered_map<std::string, CertificateInfo> infos;
  for (const auto& c : certs) infos.try_emplace(c.id, CertificateInfo{c.id, c.domains});

  std::lock_guard lock(write_mu_);
  zones_.Swap(std::move(zone_table));
  certs_.Swap(std::move(cert_table));
  {
    std::unique_lock lock_infos(infos_mu_);
    infos_ = std::move(infos);
  }
  logger::App()
      .Info()
      .Int("zones", static_cast<int64_t>(zones.size()))
      .Int("certificates", static_cast<int64_t>(certs.size()))
      .Msg("All zones and certificates replaced from disk");
  BumpConfigVersion();
  return skips;
}

}  // namespace quarrow::zone
