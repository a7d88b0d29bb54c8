// The JSON forms of zones and certificates: the zone and certificate files, and the bodies the
// management API exchanges.
//
// Reading: keys match without regard to letter case (the last matching key wins), unknown keys
// are ignored, a value of the wrong JSON type is an error, and null, a missing key and [] all give
// an empty list. Writing: keys in a fixed order, empty optional keys left out, two-space
// indentation with ": ", no newline after the closing brace, and "<", ">", "&" escaped as
// \u003c, \u003e, \u0026 so that a record can sit inside an HTML page unharmed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "zone/zone.h"

namespace quarrow::zone {

// Files are indented; answers on the wire are compact.
enum class JSONLayout { kIndented, kCompact };

// Encoded JSON text with "<", ">", "&" and the line separators U+2028, U+2029 written as unicode
// escapes: the text can then sit inside an HTML page or a script unharmed.
std::string HTMLSafeJSON(const std::string& text);

// The zone file. Decoding parses only: the rules are not compiled yet.
std::string EncodeZoneFile(const Zone& zone);
Result<std::shared_ptr<Zone>> DecodeZoneFile(std::string_view text);

// A JSON array of rule records, as the API hands it over (not compiled).
Result<std::vector<Rule>> DecodeRules(std::string_view text);

// The certificate file; the id is the file's name, not a key.
struct CertificateFile {
  std::vector<std::string> Domains;
  std::string Certificate;  // PEM, leaf first
  std::string PrivateKey;   // PEM
};
std::string EncodeCertificateFile(const CertificateFile& file);
Result<CertificateFile> DecodeCertificateFile(std::string_view text);

// API bodies. Request decoding reads the first JSON value of the text and ignores the rest.
struct ZoneRequest {
  std::string Zone;
  std::vector<std::string> Domains;
  std::vector<Upstream> Upstreams;
  std::string Rules;  // the "rules" value as raw JSON text; empty when absent
};
Result<ZoneRequest> DecodeZoneRequest(std::string_view text);
Result<std::vector<ZoneRequest>> DecodeZoneRequests(std::string_view text);
std::string EncodeZoneRequest(const ZoneRequest& request);
std::string EncodeZoneResponse(const Zone& zone, JSONLayout layout = JSONLayout::kIndented);
std::string EncodeZoneListResponse(const std::vector<std::shared_ptr<const Zone>>& zones,
                                   JSONLayout layout = JSONLayout::kIndented);

Result<CertEntry> DecodeCertificateRequest(std::string_view text);
Result<std::vector<CertEntry>> DecodeCertificateRequests(std::string_view text);
std::string EncodeCertificateRequest(const CertEntry& request);
std::string EncodeCertificateResponse(const CertificateInfo& info,
                                      JSONLayout layout = JSONLayout::kIndented);
std::string EncodeCertificateListResponse(const std::vector<CertificateInfo>& infos,
                                          JSONLayout layout = JSONLayout::kIndented);

}  // namespace quarrow::zone
