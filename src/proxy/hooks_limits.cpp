#include "proxy/phase_hooks.h"

namespace quarrow::proxy::hooks {

awaitable<PhaseResult> RateLimitPhase(RequestState&) { co_return PhaseResult::kContinue; }

http::ResponseWriter& BandwidthPhase(RequestState&, http::ResponseWriter& w) { return w; }

}  // namespace quarrow::proxy::hooks
