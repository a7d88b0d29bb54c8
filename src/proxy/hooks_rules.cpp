#include "proxy/phase_hooks.h"

namespace quarrow::proxy::hooks {

void PrepareRequestContext(RequestState&, bool) {}

awaitable<PhaseResult> AccessPhase(RequestState&) { co_return PhaseResult::kContinue; }

}  // namespace quarrow::proxy::hooks
