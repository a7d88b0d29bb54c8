#include "compress/compress.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quarrow::compress {
namespace {

constexpr std::array<std::string_view, 20> kCompressibleTypes = {
    "text/html",
    "text/plain",
    "text/css",
    "text/javascript",
    "text/xml",
    "application/json",
    "application/javascript",
    "application/xml",
    "application/xhtml+xml",
    "application/rss+xml",
    "application/atom+xml",
    "application/x-javascript",
    "application/x-font-ttf",
    "application/x-font-opentype",
    "application/vnd.ms-fontobject",
    "image/svg+xml",
    "image/x-icon",
    "font/ttf",
    "font/otf",
    "font/eot",
};

// Upstream bytes are fed to the encoder in chunks of this size; a read that returns less means
// the origin has nothing more at hand, which is when pending output is flushed to the client.
constexpr size_t kInputChunk = 32 * 1024;
// Idle encoders kept for reuse; beyond this a returned one is freed (each holds about a megabyte).
constexpr size_t kMaxIdleEncoders = 64;

std::string_view trimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  size_t begin = s.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kBlanks);
  return s.substr(begin, end - begin + 1);
}

struct Encoder {
  struct FreeCCtx {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
  };
  std::unique_ptr<ZSTD_CCtx, FreeCCtx> cctx;
  std::unique_ptr<char[]> in = std::make_unique_for_overwrite<char[]>(kInputChunk);
  size_t out_size = ZSTD_CStreamOutSize();
  std::unique_ptr<char[]> out = std::make_unique_for_overwrite<char[]>(out_size);
};

std::unique_ptr<Encoder> newEncoder() {
  auto e = std::make_unique<Encoder>();
  e->cctx.reset(ZSTD_createCCtx());
  if (!e->cctx) return nullptr;
  if (ZSTD_isError(ZSTD_CCtx_setParameter(e->cctx.get(), ZSTD_c_compressionLevel, kZstdLevel)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(e->cctx.get(), ZSTD_c_checksumFlag, 1))) {
    return nullptr;
  }
  return e;
}

class Pool {
 public:
  std::unique_ptr<Encoder> Take() {
    std::unique_ptr<Encoder> e;
    {
      std::lock_guard lock(mu_);
      ++in_use_;
      if (!idle_.empty()) {
        e = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (e) {
      // Whatever a previous response left in the encoder (an unfinished frame after a failed
      // copy) is dropped; the parameters stay.
      ZSTD_CCtx_reset(e->cctx.get(), ZSTD_reset_session_only);
      return e;
    }
    e = newEncoder();
    if (!e) Release(nullptr);
    return e;
  }

  void Release(std::unique_ptr<Encoder> e) {
    std::lock_guard lock(mu_);
    --in_use_;
    if (e && idle_.size() < kMaxIdleEncoders) idle_.push_back(std::move(e));
  }

  detail::PoolCounts Counts() {
    std::lock_guard lock(mu_);
    return {in_use_, idle_.size()};
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Encoder>> idle_;
  size_t in_use_ = 0;
};

Pool& pool() {
  static Pool* p = new Pool();  // lives until exit; responses may still run at static teardown
  return *p;
}

// Lends an encoder for one response and gives it back on every way out of the copy.
class Lease {
 public:
  Lease() : encoder_(pool().Take()) {}
  ~Lease() {
    if (encoder_) pool().Release(std::move(encoder_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Encoder* get() const { return encoder_.get(); }

 private:
  std::unique_ptr<Encoder> encoder_;
};

// Feeds `input` to the encoder and writes out what it produces. ZSTD_e_continue returns once the
// input is consumed; ZSTD_e_flush and ZSTD_e_end go on until the encoder holds nothing back.
awaitable<Result<void>> feed(Encoder& e, net::http::ResponseWriter& writer, std::string_view input,
                             ZSTD_EndDirective mode) {
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{e.out.get(), e.out_size, 0};
    size_t remaining = ZSTD_compressStream2(e.cctx.get(), &out, &in, mode);
    if (ZSTD_isError(remaining)) {
      co_return Fail(std::string("zstd: ") + ZSTD_getErrorName(remaining));
    }
    if (out.pos > 0) {
      auto written = co_await writer.Write(std::string_view(e.out.get(), out.pos));
      if (!written) co_return written;
    }
    const bool done = mode == ZSTD_e_continue ? in.pos == in.size : remaining == 0;
    if (done) co_return Result<void>{};
  }
}

awaitable<CopyResult> copyThrough(Encoder& e, net::http::ResponseWriter& writer,
                                  net::http::Body& body) {
  CopyResult result;
  const std::span<char> chunk(e.in.get(), kInputChunk);
  for (;;) {
    auto n = co_await body.Read(chunk);
    if (!n) {
      result.status = Fail(n.error());
      result.upstream_failed = true;
      co_return result;
    }
    if (*n == 0) break;
    result.bytes += static_cast<int64_t>(*n);
    const bool drained = *n < chunk.size();
    auto fed = co_await feed(e, writer, std::string_view(chunk.data(), *n),
                             drained ? ZSTD_e_flush : ZSTD_e_continue);
    if (fed && drained) fed = co_await writer.Flush();
    if (!fed) {
      result.status = std::move(fed);
      co_return result;
    }
  }
  result.status = co_await feed(e, writer, {}, ZSTD_e_end);
  if (result.status) {
    if (const net::http::Headers* trailers = body.Trailers()) {
      for (const auto& f : *trailers) writer.Trailers().Add(f.name, f.value);
    }
  }
  co_return result;
}

}  // namespace

bool AcceptsZstd(const net::http::Request& request) {
  return request.headers.Get("Accept-Encoding").find(kZstdCoding) != std::string_view::npos;
}

bool ShouldCompress(std::string_view content_type) {
  if (size_t semi = content_type.find(';'); semi != std::string_view::npos) {
    content_type = trimBlanks(content_type.substr(0, semi));
  }
  return std::any_of(kCompressibleTypes.begin(), kCompressibleTypes.end(),
                     [&](std::string_view t) { return net::http::EqualFold(t, content_type); });
}

bool ShouldCompressResponse(const net::http::Request& request, int status,
                            const net::http::Headers& upstream_headers) {
  // 1xx, 204 and 304 have no body, and a coding announced on a 304 would be merged into the
  // client's stored, uncoded copy. A 206's Content-Range counts bytes of the uncoded body, so
  // coding the part would make the client splice compressed bytes into the file.
  if (status < 200 || status == 204 || status == 206 || status == 304) return false;
  std::string_view coding = upstream_headers.Get("Content-Encoding");
  return AcceptsZstd(request) && (coding.empty() || coding == "identity") &&
         ShouldCompress(upstream_headers.Get("Content-Type"));
}

void SetZstdHeaders(net::http::Headers& out) {
  out.Set("Content-Encoding", kZstdCoding);
  out.Add("Vary", "Accept-Encoding");
  out.Del("Content-Length");
}

awaitable<CopyResult> CompressAndCopy(net::http::ResponseWriter& writer, net::http::Body& body) {
  Lease lease;
  if (lease.get() == nullptr) {
    co_return CopyResult{0, Fail("zstd: cannot create an encoder")};
  }
  co_return co_await copyThrough(*lease.get(), writer, body);
}

namespace detail {
PoolCounts poolCounts() { return pool().Counts(); }
}  // namespace detail

}  // namespace quarrow::compress
