/*
 * Checks the JSON text of cache records: the exact encoded layout in a pinned local zone, round
 * trips, lenient key matching, and RFC 3339 times including clamping at the ends of the nanosecond
 * clock. LocalZone pins TZ for a scope, so the local times in encoded records can be predicted.
 * The reference namespace decodes records again through a full nlohmann::json document.
 * ReadsAsAJsonDocumentWould requires DecodeMeta to give the same record or the same error text on
 * hand-written seeds, on every file in the fuzz corpus, and on 20000 randomly edited seeds.
 */
#include "cache/meta.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "logger/format.h"

namespace quarrow::cache {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Records carry local times: pin the zone for the duration of a test.
class LocalZone {
 public:
  // old_ stays empty when TZ was unset, and the destructor reads an empty old_ as "unset it
  // again".
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    // Without the reset, the C library and the logger would keep converting times in the previous
    // zone.
    reset();
  }
  ~LocalZone() {
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    // Nested zones unwind in reverse order, so each destructor restores the zone that was active
    // before its own constructor ran.
    reset();
  }

 private:
  // tzset makes the C library reread TZ; InvalidateTimeCache makes the logger drop what it keeps
  // about time, so its next formatted time uses the new zone.
  static void reset() {
    ::tzset();
    logger::detail::InvalidateTimeCache();
  }
  std::string old_;
};

// The values exercise the encoder: angle brackets in the key, a header with two values, a
// half-second expiry, a 123-nanosecond lastChecked, and a cachedAt in whole seconds.
CacheMeta sample() {
  CacheMeta m;
  m.Key = "example.com/a?x=<1>";
  m.Header = {{"Content-Type", {"text/html"}}, {"Set-Cookie", {"a=1", "b=2"}}};
  m.StatusCode = 200;
  m.ExpiresAt = Time(seconds(1709294400) + nanoseconds(500000000));
  m.ETag = "\"abc\"";
  m.LastChecked = Time(seconds(1709294400) + nanoseconds(123));
  m.ContentLength = 1234;
  m.CachedAt = Time(seconds(1709294400));
  m.TTL = 600;
  return m;
}

TEST(CacheMetaJson, ExactLayoutInLocalTime) {
  // In POSIX form, CET-1 is one hour east of UTC, so 12:00Z is written as 13:00+01:00. Fractions
  // lose trailing zeros (.5, .000000123), and whole seconds get no fraction at all.
  LocalZone zone("CET-1");
  EXPECT_EQ(EncodeMeta(sample()), R"({
  "key": "example.com/a?x=<1>",
  "header": {
    "Content-Type": [
      "text/html"
    ],
    "Set-Cookie": [
      "a=1",
      "b=2"
    ]
  },
  "statusCode": 200,
  "expiresAt": "2024-03-01T13:00:00.5+01:00",
  "etag": "\"abc\"",
  "lastChecked": "2024-03-01T13:00:00.000000123+01:00",
  "contentLength": 1234,
  "cachedAt": "2024-03-01T13:00:00+01:00",
  "ttl": 600
})");
  // In UTC the offset is written as Z rather than +00:00, as the cachedAt check below shows.
  LocalZone utc("UTC");
  CacheMeta empty;
  empty.CachedAt = Time(seconds(1709294400));
  std::string text = EncodeMeta(empty);
  // A default record writes its empty header as {} on the same line as its key.
  EXPECT_NE(text.find("\"key\": \"\",\n  \"header\": {},\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"cachedAt\": \"2024-03-01T12:00:00Z\""), std::string::npos) << text;
}

