// The asynchronous HTTP client to origin servers. A Transport turns one ClientRequest into one
// ClientResponse; TCP (HTTP/1.1, HTTP/2) and QUIC (HTTP/3) transports sit side by side behind it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "net/asio.h"
#include "net/http/body.h"
#include "net/http/cancel.h"
#include "net/http/headers.h"

namespace quarrow::net::client {

struct ClientRequest {
  std::string method = "GET";
  // Absolute URL: "http://host:port/path?query" or "https://...".
  std::string url;
  // Sent as given, plus the framing fields the codec owns (Content-Length, Transfer-Encoding) and
  // Host when absent.
  http::Headers headers;
  // Null when the request has no body. An HTTP/2 exchange takes it over (it may still be sending
  // when the response arrives); use get_body for another attempt.
  std::unique_ptr<http::Body> body;
  // Body length in bytes, -1 when unknown (HTTP/1.1 then sends it chunked). Ignored without a body.
  int64_t content_length = -1;
  // Produces a fresh copy of the body, so a request can be sent again after a failed attempt on a
  // connection that went stale. Null when the body cannot be replayed.
  std::function<Result<std::unique_ptr<http::Body>>()> get_body;
  // The TLS server name to send and verify instead of the URL's host: the `contextKey` value,
  // the client's requested host, for origins addressed by IP. Empty: the URL's host.
  std::string tls_server_name;
  // Fires when whoever waits for the response goes away; the exchange then stops and its stream
  // or connection is reset. May be null.
  std::shared_ptr<http::CancelSignal> cancel;
};

struct ClientResponse {
  int status = 0;
  std::string proto;  // "HTTP/1.1", "HTTP/1.0", "HTTP/2.0", "HTTP/3.0"
  int proto_major = 1;
  int proto_minor = 1;
  http::Headers headers;
  // Never null; an answer without content has a body that ends at once. Streamed from the
  // connection: it must be read to its end (or destroyed) for the connection to be reused.
  // Trailers, where the origin sent any, are the body's Trailers() once it ended.
  std::unique_ptr<http::Body> body;
  int64_t content_length = -1;  // -1 when unknown
  // The transport asked for gzip on the caller's behalf and decoded the answer.
  bool uncompressed = false;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request and returns the response once its header block arrived. Runs on the
  // caller's executor; the connection it uses belongs to that executor's io_context.
  virtual awaitable<Result<std::unique_ptr<ClientResponse>>> RoundTrip(ClientRequest& request) = 0;
};

// A client over one transport. It never follows redirects: a 3xx answer is returned as it came.
// It has no overall time limit of its own; the transport's limits and the request's cancellation
// bound each exchange.
class Client {
 public:
  explicit Client(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}
  awaitable<Result<std::unique_ptr<ClientResponse>>> Do(ClientRequest& request) {
    return transport_->RoundTrip(request);
  }
  Transport& transport() { return *transport_; }

 private:
  std::shared_ptr<Transport> transport_;
};

}  // namespace quarrow::net::client
