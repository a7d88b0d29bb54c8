#include "cache/streaming_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include <boost/asio/post.hpp>

#include "cache/expiry.h"
#include "cache/files.h"
#include "cache/io_pool.h"
#include "cache/key.h"
#include "common/buffer_pool.h"
#include "common/fnv.h"
#include "config/config.h"
#include "logger/logger.h"

namespace quarrow::cache {
namespace {

constexpr size_t kBodyChunkBytes = 32 * 1024;
// Cached bodies go out in large reads: fewer system calls and fuller TLS records.
constexpr size_t kServeChunkBytes = 256 * 1024;

// Unlinking a large file frees its blocks; that belongs on the I/O pool, not on a worker.
void removeLater(std::string path) {
  asio::post(IoPool(), [path = std::move(path)] { files::removeFile(path); });
}

Result<void> writeAll(int fd, const char* data, size_t n, int64_t offset) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(files::osError("write", "cache spool", errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
    offset += w;
  }
  return {};
}

// Names the store wrote itself are canonical already; only others need the conversion.
bool isCanonical(std::string_view name) {
  bool upper = true;
  for (char c : name) {
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
    upper = c == '-';
  }
  return true;
}

void replayHead(int status, const HeaderMap& header, net::http::ResponseWriter& w,
                std::string_view edge_cache, const ReplayPolicy& policy) {
  net::http::Headers& out = w.Header();
  out.reserve(out.size() + header.size() + 8);
  for (const auto& [name, values] : header) {
    if (policy.edge_owned(name)) continue;
    const bool canonical = isCanonical(name);
    for (const auto& v : values) {
      if (canonical) {
        out.AddCanonical(name, v);
      } else {
        out.Add(name, v);
      }
    }
  }
  policy.edge_fields(out, edge_cache);
  w.WriteHeader(status);
}

// pread of [from, to) of `fd` into the client; page-cached data, so it stays on the worker.
awaitable<Result<void>> copyRange(int fd, int64_t from, int64_t to, net::http::ResponseWriter& w,
                                  std::span<char> buf) {
  while (from < to) {
    size_t want = static_cast<size_t>(std::min<int64_t>(to - from, buf.size()));
    ssize_t n = ::pread(fd, buf.data(), want, from);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) co_return Fail(files::osError("read", "cached body", errno));
    if (n == 0) co_return Fail("cached body ended early", ErrorKind::kIo);
    auto written = co_await w.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!written) co_return written;
    from += n;
  }
  co_return Result<void>{};
}

// A cached body ready to send: small ones held in memory (a HIT costs no system call for the
// body), larger ones an open descriptor. Shared, so a request still sending it keeps it intact
// while another request replaces the per-thread entry.
struct OpenBody {
  int fd = -1;
  std::string bytes;
  OpenBody() = default;
  OpenBody(const OpenBody&) = delete;
  OpenBody& operator=(const OpenBody&) = delete;
  ~OpenBody() {
    if (fd >= 0) ::close(fd);
  }
};

// Small bodies stay ready per worker thread, so a HIT costs at most one pread instead of open,
// fstat, pread and close. An entry holds while the store's record for the hash is the very
// record it was opened with: a new body, a purge or an eviction replaces or drops that record.
// Larger bodies are opened per request: their transfer dwarfs the open, and a descriptor held on
// a removed body would keep its disk space.
class OpenBodies {
 public:
  static constexpr int64_t kMaxBodyBytes = 1 << 20;
  // Up to 256 entries of this size: at most 4 MiB of bodies per worker thread.
  static constexpr int64_t kMaxMemoryBytes = 16 * 1024;
  static constexpr size_t kMaxEntries = 256;

  // The body opened for `record`, or null.
  std::shared_ptr<const OpenBody> find(const Cache& cache, const std::string& hash,
                                       const CacheMeta* record) {
    Entry& e = entryOf(hash);
    if (e.cache != &cache || e.hash != hash) return nullptr;
    if (e.record.get() == record) return e.body;
    e = Entry{};
    return nullptr;
  }
  void keep(const Cache& cache, const std::string& hash,
            std::shared_ptr<const CacheMeta> record, std::shared_ptr<const OpenBody> body) {
    entryOf(hash) = Entry{&cache, hash, std::move(record), std::move(body)};
  }

