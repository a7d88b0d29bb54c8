/*
 * Reads and writes the ACME account key and the per-id certificate files as JSON, with keys
 * matched without regard to case on reading. Times are stored as RFC 3339 text through FormatTime
 * and ParseTime, which go through TimeFromUnix so that far-off years are clamped rather than
 * wrapped. Every write goes through writeFile, so each save replaces a whole file.
 * UpdateCertificateMetadata and ListManagedCertificates both read through LoadCertificate and
 * DecodeCertificateConfig, so a file that fails to decode cannot be updated and is left out of the
 * listing.
 */
#include "acme/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json.h"
#include "logger/logger.h"
#include "zone/import.h"
#include "zone/records.h"

namespace quarrow::acme {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kAccountFile = "account.json";

// Byte-wise ASCII comparison; the length check comes first, so names that differ only in length
// never reach the loop.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The value of `key`, matched without regard to case (the last match wins); null when absent.
const Json* field(const Json& object, std::string_view key) {
  const Json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFold(it.key(), key)) found = &it.value();
  }
  // A key that is present with a JSON null value is reported the same way as a missing one, so
  // callers keep their defaults for both.
  return found != nullptr && found->is_null() ? nullptr : found;
}

// An absent or null key succeeds and leaves `out` untouched, so the caller's default stays; a
// present value that is not a string fails the whole decode.
Result<void> readString(const Json& object, std::string_view key, std::string& out) {
  const Json* v = field(object, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return Fail("json: wrong type of \"" + std::string(key) + "\"", ErrorKind::kInvalid);
  out = v->get<std::string>();
  return {};
}

Result<CertificateMetadata> readMetadata(const Json& j) {
  CertificateMetadata m;
  if (!j.is_object()) return Fail("json: \"acme\" is not an object", ErrorKind::kInvalid);
  if (const Json* v = field(j, "managed")) {
    if (!v->is_boolean()) return Fail("json: wrong type of \"managed\"", ErrorKind::kInvalid);
    m.Managed = v->get<bool>();
  }
  // A missing or empty time string leaves the field at the epoch default. The epoch is written
  // back as "1970-01-01T00:00:00Z", which parses to the epoch again, so a round trip keeps it.
  for (auto [key, out] : {std::pair{"issuedAt", &m.IssuedAt}, {"expiresAt", &m.ExpiresAt}}) {
    std::string text;
    if (auto r = readString(j, key, text); !r) return Fail(r.error());
    if (text.empty()) continue;
    auto t = ParseTime(text);
    if (!t) return Fail("json: \"" + std::string(key) + "\" is not an RFC 3339 time", ErrorKind::kInvalid);
    *out = *t;
  }
  if (const Json* v = field(j, "renewalAttempts")) {
    if (!v->is_number_integer()) return Fail("json: wrong type of \"renewalAttempts\"", ErrorKind::kInvalid);
    m.RenewalAttempts = v->get<int64_t>();
  }
  if (auto r = readString(j, "lastError", m.LastError); !r) return Fail(r.error());
  return m;
}

// Binary mode keeps the bytes as stored. Only a failed open or a bad stream is an error, so an
// empty file reads as "".
Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": " + std::strerror(errno), ErrorKind::kIo);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Fail("read " + path + ": " + std::strerror(errno), ErrorKind::kIo);
  return text.str();
}

// Written to a temporary file beside the target and renamed over it, so that a crash leaves the
// old file or the new one, never a truncated one.
Result<void> writeFile(const std::string& path, std::string_view data) {
  // The process id in the temporary name keeps two processes from writing the same temporary file.
  // Mode 0600 keeps the private keys in these files readable only by the owner.
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("open " + tmp + ": " + std::strerror(errno), ErrorKind::kIo);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A write cut short by a signal is retried; a short write moves `done` on and loops, and a
    // zero-byte write is treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail("write " + tmp + ": " + why, ErrorKind::kIo);
    }
    done += static_cast<size_t>(n);
  }
  // fsync comes before rename, so the data is on disk before the name points at it. The
  // short-circuit stops at the first step that fails.
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return Fail("write " + path + ": " + why, ErrorKind::kIo);
  }
  return {};
}

Result<void> makeDirectory(const std::string& path) {
  if (path.empty()) return Fail("mkdir : no such file or directory", ErrorKind::kIo);
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Fail("mkdir " + path + ": " + ec.message(), ErrorKind::kIo);
  // Replaces the mode with 0700 even when the directory already existed.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
  return {};
}

}  // namespace

