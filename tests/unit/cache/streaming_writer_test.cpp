/*
 * Tests the writer that streams an origin response to a client while spooling it into the cache,
 * and the replay of stored objects through StreamTo and StreamFill. The Writer fixture's fill
 * drives one writer through SetCacheMeta, SetExpectedSize, WriteHeader, 1 MiB writes and Finalize,
 * and calls Abort when a client write fails. Replay runs each check twice: once building the
 * edge's head per response, once with fields prepared once per object. Followers joins a leader
 * and several readers to one key through Fills(). The leader spools through lead() on the test
 * thread while followers read with StreamFill on their own io_context and thread.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <thread>

#include "cache/expiry.h"
#include "cache/streaming_writer.h"
#include "fixture.h"
#include "unit/proxy/recording_writer.h"

namespace quarrow::cache {
namespace {

using proxy::testing::RecordingWriter;
using proxy::testing::RunSync;
using testing::body;
using testing::item;
using testing::listDir;

// A client that counts what it receives instead of keeping it, and can go away after some bytes.
class CountingWriter : public RecordingWriter {
 public:
  // fail_after -1 never fails. Otherwise a write fails when the running total would pass
  // fail_after. With 3 MiB and 1 MiB writes, the fourth write would reach 4 MiB, so it fails and
  // received() stays at 3 MiB. With 0, the first non-empty write fails.
  explicit CountingWriter(int64_t fail_after = -1) : fail_after_(fail_after) {}
  awaitable<Result<void>> Write(std::string_view data) override {
    // The first write without an explicit status implies 200, so tests can check Status() even
    // when the writer never forwarded one.
    if (Status() == 0) WriteHeader(200);
    // A refused write adds nothing to received_, so received() counts only the bytes that were
    // accepted.
    if (fail_after_ >= 0 && received_ + static_cast<int64_t>(data.size()) > fail_after_) {
      co_return Fail("write: broken pipe", ErrorKind::kNetwork);
    }
    received_ += static_cast<int64_t>(data.size());
    co_return Result<void>{};
  }
  int64_t received() const { return received_; }

 private:
  int64_t fail_after_;
  int64_t received_ = 0;
};

// The fields the edge sets itself. Matching uses EqualFold, so a stored copy of any of these
// names, in any case, is not replayed.
bool edgeOwned(std::string_view name) {
  for (std::string_view owned :
       {"Server", "Alt-Svc", "Edge-Cache", "Edge-Node", "Edge-Location", "Accept-Ranges"}) {
    if (net::http::EqualFold(owned, name)) return true;
  }
  return false;
}
// Supplies the edge's own Server field and Edge-Cache, which carries the cache state passed in,
// such as HIT or STALE.
void edgeFields(net::http::Headers& out, std::string_view edge_cache) {
  out.Set("Server", "edge");
  out.Set("Edge-Cache", edge_cache);
}
// Without a prepare function, the head of every replay is built per response.
const ReplayPolicy kPolicy{&edgeOwned, &edgeFields};

// The edge's fields prepared once, as the edge does, so HITs take the prepared head path.
std::shared_ptr<const net::http::PreparedFields> edgePrepared(std::string_view edge_cache) {
  // The fields come from edgeFields, so both policies send the same values.
  net::http::Headers edge;
  edgeFields(edge, edge_cache);
  // One sealed object per Edge-Cache value on each thread. Every later call with that value on
  // that thread returns the same pointer.
  thread_local std::map<std::string, std::shared_ptr<net::http::PreparedFields>, std::less<>> made;
  auto& fields = made[std::string(edge_cache)];
  if (!fields) {
    fields = std::make_shared<net::http::PreparedFields>();
    for (const auto& f : edge) fields->Add(f.name, f.value, /*replaces=*/true);
    // Sealed once, before it is first handed out. Later calls skip this block.
    fields->Seal();
  }
  return fields;
}
// The third member lets replays reuse the prepared edge fields.
const ReplayPolicy kPreparedPolicy{&edgeOwned, &edgeFields, &edgePrepared};

