#include "cache/io_pool.h"

namespace quarrow::cache {

// Never destroyed, so that work still queued at exit cannot touch a dead pool.
asio::thread_pool& IoPool() {
  static auto* pool = new asio::thread_pool(kIoPoolThreads);
  return *pool;
}

}  // namespace quarrow::cache
