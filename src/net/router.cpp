#include "net/router.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "net/http/failure.h"

namespace quarrow::net {

awaitable<void> NotFound(http::Request&, http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(404);
  (void)co_await w.Write("404 page not found");
}

namespace {
void reportFailure(const http::Request& request, std::string_view what) {
  http::ReportFailure({.what = what,
                       .method = request.method,
                       .target = request.target,
                       .remote = request.remote_addr});
}

// The handler is a parameter, so the coroutine frame owns a reference to it: a coroutine lambda's
// captures live in the lambda object, which may be gone before the request ends.
awaitable<void> recovered(std::shared_ptr<const http::Handler> next, http::Request& request,
                          http::ResponseWriter& w) {
  bool failed = false;
  try {
    co_await (*next)(request, w);
  } catch (const std::exception& e) {
    reportFailure(request, e.what());
    failed = true;
  } catch (...) {
    reportFailure(request, "unknown failure");
    failed = true;
  }
  // Once a status is fixed part of the answer may be out: a reset or a cut connection is
  // the only honest end. Otherwise the client gets a plain 500.
  if (failed && w.HeaderWritten()) {
    w.Abort();
  } else if (failed) {
    w.WriteHeader(500);
  }
}

}  // namespace

http::Handler Recover(http::Handler next) {
  auto shared = std::make_shared<const http::Handler>(std::move(next));
  return [shared](http::Request& request, http::ResponseWriter& w) {
    return recovered(shared, request, w);
  };
}

http::Handler MakeRouter(http::Handler proxy) {
  // Not a coroutine itself: it hands back the chosen handler's own, one frame less per request.
  return Recover([proxy = std::move(proxy)](http::Request& request,
                                            http::ResponseWriter& w) -> awaitable<void> {
    bool routed = std::find(kProxyMethods.begin(), kProxyMethods.end(), request.method) !=
                  kProxyMethods.end();
    return routed ? proxy(request, w) : NotFound(request, w);
  });
}

void ServeMux::Handle(std::string pattern, http::Handler handler) {
  if (!pattern.empty() && pattern.back() == '/') {
    prefix_.push_back({std::move(pattern), std::move(handler)});
    std::stable_sort(prefix_.begin(), prefix_.end(), [](const Route& a, const Route& b) {
      return a.pattern.size() > b.pattern.size();
    });
  } else {
    exact_.push_back({std::move(pattern), std::move(handler)});
  }
}

const http::Handler* ServeMux::Match(std::string_view path) const {
  for (const auto& r : exact_) {
    if (r.pattern == path) return &r.handler;
  }
  for (const auto& r : prefix_) {
    if (path.starts_with(r.pattern)) return &r.handler;
  }
  return nullptr;
}

awaitable<void> ServeMux::Serve(http::Request& request, http::ResponseWriter& w) const {
  if (const http::Handler* h = Match(request.path)) {
    co_await (*h)(request, w);
  } else {
    co_await NotFound(request, w);
  }
}

http::Handler ServeMux::AsHandler() const {
  return [this](http::Request& request, http::ResponseWriter& w) { return Serve(request, w); };
}

}  // namespace quarrow::net