class Writer : public testing::CacheTest {
 protected:
  // Fills `key` with `size` bytes written in 1 MiB pieces; the finalize result, or the write
  // error when the client failed.
  Result<void> fill(net::http::ResponseWriter& client, const std::string& key, int64_t size,
                    int64_t expected = -1, int64_t max = kMaxWholeObjectSize) {
    // RunSync drives the coroutine to completion on the calling thread, so fill returns only after
    // Finalize or Abort.
    return RunSync([&]() -> awaitable<Result<void>> {
      auto w = co_await NewStreamingCacheWriter(cache_, client, key, max);
      // Returning an error here keeps the later calls from dereferencing a null writer.
      if (!w) co_return Fail("no writer");
      w->SetCacheMeta(Clock::now() + std::chrono::hours(1), "\"e1\"");
      // -1, the default, announces no size, so only the size limits apply in Finalize.
      w->SetExpectedSize(expected);
      // This is set before WriteHeader. The second-WriteHeader test shows that fields added after
      // that call are not stored.
      client.Header().Set("Content-Type", "application/octet-stream");
      w->WriteHeader(200);
      const std::string piece(1 << 20, 'p');
      for (int64_t left = size; left > 0;) {
        // The last piece is trimmed. For kMaxWholeObjectSize + 1 it is a single byte, which is
        // what pushes the body over the limit.
        size_t n = static_cast<size_t>(std::min<int64_t>(left, piece.size()));
        auto written = co_await w->Write(std::string_view(piece).substr(0, n));
        // On a failed client write, Abort drops the spool and the write's own error is returned
        // instead of a Finalize result.
        if (!written) {
          w->Abort();
          co_return written;
        }
        left -= static_cast<int64_t>(n);
      }
      co_return co_await w->Finalize();
    }());
  }

  // Presence of the metadata record is what counts as cached here.
  bool cached(const std::string& key) { return cache_.GetMeta(key) != nullptr; }

