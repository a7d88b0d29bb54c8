#include "cache/meta.h"

#include <cctype>
#include <charconv>

#include <nlohmann/json.hpp>

#include "logger/format.h"
#include "net/http/headers.h"

namespace quarrow::cache {
namespace {

using Json = nlohmann::json;

void appendString(std::string& out, std::string_view s) { logger::detail::AppendJsonString(out, s); }

void appendTime(std::string& out, Time t) {
  out += '"';
  logger::detail::AppendRfc3339(out, t);
  out += '"';
}

void appendHeader(std::string& out, const HeaderMap& header) {
  if (header.empty()) {
    out += "{}";
    return;
  }
  out += "{\n";
  bool first_name = true;
  for (const auto& [name, values] : header) {
    if (!first_name) out += ",\n";
    first_name = false;
    out += "    ";
    appendString(out, name);
    if (values.empty()) {
      out += ": []";
      continue;
    }
    out += ": [\n";
    for (size_t i = 0; i < values.size(); ++i) {
      out += "      ";
      appendString(out, values[i]);
      out += i + 1 < values.size() ? ",\n" : "\n";
    }
    out += "    ]";
  }
  out += "\n  }";
}

// Reads fixed-width decimal digits at `pos`; false when any is not a digit.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool keyIs(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) != want[i]) return false;
  }
  return true;
}

Result<void> typeError(std::string_view key) {
  return Fail("json: cannot unmarshal \"" + std::string(key) + "\": wrong type",
              ErrorKind::kInvalid);
}

Result<void> readString(const Json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(key);
  out = v.get<std::string>();
  return {};
}

Result<void> readInt(const Json& v, std::string_view key, int64_t& out) {
  if (v.is_null()) return {};
  if (!v.is_number_integer()) return typeError(key);
  out = v.get<int64_t>();
  return {};
}

Result<void> readTime(const Json& v, std::string_view key, Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(key);
  auto t = ParseRfc3339(v.get_ref<const std::string&>());
  if (!t) return Fail("parsing time \"" + v.get<std::string>() + "\"", ErrorKind::kInvalid);
  out = *t;
  return {};
}

Result<void> readHeader(const Json& v, std::string_view key, HeaderMap& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(key);
  for (const auto& [name, values] : v.items()) {
    if (values.is_null()) continue;
    if (!values.is_array()) return typeError(key);
    auto& list = out[name];
    for (const auto& value : values) {
      if (!value.is_string()) return typeError(key);
      list.push_back(value.get<std::string>());
    }
  }
  return {};
}

Result<void> readField(CacheMeta& m, std::string_view key, const Json& v) {
  if (keyIs(key, "key")) return readString(v, key, m.Key);
  if (keyIs(key, "header")) return readHeader(v, key, m.Header);
  if (keyIs(key, "statuscode")) return readInt(v, key, m.StatusCode);
  if (keyIs(key, "expiresat")) return readTime(v, key, m.ExpiresAt);
  if (keyIs(key, "etag")) return readString(v, key, m.ETag);
  if (keyIs(key, "lastchecked")) return readTime(v, key, m.LastChecked);
  if (keyIs(key, "contentlength")) return readInt(v, key, m.ContentLength);
  if (keyIs(key, "cachedat")) return readTime(v, key, m.CachedAt);
  if (keyIs(key, "ttl")) return readInt(v, key, m.TTL);
  return {};
}

}  // namespace

int64_t ttlSeconds(Time now, Time expires) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(expires - now).count();
  return seconds < 0 ? 0 : seconds;
}

std::string EncodeMeta(const CacheMeta& m) {
  std::string out;
  out.reserve(512);
  auto key = [&](std::string_view name) {
    out += out.empty() ? "{\n  \"" : ",\n  \"";
    out += name;
    out += "\": ";
  };
  key("key");
  appendString(out, m.Key);
  key("header");
  appendHeader(out, m.Header);
  key("statusCode");
  out += std::to_string(m.StatusCode);
  key("expiresAt");
  appendTime(out, m.ExpiresAt);
  key("etag");
  appendString(out, m.ETag);
  key("lastChecked");
  appendTime(out, m.LastChecked);
  key("contentLength");
  out += std::to_string(m.ContentLength);
  key("cachedAt");
  appendTime(out, m.CachedAt);
  key("ttl");
  out += std::to_string(m.TTL);
  out += "\n}";
  return out;
}

Result<CacheMeta> DecodeMeta(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail("invalid JSON", ErrorKind::kInvalid);
  if (!j.is_object()) return Fail("json: record is not an object", ErrorKind::kInvalid);
  CacheMeta m;
  // The last of several keys matching in letter case wins, as each read overwrites.
  for (const auto& [key, value] : j.items()) {
    if (keyIs(key, "header")) m.Header.clear();
    if (auto r = readField(m, key, value); !r) return tl::unexpected(r.error());
  }
  return m;
}

std::optional<Time> ParseRfc3339(std::string_view s) {
  // 2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)
  int year, month, day, hour, minute, second;
  if (s.size() < 20 || !digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.') {
    size_t start = ++pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)),
                     std::chrono::day(unsigned(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // Whole seconds first: in nanoseconds a year before 1677 or after 2262 would overflow. Such a
  // time is held at the nearer end of what the clock can hold.
  seconds secs = (sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) -
                  seconds(offset)).time_since_epoch();
  constexpr seconds kLimit = duration_cast<seconds>(Clock::duration::max()) - seconds(1);
  if (secs >= kLimit) return Time::max();
  if (secs <= -kLimit) return Time::min();
  return Time(duration_cast<Clock::duration>(secs) + nanoseconds(nanos));
}

HeaderMap HeaderMapOf(const net::http::Headers& headers) {
  HeaderMap out;
  for (const auto& field : headers) out[field.name].push_back(field.value);
  return out;
}

}  // namespace quarrow::cache
