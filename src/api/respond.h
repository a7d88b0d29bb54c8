// How the API's handlers read requests and write answers. Internal to the API module.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "net/http/request.h"
#include "net/http/response_writer.h"

namespace quarrow::api {

// JSON text that is already encoded (compact and HTML-safe), written as it is.
struct RawJSON {
  std::string text;
};

// "Content-Type: application/json", the status, then the value (if any) as compact JSON with
// "<", ">", "&" as unicode escapes, followed by a newline. A map-shaped body (nlohmann::json)
// has its keys in sorted order; a record (ordered_json) keeps the order it was built in.
awaitable<void> writeJSON(net::http::ResponseWriter& w, int status);
awaitable<void> writeJSON(net::http::ResponseWriter& w, int status, const nlohmann::json& value);
awaitable<void> writeJSON(net::http::ResponseWriter& w, int status,
                          const nlohmann::ordered_json& value);
awaitable<void> writeJSON(net::http::ResponseWriter& w, int status, const RawJSON& value);

// {"error": message}
awaitable<void> writeError(net::http::ResponseWriter& w, int status, std::string_view message);

// The guards' and the router's plain-text answers: the text and a newline.
awaitable<void> writePlainError(net::http::ResponseWriter& w, int status, std::string_view text);

// The whole request body; empty when there is none.
awaitable<Result<std::string>> readBody(net::http::Request& request);

// The first value of a query parameter, percent-decoded ("+" is a blank); empty when absent.
std::string queryValue(std::string_view raw_query, std::string_view name);

// Flat answers: {"message": message, key: value} and {"count": count, "message": message}. Built
// outside the handlers: g++ 12 cannot keep a braced JSON initializer in a coroutine frame.
nlohmann::json messageAnswer(std::string_view message, std::string_view key,
                             std::string_view value);
nlohmann::json countAnswer(size_t count, std::string_view message);

// The answer to a body that is not JSON or holds a value of the wrong type.
inline std::string invalidJSON(const Error& e) { return "invalid JSON: " + e.Text(); }

// The "persist" flag: set only by exactly "true".
bool persistRequested(const net::http::Request& request);

}  // namespace quarrow::api
