/*
 * Turns a size text such as "10GB" into bytes: uppercase and trim it, cut off its unit for the
 * multiplier, then parse the rest as an integer and multiply.
 */
#include "cache/size.h"

#include <string>

#include "config/size.h"

namespace quarrow::cache {

Result<uint64_t> ParseSize(std::string_view text) {
  std::string upper = config::detail::UpperTrimmed(text);
  if (upper.empty()) return Fail("empty size", ErrorKind::kInvalid);
  std::string_view s = upper;
  uint64_t unit = config::detail::CutUnit(s);
  auto count = config::detail::ParseInt64(s);
  if (!count) return tl::unexpected(count.error());
  return static_cast<uint64_t>(*count) * unit;
}

}  // namespace quarrow::cache
