// The management API's router: method-and-path patterns with single-segment parameters.
//
//   router.Handle("GET", "/api/v1/zones/{name}", handler);
//
// The most specific matching pattern wins (a literal segment beats a parameter, any segmented
// pattern beats "/"); the pattern "/" matches every path. A GET route also answers HEAD. A path
// that matches patterns of other methods only is answered 405 with "Allow" naming their methods;
// a path that is not in clean form is redirected permanently to its clean form.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http/handler.h"

namespace quarrow::api {

// The texts of a request's "{name}" segments, percent-decoded.
class PathValues {
 public:
  void Set(std::string name, std::string value) {
    values_.emplace_back(std::move(name), std::move(value));
  }
  // Empty when the pattern has no such parameter.
  std::string_view Get(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

using RouteHandler = std::function<awaitable<void>(net::http::Request&, net::http::ResponseWriter&,
                                                   const PathValues&)>;

class Router {
 public:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;  // the pattern split at "/", without the leading one
    RouteHandler handler;
  };

  void Handle(std::string method, std::string pattern, RouteHandler handler);

  // What the router does with a request.
  struct Decision {
    enum class Kind { kServe, kRedirect, kMethodNotAllowed, kNotFound } kind = Kind::kNotFound;
    const Route* route = nullptr;  // kServe
    PathValues values;             // kServe
    std::string location;          // kRedirect: the clean path, query kept
    std::string allow;             // kMethodNotAllowed: "GET, HEAD, PUT"
  };
  // `path` is the decoded path (checked for clean form), `raw_path` the path as received (its
  // segments are matched), `raw_query` is kept in a redirect.
  Decision Resolve(std::string_view method, std::string_view path, std::string_view raw_path,
                   std::string_view raw_query) const;

  awaitable<void> Serve(net::http::Request& request, net::http::ResponseWriter& w) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

// The lexical clean form of a rooted path: no empty, "." or ".." segments; a trailing slash kept.
std::string CleanPath(std::string_view path);

}  // namespace quarrow::api
