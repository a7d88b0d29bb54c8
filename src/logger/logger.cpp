#include "logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "logger/format.h"
#include "logger/ring.h"

namespace quarrow::logger {

namespace {

using detail::TimePoint;

constexpr size_t kAccessBufferRecords = 1000;
constexpr auto kAccessDrainInterval = std::chrono::milliseconds(10);
// A pooled buffer that grew past this (one huge record) is freed rather than kept per thread.
constexpr size_t kMaxPooledBuffer = 64 * 1024;
constexpr size_t kPooledBuffersPerThread = 4;

std::atomic<detail::ClockFn> g_clock{nullptr};

TimePoint Now() {
  detail::ClockFn clock = g_clock.load(std::memory_order_relaxed);
  return clock ? clock() : std::chrono::system_clock::now();
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
    case Level::kDisabled:
      break;
  }
  return "";
}

// The console's level label, coloured: trace plain, debug blue, info green, warn yellow,
// error and fatal red.
const char* ConsoleLabel(Level level) {
  switch (level) {
    case Level::kTrace:
      return "TRC";
    case Level::kDebug:
      return "\x1b[34mDBG\x1b[0m";
    case Level::kInfo:
      return "\x1b[32mINF\x1b[0m";
    case Level::kWarn:
      return "\x1b[33mWRN\x1b[0m";
    case Level::kError:
      return "\x1b[31mERR\x1b[0m";
    case Level::kFatal:
      return "\x1b[31mFTL\x1b[0m";
    case Level::kDisabled:
      break;
  }
  return "???";
}

// Errors while writing a record are ignored: there is nowhere left to report them.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

Result<int> OpenAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno), ErrorKind::kIo);
  return fd;
}

Result<void> CloseFd(int fd) {
  if (::close(fd) != 0) return Fail(std::string("close: ") + std::strerror(errno), ErrorKind::kIo);
  return {};
}

// Where a logger's records go. Writers hold an output for the duration of one record (see
// OutputSlot), so an output that is replaced is closed only after its last writer has let go.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view record) = 0;
  virtual void Flush() {}
  virtual Result<void> Close() = 0;

  std::atomic<int> writers{0};  // records being written right now
};

// Direct writes: the console and the error log. One write call per record.
class FdOutput final : public Output {
 public:
  FdOutput(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdOutput() override {
    if (owned_ && fd_ >= 0) ::close(fd_);
  }
  void Write(std::string_view record) override { WriteAll(fd_, record); }
  Result<void> Close() override {
    int fd = fd_;
    fd_ = -1;
    if (!owned_ || fd < 0) return {};
    return CloseFd(fd);
  }

 private:
  int fd_;
  bool owned_;
};

// The access log: writers only copy into the ring; a background thread moves the records to the
// file, so a request never waits for the disk.
class RingOutput final : public Output {
 public:
  explicit RingOutput(int fd) : ring_(kAccessBufferRecords), fd_(fd) {
    thread_ = std::thread([this] { run(); });
  }
  ~RingOutput() override { (void)Close(); }

  void Write(std::string_view record) override { ring_.Push(record); }

  void Flush() override {
    std::lock_guard lock(drain_mu_);
    drainLocked();
  }

  Result<void> Close() override {
    {
      std::lock_guard lock(stop_mu_);
      if (stopped_) return {};
      stopped_ = true;
    }
    stop_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(drain_mu_);
    drainLocked();
    int fd = fd_;
    fd_ = -1;
    return CloseFd(fd);
  }

 private:
  void run() {
    for (;;) {
      bool got;
      {
        std::lock_guard lock(drain_mu_);
        got = drainLocked();
      }
      if (got) continue;
      std::unique_lock lock(stop_mu_);
      if (stop_cv_.wait_for(lock, kAccessDrainInterval, [this] { return stopped_; })) return;
    }
  }

