#include "proxy/phase_hooks.h"

namespace quarrow::proxy::hooks {

CacheDecision CachePhase(RequestState&) { return {}; }

}  // namespace quarrow::proxy::hooks
