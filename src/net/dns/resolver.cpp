/*
 * Runs DNS lookups on a c-ares channel driven by the io_context of the calling coroutine. c-ares
 * names the sockets it wants watched through onSocketState; Impl waits on them with descriptors
 * that do not own the fd and calls ares_process_fd when one is ready. A retry timer calls it again
 * once the c-ares timeout passes. Each lookup shares a Pending with its callback, which fills in
 * the results and cancels the Pending timer; otherwise that timer expires at the caller's
 * deadline. ResolverService keeps one Resolver per execution context, built from the process-wide
 * default options.
 */
#include "net/dns/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <ares.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace quarrow::net::dns {
namespace {

// Guards g_options, which SetDefaultOptions can write while another thread's context builds its
// resolver.
std::mutex g_options_mu;
Options g_options;

void initLibrary() {
  static std::once_flag once;
  // ares_library_init runs once per process, however many resolvers are built.
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

Address fromSockaddr(const sockaddr* sa) {
  Address out{};
  if (sa->sa_family == AF_INET) {
    // Both families share one 16-byte Address: an IPv4 address takes the last four bytes, with
    // bytes 10 and 11 set to 0xff and the rest zero, which is the exact prefix isMapped tests.
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  } else {
    // Reached only for AF_INET6, since onAddrinfo passes no other family.
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  }
  return out;
}

bool isMapped(const Address& a) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), kPrefix, sizeof(kPrefix)) == 0;
}

Error lookupError(std::string_view what, int status) {
  // A c-ares timeout becomes kTimeout and everything else kDns; not-found and no-data both read
  // "no such host".
  ErrorKind kind = status == ARES_ETIMEOUT ? ErrorKind::kTimeout : ErrorKind::kDns;
  std::string cause =
      status == ARES_ENOTFOUND || status == ARES_ENODATA ? "no such host" : ares_strerror(status);
  return Error("lookup " + std::string(what), Error(cause, kind));
}

// What one lookup hands from the c-ares callback to the waiting coroutine. The timer doubles as
// the deadline and the wake-up: the callback cancels it.
struct Pending {
  explicit Pending(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  // done tells a callback result apart from the deadline: after run returns, done is false only
  // when the timer expired first.
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> names;
  std::vector<Address> addresses;

  void finish(int s) {
    done = true;
    status = s;
    // On channel destruction the io_context is going away: leave its timers alone.
    if (s != ARES_EDESTRUCTION) timer.cancel();
  }
};

// c-ares carries one void* per query: a heap copy of the shared pointer, freed by the callback
// (which c-ares always calls, also when the channel is destroyed).
std::shared_ptr<Pending> takePending(void* arg) {
  // The heap copy made in run keeps Pending alive while c-ares holds only a raw pointer; moving it
  // out and deleting the holder drops that reference here.
  auto* holder = static_cast<std::shared_ptr<Pending>*>(arg);
  std::shared_ptr<Pending> p = std::move(*holder);
  delete holder;
  return p;
}

void onHost(void* arg, int status, int, hostent* host) {
  auto p = takePending(arg);
  if (status == ARES_SUCCESS && host) {
    // For DNS answers c-ares lists every PTR name among the aliases, in answer order, and makes
    // the last one h_name; a hosts-file answer has its canonical name only in h_name.
    for (char** alias = host->h_aliases; alias && *alias; ++alias) {
      // Repeated names are skipped, so first-seen order is kept.
      if (std::find(p->names.begin(), p->names.end(), *alias) == p->names.end()) {
        p->names.emplace_back(*alias);
      }
    }
    if (host->h_name &&
        std::find(p->names.begin(), p->names.end(), host->h_name) == p->names.end()) {
      // h_name goes first only when the aliases lack it: aliases {"a","b"} with h_name "b" stay
      // {"a","b"}, and no aliases with h_name "c" gives {"c"}.
      p->names.insert(p->names.begin(), host->h_name);
    }
  }
  p->finish(status);
}

void onAddrinfo(void* arg, int status, int, ares_addrinfo* result) {
  auto p = takePending(arg);
  if (status == ARES_SUCCESS && result) {
    for (auto* node = result->nodes; node; node = node->ai_next) {
      if (node->ai_family == AF_INET || node->ai_family == AF_INET6) {
        p->addresses.push_back(fromSockaddr(node->ai_addr));
      }
    }
  }
  // c-ares hands the result list to the callback, so it is freed here, even when the status is a
  // failure.
  if (result) ares_freeaddrinfo(result);
  p->finish(status);
}

}  // namespace

void SetDefaultOptions(Options options) {
  std::lock_guard lock(g_options_mu);
  g_options = std::move(options);
}

Options DefaultOptions() {
  std::lock_guard lock(g_options_mu);
  // Returns a copy; a resolver reads its options only when constructed, so a later
  // SetDefaultOptions affects only resolvers built after it.
  return g_options;
}

