#include "cache/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quarrow::cache::files {
namespace {

// Large reads are split so that one call never holds the thread for a long copy.
constexpr size_t kReadChunk = 1 << 20;

// What a first read asks for: a record is a few hundred bytes, so one read usually gets all of it.
constexpr size_t kFirstRead = 4096;

// The whole of an open file into `out`, whose size on entry (at least kFirstRead) is the first
// read. A read of a regular file that returns less than asked for has met its end, so a small
// file costs one read and no size query; a larger one is sized once and read in bounded chunks.
// Published files never change after their rename. Returns the length read; `out` keeps its size.
Result<size_t> readOpen(int fd, std::string& out, std::string_view path) {
  if (out.size() < kFirstRead) out.resize(kFirstRead);
  size_t have = 0;
  for (;;) {
    size_t want = std::min(kReadChunk, out.size() - have);
    ssize_t n = ::pread(fd, out.data() + have, want, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(osError("read", path, errno));
    have += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < want) break;
    if (have == out.size()) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) return Fail(osError("stat", path, errno));
      // One byte past the size: the read that finds the end returns less than asked for.
      out.resize(std::max(out.size() * 2, static_cast<size_t>(st.st_size) + 1));
    }
  }
  return have;
}

Result<void> writeOpen(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(osError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Error osError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + std::strerror(err),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo);
}

Result<void> mkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail(osError("mkdir", path, ENOENT));
  // Create each missing component from the top down.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string part = path.substr(0, end);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(osError("mkdir", part, errno));
    }
    if (end == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(osError("mkdir", path, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(osError("mkdir", path, ENOTDIR));
  return {};
}

Result<std::string> readFileAt(int dir_fd, const std::string& path) {
  int fd = ::openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(osError("open", path, errno));
  std::string out;
  auto n = readOpen(fd, out, path);
  ::close(fd);
  if (!n) return Fail(n.error());
  out.resize(*n);
  return out;
}

Result<std::string_view> readFileInto(int fd, std::string& buffer, std::string_view path) {
  auto n = readOpen(fd, buffer, path);
  if (!n) return Fail(n.error());
  return std::string_view(buffer.data(), *n);
}

Result<std::string> readFile(const std::string& path) { return readFileAt(AT_FDCWD, path); }

Result<void> writeFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(osError("open", path, errno));
  auto written = writeOpen(fd, data, path);
  // A deferred write error may only show at close.
  if (::close(fd) != 0 && written) return Fail(osError("close", path, errno));
  return written;
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool mayExist(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace quarrow::cache::files
