/*
 * Checks FormatEndpoint against a table: an IPv4 endpoint prints as address:port, an IPv6 one puts
 * the address in brackets, and an IPv4-mapped IPv6 address prints in dotted IPv4 form.
 */
#include "net/server/tcp_stream.h"
#include "net/server/workers.h"

#include <gtest/gtest.h>

namespace quarrow::net::server {
namespace {

TEST(FormatEndpoint, Table) {
  using asio::ip::make_address;
  using asio::ip::tcp;
  struct Case {
    const char* address;
    unsigned short port;
    const char* text;
  } cases[] = {
      {"192.0.2.1", 4711, "192.0.2.1:4711"},
      {"2001:db8::1", 443, "[2001:db8::1]:443"},
      {"::ffff:192.0.2.7", 80, "192.0.2.7:80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatEndpoint(tcp::endpoint(make_address(c.address), c.port)), c.text) << c.address;
  }
}

}  // namespace
}  // namespace quarrow::net::server