SystemTime TimeFromUnix(int64_t secs, int64_t ns) {
  using Duration = SystemTime::duration;
  // The largest whole second a SystemTime can hold, less one, so that adding `ns` below one second
  // cannot overflow. With nanosecond ticks this is 9223372035.
  constexpr int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count() - 1;
  if (secs >= kLimit) return SystemTime::max();
  if (secs <= -kLimit) return SystemTime::min();
  return SystemTime(std::chrono::duration_cast<Duration>(std::chrono::seconds(secs) +
                                                         std::chrono::nanoseconds(ns)));
}

std::string FormatTime(SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so negative times are moved down one second. For example, ns =
  // -1 gives secs 0 and frac -1, then secs -1 and frac 999999999, which prints
  // "1969-12-31T23:59:59.999999999Z".
  time_t secs = static_cast<time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(frac));
    std::string f = digits;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

std::optional<SystemTime> ParseTime(std::string_view text) {
  struct tm tm{};
  // strptime needs a NUL-terminated string, which a string_view does not promise.
  std::string copy(text);
  const char* p = strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  // 20 is the length of the shortest accepted form, "YYYY-MM-DDTHH:MM:SSZ".
  if (p == nullptr || copy.size() < 20) return std::nullopt;
  int64_t frac_ns = 0;
  if (*p == '.') {
    ++p;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
      if (digits < 9) frac_ns = frac_ns * 10 + (*p - '0');
    }
    if (digits == 0) return std::nullopt;
    // Digits past the ninth are consumed but dropped, and fewer digits are scaled up. For example,
    // ".5" gives 5, then 5×10^8 = 500000000 ns.
    for (int d = std::min(digits, 9); d < 9; ++d) frac_ns *= 10;
  }
  int64_t offset = 0;
  if (*p == 'Z' || *p == 'z') {
    ++p;
  } else if ((*p == '+' || *p == '-') && std::strlen(p) == 6 && p[3] == ':') {
    int hours = (p[1] - '0') * 10 + (p[2] - '0');
    int mins = (p[4] - '0') * 10 + (p[5] - '0');
    offset = (hours * 60 + mins) * 60 * (*p == '-' ? -1 : 1);
    p += 6;
  } else {
    return std::nullopt;
  }
  if (*p != '\0') return std::nullopt;
  // timegm reads the fields as UTC, so the offset is subtracted. For example, "12:00:00+02:00"
  // becomes 10:00 UTC, since 12 h − 7200 s = 10 h.
  return TimeFromUnix(static_cast<int64_t>(timegm(&tm)) - offset, frac_ns);
}

std::string EncodeCertificateConfig(const CertificateConfig& file) {
  // ordered_json keeps insertion order, so the keys appear as domains, certificate, privateKey and
  // then acme.
  Json j = Json::object();
  j["domains"] = file.Domains;
  j["certificate"] = file.Certificate;
  j["privateKey"] = file.PrivateKey;
  if (file.ACME) {
    const CertificateMetadata& m = *file.ACME;
    Json a = Json::object();
    a["managed"] = m.Managed;
    a["issuedAt"] = FormatTime(m.IssuedAt);
    a["expiresAt"] = FormatTime(m.ExpiresAt);
    a["renewalAttempts"] = m.RenewalAttempts;
    if (!m.LastError.empty()) a["lastError"] = m.LastError;
    j["acme"] = std::move(a);
  }
  // Indent of 2 with non-ASCII text left unescaped. Invalid UTF-8 is replaced instead of making
  // dump throw.
  return zone::HTMLSafeJSON(j.dump(2, ' ', false, Json::error_handler_t::replace));
}