 private:
  // One place per hash value, taken over by the next body that maps there: no node to allocate
  // and no table to sweep when many keys pass through.
  struct Entry {
    const Cache* cache = nullptr;
    std::string hash;
    std::shared_ptr<const CacheMeta> record;
    std::shared_ptr<const OpenBody> body;
  };
  Entry& entryOf(std::string_view hash) { return entries_[Fnv1a32(hash) % kMaxEntries]; }
  std::array<Entry, kMaxEntries> entries_;
};

thread_local OpenBodies open_bodies;

// The head of a HIT (stored fields, less the edge's own, then the edge's) prepared once per
// cached object and worker thread: a HIT then costs no per-field work. An entry holds while its
// record and the edge's prepared fields are the very ones it was built from. A head is prepared
// only when its object is seen a second time: preparing costs more than building the head once,
// so objects asked for too rarely to stay in the table are answered the plain way.
class PreparedHeads {
 public:
  static constexpr size_t kMaxEntries = 256;

  // Null on an object's first sighting: the caller builds the head per response.
  std::shared_ptr<const net::http::PreparedFields> get(
      const std::string& hash, const std::shared_ptr<const CacheMeta>& record,
      const std::shared_ptr<const net::http::PreparedFields>& edge, const ReplayPolicy& policy) {
    Entry& e = entries_[Fnv1a32(hash) % kMaxEntries];
    const bool seen = e.record == record && e.edge == edge && e.policy == &policy;
    if (!seen) {
      e = Entry{record, edge, &policy, nullptr};
      return nullptr;
    }
    if (!e.head) e.head = prepare(*record, *edge, policy);
    return e.head;
  }

 private:
  static std::shared_ptr<const net::http::PreparedFields> prepare(
      const CacheMeta& record, const net::http::PreparedFields& edge, const ReplayPolicy& policy) {
    auto head = std::make_shared<net::http::PreparedFields>();
    for (const auto& [name, values] : record.Header) {
      if (policy.edge_owned(name)) continue;
      for (const auto& v : values) head->Add(name, v);
    }
    for (const auto& f : edge.fields()) head->Add(f.name, f.value, f.replaces);
    head->Seal();
    return head;
  }

  // The record pointer alone tells objects apart: the entry holds it, so it cannot be reused.
  struct Entry {
    std::shared_ptr<const CacheMeta> record;
    std::shared_ptr<const net::http::PreparedFields> edge;
    const ReplayPolicy* policy = nullptr;
    std::shared_ptr<const net::http::PreparedFields> head;
  };
  std::array<Entry, kMaxEntries> entries_;
};

thread_local PreparedHeads prepared_heads;

void replayRecordHead(const std::string& hash, const std::shared_ptr<const CacheMeta>& record,
                      net::http::ResponseWriter& w, std::string_view edge_cache,
                      const ReplayPolicy& policy) {
  const int status = static_cast<int>(record->StatusCode);
  std::shared_ptr<const net::http::PreparedFields> head;
  if (policy.edge_prepared) {
    head = prepared_heads.get(hash, record, policy.edge_prepared(edge_cache), policy);
  }
  if (head) {
    w.WriteHeaderWith(status, std::move(head));
  } else {
    replayHead(status, record->Header, w, edge_cache, policy);
  }
}

// Reads all of a small body of `size` bytes; false when the file has another length. One byte
// more is asked for, so a read that returns exactly `size` has met the end: no size query needed.
bool readWhole(int fd, std::string& out, int64_t size) {
  out.resize(static_cast<size_t>(size) + 1);
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
    // A read of a regular file that returns less than asked for has met its end.
    if (n == 0 || done < out.size()) break;
  }
  out.resize(done);
  return done == static_cast<size_t>(size);
}

// The body of `record`, ready to send; null when it is missing or is not the record's body.
std::shared_ptr<const OpenBody> openBody(Cache& cache, const std::string& hash,
                                         const std::shared_ptr<const CacheMeta>& record) {
  if (auto body = open_bodies.find(cache, hash, record.get())) return body;
  auto body = std::make_shared<OpenBody>();
  body->fd = cache.openForRead(hash, kDataSuffix);
  if (body->fd < 0) return nullptr;
  // A body replaced since the record was read belongs to another record.
  if (record->ContentLength <= OpenBodies::kMaxMemoryBytes) {
    if (!readWhole(body->fd, body->bytes, record->ContentLength)) return nullptr;
    ::close(body->fd);
    body->fd = -1;
  } else {
    struct stat st {};
    if (::fstat(body->fd, &st) != 0 || st.st_size != record->ContentLength) return nullptr;
  }
  if (record->ContentLength <= OpenBodies::kMaxBodyBytes) open_bodies.keep(cache, hash, record, body);
  return body;
}

}  // namespace

