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

// The whole of an open file of `size` bytes. Published files never change after their rename, so
// that size is the whole file.
Result<std::string> readOpen(int fd, size_t size, const std::string& path) {
  std::string out;
  out.resize(size);
  size_t have = 0;
  while (have < size) {
    size_t want = std::min(kReadChunk, size - have);
    ssize_t n = ::pread(fd, out.data() + have, want, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(osError("read", path, errno));
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  return out;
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

Error osError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err),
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

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(osError("open", path, errno));
  struct stat st {};
  Result<std::string> out = ::fstat(fd, &st) == 0
                                ? readOpen(fd, static_cast<size_t>(st.st_size), path)
                                : Fail(osError("stat", path, errno));
  ::close(fd);
  return out;
}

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
