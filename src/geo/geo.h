// Country and autonomous-system lookups from the optional MaxMind databases. Without a database
// every lookup answers with nothing (empty text, 0) and the rest of the node works on.
//
// The process-wide databases are opened once at start and never replaced or closed; lookups are
// safe from every thread at once (read-only readers, one lock per cache).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quarrow::geo {

using Address = std::optional<std::array<uint8_t, 16>>;  // IPv4 held IPv4-mapped

inline constexpr size_t kLookupCacheSize = 10000;

// Opens the country database; at most once per process (later calls return no error).
Result<void> Init(const std::string& path);
// The same for the ASN database, with its own run-once guard.
Result<void> InitASN(const std::string& path);

// ISO 3166-1 alpha-2 code of the address; empty without a database, a record or an address.
std::string LookupCountry(std::string_view address);
std::string LookupCountryIP(const Address& address);
// Autonomous system number; 0 for none.
uint32_t LookupASN(std::string_view address);
uint32_t LookupASNIP(const Address& address);

// One database of either kind with its lookup cache. The process-wide pair behind the functions
// above is two of these; tests make their own.
class Database {
 public:
  enum class Kind { kCountry, kASN };

  explicit Database(Kind kind, size_t cache_size = kLookupCacheSize);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens `path`; only the first call does anything (a failed first call included).
  Result<void> Open(const std::string& path);
  bool Loaded() const;

  // Kind kCountry: the country code; kASN: the number. The other lookup gives nothing.
  std::string Country(const Address& address);
  uint32_t ASN(const Address& address);

  // How many times the database itself was searched (cache misses), for tests and statistics.
  uint64_t Searches() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide databases behind Init and the lookups.
Database& CountryDatabase();
Database& ASNDatabase();

// The canonical text of an address: dotted IPv4, or RFC 5952 IPv6.
std::string CanonicalAddress(const std::array<uint8_t, 16>& address);

}  // namespace quarrow::geo
