/*
 * Decodes the challenge page's JSON into ValidationBody and ClientSignals through small readers
 * that throw WrongType, which decode turns into an error Result. It then judges the request and
 * the decoded signals with ordered tests that return a reason string, two of them on the mouse
 * trace. It also checks a "nonce:signature" string against an HMAC made with the solver key. That
 * key is kept in a function-local static written by SetSolverKey.
 */
#include "verification/bot_detection.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "verification/crypto.h"

namespace quarrow::verification {
namespace {

using Json = nlohmann::ordered_json;

// Written once at start, before any request; read-only afterwards.
std::string& solverKey() {
  // It is written without a lock, so it must be set before any reader runs.
  static std::string key;
  return key;
}

// A JSON value that does not fit the field it was meant for.
struct WrongType {
  std::string what;
};

// Only the bytes A-Z change; other bytes, including those of multi-byte UTF-8, pass through as
// they are.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Matching is case-insensitive on both sides, so "WebDriver" and "webdriver" both match.
bool keyIs(const std::string& key, std::string_view name) {
  return lowerAscii(key) == lowerAscii(name);
}

// Each reader leaves the field unchanged for null, as an absent key does.
void readBool(const Json& v, bool& out) {
  if (v.is_null()) return;
  if (!v.is_boolean()) throw WrongType{"bool"};
  out = v.get<bool>();
}

void readInt(const Json& v, int64_t& out) {
  if (v.is_null()) return;
  // Written without a fraction or exponent and within range: a float value fails.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
  } else if (v.is_number_unsigned() &&
             v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.get<uint64_t>());
  } else {
    throw WrongType{"integer"};
  }
}

void readString(const Json& v, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) throw WrongType{"string"};
  out = v.get<std::string>();
}

template <class T, class F>
void readList(const Json& v, std::vector<T>& out, F&& read_element) {
  // Unlike the scalar readers, a null list empties the field.
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) throw WrongType{"list"};
  // Every element starts as a default T, so a null element stays empty or zero.
  out.assign(v.size(), T{});
  for (size_t i = 0; i < v.size(); ++i) read_element(v[i], out[i]);
}

template <class F>
void forEachField(const Json& v, F&& fn) {
  if (v.is_null()) return;
  if (!v.is_object()) throw WrongType{"object"};
  // Each key is tested against every name, so a later key that differs only in case, such as
  // "Nonce" after "nonce", overwrites the earlier value.
  for (const auto& [key, value] : v.items()) fn(key, value);
}

void readPoint(const Json& v, MouseTracePoint& p) {
  forEachField(v, [&](const std::string& key, const Json& value) {
    if (keyIs(key, "x")) readInt(value, p.X);
    if (keyIs(key, "y")) readInt(value, p.Y);
    if (keyIs(key, "t")) readInt(value, p.T);
  });
}

void readSignals(const Json& v, ClientSignals& s) {
  forEachField(v, [&](const std::string& key, const Json& value) {
    if (keyIs(key, "webdriver")) readBool(value, s.WebDriver);
    if (keyIs(key, "pluginsLength")) readInt(value, s.PluginsLength);
    if (keyIs(key, "userHelper")) readString(value, s.UserHelper);
    if (keyIs(key, "languages")) readList(value, s.Languages, readString);
    if (keyIs(key, "mouseTraces")) readList(value, s.MouseTraces, readPoint);
    if (keyIs(key, "website")) readString(value, s.Website);
    if (keyIs(key, "platform")) readString(value, s.Platform);
    if (keyIs(key, "concurrency")) readInt(value, s.Concurrency);
  });
}

template <class T, class F>
Result<T> decode(std::string_view text, F&& read) {
  // Parsing does not throw; malformed text yields a discarded value.
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("invalid JSON", ErrorKind::kInvalid);
  T out;
  // Reading fills `out` in place, and on a throw that half-filled value is dropped.
  try {
    read(doc, out);
  } catch (const WrongType& e) {
    return Fail("JSON value of the wrong type: want " + e.what, ErrorKind::kInvalid);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what(), ErrorKind::kInvalid);
  }
  return out;
}

bool contains(std::string_view text, std::string_view sub) {
  return text.find(sub) != std::string_view::npos;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> subs) {
  return std::any_of(subs.begin(), subs.end(), [&](std::string_view s) { return contains(text, s); });
}

// Differences of integer coordinates wrap as 64-bit integers do, then count as doubles.
double diff(int64_t a, int64_t b) {
  // For example, a = INT64_MAX and b = -1 wrap to INT64_MIN, about -9.22e18.
  return static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)));
}

constexpr size_t kLinearityMinPoints = 5;
constexpr size_t kLinearityWindow = 10;
constexpr double kLinearityShare = 0.8;
// The tolerance on the cross product of two steps, below which they count as parallel.
constexpr double kParallelEpsilon = 1e-9;
// Distance units per time unit, as the trace's own coordinates and timestamps give them.
constexpr double kMaxSpeed = 20.0;
constexpr double kMaxInstantJump = 100.0;

}  // namespace

Result<ValidationBody> DecodeValidationBody(std::string_view json) {
  return decode<ValidationBody>(json, [](const Json& doc, ValidationBody& body) {
    forEachField(doc, [&](const std::string& key, const Json& value) {
      if (keyIs(key, "nonce")) readString(value, body.Nonce);
      if (keyIs(key, "h-captcha-response")) readString(value, body.HCaptchaToken);
      if (keyIs(key, "signals")) readSignals(value, body.Signals);
    });
  });
}

