// Load generator for the side-by-side benchmarks (single thread, epoll, non-blocking sockets).
//
//   tls_load handshake --port P [--host 127.0.0.1] [--sni localhost] [--alpn http/1.1]
//                      [--concurrency 64] [--warmup 2] [--duration 10]
//       Full TLS handshakes in a loop: connect, handshake, send close_notify, wait for the server
//       to close, reset the socket (no TIME_WAIT left behind), start again. No session is resumed.
//       Prints "window start" when the measured window opens and one JSON line at its end.
//
//   tls_load hold --port P --count N [--path /fixed] [--concurrency 100] ...
//       Opens N TLS connections, sends one HTTP/1.1 keep-alive request on each, reads the whole
//       response and leaves the connection idle. Prints "ready {json}" once all are idle, then
//       holds them until standard input closes, and prints "done {json}".
//
// Built against BoringSSL, like the server. As a TLS client it costs less per full handshake here
// than OpenSSL 3 does (0.36-0.5 ms against 0.6-0.9 ms of CPU, mostly OpenSSL 3's per-connection
// set-up), and the generator must stay as cheap as it can: a client verifies the server's ECDSA
// signature, which costs more than making it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode;
  std::string host = "127.0.0.1";
  std::string sni = "localhost";
  std::string alpn = "http/1.1";
  std::string path = "/fixed";
  int port = 0;
  int concurrency = 64;
  int count = 1000;
  double warmup = 2;
  double duration = 10;
};

enum class State { kConnecting, kHandshaking, kDraining, kWriting, kReading, kIdle };

struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  State state = State::kConnecting;
  Clock::time_point started;
  std::string response;  // hold mode: bytes of the response read so far
  size_t request_sent = 0;
};

struct Counters {
  long handshakes = 0;  // completed handshakes (client Finished sent)
  long errors = 0;      // connections that failed before completing their handshake
  long resets = 0;      // connections that failed after their handshake
  long resumed = 0;     // must stay 0: every handshake is meant to be full
  long unclean = 0;     // handshake mode: the server closed without close_notify (not an error)
  long timeouts = 0;
};

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "tls_load: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  if (argc < 2) {
    std::fprintf(stderr, "usage: tls_load handshake|hold --port P [options]\n");
    std::exit(2);
  }
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "tls_load: missing value for %s\n", argv[i]);
      std::exit(2);
    }
    const char* v = argv[++i];
    if (a == "--port")
      o.port = std::atoi(v);
    else if (a == "--host")
      o.host = v;
    else if (a == "--sni")
      o.sni = v;
    else if (a == "--alpn")
      o.alpn = v;
    else if (a == "--path")
      o.path = v;
    else if (a == "--concurrency")
      o.concurrency = std::atoi(v);
    else if (a == "--count")
      o.count = std::atoi(v);
    else if (a == "--warmup")
      o.warmup = std::atof(v);
    else if (a == "--duration")
      o.duration = std::atof(v);
    else {
      std::fprintf(stderr, "tls_load: unknown option %s\n", argv[i - 1]);
      std::exit(2);
    }
  }
  if (o.port <= 0 || (o.mode != "handshake" && o.mode != "hold")) {
    std::fprintf(stderr, "tls_load: need a mode (handshake|hold) and --port\n");
    std::exit(2);
  }
  return o;
}

void RaiseFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

SSL_CTX* MakeContext(const Options& o) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) Die("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // A browser's first key share; every handshake is full, so no session cache on our side.
  SSL_CTX_set1_curves_list(ctx, "X25519:P-256");
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (!o.alpn.empty()) {
    std::string wire;
    size_t start = 0;
    while (start <= o.alpn.size()) {
      size_t comma = o.alpn.find(',', start);
      if (comma == std::string::npos) comma = o.alpn.size();
      wire.push_back(char(comma - start));
      wire.append(o.alpn, start, comma - start);
      start = comma + 1;
    }
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            unsigned(wire.size()));
  }
  return ctx;
}

