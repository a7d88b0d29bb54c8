// A store killed at any moment must never leave an object that would be served partially: a child
// process stores objects (replacing earlier ones) and is killed with SIGKILL at a random moment;
// the import of the next start must then find only complete, byte-exact objects and no temporary
// files.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "fixture.h"

namespace quarrow::cache {
namespace {

constexpr int kRounds = 25;
constexpr int kStoresPerRound = 50;
constexpr int kKeys = 8;

std::string keyOf(int k) { return "example.com/obj/" + std::to_string(k); }

// The body of generation `gen` of a key: its length and bytes both depend on the generation, so a
// body of another generation, or a torn one, never compares equal.
std::string bodyOf(int k, int gen) {
  size_t size = 100 + (static_cast<size_t>(gen) * 7919 + static_cast<size_t>(k) * 104729) % 96000;
  std::string stamp = std::to_string(gen) + ":" + std::to_string(k) + ";";
  std::string b;
  b.reserve(size + stamp.size());
  while (b.size() < size) b += stamp;
  b.resize(size);
  return b;
}

[[noreturn]] void storeInChild(const std::string& dir, int first_gen, int ready_fd) {
  Cache cache(dir);
  cache.importFromDisk();
  char go = 1;
  if (::write(ready_fd, &go, 1) != 1) ::_exit(2);
  for (int i = 0; i < kStoresPerRound; ++i) {
    int gen = first_gen + i;
    int k = gen % kKeys;
    CacheItem it = testing::item(bodyOf(k, gen));
    it.ETag = std::to_string(gen);
    if (!cache.Set(keyOf(k), it)) ::_exit(3);
  }
  ::_exit(0);
}

TEST(CrashSafety, KilledStoresLeaveOnlyCompleteObjects) {
  std::string dir = testing::makeTempDir();
  unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, 8000);
  int killed_midway = 0;
  for (int round = 0; round < kRounds; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      storeInChild(dir, round * kStoresPerRound, ready[1]);
    }
    ::close(ready[1]);
    char go = 0;
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    ::close(ready[0]);
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) {
      ++killed_midway;
    } else {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "the child's stores failed";
    }

    Cache restarted(dir);
    restarted.importFromDisk();
    for (const auto& name : testing::listDir(dir)) {
      EXPECT_FALSE(name.ends_with(".tmp")) << name << " (seed " << seed << ")";
    }
    for (int k = 0; k < kKeys; ++k) {
      auto got = restarted.Get(keyOf(k));
      if (!got) continue;  // never stored yet, or its replacement was cut short
      int gen = std::stoi(got->ETag);
      EXPECT_EQ(gen % kKeys, k);
      EXPECT_TRUE(got->Body == bodyOf(k, gen))
          << keyOf(k) << " generation " << gen << ": " << got->Body.size() << " bytes, want "
          << bodyOf(k, gen).size() << " (seed " << seed << ", round " << round << ")";
      auto meta = restarted.GetMeta(keyOf(k));
      ASSERT_NE(meta, nullptr);
      EXPECT_EQ(meta->ContentLength, static_cast<int64_t>(got->Body.size()));
    }
  }
  // The kill must often land inside the stores, or the test proves little.
  EXPECT_GE(killed_midway, kRounds / 4) << "seed " << seed;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarrow::cache
