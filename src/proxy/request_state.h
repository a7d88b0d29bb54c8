// What one request carries through the pipeline's phases; created at entry, gone at exit.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "net/http/request.h"
#include "net/http/response_writer.h"
#include "rule/request_context.h"
#include "upstream/body_streamer.h"
#include "zone/registry.h"

namespace quarrow::proxy {

struct RequestState {
  RequestState(net::http::Request& r, net::http::ResponseWriter& w)
      : request(r), writer(w), start(std::chrono::steady_clock::now()) {}

  net::http::Request& request;
  // The router's writer: refusals and error pages go straight to it; relayed bodies go through
  // the wrappers the phases put around it.
  net::http::ResponseWriter& writer;
  std::chrono::steady_clock::time_point start;

  std::string client_ip;  // empty until the client phase ran
  std::string host;       // Host without port
  std::string country;    // empty until looked up
  std::string zone_name;  // empty until the zone is found
  zone::ZonePtr zone;
  rule::RequestContext context;  // filled by PrepareRequestContext
  // The replayable request body, when the request has one; closed when the request ends.
  std::unique_ptr<upstream::BodyStreamer> body;
  // Cancels the origin request in place of the client's signal: a cache fill that others follow
  // outlives the client that started it.
  std::shared_ptr<net::http::CancelSignal> upstream_cancel;
  // The bandwidth-paced writer around `writer`, when a bandwidth rule applies.
  std::unique_ptr<net::http::ResponseWriter> limited_writer;
};

}  // namespace quarrow::proxy
