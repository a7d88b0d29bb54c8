// Refusals by the rule phases: an empty body with the common identity headers, the status
// counted, and for a refusing rule one error-log record naming the request.
#pragma once

#include <string_view>

#include "proxy/phase_hooks.h"

namespace quarrow::proxy {

void AnswerRefusal(RequestState& state, int status);

// Logs `message` at warn level with the request's path, client, zone and host, then answers.
PhaseResult RefuseByRule(RequestState& state, int status, std::string_view message);

}  // namespace quarrow::proxy
