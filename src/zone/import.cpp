/*
 * Reads and writes the on-disk zone and certificate directories. ListJSONFiles yields sorted
 * "*.json" paths. loadZones and loadCertificates read, decode and build each file and stop at the
 * first failure. Import and Reload hand the results to the registry and log what it skipped;
 * Import registers zones before it reads any certificate, while Reload loads both sets before one
 * ReplaceFromImport call. The writers check that names are single path components, then publish
 * each file through a temporary file, fsync and rename; the bulk writers first delete every listed
 * JSON file.
 */
#include "zone/import.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "logger/logger.h"
#include "zone/records.h"

namespace quarrow::zone {
namespace {

// Used both to filter the listing and to build file names; loadCertificates also strips this
// suffix's length from a file name to recover the certificate id.
constexpr std::string_view kJSONSuffix = ".json";

// ENOENT maps to kNotFound so callers can tell a missing file from other I/O failures; the message
// reads like "open zones/a.json: No such file or directory".
Error osError(std::string_view op, const std::string& path, int err) {
  Error e(std::string(op) + " " + path + ": " + std::strerror(err),
          err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo);
  return e;
}

// A zone name or certificate id becomes a file name: it must stay one path component.
Result<void> checkName(std::string_view name, std::string_view what) {
  // Rejects the empty name, "." and "..", any "/" and an embedded NUL, so the joined path stays
  // directly inside the directory; "a.b" passes because only whole-component dots are refused.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return Fail("invalid " + std::string(what) + " \"" + std::string(name) +
                    "\": must be a single path component",
                ErrorKind::kInvalid);
  }
  return {};
}

// An empty directory stands for the current one, so the bare name is returned; a separator is
// added only when missing, e.g. ("z", "a.json") and ("z/", "a.json") both give "z/a.json".
std::string joinPath(const std::string& directory, std::string_view file) {
  if (directory.empty()) return std::string(file);
  std::string out = directory;
  if (out.back() != '/') out += '/';
  out += file;
  return out;
}

// fileFor("zones", "example") gives "zones/example.json"; every caller runs checkName on the name
// first.
std::string fileFor(const std::string& directory, std::string_view name) {
  return joinPath(directory, std::string(name) + std::string(kJSONSuffix));
}

