/*
 * Converts zones, rules, certificates and management API requests between structs and JSON text.
 * Writers build ordered_json, which keeps keys in insertion order, and pass it through encode,
 * which dumps it indented or on one line and escapes HTML-sensitive characters. Readers parse the
 * text, then use Fields to read each object's members by case-insensitive key, reporting type
 * errors such as "cannot unmarshal string into "port" of type integer". File decoders require
 * nothing after the value and request decoders read only the first value. The Null* flags set
 * while reading let the writers emit null or [] as the input had it.
 */
#include "zone/records.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "net/http/headers.h"

namespace quarrow::zone {

// ---- writing -------------------------------------------------------------------------------

// They can only occur inside JSON strings, so a pass over the text is enough.
std::string HTMLSafeJSON(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // Skips the two bytes already covered by the escape.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

using Json = nlohmann::ordered_json;

// Indent 2 for kIndented and -1 for one line; ensure_ascii false keeps non-ASCII as raw UTF-8, and
// the replace handler substitutes U+FFFD for invalid UTF-8 instead of throwing.
std::string encode(const Json& j, JSONLayout layout = JSONLayout::kIndented) {
  int indent = layout == JSONLayout::kIndented ? 2 : -1;
  return HTMLSafeJSON(j.dump(indent, ' ', false, Json::error_handler_t::replace));
}

Json strings(const std::vector<std::string>& list) {
  // Always an array, so an empty list writes [] unless orNull turns it into null.
  Json a = Json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

// An always-written list: null when it was absent, [] when it was there and empty.
Json orNull(Json list, bool absent) { return absent && list.empty() ? Json(nullptr) : list; }

// File form: "insecure" always written.
Json upstreamFile(const Upstream& u) {
  // port is written even when 0; scheme only when non-empty and weight only when non-zero.
  Json j = Json::object();
  j["server"] = u.Server;
  j["port"] = u.Port;
  if (!u.Scheme.empty()) j["scheme"] = u.Scheme;
  j["insecure"] = u.Insecure;
  if (u.Weight != 0) j["weight"] = u.Weight;
  return j;
}

// API form: "insecure" only when set.
Json upstreamAPI(const Upstream& u) {
  // Differs from upstreamFile only by leaving out "insecure" when it is false.
  Json j = Json::object();
  j["server"] = u.Server;
  j["port"] = u.Port;
  if (!u.Scheme.empty()) j["scheme"] = u.Scheme;
  if (u.Insecure) j["insecure"] = true;
  if (u.Weight != 0) j["weight"] = u.Weight;
  return j;
}

Json conditionJSON(const Condition& c) {
  Json j = Json::object();
  j["selector"] = c.Selector;
  if (!c.Pattern.empty()) j["pattern"] = c.Pattern;
  if (c.Negate) j["negate"] = true;
  return j;
}

// "conditions" is written even when empty: null when NullConditions records that it was missing or
// null on read, [] otherwise.
Json groupJSON(const ConditionGroup& g) {
  Json j = Json::object();
  if (!g.Match.empty()) j["match"] = g.Match;
  if (g.Negate) j["negate"] = true;
  Json conditions = Json::array();
  for (const auto& c : g.Conditions) conditions.push_back(conditionJSON(c));
  j["conditions"] = orNull(std::move(conditions), g.NullConditions);
  return j;
}

// Optional members are left out at their zero or empty value, e.g. a rule with ratelimit 0 has no
// "ratelimit" key; type and action are written every time.
Json ruleJSON(const Rule& r) {
  Json j = Json::object();
  j["type"] = r.Type;
  j["action"] = r.Action;
  if (!r.ConditionGroups.empty()) {
    Json groups = Json::array();
    for (const auto& g : r.ConditionGroups) groups.push_back(groupJSON(g));
    j["conditionGroups"] = std::move(groups);
  }
  if (!r.ConditionGroupMatch.empty()) j["conditionGroupMatch"] = r.ConditionGroupMatch;
  if (r.RateLimit != 0) j["ratelimit"] = r.RateLimit;
  if (r.BandwidthLimit != 0) j["bandwidthLimit"] = r.BandwidthLimit;
  if (r.CacheTTL != 0) j["cacheTTL"] = r.CacheTTL;
  if (!r.QueryMode.empty()) j["queryMode"] = r.QueryMode;
  return j;
}

// "enabled" is written only when the optional holds a value, so an unset choice stays apart from
// false.
Json acmeJSON(const ZoneACME& a) {
  Json j = Json::object();
  if (a.Enabled.has_value()) j["enabled"] = *a.Enabled;
  if (!a.ExcludeDomains.empty()) j["excludeDomains"] = strings(a.ExcludeDomains);
  return j;
}

// Responses carry only name, domains and upstreams in API form; rules and ACME settings are not
// included.
Json zoneResponseJSON(const Zone& z) {
  Json j = Json::object();
  j["zone"] = z.Zone;
  j["domains"] = strings(z.Domains);
  Json ups = Json::array();
  for (const auto& u : z.Upstreams) ups.push_back(upstreamAPI(u));
  j["upstreams"] = std::move(ups);
  return j;
}

Json certificateResponseJSON(const CertificateInfo& info) {
  Json j = Json::object();
  j["id"] = info.ID;
  j["domains"] = strings(info.Domains);
  return j;
}

// ---- reading -------------------------------------------------------------------------------

const char* typeName(const Json& v) {
  // Names for error messages; every kind not listed, the numeric ones among them, is reported as
  // "number".
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// E.g. a string given for port gives: cannot unmarshal string into "port" of type integer.
tl::unexpected<Error> wrongType(const Json& v, std::string_view key, std::string_view want) {
  return Fail("cannot unmarshal " + std::string(typeName(v)) + " into \"" + std::string(key) +
                  "\" of type " + std::string(want),
              ErrorKind::kInvalid);
}

// Reads the members of one JSON object by key. A key's value is the last member whose name
// matches it without regard to case; a missing key and null leave the target as it is.
class Fields {
 public:
  // Holds a reference, so the object must outlive the Fields; each reader uses it only inside its
  // own scope.
  explicit Fields(const Json& object) : object_(object) {}

  // Scans every member with EqualFold instead of a direct lookup, so "Server" matches "server";
  // with {"port":1,"Port":2} the later member, 2, wins. A null value counts as missing.
  const Json* find(std::string_view key) const {
    const Json* found = nullptr;
    for (const auto& [name, value] : object_.items()) {
      if (net::http::EqualFold(name, key)) found = &value;
    }
    return (found && !found->is_null()) ? found : nullptr;
  }
  // Missing and null alike.
  bool Absent(std::string_view key) const { return find(key) == nullptr; }

  Result<void> Str(std::string_view key, std::string& out) const {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_string()) return wrongType(*v, key, "string");
    out = v->get<std::string>();
    return {};
  }

  Result<void> Int(std::string_view key, int64_t& out) const {
    const Json* v = find(key);
    if (!v) return {};
    // Signed integers are taken as they are and unsigned ones only up to INT64_MAX, so
    // 9223372036854775808 or a float such as 1.5 fails as "integer".
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<int64_t>();
      return {};
    }
    if (v->is_number_unsigned() &&
        v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v->get<uint64_t>());
      return {};
    }
    return wrongType(*v, key, "integer");
  }

  Result<void> Bool(std::string_view key, bool& out) const {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_boolean()) return wrongType(*v, key, "bool");
    out = v->get<bool>();
    return {};
  }

