/*
 * Checks that StartAll starts servers in vector order. It also checks that ShutdownAll runs every
 * Shutdown at the same time under one shared deadline and logs one line for each failed shutdown,
 * built from that server's ShutdownErrorMessage. FakeServer records its start by message, waits at
 * a shared Rendezvous inside Shutdown, and fails only when constructed with fail set. Console log
 * output goes to a temporary file so its lines can be read back after the shutdown.
 */
#include "process/servers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "logger/logger.h"

namespace quarrow::process {
namespace {

// Shutdowns meet at a rendezvous: they only succeed when all of them run at the same time.
struct Rendezvous {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  int expected = 0;
  // Each caller counts itself, wakes the others, then waits up to 20 seconds for all expected
  // callers. If shutdowns ran one after another, the first caller would time out and return false.
  bool Meet() {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= expected; });
  }
};

class FakeServer : public Server {
 public:
  FakeServer(Rendezvous& meet, const char* message, bool fail, std::vector<std::string>& started)
      : meet_(meet), message_(message), fail_(fail), started_(started) {}
  void Start() override { started_.push_back(message_); }
  Result<void> Shutdown(Deadline deadline) override {
    deadline_ = deadline;
    // A missed rendezvous yields a separate failure, which would add a log line and break the
    // single-line expectation below.
    if (!meet_.Meet()) return Fail("not stopped concurrently");
    if (fail_) return Fail("context deadline exceeded", ErrorKind::kTimeout);
    return {};
  }
  std::string_view ShutdownErrorMessage() const override { return message_; }
  // Public so the test can compare it with the deadline passed to ShutdownAll.
  Deadline deadline_{};

 private:
  Rendezvous& meet_;
  const char* message_;
  bool fail_;
  std::vector<std::string>& started_;
};

TEST(Servers, StartInOrderShutDownConcurrentlyUnderOneDeadline) {
  char path[] = "/tmp/quarrow-servers-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  logger::detail::SetConsoleOutput(fd);

  Rendezvous meet;
  meet.expected = 3;
  std::vector<std::string> started;
  std::vector<std::unique_ptr<Server>> servers;
  servers.push_back(
      std::make_unique<FakeServer>(meet, "HTTP/3 server shutdown error", false, started));
  servers.push_back(
      std::make_unique<FakeServer>(meet, "HTTPS server shutdown error", true, started));
  servers.push_back(
      std::make_unique<FakeServer>(meet, "HTTP server shutdown error", false, started));
  StartAll(servers);
  EXPECT_EQ(started,
            (std::vector<std::string>{"HTTP/3 server shutdown error", "HTTPS server shutdown error",
                                      "HTTP server shutdown error"}));

  Deadline deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  ShutdownAll(servers, deadline);
  // Console output is pointed back at stdout before the file descriptor is closed.
  logger::detail::SetConsoleOutput(STDOUT_FILENO);
  ::close(fd);

  for (const auto& s : servers) EXPECT_EQ(static_cast<FakeServer&>(*s).deadline_, deadline);
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ::unlink(path);
  // Only the HTTPS fake fails, so exactly one line is expected: its message followed by error= and
  // the quoted failure text.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("HTTPS server shutdown error error=\"context deadline exceeded\""))
      << lines[0];
}

}  // namespace
}  // namespace quarrow::process
