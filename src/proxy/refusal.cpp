/*
 * AnswerRefusal counts the status, adds the common headers and sends only the status line, with no
 * body. RefuseByRule writes its warning record first, then answers and reports the request as
 * answered.
 */
#include "proxy/refusal.h"

#include "logger/logger.h"
#include "proxy/edge_headers.h"

namespace quarrow::proxy {

void AnswerRefusal(RequestState& state, int status) {
  hooks::IncHTTPCode(state.zone_name, status);
  setCommonHeaders(state.writer);
  state.writer.WriteHeader(status);
}

PhaseResult RefuseByRule(RequestState& state, int status, std::string_view message) {
  logger::ErrorLog()
      .Warn()
      .Str("path", state.request.path)
      .Str("clientIP", state.client_ip)
      .Str("zone", state.zone_name)
      .Str("domain", state.host)
      .Msg(message);
  AnswerRefusal(state, status);
  return PhaseResult::kAnswered;
}

}  // namespace quarrow::proxy