  // Returns whether any record was written.
  bool drainLocked() {
    batch_.clear();
    uint64_t dropped = ring_.Drain(batch_);
    if (dropped > 0) {
      char text[64];
      int n = std::snprintf(text, sizeof text, "Access Logger Dropped %llu messages\n",
                            static_cast<unsigned long long>(dropped));
      WriteAll(STDOUT_FILENO, std::string_view(text, static_cast<size_t>(n)));
    }
    if (batch_.empty() || fd_ < 0) return false;
    WriteAll(fd_, batch_);
    return true;
  }

  detail::RecordRing ring_;
  int fd_;
  std::mutex drain_mu_;  // one reader of the ring at a time: the thread or a flush
  std::string batch_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;
  std::thread thread_;
};

// A logger's current output, replaceable while other threads log. A writer takes a hold under
// the lock (a few instructions) and writes outside it; whoever replaces the output waits for the
// holds on the old one to end before closing it, so no record is written to a closed descriptor.
class OutputSlot {
 public:
  class Hold {
   public:
    explicit Hold(Output* output) : output_(output) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      if (output_) output_->writers.fetch_sub(1, std::memory_order_release);
    }
    Output* operator->() const { return output_; }
    explicit operator bool() const { return output_ != nullptr; }

   private:
    Output* output_;
  };

  Hold Acquire() {
    std::lock_guard lock(mu_);
    Output* output = current_.get();
    if (output) output->writers.fetch_add(1, std::memory_order_relaxed);
    return Hold(output);
  }

  std::shared_ptr<Output> Exchange(std::shared_ptr<Output> next) {
    std::lock_guard lock(mu_);
    current_.swap(next);
    return next;
  }

