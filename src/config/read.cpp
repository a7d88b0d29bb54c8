/*
 * Loads config.yaml into an AppConfig. The text is read whole, parsed with yaml-cpp, and walked by
 * DecodeMap. DecodeMap matches each key case-insensitively against a per-section table of pointers
 * to members and hands the value to the Decoder method for that member's type. Nested sections
 * (timeouts, logging, acme and acme.eab) are caught by section callbacks before the table; unknown
 * keys are ignored. The Decoder records every mistyped value instead of stopping, so Decode
 * reports them all at once. LoadFile adds Compute, and Read installs the result with Set or
 * reports the failure by stage.
 */
#include "config/read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <variant>

#include <yaml-cpp/yaml.h>

#include "logger/logger.h"

namespace quarrow::config {

namespace {

// ASCII-only lowering, used on keys, so "httpPort" and "HTTPPORT" both match "httpport".
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// An unquoted scalar is typed by its text; a quoted one (or one with an explicit tag) is text.
bool IsPlain(const YAML::Node& node) { return node.Tag() == "?"; }

bool IsYamlBool(std::string_view s, bool& value) {
  // Only these spellings count; "yes", "on" and "y" stay text.
  if (s == "true" || s == "True" || s == "TRUE") return value = true, true;
  if (s == "false" || s == "False" || s == "FALSE") return value = false, true;
  return false;
}

// YAML integers: decimal with an optional sign, or 0x / 0o / 0b prefixed.
bool IsYamlInt(std::string_view s, int64_t& value) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The prefix follows the sign, so "-0x10" is -16; "0x" alone is too short, is read as decimal
  // and fails.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  uint64_t magnitude = 0;
  // from_chars on an unsigned type takes no sign, so a second sign, as in "+-5", fails here.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  // The negative bound is one larger, so "-9223372036854775808" fits.
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return false;
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool IsYamlFloat(std::string_view s, double& value) {
  if (s.empty()) return false;
  for (char c : s) {
    // Only plain decimal forms pass, so ".inf" and ".nan" stay text.
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    if (!ok) return false;
  }
  if (s.find_first_of("0123456789") == std::string_view::npos) return false;
  // from_chars rejects a leading '+', so it is dropped here; a '-' is accepted as is.
  std::string_view digits = s[0] == '+' ? s.substr(1) : s;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc() && end == digits.data() + digits.size();
}

std::string DecimalText(double value) {
  char buf[400];
  // Shortest round-trip digits in fixed notation: "1e5" becomes "100000" and "1.50" becomes "1.5";
  // the buffer holds the longest fixed form of a double.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Collects every value that does not fit its field, so that one run reports them all.
class Decoder {
 public:
  void Fault(const std::string& path, std::string_view expected, const YAML::Node& node) {
    // A message reads like 'timeouts.read' expected text, got a map; entries are joined with "; ".
    std::string got = node.IsScalar()     ? "\"" + node.Scalar() + "\""
                      : node.IsSequence() ? std::string("a list")
                                          : std::string("a map");
    if (!errors_.empty()) errors_.append("; ");
    errors_.append("'")
        .append(path)
        .append("' expected ")
        .append(expected)
        .append(", got ")
        .append(got);
  }
  const std::string& errors() const { return errors_; }

  void Text(const YAML::Node& node, const std::string& path, std::string& out) {
    // A null value, as in "key:" with nothing after it, leaves the field at its default.
    if (node.IsNull()) return;
    if (!node.IsScalar()) return Fault(path, "text", node);
    const std::string& s = node.Scalar();
    // Quoted text (yaml-cpp's "!" tag rather than "?") is kept verbatim, so a quoted "010" stays
    // "010".
    if (!IsPlain(node)) {
      out = s;
      return;
    }
    bool b;
    int64_t i;
    double f;
    // An unquoted boolean in a text field is an error, not the word "true".
    if (IsYamlBool(s, b)) return Fault(path, "text", node);
    if (IsYamlInt(s, i)) {
      // Unquoted numbers are normalised: 010 becomes "10" and 0x1F90 becomes "8080".
      out = std::to_string(i);
    } else if (IsYamlFloat(s, f)) {
      out = DecimalText(f);
    } else {
      out = s;
    }
  }

  void List(const YAML::Node& node, const std::string& path, std::vector<std::string>& out) {
    if (node.IsNull()) return;
    // Any non-null value replaces the whole list rather than appending to it.
    out.clear();
    if (node.IsSequence()) {
      for (size_t i = 0; i < node.size(); ++i) {
        std::string item;
        // Each item gets its own path, e.g. apiAllowIPs[2] as spelled in the file, and a null item
        // becomes an empty string.
        Text(node[i], path + "[" + std::to_string(i) + "]", item);
        out.push_back(std::move(item));
      }
      return;
    }
    std::string text;
    Text(node, path, text);
    // Also reached when the value was a map, which Text has already reported.
    if (text.empty()) return;
    size_t start = 0;
    for (;;) {
      size_t comma = text.find(',', start);
      // No trimming: "a, b" yields "a" and " b"; with no comma left, npos minus start still takes
      // the rest.
      out.push_back(text.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }

  void Int(const YAML::Node& node, const std::string& path, int64_t& out) {
    if (node.IsNull()) return;
    int64_t value;
    // Quoted numbers are rejected, so a quoted "5" is a fault here although a text field would
    // take it.
    if (!node.IsScalar() || !IsPlain(node) || !IsYamlInt(node.Scalar(), value)) {
      return Fault(path, "an integer", node);
    }
    out = value;
  }

  void Bool(const YAML::Node& node, const std::string& path, bool& out) {
    if (node.IsNull()) return;
    bool value;
    if (!node.IsScalar() || !IsPlain(node) || !IsYamlBool(node.Scalar(), value)) {
      return Fault(path, "a boolean", node);
    }
    out = value;
  }

  void OptionalBool(const YAML::Node& node, const std::string& path, std::optional<bool>& out) {
    if (node.IsNull()) return;
    bool value = false;
    // A fault from Bool still sets false here, but the recorded error makes Decode fail.
    Bool(node, path, value);
    out = value;
  }

 private:
  std::string errors_;
};

// One alternative per field type the decoder knows; a table entry picks the member and, through
// the variant, the decoding method.
template <class T>
using Member = std::variant<std::string T::*, std::vector<std::string> T::*, int64_t T::*,
                            bool T::*, std::optional<bool> T::*>;

template <class T>
struct Field {
  // Compared against the lowered file key, so it must itself be lower case or it never matches.
  const char* key;  // lower case
  Member<T> member;
};

// Decodes a map into `out` by the field table; nested sections are handled by `section`.
template <class T, size_t N, class Section>
void DecodeMap(Decoder& d, const YAML::Node& node, const std::string& prefix, T& out,
               const Field<T> (&fields)[N], Section section) {
  if (node.IsNull()) return;
  // The root has an empty prefix, so its fault path reads "config".
  if (!node.IsMap()) return d.Fault(prefix.empty() ? "config" : prefix, "a map", node);
  for (auto it = node.begin(); it != node.end(); ++it) {
    // Non-scalar keys cannot name a field and are skipped without a fault.
    if (!it->first.IsScalar()) continue;
    const std::string& name = it->first.Scalar();
    std::string key = Lower(name);
    // The path keeps the file's own spelling for messages, while matching uses the lowered key.
    std::string path = prefix.empty() ? name : prefix + "." + name;
    // Sections are tried first, so a nested map is never looked up in the flat table.
    if (section(d, key, it->second, path, out)) continue;
    for (const Field<T>& field : fields) {
      if (key != field.key) continue;
      // Each if constexpr keeps only the call matching the member's type, so one lambda serves
      // every alternative.
      std::visit(
          [&](auto member) {
            using M = std::remove_reference_t<decltype(out.*member)>;
            if constexpr (std::is_same_v<M, std::string>) d.Text(it->second, path, out.*member);
            if constexpr (std::is_same_v<M, std::vector<std::string>>)
              d.List(it->second, path, out.*member);
            if constexpr (std::is_same_v<M, int64_t>) d.Int(it->second, path, out.*member);
            if constexpr (std::is_same_v<M, bool>) d.Bool(it->second, path, out.*member);
            if constexpr (std::is_same_v<M, std::optional<bool>>)
              d.OptionalBool(it->second, path, out.*member);
          },
          field.member);
      // Stops at the first matching entry; keys that match no entry are ignored without a fault.
      break;
    }
  }
}

// For sections that contain no nested maps.
constexpr auto kNoSection = [](Decoder&, const std::string&, const YAML::Node&, const std::string&,
                               auto&) { return false; };

const Field<TimeoutsConfig> kTimeoutsFields[] = {
    {"readheader", &TimeoutsConfig::ReadHeader},
    {"read", &TimeoutsConfig::Read},
    {"write", &TimeoutsConfig::Write},
    {"idle", &TimeoutsConfig::Idle},
    {"upstream", &TimeoutsConfig::Upstream},
    {"connect", &TimeoutsConfig::Connect},
    {"streamactivity", &TimeoutsConfig::StreamActivity},
};

const Field<LoggingConfig> kLoggingFields[] = {
    {"accesslog", &LoggingConfig::AccessLog},
    {"errorlog", &LoggingConfig::ErrorLog},
};

const Field<EABConfig> kEABFields[] = {
    {"keyid", &EABConfig::KeyID},
    {"hmackey", &EABConfig::HMACKey},
};

const Field<ACMEConfig> kACMEFields[] = {
    {"enabled", &ACMEConfig::Enabled},
    {"directoryurl", &ACMEConfig::DirectoryURL},
    {"email", &ACMEConfig::Email},
    {"accepttos", &ACMEConfig::AcceptTOS},
    {"renewbeforedays", &ACMEConfig::RenewBeforeDays},
    {"keytype", &ACMEConfig::KeyType},
    {"preferredchallenge", &ACMEConfig::PreferredChallenge},
    {"storagepath", &ACMEConfig::StoragePath},
    {"publicips", &ACMEConfig::PublicIPs},
    {"cabundle", &ACMEConfig::CABundle},
    {"resolver", &ACMEConfig::Resolver},
    {"publicresolver", &ACMEConfig::PublicResolver},
    {"firstscandelay", &ACMEConfig::FirstScanDelay},
    {"scaninterval", &ACMEConfig::ScanInterval},
};

const Field<AppConfig> kAppFields[] = {
    {"httpport", &AppConfig::HttpPort},
    {"httpsport", &AppConfig::HttpsPort},
    {"zonepath", &AppConfig::ZonePath},
    {"templatepath", &AppConfig::TemplatePath},
    {"certpath", &AppConfig::CertPath},
    {"echpath", &AppConfig::ECHPath},
    {"cachepath", &AppConfig::CachePath},
    {"cacheminfreespace", &AppConfig::CacheMinFreeSpace},
    {"cacheshardsize", &AppConfig::CacheShardSize},
    {"maxminddb", &AppConfig::MaxmindDB},
    {"maxmindasndb", &AppConfig::MaxmindASNDB},
    {"hcaptchasitekey", &AppConfig::HCaptchaSiteKey},
    {"hcaptchasecret", &AppConfig::HCaptchaSecret},
    {"hcaptchaverifyurl", &AppConfig::HCaptchaVerifyURL},
    {"cookiesecret", &AppConfig::CookieSecret},
    {"metricsport", &AppConfig::MetricsPort},
    {"metricsallowips", &AppConfig::MetricsAllowIPs},
    {"apiport", &AppConfig::APIPort},
    {"apiallowips", &AppConfig::APIAllowIPs},
    {"apitoken", &AppConfig::APIToken},
    {"servername", &AppConfig::ServerName},
    {"servercity", &AppConfig::ServerCity},
    {"servercountry", &AppConfig::ServerCountry},
    {"revalidateenabled", &AppConfig::RevalidateEnabled},
    {"revalidatewarmwindow", &AppConfig::RevalidateWarmWindow},
    {"revalidatettlthreshold", &AppConfig::RevalidateTTLThreshold},
    {"revalidateminttl", &AppConfig::RevalidateMinTTL},
    {"revalidateconcurrency", &AppConfig::RevalidateConcurrency},
    {"revalidatepromotetofull", &AppConfig::RevalidatePromoteToFull},
    {"revalidatemaxpromotesize", &AppConfig::RevalidateMaxPromoteSize},
    {"verificationburstbudget", &AppConfig::VerificationBurstBudget},
    {"verificationbanthreshold", &AppConfig::VerificationBanThreshold},
    {"verificationcooldownttl", &AppConfig::VerificationCooldownTTL},
    {"challengesolverkey", &AppConfig::ChallengeSolverKey},
    {"upstreamcabundle", &AppConfig::UpstreamCABundle},
};

bool AcmeSection(Decoder& d, const std::string& key, const YAML::Node& node,
                 const std::string& path, ACMEConfig& out) {
  // "eab" is the only map nested inside acme.
  if (key != "eab") return false;
  DecodeMap(d, node, path, out.EAB, kEABFields, kNoSection);
  return true;
}

bool AppSection(Decoder& d, const std::string& key, const YAML::Node& node, const std::string& path,
                AppConfig& out) {
  if (key == "timeouts") {
    DecodeMap(d, node, path, out.Timeouts, kTimeoutsFields, kNoSection);
  } else if (key == "logging") {
    DecodeMap(d, node, path, out.Logging, kLoggingFields, kNoSection);
  } else if (key == "acme") {
    DecodeMap(d, node, path, out.ACME, kACMEFields, AcmeSection);
  } else {
    return false;
  }
  return true;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno), ErrorKind::kIo);
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read cut short by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close, so strerror still reads the errno left by the read.
      Error error("read " + path + ": " + std::strerror(errno), ErrorKind::kIo);
      ::close(fd);
      return tl::unexpected(error);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Standard error has no logger of its own: the line carries its own time stamp.
void PrintWithTimestamp(const std::string& text) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
  std::fflush(stderr);
}

}  // namespace

tl::expected<AppConfig, LoadError> Decode(std::string_view yaml) {
  YAML::Node root;
  try {
    // A syntax error throws here and is reported as a read-stage failure, so Read sends it through
    // the logger, not standard error.
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return tl::unexpected(LoadError{LoadError::Stage::kRead,
                                    Error(std::string("yaml: ") + e.what(), ErrorKind::kInvalid)});
  }
  // An empty file gives a null root and decodes to an all-default record.
  if (!root.IsNull() && !root.IsMap()) {
    return tl::unexpected(
        LoadError{LoadError::Stage::kRead,
                  Error("yaml: the document is not a map of settings", ErrorKind::kInvalid)});
  }
  AppConfig config;
  Decoder decoder;
  // Conversions inside yaml-cpp can still throw while walking the tree; those count as decode
  // failures.
  try {
    DecodeMap(decoder, root, "", config, kAppFields, AppSection);
  } catch (const YAML::Exception& e) {
    return tl::unexpected(
        LoadError{LoadError::Stage::kDecode, Error(e.what(), ErrorKind::kInvalid)});
  }
  if (!decoder.errors().empty()) {
    return tl::unexpected(
        LoadError{LoadError::Stage::kDecode, Error(decoder.errors(), ErrorKind::kInvalid)});
  }
  return config;
}

tl::expected<AppConfig, LoadError> LoadFile(const std::string& path) {
  auto text = ReadWholeFile(path);
  // A missing or unreadable file is a read-stage failure.
  if (!text) return tl::unexpected(LoadError{LoadError::Stage::kRead, text.error()});
  auto config = Decode(*text);
  if (!config) return config;
  // Runs only on success, so derived fields are set exactly when a record is returned.
  config->Compute();
  return config;
}

void Read(std::string_view configPath) {
  // The path is joined as is, so configPath needs its trailing slash: "/etc/quarrow/" gives
  // "/etc/quarrow/config.yaml".
  auto config = LoadFile(std::string(configPath) + "config.yaml");
  if (!config) {
    const LoadError& failure = config.error();
    // Decode failures go to standard error with a time stamp and exit status 1; other failures go
    // to the logger's fatal level.
    if (failure.stage == LoadError::Stage::kDecode) {
      PrintWithTimestamp("Unable to decode into struct: " + failure.error.Text());
      logger::Exit(1);
    }
    logger::App().Fatal().Err(failure.error).Msg("Error reading config file");
  }
  Set(std::move(*config));
}

}  // namespace quarrow::config