StreamingCacheWriter::StreamingCacheWriter(net::http::ResponseWriter& writer, Cache& cache,
                                           std::string key, std::string temp_path, int fd,
                                           int64_t max_size)
    : writer_(writer),
      cache_(cache),
      key_(std::move(key)),
      hash_(hashKey(key_)),
      temp_path_(std::move(temp_path)),
      fd_(fd),
      max_size_(max_size),
      block_(std::make_unique_for_overwrite<char[]>(kSpoolBlockBytes)) {}

StreamingCacheWriter::~StreamingCacheWriter() {
  if (!finished_) dropCopy(false);
  if (fill_) fill_->Finish(false);
}

void StreamingCacheWriter::SetCacheMeta(Time expires_at, std::string etag) {
  expires_at_ = expires_at;
  etag_ = std::move(etag);
}

void StreamingCacheWriter::SetExpectedSize(int64_t n) { expected_size_ = n > 0 ? n : -1; }

void StreamingCacheWriter::ShareWith(std::shared_ptr<Fill> fill) { fill_ = std::move(fill); }

void StreamingCacheWriter::WriteHeader(int status) {
  if (header_written_) return;
  header_written_ = true;
  status_code_ = status;
  header_ = HeaderMapOf(writer_.Header());
  if (fill_) fill_->Start(status, header_, fd_);
  writer_.WriteHeader(status);
}

void StreamingCacheWriter::dropCopy(bool keep_for_followers) {
  if (fd_ < 0) return;
  if (keep_for_followers) {
    // The followers read through their own descriptor; the name goes now, the blocks at the end.
    followers_only_ = true;
    removeLater(temp_path_);
    return;
  }
  ::close(fd_);
  fd_ = -1;
  block_len_ = 0;
  removeLater(temp_path_);
}

awaitable<void> StreamingCacheWriter::writeSpool() {
  if (block_len_ == 0 || fd_ < 0) co_return;
  const char* data = block_.get();
  size_t n = block_len_;
  int64_t offset = bytes_written_;
  int fd = fd_;
  auto written = co_await RunIo([=] { return writeAll(fd, data, n, offset); });
  block_len_ = 0;
  if (!written) {
    logger::App().Warn().Err(written.error()).Msg("Failed to write to cache file");
    exceeded_ = true;
    if (fill_) fill_->Finish(false);
    dropCopy(false);
    co_return;
  }
  bytes_written_ += static_cast<int64_t>(n);
  if (fill_) fill_->Spooled(bytes_written_);
}

awaitable<Result<void>> StreamingCacheWriter::Write(std::string_view data) {
  if (!header_written_) WriteHeader(200);
  if (!client_gone_) {
    auto sent = co_await writer_.Write(data);
    if (!sent) {
      if (!fill_ || !fill_->HasReaders() || fd_ < 0) co_return sent;
      // Others read this fill: it goes on without this client.
      client_gone_ = true;
      client_error_ = sent.error();
    }
  } else if (!fill_->HasReaders()) {
    co_return Fail(client_error_);
  }
  if (fd_ < 0) co_return Result<void>{};
  const int64_t total = bytes_written_ + static_cast<int64_t>(block_len_ + data.size());
  if (!exceeded_ && total > max_size_) {
    exceeded_ = true;
    logger::App().Debug().Str("key", key_).Int("size", total).Msg(
        "Skipping cache: file too large (detected during streaming)");
    if (fill_) fill_->Retire();
    const bool followed = fill_ && fill_->HasReaders();
    if (!followed && fill_) fill_->Finish(false);
    dropCopy(followed);
    if (fd_ < 0) co_return Result<void>{};
  }
  while (!data.empty()) {
    size_t take = std::min(data.size(), kSpoolBlockBytes - block_len_);
    std::memcpy(block_.get() + block_len_, data.data(), take);
    block_len_ += take;
    data.remove_prefix(take);
    if (block_len_ == kSpoolBlockBytes) co_await writeSpool();
    if (fd_ < 0) break;
  }
  co_return Result<void>{};
}

