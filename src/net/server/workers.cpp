#include "net/server/workers.h"

#include <sched.h>
#include <sys/socket.h>

#include <charconv>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

namespace quarrow::net::server {
namespace {

constexpr int kListenBacklog = 4096;

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

}  // namespace

size_t Workers::AffinityCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
  }
  int n = CPU_COUNT(&set);
  return n <= 0 ? 1 : size_t(n);
}

Workers::Workers(size_t count) {
  if (count == 0) count = AffinityCpuCount();
  for (size_t i = 0; i < count; ++i) {
    // One thread per context, and a worker's sockets are only ever started, cancelled and closed
    // from that thread: other threads reach a worker by posting to it. So the per-socket locks
    // go; posting and timers keep theirs.
    contexts_.push_back(std::make_unique<asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
  }
}

Workers::~Workers() { Stop(); }

std::vector<asio::io_context*> Workers::contexts() const {
  std::vector<asio::io_context*> out;
  for (const auto& c : contexts_) out.push_back(c.get());
  return out;
}

void Workers::Start() {
  if (!threads_.empty()) return;
  for (auto& c : contexts_) {
    guards_.emplace_back(c->get_executor());
    threads_.emplace_back([io = c.get()] { io->run(); });
  }
}

void Workers::Stop() {
  guards_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

Result<std::pair<std::string, uint16_t>> SplitListenAddress(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail("missing port in address " + std::string(addr));
  std::string_view host = addr.substr(0, colon);
  std::string_view port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return Fail("invalid port in address " + std::string(addr), ErrorKind::kInvalid);
  }
  return std::pair<std::string, uint16_t>{std::string(host), uint16_t(port)};
}

// An acceptor bound to `endpoint`. With `share`, SO_REUSEPORT lets every worker bind the same
// port; without it the bind fails while any other socket listens there. SO_REUSEADDR in both
// cases, so connections of an earlier run lingering in TIME_WAIT do not count.
static Result<asio::ip::tcp::acceptor> Bind(asio::io_context& io,
                                            const asio::ip::tcp::endpoint& endpoint, bool share) {
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return Fail("socket: " + ec.message(), ErrorKind::kNetwork);
  if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (share) acceptor.set_option(ReusePort(true), ec);
  if (ec) return Fail("setsockopt: " + ec.message(), ErrorKind::kNetwork);
  acceptor.bind(endpoint, ec);
  if (ec) return Fail("bind: " + ec.message(), ErrorKind::kNetwork);
  return acceptor;
}

// Binds on `host` (empty: all addresses, IPv6 dual-stack when the host has IPv6, else IPv4).
static Result<asio::ip::tcp::acceptor> BindHost(asio::io_context& io, const std::string& host,
                                                uint16_t port, bool share) {
  if (host.empty()) {
    auto v6 = Bind(io, {asio::ip::address_v6::any(), port}, share);
    if (v6 || v6.error().message().rfind("socket:", 0) != 0) return v6;
    return Bind(io, {asio::ip::address_v4::any(), port}, share);  // no IPv6 on this host
  }
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return Fail("invalid listen address " + host, ErrorKind::kInvalid);
  return Bind(io, {address, port}, share);
}

Result<void> EnsurePortFree(asio::io_context& io, const std::string& host, uint16_t port) {
  if (port == 0) return {};
  auto probe = BindHost(io, host, port, /*share=*/false);
  if (!probe) return Fail(probe.error());
  return {};
}

Result<asio::ip::tcp::acceptor> ListenReusePort(asio::io_context& io, const std::string& host,
                                                uint16_t port) {
  auto acceptor = BindHost(io, host, port, /*share=*/true);
  if (!acceptor) return acceptor;
  boost::system::error_code ec;
  acceptor->listen(kListenBacklog, ec);
  if (ec) return Fail("listen: " + ec.message(), ErrorKind::kNetwork);
  return acceptor;
}

std::string FormatEndpoint(const asio::ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string port = std::to_string(endpoint.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

}  // namespace quarrow::net::server
