// Matching compiled conditions against one request.
#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "geo/geo.h"
#include "net/http/headers.h"
#include "rule/rule.h"

namespace quarrow::rule {
namespace {

constexpr std::string_view kHeaderUserAgent = "User-Agent";
// Any other value of a Match field, empty included, makes matchList require every item to hold.
constexpr std::string_view kMatchAny = "any";
// A "reputation" condition holds for thresholds above this.
constexpr int kReputationFloor = 15;

// Compares the first 12 bytes of the 16-byte address with kPrefix; inNetwork treats a match as an
// IPv4 client.
bool isMapped(const std::array<uint8_t, 16>& a) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), kPrefix, sizeof(kPrefix)) == 0;
}

// Prefers the address SetClientIP already parsed and parses ClientIP otherwise; nullopt when
// neither is an address, which makes the ip selector fail.
std::optional<std::array<uint8_t, 16>> clientAddress(const RequestContext& ctx) {
  if (ctx.ParsedIP) return ctx.ParsedIP;
  return ParseAddress(ctx.ClientIP);
}

bool inNetwork(const zone::Network& net, const std::array<uint8_t, 16>& addr) {
  // An IPv4 client is only ever inside an IPv4 network, whichever way either was written.
  if (isMapped(addr) && !net.ipv4) return false;
  // Example: bits 20 gives full 2 and rest 4, and the mask 0xff00 >> 4 = 0x0ff0 cut to 8 bits is
  // 0xf0, so only the high four bits of byte 2 are compared. net.address must have its bits past
  // the prefix zeroed, and bits must stay within 0..128 so the reads stay inside both arrays.
  const int full = net.bits / 8;
  if (std::memcmp(addr.data(), net.address.data(), full) != 0) return false;
  const int rest = net.bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff00u >> rest);
  return (addr[full] & mask) == net.address[full];
}

// ASCII case folding through tolower; strings of different length never match.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Without a request both helpers give an empty view, so a path or userAgent regex is tried against
// empty text.
std::string_view requestPath(const RequestContext& ctx) {
  return ctx.Request ? std::string_view(ctx.Request->path) : std::string_view();
}

std::string_view userAgent(const RequestContext& ctx) {
  return ctx.Request ? ctx.Request->headers.Get(kHeaderUserAgent) : std::string_view();
}

// Unknown selectors never match, nor do conditions lacking their compiled part (network, regex,
// non-zero asn, pattern). "default" ignores Pattern and checks only the path's extension;
// "reputation" compares the condition's own threshold and looks nothing up for the request.
bool matchSelector(const zone::Condition& c, const RequestContext& ctx) {
  const std::string& s = c.Selector;
  if (s == "ip") {
    if (!c.network) return false;
    auto addr = clientAddress(ctx);
    return addr && inNetwork(*c.network, *addr);
  }
  if (s == "asn") {
    return c.asn != 0 && geo::LookupASNIP(clientAddress(ctx)) == c.asn;
  }
  if (s == "path") {
    return c.regex && re2::RE2::PartialMatch(requestPath(ctx), *c.regex);
  }
  if (s == "userAgent") {
    return c.regex && re2::RE2::PartialMatch(userAgent(ctx), *c.regex);
  }
  if (s == "location") {
    if (c.Pattern.empty()) return false;
    std::string country = geo::LookupCountryIP(clientAddress(ctx));
    return !country.empty() && equalFold(country, c.Pattern);
  }
  if (s == "default") return hasStaticExtension(requestPath(ctx));
  if (s == "reputation") return c.reputation > kReputationFloor;
  return false;
}

// Negate flips the outcome through inequality: a true selector with Negate set gives false.
bool matchCondition(const zone::Condition& c, const RequestContext& ctx) {
  return matchSelector(c, ctx) != c.Negate;
}

// "any": the first true item decides; otherwise the first false one does.
template <class Items, class Match>
bool matchList(const Items& items, std::string_view mode, Match match) {
  if (mode == kMatchAny) return std::any_of(items.begin(), items.end(), match);
  return std::all_of(items.begin(), items.end(), match);
}

bool matchConditionGroup(const zone::ConditionGroup& g, const RequestContext& ctx) {
  // An empty group counts as matched before Negate applies, so a negated empty group never
  // matches.
  bool result = g.compiled.empty() || matchList(g.compiled, g.Match, [&](const zone::Condition& c) {
                  return matchCondition(c, ctx);
                });
  return result != g.Negate;
}

// Built once, on first use; its views refer to the array's string literals.
const std::unordered_set<std::string_view>& extensionSet() {
  static const std::unordered_set<std::string_view> set(staticExtensions.begin(),
                                                        staticExtensions.end());
  return set;
}

size_t longestExtension() {
  size_t n = 0;
  for (auto e : staticExtensions) n = std::max(n, e.size());
  return n;
}

}  // namespace

const std::array<std::string_view, 73> staticExtensions = {
    ".css",   ".js",   ".json", ".jpg",         ".jpeg",     ".png",  ".gif",  ".bmp",  ".tif",
    ".tiff",  ".svg",  ".ico",  ".raw",         ".ind",      ".ai",   ".eps",  ".webp", ".avif",
    ".mp4",   ".m4v",  ".mov",  ".mwv",         ".avi",      ".mpg",  ".mpeg", ".mkv",  ".flv",
    ".3gp",   ".vob",  ".m4p",  ".rmvb",        ".ts",       ".webm", ".m3u",  ".m3u8", ".pdf",
    ".doc",   ".docx", ".xls",  ".xlsx",        ".ppt",      ".pptx", ".txt",  ".rtf",  ".odt",
    ".ods",   ".odp",  ".csv",  ".md",          ".markdown", ".ttf",  ".otf",  ".fon",  ".woff",
    ".woff2", ".eot",  ".mp3",  ".wav",         ".aac",      ".ogg",  ".flac", ".m4a",  ".wasm",
    ".map",   ".vtt",  ".srt",  ".webmanifest", ".zip",      ".gz",   ".tar",  ".xz",   ".rar",
    ".7z"};

bool hasStaticExtension(std::string_view path) {
  static const size_t kLongest = longestExtension();
  // Everything from the last dot on is the candidate: "/a.tar.gz" gives ".gz", while "/v1.2/page"
  // gives ".2/page", which is not in the set; a path without a dot never matches.
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = path.substr(dot);
  // Longer candidates cannot be in the set; the 16 bound also keeps the copy inside lower.
  if (ext.size() > kLongest || ext.size() > 16) return false;
  char lower[16];
  for (size_t i = 0; i < ext.size(); ++i) {
    lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(ext[i])));
  }
  // Example: "/img/Logo.PNG" yields ".png", which is in the set.
  return extensionSet().contains(std::string_view(lower, ext.size()));
}

}  // namespace quarrow::rule

namespace quarrow::zone {

bool Rule::MatchRequest(const rule::RequestContext& ctx) const {
  // A rule without condition groups matches every request; its groups combine by
  // ConditionGroupMatch the way conditions combine by Match.
  if (compiled.empty()) return true;
  return rule::matchList(compiled, ConditionGroupMatch, [&](const ConditionGroup& g) {
    return rule::matchConditionGroup(g, ctx);
  });
}

}  // namespace quarrow::zone
