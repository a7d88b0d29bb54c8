// Client test helpers: the Python HTTP/1.1 origin, running a coroutine to its end on a private
// io_context, bodies from and to strings. Origin processes and certificates: support/origins.h.
#pragma once

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "common/result.h"
#include "net/asio.h"
#include "net/http/body.h"
#include "support/origins.h"

namespace quarrow::testing {

// The HTTP/1.1 test origin (origin.py beside this file).
class PyOrigin {
 public:
  explicit PyOrigin(std::vector<std::string> extra = {}) : child_(argv(std::move(extra))) {}
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return (tls_ ? "https://" : "http://") + host + ":" + child_.first_line() + path;
  }
  void set_tls(bool tls) { tls_ = tls; }
  int port() const { return std::stoi(child_.first_line()); }

 private:
  static std::vector<std::string> argv(std::vector<std::string> extra) {
    std::vector<std::string> out{"/usr/bin/python3",
                                 std::string(QUARROW_SOURCE_DIR) + "/tests/unit/client/origin.py"};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }
  ChildProcess child_;
  bool tls_ = false;
};

template <class Pred>
void RunUntil(asio::io_context& io, Pred pred) {
  io.restart();
  while (!pred()) {
    if (io.run_one() == 0) break;
  }
}

// Runs `make()`'s coroutine on `io` until it finished. Idle pooled connections keep their timers
// pending, so the loop stops at the coroutine's end rather than when `io` runs out of work.
template <class T, class F>
T RunOn(asio::io_context& io, F make) {
  std::optional<T> out;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto value = co_await make();
        out.emplace(std::move(value));
      },
      [&](std::exception_ptr) { done = true; });
  RunUntil(io, [&] { return done; });
  return std::move(*out);
}

// Reads a body to its end; the text, or the error.
inline awaitable<Result<std::string>> ReadAll(net::http::Body& body) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = co_await body.Read(buf);
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return out;
    out.append(buf, *n);
  }
}

// Resident memory of this process in KiB.
inline long RssKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A body from a string, read in pieces of at most `piece` bytes.
class StringBody : public net::http::Body {
 public:
  explicit StringBody(std::string data, size_t piece = 1 << 20)
      : data_(std::move(data)), piece_(piece) {}
  awaitable<Result<size_t>> Read(std::span<char> out) override {
    size_t n = std::min({out.size(), data_.size() - pos_, piece_});
    std::copy_n(data_.data() + pos_, n, out.data());
    pos_ += n;
    co_return n;
  }
  int64_t Length() const override { return static_cast<int64_t>(data_.size()); }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t piece_;
};

}  // namespace quarrow::testing
