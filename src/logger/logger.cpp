// Provisional logger: correct levels and fields, simple formatting. The exact record layouts,
// the access log's ring buffer and reopening are completed with the logging work.
#include "logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace quarrow::logger {

struct Logger::Impl {
  std::atomic<Level> level{Level::kInfo};
  std::atomic<int> fd{-1};
  bool json = false;
};

namespace {
Logger::Impl app_impl{Level::kInfo, 1, false};
Logger::Impl access_impl{Level::kDisabled, -1, true};
Logger::Impl error_impl{Level::kDisabled, -1, true};
Logger app_logger(&app_impl);
Logger access_logger(&access_impl);
Logger error_logger(&error_impl);

const char* LevelName(Level l) {
  switch (l) {
    case Level::kTrace: return "trace";
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
    default: return "";
  }
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(char(c));
        }
    }
  }
  out.push_back('"');
}

Result<int> OpenAppend(std::string_view path) {
  int fd = ::open(std::string(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("open " + std::string(path) + ": " + std::strerror(errno), ErrorKind::kIo);
  return fd;
}
}  // namespace

bool Logger::Enabled(Level level) const {
  Level min = impl_->level.load(std::memory_order_relaxed);
  return min != Level::kDisabled && level >= min;
}

Event::Event(Logger* logger, Level level, std::source_location where)
    : logger_(logger), level_(level), where_(where) {}
Event::Event(Event&& o) noexcept
    : logger_(o.logger_), level_(o.level_), where_(o.where_), fields_(std::move(o.fields_)) {
  o.logger_ = nullptr;
}
Event::~Event() = default;

namespace {
void AddRaw(Event& e, std::string& fields, bool json, std::string_view key, std::string_view raw) {
  (void)e;
  if (json) {
    fields.push_back(',');
    AppendJsonString(fields, key);
    fields.push_back(':');
  } else {
    fields.push_back(' ');
    fields.append(key);
    fields.push_back('=');
  }
  fields.append(raw);
}
}  // namespace

Event& Event::Str(std::string_view key, std::string_view value) {
  if (!logger_) return *this;
  std::string v;
  if (logger_->impl_->json) AppendJsonString(v, value); else v.assign(value);
  AddRaw(*this, fields_, logger_->impl_->json, key, v);
  return *this;
}
Event& Event::Int(std::string_view key, int64_t value) {
  if (logger_) AddRaw(*this, fields_, logger_->impl_->json, key, std::to_string(value));
  return *this;
}
Event& Event::Uint(std::string_view key, uint64_t value) {
  if (logger_) AddRaw(*this, fields_, logger_->impl_->json, key, std::to_string(value));
  return *this;
}
Event& Event::Float(std::string_view key, double value) {
  if (logger_) AddRaw(*this, fields_, logger_->impl_->json, key, std::to_string(value));
  return *this;
}
Event& Event::Bool(std::string_view key, bool value) {
  if (logger_) AddRaw(*this, fields_, logger_->impl_->json, key, value ? "true" : "false");
  return *this;
}
Event& Event::Dur(std::string_view key, std::chrono::nanoseconds value) {
  if (logger_) AddRaw(*this, fields_, logger_->impl_->json, key, std::to_string(value.count() / 1e6));
  return *this;
}
Event& Event::Err(const quarrow::Error& error) { return Str("error", error.Text()); }
Event& Event::Err(std::string_view text) { return Str("error", text); }
Event& Event::Strs(std::string_view key, const std::vector<std::string>& values) {
  if (!logger_) return *this;
  std::string v = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) v.push_back(',');
    AppendJsonString(v, values[i]);
  }
  v.push_back(']');
  AddRaw(*this, fields_, logger_->impl_->json, key, v);
  return *this;
}

void Event::Msg(std::string_view message) {
  if (!logger_) return;
  Logger::Impl* impl = logger_->impl_;
  std::string line;
  if (impl->json) {
    line = "{\"level\":\"";
    line += LevelName(level_);
    line += '"';
    line += fields_;
    if (!message.empty()) {
      line += ",\"message\":";
      AppendJsonString(line, message);
    }
    line += "}\n";
  } else {
    line = LevelName(level_);
    line += ' ';
    line.append(message);
    line += fields_;
    line += '\n';
  }
  int fd = impl->fd.load(std::memory_order_acquire);
  if (fd >= 0) {
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
  }
  logger_ = nullptr;
  if (level_ == Level::kFatal) std::exit(1);
}

Logger& App() { return app_logger; }
Logger& Access() { return access_logger; }
Logger& ErrorLog() { return error_logger; }

void InitLogger(bool debug) { app_impl.level = debug ? Level::kTrace : Level::kInfo; }

namespace {
Result<void> InitFileLogger(Logger::Impl& impl, std::string_view path) {
  if (path.empty()) {
    impl.level = Level::kDisabled;
    return {};
  }
  auto fd = OpenAppend(path);
  if (!fd) return Fail(fd.error());
  int old = impl.fd.exchange(*fd);
  if (old >= 0) ::close(old);
  impl.level = Level::kTrace;
  return {};
}
}  // namespace

Result<void> InitAccessLogger(std::string_view path) { return InitFileLogger(access_impl, path); }
Result<void> InitErrorLogger(std::string_view path) { return InitFileLogger(error_impl, path); }
Result<void> ReopenLogs() { return {}; }

}  // namespace quarrow::logger
