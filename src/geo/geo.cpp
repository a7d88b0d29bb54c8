/*
 * Looks up country codes and AS numbers in MaxMind databases, behind per-database LRU caches keyed
 * by canonical address text. Each Database hides an Impl. Open maps the file once under a
 * once_flag, creates the cache for its kind and then publishes loaded. Every lookup checks loaded
 * before it touches the database. A lookup tries the cache first, searches the database on a miss
 * and caches the decoded answer, an empty one included.
 */
#include "geo/geo.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include <maxminddb.h>

#include "common/lru.h"
#include "logger/logger.h"
#include "common/address.h"

namespace quarrow::geo {
namespace {

// The ::ffff:0:0/96 prefix; an IPv4 address sits in the last four bytes.
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const std::array<uint8_t, 16>& a) {
  return std::memcmp(a.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
}

// The record's value, or nothing when the record lacks it (an absent record is an answer too).
std::string decodeCountry(MMDB_entry_s& entry) {
  MMDB_entry_data_s data{};
  if (MMDB_get_value(&entry, &data, "country", "iso_code", nullptr) != MMDB_SUCCESS ||
      !data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) {
    return {};
  }
  // The library's UTF-8 data is not NUL-terminated, so the size given with it is used.
  return std::string(data.utf8_string, data.data_size);
}

uint32_t decodeASN(MMDB_entry_s& entry) {
  MMDB_entry_data_s data{};
  if (MMDB_get_value(&entry, &data, "autonomous_system_number", nullptr) != MMDB_SUCCESS ||
      !data.has_data) {
    return 0;
  }
  switch (data.type) {
    case MMDB_DATA_TYPE_UINT16:
      return data.uint16;
    case MMDB_DATA_TYPE_UINT32:
      return data.uint32;
    case MMDB_DATA_TYPE_UINT64:
      // A number too large for 32 bits reads as 0, the same as no number.
      return data.uint64 <= UINT32_MAX ? static_cast<uint32_t>(data.uint64) : 0;
    default:
      return 0;
  }
}

}  // namespace

std::string CanonicalAddress(const std::array<uint8_t, 16>& address) {
  char buf[INET6_ADDRSTRLEN];
  if (isMapped(address)) {
    inet_ntop(AF_INET, address.data() + 12, buf, sizeof(buf));
  } else {
    inet_ntop(AF_INET6, address.data(), buf, sizeof(buf));
  }
  return buf;
}

struct Database::Impl {
  Kind kind;
  size_t cache_size;
  std::once_flag once;
  // Set once by Open before `loaded` is published; read-only afterwards.
  MMDB_s mmdb{};
  // The release store in Open pairs with the acquire loads, so a lookup that sees true also sees
  // mmdb and the cache pointer.
  std::atomic<bool> loaded{false};
  std::unique_ptr<LruCache<std::string>> country_cache;
  std::unique_ptr<LruCache<uint32_t>> asn_cache;
  // Relaxed ordering is enough, because the value is only a count and guards no data.
  std::atomic<uint64_t> searches{0};

  // Searches the database; false when the search itself failed (nothing is cached then).
  bool search(const std::array<uint8_t, 16>& address, MMDB_lookup_result_s& result) {
    // Counted before the search, so searches that fail are counted too.
    searches.fetch_add(1, std::memory_order_relaxed);
    // The storage is zeroed, so the port and other fields the lookup does not use are 0.
    sockaddr_storage storage{};
    if (isMapped(address)) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
      sin->sin_family = AF_INET;
      std::memcpy(&sin->sin_addr, address.data() + 12, 4);
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
      sin6->sin6_family = AF_INET6;
      std::memcpy(&sin6->sin6_addr, address.data(), 16);
    }
    int error = MMDB_SUCCESS;
    result = MMDB_lookup_sockaddr(&mmdb, reinterpret_cast<sockaddr*>(&storage), &error);
    return error == MMDB_SUCCESS;
  }

