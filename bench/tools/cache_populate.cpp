// Fills a cache directory with `count` small objects in the store's own file format, as if the
// edge had fetched "https://<host>/obj/<i>" for every i below count: body and record per object,
// fresh for 30 days. For benchmarks that need a large cache without an origin to fill it.
//
//   build/bench/bench_cache_populate DIR COUNT [HOST [BODY_BYTES]]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cache/cache.h"
#include "cache/expiry.h"
#include "cache/files.h"
#include "cache/key.h"

int main(int argc, char** argv) {
  using namespace quarrow::cache;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DIR COUNT [HOST [BODY_BYTES]]\n", argv[0]);
    return 2;
  }
  const std::string host = argc > 3 ? argv[3] : "localhost";
  const long body_size = argc > 4 ? std::atol(argv[4]) : 1024;
  const long count = std::atol(argv[2]);
  if (count <= 0 || body_size < kMinObjectSize) {
    std::fprintf(stderr, "COUNT must be positive and BODY_BYTES at least %lld\n",
                 static_cast<long long>(kMinObjectSize));
    return 2;
  }
  if (auto made = files::mkdirAll(argv[1], 0755); !made) {
    std::fprintf(stderr, "%s\n", made.error().Text().c_str());
    return 1;
  }
  Cache cache(argv[1]);
  const std::string body(static_cast<size_t>(body_size), 'q');
  CacheMeta meta;
  meta.Header = {{"Content-Type", {"application/octet-stream"}},
                 {"Etag", {"\"bench\""}},
                 {"Last-Modified", {"Mon, 11 Dec 2023 08:15:02 GMT"}}};
  meta.StatusCode = 200;
  meta.CachedAt = meta.LastChecked = Clock::now();
  meta.ExpiresAt = meta.CachedAt + std::chrono::hours(24 * 30);
  meta.ETag = "\"bench\"";
  meta.ContentLength = body_size;
  meta.TTL = ttlSeconds(meta.CachedAt, meta.ExpiresAt);
  for (long i = 0; i < count; ++i) {
    meta.Key = BuildCacheKey(host, "/obj/" + std::to_string(i), "", "");
    const std::string hash = hashKey(meta.Key);
    // The body before its record, as the store publishes.
    auto written = files::writeFile(cache.dataPath(hash), body, 0644);
    if (written) written = files::writeFile(cache.metaPath(hash), EncodeMeta(meta), 0644);
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().Text().c_str());
      return 1;
    }
  }
  return 0;
}
