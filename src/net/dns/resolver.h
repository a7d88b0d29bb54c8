// Asynchronous DNS on c-ares, driven by the caller's io_context: reverse lookups and forward
// lookups of A and AAAA records under a deadline. A lookup never blocks the thread; while it
// waits, the worker serves other requests.
//
// Each io_context gets its own resolver on first use (a channel is used by one thread only), built
// from the process-wide options in force at that moment.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "net/asio.h"

namespace quarrow::net::dns {

using Address = std::array<uint8_t, 16>;  // IPv4 held IPv4-mapped
using Clock = std::chrono::steady_clock;

enum class Family { kAny, kIPv4, kIPv6 };

struct Options {
  // "host:port" entries separated by commas ("127.0.0.1:53,[::1]:53"); empty: the system's
  // resolver configuration.
  std::string servers;
  std::chrono::milliseconds try_timeout{1000};
  int tries = 2;
};

// Options for resolvers created from now on; set at start, before the workers look anything up.
void SetDefaultOptions(Options options);
Options DefaultOptions();

class Resolver {
 public:
  Resolver(asio::any_io_executor executor, const Options& options);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Host names of the address (the PTR records, in order). Fails on a DNS error, when nothing is
  // found, or when the deadline passes.
  awaitable<Result<std::vector<std::string>>> Reverse(Address address, Clock::time_point deadline);
  // Addresses of the host: A and AAAA records for kAny.
  awaitable<Result<std::vector<Address>>> Forward(std::string host, Family family,
                                                  Clock::time_point deadline);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The resolver of the io_context the calling coroutine runs on.
awaitable<Resolver*> CurrentResolver();

}  // namespace quarrow::net::dns