TEST(CacheMetaJson, RoundTripAndLenientReading) {
  // A zone with a negative offset and daylight rules must still round-trip every time to the
  // nanosecond.
  LocalZone zone("EST5EDT");
  CacheMeta m = sample();
  auto back = DecodeMeta(EncodeMeta(m));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Key, m.Key);
  EXPECT_EQ(back->Header, m.Header);
  EXPECT_EQ(back->StatusCode, 200);
  EXPECT_EQ(back->ExpiresAt, m.ExpiresAt);
  EXPECT_EQ(back->LastChecked, m.LastChecked);
  EXPECT_EQ(back->CachedAt, m.CachedAt);
  EXPECT_EQ(back->ETag, m.ETag);
  EXPECT_EQ(back->ContentLength, 1234);
  EXPECT_EQ(back->TTL, 600);

  // Keys in any case, unknown keys ignored, missing ones zero.
  auto loose = DecodeMeta(R"({"KEY": "k", "StatusCode": 301, "extra": [1],
                              "expiresat": "2024-03-01T12:00:00-05:30"})");
  ASSERT_TRUE(loose) << loose.error().Text();
  EXPECT_EQ(loose->Key, "k");
  EXPECT_EQ(loose->StatusCode, 301);
  // 12:00 at -05:30 is 17:30Z, which is base plus 5 hours and 1800 seconds.
  EXPECT_EQ(loose->ExpiresAt, Time(seconds(1709294400 + 5 * 3600 + 1800)));
  EXPECT_EQ(loose->ContentLength, 0);
  EXPECT_TRUE(loose->Header.empty());

  // Each input must fail: empty or truncated text, a top-level array, a quoted number, a
  // fractional ttl, a time that does not parse, and a header value that is not an array.
  for (const char* bad : {"", "{", "[]", R"({"statusCode": "200"})", R"({"ttl": 1.5})",
                          R"({"expiresAt": "yesterday"})", R"({"header": {"A": "b"}})"}) {
    EXPECT_FALSE(DecodeMeta(bad)) << bad;
  }
}

// The reading of a record through a JSON document: slow but plainly right. DecodeMeta must agree
// with it on every text: the same record, or the same error.
namespace reference {

using Json = nlohmann::json;

// want must already be lower case; only key is folded, byte by byte.
bool keyIs(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) != want[i]) return false;
  }
  return true;
}

// DecodeMeta has to produce this text byte for byte, because the comparison test checks the error
// texts.
Result<void> typeError(std::string_view key) {
  return Fail("json: cannot unmarshal \"" + std::string(key) + "\": wrong type");
}

// A JSON null leaves the field as it was, the same as an absent member.
Result<void> readString(const Json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(key);
  out = v.get<std::string>();
  return {};
}

// nlohmann treats numbers written with a fraction or an exponent (1.0, 1E2) as floats, so they
// count as the wrong type.
Result<void> readInt(const Json& v, std::string_view key, int64_t& out) {
  if (v.is_null()) return {};
  if (!v.is_number_integer()) return typeError(key);
  out = v.get<int64_t>();
  return {};
}

// The error quotes the time text that failed to parse, so the message shows the exact text.
Result<void> readTime(const Json& v, std::string_view key, Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(key);
  auto t = ParseRfc3339(v.get_ref<const std::string&>());
  if (!t) return Fail("parsing time \"" + v.get<std::string>() + "\"");
  out = *t;
  return {};
}

// A null header value is skipped, but an empty array still creates the name with no values. Values
// for a name are appended to any values it already has.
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

Result<CacheMeta> decode(std::string_view text) {
  // A raw NUL is never valid JSON, but nlohmann's reader takes it for the end of the text and
  // would accept "{}\0junk"; the record reader refuses it, as a strict document reader does.
  if (text.find('\0') != std::string_view::npos) return Fail("invalid JSON");
  // Parsing without exceptions yields a discarded value on bad text, which becomes the generic
  // "invalid JSON" error.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail("invalid JSON");
  if (!j.is_object()) return Fail("json: record is not an object");
  CacheMeta m;
  // Members are visited in nlohmann's own iteration order. When several members match one field,
  // the last one visited wins.
  for (const auto& [key, v] : j.items()) {
    Result<void> r;
    // Clearing first makes a later header member replace an earlier one instead of merging with
    // it, which matches how scalar fields are overwritten.
    if (keyIs(key, "header")) m.Header.clear();
    if (keyIs(key, "key")) r = readString(v, key, m.Key);
    if (keyIs(key, "header")) r = readHeader(v, key, m.Header);
    if (keyIs(key, "statuscode")) r = readInt(v, key, m.StatusCode);
    if (keyIs(key, "expiresat")) r = readTime(v, key, m.ExpiresAt);
    if (keyIs(key, "etag")) r = readString(v, key, m.ETag);
    if (keyIs(key, "lastchecked")) r = readTime(v, key, m.LastChecked);
    if (keyIs(key, "contentlength")) r = readInt(v, key, m.ContentLength);
    if (keyIs(key, "cachedat")) r = readTime(v, key, m.CachedAt);
    if (keyIs(key, "ttl")) r = readInt(v, key, m.TTL);
    // The first failing member ends the decode with its error.
    if (!r) return tl::unexpected(r.error());
  }
  return m;
}

}  // namespace reference

