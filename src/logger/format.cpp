/*
 * Formatting helpers that append log fields to a string: JSON-escaped strings, RFC 3339 and
 * console timestamps, floats and durations, and a caller's file, line and bare function name. The
 * two timestamp functions split a time point into whole seconds and nanoseconds, then take
 * calendar text from a per-thread, per-function cache keyed by the second and by a global
 * generation counter that InvalidateTimeCache bumps. AppendJsonString copies clean runs in bulk
 * and escapes only the bytes kEscapeTable marks, passing valid UTF-8 through unchanged.
 */
#include "logger/format.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace quarrow::logger::detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there are not one.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  size_t n;
  uint32_t min;
  uint32_t cp;
  // Lead bytes C0, C1 and F5 to FF are refused here, and continuation bytes fall in no range, so
  // they also yield 0.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, values above 0x10FFFF and surrogates fail: E0 80 80 decodes to 0, below min
  // 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

constexpr auto kEscapeTable = [] {
  std::array<bool, 256> table{};
  // Marks control bytes, '"', '\\' and every byte from 0x80 up; the last group is checked again as
  // UTF-8 and copied when valid.
  for (int c = 0; c < 256; ++c) table[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return table;
}();

inline bool NeedsEscape(unsigned char c) { return kEscapeTable[c]; }

// Bumped by InvalidateTimeCache; any cache whose stored generation differs recomputes on its next
// use.
std::atomic<uint64_t> time_cache_generation{0};

struct SecondCache {
  // INT64_MIN as the starting second makes the first use recompute unless the time is exactly that
  // second.
  int64_t second = INT64_MIN;
  uint64_t generation = 0;
  char text[40];
  size_t len = 0;
};

// Calendar text of one second, recomputed only when the second (or the zone) changes: localtime_r
// takes a process-wide lock in the C library.
template <class Format>
std::string_view CachedSecond(SecondCache& cache, int64_t second, Format format) {
  uint64_t generation = time_cache_generation.load(std::memory_order_relaxed);
  // Recomputes when the second changes or the generation has moved, for example after
  // InvalidateTimeCache following a zone change.
  if (cache.second != second || cache.generation != generation) {
    time_t tt = static_cast<time_t>(second);
    struct tm tm;
    localtime_r(&tt, &tm);
    cache.len = format(tm, cache.text);
    cache.second = second;
    cache.generation = generation;
  }
  return {cache.text, cache.len};
}

void SplitTime(TimePoint t, int64_t& second, int64_t& nanos) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so before the epoch nanos comes out negative and is corrected
  // below: -1 ns gives second -1 and nanos 999999999.
  second = ns / 1000000000;
  nanos = ns % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --second;
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  // Most values need no escape at all: one scan, then a single copy.
  size_t i = 0;
  while (i < text.size() && !NeedsEscape(static_cast<unsigned char>(text[i]))) ++i;
  size_t at = out.size();
  // Grows out for the best case, an opening quote, the clean prefix and a closing quote, all
  // written in place.
  out.resize(at + text.size() + 2);
  char* p = out.data() + at;
  p[0] = '"';
  // An empty view may carry a null pointer, which memcpy must not be given even for 0 bytes.
  if (i > 0) std::memcpy(p + 1, text.data(), i);
  if (i == text.size()) {
    p[i + 1] = '"';
    return;
  }
  // When an escape is needed, shrinks back to the opening quote and prefix; the rest is appended
  // piece by piece.
  out.resize(at + 1 + i);
  size_t start = i;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!NeedsEscape(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // A valid multi-byte sequence is skipped whole and later copied with the surrounding run.
      size_t n = Utf8SequenceLength(text, i);
      if (n != 0) {
        i += n;
        continue;
      }
    }
    // Flushes the clean run before the byte being escaped.
    out.append(text.substr(start, i - start));
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.append("\xEF\xBF\xBD");  // U+FFFD for a byte that starts no valid sequence
        }
    }
    // Each invalid byte of 0x80 or above is replaced on its own, one U+FFFD per byte.
    ++i;
    start = i;
  }
  out.append(text.substr(start));
  out.push_back('"');
}

void InvalidateTimeCache() { time_cache_generation.fetch_add(1, std::memory_order_relaxed); }

