// What the cache-aware path knows about one admitted request; built once the cache rule admitted
// it and passed to every step of the lookup and the relay.
#pragma once

#include <memory>
#include <string>

#include "cache/fill.h"
#include "cache/meta.h"
#include "net/http/response_writer.h"
#include "proxy/request_state.h"
#include "zone/rule.h"

namespace quarrow::proxy {

struct CacheRequest {
  RequestState& state;
  // The writer every body goes through (activity time limit over bandwidth pacing); headers may
  // be set on it or on state.writer alike.
  net::http::ResponseWriter& writer;
  // The matched cache rule: its TTL and query mode.
  const zone::Rule& rule;
  std::string key;
  // The whole object's record as the lookup found it (possibly stale); null when there is none.
  std::shared_ptr<const cache::CacheMeta> meta;
  // The record exists and its expiry lies ahead.
  bool fresh = false;
  // The fill this request leads for others asking for the same key at the same time.
  cache::FillLead lead;
  // The key's hash, as the lookup computed it.
  std::string hash;
};

}  // namespace quarrow::proxy