awaitable<Result<void>> StreamingCacheWriter::Flush() {
  // Followers see what the origin sent so far, not only whole blocks; without followers the
  // spool waits for a full block.
  if (fill_ && fill_->HasReaders()) co_await writeSpool();
  if (client_gone_) co_return Result<void>{};
  co_return co_await writer_.Flush();
}

void StreamingCacheWriter::Abort() {
  aborted_ = true;
  if (!finished_) {
    finished_ = true;
    if (fill_) fill_->Finish(false);
    dropCopy(false);
  }
  writer_.Abort();
}

Result<void> StreamingCacheWriter::reject(Error error) {
  dropCopy(false);
  return Fail(std::move(error));
}

Result<void> StreamingCacheWriter::publish() {
  // Blocking: runs on the I/O pool.
  if (::close(fd_) != 0) {
    Error err = files::osError("close", temp_path_, errno);
    fd_ = -1;
    logger::App().Error().Err(err).Str("key", key_).Msg("Cache rejected: failed to close temp file");
    files::removeFile(temp_path_);
    return Fail(err);
  }
  fd_ = -1;
  Time now = Clock::now();
  auto record = std::make_shared<const CacheMeta>(CacheMeta{
      .Key = key_,
      .Header = header_,
      .StatusCode = status_code_,
      .ExpiresAt = expires_at_,
      .ETag = etag_,
      .LastChecked = now,
      .ContentLength = bytes_written_,
      .CachedAt = now,
      .TTL = ttlSeconds(now, expires_at_),
  });
  auto published = cache_.publishObject(hash_, temp_path_, std::move(record));
  if (!published) {
    const bool body = published.error().stage == PublishFailure::kBody;
    if (body) files::removeFile(temp_path_);
    logger::App().Error().Err(published.error().error).Str("key", key_).Msg(
        body ? "Cache rejected: failed to rename temp file"
             : "Cache rejected: failed to write metadata file");
    return Fail(published.error().error);
  }
  cache_.registerObject(key_, hash_, now);
  return {};
}

awaitable<Result<void>> StreamingCacheWriter::Finalize() {
  if (finished_) co_return Result<void>{};
  co_await writeSpool();
  finished_ = true;
  if (exceeded_ || aborted_ || fd_ < 0) {
    if (fill_) fill_->Finish(!aborted_ && followers_only_);
    if (followers_only_) dropCopy(false);
    co_return Result<void>{};
  }
  if (expected_size_ > 0 && bytes_written_ != expected_size_) {
    logger::App()
        .Warn()
        .Str("key", key_)
        .Int("expected", expected_size_)
        .Int("received", bytes_written_)
        .Msg("Cache rejected: response size mismatch (possible truncation)");
    if (fill_) fill_->Finish(false);
    co_return reject(Error("response size mismatch: expected " + std::to_string(expected_size_) +
                           ", got " + std::to_string(bytes_written_)));
  }
  // From here the body is whole: followers have all of it, whether or not it is kept.
  if (bytes_written_ == 0) {
    logger::App().Warn().Str("key", key_).Msg("Cache rejected: empty response body");
    if (fill_) fill_->Finish(true);
    co_return reject(Error("empty response body"));
  }
  if (bytes_written_ < kMinObjectSize) {
    logger::App()
        .Warn()
        .Str("key", key_)
        .Int("size", bytes_written_)
        .Int("minRequired", kMinObjectSize)
        .Msg("Cache rejected: response too small (likely broken)");
    if (fill_) fill_->Finish(true);
    co_return reject(Error("response too small: " + std::to_string(bytes_written_) + " bytes"));
  }
  auto published = co_await RunIo([this] { return publish(); });
  // The object is in place before the fill retires, so a newcomer finds one or the other.
  if (fill_) fill_->Finish(true);
  if (!published) co_return published;
  if (key_.find(kShardMarker) == std::string::npos &&
      bytes_written_ > config::Get().GetCacheShardSize()) {
    // The shards of an object are redundant once it is cached whole.
    asio::post(IoPool(), [&cache = cache_, prefix = key_ + std::string(kShardMarker)] {
      (void)cache.PurgePrefix(prefix);
    });
  }
  logger::App().Debug().Str("key", key_).Int("size", bytes_written_).Msg(
      "Cached response via streaming");
  co_return Result<void>{};
}

