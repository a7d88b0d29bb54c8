// The exact lines each log writes for a record.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>

#include "log_files.h"

namespace quarrow::logger {
namespace {

using namespace std::chrono_literals;
using testing::kFixedConsoleTime;
using testing::kFixedTime;
using testing::ReadLines;

// Uses the LogFiles fixture: a temporary directory, the fixed clock, the CET-1 zone, and the
// loggers reset in TearDown.
class Records : public testing::LogFiles {};

// __LINE__ sits on the same source line as the lambda, so it matches the line the error and
// console logs write in the caller field.
struct Case {
  int line;  // of the logging call, for the caller field
  std::function<void()> emit;
  std::string want;  // "$T" stands for the time, "$L" for the line
};

// Each loop searches again from the start after every replacement, so every "$T" and "$L" is
// replaced.
std::string Expand(std::string text, const char* time, int line) {
  for (size_t p; (p = text.find("$T")) != std::string::npos;) text.replace(p, 2, time);
  for (size_t p; (p = text.find("$L")) != std::string::npos;)
    text.replace(p, 2, std::to_string(line));
  return text;
}

// clang-format off
TEST_F(Records, AccessLog) {
  ASSERT_TRUE(InitAccessLogger(Path("access.log")).has_value());
  std::vector<Case> cases = {
      {__LINE__, [] { Access().Info().Str("method", "GET").Int("status", 200).Uint("bytes", 512).Bool("cached", true).Dur("requestDuration", 1500us).Send(); },
       R"j({"level":"info","method":"GET","status":200,"bytes":512,"cached":true,"requestDuration":1.5,"time":"$T"})j"},
      {__LINE__, [] { Access().Info().Int("status", -1).Float("ratio", 0.25).Strs("ips", {"192.0.2.1", "2001:db8::/56"}).Send(); },
       R"j({"level":"info","status":-1,"ratio":0.25,"ips":["192.0.2.1","2001:db8::/56"],"time":"$T"})j"},
      {__LINE__, [] { Access().Info().Str("path", "/a\"b\\c\n").Str("userAgent", "").Send(); },
       R"j({"level":"info","path":"/a\"b\\c\n","userAgent":"","time":"$T"})j"},
      {__LINE__, [] { Access().Trace().Dur("requestDuration", 2s).Msg("with a message"); },
       R"j({"level":"trace","requestDuration":2000,"time":"$T","message":"with a message"})j"},
      {__LINE__, [] { Access().Info().Send(); },
       R"j({"level":"info","time":"$T"})j"},
  };
  for (const Case& c : cases) c.emit();
  // FlushLogs runs before the file is read back.
  FlushLogs();
  auto lines = ReadLines(Path("access.log"));
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], Expand(cases[i].want, kFixedTime, 0));
}

TEST_F(Records, ErrorLog) {
  // Error records add the caller after the time. An Error with a cause prints as its message and
  // the cause's message joined by ": ".
  ASSERT_TRUE(InitErrorLogger(Path("error.log")).has_value());
  std::vector<Case> cases = {
      {__LINE__, [] { ErrorLog().Warn().Str("zone", "example").Str("clientIP", "192.0.2.1").Msg("Rate limit exceeded"); },
       R"j({"level":"warn","zone":"example","clientIP":"192.0.2.1","time":"$T","caller":"records_test.cpp:$L:TestBody()","message":"Rate limit exceeded"})j"},
      {__LINE__, [] { ErrorLog().Error().Str("upstream", "https://origin:443").Err(Error("request failed", Error("dial: refused"))).Str("errorType", "dial").Msg("Upstream request failed"); },
       R"j({"level":"error","upstream":"https://origin:443","error":"request failed: dial: refused","errorType":"dial","time":"$T","caller":"records_test.cpp:$L:TestBody()","message":"Upstream request failed"})j"},
      {__LINE__, [] { ErrorLog().Info().Err("plain text").Send(); },
       R"j({"level":"info","error":"plain text","time":"$T","caller":"records_test.cpp:$L:TestBody()"})j"},
  };
  for (const Case& c : cases) c.emit();
  auto lines = ReadLines(Path("error.log"));
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], Expand(cases[i].want, kFixedTime, cases[i].line));
}