class Loop {
 public:
  Loop(const Options& o, SSL_CTX* ctx) : o_(o), ctx_(ctx) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) Die("epoll_create1");
    addr_.sin_family = AF_INET;
    addr_.sin_port = htons(uint16_t(o.port));
    if (inet_pton(AF_INET, o.host.c_str(), &addr_.sin_addr) != 1) {
      std::fprintf(stderr, "tls_load: bad --host %s (numeric IPv4 only)\n", o.host.c_str());
      std::exit(2);
    }
    request_ = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.sni + "\r\nUser-Agent: tls_load\r\n\r\n";
  }

  int RunHandshakes();
  int RunHold();

 private:
  Conn* Open();
  void Close(Conn* c, bool reset);
  void Watch(Conn* c, uint32_t events);
  void Drive(Conn* c);
  bool DriveHandshake(Conn* c);
  bool DriveDrain(Conn* c);
  bool DriveRequest(Conn* c);
  bool DriveResponse(Conn* c);
  bool WaitFor(Conn* c, int ret);
  void Fail(Conn* c, bool after_handshake);
  void Dispatch(int timeout_ms, int stdin_fd = -1, bool* stdin_closed = nullptr);
  void ExpireSlow(double limit_seconds);
  static bool ResponseComplete(const std::string& r);

  const Options& o_;
  SSL_CTX* ctx_;
  int ep_ = -1;
  sockaddr_in addr_{};
  std::string request_;
  std::vector<Conn*> live_;
  Counters n_;
  long idle_ = 0;
  long finished_ = 0;  // hold mode: connections that reached idle or failed
  long closed_by_server_ = 0;
};

Conn* Loop::Open() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto* c = new Conn;
  c->fd = fd;
  c->started = Clock::now();
  live_.push_back(c);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0 && errno != EINPROGRESS) {
    Fail(c, false);
    return nullptr;
  }
  c->state = State::kConnecting;
  epoll_event ev{EPOLLOUT, {.ptr = c}};
  if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) Die("epoll_ctl");
  return c;
}

void Loop::Close(Conn* c, bool reset) {
  if (reset) {
    // An abortive close leaves no TIME_WAIT behind: thousands of handshakes a second would
    // otherwise run the loopback out of ephemeral ports.
    linger l{1, 0};
    setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  if (c->ssl) SSL_free(c->ssl);
  close(c->fd);
  for (auto& p : live_) {
    if (p == c) {
      p = live_.back();
      live_.pop_back();
      break;
    }
  }
  delete c;
}

void Loop::Watch(Conn* c, uint32_t events) {
  epoll_event ev{events, {.ptr = c}};
  epoll_ctl(ep_, EPOLL_CTL_MOD, c->fd, &ev);
}

void Loop::Fail(Conn* c, bool after_handshake) {
  if (after_handshake) {
    ++n_.resets;
  } else {
    ++n_.errors;
  }
  ERR_clear_error();
  ++finished_;
  Close(c, true);
}

// Arms the poller for what the TLS engine is waiting on; false when the call failed for good.
bool Loop::WaitFor(Conn* c, int ret) {
  int err = SSL_get_error(c->ssl, ret);
  if (err == SSL_ERROR_WANT_READ) {
    Watch(c, EPOLLIN);
    return true;
  }
  if (err == SSL_ERROR_WANT_WRITE) {
    Watch(c, EPOLLOUT);
    return true;
  }
  return false;
}

bool Loop::DriveHandshake(Conn* c) {
  int r = SSL_connect(c->ssl);
  if (r == 1) {
    ++n_.handshakes;
    if (SSL_session_reused(c->ssl)) ++n_.resumed;
    if (o_.mode == "hold") {
      c->state = State::kWriting;
      return DriveRequest(c);
    }
    SSL_shutdown(c->ssl);  // our close_notify; the server answers by closing
    c->state = State::kDraining;
    return DriveDrain(c);
  }
  if (WaitFor(c, r)) return true;
  Fail(c, false);
  return false;
}

// Reads (and drops) session tickets until the server closes: the connection slot is only freed
// once the server has processed our Finished, so the rate is the server's, not our send rate.
bool Loop::DriveDrain(Conn* c) {
  static char buf[16384];
  for (;;) {
    int r = SSL_read(c->ssl, buf, sizeof buf);
    if (r > 0) continue;
    int err = SSL_get_error(c->ssl, r);
    if (err == SSL_ERROR_WANT_READ) {
      Watch(c, EPOLLIN);
      return true;
    }
    if (err != SSL_ERROR_ZERO_RETURN) ++n_.unclean;
    ERR_clear_error();
    ++finished_;
    Close(c, true);
    return false;
  }
}

bool Loop::DriveRequest(Conn* c) {
  while (c->request_sent < request_.size()) {
    int r = SSL_write(c->ssl, request_.data() + c->request_sent,
                      int(request_.size() - c->request_sent));
    if (r > 0) {
      c->request_sent += size_t(r);
      continue;
    }
    if (WaitFor(c, r)) return true;
    Fail(c, true);
    return false;
  }
  c->state = State::kReading;
  return DriveResponse(c);
}

bool Loop::ResponseComplete(const std::string& r) {
  size_t end = r.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = r.substr(0, end);
  for (auto& ch : head) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  size_t at = head.find("\r\ncontent-length:");
  if (at != std::string::npos) {
    long len = std::strtol(head.c_str() + at + 17, nullptr, 10);
    return r.size() >= end + 4 + size_t(len);
  }
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    return r.size() >= end + 4 + 5 && r.compare(r.size() - 5, 5, "0\r\n\r\n") == 0;
  }
  return true;  // no body framing: a 204/304-style answer
}