// Texts of every kind the reader must judge: records, their odd corners, and broken JSON.
std::vector<std::string> decodeSeeds() {
  std::vector<std::string> seeds = {
      EncodeMeta(sample()),
      R"({"KEY": "k", "StatusCode": 301, "extra": [1], "header": null, "ttl": null})",
      // Several members of one name, and names matching in letter case only.
      R"({"key": "a", "key": "b", "Key": "c", "ttl": "x", "ttl": 5})",
      R"({"header": {"A": ["1"]}, "Header": {"B": ["2"]}, "HEADER": null})",
      R"({"header": {"A": ["1"], "A": null, "B": [], "C": ["x", "y"], "C": ["z"]}})",
      // Integers at the edges of both 64-bit ranges, and numbers that are not integers.
      R"({"statusCode": 9223372036854775807, "ttl": 9223372036854775808,
          "contentLength": 18446744073709551615})",
      R"({"ttl": 18446744073709551616})", R"({"ttl": -9223372036854775809})",
      R"({"ttl": -0, "statusCode": 1E2})", R"({"ttl": 0.0})", R"({"ttl": 01})",
      R"({"ttl": -})", R"({"ttl": 1.})", R"({"ttl": 1e})", R"({"ttl": true})",
      // Escapes and UTF-8.
      R"({"key": "\u00e9\ud83d\ude00\n\t\"\\\/\b\f\r\u0000", "etag": "caf\u00C9"})",
      R"({"key": "\ud83d"})", R"({"key": "\ude00"})", R"({"key": "\ud83d\u0041"})",
      R"({"key": "\x"})", R"({"key": "\u12"})", "{\"key\": \"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}",
      "{\"key\": \"\xc0\x80\"}", "{\"key\": \"\xed\xa0\x80\"}", "{\"key\": \"\xf4\x90\x80\x80\"}",
      "{\"key\": \"\xe0\x9f\x80\"}", "{\"key\": \"\xf0\x8f\x80\x80\"}", "{\"key\": \"\xc3\"}",
      "{\"key\": \"a\x01\"}", "{\"key\": \"\x7f\"}",
      // Framing: byte order mark, blanks, trailing text, other top-level values.
      "\xEF\xBB\xBF{\"ttl\": 1}", " \r\n\t{ } \n", "{} x", "{}{}", "[]", "null", "\"s\"", "",
      R"({"a": {"b": [1, {"c": null}], "d": []}, "e": [[], {}], "ttl": 3})",
      R"({"header": {"A": "b"}})", R"({"header": {"A": [1]}})", R"({"header": []})",
      R"({"expiresAt": "yesterday", "cachedAt": 5})", R"({"expiresAt": "2024-03-01T12:00:00Z"})",
      R"({"x": nul})", R"({"x": tru})", R"({"x" 1})", R"({"x": 1,})", R"({,})", R"([1,])",
  };
  // Deep nesting, which must not exhaust the stack.
  seeds.push_back("{\"x\": " + std::string(5000, '[') + std::string(5000, ']') + "}");
  // Unterminated deep nesting must fail without exhausting the stack.
  seeds.push_back("{\"x\": " + std::string(5000, '['));
  return seeds;
}