awaitable<std::unique_ptr<StreamingCacheWriter>> NewStreamingCacheWriter(
    Cache& cache, net::http::ResponseWriter& writer, std::string_view key, int64_t max_size) {
  std::string hash = hashKey(key);
  // Every fill spools under a name of its own: two fills of one key never share a file.
  std::string temp = cache.tempPath(hash);
  auto fd = co_await RunIo([&temp]() -> Result<int> {
    int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Fail(files::osError("open", temp, errno));
    return fd;
  });
  if (!fd) {
    logger::App().Warn().Err(fd.error()).Msg(
        "Failed to create cache temp file, streaming without cache");
    co_return nullptr;
  }
  co_return std::make_unique<StreamingCacheWriter>(writer, cache, std::string(key),
                                                   std::move(temp), *fd, max_size);
}

awaitable<StreamBodyResult> StreamBody(net::http::ResponseWriter& w, net::http::Body& body) {
  PooledBuffer<kBodyChunkBytes> buf;
  const std::span<char> chunk = buf.span();
  StreamBodyResult out;
  for (;;) {
    auto n = co_await body.Read(chunk);
    if (!n) {
      out.status = Fail(n.error());
      out.upstream_failed = true;
      co_return out;
    }
    if (*n == 0) break;
    out.status = co_await w.Write(std::string_view(chunk.data(), *n));
    if (!out.status) co_return out;
    out.bytes += static_cast<int64_t>(*n);
    if (body.Ready()) continue;
    // The origin paused: what it sent so far goes out now, not with its next bytes.
    out.status = co_await w.Flush();
    if (!out.status) co_return out;
  }
  if (const net::http::Headers* trailers = body.Trailers()) {
    for (const auto& f : *trailers) w.Trailers().Add(f.name, f.value);
  }
  co_return out;
}

awaitable<bool> StreamTo(Cache& cache, std::string_view key, net::http::ResponseWriter& w,
                         std::string_view edge_cache, const ReplayPolicy& policy) {
  std::string hash = hashKey(key);
  auto record = cache.loadRecord(hash);
  if (!record) co_return false;
  const bool served = co_await StreamRecord(cache, hash, record, key, w, edge_cache, policy);
  if (served) cache.touchAccess(hash);
  co_return served;
}

awaitable<bool> StreamRecord(Cache& cache, const std::string& hash,
                             const std::shared_ptr<const CacheMeta>& record, std::string_view key,
                             net::http::ResponseWriter& w, std::string_view edge_cache,
                             const ReplayPolicy& policy) {
  const std::shared_ptr<const OpenBody> body = openBody(cache, hash, record);
  if (!body) co_return false;
  replayRecordHead(hash, record, w, edge_cache, policy);
  Result<void> copied;
  if (body->fd < 0) {
    copied = co_await w.Write(body->bytes);
  } else {
    PooledBuffer<kServeChunkBytes> buf;
    copied = co_await copyRange(body->fd, 0, record->ContentLength, w, buf.span());
  }
  if (!copied) {
    logger::App().Warn().Err(copied.error()).Str("key", key).Msg(
        "Error streaming cached response");
    // Cut short: the client must not take what it got for the whole object.
    w.Abort();
  }
  co_return true;
}

awaitable<bool> StreamFill(FillReader& fill, net::http::ResponseWriter& w,
                           std::string_view edge_cache, const ReplayPolicy& policy) {
  Fill::Progress seen = fill->progress();
  while (seen.phase == Fill::Phase::kPending) {
    co_await fill->Wait(seen);
    seen = fill->progress();
  }
  if (seen.phase == Fill::Phase::kUnshared) co_return false;
  replayHead(fill->status(), fill->header(), w, edge_cache, policy);
  PooledBuffer<kServeChunkBytes> buf;
  int64_t sent = 0;
  for (;;) {
    if (sent < seen.spooled) {
      auto copied = co_await copyRange(fill->spoolFd(), sent, seen.spooled, w, buf.span());
      if (!copied) {
        w.Abort();
        co_return true;
      }
      sent = seen.spooled;
    } else if (seen.phase == Fill::Phase::kDone) {
      co_return true;
    } else if (seen.phase == Fill::Phase::kFailed) {
      // The origin's body broke off: so does this copy of it.
      w.Abort();
      co_return true;
    } else {
      auto flushed = co_await w.Flush();
      if (!flushed) co_return true;
      co_await fill->Wait(seen);
    }
    seen = fill->progress();
  }
}

}  // namespace quarrow::cache
