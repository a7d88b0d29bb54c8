// What the rule evaluations see of one request; the pipeline builds one per request.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http/request.h"

namespace quarrow::rule {

struct RequestContext {
  const http::Request* Request = nullptr;
  std::string ClientIP;
  // IPv4 addresses are held in their IPv4-mapped form; absent when ClientIP is not an address.
  std::optional<std::array<uint8_t, 16>> ParsedIP;
  std::string ZoneName;

  void SetClientIP(std::string_view ip);
};

// Parses an IPv4 or IPv6 address into 16 bytes (IPv4 as IPv4-mapped); nullopt otherwise.
std::optional<std::array<uint8_t, 16>> ParseAddress(std::string_view text);

}  // namespace quarrow::rule