bool Loop::DriveResponse(Conn* c) {
  static char buf[16384];
  for (;;) {
    int r = SSL_read(c->ssl, buf, sizeof buf);
    if (r > 0) {
      c->response.append(buf, size_t(r));
      if (ResponseComplete(c->response)) {
        c->response.clear();
        c->response.shrink_to_fit();
        c->state = State::kIdle;
        ++idle_;
        ++finished_;
        Watch(c, EPOLLIN);  // an idle connection reports only the server closing it
        return true;
      }
      continue;
    }
    if (WaitFor(c, r)) return true;
    Fail(c, true);
    return false;
  }
}

void Loop::Drive(Conn* c) {
  switch (c->state) {
    case State::kConnecting: {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        Fail(c, false);
        return;
      }
      c->ssl = SSL_new(ctx_);
      SSL_set_fd(c->ssl, c->fd);
      SSL_set_tlsext_host_name(c->ssl, o_.sni.c_str());
      c->state = State::kHandshaking;
      DriveHandshake(c);
      return;
    }
    case State::kHandshaking:
      DriveHandshake(c);
      return;
    case State::kDraining:
      DriveDrain(c);
      return;
    case State::kWriting:
      DriveRequest(c);
      return;
    case State::kReading:
      DriveResponse(c);
      return;
    case State::kIdle: {
      char b;
      ssize_t r = recv(c->fd, &b, 1, MSG_PEEK);
      if (r > 0) {
        // Late post-handshake data (a ticket, an alert): consume it so level-triggered polling
        // does not spin on it.
        static char buf[4096];
        int got = SSL_read(c->ssl, buf, sizeof buf);
        if (got > 0 || SSL_get_error(c->ssl, got) == SSL_ERROR_WANT_READ) return;
        ERR_clear_error();
      }
      if (r >= 0 || errno != EAGAIN) {
        ++closed_by_server_;
        --idle_;
        Close(c, true);
      }
      return;
    }
  }
}

void Loop::Dispatch(int timeout_ms, int stdin_fd, bool* stdin_closed) {
  epoll_event events[256];
  int n = epoll_wait(ep_, events, 256, timeout_ms);
  if (n < 0 && errno != EINTR) Die("epoll_wait");
  for (int i = 0; i < n; ++i) {
    if (events[i].data.ptr == nullptr) {
      char buf[256];
      if (read(stdin_fd, buf, sizeof buf) <= 0 && stdin_closed) *stdin_closed = true;
      continue;
    }
    Drive(static_cast<Conn*>(events[i].data.ptr));
  }
}

