/*
 * Checks buildShardRequest and fetchAndCacheShard. The fixture uses CacheTest's cache, directory
 * and log, with a shard size S of 1000. A FakeOrigin replays scripted answers per attempt and
 * records each request and when it arrived. A fetch ends as kCached, kFailed or kBeyondEnd. A 206
 * answer is stored under the shard key only if its Content-Range matches the shard exactly and
 * names the total. A 200 answer is accepted only for shard 0 and up to S + 1024 bytes; it is then
 * stored under the object's own key and earlier shards are dropped. A 416 is retried, and after
 * three refusals the fetch ends as kBeyondEnd.
 */
#include "proxy/shard_fetch.h"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "cache/cache.h"
#include "cache/io_pool.h"
#include "cache/key.h"
#include "unit/cache/fixture.h"
#include "unit/client/support.h"
#include "unit/proxy/recording_writer.h"

namespace quarrow::proxy {
namespace {

using cache::shardAt;
using cache::shardKey;
using net::client::ClientRequest;
using net::client::ClientResponse;
using quarrow::testing::StringBody;
using testing::RunSync;

TEST(ShardRequest, CopiesClientFieldsButNotItsRangeOrValidators) {
  net::http::Request in;
  in.host = "video.example.com:8443";
  in.headers.Add("User-Agent", "player/1");
  in.headers.Add("Accept", "*/*");
  in.headers.Add("Range", "bytes=15000000-25000000");
  in.headers.Add("If-None-Match", "\"v1\"");
  in.headers.Add("If-Match", "\"v1\"");
  in.headers.Add("If-Modified-Since", "Mon, 01 Jan 2024 00:00:00 GMT");
  in.headers.Add("If-Unmodified-Since", "Mon, 01 Jan 2024 00:00:00 GMT");
  in.headers.Add("if-range", "\"v1\"");
  in.headers.Add("Connection", "keep-alive");
  in.headers.Add("Te", "trailers");
  in.headers.Add("CDN-Loop", "other-cdn");
  // Shard 1 of 10485760 bytes spans 10485760 to 2 * 10485760 - 1 = 20971519. That range replaces
  // the client's own. Validators and hop-by-hop headers are dropped, CDN-Loop becomes the node
  // name, and the TLS name is the host without its port.
  ClientRequest out = buildShardRequest(shardAt(1, 10485760), "http://10.0.0.1:8080/v.mp4", in,
                                        "edge-1");
  EXPECT_EQ(out.method, "GET");
  EXPECT_EQ(out.url, "http://10.0.0.1:8080/v.mp4");
  EXPECT_EQ(out.body, nullptr);
  EXPECT_EQ(out.cancel, in.cancel);
  EXPECT_EQ(out.tls_server_name, "video.example.com");
  EXPECT_EQ(out.headers.Values("Range"), (std::vector<std::string_view>{"bytes=10485760-20971519"}));
  EXPECT_EQ(out.headers.Values("CDN-Loop"), (std::vector<std::string_view>{"edge-1"}));
  EXPECT_EQ(out.headers.Get("Host"), "video.example.com:8443");
  EXPECT_EQ(out.headers.Get("User-Agent"), "player/1");
  EXPECT_EQ(out.headers.Get("Accept"), "*/*");
  for (const char* gone : {"If-None-Match", "If-Match", "If-Modified-Since", "If-Unmodified-Since",
                           "If-Range", "Connection", "Te"}) {
    EXPECT_FALSE(out.headers.Has(gone)) << gone;
  }
}

// An origin scripted per attempt; records what it was sent.
struct FakeOrigin {
  struct Answer {
    int status = 0;
    net::http::Headers headers;
    std::string body;
    bool transport_error = false;
  };
  explicit FakeOrigin(std::vector<Answer> a) : answers(std::move(a)) {}
  std::vector<Answer> answers;
  std::vector<ClientRequest*> seen;
  std::vector<std::chrono::steady_clock::time_point> at;

