#include "net/tls/tls_stream.h"

#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <boost/asio/redirect_error.hpp>

namespace quarrow::net::tls {
namespace {

// One TLS record (16 KiB of plaintext plus its overhead) fits, so a full record is read or written
// with one system call.
constexpr size_t kBufferSize = 17 * 1024;
// A write of several records (a large body) seals eight of them before sending: one system call
// per eight records instead of one each. Only while such a write is under way.
constexpr size_t kBulkBufferSize = 8 * kBufferSize;
// Small multi-part writes (a header block and a short body) are sealed as one record.
constexpr size_t kCoalesceLimit = 16 * 1024;
// Free buffers a worker thread keeps for reuse; more are returned to the allocator.
constexpr size_t kPoolLimit = 256;
constexpr size_t kBulkPoolLimit = 16;
constexpr int kRetry = -2;
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// SSL_get_error reads the thread's error queue, so it must be empty before each call. Clearing
// walks every slot even when there is nothing in it, and the queue is nearly always empty: it is
// cleared only when it holds an error.
void clearErrorQueue() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

template <size_t Size, size_t Limit>
class BufferPool {
 public:
  ~BufferPool() {
    for (char* b : free_) delete[] b;
  }
  char* acquire() {
    if (free_.empty()) return new char[Size];
    char* b = free_.back();
    free_.pop_back();
    return b;
  }
  void release(char* b) {
    if (free_.size() < Limit) {
      free_.push_back(b);
    } else {
      delete[] b;
    }
  }

 private:
  std::vector<char*> free_;
};
thread_local BufferPool<kBufferSize, kPoolLimit> tls_pool;
thread_local BufferPool<kBulkBufferSize, kBulkPoolLimit> bulk_pool;

void ReleaseBuffer(char*& b, size_t size = kBufferSize) {
  if (!b) return;
  if (size == kBulkBufferSize) {
    bulk_pool.release(b);
  } else {
    tls_pool.release(b);
  }
  b = nullptr;
}

const BIO_METHOD* SocketBioMethod(int (*read)(BIO*, char*, int),
                                  int (*write)(BIO*, const char*, int),
                                  long (*ctrl)(BIO*, int, long, void*)) {
  static const BIO_METHOD* method = [&] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quarrow-socket");
    BIO_meth_set_read(m, read);
    BIO_meth_set_write(m, write);
    BIO_meth_set_ctrl(m, ctrl);
    return m;
  }();
  return method;
}

bool IsIpLiteral(const std::string& name) {
  boost::system::error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

std::string AlpnWire(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const auto& p : protocols) {
    if (p.empty() || p.size() > 255) continue;
    wire.push_back(char(p.size()));
    wire += p;
  }
  return wire;
}

}  // namespace

Result<bssl::UniquePtr<SSL_CTX>> NewClientContext(const ClientContextOptions& options) {
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  if (!ctx) return Fail("creating TLS client context: " + SslErrorText(), ErrorKind::kTls);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  const char* bundle = options.ca_file.empty() ? kSystemCaBundle : options.ca_file.c_str();
  if (options.load_anchors && !SSL_CTX_load_verify_locations(ctx.get(), bundle, nullptr)) {
    return Fail(std::string("loading trust anchors from ") + bundle + ": " + SslErrorText(),
                ErrorKind::kTls);
  }
  return ctx;
}

TlsStream::TlsStream(Socket socket, bssl::UniquePtr<SSL> ssl)
    : socket_(std::move(socket)), ssl_(std::move(ssl)) {}

TlsStream::~TlsStream() {
  ReleaseBuffer(in_);
  ReleaseBuffer(out_, out_cap_);
}

Result<void> TlsStream::attach() {
  BIO* bio = BIO_new(SocketBioMethod(&bioRead, &bioWrite, &bioCtrl));
  if (!bio) return Fail("creating TLS transport: " + SslErrorText(), ErrorKind::kTls);
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_.get(), bio, bio);  // takes the one reference
  boost::system::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  return {};
}

Result<std::unique_ptr<TlsStream>> TlsStream::NewServer(Socket socket, SSL_CTX* ctx) {
  bssl::UniquePtr<SSL> ssl(SSL_new(ctx));
  if (!ssl) return Fail("creating TLS connection: " + SslErrorText(), ErrorKind::kTls);
  SSL_set_accept_state(ssl.get());
  // Drop the certificate and the other handshake settings once connected: idle connections are
  // most of a server's connections, and they no longer need them.
  SSL_set_shed_handshake_config(ssl.get(), 1);
  std::unique_ptr<TlsStream> stream(new TlsStream(std::move(socket), std::move(ssl)));
  if (auto r = stream->attach(); !r) return Fail(r.error());
  return stream;
}

