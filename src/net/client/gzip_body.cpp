/*
 * Decodes gzip for upstream responses. WantsGzip decides whether to ask for gzip, and
 * DecodeGzipResponse swaps a gzip answer's body for a GzipReader and drops the headers that
 * described the encoded bytes. GzipReader reads up to 16 KiB at a time from the wrapped body into
 * its own buffer and inflates it into the caller's span. Each loop turn makes one inflate call,
 * and Read returns as soon as some output is produced.
 */
#include "net/client/gzip_body.h"

#include <zlib.h>

#include <vector>

namespace quarrow::net::client {
namespace {

constexpr size_t kInputChunk = 16 * 1024;

class GzipReader : public http::Body {
 public:
  explicit GzipReader(std::unique_ptr<http::Body> inner)
      : inner_(std::move(inner)), in_(kInputChunk) {
    // 16 + MAX_WBITS: a gzip wrapper, not raw deflate or zlib.
    ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipReader() override {
    if (ok_) inflateEnd(&zs_);
  }

  awaitable<Result<size_t>> Read(std::span<char> out) override {
    // A failed initialisation is reported on the first Read, not at construction.
    if (!ok_) co_return Fail("gzip: cannot initialise decoder");
    if (done_ || out.empty()) co_return size_t{0};
    for (;;) {
      // New input is read only once zlib has consumed the previous chunk, because next_in points
      // into in_, which the read overwrites.
      if (zs_.avail_in == 0 && !input_ended_) {
        auto n = co_await inner_->Read(in_);
        if (!n) co_return Fail(n.error());
        if (*n == 0) {
          input_ended_ = true;
        } else {
          zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
          zs_.avail_in = static_cast<uInt>(*n);
        }
      }
      if (zs_.avail_in == 0 && input_ended_) {
        // The input may end between gzip members, never inside one.
        if (!between_members_) co_return Fail(Error("unexpected EOF", ErrorKind::kNetwork));
        done_ = true;
        co_return size_t{0};
      }
      const uInt in_before = zs_.avail_in;
      zs_.next_out = reinterpret_cast<Bytef*>(out.data());
      zs_.avail_out = static_cast<uInt>(out.size());
      int rc = inflate(&zs_, Z_NO_FLUSH);
      size_t produced = out.size() - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        // Concatenated members are legal gzip: the next one may follow.
        inflateReset(&zs_);
        between_members_ = true;
        if (produced > 0) co_return produced;
        continue;
      }
      // Z_BUF_ERROR means no progress was possible with the current input, so the loop reads more.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        co_return Fail(Error("gzip: invalid data", ErrorKind::kInvalid));
      }
      // Once any input is consumed or output produced after a member end, the decoder is inside a
      // new member, so the input ending now would be a truncation.
      if (zs_.avail_in != in_before || produced > 0) between_members_ = false;
      if (produced > 0) co_return produced;
    }
  }

  const http::Headers* Trailers() const override { return inner_->Trailers(); }
  // Input already taken in may hold more output; otherwise it depends on the encoded body.
  bool Ready() const override { return done_ || zs_.avail_in > 0 || inner_->Ready(); }

 private:
  std::unique_ptr<http::Body> inner_;
  std::vector<char> in_;
  z_stream zs_{};
  bool ok_ = false;
  bool input_ended_ = false;
  // This starts true, so an empty encoded body ends cleanly with no output.
  bool between_members_ = true;
  bool done_ = false;
};

}  // namespace

bool WantsGzip(const std::string& method, const http::Headers& headers) {
  // A caller's own Accept-Encoding, or a Range request, keeps the answer as the origin sent it;
  // HEAD gets no body to decode.
  return method != "HEAD" && !headers.Has("Accept-Encoding") && !headers.Has("Range");
}

void DecodeGzipResponse(ClientResponse& response) {
  // Content-Encoding is compared case-insensitively, and any other encoding passes through
  // unchanged.
  if (!http::EqualFold(response.headers.Get("Content-Encoding"), "gzip")) return;
  response.headers.Del("Content-Encoding");
  // The length described the encoded bytes; the decoded size is unknown until the body is read,
  // hence -1.
  response.headers.Del("Content-Length");
  response.content_length = -1;
  response.uncompressed = true;
  response.body = NewGzipReader(std::move(response.body));
}

std::unique_ptr<http::Body> NewGzipReader(std::unique_ptr<http::Body> inner) {
  return std::make_unique<GzipReader>(std::move(inner));
}

}  // namespace quarrow::net::client
