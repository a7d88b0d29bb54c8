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

bool isNetworkKind(const Error& error) {
  return wraps(error, ErrorKind::kNetwork) || wraps(error, ErrorKind::kEof) ||
         wraps(error, ErrorKind::kDial);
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
  if (wraps(error, ErrorKind::kRefused) || text.find("connection refused") != std::string::npos) {
    return {"connection_refused", "Upstream server refused connection"};
  }
  if (wraps(error, ErrorKind::kDns) || text.find("no such host") != std::string::npos) {
    return {"dns_failure", "DNS resolution failed"};
  }
  if (wraps(error, ErrorKind::kTls) || text.find("TLS") != std::string::npos ||
      text.find("tls") != std::string::npos) {
    return {"tls_error", text};
  }
  return {"unknown", text};
}

}  // namespace quarrow::proxy
