// The worker threads: one per CPU the process may run on, each running its own io_context. A
// connection is accepted, served and closed on one worker, so its state needs no locks.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.h"
#include "net/asio.h"

namespace quarrow::net::server {

class Workers {
 public:
  // `count` 0 means one per CPU in the affinity mask.
  explicit Workers(size_t count = 0);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // The CPUs this process may run on (sched_getaffinity), at least 1: `taskset -c 0` gives 1.
  static size_t AffinityCpuCount();

  size_t size() const { return contexts_.size(); }
  asio::io_context& context(size_t i) { return *contexts_[i]; }
  std::vector<asio::io_context*> contexts() const;

  // Starts the threads; each runs until Stop().
  void Start();
  // Stops every io_context and joins the threads. Pending work is abandoned.
  void Stop();

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
};

// ":8443" -> ("", 8443); "127.0.0.1:80" -> ("127.0.0.1", 80); "[::1]:80" -> ("::1", 80).
Result<std::pair<std::string, uint16_t>> SplitListenAddress(std::string_view addr);

// A listening socket with SO_REUSEPORT, so every worker can own one on the same port and the
// kernel spreads connections among them. An empty host listens on all addresses: IPv6 dual-stack
// when the host has IPv6, else IPv4.
Result<asio::ip::tcp::acceptor> ListenReusePort(asio::io_context& io, const std::string& host,
                                                uint16_t port);

// Fails when another socket already listens on the address. SO_REUSEPORT would let our group
// share a port with a second process (or with another of our own listeners) without a word, so
// before binding the group a probe binds it without that option.
Result<void> EnsurePortFree(asio::io_context& io, const std::string& host, uint16_t port);

// "192.0.2.1:4711" or "[2001:db8::1]:4711"; IPv4-mapped IPv6 addresses are shown as IPv4.
std::string FormatEndpoint(const asio::ip::tcp::endpoint& endpoint);

}  // namespace quarrow::net::server
