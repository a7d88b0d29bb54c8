#include "net/client/url.h"

#include <charconv>

#include "net/http/headers.h"

namespace quarrow::net::client {

namespace {
// An IPv6 literal goes in brackets, so that a port can follow it.
void appendHost(std::string& out, const std::string& host) {
  const bool v6 = host.find(':') != std::string::npos;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
}
}  // namespace

std::string ParsedUrl::HostPort() const {
  // Built in one buffer: this runs for every request the pool is asked for.
  char digits[8];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port);
  (void)ec;
  std::string out;
  out.reserve(host.size() + 3 + size_t(end - digits));
  appendHost(out, host);
  out += ':';
  out.append(digits, end);
  return out;
}

std::string ParsedUrl::Authority() const {
  if (explicit_port) return HostPort();
  std::string out;
  appendHost(out, host);
  return out;
}

Result<ParsedUrl> ParseUrl(std::string_view url) {
  ParsedUrl out;
  auto colon = url.find("://");
  if (colon == std::string_view::npos)
    return Fail("invalid URL " + std::string(url), ErrorKind::kInvalid);
  std::string_view scheme = url.substr(0, colon);
  if (http::EqualFold(scheme, "http")) {
    out.scheme = "http";
    out.port = 80;
  } else if (http::EqualFold(scheme, "https")) {
    out.scheme = "https";
    out.port = 443;
  } else {
    return Fail("unsupported protocol scheme \"" + std::string(scheme) + "\"", ErrorKind::kInvalid);
  }
  std::string_view rest = url.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos)
      return Fail("invalid URL " + std::string(url), ErrorKind::kInvalid);
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':')
        return Fail("invalid URL " + std::string(url), ErrorKind::kInvalid);
      port = authority.substr(close + 2);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return Fail("no host in URL " + std::string(url), ErrorKind::kInvalid);
  if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) {
      return Fail("invalid port in URL " + std::string(url), ErrorKind::kInvalid);
    }
    out.port = static_cast<uint16_t>(value);
    out.explicit_port = true;
  }
  out.host = std::string(host);
  if (target.empty()) {
    out.target = "/";
  } else if (target.front() == '?') {
    out.target = "/" + std::string(target);
  } else {
    out.target = std::string(target);
  }
  return out;
}

}  // namespace quarrow::net::client
