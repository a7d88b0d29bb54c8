// Fetching one shard of a large object from its origin with a range request of its own, and
// storing it as an ordinary cache object under the shard key.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "cache/range.h"
#include "common/result.h"
#include "net/asio.h"
#include "net/client/client.h"
#include "net/http/request.h"
#include "upstream/balancer.h"

namespace quarrow::cache {
class Cache;
}

namespace quarrow::proxy {

enum class ShardFetch {
  kCached = 0,     // stored (as the shard, or as the whole object for shard 0)
  kBeyondEnd = 1,  // the shard starts past the object's end
  kFailed = 2,     // nothing stored; the caller forwards the client's request instead
};

inline constexpr int kShardAttempts = 3;
inline constexpr std::chrono::milliseconds kShardRetryPause{50};
// A stored shard may exceed the shard size by this much (the whole-object answer to shard 0).
inline constexpr int64_t kShardSlack = 1024;

// The request for one shard: the client's fields without the hop-by-hop and conditional ones and
// without its own "Range", then "Range" for the shard, "CDN-Loop" naming this node and the
// client's "Host". Cancelled with the client's request.
net::client::ClientRequest buildShardRequest(const cache::ShardRange& shard, std::string_view url,
                                             const net::http::Request& request,
                                             std::string_view node_name);

using ShardSender = std::function<awaitable<Result<std::unique_ptr<net::client::ClientResponse>>>(
    net::client::ClientRequest&, bool insecure, bool plain_http)>;

// What a fetch works with; the defaults are the process's own.
struct ShardFetchEnv {
  ShardSender send;              // null: the upstream client
  cache::Cache* cache = nullptr;  // null: the process-wide cache
  int64_t shard_size = 0;        // 0: the configured shard size
};

awaitable<ShardFetch> fetchAndCacheShard(cache::ShardRange shard, std::string_view key,
                                         std::string_view url, const net::http::Request& request,
                                         std::string_view zone, const upstream::Upstream& up,
                                         ShardFetchEnv env = {});

}  // namespace quarrow::proxy