// Reads the whole file in 16 KiB chunks until read returns 0 and retries reads interrupted by a
// signal; errno is saved before close, which could overwrite it, and the descriptor is closed on
// every path.
Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(osError("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(osError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Creates the directory and any missing parents: an existing directory succeeds, an existing
// non-directory fails with ENOTDIR, otherwise the parent (everything before the last slash,
// ignoring a trailing one) is created first by recursion.
Result<void> mkdirAll(const std::string& directory, mode_t mode) {
  if (directory.empty()) return {};
  struct stat st {};
  if (::stat(directory.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(osError("mkdir", directory, ENOTDIR));
  }
  // Searching from size()-2 skips a trailing slash, so "a/b/" recurses on "a"; slash > 0 stops at
  // the root of an absolute path, e.g. "/a" gives slash 0 and no recursion.
  auto slash = directory.find_last_of('/', directory.size() - 2);
  if (slash != std::string::npos && slash > 0) {
    if (auto r = mkdirAll(directory.substr(0, slash), mode); !r) return r;
  }
  // EEXIST is accepted because the directory may have appeared after the stat above.
  if (::mkdir(directory.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(osError("mkdir", directory, errno));
  }
  return {};
}

// Loops because write may accept fewer bytes than asked; EINTR retries, and any other error
// returns false with errno left for the caller to report.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes `data` to a temporary file beside `path`, flushes it and renames it over `path`: a
// reader (or a restart after a crash) sees the old file or the new one, never a part.
Result<void> publishFile(const std::string& path, std::string_view data, mode_t mode) {
  // dir keeps its trailing slash, e.g. "zones/a.json" gives "zones/" and "a.json"; a bare name
  // uses "." so the temporary file and the directory fsync both use the current directory.
  auto slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A leading dot and no ".json" ending keep the temporary file out of every listing.
  std::string tmp = joinPath(dir, "." + base + ".tmp-XXXXXX");
  // mkstemp fills in the XXXXXX in place and creates the file exclusively, so two writers of the
  // same name get distinct temporaries; keeping it in the same directory keeps the rename on one
  // filesystem.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail(osError("open", path, errno));
  // Each failure after mkstemp closes the descriptor and unlinks the temporary; errno is read as
  // the argument before these calls run.
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(osError(op, path, err));
  };
  // The mode is set explicitly because mkstemp creates files owner-only; zones widen it to 0644,
  // certificates keep 0600.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (!writeAll(fd, data)) return fail("write", errno);
  // The data reaches the disk before the rename, so after a crash the renamed file does not appear
  // with missing contents.
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(osError("close", path, err));
  }
  // rename replaces the target in one step; if it fails the temporary is removed and the old file
  // stays as it was.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(osError("rename", path, err));
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure to open or sync the directory is ignored: the new file is already in place, only the
  // rename's durability across a crash is weaker.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// A missing file reports kNotFound through osError.
Result<void> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(osError("remove", path, errno));
  return {};
}

// Empties the directory of its "*.json" files before a bulk write; removal errors are ignored.
Result<void> removeListed(const std::string& directory) {
  // Only "*.json" entries are removed, so publishFile's temporaries (which end in a random suffix)
  // and other files stay; a listing error returns before anything is deleted.
  auto files = ListJSONFiles(directory);
  if (!files) return Fail(files.error());
  for (const auto& f : *files) ::unlink(f.c_str());
  return {};
}

// The last path component: "zones/a.json" gives "a.json".
std::string baseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One debug line per domain the registry skipped, worded by whether the skip was for a wildcard,
// then one summary line with the zone name and its domain count.
void logZoneImport(const Zone& zone, const ImportSkips& skips) {
  for (const auto& s : skips) {
    logger::App()
        .Debug()
        .Str("domain", s.domain)
        .Msg(s.wildcard ? "Wildcard zone already registered, skipping"
                        : "Domain already registered, skipping");
  }
  logger::App()
      .Debug()
      .Str("zone", zone.Zone)
      .Int("domains", static_cast<int64_t>(zone.Domains.size()))
      .Msg("Imported zone");
}

void logCertificateImport(const std::vector<std::string>& domains, const ImportSkips& skips) {
  for (const auto& s : skips) {
    logger::App()
        .Debug()
        .Str("domain", s.domain)
        .Msg(s.wildcard ? "Wildcard certificate already registered, skipping"
                        : "Certificate already registered, skipping");
  }
  // A certificate with no domains logs an empty domain field instead of reading front() of an
  // empty vector.
  logger::App()
      .Debug()
      .Str("domain", domains.empty() ? std::string_view() : std::string_view(domains.front()))
      .Int("domains", static_cast<int64_t>(domains.size()))
      .Msg("Imported certificate");
}

// Packs the fatal log line, the file path and the cause into the error side of an ImportResult.
tl::unexpected<ImportFailure> importFailure(std::string message, std::string file, Error error) {
  return tl::unexpected(ImportFailure{std::move(message), std::move(file), std::move(error)});
}

// Files are visited in ListJSONFiles order and the first one that fails ends the call with no
// zones, so one bad file fails the whole load.
tl::expected<std::vector<ZonePtr>, ImportFailure> loadZones(const std::string& zone_path) {
  auto files = ListJSONFiles(zone_path);
  if (!files) return importFailure("Failed to list zone config files", "", files.error());
  std::vector<ZonePtr> zones;
  zones.reserve(files->size());
  for (const auto& path : *files) {
    auto zone = loadZoneFile(path);
    if (!zone) return importFailure("Failed to load zone config", path, zone.error());
    zones.push_back(std::move(*zone));
  }
  return zones;
}

using ImportedCertificates = std::vector<Registry::ImportedCertificate>;

// All or nothing like loadZones; each certificate's id is its file name without ".json".
tl::expected<ImportedCertificates, ImportFailure> loadCertificates(const std::string& cert_path) {
  auto files = ListJSONFiles(cert_path);
  if (!files) return importFailure("Failed to list certificate files", "", files.error());
  ImportedCertificates certs;
  certs.reserve(files->size());
  for (const auto& path : *files) {
    auto loaded = loadCertificateFile(path);
    if (!loaded) return importFailure("Failed to load certificate", path, loaded.error());
    std::string id = baseName(path);
    // ListJSONFiles returns only names ending in ".json", so dropping five characters leaves the
    // id: "certs/site.json" gives "site".
    id.resize(id.size() - kJSONSuffix.size());
    certs.push_back({std::move(id), std::move(loaded->domains), std::move(loaded->certificate)});
  }
  return certs;
}

void logImport(const std::vector<ZonePtr>& zones, const std::vector<ImportSkips>& skips) {
  // skips[i] is taken as the skip list for zones[i], so skips needs at least as many entries as
  // zones.
  for (size_t i = 0; i < zones.size(); ++i) logZoneImport(*zones[i], skips[i]);
}

void logImport(const ImportedCertificates& certs, const std::vector<ImportSkips>& skips) {
  for (size_t i = 0; i < certs.size(); ++i) logCertificateImport(certs[i].domains, skips[i]);
}

}  // namespace

// Uses opendir and readdir, keeps names that end in ".json" and are not directories, sorts them,
// then prefixes the directory. A path with an embedded NUL is rejected because the C call would
// see a shorter path; a directory that cannot be opened gives an empty list, not an error.
Result<std::vector<std::string>> ListJSONFiles(const std::string& directory) {
  if (directory.find('\0') != std::string::npos) {
    return Fail("invalid directory path", ErrorKind::kInvalid);
  }
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
  if (dir == nullptr) return names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!name.ends_with(kJSONSuffix)) continue;
    // Subdirectories are not searched, whatever their name.
    bool is_dir = e->d_type == DT_DIR;
    // Some filesystems report DT_UNKNOWN, so stat decides; if stat fails the entry counts as a
    // file and is kept.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::stat(joinPath(directory, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir) names.emplace_back(name);
  }
  ::closedir(dir);
  // std::sort on strings compares bytes, so "B.json" comes before "a.json"; this order decides
  // which file claims a name first during import.
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const auto& n : names) paths.push_back(joinPath(directory, n));
  return paths;
}

