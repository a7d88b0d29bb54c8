/*
 * Turns Asio socket and resolver error codes into the client's error values. Each value wraps a
 * cause, whose text uses fixed wordings for common failures and whose kind classifies the failure.
 * The cause sits under an outer message of the form "op tcp addr", and the failing operation is
 * recorded as the op.
 */
#include "net/client/errors.h"

#include <boost/asio/error.hpp>

namespace quarrow::net::client {
namespace {

namespace aerr = boost::asio::error;

// Only refused, timed-out and aborted codes get their own kind; every other code, reset and EOF
// included, is kNetwork.
ErrorKind KindOf(const boost::system::error_code& ec) {
  if (ec == aerr::connection_refused) return ErrorKind::kRefused;
  if (ec == aerr::timed_out) return ErrorKind::kTimeout;
  if (ec == aerr::operation_aborted) return ErrorKind::kCanceled;
  return ErrorKind::kNetwork;
}

// Codes that callers match on get fixed wordings, and any other code keeps the library's message.
std::string CauseText(const boost::system::error_code& ec) {
  if (ec == aerr::connection_refused) return "connection refused";
  if (ec == aerr::connection_reset) return "connection reset by peer";
  if (ec == aerr::eof) return "EOF";
  if (ec == aerr::broken_pipe) return "broken pipe";
  if (ec == aerr::timed_out) return "i/o timeout";
  return ec.message();
}

std::string OpPrefix(std::string_view op, std::string_view addr) {
  std::string out(op);
  out += " tcp";
  if (!addr.empty()) {
    out += ' ';
    out += addr;
  }
  return out;
}

}  // namespace

Error NetError(std::string_view op, std::string_view addr, const boost::system::error_code& ec) {
  Error cause(CauseText(ec), KindOf(ec));
  Error out(OpPrefix(op, addr), std::move(cause));
  // A failed dial is a dial error unless something more precise is known.
  if (op == "dial" && out.kind() == ErrorKind::kNetwork) out.set_kind(ErrorKind::kDial);
  out.set_op(std::string(op));
  return out;
}

Error DnsError(std::string_view host, const boost::system::error_code& ec) {
  // These four resolver codes mean the name has no usable address and become kDns "no such host";
  // any other lookup failure keeps its message and counts as kDial.
  const bool not_found = ec == aerr::host_not_found || ec == aerr::host_not_found_try_again ||
                         ec == aerr::no_data || ec == aerr::netdb_errors::no_recovery;
  Error cause(not_found ? "no such host" : ec.message(),
              not_found ? ErrorKind::kDns : ErrorKind::kDial);
  Error out("dial tcp: lookup " + std::string(host), std::move(cause));
  out.set_op("dial");
  return out;
}

Error TimeoutError(std::string_view op, std::string_view addr) {
  Error out(OpPrefix(op, addr), Error("i/o timeout", ErrorKind::kTimeout));
  out.set_op(std::string(op));
  return out;
}

// This error carries no op and no address, only the kind kCanceled.
Error CanceledError() { return Error("context canceled", ErrorKind::kCanceled); }

Error UnexpectedEofError(std::string_view op) {
  // The kind is kNetwork, not kEof as for a clean read EOF, because the peer ended the connection
  // before the exchange was complete.
  Error out("unexpected EOF", ErrorKind::kNetwork);
  out.set_op(std::string(op));
  return out;
}

}  // namespace quarrow::net::client
