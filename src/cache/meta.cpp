#include "cache/meta.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "logger/format.h"
#include "net/http/headers.h"

namespace quarrow::cache {
namespace {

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

// `want` is lower-case ASCII; only ASCII letters fold, as in the C locale the process keeps.
bool keyIs(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

// A reader of one JSON text (RFC 8259, UTF-8). Records are read on every lookup the MetaCache
// cannot answer, so instead of building a document it checks the text once and then decodes only
// the values the record needs, from their spans. Containers are walked without recursion, so no
// nesting depth can exhaust the stack.
class JsonText {
 public:
  explicit JsonText(std::string_view s) : s_(s) {}

  size_t pos() const { return pos_; }
  bool atEnd() const { return pos_ >= s_.size(); }
  char peek() const { return atEnd() ? '\0' : s_[pos_]; }
  bool consume(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  void skipSpace() {
    size_t p = pos_;
    while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\n' || s_[p] == '\r' || s_[p] == '\t')) ++p;
    pos_ = p;
  }
  void skipBom() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
  }
  std::string_view span(size_t from) const { return s_.substr(from, pos_ - from); }

  // One string, quotes included: escapes well formed, surrogates paired, no control characters,
  // valid UTF-8.
  bool string() {
    if (!consume('"')) return false;
    while (!atEnd()) {
      pos_ = plainEnd();
      if (atEnd()) break;
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape()) return false;
      } else if (!utf8()) {
        return false;
      }
    }
    return false;
  }

  // One whole value of any kind, skipped.
  bool value() {
    std::string open;  // the containers entered and not yet closed
    for (;;) {
      skipSpace();
      if (consume('{')) {
        skipSpace();
        if (!consume('}')) {
          open += '}';
          if (!memberName()) return false;
          continue;
        }
      } else if (consume('[')) {
        skipSpace();
        if (!consume(']')) {
          open += ']';
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: separators and closing brackets until the next value starts.
      for (;;) {
        if (open.empty()) return true;
        skipSpace();
        if (consume(',')) {
          if (open.back() == '}' && !memberName()) return false;
          break;
        }
        if (!consume(open.back())) return false;
        open.pop_back();
      }
    }
  }

  // `"name" :` of an object member.
  bool memberName() {
    skipSpace();
    if (!string()) return false;
    skipSpace();
    return consume(':');
  }

 private:
  // Where the run of printable ASCII other than quote and backslash starting at pos_ ends: most
  // of a record's text, taken eight bytes to a test.
  size_t plainEnd() const {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    size_t p = pos_;
    for (; p + 8 <= s_.size(); p += 8) {
      uint64_t x;
      std::memcpy(&x, s_.data() + p, 8);
      // A byte below 0x20, at or above 0x80, a quote or a backslash ends the run in this word.
      if (((x - 0x20 * kOnes) & ~x & kHigh) | (x & kHigh) | hasZero(x ^ ('"' * kOnes)) |
          hasZero(x ^ ('\\' * kOnes))) {
        break;
      }
    }
    while (p < s_.size()) {
      auto c = static_cast<unsigned char>(s_[p]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++p;
    }
    return p;
  }
  bool scalar() {
    switch (peek()) {
      case '"': return string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }
  bool word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }
  bool digits() {
    size_t from = pos_;
    while (!atEnd() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > from;
  }
  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?, and a finite value unless it is an
  // integer within the 64-bit ranges.
  bool number() {
    size_t from = pos_;
    consume('-');
    if (!consume('0')) {
      if (peek() < '1' || peek() > '9' || !digits()) return false;
    }
    bool integer = true;
    if (consume('.')) {
      if (!digits()) return false;
      integer = false;
    }
    if (consume('e') || consume('E')) {
      if (!consume('+')) consume('-');
      if (!digits()) return false;
      integer = false;
    }
    const char* first = s_.data() + from;
    const char* last = s_.data() + pos_;
    int64_t i;
    uint64_t u;
    if (integer && (std::from_chars(first, last, i).ec == std::errc() ||
                    std::from_chars(first, last, u).ec == std::errc())) {
      return true;
    }
    return std::isfinite(std::strtod(std::string(first, last).c_str(), nullptr));
  }
  bool hex4(uint32_t& out) {
    if (pos_ + 4 > s_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      int v = c >= '0' && c <= '9' ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (v < 0) return false;
      out = out * 16 + static_cast<uint32_t>(v);
    }
    return true;
  }
  bool escape() {
    ++pos_;  // the backslash
    if (atEnd()) return false;
    char c = s_[pos_++];
    if (c != 'u') return std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos;
    uint32_t unit;
    if (!hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit < 0xD800 || unit > 0xDBFF) return true;
    uint32_t low;
    return consume('\\') && consume('u') && hex4(low) && low >= 0xDC00 && low <= 0xDFFF;
  }
  // One multi-byte UTF-8 sequence (RFC 3629: no overlong forms, surrogates or values past
  // U+10FFFF).
  bool utf8() {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s_[pos_ + i]); };
    unsigned char c = byte(0);
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (pos_ + n > s_.size()) return false;
    if (byte(1) < lo || byte(1) > hi) return false;
    for (size_t i = 2; i < n; ++i) {
      if (byte(i) < 0x80 || byte(i) > 0xBF) return false;
    }
    pos_ += n;
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

uint32_t hexValue(std::string_view h) {
  uint32_t v = 0;
  for (char c : h) v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  return v;
}

// The text of a string already checked by JsonText::string (quotes included).
std::string decodeString(std::string_view quoted) {
  std::string_view in = quoted.substr(1, quoted.size() - 2);
  if (in.find('\\') == std::string_view::npos) return std::string(in);
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out += in[i];
      continue;
    }
    char c = in[++i];
    switch (c) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp = hexValue(in.substr(i + 1, 4));
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (hexValue(in.substr(i + 3, 4)) - 0xDC00);
          i += 6;
        }
        AppendUtf8(out, cp);
        break;
      }
      default: out += c;  // " \ /
    }
  }
  return out;
}

