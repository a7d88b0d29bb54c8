// The node's ECH configuration, as a DNS HTTPS record's "ech" parameter would carry it.
#include "ech/ech.h"
#include "api/handlers.h"
#include "api/respond.h"

namespace quarrow::api {

awaitable<void> handleGetECHConfig(Request&, ResponseWriter& w, const PathValues&) {
  nlohmann::ordered_json config;
  config["configList"] = ech::MarshalConfigListBase64();
  config["keyCount"] = ech::GetKeys()->size();
  co_await writeJSON(w, 200, config);
}

}  // namespace quarrow::api
