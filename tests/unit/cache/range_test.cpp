/*
 * Checks how Range and Content-Range values are parsed, how a byte range maps onto fixed-size
 * shards, and how ranges are streamed from cache. The first tests cover the pure helpers: header
 * parsing, shard layout and slice offsets. RangeStream streams from one whole stored object
 * through StreamRangeTo. ShardStream stores an object split into 206 shard records and serves it
 * shard by shard through StreamShardRangeTo. Only the first shard call writes the status and
 * headers; later calls append body bytes, and byte counts and errors are summed across calls. The
 * patterned body lets every received slice be compared byte-exact with its offset.
 */
#include "cache/range.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture.h"
#include "unit/proxy/recording_writer.h"

namespace quarrow::cache {
namespace {

using proxy::testing::RecordingWriter;
using proxy::testing::RunSync;
using testing::item;

// Only one range is accepted, its end is clamped to size-1, and a start at or past the size is
// rejected. A suffix takes the last N bytes: "-100" of 1000 gives 900-999, and "-5000" clamps to
// 0-999. When the size is zero or negative it counts as unknown: open and suffix forms fail, and
// an explicit range passes through unclamped.
TEST(ParseRangeHeader, Table) {
  struct Case {
    const char* value;
    int64_t size;
    std::optional<ByteRange> want;
  } cases[] = {
      {"bytes=0-99", 1000, ByteRange{0, 99}},
      {"bytes=900-", 1000, ByteRange{900, 999}},
      {"bytes=-100", 1000, ByteRange{900, 999}},
      {"bytes=-5000", 1000, ByteRange{0, 999}},
      {"bytes=500-5000", 1000, ByteRange{500, 999}},
      {"bytes=999-999", 1000, ByteRange{999, 999}},
      {"bytes= 10 - 20 ", 1000, ByteRange{10, 20}},
      {"bytes=1000-", 1000, std::nullopt},
      {"bytes=1000-1200", 1000, std::nullopt},
      {"bytes=5-2", 1000, std::nullopt},
      {"bytes=0-1,5-6", 1000, std::nullopt},
      {"bytes=abc", 1000, std::nullopt},
      {"items=0-1", 1000, std::nullopt},
      {"Bytes=0-1", 1000, std::nullopt},
      {"bytes=", 1000, std::nullopt},
      {"bytes=-", 1000, std::nullopt},
      {"bytes=-0", 1000, std::nullopt},
      {"bytes=+5-9", 1000, std::nullopt},
      {"bytes=0-99999999999999999999", 1000, std::nullopt},  // past int64
      // unknown size
      {"bytes=0-", 0, std::nullopt},
      {"bytes=0-99", 0, ByteRange{0, 99}},
      {"bytes=0-99", -1, ByteRange{0, 99}},
      {"bytes=-100", 0, std::nullopt},
      {"bytes=5000-6000", 0, ByteRange{5000, 6000}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseRangeHeader(c.value, c.size), c.want) << c.value << " size " << c.size;
  }
}

// Stricter than ParseRangeHeader: both ends must be present with no blanks, and start must not
// exceed end.
TEST(ParseClosedRange, OnlyBothEndsGiven) {
  EXPECT_EQ(parseClosedRange("bytes=15000000-25000000"), (ByteRange{15000000, 25000000}));
  EXPECT_EQ(parseClosedRange("bytes=7-7"), (ByteRange{7, 7}));
  for (const char* v : {"bytes=-500", "bytes=100-", "bytes=0-1,5-6", "bytes=5-2", "bytes= 0-9",
                        "bytes=0-9 ", "bytes=a-9", "items=0-9", "bytes=0--9"}) {
    EXPECT_FALSE(parseClosedRange(v)) << v;
  }
}

// The total must be a number, and the last byte must fall below it, so "0-1000/1000" fails. The
// "bytes " prefix is required.
TEST(ParseContentRange, Table) {
  auto cr = parseContentRange("bytes 1048576-2097151/5767168");
  ASSERT_TRUE(cr);
  EXPECT_EQ(cr->First, 1048576);
  EXPECT_EQ(cr->Last, 2097151);
  EXPECT_EQ(cr->Total, 5767168);
  for (const char* v : {"bytes 0-99/*", "bytes */1000", "bytes 5-2/1000", "bytes 0-1000/1000",
                        "bytes=0-9/10", "0-9/10", "bytes 0-9"}) {
    EXPECT_FALSE(parseContentRange(v)) << v;
  }
}

TEST(Shards, LayoutAndSlices) {
  // 10485760 is 10 MiB. Shard i covers i*S through (i+1)*S-1, so 15000000 lies in shard 1 and
  // 25000000 in shard 2. The slice offset in shard 1 is 15000000-10485760 = 4514240, and the two
  // lengths add up to 10000001.
  constexpr int64_t S = 10485760;
  ByteRange r{15000000, 25000000};
  auto shards = shardsOf(r, S);
  ASSERT_EQ(shards.size(), 2u);
  EXPECT_EQ(shards[0], (ShardRange{1, 10485760, 20971519}));
  EXPECT_EQ(shards[1], (ShardRange{2, 20971520, 31457279}));
  ShardSlice first = sliceOf(shards[0], r);
  EXPECT_EQ(first.offset, 4514240);
  EXPECT_EQ(first.length, 20971519 - 15000000 + 1);
  ShardSlice second = sliceOf(shards[1], r);
  EXPECT_EQ(second.offset, 0);
  EXPECT_EQ(second.length, 25000000 - 20971520 + 1);
  EXPECT_EQ(first.length + second.length, r.Length());

  // A range inside one shard, and one ending on a boundary.
  EXPECT_EQ(shardsOf({15000000, 15000099}, S).size(), 1u);
  // A range ending exactly on a shard's last byte stays in one shard, while S-1..S straddles two.
  EXPECT_EQ(shardsOf({0, S - 1}, S), (std::vector<ShardRange>{{0, 0, S - 1}}));
  EXPECT_EQ(shardsOf({S - 1, S}, S).size(), 2u);

  EXPECT_EQ(shardKey("example.com/v.mp4", 3), "example.com/v.mp4#shard3");
  EXPECT_EQ((ByteRange{0, 99}).ContentRangeHeader(1000), "bytes 0-99/1000");
}

// The bytes of a deterministic object, so any slice can be checked against its offset.
std::string pattern(size_t n, size_t from = 0) {
  // Each byte depends on its absolute offset (from+i), so pattern(100, 400) equals
  // pattern(1000).substr(400, 100).
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((from + i) * 131 % 251);
  return s;
}

// The edge owns "Server" and "Edge-Cache" here and sets them with "Edge-Node".
bool edgeOwned(std::string_view name) {
  // Case-insensitive, so a stored "server" header is dropped as well.
  return net::http::EqualFold(name, "Server") || net::http::EqualFold(name, "Edge-Cache");
}
void edgeFields(net::http::Headers& h, std::string_view edge_cache) {
  h.Set("Server", "edge");
  h.Set("Edge-Node", "n1");
  h.Set("Edge-Cache", edge_cache);
}
// The predicate drops the stored copies of owned headers, and the setter writes the edge's values
// with the given Edge-Cache status.
const ReplayPolicy kPolicy{&edgeOwned, &edgeFields};

class RangeStream : public testing::CacheTest {
 protected:
  CacheItem stored(std::string body, HeaderMap header) {
    CacheItem it = item(std::move(body));
    it.Header = std::move(header);
    return it;
  }
};

TEST_F(RangeStream, RangeOfWholeObject) {
  // Larger than one copy chunk, so the answer takes several reads and writes.
  const std::string body = pattern(700000);
  // The stored Server, Edge-Cache and Content-Length must not reach the client. Range 1000-600999
  // is 600000 bytes, replacing the stored 700000.
  ASSERT_TRUE(cache_.Set("example.com/big", stored(body, {{"Content-Type", {"video/mp4"}},
                                                          {"Content-Length", {"700000"}},
                                                          {"Server", {"origin"}},
                                                          {"Edge-Cache", {"HIT"}},
                                                          {"X-Multi", {"a", "b"}}})));
  RecordingWriter w;
  ByteRange r{1000, 600999};
  ASSERT_TRUE(RunSync(StreamRangeTo(cache_, "example.com/big", w, r, 700000, "HIT", kPolicy)));
  EXPECT_EQ(w.Status(), 206);
  const net::http::Headers& h = w.SentHeader();
  EXPECT_EQ(h.Get("Content-Range"), "bytes 1000-600999/700000");
  EXPECT_EQ(h.Get("Content-Length"), "600000");
  EXPECT_EQ(h.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(h.Get("Edge-Cache"), "HIT");
  EXPECT_EQ(h.Values("Server"), (std::vector<std::string_view>{"edge"}));
  EXPECT_EQ(h.Get("Edge-Node"), "n1");
  EXPECT_EQ(h.Get("Content-Type"), "video/mp4");
  EXPECT_EQ(h.Values("X-Multi"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(w.Body(), body.substr(1000, 600000));
  // More than one write shows that the body was copied in chunks rather than in one piece.
  EXPECT_GT(w.Writes(), 1);
  EXPECT_FALSE(w.Aborted());
}

// Both a missing record and a record whose data file was removed fail before any header is
// written, so no status line goes out.
TEST_F(RangeStream, UnreadableObjectSendsNothing) {
  RecordingWriter missing;
  EXPECT_FALSE(RunSync(StreamRangeTo(cache_, "example.com/none", missing, {0, 9}, 10, "HIT", kPolicy)));
  EXPECT_FALSE(missing.HeaderWritten());

  ASSERT_TRUE(cache_.Set("example.com/nobody", stored(pattern(200), {})));
  ::unlink(cache_.dataPath(hashKey("example.com/nobody")).c_str());
  RecordingWriter no_body;
  EXPECT_FALSE(RunSync(StreamRangeTo(cache_, "example.com/nobody", no_body, {0, 9}, 200, "HIT", kPolicy)));
  EXPECT_FALSE(no_body.HeaderWritten());
}

// The body is cut to 500 bytes, so range 400-899 yields only bytes 400-499. The result is still
// true because the 206 header was already sent, and the shortfall shows as an aborted writer.
TEST_F(RangeStream, BodyShorterThanRecordAborts) {
  ASSERT_TRUE(cache_.Set("example.com/cut", stored(pattern(1000), {})));
  ASSERT_EQ(::truncate(cache_.dataPath(hashKey("example.com/cut")).c_str(), 500), 0);
  RecordingWriter w;
  EXPECT_TRUE(RunSync(StreamRangeTo(cache_, "example.com/cut", w, {400, 899}, 1000, "HIT", kPolicy)));
  EXPECT_EQ(w.Body(), pattern(100, 400));
  EXPECT_TRUE(w.Aborted());
}

// An object of 2500 bytes in shards of 1000: shard records carry the origin's 206 headers.
class ShardStream : public RangeStream {
 protected:
  static constexpr int64_t S = 1000;
  // With S = 1000 the shards are 0-999, 1000-1999 and 2000-2499; the last one is short.
  static constexpr int64_t kTotal = 2500;
  const std::string object_ = pattern(kTotal);
  const std::string key_ = "example.com/v.bin";

  void SetUp() override {
    RangeStream::SetUp();
    // The condition i*S < kTotal stores shards 0, 1 and 2.
    for (int64_t i = 0; i * S < kTotal; ++i) storeShard(i);
  }
  void storeShard(int64_t i) {
    ShardRange s = shardAt(i, S);
    // shardAt(2) spans 2000-2999, which is clipped to the object's last byte, 2499.
    int64_t end = std::min(s.End, kTotal - 1);
    CacheItem it = stored(object_.substr(s.Start, end - s.Start + 1),
                          {{"Content-Range", {ByteRange{s.Start, end}.ContentRangeHeader(kTotal)}},
                           {"Content-Type", {"application/octet-stream"}},
                           {"X-Shard", {std::to_string(i)}}});
    // Shard records stand for origin partial answers, so each one is stored with status 206 and
    // its own Content-Range.
    it.StatusCode = 206;
    ASSERT_TRUE(cache_.Set(shardKey(key_, i), it));
  }
  // Sends `r` shard by shard the way the pipeline does, stopping at the first error.
  ShardSent assemble(RecordingWriter& w, ByteRange r) {
    ShardSent total;
    bool sent = false;
    // `sent` is false only for the first shard, so only that call writes the status and headers.
    // Its bytes count toward the total even when it ends in an error.
    for (const ShardRange& s : shardsOf(r, S)) {
      ShardSent part = RunSync(StreamShardRangeTo(cache_, shardKey(key_, s.Index), w, s, r, kTotal,
                                                  sent, "MISS", kPolicy));
      total.bytes += part.bytes;
      sent = true;
      if (part.error) {
        total.error = part.error;
        break;
      }
    }
    return total;
  }
};

// The cases cover the whole object, a two-byte span across a boundary, exactly one shard, a slice
// spanning all three shards, the last byte, and a slice inside shard 0.
TEST_F(ShardStream, AssemblesAcrossBoundariesByteExact) {
  for (ByteRange r : {ByteRange{0, 2499}, ByteRange{999, 1000}, ByteRange{1000, 1999},
                      ByteRange{500, 2200}, ByteRange{2499, 2499}, ByteRange{10, 20}}) {
    RecordingWriter w;
    ShardSent sent = assemble(w, r);
    EXPECT_FALSE(sent.error) << r.Start << "-" << r.End;
    EXPECT_EQ(sent.bytes, r.Length());
    EXPECT_EQ(w.Body(), object_.substr(r.Start, r.Length())) << r.Start << "-" << r.End;
    EXPECT_EQ(w.Status(), 206);
    EXPECT_EQ(w.SentHeader().Get("Content-Range"), r.ContentRangeHeader(kTotal));
    EXPECT_EQ(w.SentHeader().Get("Content-Length"), std::to_string(r.Length()));
    // The first shard's headers stand for the whole answer.
    EXPECT_EQ(w.SentHeader().Values("X-Shard"),
              (std::vector<std::string_view>{std::to_string(r.Start / S)}));
    EXPECT_EQ(w.SentHeader().Get("Edge-Cache"), "MISS");
    EXPECT_EQ(w.SentHeader().Get("Server"), "edge");
  }
}

TEST_F(ShardStream, MissingOrShortShardIsAnError) {
  cache_.deleteItem(shardKey(key_, 1));
  RecordingWriter w;
  // Range 500-1500 sends 500-999 from shard 0. With shard 1 deleted, the call for it reports an
  // error and assemble stops there.
  ShardSent sent = assemble(w, {500, 1500});
  ASSERT_TRUE(sent.error);
  EXPECT_EQ(sent.bytes, 500);  // shard 0's part went out before shard 1 was missed
  EXPECT_EQ(w.Body(), object_.substr(500, 500));

  // The first shard missing: nothing at all is sent.
  RecordingWriter first;
  // Passing sent=false makes this the answer's first shard, so its miss must leave the writer
  // untouched.
  sent = RunSync(StreamShardRangeTo(cache_, shardKey(key_, 1), first, shardAt(1, S), {1000, 1100},
                                    kTotal, false, "HIT", kPolicy));
  EXPECT_TRUE(sent.error);
  EXPECT_EQ(sent.bytes, 0);
  EXPECT_FALSE(first.HeaderWritten());

  // A shard body cut short would shift the next shard's bytes: it stops the answer.
  storeShard(1);
  // Shard 1 is cut to 600 bytes. Range 500-2400 then gets 500 bytes from shard 0 and bytes
  // 1000-1599 from shard 1, then stops before shard 2.
  ASSERT_EQ(::truncate(cache_.dataPath(hashKey(shardKey(key_, 1))).c_str(), 600), 0);
  RecordingWriter cut;
  sent = assemble(cut, {500, 2400});
  ASSERT_TRUE(sent.error);
  EXPECT_EQ(cut.Body(), object_.substr(500, 1100));
}

TEST_F(ShardStream, ShardOutOfPageCacheReadsWhole) {
  // Drop the shard's pages so the read cannot be served from the page cache.
  std::string path = cache_.dataPath(hashKey(shardKey(key_, 2)));
  // fdatasync writes any dirty pages first, so POSIX_FADV_DONTNEED can drop them. The following
  // read then has to fetch the whole shard from the file.
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  RecordingWriter w;
  ShardSent sent = assemble(w, {2000, 2499});
  EXPECT_FALSE(sent.error);
  EXPECT_EQ(w.Body(), object_.substr(2000));
}

}  // namespace
}  // namespace quarrow::cache