  // Temporary files are removed on the I/O pool: give it a moment.
  bool noTempFiles() {
    // The check polls up to 200 times at 10 ms intervals, about two seconds, until no ".tmp" name
    // is left in the cache directory.
    for (int i = 0; i < 200; ++i) {
      bool any = false;
      for (const auto& name : listDir(dir_)) any = any || name.ends_with(".tmp");
      if (!any) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// Exactly the limit is stored, one byte over is not, 100 bytes is stored and 99 is not. In every
// case the client still receives the whole body with status 200 and no abort.
TEST_F(Writer, SizeLimitsWithTheClientServedWhole) {
  struct Case {
    int64_t size;
    int64_t max;
    bool cached;
  } cases[] = {
      {kMaxWholeObjectSize, kMaxWholeObjectSize, true},
      {kMaxWholeObjectSize + 1, kMaxWholeObjectSize, false},
      {100, kMaxWholeObjectSize, true},
      {99, kMaxWholeObjectSize, false},
  };
  for (const Case& c : cases) {
    std::string key = "example.com/size" + std::to_string(c.size);
    CountingWriter client;
    auto done = fill(client, key, c.size, -1, c.max);
    EXPECT_EQ(client.received(), c.size) << c.size;
    EXPECT_EQ(client.Status(), 200);
    EXPECT_FALSE(client.Aborted());
    EXPECT_EQ(cached(key), c.cached) << c.size;
    if (c.cached) {
      EXPECT_TRUE(done) << done.error().Text();
      struct stat st {};
      // The data file on disk must hold exactly the bytes that were written, not just a record
      // claiming them.
      ASSERT_EQ(::stat(cache_.dataPath(hashKey(key)).c_str(), &st), 0);
      EXPECT_EQ(st.st_size, c.size);
      EXPECT_EQ(cache_.GetMeta(key)->ContentLength, c.size);
      EXPECT_EQ(cache_.GetMeta(key)->ETag, "\"e1\"");
    }
    EXPECT_TRUE(noTempFiles()) << c.size;
  }
  // Only the over-limit case is refused while the body is still streaming. The 99-byte case is
  // refused later, in Finalize.
  EXPECT_NE(log().find("Skipping cache: file too large (detected during streaming)"),
            std::string::npos);
  // The small body is refused by Finalize, with its reason as the error.
  CountingWriter client;
  // The loop does not look at the 99-byte result, so it is checked here for its error text.
  auto small = fill(client, "example.com/small", 99);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().Text(), "response too small: 99 bytes");
}

// With an announced size of 5000, both 4000 and 6000 bytes are refused and 5000 is stored. With 0
// announced and 0 written, the loop writes nothing and Finalize reports an empty body.
TEST_F(Writer, FinalizeRefusesBodiesThatMissTheAnnouncedSize) {
  struct Case {
    int64_t expected;
    int64_t written;
    const char* error;
  } cases[] = {
      {5000, 4000, "response size mismatch: expected 5000, got 4000"},
      {5000, 6000, "response size mismatch: expected 5000, got 6000"},
      {5000, 5000, nullptr},
      {0, 0, "empty response body"},
  };
  for (const Case& c : cases) {
    std::string key = "example.com/len" + std::to_string(c.written);
    CountingWriter client;
    auto done = fill(client, key, c.written, c.expected);
    if (c.error) {
      ASSERT_FALSE(done) << c.written;
      EXPECT_EQ(done.error().Text(), c.error);
    } else {
      EXPECT_TRUE(done) << done.error().Text();
    }
    // Only the case without an error leaves a record, and no case leaves a temporary file.
    EXPECT_EQ(cached(key), c.error == nullptr) << c.written;
    EXPECT_TRUE(noTempFiles()) << c.written;
  }
  EXPECT_NE(log().find("Cache rejected: response size mismatch (possible truncation)"),
            std::string::npos);
}

// The first WriteHeader fixes both the status and the fields that are stored. A later call neither
// changes the status nor captures fields added in between.
TEST_F(Writer, SecondWriteHeaderChangesNothing) {
  RecordingWriter client;
  auto done = RunSync([&]() -> awaitable<Result<void>> {
    // The limit of 1000 bytes is large enough for the 150-byte body.
    auto w = co_await NewStreamingCacheWriter(cache_, client, "example.com/twice", 1000);
    client.Header().Set("X-First", "1");
    w->WriteHeader(203);
    client.Header().Set("X-Late", "1");
    w->WriteHeader(404);
    (void)co_await w->Write(body(150));
    co_return co_await w->Finalize();
  }());
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(client.Status(), 203);
  auto meta = cache_.GetMeta("example.com/twice");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->StatusCode, 203);
  EXPECT_TRUE(meta->Header.contains("X-First"));
  EXPECT_FALSE(meta->Header.contains("X-Late"));
}

TEST_F(Writer, ClientGoneAbortsAndRemovesTheSpool) {
  // Of 8 MiB written in 1 MiB pieces, the fourth piece fails. fill then calls Abort, which marks
  // the client aborted and leaves neither a record nor a temporary file.
  CountingWriter client(/*fail_after=*/3 << 20);
  auto done = fill(client, "example.com/gone", 8 << 20);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text(), "write: broken pipe");
  EXPECT_TRUE(client.Aborted());
  EXPECT_FALSE(cached("example.com/gone"));
  EXPECT_TRUE(noTempFiles());
}

TEST_F(Writer, WholeObjectAboveTheShardSizePurgesItsShards) {
  const std::string key = "example.com/video";
  for (int i = 0; i < 3; ++i) {
    // Three shard records of this object and one of a key that only shares its text prefix.
    ASSERT_TRUE(cache_.Set(key + "#shard" + std::to_string(i), item(body(200))));
  }
  ASSERT_TRUE(cache_.Set("example.com/videos#shard0", item(body(200))));
  CountingWriter small_client;
  // A 5 MiB whole object leaves the shards in place. The 200 ms wait gives any purge time to
  // happen before shard1 is checked.
  ASSERT_TRUE(fill(small_client, key, 5 << 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(cached(key + "#shard1"));

  CountingWriter big_client;
  // A 25 MiB whole object purges the shards, but not at once, so the check polls up to 300 times
  // at 10 ms intervals.
  ASSERT_TRUE(fill(big_client, key, 25 << 20));
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = !cached(key + "#shard0") && !cached(key + "#shard1") && !cached(key + "#shard2");
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(cached(key));
  // Only that object's shards: another key sharing the prefix text stays.
  EXPECT_TRUE(cached("example.com/videos#shard0"));
}

// Both ways of building the head: per response, and prepared once per object.
class Replay : public testing::CacheTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The reference binds to a namespace-scope constant, so it stays valid for the fixture's
  // lifetime.
  const ReplayPolicy& policy = GetParam() ? kPreparedPolicy : kPolicy;
};
// Names the instances after the head mode, so failures show which path broke.
INSTANTIATE_TEST_SUITE_P(Heads, Replay, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "prepared" : "perResponse"; });