  template <class V, class Decode>
  V lookup(LruCache<V>* cache, const Address& address, Decode decode) {
    // The cache is null for the other kind's lookup, since Open creates only one of the two
    // caches. An ASN database's Country therefore answers empty without searching.
    if (!loaded.load(std::memory_order_acquire) || !cache || !address) return V{};
    std::string key = CanonicalAddress(*address);
    if (auto hit = cache->Get(key)) return *hit;
    MMDB_lookup_result_s result{};
    if (!search(*address, result)) return V{};
    // A search that found no record is cached as the empty value too, so repeated misses do not
    // search again; a failed search is not cached.
    V value = result.found_entry ? decode(result.entry) : V{};
    cache->Put(key, value);
    return value;
  }
};

Database::Database(Kind kind, size_t cache_size) : impl_(std::make_unique<Impl>()) {
  impl_->kind = kind;
  impl_->cache_size = cache_size;
}

Database::~Database() {
  // A failed Open leaves loaded false, so only a mapped database is closed.
  if (impl_->loaded.load()) MMDB_close(&impl_->mmdb);
}

Result<void> Database::Open(const std::string& path) {
  Result<void> result;
  // Later calls skip the lambda and return the default success result, even when the first call
  // failed.
  std::call_once(impl_->once, [&] {
    int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &impl_->mmdb);
    if (status != MMDB_SUCCESS) {
      std::string cause = MMDB_strerror(status);
      // errno adds the operating system's reason when the failure was an I/O error.
      if (status == MMDB_IO_ERROR && errno != 0) cause += ": " + std::string(strerror(errno));
      result = Fail("open " + path, Error(cause, ErrorKind::kIo));
      return;
    }
    if (impl_->kind == Kind::kCountry) {
      impl_->country_cache = std::make_unique<LruCache<std::string>>(impl_->cache_size);
    } else {
      impl_->asn_cache = std::make_unique<LruCache<uint32_t>>(impl_->cache_size);
    }
    impl_->loaded.store(true, std::memory_order_release);
  });
  return result;
}

bool Database::Loaded() const { return impl_->loaded.load(std::memory_order_acquire); }

std::string Database::Country(const Address& address) {
  return impl_->lookup(impl_->country_cache.get(), address, decodeCountry);
}

uint32_t Database::ASN(const Address& address) {
  return impl_->lookup(impl_->asn_cache.get(), address, decodeASN);
}

uint64_t Database::Searches() const { return impl_->searches.load(std::memory_order_relaxed); }

// Never destroyed: request threads may look up until the process ends.
Database& CountryDatabase() {
  static auto* db = new Database(Database::Kind::kCountry);
  return *db;
}

Database& ASNDatabase() {
  static auto* db = new Database(Database::Kind::kASN);
  return *db;
}

namespace {

Result<void> openLogged(Database& db, const std::string& path, std::string_view loaded_message) {
  // Loaded is read before Open, so the message is logged only by the call that actually opened the
  // database.
  const bool was_loaded = db.Loaded();
  auto result = db.Open(path);
  if (result && !was_loaded && db.Loaded()) {
    logger::App().Info().Str("path", path).Msg(loaded_message);
  }
  return result;
}

}  // namespace

Result<void> Init(const std::string& path) {
  return openLogged(CountryDatabase(), path, "MaxMind GeoIP database loaded");
}

Result<void> InitASN(const std::string& path) {
  return openLogged(ASNDatabase(), path, "MaxMind ASN database loaded");
}

std::string LookupCountry(std::string_view address) {
  // Without a database the text is not even parsed.
  if (!CountryDatabase().Loaded()) return {};
  return CountryDatabase().Country(ParseAddress(address));
}

// No Loaded test here; lookup itself answers empty when the database is not loaded.
std::string LookupCountryIP(const Address& address) { return CountryDatabase().Country(address); }

uint32_t LookupASN(std::string_view address) {
  if (!ASNDatabase().Loaded()) return 0;
  return ASNDatabase().ASN(ParseAddress(address));
}

uint32_t LookupASNIP(const Address& address) { return ASNDatabase().ASN(address); }

}  // namespace quarrow::geo
