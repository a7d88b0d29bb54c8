/*
 * Table test of classifyUpstreamError, which maps an upstream Error to a type string, a details
 * text and whether the client went away. Cancellation, even wrapped in another Error, gives
 * context_canceled and marks the client gone. In the cases shown, errors carrying a network, TLS
 * or lookup kind become network_error with their own text, whatever that text says. Errors without
 * such a kind are classified by phrases such as "connection refused", "no such host" or "TLS", and
 * anything else is "unknown" with its text as details.
 */
#include "proxy/error_class.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "net/client/errors.h"

namespace quarrow::proxy {
namespace {

namespace aerr = boost::asio::error;
using net::client::CanceledError;
using net::client::DnsError;
using net::client::NetError;
using net::client::TimeoutError;
using net::client::UnexpectedEofError;

TEST(ClassifyUpstreamError, Table) {
  struct Case {
    const char* name;
    Error error;
    std::string_view type;
    std::string details;  // empty: the error's text
    // Only the two cancellation cases set this; every other case expects false.
    bool client_gone = false;
  };
  // Built from platform error codes, so their details are compared with Text() rather than fixed
  // strings.
  const Error refused = NetError("dial", "127.0.0.1:9", aerr::connection_refused);
  const Error reset = NetError("read", "127.0.0.1:9", aerr::connection_reset);
  const Error tls("tls: handshake failure", ErrorKind::kTls);
  const Case cases[] = {
      {"canceled", CanceledError(), "context_canceled",
       "Client disconnected or request was cancelled", true},
      {"canceled wrapped", Error("upstream", CanceledError()), "context_canceled",
       "Client disconnected or request was cancelled", true},
      {"header time limit",
       Error("net/http: timeout awaiting response headers", ErrorKind::kTimeout), "timeout",
       "Request exceeded deadline/timeout"},
      {"dial time limit", TimeoutError("dial", "10.0.0.1:443"), "network_timeout",
       "Network operation timed out"},
      {"reset", reset, "network_error", reset.Text()},
      {"unexpected eof", UnexpectedEofError("read"), "network_error", "unexpected EOF"},
      // A network failure whose text mentions a refusal is still a network failure.
      {"network with refusal text", Error("read: connection refused", ErrorKind::kNetwork),
       "network_error", "read: connection refused"},
      // Refusals, lookups and handshakes of the platform are network failures too.
      {"refused", refused, "network_error", refused.Text()},
      {"refused by text", Error("dial: connection refused"), "connection_refused",
       "Upstream server refused connection"},
      {"dns", DnsError("nowhere.invalid", aerr::host_not_found), "network_error",
       "dial tcp: lookup nowhere.invalid: no such host"},
      {"tls kind", tls, "network_error", tls.Text()},
      {"no such host by text", Error("lookup: no such host"), "dns_failure",
       "DNS resolution failed"},
      {"tls by text", Error("remote error: TLS alert"), "tls_error", "remote error: TLS alert"},
      {"unknown", Error("something odd"), "unknown", "something odd"},
  };
  for (const auto& c : cases) {
    ErrorClass got = classifyUpstreamError(c.error);
    EXPECT_EQ(got.type, c.type) << c.name;
    EXPECT_EQ(got.details, c.details) << c.name;
    // Each field is checked separately with the case name attached, so one failure shows which row
    // and which field differ.
    EXPECT_EQ(got.client_gone, c.client_gone) << c.name;
  }
}

}  // namespace
}  // namespace quarrow::proxy
