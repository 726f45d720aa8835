#pragma once
// The one way into Boost.Asio and Boost.Beast. Asio 1.74's awaitable.hpp uses
// std::exchange without including <utility>, which g++ 12 in C++23 mode does not forgive.

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace oxae {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
}  // namespace oxae