struct Resolver::Impl {
  // One watched c-ares socket. The descriptor never owns the fd: c-ares opens and closes it.
  struct Watch {
    Watch(const asio::any_io_executor& ex, int fd) : desc(ex, fd) {}
    asio::posix::stream_descriptor desc;
    // want_* is what c-ares last asked for; reading and writing mark a wait in flight, so a
    // descriptor never has two waits of one kind.
    bool want_read = false;
    bool want_write = false;
    bool reading = false;
    bool writing = false;
    bool closed = false;
  };

  Impl(asio::any_io_executor ex) : executor(std::move(ex)), retry_timer(executor) {}

  asio::any_io_executor executor;
  ares_channel channel = nullptr;
  Error init_error;
  asio::steady_timer retry_timer;
  // Keyed by fd. Pending wait handlers hold the shared_ptr, so a Watch outlives its erasure here
  // until they run.
  std::unordered_map<int, std::shared_ptr<Watch>> watches;

  static void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<Impl*>(data)->socketState(fd, readable != 0, writable != 0);
  }

  void socketState(int fd, bool readable, bool writable) {
    auto it = watches.find(fd);
    // Neither direction wanted is how c-ares reports a socket it is closing; closed makes any
    // handler still queued return without touching it.
    if (!readable && !writable) {
      if (it == watches.end()) return;
      it->second->closed = true;
      it->second->desc.release();  // aborts the waits; c-ares closes the fd
      watches.erase(it);
      return;
    }
    if (it == watches.end()) it = watches.emplace(fd, std::make_shared<Watch>(executor, fd)).first;
    const std::shared_ptr<Watch>& w = it->second;
    w->want_read = readable;
    w->want_write = writable;
    // A wait starts only when none of its kind is pending; a pending wait reads the new want flags
    // when it completes.
    if (readable && !w->reading) waitOn(w, fd, asio::posix::descriptor_base::wait_read);
    if (writable && !w->writing) waitOn(w, fd, asio::posix::descriptor_base::wait_write);
  }

  void waitOn(const std::shared_ptr<Watch>& w, int fd, asio::posix::descriptor_base::wait_type t) {
    const bool read = t == asio::posix::descriptor_base::wait_read;
    (read ? w->reading : w->writing) = true;
    w->desc.async_wait(t, [this, w, fd, read, t](const boost::system::error_code& ec) {
      (read ? w->reading : w->writing) = false;
      if (w->closed || ec) return;
      // The other direction is passed as ARES_SOCKET_BAD, so c-ares handles only the direction
      // that is ready.
      ares_process_fd(channel, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
      // socketState can run inside ares_process_fd and start a new wait, since reading or writing
      // was cleared above; this re-arms only when it did not and c-ares still wants the direction.
      if (!w->closed && (read ? w->want_read : w->want_write) &&
          !(read ? w->reading : w->writing)) {
        waitOn(w, fd, t);
      }
      // Processing may have sent, resent or finished queries, which moves the next c-ares timeout.
      armRetryTimer();
    });
  }

  // c-ares resends and times out its queries only when asked to process after its timeout.
  void armRetryTimer() {
    if (!channel) return;
    timeval tv{};
    // ares_timeout returns null with no query outstanding, so the timer is cancelled instead of
    // waking for nothing. Setting a new expiry aborts any earlier wait, so at most one retry wait
    // is live.
    if (!ares_timeout(channel, nullptr, &tv)) {
      retry_timer.cancel();
      return;
    }
    retry_timer.expires_after(std::chrono::seconds(tv.tv_sec) +
                              std::chrono::microseconds(tv.tv_usec) + std::chrono::milliseconds(1));
    retry_timer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      // With no socket given, c-ares only checks its timeouts and resends.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      armRetryTimer();
    });
  }

  // Waits for the query `start` sent, until the deadline.
  awaitable<std::shared_ptr<Pending>> run(Clock::time_point deadline,
                                          const std::function<void(void*)>& start) {
    auto p = std::make_shared<Pending>(executor);
    // Either the deadline or the callback's cancel ends the wait; ec is ignored because p->done
    // tells which one happened.
    p->timer.expires_at(deadline);
    // start hands the holder to c-ares, and takePending frees it in the callback. An answer after
    // the deadline still finds Pending alive through that holder and is dropped.
    start(new std::shared_ptr<Pending>(p));
    armRetryTimer();
    // The callback may already have run (a hosts-file answer, an immediate failure).
    if (!p->done) {
      boost::system::error_code ec;
      co_await p->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return p;
  }
};