  ShardSender sender() {
    return [this](ClientRequest& req, bool, bool) -> awaitable<Result<std::unique_ptr<ClientResponse>>> {
      seen.push_back(&req);
      at.push_back(std::chrono::steady_clock::now());
      // Attempt n uses answer n, clamped to the last one, so a single-answer origin gives the same
      // answer on every attempt.
      const Answer& a = answers.at(std::min(seen.size() - 1, answers.size() - 1));
      if (a.transport_error) co_return Fail("dial tcp: connection refused", ErrorKind::kRefused);
      auto r = std::make_unique<ClientResponse>();
      r->status = a.status;
      r->headers = a.headers;
      // Small pieces, as a network body arrives.
      r->body = std::make_unique<StringBody>(a.body, 333);
      r->content_length = static_cast<int64_t>(a.body.size());
      co_return r;
    };
  }
};

// Builds a 206 answer whose body is last - first + 1 bytes, so 1000-1999 gives 1000 bytes. ETag
// and Cache-Control test what is kept, and Connection tests what is dropped.
FakeOrigin::Answer partial(int64_t first, int64_t last, int64_t total, char fill = 's') {
  FakeOrigin::Answer a;
  a.status = 206;
  a.headers.Add("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                     "/" + std::to_string(total));
  a.headers.Add("ETag", "\"e1\"");
  a.headers.Add("Cache-Control", "max-age=120");
  a.headers.Add("Connection", "keep-alive");
  a.body = std::string(static_cast<size_t>(last - first + 1), fill);
  return a;
}

FakeOrigin::Answer whole(size_t size) {
  FakeOrigin::Answer a;
  a.status = 200;
  a.headers.Add("Content-Type", "text/plain");
  a.body = std::string(size, 'w');
  return a;
}

bool waitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class ShardFetchTest : public cache::testing::CacheTest {
 protected:
  static constexpr int64_t S = 1000;
  const std::string key_ = "example.com/v.bin";

  ShardFetch fetch(FakeOrigin& origin, int64_t index) {
    request_.host = "example.com";
    request_.path = "/v.bin";
    // The fetch environment bundles the fake sender, the fixture's cache and the shard size.
    ShardFetchEnv env{origin.sender(), &cache_, S};
    return RunSync(fetchAndCacheShard(shardAt(index, S), key_, "http://127.0.0.1:1/v.bin",
                                      request_, "zone1", upstream_, env));
  }
  // Only published pairs: a failed fetch leaves no temporary file behind.
  std::vector<std::string> files() { return cache::testing::listDir(dir_); }

  net::http::Request request_;
  upstream::Upstream upstream_{"http://127.0.0.1:1", false, true, 1};
};

TEST_F(ShardFetchTest, AlignedPartialIsStoredUnderTheShardKey) {
  FakeOrigin origin({partial(1000, 1999, 2500)});
  ASSERT_EQ(fetch(origin, 1), ShardFetch::kCached);
  ASSERT_EQ(origin.seen.size(), 1u);
  auto meta = cache_.GetMeta(shardKey(key_, 1));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Key, shardKey(key_, 1));
  EXPECT_EQ(meta->StatusCode, 206);
  EXPECT_EQ(meta->ContentLength, 1000);
  EXPECT_EQ(meta->ETag, "\"e1\"");
  EXPECT_EQ(meta->Header.at("Content-Range"), (std::vector<std::string>{"bytes 1000-1999/2500"}));
  EXPECT_FALSE(meta->Header.contains("Connection"));
  // TTL comes from max-age=120, with one second of slack for time passing.
  EXPECT_NEAR(meta->TTL, 120, 1);
  EXPECT_TRUE(cache_.keyToHash().Has(shardKey(key_, 1)));
  EXPECT_TRUE(cache_.lastAccessMap().Has(cache::hashKey(shardKey(key_, 1))));
  EXPECT_EQ(cache_.evictionLen(), 1u);
  EXPECT_EQ(cache::testing::readText(cache_.dataPath(cache::hashKey(shardKey(key_, 1)))),
            std::string(1000, 's'));

  // The object's last shard is shorter.
  FakeOrigin last({partial(2000, 2499, 2500)});
  EXPECT_EQ(fetch(last, 2), ShardFetch::kCached);
  EXPECT_EQ(cache_.GetMeta(shardKey(key_, 2))->ContentLength, 500);
  // Two stored shards, each a published data and metadata pair.
  EXPECT_EQ(files().size(), 4u);
}

TEST_F(ShardFetchTest, AnswersThatAreNotTheShardStoreNothing) {
  FakeOrigin::Answer shifted = partial(1100, 1999, 2500);
  FakeOrigin::Answer truncated = partial(1000, 1999, 2500);
  truncated.body.resize(400);
  // Shard 1 of a 2500-byte object is not the last shard, so it must be a full 1000 bytes, and 500
  // is refused.
  FakeOrigin::Answer short_middle = partial(1000, 1499, 2500);
  FakeOrigin::Answer no_total = partial(1000, 1999, 2500);
  no_total.headers.Set("Content-Range", "bytes 1000-1999/*");
  FakeOrigin::Answer refused;
  refused.transport_error = true;
  FakeOrigin::Answer not_found;
  not_found.status = 404;
  struct Case {
    const char* name;
    FakeOrigin::Answer answer;
    int64_t index;
    const char* log;
  } cases[] = {
      {"misaligned", shifted, 1, "Upstream answered another range"},
      {"truncated", truncated, 1, "response size mismatch: expected 1000, got 400"},
      {"short in the middle", short_middle, 1, "Upstream answered another range"},
      {"unknown total", no_total, 1, "Upstream answered another range"},
      {"200 for a later shard", whole(2500), 1,
       "Upstream ignored Range header (got 200 OK), aborting shard cache"},
      {"whole object too large", whole(S + 1025), 0,
       "Shard response too large (upstream ignored range or file improper size)"},
      {"transport error", refused, 1, "Failed to fetch shard from upstream"},
      {"404", not_found, 1, "Unexpected status fetching shard"},
  };
  for (const Case& c : cases) {
    FakeOrigin origin({c.answer});
    EXPECT_EQ(fetch(origin, c.index), ShardFetch::kFailed) << c.name;
    EXPECT_EQ(origin.seen.size(), 1u) << c.name;
    EXPECT_TRUE(files().empty()) << c.name;
    EXPECT_NE(log().find(c.log), std::string::npos) << c.name << "\n" << log();
  }
  // S + 1025 = 2025 bytes exceeds the S + 1024 = 2024 limit, which the log reports.
  EXPECT_NE(log().find("bytes=2025 limit=2024"), std::string::npos) << log();
  EXPECT_EQ(cache_.keyToHash().Len(), 0u);
}

TEST_F(ShardFetchTest, WholeAnswerToShardZeroIsTheObject) {
  // At the limit the whole object is kept under its own key, and shards stored before go.
  for (int64_t i : {1, 2}) {
    // Shards 1 and 2 of a 5000-byte object are cached first, so there are earlier shards to be
    // dropped.
    FakeOrigin o({partial(i * S, i * S + S - 1, 5000)});
    ASSERT_EQ(fetch(o, i), ShardFetch::kCached);
  }
  FakeOrigin origin({whole(S + 1024)});
  ASSERT_EQ(fetch(origin, 0), ShardFetch::kCached);
  auto meta = cache_.GetMeta(key_);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->StatusCode, 200);
  EXPECT_EQ(meta->ContentLength, S + 1024);
  EXPECT_FALSE(cache_.GetMeta(shardKey(key_, 0)));
  // Waits because the files of the dropped shards may go later. Two files remain: the whole
  // object's pair.
  EXPECT_TRUE(waitUntil([&] { return files().size() == 2; }))
      << ::testing::PrintToString(files());
  EXPECT_NE(log().find("Caching 200 OK Shard 0 as full file"), std::string::npos);
}

TEST_F(ShardFetchTest, BeyondTheEndAfterThreeRefusals) {
  FakeOrigin::Answer beyond;
  beyond.status = 416;
  beyond.headers.Add("Content-Range", "bytes */2500");
  FakeOrigin origin({beyond});
  EXPECT_EQ(fetch(origin, 3), ShardFetch::kBeyondEnd);
  ASSERT_EQ(origin.seen.size(), 3u);
  // Attempts are spaced at least 45 ms apart.
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_GE(origin.at[i] - origin.at[i - 1], std::chrono::milliseconds(45));
  }
  EXPECT_NE(log().find("Shard beyond file size (416)"), std::string::npos);
  EXPECT_NE(log().find("attempt=2"), std::string::npos) << log();
  EXPECT_TRUE(files().empty());

  // A refusal that clears up on the next attempt is fetched after all.
  FakeOrigin flaky({beyond, partial(3000, 3999, 9000)});
  EXPECT_EQ(fetch(flaky, 3), ShardFetch::kCached);
  EXPECT_EQ(flaky.seen.size(), 2u);
}

}  // namespace
}  // namespace quarrow::proxy
