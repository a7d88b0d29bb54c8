#include "proxy/upstream_request.h"

#include <array>

#include "net/http/listed_name.h"
#include "proxy/edge_headers.h"
#include "proxy/identity.h"
#include "upstream/hop_by_hop.h"

namespace quarrow::proxy {

std::string upstreamPathURL(std::string_view upstream, const net::http::Request& request) {
  // The path as the client sent it: decoding it would turn "%2F" into a separator and let a
  // literal "?" or "#" change the URL's meaning.
  std::string_view path = request.raw_path.empty() ? std::string_view("/") : request.raw_path;
  std::string url;
  // Room for the query too, which upstreamURL appends without another allocation.
  url.reserve(upstream.size() + path.size() + request.raw_query.size() + 1);
  url += upstream;
  url += path;
  return url;
}

std::string upstreamURL(std::string_view upstream, const net::http::Request& request) {
  std::string url = upstreamPathURL(upstream, request);
  if (!request.raw_query.empty()) {
    url += '?';
    url += request.raw_query;
  }
  return url;
}

namespace {

// The fields the edge writes itself, in the order they follow the client's, under the names
// Headers::Set would give them.
enum EdgeField { kHost, kCdnLoop, kProto, kForwardedHost, kRealIP, kForwardedFor, kEdgeFields };

const std::array<std::string, kEdgeFields>& edgeFieldNames() {
  static const std::array<std::string, kEdgeFields> names = {
      net::http::CanonicalHeaderKey(kHeaderHost),
      net::http::CanonicalHeaderKey(kHeaderCdnLoop),
      net::http::CanonicalHeaderKey(kHeaderXForwardedProto),
      net::http::CanonicalHeaderKey(kHeaderXForwardedHost),
      net::http::CanonicalHeaderKey(kHeaderXRealIP),
      net::http::CanonicalHeaderKey(kHeaderXForwardedFor)};
  return names;
}

constexpr std::array<std::string_view, kEdgeFields> kEdgeFieldSpellings = {
    kHeaderHost,   kHeaderCdnLoop, kHeaderXForwardedProto, kHeaderXForwardedHost,
    kHeaderXRealIP, kHeaderXForwardedFor};

int edgeField(std::string_view name) {
  // Most of a client's fields differ from all of these in length alone.
  if (!net::http::IsListedName<kEdgeFieldSpellings>(name)) return -1;
  const auto& names = edgeFieldNames();
  for (int i = 0; i < kEdgeFields; ++i) {
    if (net::http::EqualFold(name, names[i])) return i;
  }
  return -1;
}

}  // namespace

void setForwardingHeaders(net::http::Headers& out, const net::http::Headers& in,
                          std::string_view host, std::string_view client_ip, bool is_tls,
                          std::string_view node_name) {
  // One pass: the client's copies of the edge's own fields are dropped on the way (CDN-Loop's
  // values kept for the list), and the edge's go at the end, as Set would leave them.
  const auto& names = edgeFieldNames();
  // Several "CDN-Loop" lines are one list (RFC 8586): every CDN they name stays in it.
  std::string loop;
  if (!out.empty()) {
    for (std::string_view v : out.Values(kHeaderCdnLoop)) {
      loop += v;
      loop += ", ";
    }
    for (const auto& name : names) out.Del(name);
  }
  out.reserve(out.size() + in.size() + kEdgeFields);
  for (const auto& f : in) {
    if (upstream::isHopByHopHeader(f.name)) continue;
    const int edge = edgeField(f.name);
    if (edge == kCdnLoop) {
      loop += f.value;
      loop += ", ";
    }
    if (edge < 0) out.AddCanonical(f.name, f.value);
  }
  loop += node_name;
  out.AddCanonical(names[kHost], std::string(host));
  out.AddCanonical(names[kCdnLoop], std::move(loop));
  out.AddCanonical(names[kProto], is_tls ? "https" : "http");
  out.AddCanonical(names[kForwardedHost], std::string(host));
  out.AddCanonical(names[kRealIP], std::string(client_ip));
  out.AddCanonical(names[kForwardedFor], std::string(client_ip));
}

Result<net::client::ClientRequest> buildUpstreamRequest(RequestState& state,
                                                        std::string_view upstream_url) {
  const net::http::Request& in = state.request;
  net::client::ClientRequest out;
  out.method = in.method;
  out.url = upstreamURL(upstream_url, in);
  out.cancel = state.upstream_cancel ? state.upstream_cancel : in.cancel;
  // The origin's certificate is checked against the name the client asked for.
  out.tls_server_name = state.host;
  setForwardingHeaders(out.headers, in.headers, state.host, state.client_ip, in.is_tls, NodeName());
  if (state.body) {
    auto body = state.body->GetBody();
    if (!body) return Fail(body.error());
    out.body = std::move(*body);
    out.content_length = in.content_length;
    upstream::BodyStreamer* streamer = state.body.get();
    out.get_body = [streamer] { return streamer->GetBody(); };
  }
  return out;
}

}  // namespace quarrow::proxy