Resolver::Resolver(asio::any_io_executor executor, const Options& options)
    : impl_(std::make_shared<Impl>(std::move(executor))) {
  initLibrary();
  ares_options opts{};
  opts.sock_state_cb = &Impl::onSocketState;
  // c-ares keeps this raw pointer; the destructor destroys the channel, which still reports its
  // sockets closed through it, before impl_ is released.
  opts.sock_state_cb_data = impl_.get();
  // With ARES_OPT_TIMEOUTMS, opts.timeout is read as milliseconds per try.
  opts.timeout = static_cast<int>(options.try_timeout.count());
  opts.tries = options.tries;
  const int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  int status = ares_init_options(&impl_->channel, &opts, mask);
  if (status != ARES_SUCCESS) {
    // A failed init leaves the channel null and keeps the error, so each later lookup fails with
    // it instead of the constructor throwing.
    impl_->channel = nullptr;
    impl_->init_error = Error("dns resolver", Error(ares_strerror(status), ErrorKind::kDns));
    return;
  }
  if (!options.servers.empty()) {
    status = ares_set_servers_ports_csv(impl_->channel, options.servers.c_str());
    if (status != ARES_SUCCESS) {
      // A bad server list disables the resolver as well; it does not fall back to the system's
      // servers.
      ares_destroy(impl_->channel);
      impl_->channel = nullptr;
      impl_->init_error = Error("dns servers \"" + options.servers + "\"",
                                Error(ares_strerror(status), ErrorKind::kInvalid));
    }
  }
}

Resolver::~Resolver() {
  impl_->retry_timer.cancel();
  // Calls every pending callback with ARES_EDESTRUCTION and reports its sockets closed.
  if (impl_->channel) ares_destroy(impl_->channel);
  impl_->channel = nullptr;
}

awaitable<Result<std::vector<std::string>>> Resolver::Reverse(Address address,
                                                              Clock::time_point deadline) {
  const bool v4 = isMapped(address);
  char text[INET6_ADDRSTRLEN];
  inet_ntop(v4 ? AF_INET : AF_INET6, address.data() + (v4 ? 12 : 0), text, sizeof(text));
  if (!impl_->channel) co_return Fail(impl_->init_error);
  ares_channel channel = impl_->channel;
  auto p = co_await impl_->run(deadline, [&](void* arg) {
    ares_gethostbyaddr(channel, address.data() + (v4 ? 12 : 0), v4 ? 4 : 16,
                       v4 ? AF_INET : AF_INET6, &onHost, arg);
  });
  // The deadline expired before c-ares answered; the query stays in the channel and its late
  // answer is dropped.
  if (!p->done)
    co_return Fail("lookup " + std::string(text), Error("deadline exceeded", ErrorKind::kTimeout));
  if (p->status != ARES_SUCCESS) co_return Fail(lookupError(text, p->status));
  // A success that carries no name is reported as not found, as is an empty address list below.
  if (p->names.empty()) co_return Fail(lookupError(text, ARES_ENOTFOUND));
  co_return std::move(p->names);
}

awaitable<Result<std::vector<Address>>> Resolver::Forward(std::string host, Family family,
                                                          Clock::time_point deadline) {
  if (!impl_->channel) co_return Fail(impl_->init_error);
  ares_channel channel = impl_->channel;
  ares_addrinfo_hints hints{};
  // kIPv4 and kIPv6 each restrict the lookup to one family; any other value asks for both.
  hints.ai_family = family == Family::kIPv4   ? AF_INET
                    : family == Family::kIPv6 ? AF_INET6
                                              : AF_UNSPEC;
  auto p = co_await impl_->run(deadline, [&](void* arg) {
    ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, &onAddrinfo, arg);
  });
  if (!p->done) co_return Fail("lookup " + host, Error("deadline exceeded", ErrorKind::kTimeout));
  if (p->status != ARES_SUCCESS) co_return Fail(lookupError(host, p->status));
  if (p->addresses.empty()) co_return Fail(lookupError(host, ARES_ENOTFOUND));
  co_return std::move(p->addresses);
}

namespace {

// One resolver per io_context, built on first use and gone with the context.
class ResolverService : public asio::execution_context::service {
 public:
  using key_type = ResolverService;
  static asio::execution_context::id id;

  explicit ResolverService(asio::execution_context& ctx) : service(ctx) {}

  Resolver& get(const asio::any_io_executor& ex) {
    // Built on the first call, with that caller's executor and the defaults of that moment; later
    // calls on the same context reuse it.
    if (!resolver_) resolver_ = std::make_unique<Resolver>(ex, DefaultOptions());
    return *resolver_;
  }

 private:
  // Resetting here destroys the channel, its descriptors and timers during service shutdown, while
  // the context still exists.
  void shutdown() override { resolver_.reset(); }
  std::unique_ptr<Resolver> resolver_;
};

asio::execution_context::id ResolverService::id;

}  // namespace

awaitable<Resolver*> CurrentResolver() {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  // use_service creates the service on the context the first time it is asked for.
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  co_return &asio::use_service<ResolverService>(ctx).get(ex);
}

}  // namespace quarrow::net::dns
