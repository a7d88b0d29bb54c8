// The zone and certificate JSON readers: files from disk and bodies of the management API. A
// record that reads must write back to text that reads to the same record.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zone/records.h"
#include "zone/zone.h"

using namespace quarrow;

namespace {

// Encoding what was decoded must be a fixed point: decode(encode(x)) encodes to the same text.
template <class Decode, class Encode>
void CheckRoundTrip(std::string_view text, Decode decode, Encode encode, const char* what) {
  auto first = decode(text);
  if (!first) return;
  std::string once = encode(*first);
  auto second = decode(once);
  if (!second) {
    std::fprintf(stderr, "%s: written record does not read back: %s\n", what,
                 second.error().Text().c_str());
    std::abort();
  }
  if (encode(*second) != once) {
    std::fprintf(stderr, "%s: record changes on a second round trip\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckRoundTrip(
      text, [](std::string_view t) { return zone::DecodeZoneFile(t); },
      [](const std::shared_ptr<zone::Zone>& z) { return zone::EncodeZoneFile(*z); }, "zone file");
  CheckRoundTrip(
      text, [](std::string_view t) { return zone::DecodeCertificateFile(t); },
      [](const zone::CertificateFile& f) { return zone::EncodeCertificateFile(f); },
      "certificate file");
  CheckRoundTrip(
      text, [](std::string_view t) { return zone::DecodeZoneRequest(t); },
      [](const zone::ZoneRequest& r) { return zone::EncodeZoneRequest(r); }, "zone request");
  CheckRoundTrip(
      text, [](std::string_view t) { return zone::DecodeCertificateRequest(t); },
      [](const zone::CertEntry& e) { return zone::EncodeCertificateRequest(e); },
      "certificate request");
  (void)zone::DecodeZoneRequests(text);
  (void)zone::DecodeCertificateRequests(text);
  return 0;
}
