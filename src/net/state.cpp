/*
 * Counts and reports impossible state changes for StateMachine::Move.
 */
#include "net/state.h"

#include <atomic>
#include <cassert>
#include <string>

#include "net/http/failure.h"

namespace quarrow::net {
namespace {

std::atomic<uint64_t> bad_transitions{0};

}  // namespace

uint64_t BadTransitions() { return bad_transitions.load(std::memory_order_relaxed); }

namespace detail {

void BadTransition(std::string_view machine, int from, int to) {
  // Relaxed ordering is enough: the counter is only tallied and read, and it orders nothing else.
  bad_transitions.fetch_add(1, std::memory_order_relaxed);
  std::string what = "impossible state change in ";
  what.append(machine).append(": ").append(std::to_string(from)).append(" -> ").append(
      std::to_string(to));
  http::ReportFailure({.what = what, .method = {}, .target = {}, .remote = {}});
  // Stops debug builds here; with NDEBUG it returns, and Move stores the new state anyway.
  assert(!"impossible state change");
}

}  // namespace detail
}  // namespace quarrow::net
