#include "compress/compress.h"

#include <zstd.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unit/proxy/recording_writer.h"

namespace quarrow::compress {
namespace {

using proxy::testing::RunSync;

// A body that hands out the given pieces one per Read (split further when the reader's buffer is
// smaller), then ends or fails.
class PiecesBody : public net::http::Body {
 public:
  explicit PiecesBody(std::vector<std::string> pieces, bool fail_at_end = false)
      : pieces_(pieces.begin(), pieces.end()), fail_at_end_(fail_at_end) {}
  awaitable<Result<size_t>> Read(std::span<char> out) override {
    if (pieces_.empty()) {
      if (fail_at_end_) co_return Fail("upstream reset", ErrorKind::kNetwork);
      co_return size_t{0};
    }
    std::string& p = pieces_.front();
    size_t n = std::min(out.size(), p.size());
    std::copy_n(p.data(), n, out.data());
    p.erase(0, n);
    if (p.empty()) pieces_.pop_front();
    co_return n;
  }

 private:
  std::deque<std::string> pieces_;
  bool fail_at_end_;
};

// Records the body and, at each Flush, how much of it had been written; fails writes once
// `fail_after` bytes went out.
class Writer : public proxy::testing::RecordingWriter {
 public:
  explicit Writer(size_t fail_after = SIZE_MAX) : fail_after_(fail_after) {}
  awaitable<Result<void>> Write(std::string_view data) override {
    if (Body().size() >= fail_after_) co_return Fail("client gone", ErrorKind::kNetwork);
    co_return co_await RecordingWriter::Write(data);
  }
  awaitable<Result<void>> Flush() override {
    flushed_at.push_back(Body().size());
    co_return Result<void>{};
  }
  std::vector<size_t> flushed_at;

 private:
  size_t fail_after_;
};

// Decodes what a (possibly unfinished) stream holds so far; nullopt on a decoding error.
std::optional<std::string> decode(std::string_view frame) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  std::string out;
  std::vector<char> buf(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  bool ok = true;
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    size_t r = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(r)) {
      ok = false;
      break;
    }
    out.append(buf.data(), o.pos);
  }
  ZSTD_freeDCtx(d);
  if (!ok) return std::nullopt;
  return out;
}

bool complete(std::string_view frame) {
  return ZSTD_findFrameCompressedSize(frame.data(), frame.size()) == frame.size();
}

std::string html(size_t bytes) {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) {
    s += "<li class=\"item\"><a href=\"/p/" + std::to_string(i * 7919 % 1000) + "\">entry " +
         std::to_string(i) + "</a></li>\n";
  }
  s.resize(bytes);
  return s;
}

