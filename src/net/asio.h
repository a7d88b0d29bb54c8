// One spelling of Asio for the whole tree.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

// g++ 12 pairs the operator new and delete of Asio's coroutine frames wrongly once
// awaitable_frame_base::operator delete is inlined, and warns in whichever coroutine file the
// inliner happens to pick. The frames are matched; the warning is silenced from here on in every
// file that uses coroutines, and stays on for the rest of the tree.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quarrow {
namespace asio = boost::asio;
template <class T = void>
using awaitable = boost::asio::awaitable<T>;
}  // namespace quarrow
