/*
 * Serializes the API handlers' answers and reads their request bodies. Every JSON answer goes
 * through send, which sets the content type, writes the status, then writes the body with a
 * newline appended. encode dumps a value compactly and passes the text through zone::HTMLSafeJSON.
 * The query helpers read parameters through net::http::FormValue.
 */
#include "api/respond.h"

#include <array>
#include <optional>

#include "net/http/form.h"
#include "zone/records.h"

namespace quarrow::api {
namespace {

template <class J>
std::string encode(const J& value) {
  // dump(-1) gives compact output; error_handler_t::replace puts U+FFFD in place of invalid UTF-8
  // instead of throwing.
  return zone::HTMLSafeJSON(value.dump(-1, ' ', false, J::error_handler_t::replace));
}

// Every argument of a co_await here and in the handlers is a named object, and the file work
// handed to the I/O pool captures only references to them: g++ 12 destroys some temporaries of a
// co_await expression twice.
awaitable<void> send(net::http::ResponseWriter& w, int status, std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // Appends in place, which is why body is taken by non-const reference and callers pass named
  // locals.
  body += '\n';
  (void)co_await w.Write(body);
}

nlohmann::json errorAnswer(std::string_view message) { return nlohmann::json{{"error", message}}; }

}  // namespace

// Headers and status only, with no body written.
awaitable<void> writeJSON(net::http::ResponseWriter& w, int status) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  co_return;
}

awaitable<void> writeJSON(net::http::ResponseWriter& w, int status, const nlohmann::json& value) {
  std::string body = encode(value);
  co_await send(w, status, body);
}

awaitable<void> writeJSON(net::http::ResponseWriter& w, int status,
                          const nlohmann::ordered_json& value) {
  std::string body = encode(value);
  co_await send(w, status, body);
}

awaitable<void> writeJSON(net::http::ResponseWriter& w, int status, const RawJSON& value) {
  // Copied because send appends the newline to its argument.
  std::string body = value.text;
  co_await send(w, status, body);
}

awaitable<void> writeError(net::http::ResponseWriter& w, int status, std::string_view message) {
  nlohmann::json body = errorAnswer(message);
  co_await writeJSON(w, status, body);
}

awaitable<void> writePlainError(net::http::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  (void)co_await w.Write(body);
}

awaitable<Result<std::string>> readBody(net::http::Request& request) {
  std::string out;
  // With no body object, the result is an empty string and success.
  if (!request.body) co_return out;
  // Content-Length only sizes the reservation; the loop reads until Read reports 0 bytes.
  if (request.content_length > 0) out.reserve(static_cast<size_t>(request.content_length));
  std::array<char, 16384> buf;
  for (;;) {
    auto n = co_await request.body->Read(buf);
    // On a read error, the text already read is discarded.
    if (!n) co_return Fail("read request body", n.error());
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  co_return out;
}

std::string queryValue(std::string_view raw_query, std::string_view name) {
  return net::http::FormValue(raw_query, name).value_or(std::string());
}

nlohmann::json messageAnswer(std::string_view message, std::string_view key,
                             std::string_view value) {
  return nlohmann::json{{"message", message}, {key, value}};
}

nlohmann::json countAnswer(size_t count, std::string_view message) {
  return nlohmann::json{{"count", count}, {"message", message}};
}

bool persistRequested(const net::http::Request& request) {
  // Only exactly "true" counts: "persist=True" and "persist=1" both leave it off.
  return queryValue(request.raw_query, "persist") == "true";
}

}  // namespace quarrow::api
