// Eviction on a small file system made for the test, and the expiry cleanup driven by the cache's
// clock.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "cache/files.h"
#include "fixture.h"

namespace quarrow::cache {
namespace {

using nlohmann::json;
using testing::body;
using testing::item;

const Time kT0 = Clock::from_time_t(1'700'000'000);

std::string key(int i) { return "example.com/obj/" + std::to_string(i); }

void writeProc(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (::write(fd, text.data(), text.size()) < 0) {}
  ::close(fd);
}

// Runs `scenario` in a child process that sees a tmpfs of `bytes` mounted on `dir` (a mount
// namespace of its own, a user namespace too when the test is not privileged) and returns what
// it reported; nothing when such a file system cannot be made here.
std::optional<json> inSmallFileSystem(const std::string& dir, size_t bytes,
                                      const std::function<json(const std::string&)>& scenario) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::unshare(CLONE_NEWNS) != 0) {
      uid_t uid = ::getuid();
      gid_t gid = ::getgid();
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
      writeProc("/proc/self/setgroups", "deny");
      writeProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
      writeProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    std::string options = "size=" + std::to_string(bytes);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      ::_exit(77);
    }
    std::string report = scenario(dir).dump();
    if (::write(fds[1], report.data(), report.size()) < 0) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "scenario process failed";
  return json::parse(out, nullptr, false);
}

uint64_t freeBytes(const std::string& dir) {
  struct statvfs st {};
  ::statvfs(dir.c_str(), &st);
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// Stores `n` objects of 20 KiB, object i at kT0 + i seconds, then runs one eviction check at
// kT0 + 1000 s with the minimum free space `min_free(free now, one object's footprint)`.
json evictionScenario(const std::string& dir, int n,
                      const std::function<uint64_t(uint64_t, uint64_t)>& min_free,
                      const std::function<void(Cache&)>& before_check) {
  Cache cache(dir);
  Time now = kT0;
  cache.SetClock([&] { return now; });
  uint64_t empty = freeBytes(dir);
  uint64_t footprint = 0;
  for (int i = 0; i < n; ++i) {
    now = kT0 + std::chrono::seconds(i);
    if (!cache.Set(key(i), item(body(20 * 1024), kT0 + std::chrono::hours(24)))) return {};
    if (i == 0) footprint = empty - freeBytes(dir);
  }
  before_check(cache);
  cache.SetMinFreeSpace(min_free(freeBytes(dir), footprint));
  now = kT0 + std::chrono::seconds(1000);
  json ages = json::array();
  json report;
  report["evicted"] = cache.checkEviction([&](double age) { ages.push_back(age); });
  report["ages"] = ages;
  json survivors = json::array();
  for (int i = 0; i < n; ++i) {
    std::string hash = hashKey(key(i));
    bool on_disk = files::fileSize(cache.dataPath(hash)) >= 0 && files::fileSize(cache.metaPath(hash)) >= 0;
    if (on_disk != cache.keyToHash().Has(key(i))) return {};  // files and index disagree
    if (on_disk) survivors.push_back(i);
  }
  report["survivors"] = survivors;
  report["queue"] = cache.evictionLen();
  report["accessEntries"] = cache.lastAccessMap().Len();
  return report;
}

class Eviction : public testing::CacheTest {
 protected:
  std::optional<json> run(int n, std::function<uint64_t(uint64_t, uint64_t)> min_free,
                          std::function<void(Cache&)> before_check) {
    std::string mount = dir_ + "fs";
    ::mkdir(mount.c_str(), 0755);
    return inSmallFileSystem(mount, 2 << 20, [&](const std::string& d) {
      return evictionScenario(d + "/", n, min_free, before_check);
    });
  }
};

TEST_F(Eviction, OldestGoFirstAndAnObjectReadSinceQueuedSurvives) {
  // Eight objects' worth short; space is checked again only after the tenth eviction.
  auto report = run(
      30, [](uint64_t free, uint64_t footprint) { return free + 8 * footprint; },
      [](Cache& cache) { cache.touchAccess(hashKey(key(3))); });
  if (!report) GTEST_SKIP() << "cannot mount a small tmpfs here";
  ASSERT_FALSE(report->is_discarded() || report->is_null());

  json survivors = json::array({3});
  for (int i = 11; i < 30; ++i) survivors.push_back(i);
  EXPECT_EQ((*report)["survivors"], survivors);
  EXPECT_EQ((*report)["evicted"], 10);
  // Seconds each object spent queued, in eviction order; object 3 was skipped.
  EXPECT_EQ((*report)["ages"], json({1000, 999, 998, 996, 995, 994, 993, 992, 991, 990}));
  // Object 3 went back in line with the time of its read.
  EXPECT_EQ((*report)["queue"], 20);
  EXPECT_NE(log().find("Low disk space, starting eviction"), std::string::npos);
  EXPECT_NE(log().find("Eviction complete count=10"), std::string::npos) << log();
  EXPECT_EQ(log().find("Eviction queue empty"), std::string::npos);
}

TEST_F(Eviction, QueueEmptiesWithWarningWhenNothingIsLeft) {
  // More free space than the file system has; one object purged before its item is popped.
  auto report = run(
      5, [](uint64_t, uint64_t) { return uint64_t{4} << 20; },
      [](Cache& cache) { cache.deleteItem(key(2)); });
  if (!report) GTEST_SKIP() << "cannot mount a small tmpfs here";
  ASSERT_FALSE(report->is_discarded() || report->is_null());

  EXPECT_EQ((*report)["survivors"], json::array());
  // The purged object's pop is a failed deletion: not counted, its access entry dropped.
  EXPECT_EQ((*report)["evicted"], 4);
  EXPECT_EQ((*report)["ages"].size(), 4u);
  EXPECT_EQ((*report)["queue"], 0);
  EXPECT_EQ((*report)["accessEntries"], 0);
  EXPECT_NE(log().find("Eviction queue empty but disk still full"), std::string::npos);
  EXPECT_NE(log().find("Eviction complete count=4"), std::string::npos) << log();
}

TEST_F(Eviction, DiskWithRoomOrNoMinimumEvictsNothing) {
  ASSERT_TRUE(cache_.Set(key(0), item(body(200))));
  for (uint64_t min_free : {uint64_t{0}, uint64_t{1}}) {
    cache_.SetMinFreeSpace(min_free);
    EXPECT_EQ(cache_.checkEviction(), 0u);
  }
  EXPECT_TRUE(cache_.keyToHash().Has(key(0)));
  EXPECT_EQ(cache_.evictionLen(), 1u);
  EXPECT_EQ(log().find("Low disk space"), std::string::npos);
}

class Cleanup : public testing::CacheTest {};

TEST_F(Cleanup, RemovesObjectsExpiredMoreThanAnHourAgo) {
  struct Case {
    int minutes_past_expiry;
    bool removed;
  } cases[] = {{59, false}, {60, false}, {61, true}, {-10, false}};
  Time now = kT0;
  cache_.SetClock([&] { return now; });
  for (size_t i = 0; i < std::size(cases); ++i) {
    Time expires = kT0 - std::chrono::minutes(cases[i].minutes_past_expiry);
    ASSERT_TRUE(cache_.Set(key(static_cast<int>(i)), item(body(200), expires)));
    ASSERT_NE(cache_.GetMeta(key(static_cast<int>(i))), nullptr);  // in the MetaCache
  }
  // Neither a record that cannot be decoded nor a stray temporary file is touched.
  testing::writeText(dir_ + "badbad.meta", "{not json");
  testing::writeText(dir_ + "badbad.data", body(200));
  testing::writeText(dir_ + "stray.1.tmp", "x");

  EXPECT_EQ(cache_.cleanup(), 1u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].minutes_past_expiry);
    std::string k = key(static_cast<int>(i));
    std::string hash = hashKey(k);
    bool gone = cases[i].removed;
    EXPECT_EQ(files::fileSize(cache_.dataPath(hash)) < 0, gone);
    EXPECT_EQ(files::fileSize(cache_.metaPath(hash)) < 0, gone);
    EXPECT_EQ(cache_.keyToHash().Has(k), !gone);
    EXPECT_EQ(cache_.hashToKey().Has(hash), !gone);
    EXPECT_EQ(cache_.metaCache().Get(hash) == nullptr, gone);
    // Eviction tidies the access entry and the queue item later.
    EXPECT_TRUE(cache_.lastAccessMap().Has(hash));
  }
  EXPECT_GE(files::fileSize(dir_ + "badbad.meta"), 0);
  EXPECT_GE(files::fileSize(dir_ + "badbad.data"), 0);
  EXPECT_GE(files::fileSize(dir_ + "stray.1.tmp"), 0);
  EXPECT_NE(log().find("Cleaned up expired cache items"), std::string::npos);
}

}  // namespace
}  // namespace quarrow::cache