TEST_P(Replay, StreamToReplaysStoredFieldsButNotTheEdgesOwn) {
  // The stored record carries every edge-owned name with other values, to show that each one is
  // dropped or replaced on replay.
  CacheItem it = item(body(300, 'b'));
  it.StatusCode = 201;
  it.Header = {{"Server", {"origin"}},          {"Alt-Svc", {"h3=\":1\""}},
               {"Edge-Cache", {"MISS"}},        {"Edge-Node", {"other"}},
               {"Edge-Location", {"Elsewhere"}}, {"Accept-Ranges", {"none"}},
               {"Content-Length", {"300"}},     {"Set-Cookie", {"a=1", "b=2"}},
               {"x-from-elsewhere", {"1"}}};
  ASSERT_TRUE(cache_.Set("example.com/replay", it));
  // The first replay only brings the prepared path into play, and its response is discarded.
  if (GetParam()) {  // a head is prepared when its object is asked for a second time
    RecordingWriter first;
    ASSERT_TRUE(RunSync(StreamTo(cache_, "example.com/replay", first, "HIT", policy)));
  }
  RecordingWriter client;
  EXPECT_TRUE(RunSync(StreamTo(cache_, "example.com/replay", client, "HIT", policy)));
  EXPECT_EQ(client.Status(), 201);
  EXPECT_EQ(client.Body(), body(300, 'b'));
  const net::http::Headers& sent = client.SentHeader();
  // Server and Edge-Cache come from the edge, not from the record.
  EXPECT_EQ(sent.Values("Server"), std::vector<std::string_view>{"edge"});
  EXPECT_EQ(sent.Values("Edge-Cache"), std::vector<std::string_view>{"HIT"});
  for (const char* name : {"Alt-Svc", "Edge-Node", "Edge-Location", "Accept-Ranges"}) {
    EXPECT_FALSE(sent.Has(name)) << name;
  }
  EXPECT_EQ(sent.Get("Content-Length"), "300");
  // A field with several values is replayed value by value, in order.
  EXPECT_EQ(sent.Values("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  // A record written elsewhere may hold names in any case: they go out canonical.
  bool canonical = false;
  // The stored name was all lower case, so an exact match proves it was rewritten.
  for (const auto& f : sent) canonical = canonical || f.name == "X-From-Elsewhere";
  EXPECT_TRUE(canonical);

  // Nothing stored, or a body that no longer matches its record: nothing is written.
  RecordingWriter none;
  EXPECT_FALSE(RunSync(StreamTo(cache_, "example.com/absent", none, "HIT", policy)));
  // Shorter and one byte longer than the record says.
  for (const std::string& other_body : {std::string("short"), body(301, 'x')}) {
    SCOPED_TRACE(other_body.size());
    ASSERT_TRUE(cache_.Set("example.com/other", it));
    const std::string data = cache_.dataPath(hashKey("example.com/other"));
    testing::writeText(data + ".new", other_body);
    // rename replaces the data file in one step, so the record stands while its body changes under
    // it.
    ASSERT_EQ(::rename((data + ".new").c_str(), data.c_str()), 0);
    RecordingWriter replaced;
    EXPECT_FALSE(RunSync(StreamTo(cache_, "example.com/other", replaced, "HIT", policy)));
    // Status 0 shows the mismatch was caught before any status reached the client.
    EXPECT_EQ(replaced.Status(), 0);
  }
  // The object served before keeps its body and fields while its record stands, then follows a
  // new one, under another Edge-Cache value too.
  RecordingWriter again;
  EXPECT_TRUE(RunSync(StreamTo(cache_, "example.com/replay", again, "HIT", policy)));
  EXPECT_EQ(again.Body(), body(300, 'b'));
  EXPECT_EQ(again.SentHeader().Values("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  // The new item has a 400-byte body, status 200, no Set-Cookie and a text/plain type, which are
  // the values checked below.
  ASSERT_TRUE(cache_.Set("example.com/replay", item(body(400, 'n'))));
  // Two sightings, so in prepared mode the second replay of the renewed record takes the prepared
  // path too, under STALE instead of HIT.
  for (int sighting = 1; sighting <= 2; ++sighting) {
    SCOPED_TRACE(sighting);
    RecordingWriter renewed;
    EXPECT_TRUE(RunSync(StreamTo(cache_, "example.com/replay", renewed, "STALE", policy)));
    EXPECT_EQ(renewed.Body(), body(400, 'n'));
    EXPECT_EQ(renewed.Status(), 200);
    EXPECT_FALSE(renewed.SentHeader().Has("Set-Cookie"));
    EXPECT_EQ(renewed.SentHeader().Get("Content-Type"), "text/plain");
    EXPECT_EQ(renewed.SentHeader().Values("Edge-Cache"), std::vector<std::string_view>{"STALE"});
  }
}

// ---- followers of a fill ----

// The leader writes `size` bytes in pieces, yielding between them so followers interleave;
// `fail_at` >= 0 makes the origin break off there.
awaitable<void> lead(Cache& cache, net::http::ResponseWriter& client, std::shared_ptr<Fill> fill,
                     std::string key, int64_t size, int64_t fail_at = -1) {
  auto w = co_await NewStreamingCacheWriter(cache, client, key, kMaxWholeObjectSize);
  // Attaching the fill is what lets followers read the spool. Without it they receive nothing.
  w->ShareWith(fill);
  w->SetCacheMeta(Clock::now() + std::chrono::hours(1), "");
  client.Header().Set("X-Origin", "yes");
  w->WriteHeader(200);
  std::string piece(100000, 0);
  for (int64_t off = 0; off < size; off += static_cast<int64_t>(piece.size())) {
    // This is checked at each piece start. With fail_at 300000, the pieces at 0, 100000 and 200000
    // are written and the leader aborts at 300000.
    if (fail_at >= 0 && off >= fail_at) {
      w->Abort();
      co_return;
    }
    // Byte i of the whole body is 'a' + i % 26, the same bytes pattern() builds.
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + (off + i) % 26);
    (void)co_await w->Write(piece);
    // Flush before the 1 ms timer makes the bytes so far readable while the leader yields to
    // followers.
    co_await w->Flush();
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
  (void)co_await w->Finalize();
}

// Rebuilds the leader's body so followers' copies can be compared byte for byte.
std::string pattern(int64_t n) {
  std::string s(static_cast<size_t>(n), 0);
  for (int64_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
  return s;
}

class Followers : public Writer {
 protected:
  struct Outcome {
    bool served = false;
    // Each Outcome is held in its own unique_ptr, so its address stays fixed while out grows and
    // the follower coroutine keeps a valid pointer.
    RecordingWriter client;
  };
  // One leader and `n` followers on two threads (followers on their own io_context).
  std::vector<std::unique_ptr<Outcome>> run(const std::string& key, int64_t size, int n,
                                            int64_t fail_at = -1) {
    // The first Join of a key leads. Each later Join while that fill is alive follows.
    auto leader = Fills().Join(key);
    EXPECT_TRUE(leader.lead);
    std::vector<std::unique_ptr<Outcome>> out;
    asio::io_context followers_ctx;
    for (int i = 0; i < n; ++i) {
      auto joined = Fills().Join(key);
      EXPECT_TRUE(joined.follow);
      out.push_back(std::make_unique<Outcome>());
      asio::co_spawn(
          followers_ctx,
          [](std::unique_ptr<FillReader> r, Outcome* o) -> awaitable<void> {
            o->served = co_await StreamFill(*r, o->client, "HIT", kPolicy);
          }(std::move(joined.follow), out.back().get()),
          asio::detached);
    }
    // The followers are spawned before run(), so run() has work and returns only when every
    // follower has finished.
    std::thread t([&] { followers_ctx.run(); });
    RecordingWriter leader_client;
    {
      // The FillLead is held for the leader's whole run and released when the block ends.
      FillLead hold(leader.lead);
      RunSync([&]() -> awaitable<bool> {
        co_await lead(cache_, leader_client, leader.lead, key, size, fail_at);
        co_return true;
      }());
    }
    // Dropping the test's last lead reference lets the fill end. Only then can the followers
    // finish and the join return.
    leader.lead.reset();
    t.join();
    return out;
  }
};

TEST_F(Followers, ReadTheBodyAsItIsSpooled) {
  const int64_t size = 1000000;
  // 1,000,000 bytes, in ten pieces of 100000.
  auto out = run("example.com/shared", size, 3);
  for (auto& o : out) {
    EXPECT_TRUE(o->served);
    EXPECT_EQ(o->client.Status(), 200);
    EXPECT_EQ(o->client.SentHeader().Get("X-Origin"), "yes");
    EXPECT_EQ(o->client.SentHeader().Get("Edge-Cache"), "HIT");
    EXPECT_FALSE(o->client.Aborted());
    EXPECT_EQ(o->client.Body(), pattern(size));
    // Followers wrote while the body grew, not once at the end.
    EXPECT_GT(o->client.Writes(), 1);
  }
  EXPECT_TRUE(cached("example.com/shared"));
  // When the leader and all readers are gone, the key leaves the registry.
  EXPECT_EQ(Fills().Len(), 0u);
}

TEST_F(Followers, ABrokenFillAbortsThemAndAnUnsharedOneSendsThemToTheOrigin) {
  // The leader aborts after 300000 bytes. Followers still count as served, but are marked aborted
  // with a short body.
  auto broken = run("example.com/broken", 1000000, 2, /*fail_at=*/300000);
  for (auto& o : broken) {
    EXPECT_TRUE(o->served);
    EXPECT_TRUE(o->client.Aborted());
    EXPECT_LT(o->client.Body().size(), 1000000u);
  }
  EXPECT_FALSE(cached("example.com/broken"));

  // A leader that ends without sharing (an uncacheable answer, a failed origin request).
  auto leader = Fills().Join("example.com/404");
  auto follower = Fills().Join("example.com/404");
  RecordingWriter client;
  bool served = true;
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        served = co_await StreamFill(*follower.follow, client, "HIT", kPolicy);
      },
      asio::detached);
  { FillLead dropped(std::move(leader.lead)); }
  ctx.run();
  EXPECT_FALSE(served);
  EXPECT_EQ(client.Status(), 0);
  // The key is free for the next request to lead.
  EXPECT_TRUE(Fills().Join("example.com/404").lead);
}

TEST_F(Followers, KeepTheFillGoingWhenTheLeadersClientLeaves) {
  auto leader = Fills().Join("example.com/left");
  auto follower = Fills().Join("example.com/left");
  // The leader's own client fails on the first write, yet the fill continues because a follower is
  // reading.
  CountingWriter gone(/*fail_after=*/0);
  RecordingWriter follower_client;
  asio::io_context ctx;
  bool served = false;
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        served = co_await StreamFill(*follower.follow, follower_client, "HIT", kPolicy);
        // The reader is released inside the coroutine once it is done, so the fill can end during
        // ctx.run().
        follower.follow.reset();
      },
      asio::detached);
  // The leader runs on the same io_context as the follower, interleaving at each timer wait.
  asio::co_spawn(ctx, lead(cache_, gone, leader.lead, "example.com/left", 500000),
                 asio::detached);
  ctx.run();
  EXPECT_TRUE(served);
  EXPECT_EQ(follower_client.Body(), pattern(500000));
  EXPECT_TRUE(cached("example.com/left"));

  // With nobody following, the client's failure ends the fill.
  CountingWriter alone(/*fail_after=*/0);
  // Without a fill to share, the client's write error aborts the writer and nothing is stored.
  auto done = fill(alone, "example.com/alone", 500000);
  EXPECT_FALSE(done);
  EXPECT_FALSE(cached("example.com/alone"));
}

}  // namespace
}  // namespace quarrow::cache