  Result<void> OptBool(std::string_view key, std::optional<bool>& out) const {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_boolean()) return wrongType(*v, key, "bool");
    out = v->get<bool>();
    return {};
  }

  // A list: each element read by `element(json, out_item)`.
  template <class T, class F>
  Result<void> List(std::string_view key, std::vector<T>& out, F&& element) const {
    // Cleared first, so a missing or null list leaves the vector empty; the scalar readers instead
    // keep the earlier value.
    out.clear();
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_array()) return wrongType(*v, key, "list");
    out.reserve(v->size());
    for (const auto& item : *v) {
      // Each element starts value-initialized; a null element reaches the reader and is kept as
      // that empty value instead of being dropped.
      T value{};
      if (auto r = element(item, value); !r) return r;
      out.push_back(std::move(value));
    }
    return {};
  }

  Result<void> Strings(std::string_view key, std::vector<std::string>& out) const {
    return List(key, out, [&](const Json& item, std::string& s) -> Result<void> {
      // A null entry becomes an empty string in the list.
      if (item.is_null()) return {};
      if (!item.is_string()) return wrongType(item, key, "string");
      s = item.get<std::string>();
      return {};
    });
  }

 private:
  const Json& object_;
};

// Returns the error from the enclosing function when a Result fails; r_ lives inside the do-while,
// so uses one after another do not clash.
#define QUARROW_TRY(expr)                \
  do {                                   \
    if (auto r_ = (expr); !r_) {         \
      return tl::unexpected(r_.error()); \
    }                                    \
  } while (0)

