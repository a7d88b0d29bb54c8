/*
 * Routes failure reports to the sink installed with SetFailureSink, or to standard error with a
 * local timestamp while no sink is set.
 */
#include "net/http/failure.h"

#include <cstdio>
#include <ctime>

namespace quarrow::net::http {
namespace {

// A function-local static exists on first use, so the sink is ready whatever order static
// initialisation runs in.
FailureSink& sink() {
  static FailureSink s;
  return s;
}

void toStandardError(const Failure& f) {
  char when[32];
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  // An empty method means no request was read: only the connection and its failure are reported.
  if (f.method.empty()) {
    std::fprintf(stderr, "%s connection from %.*s failed: %.*s\n", when, int(f.remote.size()),
                 f.remote.data(), int(f.what.size()), f.what.data());
    return;
  }
  std::fprintf(stderr, "%s request handler failed: %.*s %.*s: %.*s (client %.*s)\n", when,
               int(f.method.size()), f.method.data(), int(f.target.size()), f.target.data(),
               int(f.what.size()), f.what.data(), int(f.remote.size()), f.remote.data());
}

}  // namespace

void SetFailureSink(FailureSink s) { sink() = std::move(s); }

void ReportFailure(const Failure& failure) {
  if (sink()) {
    sink()(failure);
  } else {
    toStandardError(failure);
  }
}

}  // namespace quarrow::net::http