Result<std::unique_ptr<TlsStream>> TlsStream::NewClient(Socket socket, SSL_CTX* ctx,
                                                        const ClientOptions& options) {
  bssl::UniquePtr<SSL> ssl(SSL_new(ctx));
  if (!ssl) return Fail("creating TLS connection: " + SslErrorText(), ErrorKind::kTls);
  SSL_set_connect_state(ssl.get());
  SSL_set_shed_handshake_config(ssl.get(), 1);  // sheds only with renegotiation off (default)
  const std::string& name = options.server_name;
  bool ip = !name.empty() && IsIpLiteral(name);
  if (!name.empty() && !ip && !SSL_set_tlsext_host_name(ssl.get(), name.c_str())) {
    return Fail("setting TLS server name: " + SslErrorText(), ErrorKind::kTls);
  }
  if (options.verify) {
    SSL_set_verify(ssl.get(), SSL_VERIFY_PEER, nullptr);
    int ok = 1;
    if (ip) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str());
    } else if (!name.empty()) {
      ok = SSL_set1_host(ssl.get(), name.c_str());
    }
    if (!ok) return Fail("setting the name to verify: " + SslErrorText(), ErrorKind::kTls);
  } else {
    SSL_set_verify(ssl.get(), SSL_VERIFY_NONE, nullptr);
  }
  if (!options.alpn.empty()) {
    std::string wire = AlpnWire(options.alpn);
    // Unlike most of the library, this returns zero on success.
    if (SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const uint8_t*>(wire.data()),
                            wire.size())) {
      return Fail("setting ALPN protocols", ErrorKind::kTls);
    }
  }
  std::unique_ptr<TlsStream> stream(new TlsStream(std::move(socket), std::move(ssl)));
  if (auto r = stream->attach(); !r) return Fail(r.error());
  return stream;
}

// --- the BIO: socket reads through a pooled buffer, writes into one -------------------------

int TlsStream::bioRead(BIO* bio, char* out, int len) {
  BIO_clear_retry_flags(bio);
  auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
  int n = self->readFromSocket(out, len);
  if (n == kRetry) {
    BIO_set_retry_read(bio);
    return -1;
  }
  return n;
}

int TlsStream::bioWrite(BIO* bio, const char* in, int len) {
  BIO_clear_retry_flags(bio);
  auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
  int n = self->writeToBuffer(in, len);
  if (n == kRetry) {
    BIO_set_retry_write(bio);
    return -1;
  }
  return n;
}

