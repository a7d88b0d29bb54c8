/*
 * Compiles the text patterns of rule conditions into matchers: a network for ip, a number for asn
 * and reputation, an RE2 regex for path and userAgent. Rule::Compile copies each group and
 * ConditionGroup::Compile copies each condition into a compiled list, so the parsed fields stay as
 * written and the first error stops the pass. Addresses are held as 16 bytes, IPv4 in its
 * IPv4-mapped IPv6 form, with prefix lengths counted over all 128 bits.
 */
#include "zone/rule.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <string_view>

#include <re2/re2.h>

namespace quarrow::zone {
namespace {

// The leading 12 bytes of the IPv4-mapped form; parseAddress stores IPv4 behind them.
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const std::array<uint8_t, 16>& a) {
  return std::memcmp(a.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
}

// Parses a plain address into 16 bytes; sets `text_v4` when it was written as IPv4.
bool parseAddress(std::string_view text, std::array<uint8_t, 16>& out, bool& text_v4) {
  // A copy, because inet_pton needs a NUL-terminated string.
  std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::memcpy(out.data(), kMappedPrefix.data(), kMappedPrefix.size());
    std::memcpy(out.data() + 12, &v4, 4);
    text_v4 = true;
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    text_v4 = false;
    return true;
  }
  return false;
}

template <class Int>
bool parseDecimal(std::string_view text, Int& out) {
  // std::from_chars refuses a leading '+', so one is stripped here. The whole text must be
  // consumed, and a value too large for Int fails: "+8" gives 8, while "8x" and "" fail.
  if (text.empty()) return false;
  if (text.front() == '+') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

Result<std::shared_ptr<const Network>> compileIP(const std::string& pattern) {
  // Text with a slash is a network; any other text drops the ParseNetwork error and is retried as
  // a bare address.
  if (auto net = ParseNetwork(pattern)) return std::make_shared<const Network>(*net);
  std::array<uint8_t, 16> addr{};
  bool text_v4 = false;
  if (!parseAddress(pattern, addr, text_v4)) {
    return Fail("invalid CIDR address: " + pattern, ErrorKind::kInvalid);
  }
  // A single address is a network of one. IPv4 written in IPv4-mapped notation is the IPv4
  // address too: "/32" appended to that text would count its bits from the start of the IPv6
  // form and give ::/32, which never holds an IPv4 client.
  Network net;
  net.address = addr;
  net.bits = 128;
  net.ipv4 = isMapped(addr);
  return std::make_shared<const Network>(net);
}

Result<uint32_t> compileASN(std::string_view pattern) {
  // "AS" or "as" is dropped only when more text follows, so "AS" alone stays and fails.
  if (pattern.size() > 2 && (pattern.starts_with("AS") || pattern.starts_with("as"))) {
    pattern.remove_prefix(2);
  }
  uint32_t asn = 0;
  // A '+' is refused here although parseDecimal would accept it, so "AS+5" fails.
  if (pattern.starts_with('+') || !parseDecimal(pattern, asn)) {
    return Fail("invalid ASN \"" + std::string(pattern) + "\"", ErrorKind::kInvalid);
  }
  return asn;
}

Result<std::shared_ptr<const re2::RE2>> compileRegex(const std::string& pattern) {
  re2::RE2::Options options;
  // Errors come back in the Result instead of the log.
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, options);
  if (!re->ok()) {
    return Fail("invalid regular expression \"" + pattern + "\": " + re->error(),
                ErrorKind::kInvalid);
  }
  return re;
}

Result<int> compileReputation(std::string_view pattern) {
  int64_t v = 0;
  std::string_view digits = pattern;
  // One sign is allowed; a second is refused before parseDecimal could strip a '+'. "-5" parses as
  // 5, is negated and clamps to 0; "250" gives 100; "+-5" and "--5" fail.
  bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.starts_with('+') || digits.starts_with('-') || !parseDecimal(digits, v)) {
    return Fail("invalid reputation \"" + std::string(pattern) + "\"", ErrorKind::kInvalid);
  }
  if (negative) v = -v;
  return static_cast<int>(std::clamp<int64_t>(v, 0, 100));
}

}  // namespace

Result<Network> ParseNetwork(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    return Fail("invalid CIDR address: " + std::string(text), ErrorKind::kInvalid);
  }
  Network net;
  bool text_v4 = false;
  int prefix = -1;
  // The prefix limit follows the written form: up to 32 for IPv4 text, 128 otherwise.
  if (!parseAddress(text.substr(0, slash), net.address, text_v4) ||
      text.substr(slash + 1).starts_with('+') || !parseDecimal(text.substr(slash + 1), prefix) ||
      prefix < 0 || prefix > (text_v4 ? 32 : 128)) {
    return Fail("invalid CIDR address: " + std::string(text), ErrorKind::kInvalid);
  }
  net.bits = text_v4 ? prefix + 96 : prefix;
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(net.bits - i * 8, 0, 8);
    net.address[i] &= static_cast<uint8_t>(0xff00u >> keep);
  }
  // Decided on the masked network: "::ffff:1.2.3.4/32" keeps nothing of the IPv4 part.
  net.ipv4 = isMapped(net.address) && net.bits >= 96;
  return net;
}

Result<void> Condition::Compile() {
  // Compiled fields are reset first, so compiling again after the selector or pattern changed
  // leaves no stale matcher.
  regex.reset();
  network.reset();
  reputation = 0;
  asn = 0;
  // An empty pattern, and any selector not named below, compiles to nothing and succeeds.
  if (Pattern.empty()) return {};
  if (Selector == "ip") {
    auto n = compileIP(Pattern);
    if (!n) return Fail(n.error());
    network = *n;
  } else if (Selector == "asn") {
    auto a = compileASN(Pattern);
    if (!a) return Fail(a.error());
    asn = *a;
  } else if (Selector == "path" || Selector == "userAgent") {
    auto re = compileRegex(Pattern);
    if (!re) return Fail(re.error());
    regex = *re;
  } else if (Selector == "reputation") {
    auto r = compileReputation(Pattern);
    if (!r) return Fail(r.error());
    reputation = *r;
  }
  return {};
}

Result<void> ConditionGroup::Compile() {
  // Each condition is compiled as a copy into compiled, so Conditions stays as written; the first
  // failure returns at once, with the conditions before it already in compiled.
  compiled.clear();
  compiled.reserve(Conditions.size());
  for (const auto& c : Conditions) {
    Condition copy = c;
    if (auto r = copy.Compile(); !r) return r;
    compiled.push_back(std::move(copy));
  }
  return {};
}

Result<void> Rule::Compile() {
  compiled.clear();
  compiled.reserve(ConditionGroups.size());
  for (const auto& g : ConditionGroups) {
    ConditionGroup copy = g;
    if (auto r = copy.Compile(); !r) return r;
    compiled.push_back(std::move(copy));
  }
  return {};
}

// Reads the compiled lists, so it is false before Compile has run; true only for one group holding
// one condition whose selector is "default".
bool Rule::HasOnlyDefaultSelector() const {
  return compiled.size() == 1 && compiled[0].compiled.size() == 1 &&
         compiled[0].compiled[0].Selector == "default";
}

}  // namespace quarrow::zone