TEST(CacheMetaJson, ReadsAsAJsonDocumentWould) {
  auto same = [](const std::string& text) {
    auto got = DecodeMeta(text);
    auto want = reference::decode(text);
    // A failed ASSERT leaves only this lambda, so each caller checks HasFatalFailure. The message
    // prints the error of whichever side failed.
    ASSERT_EQ(got.has_value(), want.has_value())
        << text << "\n" << (got ? want.error().Text() : got.error().Text());
    if (!want) {
      EXPECT_EQ(got.error().Text(), want.error().Text()) << text;
      return;
    }
    EXPECT_EQ(got->Key, want->Key) << text;
    EXPECT_EQ(got->Header, want->Header) << text;
    EXPECT_EQ(got->StatusCode, want->StatusCode) << text;
    EXPECT_EQ(got->ExpiresAt, want->ExpiresAt) << text;
    EXPECT_EQ(got->ETag, want->ETag) << text;
    EXPECT_EQ(got->LastChecked, want->LastChecked) << text;
    EXPECT_EQ(got->ContentLength, want->ContentLength) << text;
    EXPECT_EQ(got->CachedAt, want->CachedAt) << text;
    EXPECT_EQ(got->TTL, want->TTL) << text;
  };
  const std::vector<std::string> seeds = decodeSeeds();
  for (const auto& seed : seeds) {
    same(seed);
    if (HasFatalFailure()) return;
  }
  // Every input the fuzzer kept for the record reader.
  size_t kept = 0;
  // QUARROW_SOURCE_DIR points at the source tree, where the fuzzer's kept inputs are stored.
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(QUARROW_SOURCE_DIR) / "tests/fuzz/cache_meta/corpus")) {
    std::ifstream in(entry.path(), std::ios::binary);
    same(std::string(std::istreambuf_iterator<char>(in), {}));
    if (HasFatalFailure()) return;
    ++kept;
  }
  // Without this check, an empty corpus would pass unnoticed.
  EXPECT_GT(kept, 0u);
  // Random edits of the seeds, biased to the bytes that matter to JSON and UTF-8.
  const std::string alphabet = "\"\\{}[],:0-1e.+nulltrueE \n/bu\x01\x7f\xc3\x80\xed\xa0\xff";
  // The fixed seed makes every run try the same edits, so a failure can be reproduced.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 20000; ++round) {
    // The two deep-nesting seeds, the last two in the list, are never chosen for editing.
    std::string text = seeds[rng() % (seeds.size() - 2)];
    // Each round makes one to three edits and stops early if the text becomes empty.
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0 && !text.empty(); --edits) {
      size_t at = rng() % text.size();
      char c = alphabet[rng() % alphabet.size()];
      // The edit either replaces, deletes or inserts one alphabet byte, or splices in a copy of up
      // to 12 bytes taken from elsewhere in the text; substr stops at the end of the text.
      switch (rng() % 4) {
        case 0: text[at] = c; break;
        case 1: text.erase(at, 1); break;
        case 2: text.insert(at, 1, c); break;
        default: text.insert(at, text.substr(rng() % text.size(), 1 + rng() % 12));
      }
    }
    same(text);
    if (HasFatalFailure()) return;
  }
}

// The cases show that T and Z may be lower case, an offset is required, a fraction needs digits,
// and the offset needs its colon.
TEST(ParseRfc3339, Forms) {
  const Time base = Time(seconds(1709294400));
  struct Case {
    const char* text;
    std::optional<Time> want;
  } cases[] = {
      {"2024-03-01T12:00:00Z", base},
      {"2024-03-01t12:00:00z", base},
      {"2024-03-01T13:00:00+01:00", base},
      {"2024-03-01T12:00:00.25Z", base + std::chrono::milliseconds(250)},
      {"2024-03-01T12:00:00.123456789Z", base + nanoseconds(123456789)},
      {"2024-03-01T12:00:00", std::nullopt},
      {"2024-03-01 12:00:00Z", std::nullopt},
      {"2024-02-30T12:00:00Z", std::nullopt},
      {"2024-03-01T12:00:00.Z", std::nullopt},
      {"2024-03-01T12:00:00+0100", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRfc3339(c.text), c.want) << c.text;
  // Past the years a nanosecond clock holds: its ends, not a time wrapped round.
  EXPECT_EQ(ParseRfc3339("9999-12-31T23:59:59Z"), Time::max());
  EXPECT_EQ(ParseRfc3339("1013-01-01T00:00:00.5+01:00"), Time::min());
  auto far = DecodeMeta(R"({"key": "k", "expiresAt": "9999-12-31T23:59:59Z"})");
  ASSERT_TRUE(far);
  // A clamped maximum encodes to text that decodes back to the same maximum.
  EXPECT_EQ(DecodeMeta(EncodeMeta(*far))->ExpiresAt, Time::max());
}

TEST(TtlSeconds, TruncatesAndNeverNegative) {
  const Time now = Time(seconds(1000));
  // 1999 ms becomes 1 second by truncation, and an expiry 30 seconds in the past gives 0 rather
  // than -30.
  EXPECT_EQ(ttlSeconds(now, now + std::chrono::milliseconds(1999)), 1);
  EXPECT_EQ(ttlSeconds(now, now - seconds(30)), 0);
  EXPECT_EQ(ttlSeconds(now, now + seconds(600)), 600);
}

}  // namespace
}  // namespace quarrow::cache
