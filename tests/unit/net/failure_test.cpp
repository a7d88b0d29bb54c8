/*
 * Checks that Recover wraps a handler so that an exception it throws reaches the sink set by
 * SetFailureSink, as method, target, remote address and message, and that the client is answered
 * with a 500.
 */
#include "net/http/failure.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "net/router.h"
#include "unit/proxy/recording_writer.h"

namespace quarrow::net {
namespace {

TEST(FailureSink, ThrowingHandlerIsReportedToTheSinkAndAnswered500) {
  std::string seen;
  net::http::SetFailureSink([&](const net::http::Failure& f) {
    seen = std::string(f.method) + " " + std::string(f.target) + " " + std::string(f.remote) +
           ": " + std::string(f.what);
  });
  net::http::Handler failing = [](net::http::Request&,
                                  net::http::ResponseWriter&) -> awaitable<void> {
    throw std::runtime_error("boom");
    // The co_return makes this lambda a coroutine, so the throw happens when the awaitable runs
    // inside Recover's wrapper and not when failing is called.
    co_return;
  };
  net::http::Request request;
  request.method = "GET";
  request.target = "/x?y=1";
  request.remote_addr = "192.0.2.1:5555";
  proxy::testing::RecordingWriter writer;
  asio::io_context io;
  asio::co_spawn(io, Recover(failing)(request, writer), asio::detached);
  io.run();
  // The sink stays set after this test; clearing it keeps later failures from writing into seen,
  // which goes out of scope.
  net::http::SetFailureSink(nullptr);
  EXPECT_EQ(writer.Status(), 500);
  EXPECT_EQ(seen, "GET /x?y=1 192.0.2.1:5555: boom");
}

}  // namespace
}  // namespace quarrow::net