void Loop::ExpireSlow(double limit_seconds) {
  auto now = Clock::now();
  std::vector<Conn*> slow;
  for (auto* c : live_) {
    if (c->state != State::kIdle &&
        std::chrono::duration<double>(now - c->started).count() > limit_seconds) {
      slow.push_back(c);
    }
  }
  for (auto* c : slow) {
    ++n_.timeouts;
    Fail(c, c->state != State::kConnecting && c->state != State::kHandshaking);
  }
}

int Loop::RunHandshakes() {
  auto start = Clock::now();
  auto window_open =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.warmup));
  auto window_close = window_open + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(o_.duration));
  bool in_window = false;
  Counters at_open;
  double cpu_open = 0;
  auto last_expire = start;
  for (;;) {
    auto now = Clock::now();
    if (!in_window && now >= window_open) {
      in_window = true;
      at_open = n_;
      cpu_open = CpuSeconds();
      window_open = now;
      std::printf("window start\n");
      std::fflush(stdout);
    }
    if (now >= window_close) break;
    while (int(live_.size()) < o_.concurrency) {
      if (!Open()) break;
    }
    Dispatch(50);
    if (now - last_expire > std::chrono::seconds(1)) {
      ExpireSlow(10);
      last_expire = now;
    }
  }
  double wall = std::chrono::duration<double>(Clock::now() - window_open).count();
  double cpu = CpuSeconds() - cpu_open;
  long hs = n_.handshakes - at_open.handshakes;
  std::printf(
      "{\"handshakes\": %ld, \"seconds\": %.3f, \"rate\": %.1f, \"errors\": %ld, "
      "\"unclean_closes\": %ld, \"resumed\": %ld, "
      "\"timeouts\": %ld, \"cpu_seconds\": %.3f, \"cpu_utilization\": %.3f}\n",
      hs, wall, double(hs) / wall, n_.errors - at_open.errors, n_.unclean - at_open.unclean,
      n_.resumed - at_open.resumed, n_.timeouts - at_open.timeouts, cpu, cpu / wall);
  std::fflush(stdout);
  while (!live_.empty()) Close(live_.back(), true);
  return 0;
}

int Loop::RunHold() {
  epoll_event ev{EPOLLIN, {.ptr = nullptr}};
  epoll_ctl(ep_, EPOLL_CTL_ADD, STDIN_FILENO, &ev);
  auto start = Clock::now();
  long opened = 0;
  auto last_expire = start;
  while (finished_ < o_.count) {
    while (opened < o_.count && long(live_.size()) - idle_ < o_.concurrency) {
      ++opened;
      if (!Open()) break;
    }
    Dispatch(50, STDIN_FILENO);
    auto now = Clock::now();
    if (now - last_expire > std::chrono::seconds(1)) {
      ExpireSlow(30);
      last_expire = now;
    }
  }
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "ready {\"idle\": %ld, \"errors\": %ld, \"resets\": %ld, \"timeouts\": %ld, "
      "\"seconds\": %.3f}\n",
      idle_, n_.errors, n_.resets, n_.timeouts, took);
  std::fflush(stdout);
  bool stdin_closed = false;
  while (!stdin_closed) Dispatch(1000, STDIN_FILENO, &stdin_closed);
  std::printf("done {\"idle\": %ld, \"closed_by_server\": %ld}\n", idle_, closed_by_server_);
  std::fflush(stdout);
  while (!live_.empty()) Close(live_.back(), true);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseArgs(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  SSL_CTX* ctx = MakeContext(o);
  Loop loop(o, ctx);
  int rc = o.mode == "handshake" ? loop.RunHandshakes() : loop.RunHold();
  SSL_CTX_free(ctx);
  return rc;
}
