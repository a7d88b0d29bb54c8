/*
 * Tests the cache purge endpoint at two levels. planPurge turns a request body into a PurgePlan
 * without touching a cache: the plan is either an operation (all, key prefix or key list) or a
 * ready answer with a status and error text. The route test then sends purges through the full
 * authenticated handler against a real on-disk cache and checks which keys survive.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "api/api.h"
#include "api/cache_handlers.h"
#include "cache/cache.h"
#include "unit/api/support.h"
#include "unit/proxy/recording_writer.h"

namespace quarrow::api {
namespace {

using Op = PurgePlan::Op;
using proxy::testing::RecordingWriter;
using testing::RunSync;
using testing::StringBody;

// Checks run in a fixed order: the body must parse as a JSON object with a string type, then a
// cache must exist (503), then the type must be known, then the value must fit it. Bad JSON
// therefore gets 400 even without a cache.
TEST(Purge, RequestChecksInOrder) {
  const std::string kNonEmpty = "Value must be a non-empty string for zone/path purge";
  const std::string kFileList =
      "Value must be a non-empty string or array of strings for file purge";
  const std::string kFileType = "Value must be a string or array of strings for file purge";
  const std::string kType = "Invalid purge type. Must be 'all', 'zone', 'path', or 'file'";
  struct Case {
    std::string body;
    bool have_cache;
    int status;  // 0: a purge is planned
    std::string error;
  } cases[] = {
      {"not json", false, 400, "Invalid request body"},  // before the cache check
      {"not json", true, 400, "Invalid request body"},
      {"[1]", true, 400, "Invalid request body"},
      {R"({"type": 5})", true, 400, "Invalid request body"},
      {R"({"type": "all"})", false, 503, "Cache not initialized"},
      {R"({"type": "ALL"})", true, 400, kType},
      {"null", true, 400, kType},
      {R"({"type": "zone", "value": 5})", true, 400, kNonEmpty},
      {R"({"type": "path", "value": ""})", true, 400, kNonEmpty},
      {R"({"type": "zone"})", true, 400, kNonEmpty},
      {R"({"type": "file", "value": []})", true, 400, kFileList},
      {R"({"type": "file", "value": [1, 2]})", true, 400, kFileList},
      {R"({"type": "file", "value": {"a": "b"}})", true, 400, kFileType},
      {R"({"type": "file"})", true, 400, kFileType},
      {R"({"type": "all", "value": 7})", true, 0, ""},
      {R"({"TYPE": "all"} trailing text)", true, 0, ""},
  };
  for (const auto& c : cases) {
    // "null" parses but has no type, so it fails on the type check. The "TYPE" key with trailing
    // text still plans "all", which shows key names match regardless of case and text after the
    // object is ignored. For "all", the value is ignored.
    PurgePlan plan = planPurge(c.body, c.have_cache);
    if (c.status == 0) {
      EXPECT_EQ(plan.op, Op::kAll) << c.body;
    } else {
      EXPECT_EQ(plan.op, Op::kAnswer) << c.body;
      EXPECT_EQ(plan.status, c.status) << c.body;
      EXPECT_EQ(plan.error, c.error) << c.body;
    }
  }

  PurgePlan zone = planPurge(R"({"type": "zone", "value": "a.test"})", true);
  EXPECT_EQ(zone.op, Op::kPrefix);
  // The zone name becomes the key prefix unchanged.
  EXPECT_EQ(zone.prefix, "a.test");
  PurgePlan file = planPurge(R"({"type": "file", "value": ["a", 1, "b", null]})", true);
  EXPECT_EQ(file.op, Op::kURLs);
  // Non-string elements are dropped as long as at least one string remains; [1, 2] leaves none and
  // is refused. A single string, even an empty one, becomes a one-key list, although zone and path
  // refuse an empty value.
  EXPECT_EQ(file.urls, (std::vector<std::string>{"a", "b"}));
  PurgePlan empty = planPurge(R"({"type": "file", "value": ""})", true);
  EXPECT_EQ(empty.op, Op::kURLs);
  EXPECT_EQ(empty.urls, (std::vector<std::string>{""}));
}

// The purge route against a real cache directory. A prefix is compared byte by byte, so it takes
// shards and any longer path that merely begins with the same characters (/img takes /imgs); a
// key list takes exactly its keys; "all" takes the rest.
TEST(Purge, ThroughTheRouteOnARealCache) {
  // mkdtemp replaces the X's in place in the string's own buffer.
  std::string dir = std::filesystem::temp_directory_path() / "quarrow-api-purge-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  ASSERT_TRUE(cache::InitCache(dir + "/"));
  cache::Cache* store = cache::Current();
  const std::vector<std::string> keys = {
      "a.test/img/1.png",      "a.test/imgs/2.png",     "a.test/other", "b.test/big.bin",
      "b.test/big.bin#shard0", "b.test/big.bin#shard1", "c.test/x",     "c.test/y"};
  for (const auto& k : keys) {
    cache::CacheItem item;
    // Each item has a body and an expiry an hour ahead, so it stays live for the whole test.
    item.Body = std::string(200, 'x');
    item.StatusCode = 200;
    item.ExpiresAt = cache::Time::clock::now() + std::chrono::hours(1);
    ASSERT_TRUE(store->Set(k, item)) << k;
  }
  // The purge route requires a bearer token, so a global token is installed and cleared at the
  // end.
  SetToken("t0k");
  net::http::Handler handler = Handler();
  auto purge = [&](std::string body) {
    net::http::Request r;
    r.method = "POST";
    r.target = r.path = r.raw_path = "/api/v1/cache/purge";
    r.remote_addr = "127.0.0.1:1";
    r.headers.Set("Authorization", "Bearer t0k");
    // The request body is served from memory through StringBody.
    r.body = std::make_unique<StringBody>(std::move(body));
    RecordingWriter w;
    RunSync(handler(r, w));
    EXPECT_EQ(w.Status(), 200) << w.Body();
    EXPECT_EQ(w.Body(), "{\"status\":\"success\"}\n");
  };
  auto cached = [&] {
    std::vector<std::string> out;
    for (const auto& k : keys) {
      // A key counts as cached while GetMeta finds it.
      if (store->GetMeta(k)) out.push_back(k);
    }
    return out;
  };

  purge(R"({"type": "path", "value": "a.test/img"})");
  // The prefix "a.test/img" removes both "img/1.png" and "imgs/2.png"; "a.test/other" survives.
  EXPECT_EQ(cached(),
            (std::vector<std::string>{"a.test/other", "b.test/big.bin", "b.test/big.bin#shard0",
                                      "b.test/big.bin#shard1", "c.test/x", "c.test/y"}));
  purge(R"({"type": "zone", "value": "b.test"})");
  purge(R"({"type": "file", "value": ["c.test/x", 3]})");
  // The zone purge took "big.bin" and both shards, and the key list took "c.test/x" while ignoring
  // the number 3.
  EXPECT_EQ(cached(), (std::vector<std::string>{"a.test/other", "c.test/y"}));
  purge(R"({"type": "all"})");
  EXPECT_EQ(cached(), std::vector<std::string>{});
  // The "all" purge leaves the cache directory itself empty on disk, not just the in-memory index.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  SetToken("");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarrow::api
