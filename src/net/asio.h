// One spelling of Asio for the whole tree.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarrow {
namespace asio = boost::asio;
template <class T = void>
using awaitable = boost::asio::awaitable<T>;
}  // namespace quarrow
