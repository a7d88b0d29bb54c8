// How a failed upstream attempt is named in the error log, and whether the client caused it by
// going away.
#pragma once

#include <string_view>

#include "common/result.h"

namespace quarrow::proxy {

struct ErrorClass {
  std::string_view type;     // "errorType"
  std::string details;       // "errorDetails"
  bool client_gone = false;  // the request was cancelled: nothing to answer, nothing to retry
};

// Tested in order: cancellation, an expired request time limit, a network operation that timed
// out, any other failure of the network kind (refusals, lookups and TLS included), then for other
// errors the text ("connection refused", "no such host", "TLS"/"tls"), else "unknown".
ErrorClass classifyUpstreamError(const Error& error);

}  // namespace quarrow::proxy
