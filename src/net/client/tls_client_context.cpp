/*
 * Builds the client TLS context once per transport and runs handshakes with it. New falls back to
 * a non-verifying SSL_CTX when the verifying one cannot be built, and keeps that failure in
 * trust_error_. Handshake then refuses every verifying handshake with that error instead of
 * connecting unverified. A successful handshake yields a stream carrying the dialed socket's
 * count.
 */
#include "net/client/tls_client_context.h"

#include "net/client/client_tcp_stream.h"
#include "net/client/errors.h"
#include "net/tls/tls_stream.h"

namespace quarrow::net::client {

Result<std::shared_ptr<TlsClientContext>> TlsClientContext::New(bool verify,
                                                                const std::string& ca_file) {
  std::optional<Error> trust_error;
  auto ctx = tls::NewClientContext(tls::ClientContextOptions{ca_file, verify});
  // Only a verifying context gets a second try; a non-verifying failure has no fallback and is
  // returned just below.
  if (!ctx && verify) {
    trust_error = ctx.error();
    ctx = tls::NewClientContext(tls::ClientContextOptions{ca_file, false});
  }
  if (!ctx) return Fail("upstream TLS settings", ctx.error());
  SSL_CTX_set_min_proto_version(ctx->get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx->get(), verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  std::shared_ptr<TlsClientContext> out(new TlsClientContext(std::move(*ctx), verify));
  out->trust_error_ = std::move(trust_error);
  return out;
}

awaitable<Result<std::unique_ptr<http::Stream>>> TlsClientContext::Handshake(
    DialedSocket dialed, const std::string& server_name, http::CancelSignal* cancel) const {
  // Checked before any bytes go out, so a context built through the fallback never completes a
  // verifying handshake.
  if (verify_ && trust_error_) {
    co_return Fail(Error("tls: cannot verify " + server_name, *trust_error_));
  }
  tls::ClientOptions options;
  options.server_name = server_name;
  options.alpn = {"h2", "http/1.1"};
  options.verify = verify_;
  auto stream = tls::TlsStream::NewClient(std::move(dialed.socket), ctx_.get(), options);
  if (!stream) co_return Fail(stream.error());
  bool canceled = false;
  http::CancelSignal::Subscription sub;
  if (cancel) {
    // Closing the stream makes the pending handshake finish, and the flag then turns its result
    // into a cancel error whatever the handshake itself reported.
    sub = cancel->OnCancel([&canceled, s = stream->get()] {
      canceled = true;
      s->Close();
    });
  }
  auto shaken = co_await (*stream)->Handshake();
  // Dropped before the flag is read, so a cancel that comes later no longer touches this frame or
  // the stream.
  sub.Reset();
  if (canceled) co_return Fail(CanceledError());
  if (!shaken) {
    (*stream)->Close();
    Error err = shaken.error();
    // A peer that hung up mid-handshake is a network failure, not a TLS one.
    if (err.kind() == ErrorKind::kEof) err.set_kind(ErrorKind::kNetwork);
    co_return Fail(std::move(err));
  }
  co_return std::make_unique<trackedConn>(std::move(*stream), std::move(dialed.count));
}

}  // namespace quarrow::net::client
