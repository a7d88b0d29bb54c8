// What the platform cannot answer on the wire goes to one sink: a handler that threw, a
// connection that broke in an unexpected way. The process points the sink at its error log before
// the servers start; until then (tools, tests) reports go to standard error.
#pragma once

#include <functional>
#include <string_view>

namespace quarrow::net::http {

struct Failure {
  std::string_view what;    // the failure's text
  std::string_view method;  // empty when no request was read
  std::string_view target;
  std::string_view remote;  // the client's address
};

using FailureSink = std::function<void(const Failure&)>;

// Set before any server starts; not safe against concurrent reports.
void SetFailureSink(FailureSink sink);
void ReportFailure(const Failure& failure);

}  // namespace quarrow::net::http
