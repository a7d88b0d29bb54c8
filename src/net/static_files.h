// Files served straight from one directory (the challenge page's scripts and styles). Nothing
// outside the directory is ever served: ".." segments, encoded or not, and symbolic links that
// lead out are refused like missing files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "net/asio.h"
#include "net/http/request.h"
#include "net/http/response_writer.h"

namespace quarrow::net {

inline constexpr size_t kStaticChunkBytes = 64 * 1024;

// The content type for a file name's extension; "application/octet-stream" when unknown.
std::string_view ContentTypeForPath(std::string_view name);

// The absolute, symlink-free path of `relative` (an already percent-decoded path below `root`),
// or an error of kind kNotFound when it is missing, is no regular file, or would leave `root`.
Result<std::filesystem::path> ResolveBeneath(const std::filesystem::path& root,
                                             std::string_view relative);

// Serves `relative` from `root`: 200 with the file, 404 for anything that cannot be served.
// The body is read in kStaticChunkBytes pieces at a time.
awaitable<void> ServeStaticFile(const std::filesystem::path& root, std::string_view relative,
                                http::ResponseWriter& w);

}  // namespace quarrow::net
