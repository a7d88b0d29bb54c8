// Certificate endpoints: list, get, create or replace one, delete one, replace all. Private keys
// and certificate bodies are never answered.
#include "api/handlers.h"
#include "api/respond.h"
#include "cache/io_pool.h"
#include "config/config.h"
#include "logger/logger.h"
#include "zone/import.h"
#include "zone/records.h"
#include "zone/registry.h"

namespace quarrow::api {
namespace {

using zone::JSONLayout;

// Read from the current configuration on each call, not cached.
const std::string& certPath() { return config::Get().CertPath; }

}  // namespace

awaitable<void> handleListCertificates(Request&, ResponseWriter& w, const PathValues&) {
  auto infos = zone::registry().GetCertificateInfos();
  // Encoded once, then written unchanged through RawJSON with no second JSON pass.
  RawJSON list{zone::EncodeCertificateListResponse(infos, JSONLayout::kCompact)};
  co_await writeJSON(w, 200, list);
}

awaitable<void> handleGetCertificate(Request&, ResponseWriter& w, const PathValues& p) {
  zone::CertificateInfo info;
  if (!zone::registry().GetCertificateInfo(p.Get("id"), info)) {
    co_await writeError(w, 404, "certificate not found");
    co_return;
  }
  RawJSON found{zone::EncodeCertificateResponse(info, JSONLayout::kCompact)};
  co_await writeJSON(w, 200, found);
}

awaitable<void> handlePutCertificate(Request& r, ResponseWriter& w, const PathValues& p) {
  auto body = co_await readBody(r);
  // A failure to read the body gets the same 400 "invalid JSON" answer as a failure to decode it.
  Result<zone::CertEntry> req = body ? zone::DecodeCertificateRequest(*body) : Fail(body.error());
  if (!req) {
    std::string error = invalidJSON(req.error());
    co_await writeError(w, 400, error);
    co_return;
  }
  // An id in the body wins over the path's.
  std::string id = req->ID.empty() ? std::string(p.Get("id")) : req->ID;
  // Checked in this order, so only the first missing field is reported.
  std::string_view missing;
  if (req->Domains.empty()) {
    missing = "domains are required";
  } else if (req->Certificate.empty()) {
    missing = "certificate is required";
  } else if (req->PrivateKey.empty()) {
    missing = "privateKey is required";
  }
  if (!missing.empty()) {
    co_await writeError(w, 400, missing);
    co_return;
  }
  // The registry changes before any disk write, so if persisting fails below, the certificate
  // stays loaded and the client gets 500.
  auto added = zone::registry().AddCertificate(id, req->Domains, req->Certificate, req->PrivateKey);
  if (!added) {
    std::string error = "failed to add certificate: " + added.error().Text();
    co_await writeError(w, 400, error);
    co_return;
  }
  // Only "?persist=true" writes anything under CertPath.
  if (persistRequested(r)) {
    const zone::CertEntry& e = *req;
    // The references stay valid because req and id live in this frame until RunIo returns.
    auto write = [&e, &id] {
      return zone::PersistCertificate(id, e.Domains, e.Certificate, e.PrivateKey, certPath());
    };
    Result<void> persisted = co_await cache::RunIo(write);
    if (!persisted) {
      logger::App()
          .Error()
          .Err(persisted.error())
          .Str("id", id)
          .Msg("Failed to persist certificate to disk");
      std::string error = "certificate added but failed to persist: " + persisted.error().Text();
      co_await writeError(w, 500, error);
      co_return;
    }
  }
  nlohmann::json answer = messageAnswer("certificate created/updated", "id", id);
  co_await writeJSON(w, 200, answer);
}

awaitable<void> handleDeleteCertificate(Request& r, ResponseWriter& w, const PathValues& p) {
  std::string id(p.Get("id"));
  // The registry entry is removed first; an unknown id answers 404 even with persist set, and then
  // no file is touched.
  if (!zone::registry().RemoveCertificate(id)) {
    co_await writeError(w, 404, "certificate not found");
    co_return;
  }
  if (persistRequested(r)) {
    auto remove = [&id] { return zone::DeleteCertificateFile(id, certPath()); };
    Result<void> removed = co_await cache::RunIo(remove);
    // A failed file removal is only logged, and the answer is still 200, since the registry no
    // longer holds the certificate.
    if (!removed) {
      logger::App()
          .Error()
          .Err(removed.error())
          .Str("id", id)
          .Msg("Failed to delete certificate file from disk");
    }
  }
  nlohmann::json answer = messageAnswer("certificate deleted", "id", id);
  co_await writeJSON(w, 200, answer);
}

awaitable<void> handleBulkPutCertificates(Request& r, ResponseWriter& w, const PathValues&) {
  auto body = co_await readBody(r);
  Result<std::vector<zone::CertEntry>> entries =
      body ? zone::DecodeCertificateRequests(*body) : Fail(body.error());
  if (!entries) {
    std::string error = invalidJSON(entries.error());
    co_await writeError(w, 400, error);
    co_return;
  }
  // Every entry is checked before anything changes.
  for (size_t i = 0; i < entries->size(); ++i) {
    const zone::CertEntry& e = (*entries)[i];
    std::string failure;
    if (e.ID.empty()) {
      // The index is zero-based: a third entry without an id reports "index 2".
      failure = "id required at index " + intToString(static_cast<int64_t>(i));
    } else if (e.Domains.empty()) {
      failure = "domains required for certificate " + e.ID;
    } else if (e.Certificate.empty()) {
      failure = "certificate required for " + e.ID;
    } else if (e.PrivateKey.empty()) {
      failure = "privateKey required for " + e.ID;
    }
    if (!failure.empty()) {
      co_await writeError(w, 400, failure);
      co_return;
    }
  }
  // An empty array passes the checks above and reaches ReplaceAllCertificates with no entries.
  if (auto replaced = zone::registry().ReplaceAllCertificates(*entries); !replaced) {
    std::string error = "failed to replace certificates: " + replaced.error().Text();
    co_await writeError(w, 400, error);
    co_return;
  }
  if (persistRequested(r)) {
    const std::vector<zone::CertEntry>& all = *entries;
    auto write = [&all] { return zone::PersistAllCertificates(all, certPath()); };
    Result<void> persisted = co_await cache::RunIo(write);
    if (!persisted) {
      logger::App().Error().Err(persisted.error()).Msg("Failed to persist certificates to disk");
      std::string error =
          "certificates replaced but failed to persist: " + persisted.error().Text();
      co_await writeError(w, 500, error);
      co_return;
    }
  }
  // The count is the number of entries received, all of which have passed the checks.
  nlohmann::json answer = countAnswer(entries->size(), "all certificates replaced");
  co_await writeJSON(w, 200, answer);
}

}  // namespace quarrow::api
