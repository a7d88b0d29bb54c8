/*
 * Checks the logger's text formatters against fixed inputs. These cover RFC 3339 and console
 * timestamps under several TZ zones, JSON string escaping with repair of bad UTF-8, millisecond
 * durations and floats, and the caller field cut down to base file name, line and bare function
 * name. Time tests switch TZ through WithZone, which calls tzset and InvalidateTimeCache on entry
 * and on exit.
 */
#include "logger/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace quarrow::logger::detail {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2024-03-01T10:04:05 UTC.
constexpr int64_t kStamp = 1709287445;

// Seconds may be negative: At(-1, 500000000) is half a second before the epoch.
TimePoint At(int64_t second, int64_t nanos) {
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(seconds(second) + nanoseconds(nanos)));
}

// Scoped TZ override. The old value is copied into old_ before setenv can replace it, and had_
// separates an unset TZ from a set one, so the destructor either restores the old value or unsets
// TZ.
class WithZone {
 public:
  explicit WithZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
    InvalidateTimeCache();
  }
  ~WithZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    InvalidateTimeCache();
  }

 private:
  bool had_;
  std::string old_;
};

// POSIX TZ offsets have the opposite sign: "CET-1" is one hour east, so 10:04:05Z prints as
// 11:04:05+01:00, and "XST5:30" is west, giving 04:34:05-05:30. Trailing zeros of the fraction are
// dropped: 120000000 ns gives ".12", and 0 gives no fraction at all.
TEST(Rfc3339, FractionDigitsAndZones) {
  struct Case {
    const char* tz;
    int64_t nanos;
    const char* want;
  } cases[] = {
      {"UTC0", 0, "2024-03-01T10:04:05Z"},
      {"UTC0", 500000000, "2024-03-01T10:04:05.5Z"},
      {"UTC0", 123456789, "2024-03-01T10:04:05.123456789Z"},
      {"UTC0", 120000000, "2024-03-01T10:04:05.12Z"},
      {"UTC0", 1, "2024-03-01T10:04:05.000000001Z"},
      {"CET-1", 250000000, "2024-03-01T11:04:05.25+01:00"},
      {"IST-5:30", 0, "2024-03-01T15:34:05+05:30"},
      {"XST5:30", 0, "2024-03-01T04:34:05-05:30"},
  };
  for (const Case& c : cases) {
    WithZone zone(c.tz);
    // Starts non-empty to show that the function appends rather than overwrites.
    std::string out = "x";
    AppendRfc3339(out, At(kStamp, c.nanos));
    EXPECT_EQ(out, std::string("x") + c.want) << c.tz << " " << c.nanos;
  }
}

// 100 ns gives seven digits, ".0000001". At(-1, 500000000) lands on 23:59:59.5 of the previous
// day.
TEST(Rfc3339, SameSecondDifferentNanos) {
  WithZone zone("UTC0");
  std::string a, b;
  AppendRfc3339(a, At(kStamp, 100));
  AppendRfc3339(b, At(kStamp, 0));
  EXPECT_EQ(a, "2024-03-01T10:04:05.0000001Z");
  EXPECT_EQ(b, "2024-03-01T10:04:05Z");
  std::string before;
  AppendRfc3339(before, At(-1, 500000000));
  EXPECT_EQ(before, "1969-12-31T23:59:59.5Z");
}

// Output is "Mon dd HH:MM:SS", with the day padded by a blank. The fraction is dropped, and
// 999999999 ns does not round up to the next second.
TEST(ConsoleTime, DayPaddedWithBlank) {
  WithZone zone("UTC0");
  std::string out;
  AppendConsoleTime(out, At(kStamp, 999999999));
  EXPECT_EQ(out, "Mar  1 10:04:05");
  out.clear();
  AppendConsoleTime(out, At(1733788799, 0));  // 2024-12-09T23:59:59Z
  EXPECT_EQ(out, "Dec  9 23:59:59");
  out.clear();
  AppendConsoleTime(out, At(1733788799 + 86400 * 3, 0));
  EXPECT_EQ(out, "Dec 12 23:59:59");
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"<a&b>", "\"<a&b>\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
      {"cut\xE2\x82", "\"cut\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate is not UTF-8
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Milliseconds with up to six fraction digits and trailing zeros trimmed: 1234567 ns gives
// 1.234567, and -250000 ns gives -0.25. AppendFloat writes NaN as a quoted string.
TEST(Numbers, DurationsInMillisecondsWithFraction) {
  struct Case {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {nanoseconds(1500000), "1.5"},
      {nanoseconds(2000000000), "2000"},
      {nanoseconds(1234567), "1.234567"},
      {nanoseconds(1), "0.000001"},
      {nanoseconds(0), "0"},
      {nanoseconds(-250000), "-0.25"},
      {std::chrono::hours(1), "3600000"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendDurationMs(out, c.in);
    EXPECT_EQ(out, c.want) << c.in.count();
  }
  std::string out;
  AppendFloat(out, 0.1);
  out += ' ';
  AppendFloat(out, 1e22);
  out += ' ';
  AppendFloat(out, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(out, "0.1 1e+22 \"NaN\"");
}

// Keeps only the part of the file after its last '/', then the line, then the function name
// stripped of return type, qualifiers, parameters, template and lambda suffixes, followed by "()".
TEST(Caller, BaseFileLineAndBareFunction) {
  struct Case {
    const char* file;
    const char* function;
    const char* want;
  } cases[] = {
      {"/src/quarrow/src/main.cpp", "int main()", "main.cpp:7:main()"},
      {"main.cpp", "quarrow::Result<void> quarrow::logger::ReopenLogs()",
       "main.cpp:7:ReopenLogs()"},
      {"a/b.cpp", "void quarrow::{anonymous}::ShutDown(const Servers&)", "b.cpp:7:ShutDown()"},
      {"a/b.cpp", "std::vector<std::pair<int, int> > f::g(std::map<int, int>)", "b.cpp:7:g()"},
      {"a/b.cpp", "void X::TestBody()::<lambda(int)>", "b.cpp:7:TestBody()"},
      {"a/b.cpp", "T f::h(T) [with T = int]", "b.cpp:7:h()"},
      {"a/b.cpp", "quarrow::awaitable<void> quarrow::proxy::ReverseProxy(net::http::Request&)",
       "b.cpp:7:ReverseProxy()"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendCaller(out, c.file, 7, c.function);
    EXPECT_EQ(out, c.want) << c.function;
  }
}

}  // namespace
}  // namespace quarrow::logger::detail
