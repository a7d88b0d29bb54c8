/*
 * Decides whether a host may be named as a cookie Domain and builds the verification cookie's
 * Set-Cookie line, adding the Domain attribute only for such hosts.
 */
#include "verification/cookie.h"

#include "verification/verification.h"

namespace quarrow::verification {
namespace {

constexpr size_t kMaxDomainLength = 253;
constexpr size_t kMaxLabelLength = 63;

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelLength) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!isLetter(c) && !isDigit(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

bool isCookieDomain(std::string_view host) {
  // A host without a dot is a single label such as localhost, so it never gets a Domain attribute.
  if (host.size() > kMaxDomainLength || host.find('.') == std::string_view::npos) return false;
  bool letter = false;
  for (char c : host) letter = letter || isLetter(c);
  if (!letter) return false;
  // Walks the labels left to right; substr(0, npos) takes the whole remainder, so the last label
  // is checked before returning true, and an empty label from a leading, trailing or doubled dot
  // fails.
  while (true) {
    const size_t dot = host.find('.');
    if (!isLabel(host.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

std::string verificationCookieLine(std::string_view host, std::string_view value) {
  std::string line;
  // The extra 80 bytes cover the fixed attribute text, so the appends below rarely reallocate.
  line.reserve(kCookieName.size() + value.size() + host.size() + 80);
  line.append(kCookieName).append("=").append(value).append("; Path=/");
  if (isCookieDomain(host)) line.append("; Domain=").append(host);
  line.append("; Max-Age=").append(std::to_string(kCookieMaxAge.count()));
  line.append("; HttpOnly; Secure; SameSite=Lax");
  return line;
}

void setVerificationCookie(net::http::Headers& header, std::string_view host,
                           std::string_view value) {
  header.Add("Set-Cookie", verificationCookieLine(host, value));
}

}  // namespace quarrow::verification
