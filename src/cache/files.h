// The file operations of the cache store. All of them block: call them from the control thread,
// the I/O pool (io_pool.h) or, for small page-cached reads, directly.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quarrow::cache::files {

// "op path: strerror"; ENOENT gives ErrorKind::kNotFound.
Error osError(std::string_view op, std::string_view path, int err);

// Creates `path` and its missing parents with `mode` (less the umask).
Result<void> mkdirAll(const std::string& path, mode_t mode);

// The whole file, read with pread in bounded chunks; a small file costs open, one read and close.
Result<std::string> readFile(const std::string& path);
// The same for `path` relative to the open directory `dir_fd`.
Result<std::string> readFileAt(int dir_fd, const std::string& path);

// The whole of the open file `fd`, read into `buffer`, whose storage is reused from call to call
// (it only grows); the view is valid until the buffer's next use. `path` names the file in errors.
Result<std::string_view> readFileInto(int fd, std::string& buffer, std::string_view path);

// Creates or truncates `path` with `mode` and writes `data` whole.
Result<void> writeFile(const std::string& path, std::string_view data, mode_t mode);

// True when the file was removed.
bool removeFile(const std::string& path);

// False only when the file is known not to exist; any other failure of the check says "maybe".
bool mayExist(const std::string& path);

// Size in bytes, or -1 when it cannot be had.
int64_t fileSize(const std::string& path);

}  // namespace quarrow::cache::files
