// Opening, rotating and reopening the log files, and the access log's buffer under load.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "log_files.h"

namespace quarrow::logger {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::ReadLines;

// Path names files inside the fixture's directory, dir_, and the concurrency test below reads
// every file it finds there.
class Reopen : public testing::LogFiles {};

TEST_F(Reopen, RotatedFilesAreRecreatedAtTheirPaths) {
  ASSERT_TRUE(InitAccessLogger(Path("access.log")).has_value());
  ASSERT_TRUE(InitErrorLogger(Path("error.log")).has_value());
  Access().Info().Str("n", "before").Send();
  ErrorLog().Info().Str("n", "before").Send();
  FlushLogs();
  // Renaming an open file leaves the loggers' descriptors pointing at it, so the .1 files keep the
  // "before" records and only ReopenLogs makes later writes reach the original paths.
  fs::rename(Path("access.log"), Path("access.log.1"));
  fs::rename(Path("error.log"), Path("error.log.1"));

  auto reopened = ReopenLogs();
  ASSERT_TRUE(reopened.has_value()) << reopened.error().Text();
  EXPECT_TRUE(fs::exists(Path("access.log")));
  EXPECT_TRUE(fs::exists(Path("error.log")));
  // Masking with perms::all drops any special bits, so the recreated file must be exactly owner
  // read-write plus group and others read, that is 0644.
  EXPECT_EQ(fs::status(Path("access.log")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  Access().Info().Str("n", "after").Send();
  ErrorLog().Info().Str("n", "after").Send();
  FlushLogs();
  // Each log must split cleanly: one "before" line in the rotated file and one "after" line in the
  // new one.
  for (const char* name : {"access.log", "error.log"}) {
    auto old_lines = ReadLines(Path(std::string(name) + ".1"));
    auto new_lines = ReadLines(Path(name));
    ASSERT_EQ(old_lines.size(), 1u) << name;
    ASSERT_EQ(new_lines.size(), 1u) << name;
    EXPECT_NE(old_lines[0].find("\"n\":\"before\""), std::string::npos);
    EXPECT_NE(new_lines[0].find("\"n\":\"after\""), std::string::npos);
  }
}

TEST_F(Reopen, RecordsBufferedBeforeRotationGoToTheOldFile) {
  ASSERT_TRUE(InitAccessLogger(Path("access.log")).has_value());
  // No FlushLogs comes before the rename, so these 100 records may still be buffered when it
  // happens; the checks below require reopening to send all of them to the renamed file, with none
  // dropped and none in the new file.
  for (int i = 0; i < 100; ++i) Access().Info().Int("i", i).Send();
  fs::rename(Path("access.log"), Path("access.log.1"));
  ASSERT_TRUE(ReopenLogs().has_value());
  FlushLogs();
  EXPECT_EQ(ReadLines(Path("access.log.1")).size(), 100u);
  EXPECT_EQ(ReadLines(Path("access.log")).size(), 0u);
}

TEST_F(Reopen, FailedReopenKeepsWritingToTheOldFile) {
  fs::create_directory(Path("logs"));
  ASSERT_TRUE(InitAccessLogger(Path("logs/access.log")).has_value());
  ASSERT_TRUE(InitErrorLogger(Path("logs/error.log")).has_value());
  fs::rename(Path("logs"), Path("moved"));  // the configured directory is gone

  // Both loggers fail, and the expected text joins the two failures with "; ", so a failed access
  // log does not stop the error log from being tried.
  auto reopened = ReopenLogs();
  ASSERT_FALSE(reopened.has_value());
  EXPECT_EQ(reopened.error().Text(),
            "errors reopening logs: failed to reopen access log: open " + Path("logs/access.log") +
                ": No such file or directory; failed to reopen error log: open " +
                Path("logs/error.log") + ": No such file or directory");
  // The failed reopen left the old descriptors open, and they follow the directory to its new
  // name, so these records appear under moved/.
  Access().Info().Str("n", "kept").Send();
  ErrorLog().Info().Str("n", "kept").Send();
  FlushLogs();
  EXPECT_EQ(ReadLines(Path("moved/access.log")).size(), 1u);
  EXPECT_EQ(ReadLines(Path("moved/error.log")).size(), 1u);

  // Once the directory is back, the next reopen succeeds.
  fs::create_directory(Path("logs"));
  ASSERT_TRUE(ReopenLogs().has_value());
  // There is no FlushLogs here: the error log record is expected in the file as soon as it is
  // sent, as in the next test too.
  ErrorLog().Info().Str("n", "new").Send();
  EXPECT_EQ(ReadLines(Path("logs/error.log")).size(), 1u);
}

TEST_F(Reopen, InitFailureLeavesThePreviousLogger) {
  ASSERT_TRUE(InitErrorLogger(Path("error.log")).has_value());
  // The directory does not exist, so the open fails with the errno text, and the earlier logger
  // must stay installed and keep writing to error.log.
  auto failed = InitErrorLogger(Path("missing/error.log"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(),
            "open " + Path("missing/error.log") + ": No such file or directory");
  ErrorLog().Info().Send();
  EXPECT_EQ(ReadLines(Path("error.log")).size(), 1u);
}

TEST_F(Reopen, EmptyPathsAreSkipped) {
  // An empty path turns the access logger off: it reports even kTrace as disabled, ReopenLogs
  // succeeds without touching it, and no access.log is created.
  ASSERT_TRUE(InitAccessLogger("").has_value());
  ASSERT_TRUE(InitErrorLogger(Path("error.log")).has_value());
  ASSERT_TRUE(ReopenLogs().has_value());
  EXPECT_FALSE(Access().Enabled(Level::kTrace));
  EXPECT_FALSE(fs::exists(Path("access.log")));
}

// Records written on other threads while the files are rotated again and again: none is torn, and
// every error record lands whole in one of the files.
TEST_F(Reopen, ConcurrentWritersDuringReopen) {
  ASSERT_TRUE(InitAccessLogger(Path("access.log")).has_value());
  ASSERT_TRUE(InitErrorLogger(Path("error.log")).has_value());
  // Four writers loop until stop while the main thread rotates both files 30 times, about 2 ms
  // apart, leaving 31 generations of each file in dir_.
  constexpr int kWriters = 4;
  constexpr int kRotations = 30;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> written{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Each pass writes one error record and one access record and then bumps written, and stop
      // is checked only between whole passes, so written ends equal to the error records sent.
      while (!stop.load()) {
        ErrorLog()
            .Error()
            .Int("writer", w)
            .Str("path", "/some/path")
            .Msg("Upstream request failed");
        Access().Info().Int("writer", w).Str("method", "GET").Send();
        written.fetch_add(1);
      }
    });
  }
  for (int r = 0; r < kRotations; ++r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    fs::rename(Path("error.log"), Path("error.log." + std::to_string(r)));
    fs::rename(Path("access.log"), Path("access.log." + std::to_string(r)));
    auto reopened = ReopenLogs();
    ASSERT_TRUE(reopened.has_value()) << reopened.error().Text();
  }
  stop = true;
  for (auto& t : writers) t.join();
  FlushLogs();

  int64_t error_lines = 0;
  // Every line in every file must start with { and end with }. Only error.log files are counted,
  // because the access log may drop records under load, as the burst test below shows, while the
  // error log must keep them all.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    std::string name = entry.path().filename().string();
    for (const std::string& line : ReadLines(entry.path().string())) {
      EXPECT_EQ(line.front(), '{') << name;
      EXPECT_EQ(line.back(), '}') << name;
      if (name.starts_with("error.log")) ++error_lines;
    }
  }
  EXPECT_EQ(error_lines, written.load());
}

// Redirects the process's standard output descriptor to a file for the object's lifetime and
// restores the saved descriptor on destruction; stdout is flushed before each switch so text
// buffered by stdio goes to the stream it was written for.
class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string& path) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutCapture() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// A burst larger than the buffer: what is not in the file was reported as dropped on standard
// output.
TEST_F(Reopen, AccessBurstDropsAreReported) {
  ASSERT_TRUE(InitAccessLogger(Path("access.log")).has_value());
  constexpr int kRecords = 5000;
  {
    // The capture's scope ends before the file is read, so stdout has been flushed and restored
    // and every drop report is in the file.
    StdoutCapture capture(Path("stdout"));
    for (int i = 0; i < kRecords; ++i) Access().Info().Int("i", i).Send();
    FlushLogs();
  }
  int64_t dropped = 0;
  std::string out = ReadFile(Path("stdout"));
  const std::string prefix = "Access Logger Dropped ";
  // Reports can appear more than once, so every "Access Logger Dropped N messages" is summed;
  // compare checks that the 10 characters after the number are exactly " messages\n".
  for (size_t p = 0; (p = out.find(prefix, p)) != std::string::npos; ++p) {
    dropped += std::strtoll(out.c_str() + p + prefix.size(), nullptr, 10);
    EXPECT_EQ(out.compare(out.find(' ', p + prefix.size()), 10, " messages\n"), 0);
  }
  auto lines = ReadLines(Path("access.log"));
  // Every record is either in the file or counted in a report: if the file held 4800 lines, the
  // reports must total 200.
  EXPECT_EQ(static_cast<int64_t>(lines.size()) + dropped, kRecords);
  EXPECT_LE(lines.size(), static_cast<size_t>(kRecords));
  // The newest record always survives.
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("\"i\":4999"), std::string::npos);
}

}  // namespace
}  // namespace quarrow::logger
