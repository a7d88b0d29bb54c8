/*
 * Maps file extensions to content types and serves regular files found below a root directory.
 * ResolveBeneath first refuses names that cannot lie below the root. It then resolves root and
 * target with realpath and checks that the target stays below the root and is a regular file.
 * ServeStaticFile opens the result and streams it in chunks, answering 404 for anything that fails
 * along the way.
 */
#include "net/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>

namespace quarrow::net {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".wasm", "application/wasm"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".xml", "text/xml; charset=utf-8"},
}};

// Folds only `a`: the table's extensions are already lowercase, so ".PNG" matches ".png".
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Refuses what cannot name a file below the root before the file system is asked at all.
bool plausibleRelative(std::string_view rel) {
  if (rel.empty()) return false;
  size_t start = 0;
  // The <= bound also yields the empty segment after a trailing slash; "a/../b" is refused at its
  // second segment.
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view seg = rel.substr(start, end - start);
    if (seg == "..") return false;
    start = end + 1;
  }
  for (char c : rel) {
    if (c == '\0' || c == '\\') return false;
  }
  return true;
}

std::string realPath(const std::filesystem::path& p) {
  char buf[PATH_MAX];
  // An empty string stands for failure, which includes a missing file, since realpath must resolve
  // every component.
  if (::realpath(p.c_str(), buf) == nullptr) return {};
  return buf;
}

// Closes the descriptor on every exit of ServeStaticFile, the 404 path included; a value of -1 is
// never closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string_view ContentTypeForPath(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = name.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (equalFoldAscii(ext, e)) return type;
    }
  }
  return "application/octet-stream";
}

Result<std::filesystem::path> ResolveBeneath(const std::filesystem::path& root,
                                             std::string_view relative) {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  if (!plausibleRelative(relative)) return Fail("not found", ErrorKind::kNotFound);
  const std::string base = realPath(root);
  if (base.empty()) return Fail("not found", ErrorKind::kNotFound);
  // The resolved target, symbolic links followed, must still lie below the resolved root.
  const std::string target = realPath(std::filesystem::path(base) / std::string(relative));
  // Example: base "/srv/www" accepts "/srv/www/app.js". It refuses "/srv/wwwx/a.js", because the
  // character after the base is 'x', not '/'. It also refuses "/srv/www" itself, which is not
  // longer than the base. When base is "/", every absolute target already has the slash.
  if (target.empty() || target.size() <= base.size() || target.compare(0, base.size(), base) != 0 ||
      (base != "/" && target[base.size()] != '/')) {
    return Fail("not found", ErrorKind::kNotFound);
  }
  struct stat st;
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail("not found", ErrorKind::kNotFound);
  }
  return std::filesystem::path(target);
}

awaitable<void> ServeStaticFile(const std::filesystem::path& root, std::string_view relative,
                                http::ResponseWriter& w) {
  auto resolved = ResolveBeneath(root, relative);
  int fd = resolved ? ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC) : -1;
  Fd file(fd);
  struct stat st;
  // Checks the opened descriptor itself, so the type and size used below belong to the file
  // actually read, not to the path resolved before opening.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(404);
    (void)co_await w.Write("404 page not found\n");
    co_return;
  }
  w.Header().Set("Content-Type", ContentTypeForPath(resolved->native()));
  w.Header().Set("Content-Length", std::to_string(st.st_size));
  w.WriteHeader(200);
  // Assets are small and live in the page cache: pread is cheap enough on a worker.
  std::string buf(static_cast<size_t>(std::min<off_t>(st.st_size, kStaticChunkBytes)), '\0');
  off_t offset = 0;
  while (offset < st.st_size) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // truncated while serving: the client sees a short body
    offset += n;
    auto written = co_await w.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    // The headers already promised Content-Length, so a failed write or read can only cut the body
    // short.
    if (!written) break;
  }
  co_return;
}

}  // namespace quarrow::net
