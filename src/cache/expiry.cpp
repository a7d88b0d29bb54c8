/*
 * Works out HTTP freshness and admission for the cache. parseCacheExpiry tries the first deciding
 * Cache-Control directive, then an Expires date, then a default lifetime. ParseHttpDate tries
 * three strict date parsers in turn, each built on a Cursor whose steps clear `ok` on the first
 * bad piece, so the whole parse fails. IsCacheableStatus and CacheControlForTTL are standalone
 * helpers.
 */
#include "cache/expiry.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "config/size.h"
#include "net/http/headers.h"

namespace quarrow::cache {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDays = {"sunday",   "monday", "tuesday", "wednesday",
                                                   "thursday", "friday", "saturday"};
// Far enough back that a hostile max-age cannot overflow the clock's range.
constexpr int64_t kFarPastSeconds = int64_t{100} * 365 * 86400;

// Strips spaces and tabs only, the whitespace allowed around list elements in a header value.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Only `a` is folded, so `lower` must already be lower case, as kMonths and kDays are.
bool equalFold(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != lower[i]) return false;
  }
  return true;
}

// A small cursor over the date text; every step fails the whole parse when its piece is wrong.
struct Cursor {
  std::string_view s;
  bool ok = true;

  bool lit(std::string_view want) {
    // Once any step has failed, every later lit fails too, so one check of `ok` at the end covers
    // the whole sequence.
    if (!ok || s.substr(0, want.size()) != want) return ok = false;
    s.remove_prefix(want.size());
    return true;
  }
  // Reads at most max_digits, so "061994" with num(2,2) gives 6 and leaves "1994". With too few
  // digits it consumes nothing and the parse is marked failed.
  int num(size_t min_digits, size_t max_digits) {
    size_t n = 0;
    int v = 0;
    while (ok && n < max_digits && n < s.size() && s[n] >= '0' && s[n] <= '9') {
      v = v * 10 + (s[n] - '0');
      ++n;
    }
    if (n < min_digits) ok = false;
    s.remove_prefix(ok ? n : 0);
    return v;
  }
  // A day name: abbreviated ("Mon") or full ("Monday").
  void weekday(bool full) {
    // Takes the whole run of letters, so "Sunday" fails the abbreviated form. This length check
    // tells IMF-fixdate apart from the RFC 850 form.
    size_t n = 0;
    while (n < s.size() && std::isalpha(static_cast<unsigned char>(s[n]))) ++n;
    bool found = false;
    for (auto name : kDays) {
      if (equalFold(s.substr(0, n), full ? name : name.substr(0, 3))) found = true;
    }
    if (!found) ok = false;
    s.remove_prefix(n);
  }
  int month() {
    for (size_t i = 0; i < kMonths.size(); ++i) {
      if (s.size() >= 3 && equalFold(s.substr(0, 3), kMonths[i])) {
        s.remove_prefix(3);
        return int(i) + 1;
      }
    }
    ok = false;
    return 0;
  }
  // "15:04:05"
  void clock(int& h, int& m, int& sec) {
    h = num(2, 2);
    lit(":");
    m = num(2, 2);
    lit(":");
    sec = num(2, 2);
  }
};

std::optional<Time> makeTime(bool ok, int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  // ymd.ok() rejects impossible dates such as Feb 30, and a seconds value of 60 is refused.
  if (!ok || !ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return time_point_cast<Clock::duration>(sys_days(ymd) + hours(h) + minutes(mi) + seconds(s));
}

// "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate) or, with `rfc850`, the obsolete
// "Sunday, 06-Nov-94 08:49:37 GMT".
std::optional<Time> dayMonthYearGMT(std::string_view text, bool rfc850) {
  const char* sep = rfc850 ? "-" : " ";
  Cursor c{text};
  int d, mo, y, h, mi, s;
  c.weekday(rfc850);
  c.lit(", ");
  d = c.num(2, 2);
  c.lit(sep);
  mo = c.month();
  c.lit(sep);
  if (rfc850) {
    y = c.num(2, 2);
    // Two-digit years 69 to 99 map to 1969 to 1999, and 00 to 68 map to 2000 to 2068. For example,
    // "94" becomes 1994.
    y += y >= 69 ? 1900 : 2000;
  } else {
    y = c.num(4, 4);
  }
  c.lit(" ");
  c.clock(h, mi, s);
  c.lit(" GMT");
  // Any text left after " GMT" rejects the date.
  return makeTime(c.ok && c.s.empty(), y, mo, d, h, mi, s);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<Time> asctimeDate(std::string_view text) {
  Cursor c{text};
  int d, mo, y, h, mi, s;
  c.weekday(false);
  c.lit(" ");
  mo = c.month();
  c.lit(" ");
  // asctime pads a one-digit day with a space ("Nov  6"). After lit(" ") that padding space is
  // still left, so it is skipped here.
  if (c.ok && !c.s.empty() && c.s.front() == ' ') c.s.remove_prefix(1);
  d = c.num(1, 2);
  c.lit(" ");
  c.clock(h, mi, s);
  c.lit(" ");
  y = c.num(4, 4);
  return makeTime(c.ok && c.s.empty(), y, mo, d, h, mi, s);
}

// The first decisive directive's expiry, or nothing when none decides.
std::optional<Time> fromCacheControl(std::string_view value, Time now) {
  constexpr std::string_view kMaxAge = "max-age=";
  // Directives are decided in order: "no-store, max-age=60" yields `now`, while "max-age=60,
  // no-store" yields now + 60 s.
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view directive = trim(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    if (directive.starts_with(kMaxAge)) {
      auto seconds = config::detail::ParseInt64(directive.substr(kMaxAge.size()));
      // A max-age whose value does not parse is skipped, and the next directive is tried.
      if (!seconds) continue;
      // max-age=9999999 is cut to 604800. A negative value is kept, down to 100 years, and gives
      // an expiry already past.
      int64_t n = std::clamp<int64_t>(*seconds, -kFarPastSeconds, kMaxFreshness.count());
      return now + std::chrono::seconds(n);
    }
    // The match is exact and case-sensitive, and any other directive is ignored.
    if (directive == "no-cache" || directive == "no-store") return now;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Time> ParseHttpDate(std::string_view text) {
  // The parsers are strict and tried in turn, from IMF-fixdate to the obsolete forms.
  if (auto t = dayMonthYearGMT(text, false)) return t;
  if (auto t = dayMonthYearGMT(text, true)) return t;
  return asctimeDate(text);
}

Time parseCacheExpiry(const net::http::Headers& headers, Time now) {
  if (std::string_view cc = headers.Get("Cache-Control"); !cc.empty()) {
    if (auto t = fromCacheControl(cc, now)) return *t;
  }
  if (std::string_view expires = headers.Get("Expires"); !expires.empty()) {
    // Only the upper bound is applied, so a past Expires date makes the response expire at once.
    if (auto t = ParseHttpDate(expires)) return std::min(*t, now + kMaxFreshness);
  }
  return now + kDefaultFreshness;
}

bool IsCacheableStatus(int status) {
  switch (status) {
    case 200:
    case 201:
    case 204:
    case 206:
    case 301:
    case 302:
    case 304:
    case 308:
      return true;
    default:
      return false;
  }
}

std::string CacheControlForTTL(int64_t ttl_seconds) {
  return "public, max-age=" + std::to_string(ttl_seconds) + ", must-revalidate";
}

}  // namespace quarrow::cache
