#include "net/state.h"

#include <gtest/gtest.h>

#include <string>

#include "net/http/failure.h"

namespace quarrow::net {
namespace {

enum class Door { kShut, kOpen, kGone };

constexpr bool DoorAllowed(Door from, Door to) {
  return from != Door::kGone && from != to;
}

inline constexpr char kDoorName[] = "door";

TEST(StateMachine, AllowedChangesPassSilently) {
  const uint64_t before = BadTransitions();
  StateMachine<Door, DoorAllowed, kDoorName> door{Door::kShut};
  door.Move(Door::kOpen);
  door.Move(Door::kShut);
  door.Move(Door::kGone);
  EXPECT_EQ(door.get(), Door::kGone);
  EXPECT_EQ(BadTransitions(), before);
}

// Debug builds stop at an impossible change; release builds count it, report it and go on.
TEST(StateMachine, ImpossibleChangeIsFatalInDebugAndCountedInRelease) {
  std::string seen;
  net::http::SetFailureSink([&](const net::http::Failure& f) { seen = std::string(f.what); });
  const uint64_t before = BadTransitions();
  StateMachine<Door, DoorAllowed, kDoorName> door{Door::kGone};
  EXPECT_DEBUG_DEATH(door.Move(Door::kOpen), "impossible state change");
#ifdef NDEBUG
  EXPECT_EQ(BadTransitions(), before + 1);
  EXPECT_EQ(seen, "impossible state change in door: 2 -> 1");
  EXPECT_EQ(door.get(), Door::kOpen);
#else
  EXPECT_EQ(BadTransitions(), before);  // the change died in its own process
#endif
  net::http::SetFailureSink(nullptr);
}

}  // namespace
}  // namespace quarrow::net
