#include "api/respond.h"

#include <array>
#include <optional>

#include "zone/records.h"

namespace quarrow::api {
namespace {

template <class J>
std::string encode(const J& value) {
  return zone::HTMLSafeJSON(value.dump(-1, ' ', false, J::error_handler_t::replace));
}

// Every argument of a co_await here and in the handlers is a named object, and the file work
// handed to the I/O pool captures only references to them: g++ 12 destroys some temporaries of a
// co_await expression twice.
awaitable<void> send(http::ResponseWriter& w, int status, std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  body += '\n';
  (void)co_await w.Write(body);
}

nlohmann::json errorAnswer(std::string_view message) { return nlohmann::json{{"error", message}}; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescapeQuery(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

awaitable<void> writeJSON(http::ResponseWriter& w, int status) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  co_return;
}

awaitable<void> writeJSON(http::ResponseWriter& w, int status, const nlohmann::json& value) {
  std::string body = encode(value);
  co_await send(w, status, body);
}

awaitable<void> writeJSON(http::ResponseWriter& w, int status,
                          const nlohmann::ordered_json& value) {
  std::string body = encode(value);
  co_await send(w, status, body);
}

awaitable<void> writeJSON(http::ResponseWriter& w, int status, const RawJSON& value) {
  std::string body = value.text;
  co_await send(w, status, body);
}

awaitable<void> writeError(http::ResponseWriter& w, int status, std::string_view message) {
  nlohmann::json body = errorAnswer(message);
  co_await writeJSON(w, status, body);
}

awaitable<void> writePlainError(http::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  (void)co_await w.Write(body);
}

awaitable<Result<std::string>> readBody(http::Request& request) {
  std::string out;
  if (!request.body) co_return out;
  if (request.content_length > 0) out.reserve(static_cast<size_t>(request.content_length));
  std::array<char, 16384> buf;
  for (;;) {
    auto n = co_await request.body->Read(buf);
    if (!n) co_return Fail("read request body", n.error());
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  co_return out;
}

std::string queryValue(std::string_view raw_query, std::string_view name) {
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // A pair holding ";" is malformed and dropped, as is one with a broken escape.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = unescapeQuery(pair.substr(0, eq));
    if (!key || *key != name) continue;
    auto value = unescapeQuery(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (value) return *value;
  }
  return {};
}

nlohmann::json messageAnswer(std::string_view message, std::string_view key,
                             std::string_view value) {
  return nlohmann::json{{"message", message}, {key, value}};
}

nlohmann::json countAnswer(size_t count, std::string_view message) {
  return nlohmann::json{{"count", count}, {"message", message}};
}

bool persistRequested(const http::Request& request) {
  return queryValue(request.raw_query, "persist") == "true";
}

}  // namespace quarrow::api
