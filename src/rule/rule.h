// Matching helpers shared by the rule evaluations: the static-file extensions of the "default"
// selector and the request limiter's key of a rate-limit rule.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "rule/request_context.h"
#include "zone/rule.h"

namespace quarrow::rule {

// The extensions the "default" selector treats as static files.
extern const std::array<std::string_view, 73> staticExtensions;

// Whether the path ends in a static-file extension: the text from the path's last "." on,
// lower-cased, is in `staticExtensions`.
bool hasStaticExtension(std::string_view path);

// Zone ":" normalised client address, followed by ":" and the rule's first non-empty "path"
// pattern when it has one (negated or not).
std::string buildRateLimitKey(const zone::Rule& rule, const RequestContext& ctx);

}  // namespace quarrow::rule
