#include "proxy/phase_hooks.h"

namespace quarrow::proxy::hooks {

awaitable<PhaseResult> HandleVerificationEndpoints(RequestState&) {
  co_return PhaseResult::kContinue;
}

awaitable<PhaseResult> VerificationPhase(RequestState&) { co_return PhaseResult::kContinue; }

}  // namespace quarrow::proxy::hooks
