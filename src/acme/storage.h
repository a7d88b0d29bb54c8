// The ACME files: the account key in "account.json" under the ACME directory, and issued
// certificates in the certificate directory (the import's format plus an "acme" object).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "acme/keys.h"
#include "common/result.h"

namespace quarrow::acme {

using SystemTime = std::chrono::system_clock::time_point;

struct CertificateMetadata {
  bool Managed = false;
  SystemTime IssuedAt{};
  SystemTime ExpiresAt{};
  int64_t RenewalAttempts = 0;
  std::string LastError;
};

// The certificate file of one id.
struct CertificateConfig {
  std::vector<std::string> Domains;
  std::string Certificate;
  std::string PrivateKey;
  std::optional<CertificateMetadata> ACME;
};

// `secs` seconds and `ns` nanoseconds after the Unix epoch, held at the nearer end of what a
// SystemTime can hold (the years 1677 to 2262): a certificate valid until 9999 stays valid rather
// than wrapping round to an expiry in the past.
SystemTime TimeFromUnix(int64_t secs, int64_t ns = 0);

// RFC 3339 in UTC with the fraction's trailing zeros dropped; and its reading (any offset).
std::string FormatTime(SystemTime t);
std::optional<SystemTime> ParseTime(std::string_view text);

std::string EncodeCertificateConfig(const CertificateConfig& file);
Result<CertificateConfig> DecodeCertificateConfig(std::string_view text);

class Storage {
 public:
  Storage(std::string acme_path, std::string cert_path)
      : acme_path_(std::move(acme_path)), cert_path_(std::move(cert_path)) {}

  Result<void> SaveAccountKey(const EVP_PKEY* key) const;
  Result<Key> LoadAccountKey() const;

  Result<void> SaveCertificate(std::string_view id, std::string_view chain, std::string_view key,
                               const std::vector<std::string>& domains, SystemTime expiry) const;
  Result<CertificateConfig> LoadCertificate(std::string_view id) const;
  Result<void> UpdateCertificateMetadata(std::string_view id,
                                         const CertificateMetadata& metadata) const;
  // id -> metadata of every readable file whose "acme" object says managed.
  Result<std::map<std::string, CertificateMetadata>> ListManagedCertificates() const;

  const std::string& acmePath() const { return acme_path_; }
  const std::string& certPath() const { return cert_path_; }

 private:
  std::string certFile(std::string_view id) const;
  Result<void> writeCertificate(std::string_view id, const CertificateConfig& file) const;

  std::string acme_path_;
  std::string cert_path_;
};

// Creates both directories (with parents, 0700).
Result<Storage> NewStorage(const std::string& acme_path, const std::string& cert_path);

}  // namespace quarrow::acme
