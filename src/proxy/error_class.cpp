#include "proxy/error_class.h"

namespace quarrow::proxy {
namespace {

// The error or one it wraps has `kind`.
bool wraps(const Error& error, ErrorKind kind) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->kind() == kind) return true;
  }
  return false;
}

// A time limit of a socket operation (dial, read, write) carries the operation; the time limit of
// the exchange as a whole (waiting for the response head) does not.
bool wrapsNetworkTimeout(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->kind() == ErrorKind::kTimeout && !e->op().empty()) return true;
  }
  return false;
}

// Every failure of the exchange with the origin (dial, refusal, name lookup, TLS, the socket) is
// of the network kind; the text tests below are for errors that are not.
bool isNetworkKind(const Error& error) {
  for (ErrorKind kind : {ErrorKind::kNetwork, ErrorKind::kEof, ErrorKind::kDial,
                         ErrorKind::kRefused, ErrorKind::kDns, ErrorKind::kTls}) {
    if (wraps(error, kind)) return true;
  }
  return false;
}

}  // namespace

ErrorClass classifyUpstreamError(const Error& error) {
  if (wraps(error, ErrorKind::kCanceled)) {
    return {"context_canceled", "Client disconnected or request was cancelled", true};
  }
  if (wraps(error, ErrorKind::kTimeout)) {
    if (wrapsNetworkTimeout(error)) return {"network_timeout", "Network operation timed out"};
    return {"timeout", "Request exceeded deadline/timeout"};
  }
  const std::string text = error.Text();
  if (isNetworkKind(error)) return {"network_error", text};
  if (text.find("connection refused") != std::string::npos) {
    return {"connection_refused", "Upstream server refused connection"};
  }
  if (text.find("no such host") != std::string::npos) {
    return {"dns_failure", "DNS resolution failed"};
  }
  if (text.find("TLS") != std::string::npos || text.find("tls") != std::string::npos) {
    return {"tls_error", text};
  }
  return {"unknown", text};
}

}  // namespace quarrow::proxy