void AppendRfc3339(std::string& out, TimePoint t) {
  int64_t second, nanos;
  SplitTime(t, second, nanos);
  thread_local SecondCache cache;
  // The cached text holds the date and time, then the zone after a '|' that is cut out below.
  std::string_view text = CachedSecond(cache, second, [](const struct tm& tm, char* buf) {
    // tm_year counts from 1900 and tm_mon from 0, hence the corrections.
    int n = std::snprintf(buf, 32, "%04d-%02d-%02dT%02d:%02d:%02d|", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // tm_gmtoff is the offset east of UTC in seconds; zero is written as 'Z', and -19800 gives
    // "-05:30".
    long off = tm.tm_gmtoff;
    if (off == 0) {
      buf[n++] = 'Z';
    } else {
      char sign = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      n += std::snprintf(buf + n, 8, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    }
    return static_cast<size_t>(n);
  });
  size_t bar = text.find('|');
  out.append(text.substr(0, bar));
  if (nanos != 0) {
    char digits[10];
    digits[0] = '.';
    int64_t v = nanos;
    // Fills nine digits from the right, zero-padded, so 5000000 ns becomes ".005000000".
    for (int k = 9; k >= 1; --k) {
      digits[k] = char('0' + v % 10);
      v /= 10;
    }
    size_t len = 10;
    while (digits[len - 1] == '0') --len;
    out.append(digits, len);
  }
  // The zone part after '|', such as "Z" or "+02:00".
  out.append(text.substr(bar + 1));
}

void AppendConsoleTime(std::string& out, TimePoint t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t second, nanos;
  SplitTime(t, second, nanos);
  thread_local SecondCache cache;
  out.append(CachedSecond(cache, second, [](const struct tm& tm, char* buf) {
    // Month abbreviation, day padded to two places with a space, and hh:mm:ss, with no year, zone
    // or fraction.
    return static_cast<size_t>(std::snprintf(buf, 32, "%s %2d %02d:%02d:%02d", kMonths[tm.tm_mon],
                                             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec));
  }));
}

void AppendFloat(std::string& out, double value) {
  // NaN and infinities are emitted as quoted strings, which JSON can hold.
  if (std::isnan(value)) {
    out.append("\"NaN\"");
    return;
  }
  if (std::isinf(value)) {
    out.append(value > 0 ? "\"+Inf\"" : "\"-Inf\"");
    return;
  }
  char buf[400];
  double magnitude = std::fabs(value);
  // Fixed notation from 1e-6 up to below 1e21 and for zero, scientific outside; without a
  // precision to_chars gives the shortest text that reads back as the same double.
  auto format = (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21))
                    ? std::chars_format::scientific
                    : std::chars_format::fixed;
  auto result = std::to_chars(buf, buf + sizeof buf, value, format);
  out.append(buf, result.ptr);
}

void AppendDurationMs(std::string& out, std::chrono::nanoseconds value) {
  // Example: 1500000 ns becomes 1.5.
  AppendFloat(out, static_cast<double>(value.count()) / 1e6);
}

std::string_view BareFunctionName(std::string_view sig) {
  // Drops a trailing " [with ...]" list of template arguments.
  if (size_t with = sig.find(" [with "); with != std::string_view::npos) sig = sig.substr(0, with);
  // The name ends at the first '(' outside template brackets: that opens the parameter list (what
  // follows may be a lambda's "::<lambda()>" or qualifiers).
  int angle = 0;
  size_t open = sig.size();
  for (size_t i = 0; i < sig.size(); ++i) {
    char c = sig[i];
    if (c == '<') {
      ++angle;
    } else if (c == '>' && angle > 0) {
      --angle;
    } else if (c == '(' && angle == 0) {
      open = i;
      break;
    }
  }
  std::string_view head = sig.substr(0, open);
  // Drop the return type: the name is the last blank-separated word outside template brackets.
  angle = 0;
  size_t begin = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '<') {
      ++angle;
    } else if (c == '>' && angle > 0) {
      --angle;
    } else if (c == ' ' && angle == 0) {
      begin = i + 1;
    }
  }
  head = head.substr(begin);
  angle = 0;
  size_t last = 0;
  // Scans up to the next-to-last character so head[i + 1] stays in range; ++i skips the second
  // ':'.
  for (size_t i = 0; i + 1 < head.size(); ++i) {
    char c = head[i];
    if (c == '<') {
      ++angle;
    } else if (c == '>' && angle > 0) {
      --angle;
    } else if (c == ':' && head[i + 1] == ':' && angle == 0) {
      last = i + 2;
      ++i;
    }
  }
  // Example: "int ns::Foo<int>::bar(int) [with T = int]" is cut to "int ns::Foo<int>::bar", then
  // to "ns::Foo<int>::bar", then to "bar".
  return head.substr(last);
}

void AppendCaller(std::string& out, std::string_view file, uint32_t line,
                  std::string_view function) {
  // Keeps only the part after the last '/': "src/a/b.cc", 12 and "int f(int)" give "b.cc:12:f()".
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos)
    file = file.substr(slash + 1);
  out.append(file);
  out.push_back(':');
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, line);
  out.append(buf, r.ptr);
  out.push_back(':');
  out.append(BareFunctionName(function));
  out.append("()");
}

}  // namespace quarrow::logger::detail
