// Test helpers: origin processes started by PID and stopped by PID, and running a coroutine to
// its end on a private io_context.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.h"
#include "net/asio.h"
#include "net/http/body.h"

namespace quarrow::testing {

// A child process whose first output line is read back (the origin prints its port there).
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv, bool read_first_line = true) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // a crashed test leaves no origin behind
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    if (read_first_line && out_) {
      char line[256];
      if (fgets(line, sizeof line, out_)) first_line_ = line;
      while (!first_line_.empty() && (first_line_.back() == '\n' || first_line_.back() == '\r')) {
        first_line_.pop_back();
      }
    }
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_) fclose(out_);
  }
  const std::string& first_line() const { return first_line_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string first_line_;
};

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

// A throw-away directory, removed with its content.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/quarrow-client-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A self-signed certificate for `name` (cert.pem, key.pem in `dir`), made by the openssl tool.
inline bool MakeSelfSigned(const std::string& dir, const std::string& name) {
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-subj /CN=" +
      name + " -addext subjectAltName=DNS:" + name + " -days 2 -keyout '" + dir +
      "/key.pem' -out '" + dir + "/cert.pem' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A port that was free a moment ago (for peers that need one on their command line).
inline uint16_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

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
inline awaitable<Result<std::string>> ReadAll(http::Body& body) {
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
class StringBody : public http::Body {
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
