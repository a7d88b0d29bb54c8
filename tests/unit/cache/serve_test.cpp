#include <gtest/gtest.h>

#include "cache/streaming_writer.h"
#include "fixture.h"
#include "unit/proxy/recording_writer.h"

namespace quarrow::cache {
namespace {

using proxy::testing::RecordingWriter;
using testing::item;

bool noneOwned(std::string_view) { return false; }
void edgeCache(net::http::Headers& out, std::string_view edge_cache) {
  out.Set("Edge-Cache", edge_cache);
}
const ReplayPolicy kPolicy{&noneOwned, &edgeCache};

awaitable<void> yield() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

// A client that takes each piece only after the worker ran whatever else was ready.
class SlowWriter : public RecordingWriter {
 public:
  awaitable<Result<void>> Write(std::string_view data) override {
    co_await yield();
    co_return co_await RecordingWriter::Write(data);
  }
};

std::string patterned(size_t n, char first) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 23);
  return s;
}

using Serve = testing::CacheTest;

// The worker keeps a body ready between requests; a request that meets it with a newer record
// replaces it. A client still receiving the old body must get all of it, not the end of the new
// one (the old body's descriptor closed under it, its number reused by the new body).
TEST_F(Serve, ABodyReplacedWhileAClientReceivesItReachesThatClientWhole) {
  const std::string key = "example.com/replaced";
  for (size_t size : {size_t{600 * 1024}, size_t{3000}}) {
    SCOPED_TRACE(size);
    const std::string before = patterned(size, 'a');
    const std::string after = patterned(size, 'A');
    ASSERT_TRUE(cache_.Set(key, item(before)));
    SlowWriter slow;
    RecordingWriter next;
    bool slow_served = false;
    bool next_served = false;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          slow_served = co_await StreamTo(cache_, key, slow, "HIT", kPolicy);
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          // While the slow client waits to take its first piece, the object changes and is
          // served anew.
          EXPECT_LT(slow.Body().size(), size);
          EXPECT_TRUE(cache_.Set(key, item(after)));
          next_served = co_await StreamTo(cache_, key, next, "HIT", kPolicy);
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(slow_served);
    EXPECT_TRUE(next_served);
    EXPECT_FALSE(slow.Aborted());
    EXPECT_TRUE(slow.Body() == before) << "slow client got " << slow.Body().size() << " bytes";
    EXPECT_TRUE(next.Body() == after);
    EXPECT_EQ(next.SentHeader().Get("Edge-Cache"), "HIT");
  }
}

}  // namespace
}  // namespace quarrow::cache
