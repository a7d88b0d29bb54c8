// A client's "Range" header against objects of every size, the closed ranges answered from
// shards, an origin's "Content-Range", and the shards a range falls on. Input: the object size
// (8 bytes, little-endian), the shard size (4 bytes), then the header value.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cache/range.h"

using namespace quarrow;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  int64_t object_size;
  uint32_t shard_size;
  std::memcpy(&object_size, data, 8);
  std::memcpy(&shard_size, data + 8, 4);
  std::string_view value(reinterpret_cast<const char*>(data) + 12, size - 12);

  if (auto r = cache::ParseRangeHeader(value, object_size)) {
    Check(0 <= r->Start && r->Start <= r->End, "range out of order");
    if (object_size > 0) Check(r->End < object_size, "range past the end of the object");
    (void)r->ContentRangeHeader(object_size);
  }
  (void)cache::parseContentRange(value);
  auto closed = cache::parseClosedRange(value);
  if (!closed) return 0;
  Check(0 <= closed->Start && closed->Start <= closed->End, "closed range out of order");
  if (shard_size == 0 || closed->Length() / shard_size > 4096) return 0;
  auto shards = cache::shardsOf(*closed, shard_size);
  Check(!shards.empty(), "no shard holds the range");
  Check(shards.front().Start <= closed->Start && shards.back().End >= closed->End,
        "shards do not cover the range");
  for (size_t i = 1; i < shards.size(); ++i) {
    Check(shards[i].Index == shards[i - 1].Index + 1 && shards[i].Start == shards[i - 1].End + 1,
          "shards not consecutive");
  }
  return 0;
}
