/*
 * Tests the upstream transport helpers: how BodyStreamer buffers and replays a client body, how
 * ActivityTimeoutWriter pushes the write deadline, the five-minute protocol cache, hop-by-hop
 * header removal and the three TCP clients. Coroutines run to completion through RunOn on a local
 * io_context. FailingBody injects a read error at a chosen offset, and RecordingWriter captures
 * what the writer decorator forwards. The protocol cache, the body buffer pool and the TCP clients
 * are process-wide, so those tests clear or reinitialise them, or compare against a value taken
 * beforehand.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "net/client/client.h"
#include "unit/client/support.h"
#include "upstream/activity_timeout_writer.h"
#include "upstream/body_streamer.h"
#include "upstream/hop_by_hop.h"
#include "upstream/protocol_cache.h"
#include "upstream/tcp_clients.h"

namespace quarrow::upstream {
namespace {

using quarrow::testing::ReadAll;
using quarrow::testing::RunOn;
using quarrow::testing::StringBody;

// Fills n bytes with letters whose order shifts every 251 bytes, so a chunk replayed at the wrong
// offset shows as a mismatch. For example, i=0 gives 'a', i=1 gives 'h', and i=251 gives
// (1757+1)%26=16, which is 'q'.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A client body that fails after `good` bytes.
class FailingBody : public net::http::Body {
 public:
  explicit FailingBody(size_t good) : left_(good) {}
  // Reads fill up to left_ bytes with 'f'; once left_ reaches zero, every read fails with
  // kNetwork. For example, FailingBody(1000) read into 4096 bytes returns 1000, and the next read
  // fails.
  awaitable<Result<size_t>> Read(std::span<char> out) override {
    if (left_ == 0) co_return Fail(Error("connection reset by peer", ErrorKind::kNetwork));
    size_t n = std::min(left_, out.size());
    std::fill_n(out.data(), n, 'f');
    left_ -= n;
    co_return n;
  }

 private:
  size_t left_;
};

// A null client body is a success holding a null streamer, not an error.
TEST(BodyStreamer, NoBodyGivesNone) {
  asio::io_context io;
  auto s =
      RunOn<Result<std::unique_ptr<BodyStreamer>>>(io, [] { return NewBodyStreamer(nullptr); });
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, nullptr);
}

TEST(BodyStreamer, ReplayBySize) {
  // replay_after_read is false only for sizes past kBodyBufferLimit. There the streamer holds
  // limit+1 bytes and the rest stays in the client's body, which the first reader drains. pooled
  // is true only for sizes up to 65536 in these cases.
  struct Case {
    size_t size;
    size_t piece;            // how much the client's body hands out per read
    bool replay_after_read;  // a second full copy after the first was read to its end
    bool pooled;             // the buffer went back to the pool on Close
  } cases[] = {
      {0, 1000, true, true},
      {40000, 7000, true, true},
      {65536, 4096, true, true},
      {70000, 4096, true, false},
      {kBodyBufferLimit, 65536, true, false},
      {kBodyBufferLimit, 3000, true, false},
      // The look-ahead byte arrived: the client's body is the rest, though nothing follows.
      {kBodyBufferLimit + 1, 65536, false, false},
      {2 * kBodyBufferLimit, 65536, false, false},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " piece " << c.piece);
    const std::string data = pattern(c.size);
    auto made = RunOn<Result<std::unique_ptr<BodyStreamer>>>(
        io, [&] { return NewBodyStreamer(std::make_unique<StringBody>(data, c.piece)); });
    ASSERT_TRUE(made);
    ASSERT_NE(*made, nullptr);
    BodyStreamer& s = **made;
    // The streamer buffers up to one byte past the limit; that look-ahead byte is what tells
    // HasRemaining the body is longer. A body of exactly kBodyBufferLimit is fully buffered, and
    // HasRemaining is false.
    EXPECT_EQ(s.BufferedBytes(), std::min(c.size, kBodyBufferLimit + 1));
    EXPECT_EQ(s.HasRemaining(), c.size > kBodyBufferLimit);

    // Two readers taken before anyone read past the buffer both start at the first byte.
    auto a = s.GetBody();
    auto b = s.GetBody();
    ASSERT_TRUE(a && b);
    auto first = RunOn<Result<std::string>>(io, [&] { return ReadAll(**a); });
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first == data);

    // A reader taken after the first reader reached the end works only if nothing was read from
    // the client's body beyond the buffer.
    auto again = s.GetBody();
    if (c.replay_after_read) {
      ASSERT_TRUE(again);
      auto second = RunOn<Result<std::string>>(io, [&] { return ReadAll(**again); });
      ASSERT_TRUE(second);
      EXPECT_TRUE(*second == data);
    } else {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().Text(), "unexpected EOF");
    }
    // The pool is shared across cases and tests, so its size is compared with the size just before
    // Close.
    const size_t pool_before = bodyBufferPoolSize();
    EXPECT_TRUE(s.Close());
    EXPECT_EQ(bodyBufferPoolSize(), pool_before + (c.pooled ? 1 : 0));
    EXPECT_TRUE(s.Close());  // a second Close does nothing
    EXPECT_EQ(bodyBufferPoolSize(), pool_before + (c.pooled ? 1 : 0));
  }
}

TEST(BodyStreamer, LongBodyReplaysUntilItsRestIsRead) {
  asio::io_context io;
  const std::string data = pattern(2 * kBodyBufferLimit);
  auto made = RunOn<Result<std::unique_ptr<BodyStreamer>>>(
      io, [&] { return NewBodyStreamer(std::make_unique<StringBody>(data, 50000)); });
  ASSERT_TRUE(made && *made);
  auto& s = **made;
  // Reading only the buffered part leaves the body replayable.
  auto partial = s.GetBody();
  ASSERT_TRUE(partial);
  // The buffer is exactly the buffered length, limit+1, so the loop stops at the boundary without
  // reading the client's remaining body.
  std::vector<char> buf(kBodyBufferLimit + 1);
  size_t got = RunOn<size_t>(io, [&]() -> awaitable<size_t> {
    size_t total = 0;
    while (total < buf.size()) {
      auto n = co_await (*partial)->Read(std::span<char>(buf.data() + total, buf.size() - total));
      if (!n || *n == 0) break;
      total += *n;
    }
    co_return total;
  });
  EXPECT_EQ(got, kBodyBufferLimit + 1);
  // Having read only buffered bytes, a new reader can still be taken.
  EXPECT_TRUE(s.GetBody());
  // One read past it consumes the client's body for good.
  RunOn<bool>(io, [&]() -> awaitable<bool> {
    char one[10];
    co_return (co_await (*partial)->Read(one)).has_value();
  });
  // The consumed part of the client's body cannot be replayed, so GetBody now fails with
  // "unexpected EOF".
  auto late = s.GetBody();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "unexpected EOF");
}

TEST(BodyStreamer, ReadErrorsAreReturnedOrDeferred) {
  asio::io_context io;
  // Inside the buffered part: the streamer is not made.
  auto early = RunOn<Result<std::unique_ptr<BodyStreamer>>>(
      io, [] { return NewBodyStreamer(std::make_unique<FailingBody>(1000)); });
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind(), ErrorKind::kNetwork);
  // At the look-ahead byte: the failure shows when the rest is read.
  auto late = RunOn<Result<std::unique_ptr<BodyStreamer>>>(
      io, [] { return NewBodyStreamer(std::make_unique<FailingBody>(kBodyBufferLimit)); });
  // FailingBody(kBodyBufferLimit) delivers the full limit and fails only on the look-ahead read.
  // The streamer is still made and reports remaining data.
  ASSERT_TRUE(late && *late);
  EXPECT_TRUE((*late)->HasRemaining());
  auto reader = (*late)->GetBody();
  ASSERT_TRUE(reader);
  // The reader replays the buffered bytes, then meets the deferred kNetwork error.
  auto all = RunOn<Result<std::string>>(io, [&] { return ReadAll(**reader); });
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().kind(), ErrorKind::kNetwork);
}

// Records what the decorator forwards.
class RecordingWriter : public net::http::ResponseWriter {
 public:
  net::http::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    // Later WriteHeader calls leave the first status in place.
    if (!status) status = s;
  }
  awaitable<Result<void>> Write(std::string_view data) override {
    written += data;
    // Each write and flush stores the deadline in effect at that moment, so the test can see
    // whether the decorator set a new one just before forwarding.
    write_deadlines.push_back(deadline);
    co_return Result<void>();
  }
  awaitable<Result<void>> Flush() override {
    flush_deadlines.push_back(deadline);
    co_return Result<void>();
  }
  bool HeaderWritten() const override { return status != 0; }
  int Status() const override { return status; }
  int64_t BytesWritten() const override { return int64_t(written.size()); }
  net::http::Headers& Trailers() override { return trailers; }
  void SetWriteDeadline(std::chrono::steady_clock::time_point d) override { deadline = d; }
  void Abort() override { aborted = true; }
  bool Aborted() const override { return aborted; }

  net::http::Headers headers, trailers;
  int status = 0;
  bool aborted = false;
  std::string written;
  std::chrono::steady_clock::time_point deadline{};
  std::vector<std::chrono::steady_clock::time_point> write_deadlines, flush_deadlines;
};

TEST(ActivityTimeoutWriter, EveryWriteAndFlushPushesTheDeadline) {
  asio::io_context io;
  RecordingWriter inner;
  ActivityTimeoutWriter w(inner, std::chrono::seconds(60));
  w.Header().Set("X-A", "1");
  w.WriteHeader(202);
  EXPECT_EQ(inner.headers.Get("X-A"), "1");
  EXPECT_EQ(inner.status, 202);
  // Unwrap returns the wrapped writer object itself.
  EXPECT_EQ(&w.Unwrap(), &inner);

  // t0 and t1 bracket the three calls, so every recorded deadline must lie between t0+60 s and
  // t1+60 s, measured from the time of its own call.
  auto t0 = std::chrono::steady_clock::now();
  RunOn<bool>(io, [&]() -> awaitable<bool> {
    co_await w.Write("ab");
    co_await w.Flush();
    co_await w.Write("cd");
    co_return true;
  });
  auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(inner.written, "abcd");
  ASSERT_EQ(inner.write_deadlines.size(), 2u);
  ASSERT_EQ(inner.flush_deadlines.size(), 1u);
  for (auto d : {inner.write_deadlines[0], inner.write_deadlines[1], inner.flush_deadlines[0]}) {
    EXPECT_GE(d, t0 + std::chrono::seconds(60));
    EXPECT_LE(d, t1 + std::chrono::seconds(60));
  }
  // The deadlines do not decrease in call order, consistent with each call setting a fresh
  // deadline.
  EXPECT_LE(inner.write_deadlines[0], inner.flush_deadlines[0]);
  EXPECT_LE(inner.flush_deadlines[0], inner.write_deadlines[1]);
}

TEST(ProtocolCache, EntriesLiveFiveMinutesFromTheirLastWrite) {
  clearProtocolCache();
  // The cache functions take an explicit time, so expiry is tested without waiting.
  const auto t0 = ProtocolClock::now();
  EXPECT_EQ(getProtocol("origin:443", t0), ProtocolUnknown);
  setProtocol("origin:443", ProtocolHTTP2, t0);
  EXPECT_EQ(getProtocol("origin:443", t0 + std::chrono::seconds(299)), ProtocolHTTP2);
  EXPECT_EQ(getProtocol("origin:8443", t0), ProtocolUnknown) << "the port is part of the key";
  // Renewing restarts the window.
  setProtocol("origin:443", ProtocolHTTP2, t0 + std::chrono::seconds(200));
  EXPECT_EQ(getProtocol("origin:443", t0 + std::chrono::seconds(450)), ProtocolHTTP2);
  EXPECT_EQ(protocolCacheSize(), 1u);
  // Past its life the entry is removed on lookup.
  EXPECT_EQ(getProtocol("origin:443", t0 + std::chrono::seconds(501)), ProtocolUnknown);
  EXPECT_EQ(protocolCacheSize(), 0u);
}

TEST(ProtocolCache, ResponsesRecordTheirTcpProtocol) {
  clearProtocolCache();
  struct Case {
    int major;
    // Major versions 1 and 2 are recorded; for 3, getProtocol still reports Unknown.
    Protocol want;
  } cases[] = {{2, ProtocolHTTP2}, {1, ProtocolHTTP1}, {3, ProtocolUnknown}};
  for (const auto& c : cases) {
    net::client::ClientResponse r;
    r.proto_major = c.major;
    // Each case uses its own host, so one result cannot overwrite another.
    std::string host = "h" + std::to_string(c.major) + ":443";
    updateCacheFromResponse(host, r);
    EXPECT_EQ(getProtocol(host), c.want) << c.major;
  }
}

TEST(HopByHop, RemovesExactlyTheConnectionFields) {
  net::http::Headers h;
  // The mixed case checks that matching ignores case. "Trailer" and "Keep-Alive-Extra" are near
  // misses that must stay, while "Trailers" goes.
  for (const char* name :
       {"connection", "Proxy-Authenticate", "PROXY-AUTHORIZATION", "te", "Trailers",
        "transfer-encoding", "Upgrade", "Content-Type", "Trailer", "Keep-Alive-Extra"}) {
    h.Add(name, "x");
  }
  removeHopByHopHeaders(h);
  std::vector<std::string> left;
  for (const auto& f : h) left.push_back(f.name);
  // The remaining fields keep their original order.
  EXPECT_EQ(left, (std::vector<std::string>{"Content-Type", "Trailer", "Keep-Alive-Extra"}));
  EXPECT_TRUE(isHopByHopHeader("TE"));
  EXPECT_FALSE(isHopByHopHeader("Keep-Alive"));
}

TEST(TcpClients, ThreeTransportsWithSharedTimeouts) {
  // InitTcpClients builds the process-wide clients, with 5 s connect and 60 s response-header
  // timeouts by default.
  ASSERT_TRUE(InitTcpClients());
  const auto& c = tcpClients();
  ASSERT_TRUE(c.verifying && c.insecure && c.plain);
  EXPECT_EQ(c.verifying->options().tls, net::client::TlsMode::kVerify);
  EXPECT_EQ(c.insecure->options().tls, net::client::TlsMode::kInsecure);
  EXPECT_EQ(c.plain->options().tls, net::client::TlsMode::kPlain);
  EXPECT_EQ(c.plain->options().response_header_timeout, std::chrono::seconds(60));
  EXPECT_EQ(c.plain->options().connect_timeout, std::chrono::seconds(5));
  // c refers to the shared clients, so the new timeouts show through the same pointers on all
  // three.
  SetTcpTimeouts(std::chrono::seconds(2), std::chrono::seconds(7));
  for (auto& t : {c.verifying, c.insecure, c.plain}) {
    EXPECT_EQ(t->options().connect_timeout, std::chrono::seconds(2));
    EXPECT_EQ(t->options().response_header_timeout, std::chrono::seconds(7));
  }
}

}  // namespace
}  // namespace quarrow::upstream