// An object's members as (name, value text), checked, in ascending byte order of name; of several
// members with one name only the last counts.
using Members = std::vector<std::pair<std::string, std::string_view>>;

bool readMembers(JsonText& j, Members& out) {
  if (!j.consume('{')) return false;
  // A record has nine members: one allocation instead of one per doubling.
  out.reserve(16);
  j.skipSpace();
  if (!j.consume('}')) {
    do {
      j.skipSpace();
      size_t name_at = j.pos();
      if (!j.memberName()) return false;
      std::string_view quoted = j.span(name_at);
      quoted = quoted.substr(0, quoted.rfind('"') + 1);
      j.skipSpace();
      size_t value_at = j.pos();
      if (!j.value()) return false;
      out.emplace_back(decodeString(quoted), j.span(value_at));
      j.skipSpace();
    } while (j.consume(','));
    if (!j.consume('}')) return false;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto last = std::unique(out.rbegin(), out.rend(),
                          [](const auto& a, const auto& b) { return a.first == b.first; });
  out.erase(out.begin(), last.base());
  return true;
}

// The members of a value already checked; false when it is not an object.
bool membersOf(std::string_view object, Members& out) {
  JsonText j(object);
  return j.peek() == '{' && readMembers(j, out);
}

// The elements of an array already checked, as value texts.
std::vector<std::string_view> elementsOf(std::string_view array) {
  std::vector<std::string_view> out;
  JsonText j(array);
  j.consume('[');
  j.skipSpace();
  if (j.consume(']')) return out;
  do {
    j.skipSpace();
    size_t at = j.pos();
    j.value();
    out.push_back(j.span(at));
    j.skipSpace();
  } while (j.consume(','));
  return out;
}

bool isNull(std::string_view v) { return v == "null"; }
bool isString(std::string_view v) { return v.front() == '"'; }

Result<void> typeError(std::string_view key) {
  return Fail("json: cannot unmarshal \"" + std::string(key) + "\": wrong type",
              ErrorKind::kInvalid);
}

Result<void> readString(std::string_view v, std::string_view key, std::string& out) {
  if (isNull(v)) return {};
  if (!isString(v)) return typeError(key);
  out = decodeString(v);
  return {};
}

// Integers only: a fraction or exponent, or a value past the unsigned 64-bit range, is a number of
// another kind. Values past the signed range wrap.
Result<void> readInt(std::string_view v, std::string_view key, int64_t& out) {
  if (isNull(v)) return {};
  if (v.front() != '-' && (v.front() < '0' || v.front() > '9')) return typeError(key);
  if (v.find_first_of(".eE") != std::string_view::npos) return typeError(key);
  int64_t n;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec == std::errc()) {
    out = n;
    return {};
  }
  uint64_t u;
  if (v.front() == '-' || std::from_chars(v.data(), v.data() + v.size(), u).ec != std::errc()) {
    return typeError(key);
  }
  out = static_cast<int64_t>(u);
  return {};
}

Result<void> readTime(std::string_view v, std::string_view key, Time& out) {
  if (isNull(v)) return {};
  if (!isString(v)) return typeError(key);
  std::string text = decodeString(v);
  auto t = ParseRfc3339(text);
  if (!t) return Fail("parsing time \"" + text + "\"", ErrorKind::kInvalid);
  out = *t;
  return {};
}

Result<void> readHeader(std::string_view v, std::string_view key, HeaderMap& out) {
  if (isNull(v)) return {};
  Members names;
  if (!membersOf(v, names)) return typeError(key);
  for (const auto& [name, values] : names) {
    if (isNull(values)) continue;
    if (values.front() != '[') return typeError(key);
    auto& list = out[name];
    for (std::string_view value : elementsOf(values)) {
      if (!isString(value)) return typeError(key);
      list.push_back(decodeString(value));
    }
  }
  return {};
}

Result<void> readField(CacheMeta& m, std::string_view key, std::string_view v) {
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
  JsonText j(text);
  j.skipBom();
  j.skipSpace();
  Members members;
  bool object = j.peek() == '{';
  bool read = object ? readMembers(j, members) : j.value();
  j.skipSpace();
  if (!read || !j.atEnd()) return Fail("invalid JSON", ErrorKind::kInvalid);
  if (!object) return Fail("json: record is not an object", ErrorKind::kInvalid);
  CacheMeta m;
  // Members are met in ascending byte order of their names: of several names matching in letter
  // case, the last in that order wins, as each read overwrites.
  for (const auto& [key, value] : members) {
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
