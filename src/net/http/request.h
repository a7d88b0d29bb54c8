// A server-side request as every codec delivers it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/http/body.h"
#include "net/http/cancel.h"
#include "net/http/headers.h"

namespace quarrow::net::http {

enum class Protocol { kHttp1, kHttp2, kHttp3 };

struct Request {
  std::string method;
  std::string target;     // the request URI as received: path and query ("/a/b?x=1")
  std::string path;       // the path part of target, percent-decoded
  std::string raw_path;   // the path part of target as received
  std::string raw_query;  // the text after the first "?", without it
  std::string host;       // Host header (HTTP/1.1) or :authority (HTTP/2, HTTP/3)
  Headers headers;
  // Null when the request has no body; an empty body is a Body that ends at once.
  std::unique_ptr<Body> body;
  int64_t content_length = 0;  // -1 when the body's length is not known in advance

  std::string remote_addr;  // "192.0.2.1:4711" or "[2001:db8::1]:4711"
  bool is_tls = false;
  Protocol protocol = Protocol::kHttp1;
  int proto_major = 1;
  int proto_minor = 1;
  std::string tls_server_name;
  // Fires when the client goes away before the response is complete.
  std::shared_ptr<CancelSignal> cancel = std::make_shared<CancelSignal>();
};

// Fills path, raw_path and raw_query from target. A path that cannot be percent-decoded is refused.
bool SplitTarget(Request& request);

// The path with %XX sequences decoded; nullopt when a sequence is malformed.
std::optional<std::string> PercentDecodePath(std::string_view raw);

}  // namespace quarrow::net::http
