// TLS over a TCP socket, driven straight by BoringSSL: no asio::ssl, no BIO pair. A custom BIO
// reads from and writes to the socket through small buffers taken from a per-thread pool only while
// bytes are in flight, so an idle keep-alive connection holds no I/O buffer at all.
//
// Server side:
//   auto stream = TlsStream::NewServer(std::move(socket), server_ctx);   // MakeServerContext
//   if (auto r = co_await (*stream)->Handshake(); !r) ...
//
// Client side (origins):
//   auto ctx = NewClientContext({});                     // system CA bundle
//   auto stream = co_await ConnectTls(std::move(socket), ctx->get(),
//                                     {.server_name = "origin.example", .alpn = {"h2",
//                                     "http/1.1"}});
//   (*stream)->Alpn() == "h2"
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/result.h"
#include "common/ssl.h"
#include "net/asio.h"
#include "net/http/stream.h"

namespace quarrow::net::tls {

// Settings of one outgoing TLS connection.
struct ClientOptions {
  // Sent as SNI (unless an IP literal) and, with verify, the name the certificate must carry.
  std::string server_name;
  // Offered application protocols in preference order; empty offers none.
  std::vector<std::string> alpn;
  // False accepts any certificate (origins marked insecure).
  bool verify = true;
};

struct ClientContextOptions {
  // PEM bundle of trust anchors; empty means the system bundle.
  std::string ca_file;
  // False loads none: for connections that verify nothing.
  bool load_anchors = true;
};

// Client SSL_CTX: TLS 1.2 and 1.3, trust anchors loaded explicitly (the library's default path does
// not exist on this platform). Shareable by every worker.
Result<bssl::UniquePtr<SSL_CTX>> NewClientContext(const ClientContextOptions& options);

class TlsStream final : public http::Stream {
 public:
  using Socket = asio::ip::tcp::socket;

  // A server connection over an accepted socket; the context decides certificates and ALPN.
  static Result<std::unique_ptr<TlsStream>> NewServer(Socket socket, SSL_CTX* ctx);
  // A client connection over a connected socket, configured from `options`.
  static Result<std::unique_ptr<TlsStream>> NewClient(Socket socket, SSL_CTX* ctx,
                                                      const ClientOptions& options);
  ~TlsStream() override;

  // Runs the handshake. Failures are kTls (or kNetwork / kEof when the transport went away). A
  // time limit is the caller's: Close() from a timer makes it fail.
  awaitable<Result<void>> Handshake();

  awaitable<Result<size_t>> ReadSome(std::span<char> out) override;
  awaitable<Result<void>> WriteAll(std::span<const asio::const_buffer> buffers) override;
  awaitable<void> ShutdownWrite() override;
  void Close() override;
  asio::any_io_executor executor() override;
  std::string_view Alpn() const override;

  // Server name the client asked for (server side) or the one configured (client side).
  std::string_view ServerName() const;
  SSL* native_handle() { return ssl_.get(); }
  Socket& socket() { return socket_; }

 private:
  TlsStream(Socket socket, bssl::UniquePtr<SSL> ssl);
  Result<void> attach();

  static int bioRead(BIO* bio, char* out, int len);
  static int bioWrite(BIO* bio, const char* in, int len);
  static long bioCtrl(BIO* bio, int cmd, long larg, void* parg);
  int readFromSocket(char* out, int len);
  int writeToBuffer(const char* in, int len);

  // Sends every buffered TLS byte to the socket.
  awaitable<Result<void>> flushOut();
  awaitable<Result<void>> waitReadable();
  // Turns an SSL_get_error code into the next step: 1 retry, 0 done, or an error.
  awaitable<Result<bool>> handleSslError(int ret, const char* what);
  Error transportError(const char* what) const;
  awaitable<Result<void>> writeOne(const char* data, size_t size);

  Socket socket_;
  bssl::UniquePtr<SSL> ssl_;
  char* in_ = nullptr;  // pooled while unread TLS bytes wait
  size_t in_begin_ = 0, in_end_ = 0;
  char* out_ = nullptr;  // pooled while sealed bytes wait for the socket
  size_t out_cap_ = 0;
  size_t out_begin_ = 0, out_end_ = 0;
  bool bulk_write_ = false;  // a write of several records is being sealed
  int last_errno_ = 0;  // of the socket call that failed inside the BIO
  bool eof_ = false;
  bool closed_ = false;
  // A wait for the peer is a read queued in the reactor into this small block: it costs no
  // system call beyond the one that returns the bytes (a readiness wait re-arms the descriptor
  // each time, and a read that finds nothing is one call more), and an idle connection still
  // holds no pooled buffer.
  std::array<char, 512> probe_;
  uint16_t probe_begin_ = 0, probe_end_ = 0;
  bool drained_ = false;  // the last read emptied the socket: the next one waits in the reactor
  bool probing_ = false;
};

// Connects TLS over a connected socket and runs the client handshake.
awaitable<Result<std::unique_ptr<TlsStream>>> ConnectTls(TlsStream::Socket socket, SSL_CTX* ctx,
                                                         ClientOptions options);

}  // namespace quarrow::net::tls