Result<CertificateConfig> DecodeCertificateConfig(std::string_view text) {
  auto j = ParseJSON(text, JSONInput::kWhole);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("json: certificate file is not an object", ErrorKind::kInvalid);
  CertificateConfig out;
  // Any non-string element fails the whole file rather than being skipped. A missing "domains"
  // leaves the list empty.
  if (const Json* domains = field(*j, "domains")) {
    if (!domains->is_array()) return Fail("json: wrong type of \"domains\"", ErrorKind::kInvalid);
    for (const auto& d : *domains) {
      if (!d.is_string()) return Fail("json: wrong type of \"domains\"", ErrorKind::kInvalid);
      out.Domains.push_back(d.get<std::string>());
    }
  }
  if (auto r = readString(*j, "certificate", out.Certificate); !r) return Fail(r.error());
  if (auto r = readString(*j, "privateKey", out.PrivateKey); !r) return Fail(r.error());
  // With no "acme" object, ACME stays empty, and ListManagedCertificates then skips the file.
  if (const Json* acme = field(*j, "acme")) {
    auto m = readMetadata(*acme);
    if (!m) return Fail(m.error());
    out.ACME = std::move(*m);
  }
  return out;
}

Result<Storage> NewStorage(const std::string& acme_path, const std::string& cert_path) {
  if (auto r = makeDirectory(acme_path); !r) return Fail("failed to create ACME path", r.error());
  if (auto r = makeDirectory(cert_path); !r) return Fail("failed to create cert path", r.error());
  return Storage(acme_path, cert_path);
}

// Stored as {"privateKey": <PEM>} through writeFile, so the account file is replaced whole with
// mode 0600.
Result<void> Storage::SaveAccountKey(const EVP_PKEY* key) const {
  auto pem = encodePrivateKey(key);
  if (!pem) return Fail(pem.error());
  Json j = Json::object();
  j["privateKey"] = *pem;
  return writeFile((fs::path(acme_path_) / kAccountFile).string(),
                   zone::HTMLSafeJSON(j.dump(2)));
}

Result<Key> Storage::LoadAccountKey() const {
  auto text = readFile((fs::path(acme_path_) / kAccountFile).string());
  if (!text) return Fail(text.error());
  auto j = ParseJSON(*text, JSONInput::kWhole);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("json: account file is not an object", ErrorKind::kInvalid);
  std::string pem;
  if (auto r = readString(*j, "privateKey", pem); !r) return Fail(r.error());
  return parsePrivateKey(pem);
}

// The id is the file stem, so "example" maps to "<cert_path>/example.json".
// ListManagedCertificates recovers "example" from the stem, and an id with dots such as "a.b"
// round-trips the same way.
std::string Storage::certFile(std::string_view id) const {
  return (fs::path(cert_path_) / (std::string(id) + ".json")).string();
}

Result<void> Storage::writeCertificate(std::string_view id, const CertificateConfig& file) const {
  return writeFile(certFile(id), EncodeCertificateConfig(file));
}

Result<void> Storage::SaveCertificate(std::string_view id, std::string_view chain,
                                      std::string_view key,
                                      const std::vector<std::string>& domains,
                                      SystemTime expiry) const {
  // Each save starts the metadata afresh: managed, issued now, zero renewal attempts and no last
  // error, overwriting whatever the previous file held.
  CertificateConfig file{domains, std::string(chain), std::string(key),
                         CertificateMetadata{true, std::chrono::system_clock::now(), expiry, 0, {}}};
  logger::App().Debug().Str("path", certFile(id)).Msg("Saving ACME certificate");
  return writeCertificate(id, file);
}

Result<CertificateConfig> Storage::LoadCertificate(std::string_view id) const {
  auto text = readFile(certFile(id));
  if (!text) return Fail(text.error());
  return DecodeCertificateConfig(*text);
}

Result<void> Storage::UpdateCertificateMetadata(std::string_view id,
                                                const CertificateMetadata& metadata) const {
  // Read-modify-write: the domains, chain and key are kept from disk and only the "acme" object is
  // replaced. A missing or undecodable file fails the update.
  auto file = LoadCertificate(id);
  if (!file) return Fail(file.error());
  file->ACME = metadata;
  return writeCertificate(id, *file);
}

Result<std::map<std::string, CertificateMetadata>> Storage::ListManagedCertificates() const {
  auto files = zone::ListJSONFiles(cert_path_);
  if (!files) return Fail(files.error());
  std::map<std::string, CertificateMetadata> out;
  for (const std::string& path : *files) {
    std::string id = fs::path(path).stem().string();
    auto file = LoadCertificate(id);
    // Files that cannot be read or decoded are skipped without an error, as are files that have no
    // metadata or are not managed.
    if (!file || !file->ACME || !file->ACME->Managed) continue;
    out.emplace(std::move(id), *file->ACME);
  }
  return out;
}

}  // namespace quarrow::acme
