// Cache purge: everything, every object under a key prefix, or a list of keys.
#include "api/cache_handlers.h"

#include "api/handlers.h"
#include "api/respond.h"
#include "cache/cache.h"
#include "cache/io_pool.h"
#include "common/json.h"
#include "logger/logger.h"
#include "net/http/headers.h"

namespace quarrow::api {
namespace {

using Json = nlohmann::ordered_json;

// Used both for a body that will not decode and for one that could not be read, so both cases
// answer with the same 400 text.
constexpr std::string_view kInvalidBody = "Invalid request body";

// op stays kAnswer, which handlePurgeCache takes to mean: write status and error, and stop.
PurgePlan answer(int status, std::string error) {
  PurgePlan plan;
  plan.status = status;
  plan.error = std::move(error);
  return plan;
}

// {"type": text, "value": anything}; keys match without regard to case, the last one wins.
bool decodeRequest(std::string_view body, std::string& type, Json& value) {
  auto parsed = ParseJSON(body, JSONInput::kFirstValue);
  // A body of JSON null is accepted and leaves type empty; planPurge then refuses it as an invalid
  // type, but only after the cache check.
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return false;
  if (parsed->is_null()) return true;
  for (const auto& [name, v] : parsed->items()) {
    if (net::http::EqualFold(name, "type")) {
      // A null type is skipped, so an earlier "type" key keeps its value.
      if (v.is_null()) continue;
      if (!v.is_string()) return false;
      type = v.get<std::string>();
    } else if (net::http::EqualFold(name, "value")) {
      // value may have any JSON type; planPurge checks its shape for each purge type.
      value = v;
    }
  }
  return true;
}

}  // namespace

PurgePlan planPurge(std::string_view body, bool have_cache) {
  std::string type;
  Json value;
  // The body is checked before the cache, so a bad body answers 400 even when no cache exists.
  if (!decodeRequest(body, type, value)) return answer(400, std::string(kInvalidBody));
  if (!have_cache) return answer(503, "Cache not initialized");
  PurgePlan plan;
  if (type == "all") {
    plan.op = PurgePlan::Op::kAll;
  } else if (type == "zone" || type == "path") {
    // Both "zone" and "path" become the same prefix purge.
    if (!value.is_string() || value.get<std::string>().empty()) {
      return answer(400, "Value must be a non-empty string for zone/path purge");
    }
    plan.op = PurgePlan::Op::kPrefix;
    plan.prefix = value.get<std::string>();
  } else if (type == "file") {
    if (value.is_string()) {
      plan.urls.push_back(value.get<std::string>());
    } else if (value.is_array()) {
      // Items that are not strings are dropped: ["a", 1] purges only "a", while [1] or [] is
      // refused below.
      for (const auto& item : value) {
        if (item.is_string()) plan.urls.push_back(item.get<std::string>());
      }
      if (plan.urls.empty()) {
        return answer(400, "Value must be a non-empty string or array of strings for file purge");
      }
    } else {
      return answer(400, "Value must be a string or array of strings for file purge");
    }
    plan.op = PurgePlan::Op::kURLs;
  } else {
    return answer(400, "Invalid purge type. Must be 'all', 'zone', 'path', or 'file'");
  }
  return plan;
}

// The purge removes files, so it runs on the I/O pool; the worker only waits for it.
awaitable<void> handlePurgeCache(Request& r, ResponseWriter& w, const PathValues&) {
  auto body = co_await readBody(r);
  cache::Cache* store = cache::Current();
  PurgePlan plan =
      body ? planPurge(*body, store != nullptr) : answer(400, std::string(kInvalidBody));
  if (plan.op == PurgePlan::Op::kAnswer) {
    co_await writeError(w, plan.status, plan.error);
    co_return;
  }
  // A pointer to the plan, which lives in this frame across the co_await, because RunIo returns
  // only after the purge has finished.
  const PurgePlan* p = &plan;
  auto purge = [store, p]() -> Result<void> {
    switch (p->op) {
      case PurgePlan::Op::kAll:
        return store->PurgeAll();
      case PurgePlan::Op::kPrefix:
        return store->PurgePrefix(p->prefix);
      default:
        // Only kURLs can reach this point, since kAnswer returned above.
        return store->PurgeURLs(p->urls);
    }
  };
  Result<void> purged = co_await cache::RunIo(purge);
  if (!purged) {
    logger::App().Error().Err(purged.error()).Msg("Failed to purge cache");
    co_await writeError(w, 500, "Failed to purge cache");
    co_return;
  }
  // Kept as a named object, following the rule for co_await arguments set out in respond.cpp.
  nlohmann::json success = successAnswer();
  co_await writeJSON(w, 200, success);
}

nlohmann::json successAnswer() { return nlohmann::json{{"status", "success"}}; }

}  // namespace quarrow::api
