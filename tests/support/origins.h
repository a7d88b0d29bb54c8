// Origins for the unit tests and micro-benchmarks: child processes started and stopped by PID,
// throw-away directories and certificates, free ports, and our own test servers (HTTP/3 and
// HTTPS with HTTP/2) from the build's tools directory.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "net/asio.h"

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
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  const std::string& first_line() const { return first_line_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string first_line_;
};

// A throw-away directory, removed with its content.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/quarrow-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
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

// A program of the build's tools directory (beside the test's or benchmark's own directory).
inline std::string ToolPath(const std::string& name) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir(self, n > 0 ? static_cast<size_t>(n) : 0);
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../tools/" + name;
}

// One of our test servers with a fresh certificate for "localhost": test_h3_server on a free UDP
// port, or test_https_server (HTTP/2 and HTTP/1.1 over TLS) on a free TCP port. `extra` are
// further options. port() is 0 when it did not come up.
class ToolOrigin {
 public:
  enum class Kind { kH3, kHttps };
  explicit ToolOrigin(Kind kind, std::vector<std::string> extra = {})
      : made_(MakeSelfSigned(dir_.path(), "localhost")), child_(Argv(kind, std::move(extra))) {}

  // From the server's first line: "listening <port>" or "listening on <port> ...".
  uint16_t port() const {
    const std::string& l = child_.first_line();
    if (!made_ || l.rfind("listening ", 0) != 0) return 0;
    size_t digits = l.find_first_of("0123456789");
    return digits == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(l.substr(digits)));
  }

 private:
  std::vector<std::string> Argv(Kind kind, std::vector<std::string> extra) const {
    const std::string cert = "localhost=" + dir_.path() + "/cert.pem," + dir_.path() + "/key.pem";
    std::vector<std::string> out;
    if (kind == Kind::kH3) {
      out = {ToolPath("test_h3_server"), "--cert", cert, "--port", "0", "--workers", "1"};
    } else {
      out = {ToolPath("test_https_server"),
             "--addr",
             "127.0.0.1:" + std::to_string(FreePort()),
             "--cert",
             cert,
             "--workers",
             "1"};
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }
  TempDir dir_;
  bool made_;
  ChildProcess child_;
};

}  // namespace quarrow::testing