// A record must be an object; null leaves it empty.
Result<bool> isRecord(const Json& v, std::string_view what) {
  // The value tells the caller whether to read fields: false for null, true for an object; any
  // other type is an error that names `what`.
  if (v.is_null()) return false;
  if (!v.is_object()) return wrongType(v, what, "object");
  return true;
}

Result<void> readUpstream(const Json& v, Upstream& u) {
  auto rec = isRecord(v, "upstreams");
  if (!rec) return Fail(rec.error());
  if (!*rec) return {};
  Fields f(v);
  // Fields are read in order; the first type error returns with the earlier fields already set.
  QUARROW_TRY(f.Str("server", u.Server));
  QUARROW_TRY(f.Int("port", u.Port));
  QUARROW_TRY(f.Str("scheme", u.Scheme));
  QUARROW_TRY(f.Bool("insecure", u.Insecure));
  QUARROW_TRY(f.Int("weight", u.Weight));
  return {};
}

Result<void> readCondition(const Json& v, Condition& c) {
  auto rec = isRecord(v, "conditions");
  if (!rec) return Fail(rec.error());
  if (!*rec) return {};
  Fields f(v);
  QUARROW_TRY(f.Str("selector", c.Selector));
  QUARROW_TRY(f.Str("pattern", c.Pattern));
  QUARROW_TRY(f.Bool("negate", c.Negate));
  return {};
}

Result<void> readGroup(const Json& v, ConditionGroup& g) {
  auto rec = isRecord(v, "conditionGroups");
  if (!rec) return Fail(rec.error());
  if (!*rec) return {};
  Fields f(v);
  QUARROW_TRY(f.Str("match", g.Match));
  QUARROW_TRY(f.Bool("negate", g.Negate));
  QUARROW_TRY(f.List("conditions", g.Conditions, readCondition));
  // Recorded after reading so groupJSON can write null back when the input had no list or a null.
  g.NullConditions = f.Absent("conditions");
  return {};
}

Result<void> readRule(const Json& v, Rule& r) {
  auto rec = isRecord(v, "rules");
  if (!rec) return Fail(rec.error());
  if (!*rec) return {};
  Fields f(v);
  QUARROW_TRY(f.Str("type", r.Type));
  QUARROW_TRY(f.Str("action", r.Action));
  QUARROW_TRY(f.List("conditionGroups", r.ConditionGroups, readGroup));
  QUARROW_TRY(f.Str("conditionGroupMatch", r.ConditionGroupMatch));
  QUARROW_TRY(f.Int("ratelimit", r.RateLimit));
  QUARROW_TRY(f.Int("bandwidthLimit", r.BandwidthLimit));
  QUARROW_TRY(f.Int("cacheTTL", r.CacheTTL));
  QUARROW_TRY(f.Str("queryMode", r.QueryMode));
  return {};
}

Result<void> readACME(const Json& v, std::shared_ptr<const ZoneACME>& out) {
  auto rec = isRecord(v, "acme");
  if (!rec) return Fail(rec.error());
  if (!*rec) return {};
  // ACME is allocated only for an object, so null leaves `out` as it was and the writer tells no
  // settings apart from empty settings.
  auto acme = std::make_shared<ZoneACME>();
  Fields f(v);
  QUARROW_TRY(f.OptBool("enabled", acme->Enabled));
  QUARROW_TRY(f.Strings("excludeDomains", acme->ExcludeDomains));
  out = std::move(acme);
  return {};
}

Result<Json> parse(std::string_view text, bool whole) {
  // whole selects kWhole, otherwise kFirstValue; the file decoders pass true and the request
  // decoders false.
  return ParseJSON(text, whole ? JSONInput::kWhole : JSONInput::kFirstValue);
}

