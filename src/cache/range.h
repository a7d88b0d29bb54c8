// Byte ranges of cached objects: a client's "Range" header, the fixed-size shards a large object
// is cached in, and the two ways a range is answered from disk (cut from a whole object, or
// assembled from consecutive shards).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "net/asio.h"
#include "net/http/headers.h"
#include "net/http/response_writer.h"
#include "cache/streaming_writer.h"

namespace quarrow::cache {

class Cache;

// Both ends inclusive.
struct ByteRange {
  int64_t Start = 0;
  int64_t End = 0;

  int64_t Length() const { return End - Start + 1; }
  // "bytes Start-End/total".
  std::string ContentRangeHeader(int64_t total) const;
  bool operator==(const ByteRange&) const = default;
};

// The span of one shard within its object; shard i covers [i*S, (i+1)*S - 1].
struct ShardRange {
  int64_t Index = 0;
  int64_t Start = 0;
  int64_t End = 0;
  bool operator==(const ShardRange&) const = default;
};

// A client's "Range" value against an object of `size` bytes (size <= 0: unknown). Only one
// range is supported; none for anything else, and for a range that starts at or past the end.
std::optional<ByteRange> ParseRangeHeader(std::string_view value, int64_t size);

// "bytes=<first>-<last>" with both ends given as plain decimals and last >= first: the only form
// that is answered from shards (suffix, open-ended and multiple ranges are not).
std::optional<ByteRange> parseClosedRange(std::string_view value);

// "bytes <first>-<last>/<total>" of a 206 answer, all three decimal.
struct ContentRange {
  int64_t First = 0;
  int64_t Last = 0;
  int64_t Total = 0;
};
std::optional<ContentRange> parseContentRange(std::string_view value);

ShardRange shardAt(int64_t index, int64_t shard_size);
// The shards holding [range.Start, range.End], ascending.
std::vector<ShardRange> shardsOf(const ByteRange& range, int64_t shard_size);
// Object key + "#shard" + decimal index.
std::string shardKey(std::string_view key, int64_t index);

// The part of `range` inside `shard`: where it begins in the shard's body and how many bytes.
struct ShardSlice {
  int64_t offset = 0;
  int64_t length = 0;
};
ShardSlice sliceOf(const ShardRange& shard, const ByteRange& range);

// Answers `range` of the whole object under `key` with a 206: stored headers without the
// edge-owned ones and the framing, then "Content-Range" against `total`, "Content-Length",
// "Accept-Ranges" and the edge's fields with "Edge-Cache". False only when nothing was sent (record or
// body unreadable). A body that ends early aborts the response.
awaitable<bool> StreamRangeTo(Cache& cache, std::string_view key, net::http::ResponseWriter& writer,
                              ByteRange range, int64_t total, std::string_view edge_cache,
                              const ReplayPolicy& policy);

struct ShardSent {
  int64_t bytes = 0;
  std::optional<Error> error;
};

// Sends the part of `range` that lies in `shard`. With `header_sent` false it first sends the
// 206 header block for the whole answer from the shard's stored headers, announcing `total`.
// Callers go through the shards in ascending order and stop at the first error; a shard body
// that ends before its part is complete is an error too, since the answer's length was announced.
awaitable<ShardSent> StreamShardRangeTo(Cache& cache, std::string_view shard_key,
                                        net::http::ResponseWriter& writer, ShardRange shard,
                                        ByteRange range, int64_t total, bool header_sent,
                                        std::string_view edge_cache, const ReplayPolicy& policy);

}  // namespace quarrow::cache