Result<ClientSignals> DecodeClientSignals(std::string_view json) {
  return decode<ClientSignals>(json, readSignals);
}

std::pair<bool, std::string_view> ValidateHeaders(const net::http::Request& request) {
  // An empty header value counts as missing, and the first missing header decides the reason.
  if (request.headers.Get("User-Agent").empty()) return {false, "missing_user_agent"};
  if (request.headers.Get("Accept-Language").empty()) return {false, "missing_accept_language"};
  if (request.headers.Get("Accept").empty()) return {false, "missing_accept"};
  return {true, {}};
}

std::pair<bool, std::string_view> IsBot(const net::http::Request& request,
                                        const ClientSignals& signals) {
  // The user agent is lowercased once, so every substring test that follows ignores case.
  const std::string ua = lowerAscii(request.headers.Get("User-Agent"));
  const bool mobile = containsAny(ua, {"mobile", "android", "iphone", "ipad"});
  if (!signals.Website.empty()) return {true, "honeypot_filled"};
  if (signals.WebDriver) return {true, "webdriver_flag"};
  // Zero plugins counts only for desktop agents that name chrome or firefox; other agents pass
  // this test.
  if (!mobile && signals.PluginsLength == 0 && containsAny(ua, {"chrome", "firefox"})) {
    return {true, "no_plugins_desktop"};
  }
  if (signals.Languages.empty()) return {true, "no_languages"};
  // The platform tests are substring matches: "Win32" lowers to "win32", which needs "windows" in
  // the user agent.
  if (!signals.Platform.empty()) {
    const std::string p = lowerAscii(signals.Platform);
    if (contains(p, "win") && !contains(ua, "windows")) return {true, "platform_mismatch_win"};
    if (contains(p, "linux") && !containsAny(ua, {"linux", "android"})) {
      return {true, "platform_mismatch_linux"};
    }
    if (contains(p, "mac") && !containsAny(ua, {"mac", "iphone", "ipad"})) {
      return {true, "platform_mismatch_mac"};
    }
  }
  if (!mobile && signals.Concurrency == 0) return {true, "no_concurrency_desktop"};
  // Each trace test compares consecutive points, so it needs at least two.
  if (signals.MouseTraces.size() > 1) {
    if (detectPerfectLinearity(signals.MouseTraces)) return {true, "trace_linearity"};
    if (detectSuperhumanSpeed(signals.MouseTraces)) return {true, "trace_speed"};
  }
  return {false, {}};
}

bool detectPerfectLinearity(const std::vector<MouseTracePoint>& points) {
  if (points.size() < kLinearityMinPoints) return false;
  const size_t m = std::min(points.size(), kLinearityWindow);
  const MouseTracePoint* w = points.data() + (points.size() - m);
  if (m < 3) return false;
  // The first step of the window sets the reference direction. If that step has zero length, every
  // cross product is zero, and every moving step counts as parallel.
  const double dx0 = diff(w[1].X, w[0].X);
  const double dy0 = diff(w[1].Y, w[0].Y);
  size_t parallel = 0;
  for (size_t i = 1; i + 1 < m; ++i) {
    const double dx = diff(w[i + 1].X, w[i].X);
    const double dy = diff(w[i + 1].Y, w[i].Y);
    if (dx == 0 && dy == 0) continue;
    // The sign of the cross product is not checked, so a step in the opposite direction also
    // counts as parallel. For example, ten points on one line give 8 parallel steps of 9, and
    // 0.889 > 0.8 fires.
    if (std::abs(dx * dy0 - dy * dx0) < kParallelEpsilon) ++parallel;
  }
  // Divided by all m - 1 segments although the first only sets the direction: short windows
  // (5 or 6 points) never fire.
  return static_cast<double>(parallel) / static_cast<double>(m - 1) > kLinearityShare;
}

bool detectSuperhumanSpeed(const std::vector<MouseTracePoint>& points) {
  for (size_t i = 1; i < points.size(); ++i) {
    const MouseTracePoint& p = points[i - 1];
    const MouseTracePoint& q = points[i];
    // Timestamps wrap as in diff, so a later point with a smaller T gives dt <= 0 and is judged by
    // the jump limit.
    const auto dt = static_cast<int64_t>(static_cast<uint64_t>(q.T) - static_cast<uint64_t>(p.T));
    const double dx = diff(q.X, p.X);
    const double dy = diff(q.Y, p.Y);
    const double dist = std::sqrt(dx * dx + dy * dy);
    // For example, dx 30 and dy 40 give a distance of 50. Over dt 2 that is 25 and fires; over dt
    // 3 it is about 16.7 and does not.
    if (dt > 0 && dist / static_cast<double>(dt) > kMaxSpeed) return true;
    if (dt <= 0 && dist > kMaxInstantJump) return true;
  }
  return false;
}

std::optional<std::string> VerifyWASMSignature(std::string_view signedNonce) {
  // The split is at the first colon, so the nonce never contains one; a second colon in the
  // signature rejects the whole string.
  const size_t colon = signedNonce.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view nonce = signedNonce.substr(0, colon);
  const std::string_view sig = signedNonce.substr(colon + 1);
  if (sig.find(':') != std::string_view::npos) return std::nullopt;
  // The expected value is computed from the nonce alone and compared with a constant-time
  // equality, so hex in another case does not match.
  if (!ConstantTimeEquals(sig, HmacSha256Hex(solverKey(), nonce))) return std::nullopt;
  return std::string(nonce);
}

void SetSolverKey(std::string key) { solverKey() = std::move(key); }
const std::string& SolverKey() { return solverKey(); }

}  // namespace quarrow::verification
