/*
 * Parses absolute http and https URLs into scheme, host, port and target, and formats host and
 * port back for connection keys and the Host header. ParseUrl keeps one origin per thread. A URL
 * whose text before the first '/', '?' or '#' equals the previous one reuses that origin's scheme,
 * host and port and only rebuilds the target. Any other URL goes through parseWhole, and a success
 * replaces the kept origin.
 */
#include "net/client/url.h"

#include <charconv>

#include "net/http/headers.h"

namespace quarrow::net::client {

namespace {
// An IPv6 literal goes in brackets, so that a port can follow it.
void appendHost(std::string& out, const std::string& host) {
  // Any colon marks an IPv6 literal, since a host name or IPv4 address holds none; host "::1" with
  // port 8443 becomes "[::1]:8443".
  const bool v6 = host.find(':') != std::string::npos;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
}
}  // namespace

std::string ParsedUrl::HostPort() const {
  // Built in one buffer: this runs for every request the pool is asked for.
  char digits[8];
  // Eight bytes hold the at most five digits of a uint16_t, so to_chars cannot run out of room and
  // ec is not checked.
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

namespace {

// "/" for an empty target, and before a bare query; a fragment never leaves the client.
void setTarget(ParsedUrl& out, std::string_view target) {
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  // Example: "?q=1#x" loses "#x" above, then gets a leading "/" to become "/?q=1"; "#x" alone
  // becomes "/".
  if (target.empty()) {
    out.target = "/";
  } else if (target.front() == '?') {
    out.target = "/" + std::string(target);
  } else {
    out.target = std::string(target);
  }
}

Result<ParsedUrl> parseWhole(std::string_view url) {
  ParsedUrl out;
  auto colon = url.find("://");
  if (colon == std::string_view::npos)
    return Fail("invalid URL " + std::string(url), ErrorKind::kInvalid);
  std::string_view scheme = url.substr(0, colon);
  // EqualFold accepts the scheme in any case; the stored scheme is lower case, with the default
  // port that an explicit port overwrites below.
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
  // Userinfo up to the last '@' is dropped: "user:pw@host:81" leaves "host:81".
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);

  std::string_view host = authority;
  std::string_view port;
  // A bracketed literal takes its port only after "]:": "[::1]:8443" gives host "::1" and port
  // "8443", "[::1]x" is refused, and "[::1]:" keeps the default port.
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
    // The last colon splits an unbracketed authority; "host:" gives an empty port, so the scheme's
    // default stays and explicit_port stays false.
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return Fail("no host in URL " + std::string(url), ErrorKind::kInvalid);
  if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The port must be all digits and in 1..65535: "080" gives 80, while "8a" fails because p
    // stops short, and "0" and "70000" fail the range.
    if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) {
      return Fail("invalid port in URL " + std::string(url), ErrorKind::kInvalid);
    }
    out.port = static_cast<uint16_t>(value);
    out.explicit_port = true;
  }
  out.host = std::string(host);
  setTarget(out, target);
  return out;
}

}  // namespace

Result<ParsedUrl> ParseUrl(std::string_view url) {
  // A worker sends request after request to the same origin: the part before the target is
  // parsed once and kept for the next URL that starts with it.
  thread_local std::string last_origin;
  thread_local ParsedUrl last;
  const size_t scheme_end = url.find("://");
  size_t end = std::string_view::npos;
  if (scheme_end != std::string_view::npos) {
    // A plain loop: find_first_of calls memchr once per byte.
    end = scheme_end + 3;
    while (end < url.size() && url[end] != '/' && url[end] != '?' && url[end] != '#') ++end;
    // No '/', '?' or '#' means no target: origin is the whole URL and the target is empty, which
    // setTarget turns into "/".
    if (end == url.size()) end = std::string_view::npos;
  }
  const std::string_view origin = url.substr(0, end);
  const std::string_view target =
      end == std::string_view::npos ? std::string_view() : url.substr(end);
  if (!last_origin.empty() && origin == last_origin) {
    ParsedUrl out;
    out.scheme = last.scheme;
    out.host = last.host;
    out.port = last.port;
    out.explicit_port = last.explicit_port;
    setTarget(out, target);
    return out;
  }
  auto parsed = parseWhole(url);
  if (parsed) {
    // Only successes are kept, so a bad URL is parsed again each time and the previous origin
    // stays in place.
    last_origin.assign(origin);
    last = *parsed;
  }
  return parsed;
}

}  // namespace quarrow::net::client
