// The three logs: the application log (console format on standard output), the access log (JSON
// lines through a non-blocking buffer) and the error log (JSON lines, written directly).
//
//   logger::App().Info().Str("zone", name).Msg("Zone added via API");
//   logger::Access().Info().Str("method", m).Int("status", 200).Send();
//
// A record is built in a reusable per-thread buffer and written with one call; a record below the
// logger's level costs a branch.
#pragma once

#include <chrono>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quarrow::logger {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kDisabled };

class Logger;

// One record under construction. Fields appear in the order they are added.
class Event {
 public:
  Event(Event&&) noexcept;
  Event& operator=(Event&&) = delete;
  ~Event();

  Event& Str(std::string_view key, std::string_view value);
  Event& Int(std::string_view key, int64_t value);
  Event& Uint(std::string_view key, uint64_t value);
  Event& Float(std::string_view key, double value);
  Event& Bool(std::string_view key, bool value);
  // Written as milliseconds with a fraction.
  Event& Dur(std::string_view key, std::chrono::nanoseconds value);
  // Field "error" with the error's text.
  Event& Err(const Error& error);
  Event& Err(std::string_view text);
  Event& Strs(std::string_view key, const std::vector<std::string>& values);

  // Writes the record with a message; a fatal record then ends the process with status 1.
  void Msg(std::string_view message);
  // Writes the record without a message.
  void Send() { Msg({}); }

  bool enabled() const { return logger_ != nullptr; }

 private:
  friend class Logger;
  Event(Logger* logger, Level level, std::source_location where);
  bool isJson() const;
  void addKey(std::string_view key);
  Logger* logger_;  // null when the record is filtered out
  Level level_;
  std::source_location where_;
  // The record so far: for JSON loggers it starts with the level, for the console only fields.
  // Taken from and returned to a per-thread pool so that its capacity is reused.
  std::string fields_;
};

// A logger's output format and destination are internal (logger.cpp); callers only build records.
class Logger {
 public:
  struct Impl;
  explicit Logger(Impl* impl) : impl_(impl) {}

  Event Trace(std::source_location where = std::source_location::current()) {
    return make(Level::kTrace, where);
  }
  Event Debug(std::source_location where = std::source_location::current()) {
    return make(Level::kDebug, where);
  }
  Event Info(std::source_location where = std::source_location::current()) {
    return make(Level::kInfo, where);
  }
  Event Warn(std::source_location where = std::source_location::current()) {
    return make(Level::kWarn, where);
  }
  Event Error(std::source_location where = std::source_location::current()) {
    return make(Level::kError, where);
  }
  Event Fatal(std::source_location where = std::source_location::current()) {
    return make(Level::kFatal, where);
  }
  bool Enabled(Level level) const;

 private:
  friend class Event;
  Event make(Level level, std::source_location where) {
    return Event(Enabled(level) ? this : nullptr, level, where);
  }
  Impl* impl_;
};

Logger& App();
Logger& Access();
Logger& ErrorLog();

// Builds the application logger: level trace when debug, else info. Never fails.
void InitLogger(bool debug);
// Opens (appending, mode 0644) or, for an empty path, disables the access / error log.
Result<void> InitAccessLogger(std::string_view path);
Result<void> InitErrorLogger(std::string_view path);
// Reopens both log files at their remembered paths (after external rotation). The new file is
// opened before the old one is closed: a failed reopen keeps writing to the old file.
Result<void> ReopenLogs();

// Writes out what the access log's buffer still holds. Called before the process ends.
void FlushLogs();
// Flushes the logs and ends the process with `status`, without running static destructors while
// other threads may still be logging.
[[noreturn]] void Exit(int status);

namespace detail {
// Seams for tests: the clock records are stamped with (nullptr: the system clock), and the
// descriptor the application log writes to (standard output by default).
using ClockFn = std::chrono::system_clock::time_point (*)();
void SetClock(ClockFn clock);
void SetConsoleOutput(int fd);
}  // namespace detail

}  // namespace quarrow::logger
