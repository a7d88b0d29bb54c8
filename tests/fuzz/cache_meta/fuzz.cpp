// The cache record reader: ".meta" files found in the cache directory at start and on every
// lookup. A record that reads must write back to text that reads to the same record.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cache/meta.h"

using namespace quarrow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)cache::ParseRfc3339(text);
  auto meta = cache::DecodeMeta(text);
  if (!meta) return 0;
  std::string once = cache::EncodeMeta(*meta);
  auto again = cache::DecodeMeta(once);
  if (!again) {
    std::fprintf(stderr, "written record does not read back: %s\n", again.error().Text().c_str());
    std::abort();
  }
  if (cache::EncodeMeta(*again) != once) {
    std::fprintf(stderr, "record changes on a second round trip\n");
    std::abort();
  }
  return 0;
}