// Reads, decodes, then compiles every rule and stops at the first compile error, so IndexRules and
// InitBalancer see only compiled rules; each rule gets a debug line before it is compiled.
Result<std::shared_ptr<Zone>> loadZoneFile(const std::string& path) {
  auto text = readFile(path);
  if (!text) return Fail(text.error());
  auto zone = DecodeZoneFile(*text);
  if (!zone) return Fail(zone.error());
  Zone& z = **zone;
  logger::App()
      .Debug()
      .Str("zone", z.Zone)
      .Int("rules_loaded", static_cast<int64_t>(z.Rules.size()))
      .Msg("Loaded zone config");
  for (auto& rule : z.Rules) {
    logger::App()
        .Debug()
        .Str("type", rule.Type)
        .Str("action", rule.Action)
        .Int("conditionGroups", static_cast<int64_t>(rule.ConditionGroups.size()))
        .Msg("Processing rule");
    if (auto r = rule.Compile(); !r) return Fail(r.error());
  }
  z.IndexRules();
  z.InitBalancer();
  return zone;
}

Result<LoadedCertificate> loadCertificateFile(const std::string& path) {
  auto text = readFile(path);
  if (!text) return Fail(text.error());
  auto file = DecodeCertificateFile(*text);
  if (!file) return Fail(file.error());
  // The certificate and key text are parsed into a certified key here, so a bad certificate or key
  // fails this load rather than a later registration.
  auto cert = net::tls::ParseCertifiedKey(file->Certificate, file->PrivateKey);
  if (!cert) return Fail(cert.error());
  return LoadedCertificate{std::move(*cert), std::move(file->Domains)};
}

