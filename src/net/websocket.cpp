/*
 * Proxies one HTTP/1.1 upgrade. ProxyUpgrade parses the target URL, dials the origin (plain TCP,
 * or TLS offering only "http/1.1"), sends a rebuilt request head and reads the answer head into a
 * ResponseHead parser. Bytes read past that head stay in `buf` from `used` on. These shared
 * buffers carry them either into relayDeclined, which replays a non-101 answer through the
 * ResponseWriter, or to the hijacked client ahead of relayBothWays. relayBothWays runs two pumps
 * until both end, and each pump closes both streams when it stops.
 */
#include "net/websocket.h"

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "common/ssl.h"
#include "net/client/dialer.h"
#include "net/client/event.h"
#include "net/client/response_parser.h"
#include "net/client/url.h"
#include "net/tls/tls_stream.h"

namespace quarrow::net::websocket {
namespace {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;

// Given to BodySinkParser as its limit when a ResponseHead is built.
constexpr size_t kMaxResponseHead = 64 * 1024;

// Stripped from the client's headers before they go to the origin, and from a declined answer
// before it goes back; matched case-insensitively by EqualFold.
constexpr std::string_view kHopByHop[] = {"Connection", "Proxy-Authenticate", "Proxy-Authorization",
                                          "Te",         "Trailers",           "Transfer-Encoding",
                                          "Upgrade"};

bool isHopByHop(std::string_view name) {
  for (auto h : kHopByHop) {
    if (http::EqualFold(name, h)) return true;
  }
  return false;
}

// The origin's answer head; body bytes (of an answer that declined the upgrade) go to `sink`.
class ResponseHead : public net::client::BodySinkParser {
 public:
  explicit ResponseHead(std::string* sink)
      : BodySinkParser(sink, static_cast<std::uint32_t>(kMaxResponseHead)) {}
  int status = 0;
  http::Headers headers;

