// A temporary directory for log files, a fixed clock and a fixed time zone, and the loggers put
// back to their initial state afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logger/format.h"
#include "logger/logger.h"

namespace quarrow::logger::testing {

// 2024-03-01T10:04:05.12 UTC; 11:04:05.12+01:00 in the zone the tests use.
inline std::chrono::system_clock::time_point FixedClock() {
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(1709287445) + milliseconds(120)));
}
inline constexpr const char* kFixedTime = "2024-03-01T11:04:05.12+01:00";
inline constexpr const char* kFixedConsoleTime = "Mar  1 11:04:05";

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quarrow-logs-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("TZ", "CET-1", 1);
    tzset();
    detail::SetClock(&FixedClock);
  }
  void TearDown() override {
    EXPECT_TRUE(InitAccessLogger("").has_value());
    EXPECT_TRUE(InitErrorLogger("").has_value());
    detail::SetConsoleOutput(STDOUT_FILENO);
    detail::SetClock(nullptr);
    InitLogger(false);
    unsetenv("TZ");
    tzset();
    std::filesystem::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

}  // namespace quarrow::logger::testing