Result<void> readZone(const Json& v, Zone& z) {
  auto rec = isRecord(v, "zone");
  if (!rec) return Fail(rec.error());
  if (!*rec) return {};
  Fields f(v);
  QUARROW_TRY(f.Str("zone", z.Zone));
  QUARROW_TRY(f.Strings("domains", z.Domains));
  QUARROW_TRY(f.List("upstreams", z.Upstreams, readUpstream));
  // Recorded so EncodeZoneFile writes null for domains or upstreams that were missing or null, and
  // [] for ones that were empty.
  z.NullDomains = f.Absent("domains");
  z.NullUpstreams = f.Absent("upstreams");
  QUARROW_TRY(f.List("rules", z.Rules, readRule));
  // find returns nullptr for a missing or null "acme", so ACME stays unset; otherwise readACME
  // allocates it.
  if (const Json* acme = f.find("acme")) QUARROW_TRY(readACME(*acme, z.ACME));
  return {};
}

Result<void> readZoneRequest(const Json& v, ZoneRequest& z) {
  auto rec = isRecord(v, "zone request");
  if (!rec) return Fail(rec.error());
  if (!*rec) return {};
  Fields f(v);
  QUARROW_TRY(f.Str("zone", z.Zone));
  QUARROW_TRY(f.Strings("domains", z.Domains));
  QUARROW_TRY(f.List("upstreams", z.Upstreams, readUpstream));
  // Raw text: an explicit null is kept as "null", like any other value.
  for (const auto& [name, value] : v.items()) {
    // Matched without regard to case; the last matching member wins and is dumped on one line, so
    // any JSON type is kept as text.
    if (net::http::EqualFold(name, "rules")) z.Rules = value.dump();
  }
  return {};
}

Result<void> readCertificateRequest(const Json& v, CertEntry& c) {
  auto rec = isRecord(v, "certificate request");
  if (!rec) return Fail(rec.error());
  if (!*rec) return {};
  Fields f(v);
  QUARROW_TRY(f.Str("id", c.ID));
  QUARROW_TRY(f.Strings("domains", c.Domains));
  QUARROW_TRY(f.Str("certificate", c.Certificate));
  QUARROW_TRY(f.Str("privateKey", c.PrivateKey));
  return {};
}

// A JSON list of records, each read by `element`.
template <class T, class F>
Result<std::vector<T>> readList(const Json& v, std::string_view what, F&& element) {
  std::vector<T> out;
  // null gives an empty list; items are read in order and the first error aborts the whole list.
  if (v.is_null()) return out;
  if (!v.is_array()) return wrongType(v, what, "list");
  for (const auto& item : v) {
    T value{};
    if (auto r = element(item, value); !r) return tl::unexpected(r.error());
    out.push_back(std::move(value));
  }
  return out;
}

}  // namespace

// Keys come in a fixed order; domains and upstreams are written every time (null or []), rules
// only when there are some and acme only when set. E.g. a zone read from {"domains":null} writes
// "domains": null again.
std::string EncodeZoneFile(const Zone& z) {
  Json j = Json::object();
  j["zone"] = z.Zone;
  j["domains"] = orNull(strings(z.Domains), z.NullDomains);
  Json ups = Json::array();
  for (const auto& u : z.Upstreams) ups.push_back(upstreamFile(u));
  j["upstreams"] = orNull(std::move(ups), z.NullUpstreams);
  if (!z.Rules.empty()) {
    Json rules = Json::array();
    for (const auto& r : z.Rules) rules.push_back(ruleJSON(r));
    j["rules"] = std::move(rules);
  }
  if (z.ACME) j["acme"] = acmeJSON(*z.ACME);
  return encode(j);
}

namespace {

// Every decoder: parse the text (`whole`: nothing may follow the value), then read one record or
// a list of them.
template <class T, class Read>
Result<T> decodeRecord(std::string_view text, bool whole, Read read) {
  // out is default-constructed, so a null document returns an empty record, not an error.
  auto j = parse(text, whole);
  if (!j) return Fail(j.error());
  T out;
  QUARROW_TRY(read(*j, out));
  return out;
}

// Parses, then reads a top-level array; a top-level null gives an empty list.
template <class T, class Read>
Result<std::vector<T>> decodeList(std::string_view text, bool whole, std::string_view what,
                                  Read read) {
  auto j = parse(text, whole);
  if (!j) return Fail(j.error());
  return readList<T>(*j, what, read);
}

Result<void> readCertificateFile(const Json& v, CertificateFile& out) {
  auto rec = isRecord(v, "certificate");
  if (!rec) return Fail(rec.error());
  if (!*rec) return {};
  Fields f(v);
  QUARROW_TRY(f.Strings("domains", out.Domains));
  // Recorded so EncodeCertificateFile writes back null or [] as read.
  out.NullDomains = f.Absent("domains");
  QUARROW_TRY(f.Str("certificate", out.Certificate));
  QUARROW_TRY(f.Str("privateKey", out.PrivateKey));
  return {};
}

}  // namespace

