// Pieces of a log record's text, shared by the JSON and console layouts. Each appends to a caller's
// buffer so that a record is formatted in one pass without temporary strings.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarrow::logger::detail {

using TimePoint = std::chrono::system_clock::time_point;

// A JSON string literal: quotes, escapes for '"', '\\' and control characters, and U+FFFD in place
// of bytes that are not valid UTF-8.
void AppendJsonString(std::string& out, std::string_view text);

// Local time in RFC 3339 form with up to nine fraction digits, trailing zeros removed ("Z" for a
// zero offset): 2024-03-01T10:04:05.5+01:00.
void AppendRfc3339(std::string& out, TimePoint t);

// The two time forms above cache the calendar part of the current second per thread; changing the
// time zone (TZ and tzset, as tests do) must be followed by this.
void InvalidateTimeCache();

// Local time as "Jan _2 15:04:05" (day padded with a blank).
void AppendConsoleTime(std::string& out, TimePoint t);

// Shortest decimal text that reads back as the same double, in plain notation; NaN and the
// infinities become JSON strings so that a record stays valid JSON.
void AppendFloat(std::string& out, double value);

// A duration as milliseconds with a fraction: 1500us -> 1.5.
void AppendDurationMs(std::string& out, std::chrono::nanoseconds value);

// "file.cpp:42:Function()": the base name of the file, the line and the bare function name.
void AppendCaller(std::string& out, std::string_view file, uint32_t line,
                  std::string_view function);

// The bare name of a function from its compiler signature: "quarrow::Result<void>
// quarrow::logger::ReopenLogs()" -> "ReopenLogs".
std::string_view BareFunctionName(std::string_view signature);

}  // namespace quarrow::logger::detail