TEST(ShouldCompress, MediaTypesAfterParametersAndCase) {
  struct Case {
    std::string_view type;
    bool want;
  };
  const Case cases[] = {
      {"text/html; charset=utf-8", true},
      {"TEXT/CSS", true},
      {"application/json", true},
      {"  Application/XHTML+xml ;q=1", true},
      {"image/svg+xml", true},
      {"font/eot", true},
      {"image/png", false},
      {"application/octet-stream", false},
      {"text/htmlx", false},
      {"", false},
      // Only the part before a ";" is trimmed; a bare value must match as it stands.
      {"text/html ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ShouldCompress(c.type), c.want) << c.type;
}

TEST(AcceptsZstd, FirstAcceptEncodingValueContainsZstd) {
  struct Case {
    std::vector<std::string> values;
    bool want;
  };
  const Case cases[] = {
      {{"gzip, br"}, false},
      {{"gzip, zstd"}, true},
      {{"zstd;q=0"}, true},  // quality values are not read
      {{"ZSTD"}, false},
      {{}, false},
      {{"gzip", "zstd"}, false},  // only the first value counts
  };
  for (const Case& c : cases) {
    net::http::Request r;
    for (const auto& v : c.values) r.headers.Add("Accept-Encoding", v);
    EXPECT_EQ(AcceptsZstd(r), c.want) << ::testing::PrintToString(c.values);
  }
}

TEST(ShouldCompressResponse, OnlyUncodedCompressibleBodies) {
  net::http::Request zstd_client;
  zstd_client.headers.Add("Accept-Encoding", "gzip, zstd");
  struct Case {
    int status;
    std::string_view coding;
    std::string_view type;
    bool want;
  };
  const Case cases[] = {
      {200, "", "text/html", true},
      {200, "identity", "text/html", true},
      {404, "", "text/html", true},
      {200, "gzip", "text/html", false},
      {200, "", "image/png", false},
      {304, "", "text/html", false},
      {204, "", "text/html", false},
      {206, "", "text/html", false},
  };
  for (const Case& c : cases) {
    net::http::Headers h;
    if (!c.coding.empty()) h.Add("Content-Encoding", c.coding);
    h.Add("Content-Type", c.type);
    EXPECT_EQ(ShouldCompressResponse(zstd_client, c.status, h), c.want)
        << c.status << " " << c.coding << " " << c.type;
  }
  net::http::Request plain;
  net::http::Headers h;
  h.Add("Content-Type", "text/html");
  EXPECT_FALSE(ShouldCompressResponse(plain, 200, h));
}

TEST(SetZstdHeaders, CodingVaryAndNoLength) {
  net::http::Headers h;
  h.Add("Vary", "Origin");
  h.Add("Content-Length", "123");
  SetZstdHeaders(h);
  EXPECT_EQ(h.Get("Content-Encoding"), "zstd");
  EXPECT_EQ(h.Values("Vary"), (std::vector<std::string_view>{"Origin", "Accept-Encoding"}));
  EXPECT_FALSE(h.Has("Content-Length"));
}

TEST(CompressAndCopy, RoundTripsAndReusesOneEncoder) {
  const std::string page = html(300 * 1024);
  for (int round = 0; round < 3; ++round) {
    PiecesBody body({page});
    Writer w;
    CopyResult r = RunSync(CompressAndCopy(w, body));
    ASSERT_TRUE(r.status) << r.status.error().Text();
    EXPECT_EQ(r.bytes, static_cast<int64_t>(page.size()));
    EXPECT_TRUE(complete(w.Body()));
    EXPECT_EQ(decode(w.Body()), page);
    EXPECT_LT(w.Body().size(), page.size() / 5);
    EXPECT_EQ(detail::poolCounts().in_use, 0u);
    EXPECT_EQ(detail::poolCounts().idle, 1u);
  }
}

TEST(CompressAndCopy, EmptyBodyIsAnEmptyFrame) {
  PiecesBody body({});
  Writer w;
  CopyResult r = RunSync(CompressAndCopy(w, body));
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.bytes, 0);
  EXPECT_TRUE(complete(w.Body()));
  EXPECT_EQ(decode(w.Body()), "");
}

TEST(CompressAndCopy, PausedUpstreamIsFlushedInPieces) {
  // Each piece is shorter than a read: the origin had nothing more at hand, so what it sent so
  // far must be decodable by the client before the next piece arrives.
  const std::vector<std::string> pieces = {"<html><head>", "<title>slow</title></head>",
                                           "<body>done</body></html>"};
  PiecesBody body(pieces);
  Writer w;
  CopyResult r = RunSync(CompressAndCopy(w, body));
  ASSERT_TRUE(r.status);
  ASSERT_GE(w.flushed_at.size(), pieces.size());
  std::string expected;
  for (size_t i = 0; i < pieces.size(); ++i) {
    expected += pieces[i];
    EXPECT_EQ(decode(std::string_view(w.Body()).substr(0, w.flushed_at[i])), expected) << i;
  }
  EXPECT_EQ(decode(w.Body()), expected);
}

TEST(CompressAndCopy, FailuresCutTheFrameAndReturnTheEncoder) {
  const std::string page = html(1 << 20);
  struct Case {
    const char* name;
    size_t fail_after;  // client gone after this many compressed bytes
    bool upstream_fails;
  };
  const Case cases[] = {
      {"client gone mid-body", 1000, false},
      {"client gone before the first byte", 0, false},
      {"upstream body broken", SIZE_MAX, true},
  };
  for (const Case& c : cases) {
    PiecesBody body({page}, c.upstream_fails);
    Writer w(c.fail_after);
    CopyResult r = RunSync(CompressAndCopy(w, body));
    EXPECT_FALSE(r.status) << c.name;
    EXPECT_EQ(r.upstream_failed, c.upstream_fails) << c.name;
    EXPECT_LE(r.bytes, static_cast<int64_t>(page.size())) << c.name;
    EXPECT_FALSE(complete(w.Body())) << c.name;
    EXPECT_EQ(detail::poolCounts().in_use, 0u) << c.name;
  }
  // The encoder that was left mid-frame starts the next response with a clean frame.
  PiecesBody body({"after a failure"});
  Writer w;
  ASSERT_TRUE(RunSync(CompressAndCopy(w, body)).status);
  EXPECT_EQ(decode(w.Body()), "after a failure");
}

TEST(CompressAndCopy, AbandonedCopyReturnsTheEncoder) {
  // A connection torn down mid-response destroys the handler's coroutine where it waits.
  class StuckBody : public net::http::Body {
   public:
    awaitable<Result<size_t>> Read(std::span<char>) override {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
      co_return size_t{0};
    }
  };
  StuckBody body;
  Writer w;
  {
    asio::io_context ctx;
    asio::co_spawn(ctx, CompressAndCopy(w, body), asio::detached);
    ctx.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(detail::poolCounts().in_use, 1u);
  }  // the io_context destroys the suspended coroutine
  EXPECT_EQ(detail::poolCounts().in_use, 0u);
}

}  // namespace
}  // namespace quarrow::compress