// Console lines go to a file descriptor in the temporary directory. Each line has the form: time,
// level tag, caller, message, then key=value fields. INF, DBG, WRN and ERR are colored, TRC is
// not. Values that are empty or contain '=' are quoted, and so is the error text.
TEST_F(Records, ApplicationConsole) {
  int fd = ::open(Path("console").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  detail::SetConsoleOutput(fd);
  InitLogger(true);
  std::vector<Case> cases = {
      {__LINE__, [] { App().Info().Str("addr", ":8443").Msg("Starting HTTPS server"); },
       "$T \x1b[32mINF\x1b[0m records_test.cpp:$L:TestBody() Starting HTTPS server addr=:8443"},
      {__LINE__, [] { App().Debug().Str("configPath", "/etc/quarrow/").Msg("Loading config..."); },
       "$T \x1b[34mDBG\x1b[0m records_test.cpp:$L:TestBody() Loading config... configPath=/etc/quarrow/"},
      {__LINE__, [] { App().Trace().Int("count", 3).Bool("ok", false).Msg("tick"); },
       "$T TRC records_test.cpp:$L:TestBody() tick count=3 ok=false"},
      {__LINE__, [] { App().Warn().Err("no such file").Uint("bytes", 7).Dur("took", 250us).Msg("Failed"); },
       "$T \x1b[33mWRN\x1b[0m records_test.cpp:$L:TestBody() Failed error=\"no such file\" bytes=7 took=0.25"},
      {__LINE__, [] { App().Error().Str("empty", "").Str("eq", "a=b").Send(); },
       "$T \x1b[31mERR\x1b[0m records_test.cpp:$L:TestBody() empty=\"\" eq=\"a=b\""},
  };
  for (const Case& c : cases) c.emit();
  // Below the level: not written.
  InitLogger(false);
  App().Debug().Msg("hidden");
  App().Trace().Msg("hidden");
  App().Info().Msg("shown");
  ::close(fd);
  auto lines = ReadLines(Path("console"));
  ASSERT_EQ(lines.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], Expand(cases[i].want, kFixedConsoleTime, cases[i].line));
  // The last line's caller line is not fixed, so only the surrounding text is checked.
  EXPECT_NE(lines.back().find("INF\x1b[0m records_test.cpp"), std::string::npos);
  EXPECT_TRUE(lines.back().ends_with(" shown"));
}
// clang-format on

TEST_F(Records, DisabledLoggersWriteNothing) {
  // Before InitAccessLogger, the access and error loggers are disabled even at kFatal. Passing an
  // empty path disables the access logger again, so the second record is lost and the file keeps
  // one line.
  EXPECT_FALSE(Access().Enabled(Level::kFatal));
  EXPECT_FALSE(ErrorLog().Enabled(Level::kFatal));
  EXPECT_FALSE(Access().Info().Str("k", "v").enabled());
  ASSERT_TRUE(InitAccessLogger(Path("access.log")).has_value());
  EXPECT_TRUE(Access().Enabled(Level::kTrace));
  Access().Info().Str("k", "1").Send();
  ASSERT_TRUE(InitAccessLogger("").has_value());
  EXPECT_FALSE(Access().Enabled(Level::kTrace));
  Access().Info().Str("k", "2").Send();
  EXPECT_EQ(ReadLines(Path("access.log")).size(), 1u);
}

// The outer record is started and "a" is added before inner() runs as an argument, so the inner
// record is built and written while the outer one is still open. The outer record must still come
// out whole, on its own line after the inner one.
TEST_F(Records, NestedRecordsOnOneThread) {
  ASSERT_TRUE(InitErrorLogger(Path("error.log")).has_value());
  auto inner = [] {
    ErrorLog().Info().Str("k", "inner").Send();
    return std::string("value");
  };
  ErrorLog().Info().Str("a", "1").Str("b", inner()).Send();
  auto lines = ReadLines(Path("error.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(R"({"level":"info","k":"inner",)")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(R"({"level":"info","a":"1","b":"value",)")) << lines[1];
}

// EXPECT_EXIT runs the record in a child process, which must exit with status 1 after writing. The
// parent then reads the child's line from the shared file.
TEST_F(Records, FatalEndsTheProcessWithStatusOne) {
  int fd = ::open(Path("console").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  detail::SetConsoleOutput(fd);
  EXPECT_EXIT(App().Fatal().Str("k", "v").Msg("Error reading config file"),
              ::testing::ExitedWithCode(1), "");
  ::close(fd);
  auto lines = ReadLines(Path("console"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\x1b[31mFTL\x1b[0m"), std::string::npos);
  EXPECT_TRUE(lines[0].ends_with("Error reading config file k=v")) << lines[0];
}

}  // namespace
}  // namespace quarrow::logger
