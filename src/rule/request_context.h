// What the rule evaluations see of one request; the pipeline builds one per request.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/address.h"
#include "net/http/request.h"

namespace quarrow::rule {

struct RequestContext {
  const net::http::Request* Request = nullptr;
  std::string ClientIP;
  // IPv4 addresses are held in their IPv4-mapped form; absent when ClientIP is not an address.
  std::optional<std::array<uint8_t, 16>> ParsedIP;
  std::string ZoneName;

  void SetClientIP(std::string_view ip);
};

using quarrow::ParseAddress;

}  // namespace quarrow::rule