Result<std::shared_ptr<Zone>> DecodeZoneFile(std::string_view text) {
  // Decoded into a plain Zone, then moved into a shared_ptr, the form loadZoneFile returns.
  auto z = decodeRecord<Zone>(text, true, readZone);
  if (!z) return Fail(z.error());
  return std::make_shared<Zone>(std::move(*z));
}

Result<std::vector<Rule>> DecodeRules(std::string_view text) {
  // The text must hold one top-level array (or null for none) and nothing after it.
  return decodeList<Rule>(text, true, "rules", readRule);
}

std::string EncodeCertificateFile(const CertificateFile& file) {
  Json j = Json::object();
  // certificate and privateKey are written every time; domains is null or [] by NullDomains.
  j["domains"] = orNull(strings(file.Domains), file.NullDomains);
  j["certificate"] = file.Certificate;
  j["privateKey"] = file.PrivateKey;
  return encode(j);
}

Result<CertificateFile> DecodeCertificateFile(std::string_view text) {
  return decodeRecord<CertificateFile>(text, true, readCertificateFile);
}

Result<ZoneRequest> DecodeZoneRequest(std::string_view text) {
  // Request bodies use first-value parsing (whole = false), unlike the file decoders.
  return decodeRecord<ZoneRequest>(text, false, readZoneRequest);
}

Result<std::vector<ZoneRequest>> DecodeZoneRequests(std::string_view text) {
  // The top level is a list of zone request records, each read by readZoneRequest.
  return decodeList<ZoneRequest>(text, false, "zones", readZoneRequest);
}

std::string EncodeZoneRequest(const ZoneRequest& request) {
  Json j = Json::object();
  j["zone"] = request.Zone;
  j["domains"] = strings(request.Domains);
  Json ups = Json::array();
  for (const auto& u : request.Upstreams) ups.push_back(upstreamAPI(u));
  j["upstreams"] = std::move(ups);
  if (!request.Rules.empty()) {
    // The rules text is parsed back to embed it as JSON; text that does not parse is written as a
    // JSON string instead.
    auto rules = parse(request.Rules, true);
    j["rules"] = rules ? *rules : Json(request.Rules);
  }
  return encode(j);
}

std::string EncodeZoneResponse(const Zone& zone, JSONLayout layout) {
  // layout selects indented or one-line output.
  return encode(zoneResponseJSON(zone), layout);
}

std::string EncodeZoneListResponse(const std::vector<std::shared_ptr<const Zone>>& zones,
                                   JSONLayout layout) {
  // Wraps the zones under one key: {"zones":[...]}.
  Json list = Json::array();
  for (const auto& z : zones) list.push_back(zoneResponseJSON(*z));
  Json j = Json::object();
  j["zones"] = std::move(list);
  return encode(j, layout);
}

Result<CertEntry> DecodeCertificateRequest(std::string_view text) {
  // Same first-value parsing as zone requests.
  return decodeRecord<CertEntry>(text, false, readCertificateRequest);
}

Result<std::vector<CertEntry>> DecodeCertificateRequests(std::string_view text) {
  // A top-level list of certificate request records; null gives none.
  return decodeList<CertEntry>(text, false, "certificates", readCertificateRequest);
}

std::string EncodeCertificateRequest(const CertEntry& request) {
  // Includes privateKey, unlike the certificate response, which carries only id and domains.
  Json j = Json::object();
  j["id"] = request.ID;
  j["domains"] = strings(request.Domains);
  j["certificate"] = request.Certificate;
  j["privateKey"] = request.PrivateKey;
  return encode(j);
}

std::string EncodeCertificateResponse(const CertificateInfo& info, JSONLayout layout) {
  return encode(certificateResponseJSON(info), layout);
}

std::string EncodeCertificateListResponse(const std::vector<CertificateInfo>& infos,
                                          JSONLayout layout) {
  // Wraps the entries under one key: {"certificates":[...]}.
  Json list = Json::array();
  for (const auto& i : infos) list.push_back(certificateResponseJSON(i));
  Json j = Json::object();
  j["certificates"] = std::move(list);
  return encode(j, layout);
}

}  // namespace quarrow::zone
