// Zone endpoints: list, get, create or replace one, delete one, replace all.
#include "api/handlers.h"
#include "api/respond.h"
#include "cache/io_pool.h"
#include "config/config.h"
#include "logger/logger.h"
#include "zone/api.h"
#include "zone/import.h"
#include "zone/records.h"
#include "zone/registry.h"

namespace quarrow::api {
namespace {

using zone::JSONLayout;

// Looked up through config::Get() on every call, so each persist or delete uses the ZonePath the
// configuration holds at that moment.
const std::string& zonePath() { return config::Get().ZonePath; }

}  // namespace

// Encodes every zone the registry returns, in compact layout, and sends that text as the 200 body
// through RawJSON.
awaitable<void> handleListZones(Request&, ResponseWriter& w, const PathValues&) {
  auto zones = zone::registry().GetAllZones();
  RawJSON list{zone::EncodeZoneListResponse(zones, JSONLayout::kCompact)};
  co_await writeJSON(w, 200, list);
}

awaitable<void> handleGetZone(Request&, ResponseWriter& w, const PathValues& p) {
  std::string_view name = p.Get("name");
  // Linear search by exact name: the first zone whose Zone equals the path's name is sent, and a
  // name matching none falls through to the 404.
  for (const auto& z : zone::registry().GetAllZones()) {
    if (z->Zone == name) {
      RawJSON found{zone::EncodeZoneResponse(*z, JSONLayout::kCompact)};
      co_await writeJSON(w, 200, found);
      co_return;
    }
  }
  co_await writeError(w, 404, "zone not found");
}

awaitable<void> handlePutZone(Request& r, ResponseWriter& w, const PathValues& p) {
  auto body = co_await readBody(r);
  // A failed body read becomes the same Fail as a decode error, so both answer 400 through
  // invalidJSON.
  Result<zone::ZoneRequest> req = body ? zone::DecodeZoneRequest(*body) : Fail(body.error());
  if (!req) {
    std::string error = invalidJSON(req.error());
    co_await writeError(w, 400, error);
    co_return;
  }
  // A name in the body wins over the path's.
  std::string name = req->Zone.empty() ? std::string(p.Get("name")) : req->Zone;
  // Checked in this order: a request lacking both domains and upstreams is told only about
  // domains.
  if (req->Domains.empty()) {
    co_await writeError(w, 400, "domains are required");
    co_return;
  }
  if (req->Upstreams.empty()) {
    co_await writeError(w, 400, "upstreams are required");
    co_return;
  }
  auto created =
      zone::CreateZoneFromAPI(name, std::move(req->Domains), std::move(req->Upstreams), req->Rules);
  if (!created) {
    std::string error = "failed to create zone: " + created.error().Text();
    co_await writeError(w, 400, error);
    co_return;
  }
  zone::ZonePtr z = std::move(*created);
  // The zone is in the registry before any disk write, so a failed persist below answers 500 while
  // the new zone stays registered.
  zone::registry().AddZone(z);
  if (persistRequested(r)) {
    const zone::Zone& written = *z;
    // The lambda captures the zone by reference; z keeps it alive in the coroutine frame until
    // RunIo's awaited result is back.
    auto write = [&written] { return zone::PersistZone(written, zonePath()); };
    Result<void> persisted = co_await cache::RunIo(write);
    if (!persisted) {
      logger::App()
          .Error()
          .Err(persisted.error())
          .Str("zone", z->Zone)
          .Msg("Failed to persist zone to disk");
      std::string error = "zone added but failed to persist: " + persisted.error().Text();
      co_await writeError(w, 500, error);
      co_return;
    }
  }
  nlohmann::json answer = messageAnswer("zone created/updated", "zone", z->Zone);
  co_await writeJSON(w, 200, answer);
}

awaitable<void> handleDeleteZone(Request& r, ResponseWriter& w, const PathValues& p) {
  std::string name(p.Get("name"));
  // The registry decides existence: a zone unknown to it answers 404 and no file is touched, even
  // when persistence is requested.
  if (!zone::registry().RemoveZone(name)) {
    co_await writeError(w, 404, "zone not found");
    co_return;
  }
  if (persistRequested(r)) {
    auto remove = [&name] { return zone::DeleteZoneFile(name, zonePath()); };
    Result<void> removed = co_await cache::RunIo(remove);
    // A failed file removal is only logged; the answer stays 200 because the zone is already gone
    // from the registry.
    if (!removed) {
      logger::App()
          .Error()
          .Err(removed.error())
          .Str("zone", name)
          .Msg("Failed to delete zone file from disk");
    }
  }
  nlohmann::json answer = messageAnswer("zone deleted", "zone", name);
  co_await writeJSON(w, 200, answer);
}

awaitable<void> handleBulkPutZones(Request& r, ResponseWriter& w, const PathValues&) {
  auto body = co_await readBody(r);
  Result<std::vector<zone::ZoneRequest>> reqs =
      body ? zone::DecodeZoneRequests(*body) : Fail(body.error());
  if (!reqs) {
    std::string error = invalidJSON(reqs.error());
    co_await writeError(w, 400, error);
    co_return;
  }
  // Every entry is built before anything changes: the first bad one leaves the zones as they are.
  std::vector<zone::ZonePtr> zones;
  zones.reserve(reqs->size());
  // Example: with entries [valid, {"zone": ""}] the loop builds the first, then stops at index 1
  // with "zone name required at index 1", and the registry is left unchanged.
  for (size_t i = 0; i < reqs->size(); ++i) {
    zone::ZoneRequest& req = (*reqs)[i];
    std::string failure;
    if (req.Zone.empty()) {
      failure = "zone name required at index " + intToString(static_cast<int64_t>(i));
    } else if (req.Domains.empty()) {
      failure = "domains required for zone " + req.Zone;
    } else if (req.Upstreams.empty()) {
      failure = "upstreams required for zone " + req.Zone;
    } else if (auto created = zone::CreateZoneFromAPI(req.Zone, std::move(req.Domains),
                                                      std::move(req.Upstreams), req.Rules);
               !created) {
      failure = "failed to create zone " + req.Zone + ": " + created.error().Text();
    } else {
      // Reached only when all three checks passed and CreateZoneFromAPI succeeded, so zones holds
      // the built entries in request order with none skipped.
      zones.push_back(std::move(*created));
    }
    if (!failure.empty()) {
      co_await writeError(w, 400, failure);
      co_return;
    }
  }
  // An empty array passes the loop untouched and reaches here with no zones; the answer then
  // counts 0.
  zone::registry().ReplaceAllZones(zones);
  if (persistRequested(r)) {
    auto write = [&zones] { return zone::PersistAllZones(zones, zonePath()); };
    Result<void> persisted = co_await cache::RunIo(write);
    if (!persisted) {
      logger::App().Error().Err(persisted.error()).Msg("Failed to persist zones to disk");
      std::string error = "zones replaced but failed to persist: " + persisted.error().Text();
      co_await writeError(w, 500, error);
      co_return;
    }
  }
  nlohmann::json answer = countAnswer(zones.size(), "all zones replaced");
  co_await writeJSON(w, 200, answer);
}

}  // namespace quarrow::api
