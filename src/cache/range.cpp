/*
 * Parses the Range and Content-Range forms the cache answers, maps a byte range onto fixed-size
 * shards, and streams ranges from disk. StreamRangeTo reads one body file from the range's start.
 * StreamShardRangeTo is called once per shard in ascending order, and only its first call sends
 * the 206 head that sendRangeHeader builds. Both copy through copyToClient, which reads in 256 KiB
 * chunks with readAt: it tries a read that does not wait first, and hands a read that would block
 * to the I/O pool.
 */
#include "cache/range.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "cache/cache.h"
#include "cache/files.h"
#include "cache/io_pool.h"
#include "cache/key.h"
#include "common/buffer_pool.h"
#include "logger/logger.h"

namespace quarrow::cache {
namespace {

constexpr std::string_view kBytesPrefix = "bytes=";
constexpr std::string_view kContentRange = "Content-Range";
constexpr std::string_view kContentLength = "Content-Length";
constexpr std::string_view kAcceptRanges = "Accept-Ranges";

std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Plain decimal digits only, no sign, within int64.
std::optional<int64_t> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts a leading minus for a signed type, hence the explicit check. A value beyond
  // int64 gives result_out_of_range, and trailing characters leave end short; both are rejected.
  if (ec != std::errc() || end != s.data() + s.size() || s.front() == '-') return std::nullopt;
  return v;
}

// The stored framing describes the stored response, not the part of it being sent.
bool framing(std::string_view name) {
  return net::http::EqualFold(name, kContentLength) || net::http::EqualFold(name, kContentRange);
}

void sendRangeHeader(net::http::ResponseWriter& writer, const CacheMeta& record, ByteRange range,
                     int64_t total, std::string_view edge_cache, const ReplayPolicy& policy) {
  net::http::Headers& h = writer.Header();
  // Stored names are replayed except edge-owned ones and the stored Content-Length and
  // Content-Range, which described the whole stored response; the three framing fields are then
  // set for this part.
  for (const auto& [name, values] : record.Header) {
    if (policy.edge_owned(name) || framing(name)) continue;
    for (const auto& v : values) h.Add(name, v);
  }
  h.Set(kContentRange, range.ContentRangeHeader(total));
  h.Set(kContentLength, std::to_string(range.Length()));
  h.Set(kAcceptRanges, "bytes");
  policy.edge_fields(h, edge_cache);
  writer.WriteHeader(206);
}

// A file descriptor closed on every way out.
class OpenFile {
 public:
  // fd_ is -1 when open fails, and a caller that checks fd() right after construction still finds
  // open's error in errno.
  explicit OpenFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Large enough that a 1 MiB range takes a handful of writes, small enough that a stalled client
// pins little memory.
constexpr size_t kChunk = 256 * 1024;

ssize_t preadRetrying(int fd, char* buf, size_t n, off_t off) {
  for (;;) {
    // Loops only on EINTR; any other failure comes back negated, so a non-negative result is
    // always a byte count.
    ssize_t r = ::pread(fd, buf, n, off);
    if (r >= 0) return r;
    if (errno != EINTR) return -errno;
  }
}

// Bytes read at `off` (0 at the end of the file) or -errno. Data already in the page cache is
// read on the calling worker; a read that would wait for the disk goes to the I/O pool.
awaitable<ssize_t> readAt(int fd, char* buf, size_t n, off_t off) {
  iovec iov{buf, n};
  // RWF_NOWAIT fails with EAGAIN instead of waiting for the disk; EOPNOTSUPP and EINTR also fall
  // back to the blocking read on the pool.
  ssize_t r = ::preadv2(fd, &iov, 1, off, RWF_NOWAIT);
  if (r >= 0) co_return r;
  int err = errno;
  if (err != EAGAIN && err != EOPNOTSUPP && err != EINTR) co_return -err;
  // Captured by value, so the read does not depend on this frame's locals once the coroutine
  // suspends.
  auto read = [=] { return preadRetrying(fd, buf, n, off); };
  ssize_t slow = co_await RunIo(read);
  co_return slow;
}

struct Copied {
  int64_t bytes = 0;
  bool short_file = false;      // the file ended before `count` bytes
  std::optional<Error> error;   // a read or write failure
};

awaitable<Copied> copyToClient(int fd, const std::string& path, int64_t offset, int64_t count,
                               net::http::ResponseWriter& writer) {
  Copied out;
  PooledBuffer<kChunk> pooled;
  char* buf = pooled.span().data();
  while (out.bytes < count) {
    // At most one chunk per read: a count of 600 KiB gives reads of 256, 256 and 88 KiB.
    size_t want = static_cast<size_t>(std::min<int64_t>(kChunk, count - out.bytes));
    ssize_t n = co_await readAt(fd, buf, want, static_cast<off_t>(offset + out.bytes));
    if (n < 0) {
      out.error = files::osError("read", path, static_cast<int>(-n));
      co_return out;
    }
    // A zero read before count bytes means the file is shorter than the range; the caller decides
    // what that means for a response already announced.
    if (n == 0) {
      out.short_file = true;
      co_return out;
    }
    auto written = co_await writer.Write(std::string_view(buf, static_cast<size_t>(n)));
    if (!written) {
      out.error = written.error();
      co_return out;
    }
    out.bytes += n;
  }
  co_return out;
}

}  // namespace

// For example, Start 0, End 99 and total 1000 give "bytes 0-99/1000".
std::string ByteRange::ContentRangeHeader(int64_t total) const {
  return "bytes " + std::to_string(Start) + "-" + std::to_string(End) + "/" +
         std::to_string(total);
}

std::optional<ByteRange> ParseRangeHeader(std::string_view value, int64_t size) {
  if (!value.starts_with(kBytesPrefix)) return std::nullopt;
  std::string_view set = value.substr(kBytesPrefix.size());
  if (set.find(',') != std::string_view::npos) return std::nullopt;
  set = trimBlanks(set);
  size_t dash = set.find('-');
  if (set.empty() || dash == std::string_view::npos) return std::nullopt;
  std::string_view first = trimBlanks(set.substr(0, dash));
  std::string_view last = trimBlanks(set.substr(dash + 1));

  ByteRange r;
  if (!first.empty()) {
    auto start = parseDecimal(first);
    if (!start) return std::nullopt;
    r.Start = *start;
    if (!last.empty()) {
      auto end = parseDecimal(last);
      // A last below first cannot be satisfied: "bytes=10-5" gives none.
      if (!end || *end < r.Start) return std::nullopt;
      r.End = *end;
    } else {
      if (size <= 0) return std::nullopt;
      r.End = size - 1;
    }
  } else {
    // Suffix form, the last n bytes. With size 100, "-30" gives 70-99 and "-200" clamps to 0-99;
    // "-0" or an unknown size gives none.
    auto n = parseDecimal(last);
    if (!n || *n <= 0 || size <= 0) return std::nullopt;
    r.Start = std::max<int64_t>(size - *n, 0);
    r.End = size - 1;
  }
  // With a known size, a start at or past the end is refused and an end past it is cut back: size
  // 100 and "bytes=50-500" give 50-99. With an unknown size the parsed ends stand.
  if (size > 0) {
    if (r.Start >= size) return std::nullopt;
    r.End = std::min(r.End, size - 1);
  }
  return r;
}

// Unlike ParseRangeHeader, it trims nothing and needs no size: "bytes=0-99" passes, while
// "bytes=0-" and "bytes= 0-99" do not.
std::optional<ByteRange> parseClosedRange(std::string_view value) {
  if (!value.starts_with(kBytesPrefix)) return std::nullopt;
  std::string_view set = value.substr(kBytesPrefix.size());
  size_t dash = set.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = parseDecimal(set.substr(0, dash));
  auto last = parseDecimal(set.substr(dash + 1));
  if (!first || !last || *last < *first) return std::nullopt;
  return ByteRange{*first, *last};
}

std::optional<ContentRange> parseContentRange(std::string_view value) {
  constexpr std::string_view kPrefix = "bytes ";
  if (!value.starts_with(kPrefix)) return std::nullopt;
  value.remove_prefix(kPrefix.size());
  size_t dash = value.find('-');
  size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  auto first = parseDecimal(value.substr(0, dash));
  auto last = parseDecimal(value.substr(dash + 1, slash - dash - 1));
  auto total = parseDecimal(value.substr(slash + 1));
  // The last byte must lie inside the total: "bytes 0-99/100" passes and "bytes 0-100/100" does
  // not.
  if (!first || !last || !total || *last < *first || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

ShardRange shardAt(int64_t index, int64_t shard_size) {
  return ShardRange{index, index * shard_size, (index + 1) * shard_size - 1};
}

std::vector<ShardRange> shardsOf(const ByteRange& range, int64_t shard_size) {
  std::vector<ShardRange> out;
  // Integer division picks the first and last shard: range 300-1100 with shard size 512 gives
  // shards 0, 1 and 2.
  int64_t first = range.Start / shard_size;
  int64_t last = range.End / shard_size;
  out.reserve(static_cast<size_t>(last - first + 1));
  for (int64_t i = first; i <= last; ++i) out.push_back(shardAt(i, shard_size));
  return out;
}

std::string shardKey(std::string_view key, int64_t index) {
  std::string out(key);
  out += kShardMarker;
  out += std::to_string(index);
  return out;
}

ShardSlice sliceOf(const ShardRange& shard, const ByteRange& range) {
  // Clips the range to the shard and makes the start shard-relative. For range 300-1100 and size
  // 512, shard 0 gives offset 300 and length 212, shard 1 gives 0 and 512, and shard 2 gives 0 and
  // 77.
  int64_t from = std::max(range.Start, shard.Start);
  int64_t to = std::min(range.End, shard.End);
  return ShardSlice{from - shard.Start, to - from + 1};
}

awaitable<bool> StreamRangeTo(Cache& cache, std::string_view key, net::http::ResponseWriter& writer,
                              ByteRange range, int64_t total, std::string_view edge_cache,
                              const ReplayPolicy& policy) {
  // The record is loaded only to rebuild the head; the body is read from range.Start of the whole
  // object's file.
  std::string hash = hashKey(key);
  auto record = cache.loadRecord(hash);
  if (!record) co_return false;
  std::string path = cache.dataPath(hash);
  OpenFile file(path);
  // Returning false before any header is written leaves the caller free to answer another way.
  if (file.fd() < 0) co_return false;

  sendRangeHeader(writer, *record, range, total, edge_cache, policy);
  Copied copied = co_await copyToClient(file.fd(), path, range.Start, range.Length(), writer);
  if (copied.error) {
    logger::App().Warn().Err(*copied.error).Str("key", key).Msg("Error streaming cached range");
  }
  // The length was announced: a short answer must not pass for a whole one.
  if (copied.error || copied.short_file) writer.Abort();
  // Reached whenever the head was sent, even after an abort, so the result is true once anything
  // went out.
  cache.touchAccess(hash);
  co_return true;
}

awaitable<ShardSent> StreamShardRangeTo(Cache& cache, std::string_view shard_key,
                                        net::http::ResponseWriter& writer, ShardRange shard,
                                        ByteRange range, int64_t total, bool header_sent,
                                        std::string_view edge_cache, const ReplayPolicy& policy) {
  std::string hash = hashKey(shard_key);
  std::shared_ptr<const CacheMeta> record;
  // Later shards skip the record because their head was already sent, so only the body file is
  // opened.
  if (!header_sent) {
    record = cache.loadRecord(hash);
    if (!record) {
      co_return ShardSent{0, Error("read shard record " + std::string(shard_key),
                                   ErrorKind::kNotFound)};
    }
  }
  std::string path = cache.dataPath(hash);
  OpenFile file(path);
  if (file.fd() < 0) co_return ShardSent{0, files::osError("open", path, errno)};
  if (record) sendRangeHeader(writer, *record, range, total, edge_cache, policy);

  ShardSlice slice = sliceOf(shard, range);
  Copied copied = co_await copyToClient(file.fd(), path, slice.offset, slice.length, writer);
  if (copied.error) {
    logger::App().Warn().Err(*copied.error).Str("key", shard_key).Msg(
        "Error streaming shard range");
    // The byte count goes back with the error, so the caller knows how much of the answer went out
    // before it stopped.
    co_return ShardSent{copied.bytes, std::move(copied.error)};
  }
  if (copied.short_file) {
    // The next shard's bytes would land at the wrong offsets of the answer.
    co_return ShardSent{copied.bytes, Error("shard body shorter than its range: " + path,
                                            ErrorKind::kEof)};
  }
  cache.touchAccess(hash);
  co_return ShardSent{copied.bytes, std::nullopt};
}

}  // namespace quarrow::cache