  bool Empty() {
    std::lock_guard lock(mu_);
    return current_ == nullptr;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Output> current_;
};

// Waits until no writer holds `output` any more (it is no longer installed, so none can start),
// then closes it.
Result<void> Retire(std::shared_ptr<Output> output) {
  while (output->writers.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  return output->Close();
}

}  // namespace

struct Logger::Impl {
  Impl(bool json_layout, bool with_caller, Level initial)
      : json(json_layout), caller(with_caller), level(initial) {}
  const bool json;
  const bool caller;
  std::atomic<Level> level;
  OutputSlot out;
};

namespace {

// Never destroyed: threads may log until the process ends.
Logger::Impl& AppImpl() {
  static Logger::Impl* impl = [] {
    auto* i = new Logger::Impl(false, true, Level::kInfo);
    i->out.Exchange(std::make_shared<FdOutput>(STDOUT_FILENO, false));
    return i;
  }();
  return *impl;
}
Logger::Impl& AccessImpl() {
  static Logger::Impl* impl = new Logger::Impl(true, false, Level::kDisabled);
  return *impl;
}
Logger::Impl& ErrorImpl() {
  static Logger::Impl* impl = new Logger::Impl(true, true, Level::kDisabled);
  return *impl;
}

std::vector<std::string>& BufferPool() {
  thread_local std::vector<std::string> pool;
  return pool;
}

std::string AcquireBuffer() {
  auto& pool = BufferPool();
  if (pool.empty()) {
    std::string buffer;
    buffer.reserve(512);
    return buffer;
  }
  std::string buffer = std::move(pool.back());
  pool.pop_back();
  buffer.clear();
  return buffer;
}

void ReleaseBuffer(std::string&& buffer) {
  if (buffer.capacity() > kMaxPooledBuffer) return;
  auto& pool = BufferPool();
  if (pool.size() < kPooledBuffersPerThread) pool.push_back(std::move(buffer));
}

void WriteRecord(Logger::Impl& impl, std::string_view record) {
  OutputSlot::Hold out = impl.out.Acquire();
  if (out) out->Write(record);
}

// Console values are bare unless they would be ambiguous on the line.
bool NeedsQuoting(std::string_view value) {
  if (value.empty()) return true;
  for (unsigned char c : value) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

bool Logger::Enabled(Level level) const {
  Level min = impl_->level.load(std::memory_order_relaxed);
  return min != Level::kDisabled && level >= min;
}

Event::Event(Logger* logger, Level level, std::source_location where)
    : logger_(logger), level_(level), where_(where) {
  if (!logger_) return;
  fields_ = AcquireBuffer();
  if (isJson()) {
    fields_.append("{\"level\":\"");
    fields_.append(LevelName(level_));
    fields_.push_back('"');
  }
}

Event::Event(Event&& o) noexcept
    : logger_(o.logger_), level_(o.level_), where_(o.where_), fields_(std::move(o.fields_)) {
  o.logger_ = nullptr;
}

Event::~Event() {
  if (logger_) ReleaseBuffer(std::move(fields_));
}

bool Event::isJson() const { return logger_->impl_->json; }

void Event::addKey(std::string_view key) {
  if (isJson()) {
    fields_.push_back(',');
    detail::AppendJsonString(fields_, key);
    fields_.push_back(':');
  } else {
    fields_.push_back(' ');
    fields_.append(key);
    fields_.push_back('=');
  }
}

Event& Event::Str(std::string_view key, std::string_view value) {
  if (!logger_) return *this;
  addKey(key);
  if (isJson() || NeedsQuoting(value)) {
    detail::AppendJsonString(fields_, value);
  } else {
    fields_.append(value);
  }
  return *this;
}

Event& Event::Int(std::string_view key, int64_t value) {
  if (!logger_) return *this;
  addKey(key);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  fields_.append(buf, r.ptr);
  return *this;
}

Event& Event::Uint(std::string_view key, uint64_t value) {
  if (!logger_) return *this;
  addKey(key);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  fields_.append(buf, r.ptr);
  return *this;
}

Event& Event::Float(std::string_view key, double value) {
  if (!logger_) return *this;
  addKey(key);
  detail::AppendFloat(fields_, value);
  return *this;
}

Event& Event::Bool(std::string_view key, bool value) {
  if (!logger_) return *this;
  addKey(key);
  fields_.append(value ? "true" : "false");
  return *this;
}

Event& Event::Dur(std::string_view key, std::chrono::nanoseconds value) {
  if (!logger_) return *this;
  addKey(key);
  detail::AppendDurationMs(fields_, value);
  return *this;
}

Event& Event::Err(const quarrow::Error& error) {
  if (!logger_) return *this;
  return Str("error", error.Text());
}

Event& Event::Err(std::string_view text) { return Str("error", text); }

Event& Event::Strs(std::string_view key, const std::vector<std::string>& values) {
  if (!logger_) return *this;
  addKey(key);
  fields_.push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) fields_.push_back(',');
    detail::AppendJsonString(fields_, values[i]);
  }
  fields_.push_back(']');
  return *this;
}

void Event::Msg(std::string_view message) {
  if (!logger_) return;
  Logger::Impl& impl = *logger_->impl_;
  TimePoint now = Now();
  thread_local std::string scratch;
  if (impl.json) {
    fields_.append(",\"time\":\"");
    detail::AppendRfc3339(fields_, now);
    fields_.push_back('"');
    if (impl.caller) {
      fields_.append(",\"caller\":");
      scratch.clear();
      detail::AppendCaller(scratch, where_.file_name(), where_.line(), where_.function_name());
      detail::AppendJsonString(fields_, scratch);
    }
    if (!message.empty()) {
      fields_.append(",\"message\":");
      detail::AppendJsonString(fields_, message);
    }
    fields_.append("}\n");
    WriteRecord(impl, fields_);
  } else {
    scratch.clear();
    detail::AppendConsoleTime(scratch, now);
    scratch.push_back(' ');
    scratch.append(ConsoleLabel(level_));
    if (impl.caller) {
      scratch.push_back(' ');
      detail::AppendCaller(scratch, where_.file_name(), where_.line(), where_.function_name());
    }
    if (!message.empty()) {
      scratch.push_back(' ');
      scratch.append(message);
    }
    scratch.append(fields_);
    scratch.push_back('\n');
    WriteRecord(impl, scratch);
  }
  bool fatal = level_ == Level::kFatal;
  ReleaseBuffer(std::move(fields_));
  logger_ = nullptr;
  if (fatal) Exit(1);
}

Logger& App() {
  static Logger* logger = new Logger(&AppImpl());
  return *logger;
}
Logger& Access() {
  static Logger* logger = new Logger(&AccessImpl());
  return *logger;
}
Logger& ErrorLog() {
  static Logger* logger = new Logger(&ErrorImpl());
  return *logger;
}

void InitLogger(bool debug) {
  AppImpl().level.store(debug ? Level::kTrace : Level::kInfo, std::memory_order_relaxed);
}

namespace {

// One of the two log files: its logger, how records reach the file, and the path last given.
struct FileLog {
  const char* name;  // in error texts: "access", "error"
  Logger::Impl& impl;
  bool buffered;
  std::string path;
};

std::mutex& FileLogsMutex() {
  static std::mutex mu;
  return mu;
}
FileLog& AccessFile() {
  static FileLog log{"access", AccessImpl(), true, {}};
  return log;
}
FileLog& ErrorFile() {
  static FileLog log{"error", ErrorImpl(), false, {}};
  return log;
}

Result<std::shared_ptr<Output>> OpenOutput(const FileLog& log) {
  auto fd = OpenAppend(log.path);
  if (!fd) return tl::unexpected(fd.error());
  if (log.buffered) return std::shared_ptr<Output>(std::make_shared<RingOutput>(*fd));
  return std::shared_ptr<Output>(std::make_shared<FdOutput>(*fd, true));
}

// Installs `output` and closes the one it replaces once no writer holds it any more.
Result<void> Install(FileLog& log, std::shared_ptr<Output> output) {
  bool enabled = output != nullptr;
  if (!enabled) log.impl.level.store(Level::kDisabled, std::memory_order_relaxed);
  std::shared_ptr<Output> old = log.impl.out.Exchange(std::move(output));
  if (enabled) log.impl.level.store(Level::kTrace, std::memory_order_relaxed);
  if (!old) return {};
  return Retire(std::move(old));
}

Result<void> InitFileLog(FileLog& log, std::string_view path) {
  std::lock_guard lock(FileLogsMutex());
  log.path.assign(path);
  if (log.path.empty()) {
    (void)Install(log, nullptr);
    return {};
  }
  auto output = OpenOutput(log);
  if (!output) return tl::unexpected(output.error());
  (void)Install(log, std::move(*output));
  return {};
}

// Reopens one file at its remembered path; appends the failures to `errors`.
void ReopenFileLog(FileLog& log, std::string& errors) {
  auto add = [&](const char* what, const Error& error) {
    if (!errors.empty()) errors.append("; ");
    errors.append(what).append(" ").append(log.name).append(" log: ").append(error.Text());
  };
  if (log.path.empty() || log.impl.out.Empty()) return;
  auto output = OpenOutput(log);
  if (!output) {
    add("failed to reopen", output.error());
    return;
  }
  if (auto closed = Install(log, std::move(*output)); !closed)
    add("failed to close", closed.error());
}

}  // namespace

Result<void> InitAccessLogger(std::string_view path) { return InitFileLog(AccessFile(), path); }
Result<void> InitErrorLogger(std::string_view path) { return InitFileLog(ErrorFile(), path); }

Result<void> ReopenLogs() {
  std::lock_guard lock(FileLogsMutex());
  std::string errors;
  ReopenFileLog(AccessFile(), errors);
  ReopenFileLog(ErrorFile(), errors);
  if (errors.empty()) return {};
  return Fail("errors reopening logs: " + errors);
}

void FlushLogs() {
  OutputSlot::Hold out = AccessImpl().out.Acquire();
  if (out) out->Flush();
}

void Exit(int status) {
  FlushLogs();
  std::fflush(nullptr);
  std::_Exit(status);
}

namespace detail {
void SetClock(ClockFn clock) {
  g_clock.store(clock, std::memory_order_relaxed);
  InvalidateTimeCache();
}
void SetConsoleOutput(int fd) {
  (void)Retire(AppImpl().out.Exchange(std::make_shared<FdOutput>(fd, false)));
}
}  // namespace detail

}  // namespace quarrow::logger
