// A connection's or stream's progress held as one named state. Every change goes through Move,
// which checks it against the machine's table of allowed changes: an impossible change is a bug,
// fatal in debug builds; a release build counts it, reports it through the failure sink and
// carries on with the new state, as the code asked.
#pragma once

#include <cstdint>
#include <string_view>

namespace quarrow::net {

// How many impossible changes this process has seen (release builds only reach it).
uint64_t BadTransitions();

namespace detail {
void BadTransition(std::string_view machine, int from, int to);
}  // namespace detail

// `Allowed(from, to)` is the machine's table; `kName` names it in reports.
template <typename S, bool (*Allowed)(S, S), const char* kName>
class StateMachine {
 public:
  constexpr explicit StateMachine(S initial) : s_(initial) {}

  S get() const { return s_; }
  bool operator==(S s) const { return s_ == s; }

  void Move(S next) {
    if (!Allowed(s_, next)) detail::BadTransition(kName, int(s_), int(next));
    s_ = next;
  }

 private:
  S s_;
};

}  // namespace quarrow::net