// Zones are registered before certificates are read, so when a certificate fails the error is
// returned while this call's zones stay registered.
ImportResult Import(const std::string& zone_path, const std::string& cert_path,
                    Registry& registry) {
  auto zones = loadZones(zone_path);
  if (!zones) return tl::unexpected(std::move(zones.error()));
  logImport(*zones, registry.ImportZones(*zones));
  auto certs = loadCertificates(cert_path);
  if (!certs) return tl::unexpected(std::move(certs.error()));
  logImport(*certs, registry.ImportCertificates(*certs));
  return {};
}

// Unlike Import, both sets are loaded before the registry is touched and go to ReplaceFromImport
// together; its two skip lists are logged per zone and per certificate.
ImportResult Reload(const std::string& zone_path, const std::string& cert_path,
                    Registry& registry) {
  auto zones = loadZones(zone_path);
  if (!zones) return tl::unexpected(std::move(zones.error()));
  auto certs = loadCertificates(cert_path);
  if (!certs) return tl::unexpected(std::move(certs.error()));
  auto skips = registry.ReplaceFromImport(*zones, *certs);
  logImport(*zones, skips.zones);
  logImport(*certs, skips.certificates);
  return {};
}

// The name is checked before any filesystem change, then the directory is created (0755, with
// parents), then the file is published 0644.
Result<void> PersistZone(const Zone& zone, const std::string& directory) {
  if (auto r = checkName(zone.Zone, "zone name"); !r) return r;
  if (auto r = mkdirAll(directory, 0755); !r) return r;
  return publishFile(fileFor(directory, zone.Zone), EncodeZoneFile(zone), 0644);
}

Result<void> PersistAllZones(const std::vector<std::shared_ptr<const Zone>>& zones,
                             const std::string& directory) {
  // Existing files go first so zones missing from the list leave no file behind; if a later write
  // fails, the directory holds only the zones written up to that point.
  if (auto r = removeListed(directory); !r) return r;
  for (const auto& z : zones) {
    if (auto r = PersistZone(*z, directory); !r) return r;
  }
  return {};
}

// Deleting a zone that has no file returns a kNotFound error from removeFile.
Result<void> DeleteZoneFile(std::string_view name, const std::string& directory) {
  if (auto r = checkName(name, "zone name"); !r) return r;
  return removeFile(fileFor(directory, name));
}

Result<void> PersistCertificate(std::string_view id, const std::vector<std::string>& domains,
                                std::string_view certificate, std::string_view private_key,
                                const std::string& directory) {
  // Unlike PersistZone, this does not create the directory.
  if (auto r = checkName(id, "certificate id"); !r) return r;
  CertificateFile file{domains, std::string(certificate), std::string(private_key)};
  // Owner only: the file holds a private key.
  return publishFile(fileFor(directory, id), EncodeCertificateFile(file), 0600);
}

Result<void> PersistAllCertificates(const std::vector<CertEntry>& entries,
                                    const std::string& directory) {
  // Same order as PersistAllZones: all listed files removed, then one file per entry, stopping at
  // the first error.
  if (auto r = removeListed(directory); !r) return r;
  for (const auto& e : entries) {
    if (auto r = PersistCertificate(e.ID, e.Domains, e.Certificate, e.PrivateKey, directory); !r) {
      return r;
    }
  }
  return {};
}

Result<void> DeleteCertificateFile(std::string_view id, const std::string& directory) {
  // A missing file gives kNotFound, as in DeleteZoneFile.
  if (auto r = checkName(id, "certificate id"); !r) return r;
  return removeFile(fileFor(directory, id));
}

}  // namespace quarrow::zone