long TlsStream::bioCtrl(BIO*, int cmd, long, void*) {
  // Flushing happens in flushOut, outside the library.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int TlsStream::readFromSocket(char* out, int len) {
  if (len <= 0) return 0;
  if (in_begin_ == in_end_ && probe_begin_ < probe_end_) {
    size_t n = std::min(size_t(len), size_t(probe_end_ - probe_begin_));
    std::memcpy(out, probe_.data() + probe_begin_, n);
    probe_begin_ += uint16_t(n);
    return int(n);
  }
  if (in_begin_ == in_end_) {
    if (eof_) return 0;
    if (drained_ && !closed_) return kRetry;
    int fd = closed_ ? -1 : socket_.native_handle();
    if (fd < 0) {
      last_errno_ = EBADF;
      return -1;
    }
    bool direct = size_t(len) >= kBufferSize;
    if (!direct && !in_) in_ = tls_pool.acquire();
    char* dst = direct ? out : in_;
    size_t cap = direct ? size_t(len) : kBufferSize;
    ssize_t n;
    do {
      n = ::recv(fd, dst, cap, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      int e = errno;
      ReleaseBuffer(in_);
      in_begin_ = in_end_ = 0;
      if (n == 0) {
        eof_ = true;
        return 0;
      }
      if (e == EAGAIN || e == EWOULDBLOCK) {
        drained_ = true;
        return kRetry;
      }
      last_errno_ = e;
      return -1;
    }
    drained_ = size_t(n) < cap;
    if (direct) return int(n);
    in_begin_ = 0;
    in_end_ = size_t(n);
  }
  size_t n = std::min(size_t(len), in_end_ - in_begin_);
  std::memcpy(out, in_ + in_begin_, n);
  in_begin_ += n;
  if (in_begin_ == in_end_) {
    ReleaseBuffer(in_);
    in_begin_ = in_end_ = 0;
  }
  return int(n);
}

int TlsStream::writeToBuffer(const char* in, int len) {
  if (len <= 0) return 0;
  if (closed_) {
    last_errno_ = EBADF;
    return -1;
  }
  if (out_ && out_begin_ == out_end_) {
    out_begin_ = out_end_ = 0;
    // An empty buffer of the wrong kind is swapped for one of the right kind.
    if ((out_cap_ == kBulkBufferSize) != bulk_write_) ReleaseBuffer(out_, out_cap_);
  }
  if (!out_) {
    out_cap_ = bulk_write_ ? kBulkBufferSize : kBufferSize;
    out_ = bulk_write_ ? bulk_pool.acquire() : tls_pool.acquire();
    out_begin_ = out_end_ = 0;
  }
  size_t space = out_cap_ - out_end_;
  if (space == 0) return kRetry;
  size_t n = std::min(space, size_t(len));
  std::memcpy(out_ + out_end_, in, n);
  out_end_ += n;
  return int(n);
}

// --- driving the library --------------------------------------------------------------------

Error TlsStream::transportError(const char* what) const {
  if (closed_) return Error(std::string(what) + ": connection closed", ErrorKind::kCanceled);
  return Error(std::string(what) + ": " + std::strerror(last_errno_ ? last_errno_ : EIO),
               ErrorKind::kNetwork);
}

awaitable<Result<void>> TlsStream::flushOut() {
  // Several coroutines may flush at once (a reader answering a key update while a writer sends):
  // each send is synchronous and consumes from the shared buffer, so they cooperate safely.
  while (out_ && out_begin_ < out_end_) {
    if (closed_) co_return Fail(transportError("write"));
    ssize_t n = ::send(socket_.native_handle(), out_ + out_begin_, out_end_ - out_begin_,
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      out_begin_ += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      boost::system::error_code ec;
      co_await socket_.async_wait(Socket::wait_write,
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        last_errno_ = ec.value();
        co_return Fail(transportError("write"));
      }
      continue;
    }
    last_errno_ = n < 0 ? errno : EPIPE;
    co_return Fail(transportError("write"));
  }
  if (out_ && out_begin_ == out_end_) ReleaseBuffer(out_, out_cap_);
  co_return Result<void>{};
}

awaitable<Result<void>> TlsStream::waitReadable() {
  if (closed_) co_return Fail(transportError("read"));
  boost::system::error_code ec;
  if (drained_ && !probing_ && probe_begin_ == probe_end_) {
    probing_ = true;
    size_t n = co_await socket_.async_read_some(asio::buffer(probe_),
                                                asio::redirect_error(asio::use_awaitable, ec));
    probing_ = false;
    if (ec == asio::error::eof) {
      eof_ = true;  // the library sees the end on its next read
      co_return Result<void>{};
    }
    if (ec) {
      last_errno_ = ec.value();
      co_return Fail(transportError("read"));
    }
    probe_begin_ = 0;
    probe_end_ = uint16_t(n);
    drained_ = n < probe_.size();
    co_return Result<void>{};
  }
  // Another coroutine's read is already queued (a writer answering a key update): wait beside it.
  co_await socket_.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  drained_ = false;
  if (ec) {
    last_errno_ = ec.value();
    co_return Fail(transportError("read"));
  }
  co_return Result<void>{};
}

awaitable<Result<bool>> TlsStream::handleSslError(int ret, const char* what) {
  int err = SSL_get_error(ssl_.get(), ret);
  switch (err) {
    case SSL_ERROR_WANT_READ: {
      // Whatever the library produced (handshake flight, ticket, alert) must reach the peer
      // before we wait for its answer.
      if (auto r = co_await flushOut(); !r) co_return Fail(r.error());
      if (auto r = co_await waitReadable(); !r) co_return Fail(r.error());
      co_return true;
    }
    case SSL_ERROR_WANT_WRITE: {
      if (auto r = co_await flushOut(); !r) co_return Fail(r.error());
      co_return true;
    }
    case SSL_ERROR_ZERO_RETURN:
      co_return Fail(std::string(what) + ": end of stream", ErrorKind::kEof);
    case SSL_ERROR_SYSCALL:
      if (eof_ && last_errno_ == 0) {
        co_return Fail(std::string(what) + ": end of stream", ErrorKind::kEof);
      }
      co_return Fail(transportError(what));
    default: {
      std::string text = SslErrorText();
      long verify = SSL_get_verify_result(ssl_.get());
      if (verify != X509_V_OK)
        text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      (void)co_await flushOut();  // the alert, best effort
      co_return Fail(std::string(what) + ": " + text, ErrorKind::kTls);
    }
  }
}

awaitable<Result<void>> TlsStream::Handshake() {
  for (;;) {
    clearErrorQueue();
    int r = SSL_do_handshake(ssl_.get());
    if (r == 1) co_return co_await flushOut();
    auto step = co_await handleSslError(r, "tls handshake");
    if (!step) co_return Fail(step.error());
  }
}

awaitable<Result<size_t>> TlsStream::ReadSome(std::span<char> out) {
  if (out.empty()) co_return size_t(0);
  int want = int(std::min(out.size(), size_t(INT_MAX)));
  for (;;) {
    clearErrorQueue();
    int n = SSL_read(ssl_.get(), out.data(), want);
    if (n > 0) co_return size_t(n);
    auto step = co_await handleSslError(n, "read");
    if (!step) co_return Fail(step.error());
  }
}

awaitable<Result<void>> TlsStream::writeOne(const char* data, size_t size) {
  bulk_write_ = size > kBufferSize;
  while (size > 0) {
    int chunk = int(std::min(size, size_t(1) << 30));
    clearErrorQueue();
    int n = SSL_write(ssl_.get(), data, chunk);
    if (n > 0) {
      data += n;
      size -= size_t(n);
      continue;
    }
    auto step = co_await handleSslError(n, "write");
    if (!step) {
      bulk_write_ = false;
      co_return Fail(step.error());
    }
  }
  bulk_write_ = false;
  co_return Result<void>{};
}

awaitable<Result<void>> TlsStream::WriteAll(std::span<const asio::const_buffer> buffers) {
  size_t total = 0;
  for (const auto& b : buffers) total += b.size();
  if (buffers.size() > 1 && total <= kCoalesceLimit) {
    thread_local std::string scratch;
    scratch.clear();
    for (const auto& b : buffers) scratch.append(static_cast<const char*>(b.data()), b.size());
    // The scratch buffer is per thread; copy out of it before any suspension can reuse it.
    std::string local;
    local.swap(scratch);
    auto r = co_await writeOne(local.data(), local.size());
    local.swap(scratch);
    if (!r) co_return r;
  } else {
    for (const auto& b : buffers) {
      auto r = co_await writeOne(static_cast<const char*>(b.data()), b.size());
      if (!r) co_return r;
    }
  }
  co_return co_await flushOut();
}

awaitable<void> TlsStream::ShutdownWrite() {
  if (closed_) co_return;
  if (SSL_is_init_finished(ssl_.get())) {
    clearErrorQueue();
    SSL_shutdown(ssl_.get());
    (void)co_await flushOut();
  }
  boost::system::error_code ec;
  socket_.shutdown(Socket::shutdown_send, ec);
}

void TlsStream::Close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
  ReleaseBuffer(in_);
  ReleaseBuffer(out_, out_cap_);
  in_begin_ = in_end_ = out_begin_ = out_end_ = 0;
}

asio::any_io_executor TlsStream::executor() { return socket_.get_executor(); }

std::string_view TlsStream::Alpn() const {
  const uint8_t* data = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_.get(), &data, &len);
  return {reinterpret_cast<const char*>(data), len};
}

std::string_view TlsStream::ServerName() const {
  const char* name = SSL_get_servername(ssl_.get(), TLSEXT_NAMETYPE_host_name);
  return name ? std::string_view(name) : std::string_view();
}

awaitable<Result<std::unique_ptr<TlsStream>>> ConnectTls(TlsStream::Socket socket, SSL_CTX* ctx,
                                                         ClientOptions options) {
  auto stream = TlsStream::NewClient(std::move(socket), ctx, options);
  if (!stream) co_return Fail(stream.error());
  if (auto r = co_await (*stream)->Handshake(); !r) {
    (*stream)->Close();
    co_return Fail(r.error());
  }
  co_return std::move(*stream);
}

}  // namespace quarrow::net::tls
