// The purge route's decision, apart from the purge itself. Internal to the API module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarrow::api {

// What a purge request asks for: an answer at once (kAnswer: `status` and `error`), or one of the
// cache's three purges with its argument.
struct PurgePlan {
  enum class Op { kAnswer, kAll, kPrefix, kURLs } op = Op::kAnswer;
  int status = 0;
  std::string error;
  std::string prefix;
  std::vector<std::string> urls;
};

// Checks in order: the body decodes as {"type", "value"}; a cache exists; the type and its value.
PurgePlan planPurge(std::string_view body, bool have_cache);

// {"status": "success"}
nlohmann::json successAnswer();

}  // namespace quarrow::api
