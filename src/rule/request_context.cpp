/*
 * Keeps ClientIP and its parsed form in step, parsing once.
 */
#include "rule/request_context.h"

namespace quarrow::rule {

void RequestContext::SetClientIP(std::string_view ip) {
  ClientIP.assign(ip);
  ParsedIP = ParseAddress(ip);
}

}  // namespace quarrow::rule
