#include "proxy/edge_headers.h"

#include "proxy/identity.h"
#include "upstream/hop_by_hop.h"

namespace quarrow::proxy {

bool isEdgeOwnedHeader(std::string_view name) {
  constexpr uint64_t kLengths = upstream::NameLengthMask(kEdgeOwnedHeaders);
  if (!upstream::MaybeListed(kLengths, name)) return false;
  for (std::string_view owned : kEdgeOwnedHeaders) {
    if (net::http::EqualFold(owned, name)) return true;
  }
  return false;
}

void setCommonHeaders(net::http::Headers& headers) {
  headers.Set(kHeaderStrictTransportSecurity, kStrictTransportSecurityValue);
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

}  // namespace quarrow::proxy
