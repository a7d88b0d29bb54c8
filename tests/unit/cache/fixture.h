// A cache over a fresh temporary directory, with the application log captured.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/cache.h"
#include "cache/io_pool.h"
#include "cache/key.h"
#include "logger/logger.h"

namespace quarrow::cache::testing {

inline std::string makeTempDir() {
  char path[] = "/tmp/quarrow-cache-XXXXXX";
  return std::string(::mkdtemp(path)) + "/";
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Returns once everything handed to the I/O pool before the call has finished (a background purge,
// a spool removal): one barrier per pool thread, each holding its thread until all have started.
// A thread takes a barrier only after the task it was running, and the queue is first in, first
// out, so nothing posted earlier is still running then.
inline void drainIoPool() {
  // Shared: a barrier may still be leaving its wait after this function has returned.
  auto all_started = std::make_shared<std::latch>(kIoPoolThreads);
  auto released = std::make_shared<std::latch>(1);
  for (int i = 0; i < kIoPoolThreads; ++i) {
    asio::post(IoPool(), [all_started, released] {
      all_started->count_down();
      released->wait();
    });
  }
  all_started->wait();
  released->count_down();
}

inline std::string body(size_t n, char fill = 'x') { return std::string(n, fill); }

inline CacheItem item(std::string body, Time expires = Clock::now() + std::chrono::hours(1)) {
  CacheItem it;
  it.Body = std::move(body);
  it.Header = {{"Content-Type", {"text/plain"}}};
  it.StatusCode = 200;
  it.ExpiresAt = expires;
  it.ETag = "\"v1\"";
  it.LastChecked = Clock::now();
  return it;
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::InitLogger(true);
    log_path_ = dir_.substr(0, dir_.size() - 1) + ".log";
    log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    logger::detail::SetConsoleOutput(log_fd_);
  }
  void TearDown() override {
    // A test's background file work must not outlive the cache and directory it works on.
    drainIoPool();
    logger::detail::SetConsoleOutput(STDOUT_FILENO);
    ::close(log_fd_);
    ::unlink(log_path_.c_str());
    std::filesystem::remove_all(dir_);
  }

  // What the application log holds so far.
  std::string log() const { return readText(log_path_); }

  // A fresh cache over the same directory, as after a restart.
  std::unique_ptr<Cache> restart() {
    auto c = std::make_unique<Cache>(dir_);
    c->importFromDisk();
    return c;
  }

  std::string dir_ = makeTempDir();
  Cache cache_{dir_};
  std::string log_path_;
  int log_fd_ = -1;
};

}  // namespace quarrow::cache::testing
