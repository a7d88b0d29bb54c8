#include "proxy/phase_hooks.h"

namespace quarrow::proxy::hooks {

void IncRequest(std::string_view, std::string_view) {}
void IncChallenge(std::string_view) {}
void IncSuccess(std::string_view) {}
void IncHit(std::string_view) {}
void IncMiss(std::string_view) {}
void IncHTTPCode(std::string_view, int) {}
void IncUpstreamRequest(std::string_view, std::string_view) {}
void IncUpstreamError(std::string_view, std::string_view) {}
void IncBypass(std::string_view) {}
void IncBandwidth(std::string_view, std::string_view, int64_t) {}
void ObserveUpstreamResponseTime(std::string_view, std::string_view, double) {}

}  // namespace quarrow::proxy::hooks
