/*
 * Matches requests to routes by whole path segments, where a segment written "{name}" binds a
 * parameter. Resolve first redirects any path that CleanPath would change. Otherwise it tests
 * every route against the raw path's segments, picks the most specific route whose method answers,
 * and gathers the methods of all matching routes for a 405 Allow header. Serve acts on that
 * decision. Handle appends to routes_ and Resolve reads it with no lock, so registration has to
 * finish before serving starts.
 */
#include "api/router.h"

#include <algorithm>
#include <set>

#include "api/respond.h"

namespace quarrow::api {
namespace {

// "{}" also counts as a parameter, one with an empty name.
bool isParameter(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// One leading slash is dropped: "/a//b/" gives "a", "", "b", "", and both "" and "/" give no
// segments.
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return out;
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Only the pattern "/" ends up with no segments, because Handle skips splitting it, so it matches
// every path.
bool catchAll(const Router::Route& r) { return r.segments.empty(); }

// Whether the route's pattern matches the path's segments; fills the parameter values.
bool matches(const Router::Route& r, const std::vector<std::string_view>& raw, PathValues* values) {
  if (catchAll(r)) return true;
  if (r.segments.size() != raw.size()) return false;
  PathValues found;
  for (size_t i = 0; i < raw.size(); ++i) {
    const std::string& want = r.segments[i];
    // The path is split before decoding, so an encoded "%2F" stays inside one segment.
    auto decoded = net::http::PercentDecodePath(raw[i]);
    if (!decoded) return false;
    if (isParameter(want)) {
      // An empty parameter segment never matches: "/api/v1/zones/" does not match "{name}".
      if (decoded->empty()) return false;
      found.Set(want.substr(1, want.size() - 2), std::move(*decoded));
    } else if (*decoded != want) {
      return false;
    }
  }
  // On a mismatch, values is left untouched.
  if (values) *values = std::move(found);
  return true;
}

// True when `a` is more specific than `b`; both match the same path.
bool moreSpecific(const Router::Route& a, const Router::Route& b) {
  // A catch-all loses to any route that has segments.
  if (catchAll(a) != catchAll(b)) return catchAll(b);
  for (size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
    bool la = !isParameter(a.segments[i]);
    bool lb = !isParameter(b.segments[i]);
    // The first position where one pattern has a literal and the other a parameter decides: "/a/b"
    // beats "/a/{x}".
    if (la != lb) return la;
  }
  // Equal specificity returns false, so Resolve keeps the route it found first.
  return false;
}

bool answers(const Router::Route& r, std::string_view method) {
  // GET routes also serve HEAD.
  return r.method == method || (method == "HEAD" && r.method == "GET");
}

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~/!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

// The clean path as it goes into a Location header.
std::string escapePath(std::string_view path) {
  // Every other byte becomes %XX: a space becomes "%20".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    if (unreserved(c)) {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace

// A linear search; an absent name gives an empty view.
std::string_view PathValues::Get(std::string_view name) const {
  for (const auto& [n, v] : values_) {
    if (n == name) return v;
  }
  return {};
}

// "/a/./b/../c/" becomes "/a/c/"; a ".." at the root is dropped, so "/../x" becomes "/x".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  for (std::string_view segment : splitSegments(path)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string out;
  for (std::string_view segment : kept) out.append("/").append(segment);
  // "" and "/" both clean to "/", so an empty path differs from its clean form and is redirected.
  if (out.empty()) return "/";
  if (path.ends_with('/')) out += '/';
  return out;
}

void Router::Handle(std::string method, std::string pattern, RouteHandler handler) {
  std::vector<std::string> segments;
  // "/" keeps no segments and so acts as the catch-all.
  if (pattern != "/") {
    for (std::string_view s : splitSegments(pattern)) segments.emplace_back(s);
  }
  routes_.push_back(
      {std::move(method), std::move(pattern), std::move(segments), std::move(handler)});
}

Router::Decision Router::Resolve(std::string_view method, std::string_view path,
                                 std::string_view raw_path, std::string_view raw_query) const {
  Decision d;
  // The decoded path is compared; any difference redirects before matching, and the query is kept.
  if (std::string clean = CleanPath(path); clean != path) {
    d.kind = Decision::Kind::kRedirect;
    d.location = escapePath(clean);
    if (!raw_query.empty()) d.location.append("?").append(raw_query);
    return d;
  }
  // Matching uses the raw, still-encoded path, split by segment.
  auto raw = splitSegments(raw_path);
  std::set<std::string> allowed;  // sorted, as the header lists them
  for (const auto& r : routes_) {
    PathValues values;
    if (!matches(r, raw, &values)) continue;
    allowed.insert(r.method);
    // Keeps the Allow header in step with answers(), which lets GET routes serve HEAD.
    if (r.method == "GET") allowed.insert("HEAD");
    if (!answers(r, method)) continue;
    // A later route replaces the current one only when it is strictly more specific.
    if (d.route == nullptr || moreSpecific(r, *d.route)) {
      d.route = &r;
      d.values = std::move(values);
    }
  }
  if (d.route != nullptr) {
    d.kind = Decision::Kind::kServe;
  } else if (!allowed.empty()) {
    d.kind = Decision::Kind::kMethodNotAllowed;
    for (const auto& m : allowed) {
      if (!d.allow.empty()) d.allow += ", ";
      d.allow += m;
    }
  }
  return d;
}

awaitable<void> Router::Serve(net::http::Request& request, net::http::ResponseWriter& w) const {
  Decision d = Resolve(request.method, request.path, request.raw_path, request.raw_query);
  switch (d.kind) {
    case Decision::Kind::kServe:
      co_await d.route->handler(request, w, d.values);
      break;
    case Decision::Kind::kRedirect:
      w.Header().Set("Location", d.location);
      // The redirect is sent with no body.
      w.WriteHeader(301);
      break;
    case Decision::Kind::kMethodNotAllowed:
      w.Header().Set("Allow", d.allow);
      co_await writePlainError(w, 405, "Method Not Allowed");
      break;
    case Decision::Kind::kNotFound:
      co_await writePlainError(w, 404, "404 page not found");
      break;
  }
}

}  // namespace quarrow::api
