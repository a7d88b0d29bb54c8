#include "proxy/edge_headers.h"

#include "proxy/identity.h"
#include "upstream/hop_by_hop.h"

namespace quarrow::proxy {

bool isEdgeOwnedHeader(std::string_view name) {
  return upstream::IsListedName<kEdgeOwnedHeaders>(name);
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
