// Blocking file work handed off by worker threads: the caller's coroutine suspends, a pool thread
// runs the function, and the coroutine resumes on its own executor with the result. A worker
// therefore never waits for a disk write, a rename or a cold read.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "net/asio.h"

namespace quarrow::cache {

// Two threads: enough to overlap a slow write with a rename while the machine's cores serve
// requests.
inline constexpr int kIoPoolThreads = 2;

// The process's small pool of file I/O threads, started on first use.
asio::thread_pool& IoPool();

template <class F, class R = std::invoke_result_t<F>>
awaitable<R> RunIo(F fn) {
  co_return co_await asio::co_spawn(
      IoPool(), [fn = std::move(fn)]() mutable -> awaitable<R> { co_return fn(); },
      asio::use_awaitable);
}

}  // namespace quarrow::cache
