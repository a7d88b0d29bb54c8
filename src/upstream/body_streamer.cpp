#include "upstream/body_streamer.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

namespace quarrow::upstream {
namespace {

// Bounds the pool's memory: at most this many buffers of at most kBodyBufferPoolMaxCap bytes.
constexpr size_t kPoolMaxBuffers = 1024;
// The buffer grows only when less than this is free, so a body that fits in a pooled buffer's
// capacity stays in it.
constexpr size_t kMinRead = 512;

struct BufferPool {
  std::mutex mu;
  std::vector<std::unique_ptr<std::string>> free;
};

BufferPool& pool() {
  static BufferPool p;
  return p;
}

std::unique_ptr<std::string> takeBuffer() {
  {
    auto& p = pool();
    std::lock_guard lock(p.mu);
    if (!p.free.empty()) {
      auto b = std::move(p.free.back());
      p.free.pop_back();
      b->clear();
      return b;
    }
  }
  auto b = std::make_unique<std::string>();
  b->reserve(kBodyBufferInitialCap);
  return b;
}

void returnBuffer(std::unique_ptr<std::string> b) {
  if (b->capacity() > kBodyBufferPoolMaxCap) return;
  b->clear();
  auto& p = pool();
  std::lock_guard lock(p.mu);
  if (p.free.size() < kPoolMaxBuffers) p.free.push_back(std::move(b));
}

// Runs onRead before the first read, then reads from r.
class readTracker : public net::http::Body {
 public:
  readTracker(net::http::Body* r, std::function<void()> onRead)
      : r_(r), onRead_(std::move(onRead)) {}
  awaitable<Result<size_t>> Read(std::span<char> out) override {
    std::call_once(once_, onRead_);
    return r_->Read(out);
  }
  const net::http::Headers* Trailers() const override { return r_->Trailers(); }

 private:
  net::http::Body* r_;
  std::function<void()> onRead_;
  std::once_flag once_;
};

// One read of the body appended to `buf`, which never grows past `limit`. With the capacity used
// up, the read goes through a small side buffer first, so a body that ends exactly there does not
// grow the buffer out of the pool's size class.
awaitable<Result<size_t>> readInto(net::http::Body& body, std::string& buf, size_t limit) {
  size_t have = buf.size();
  size_t free_cap = buf.capacity() - have;
  if (free_cap < kMinRead) {
    char side[kMinRead];
    auto n = co_await body.Read(std::span<char>(side, std::min(kMinRead, limit - have)));
    if (n && *n > 0) buf.append(side, *n);
    co_return n;
  }
  size_t want = std::min(limit - have, free_cap);
  buf.resize(have + want);
  auto n = co_await body.Read(std::span<char>(buf.data() + have, want));
  buf.resize(have + (n ? *n : 0));
  co_return n;
}

}  // namespace

// The buffered prefix, then (when the body is longer) the client's body through a readTracker.
class streamerReader : public net::http::Body {
 public:
  streamerReader(BodyStreamer* s, const std::string* buf, net::http::Body* rest)
      : buf_(buf), length_(rest ? -1 : static_cast<int64_t>(buf->size())) {
    if (rest) tracker_ = std::make_unique<readTracker>(rest, [s] { s->markConsumed(); });
  }
  awaitable<Result<size_t>> Read(std::span<char> out) override {
    if (pos_ < buf_->size()) {
      size_t n = std::min(out.size(), buf_->size() - pos_);
      std::memcpy(out.data(), buf_->data() + pos_, n);
      pos_ += n;
      co_return n;
    }
    if (!tracker_) co_return size_t{0};
    co_return co_await tracker_->Read(out);
  }
  int64_t Length() const override { return length_; }
  const net::http::Headers* Trailers() const override {
    return tracker_ ? tracker_->Trailers() : nullptr;
  }

 private:
  const std::string* buf_;
  size_t pos_ = 0;
  int64_t length_;
  std::unique_ptr<readTracker> tracker_;
};

size_t bodyBufferPoolSize() {
  auto& p = pool();
  std::lock_guard lock(p.mu);
  return p.free.size();
}

awaitable<Result<std::unique_ptr<BodyStreamer>>> NewBodyStreamer(
    std::unique_ptr<net::http::Body> body) {
  if (!body) co_return std::unique_ptr<BodyStreamer>();
  std::unique_ptr<BodyStreamer> s(new BodyStreamer());
  s->originalBody = std::move(body);
  s->buffer = takeBuffer();
  std::string& buf = *s->buffer;
  while (buf.size() < kBodyBufferLimit) {
    auto n = co_await readInto(*s->originalBody, buf, kBodyBufferLimit);
    if (!n) {
      (void)s->Close();
      co_return Fail(n.error());
    }
    if (*n == 0) co_return s;  // the whole body fits
  }
  // Exactly the limit: one byte more tells whether the body goes on.
  char next = 0;
  auto n = co_await s->originalBody->Read(std::span<char>(&next, 1));
  if (!n) {
    s->remaining = s->originalBody.get();  // the failure shows when the rest is read
  } else if (*n == 1) {
    buf.push_back(next);
    s->remaining = s->originalBody.get();
  }
  co_return s;
}

void BodyStreamer::markConsumed() {
  std::lock_guard lock(mu);
  isConsumed = true;
}

Result<std::unique_ptr<net::http::Body>> BodyStreamer::GetBody() {
  std::lock_guard lock(mu);
  if (isConsumed) return Fail(Error("unexpected EOF", ErrorKind::kEof));
  if (!buffer) return Fail("body streamer closed", ErrorKind::kInvalid);
  return std::unique_ptr<net::http::Body>(new streamerReader(this, buffer.get(), remaining));
}

Result<void> BodyStreamer::Close() {
  std::unique_ptr<std::string> b;
  {
    std::lock_guard lock(mu);
    b = std::move(buffer);
    remaining = nullptr;
  }
  if (b) returnBuffer(std::move(b));
  // Closing the client's body: our bodies have nothing to report on release.
  originalBody.reset();
  return {};
}

}  // namespace quarrow::upstream
