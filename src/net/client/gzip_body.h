// Transparent gzip: a request that did not choose its own encoding asks for gzip, and a gzip
// answer is decoded before the caller sees it.
#pragma once

#include <memory>

#include "net/client/client.h"

namespace quarrow::net::client {

// Whether the transport asks for gzip on the caller's behalf: the request is not HEAD and
// carries neither "Accept-Encoding" nor "Range". The codec then sends "Accept-Encoding: gzip"
// without touching the caller's headers, so a resent copy of the request decides afresh.
bool WantsGzip(const std::string& method, const http::Headers& headers);

// For a request where WantsGzip held: when the answer is gzip-encoded, replaces its body by
// the decoded stream and drops "Content-Encoding" and "Content-Length".
void DecodeGzipResponse(ClientResponse& response);

// A body that inflates a gzip stream read from `inner`.
std::unique_ptr<http::Body> NewGzipReader(std::unique_ptr<http::Body> inner);

}  // namespace quarrow::net::client