 private:
  // Only the numeric status is kept; the reason phrase and version are ignored.
  void on_response_impl(int code, string_view, int, error_code&) override { status = code; }
  void on_field_impl(bhttp::field, string_view name, string_view value, error_code&) override {
    // Once the head is done, further fields can only be trailers, so the header set handed on
    // stays the head's.
    if (is_header_done()) return;  // trailers of a declined answer are dropped
    headers.Add({name.data(), name.size()}, {value.data(), value.size()});
  }
  void on_header_impl(error_code&) override {}
};

SSL_CTX* clientContext(bool verify) {
  static std::once_flag once;
  static bssl::UniquePtr<SSL_CTX> verifying, insecure;
  std::call_once(once, [] {
    if (auto c = tls::NewClientContext({})) {
      SSL_CTX_set_min_proto_version(c->get(), TLS1_2_VERSION);
      SSL_CTX_set_verify(c->get(), SSL_VERIFY_PEER, nullptr);
      verifying = std::move(*c);
    }
    if (auto c = tls::NewClientContext({})) {
      SSL_CTX_set_min_proto_version(c->get(), TLS1_2_VERSION);
      SSL_CTX_set_verify(c->get(), SSL_VERIFY_NONE, nullptr);
      insecure = std::move(*c);
    }
  });
  return verify ? verifying.get() : insecure.get();
}

awaitable<Result<std::unique_ptr<http::Stream>>> dial(const client::ParsedUrl& url,
                                                      const UpstreamTarget& target,
                                                      http::CancelSignal* cancel) {
  client::DialOptions options;
  options.connect_timeout = target.connect_timeout;
  // Every scheme other than "https" gets a plain TCP stream straight from DialTcp.
  if (url.scheme != "https") {
    co_return co_await client::DialTcp(url.host, url.port, options, cancel);
  }
  auto dialed = co_await client::DialSocket(url.host, url.port, options, cancel);
  if (!dialed) co_return Fail(dialed.error());
  SSL_CTX* ctx = clientContext(!target.insecure);
  if (ctx == nullptr) co_return Fail("upstream TLS settings unavailable", ErrorKind::kTls);
  tls::ClientOptions tls_options;
  tls_options.server_name = target.tls_server_name.empty() ? url.host : target.tls_server_name;
  // The upgrade is an HTTP/1.1 mechanism: an origin must not pick h2 here.
  tls_options.alpn = {"http/1.1"};
  tls_options.verify = !target.insecure;
  auto stream = tls::TlsStream::NewClient(std::move(dialed->socket), ctx, tls_options);
  if (!stream) co_return Fail(stream.error());
  auto shaken = co_await (*stream)->Handshake();
  if (!shaken) co_return Fail("tls handshake", shaken.error());
  // The TLS stream and the dial's count are wrapped together in trackedConn and handed back as a
  // plain http::Stream.
  co_return std::unique_ptr<http::Stream>(
      std::make_unique<client::trackedConn>(std::move(*stream), std::move(dialed->count)));
}

// For example, method "GET", target "/chat" and headers {Host: a, Connection: keep-alive,
// Sec-WebSocket-Key: k} give "GET /chat HTTP/1.1\r\nHost: a\r\nSec-WebSocket-Key: k\r\nConnection:
// Upgrade\r\nUpgrade: <client's value>\r\n\r\n". The Upgrade value is read from request.headers,
// so stripping it from `headers` does not lose it.
std::string requestHead(const http::Request& request, const http::Headers& headers,
                        const client::ParsedUrl& url) {
  std::string head = request.method;
  head += ' ';
  head += request.target.empty() ? std::string_view("/") : std::string_view(request.target);
  head += " HTTP/1.1\r\n";
  auto field = [&head](std::string_view name, std::string_view value) {
    head.append(name).append(": ").append(value).append("\r\n");
  };
  if (!headers.Has("Host")) field("Host", url.Authority());
  for (const auto& f : headers) {
    if (!isHopByHop(f.name)) field(f.name, f.value);
  }
  field("Connection", "Upgrade");
  field("Upgrade", request.headers.Get("Upgrade"));
  head += "\r\n";
  return head;
}

// A coroutine, so that the buffer descriptor lives until the write is done.
awaitable<Result<void>> writeAll(http::Stream& s, std::string_view data) {
  asio::const_buffer b(data.data(), data.size());
  co_return co_await s.WriteAll(std::span<const asio::const_buffer>(&b, 1));
}

// Reads until the answer's head is parsed; bytes past it stay in `buf` from `used` on.
awaitable<Result<void>> readHead(http::Stream& upstream, ResponseHead& parser, std::string& buf,
                                 size_t& used) {
  // With the parser not eager, put stops at the end of the head, so body or frame bytes after it
  // stay unconsumed in `buf`. A failed read, end of stream included, fails before the head
  // completes.
  std::string chunk(kRelayBufferBytes, '\0');
  for (;;) {
    auto n = co_await upstream.ReadSome(std::span<char>(chunk.data(), chunk.size()));
    if (!n) co_return Fail("reading upgrade answer", n.error());
    buf.append(chunk.data(), *n);
    error_code ec;
    // `used` moves only by what the parser consumed; an incomplete tail is fed again with the next
    // chunk appended.
    used += parser.put(asio::buffer(buf.data() + used, buf.size() - used), ec);
    // Checked before `ec`, so a finished head wins over whatever code put returned with it.
    if (parser.is_header_done()) co_return Result<void>{};
    if (ec && ec != bhttp::error::need_more) {
      co_return Fail("malformed upgrade answer: " + ec.message(), ErrorKind::kNetwork);
    }
  }
}

// Copies `from` to `to` until either fails or ends; then closes both, which ends the other copy.
awaitable<void> pump(http::Stream& from, http::Stream& to) {
  std::string buf(kRelayBufferBytes, '\0');
  for (;;) {
    auto n = co_await from.ReadSome(std::span<char>(buf.data(), buf.size()));
    if (!n) break;
    auto written = co_await writeAll(to, std::string_view(buf.data(), *n));
    if (!written) break;
  }
  // Closing both streams makes the other direction's pending read or write fail, so one side's end
  // stops the whole relay.
  from.Close();
  to.Close();
}

// Both copies run on the client's executor and capture this frame's locals by reference. The frame
// stays suspended on done.Wait() until the second copy to finish drops `running` to zero.
awaitable<void> relayBothWays(http::Stream& client, http::Stream& upstream) {
  auto ex = client.executor();
  client::AsyncEvent done(ex);
  int running = 2;
  auto run = [&](http::Stream& a, http::Stream& b) -> awaitable<void> {
    co_await pump(a, b);
    if (--running == 0) done.Set();
  };
  asio::co_spawn(ex, run(client, upstream), asio::detached);
  asio::co_spawn(ex, run(upstream, client), asio::detached);
  co_await done.Wait();
}

// The origin declined the upgrade: its answer goes to the client as it is, body included.
awaitable<void> relayDeclined(http::Stream& upstream, ResponseHead& parser, std::string& buf,
                              size_t used, std::string& body, http::ResponseWriter& w) {
  // Reached only after readHead; `body` fills through the parser's sink as put consumes body
  // bytes.
  for (const auto& f : parser.headers) {
    if (!isHopByHop(f.name)) w.Header().Add(f.name, f.value);
  }
  w.WriteHeader(parser.status);
  std::string chunk(kRelayBufferBytes, '\0');
  for (;;) {
    if (!body.empty()) {
      auto written = co_await w.Write(body);
      if (!written) co_return;
      body.clear();
    }
    if (parser.is_done()) co_return;
    if (used < buf.size()) {
      error_code ec;
      // Eager mode lets one put parse through several body pieces instead of stopping after each
      // element.
      parser.eager(true);
      used += parser.put(asio::buffer(buf.data() + used, buf.size() - used), ec);
      if (ec && ec != bhttp::error::need_more) co_return;
      // New body bytes are written at the top of the loop, and a finished answer returns there.
      if (!body.empty() || parser.is_done()) continue;
    }
    buf.clear();
    used = 0;
    // The answer is already partly written to `w`, so a failed read just ends the relay.
    auto n = co_await upstream.ReadSome(std::span<char>(chunk.data(), chunk.size()));
    if (!n) {
      // A body delimited by connection close is completed by put_eof.
      if (parser.need_eof()) {
        error_code ec;
        parser.put_eof(ec);
      }
      co_return;
    }
    buf.append(chunk.data(), *n);
  }
}

}  // namespace

// Failures before the answer reaches `w` (bad protocol, URL, dial, send, head read) are returned
// for the caller to answer; after a 101 or a declined answer is written, relay failures return
// success.
awaitable<Result<void>> ProxyUpgrade(const http::Request& request, const http::Headers& headers,
                                     const UpstreamTarget& target, http::ResponseWriter& w) {
  if (request.protocol != http::Protocol::kHttp1) {
    co_return Fail("connection upgrades need HTTP/1.1", ErrorKind::kInvalid);
  }
  auto url = client::ParseUrl(target.url);
  if (!url) co_return Fail(url.error());
  auto upstream = co_await dial(*url, target, request.cancel.get());
  if (!upstream) co_return Fail(upstream.error());
  std::unique_ptr<http::Stream> origin = std::move(*upstream);

  const std::string head = requestHead(request, headers, *url);
  if (auto sent = co_await writeAll(*origin, head); !sent) {
    co_return Fail("sending upgrade request", sent.error());
  }
  std::string body;
  ResponseHead parser(&body);
  std::string buf;
  size_t used = 0;
  if (auto head = co_await readHead(*origin, parser, buf, used); !head) co_return head;

  if (parser.status != 101) {
    co_await relayDeclined(*origin, parser, buf, used, body, w);
    origin->Close();
    co_return Result<void>{};
  }
  // The 101 carries the origin's fields as they are: "Upgrade" and "Connection" belong to it.
  for (const auto& f : parser.headers) w.Header().Add(f.name, f.value);
  w.WriteHeader(101);
  auto client = co_await w.Hijack();
  if (!client) {
    origin->Close();
    co_return Fail("taking over the client connection", client.error());
  }
  // Frames the origin sent right behind its answer.
  if (used < buf.size()) {
    auto early = co_await writeAll(**client, std::string_view(buf).substr(used));
    if (!early) {
      origin->Close();
      (*client)->Close();
      co_return Result<void>{};
    }
  }
  // Returns only after both directions have ended.
  co_await relayBothWays(**client, *origin);
  co_return Result<void>{};
}

}  // namespace quarrow::net::websocket
