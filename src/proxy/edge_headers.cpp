/*
 * Sets the identity headers the edge adds to responses, and caches per thread the sealed field
 * sets that carry them plus "Edge-Cache". setEdgeFields builds on setDefaultHeaders, which builds
 * on setCommonHeaders. preparedEdgeFields rebuilds its cached set whenever AltSvc(), NodeName() or
 * NodeLocation() return values other than those it was built from.
 */
#include "proxy/edge_headers.h"

#include <array>
#include <string>

#include "proxy/identity.h"
#include "net/http/listed_name.h"
#include "upstream/hop_by_hop.h"

namespace quarrow::proxy {

// Matches the name against kEdgeOwnedHeaders. Callers use it to drop stored copies of these
// headers before replay.
bool isEdgeOwnedHeader(std::string_view name) {
  return net::http::IsListedName<kEdgeOwnedHeaders>(name);
}

void setCommonHeaders(net::http::Headers& headers) {
  headers.Set(kHeaderStrictTransportSecurity, kStrictTransportSecurityValue);
  // A node without a name or location sends no such header, not an empty one.
  if (!NodeName().empty()) headers.Set(kHeaderEdgeNode, NodeName());
  if (!NodeLocation().empty()) headers.Set(kHeaderEdgeLocation, NodeLocation());
}

void setCommonHeaders(net::http::ResponseWriter& writer) { setCommonHeaders(writer.Header()); }

void setDefaultHeaders(net::http::Headers& headers) {
  headers.Set(kHeaderServer, kServerValue);
  headers.Set(kHeaderAltSvc, AltSvc());
  setCommonHeaders(headers);
}

void setDefaultHeaders(net::http::ResponseWriter& writer) { setDefaultHeaders(writer.Header()); }

void setEdgeFields(net::http::Headers& out, std::string_view edge_cache) {
  setDefaultHeaders(out);
  out.Set(kHeaderEdgeCache, edge_cache);
}

// setEdgeFields prepared once per worker thread and "Edge-Cache" value, and again only when the
// node's identity (the values those fields carry) changes.
std::shared_ptr<const net::http::PreparedFields> preparedEdgeFields(std::string_view edge_cache) {
  // Each slot records the values its fields were built from, so a change in any of them makes the
  // slot stale.
  struct Slot {
    std::string edge_cache, alt_svc, node, location;
    std::shared_ptr<const net::http::PreparedFields> fields;
  };
  // "HIT", "MISS", "BYPASS" and a spare.
  thread_local std::array<Slot, 4> slots;
  // Round-robin cursor for choosing which slot to overwrite when no slot holds this edge_cache
  // value.
  thread_local size_t next = 0;
  // A slot is reusable only if its fields exist and all four recorded values equal the current
  // ones.
  auto current = [&](const Slot& s) {
    return s.fields && s.edge_cache == edge_cache && s.alt_svc == AltSvc() && s.node == NodeName() &&
           s.location == NodeLocation();
  };
  for (const Slot& s : slots) {
    if (current(s)) return s.fields;
  }
  net::http::Headers edge;
  setEdgeFields(edge, edge_cache);
  auto fields = std::make_shared<net::http::PreparedFields>();
  // Every field replaces the answer's own field of the same name instead of adding a second copy.
  for (const auto& f : edge) fields->Add(f.name, f.value, /*replaces=*/true);
  fields->Seal();
  Slot* slot = nullptr;
  // A stale slot for the same "Edge-Cache" value is rebuilt in place, so one value never holds two
  // slots. For example, after an Alt-Svc change, "HIT" overwrites its old slot instead of evicting
  // "MISS".
  for (Slot& s : slots) {
    if (s.edge_cache == edge_cache) slot = &s;
  }
  if (!slot) slot = &slots[next++ % slots.size()];
  *slot = Slot{std::string(edge_cache), AltSvc(), NodeName(), NodeLocation(), fields};
  return fields;
}

}  // namespace quarrow::proxy
