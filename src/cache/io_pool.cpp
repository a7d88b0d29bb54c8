#include "cache/io_pool.h"

namespace quarrow::cache {

// Two threads: enough to overlap a slow write with a rename while the machine's cores serve
// requests. Never destroyed, so that work still queued at exit cannot touch a dead pool.
asio::thread_pool& IoPool() {
  static auto* pool = new asio::thread_pool(2);
  return *pool;
}

}  // namespace quarrow::cache
