// The access-log record every request ends with, armed at entry as a scope guard so that it is
// written however the request ends: answered, refused, or failed with an exception that the
// router's recovery answers with 500.
#pragma once

#include <cstdint>
#include <exception>

#include "proxy/request_state.h"

namespace quarrow::proxy {

inline constexpr int kRecoveredStatus = 500;

// What the record shows for status and size: 200 and -1 when nothing was sent.
struct SentSummary {
  int status = 200;
  int64_t size = -1;
};
SentSummary summarizeSent(const net::http::ResponseWriter& w, bool failed);

class AccessRecord {
 public:
  explicit AccessRecord(const RequestState& state)
      : state_(state), exceptions_(std::uncaught_exceptions()) {}
  ~AccessRecord();
  AccessRecord(const AccessRecord&) = delete;
  AccessRecord& operator=(const AccessRecord&) = delete;

 private:
  const RequestState& state_;
  int exceptions_;
};

}  // namespace quarrow::proxy
