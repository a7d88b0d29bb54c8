#include "config/size.h"

#include <gtest/gtest.h>

#include <optional>

namespace quarrow::config {
namespace {

TEST(ParseConfigSize, AcceptsUnitsBlanksAndCase) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"4 MB", 4194304},
      {"4MB", 4194304},
      {"4mb", 4194304},
      {"4194304", 4194304},
      {"  4 Mb  ", 4194304},
      {"1 GB", 1073741824},
      {"10KB", 10240},
      {"5B", 5},
      {"5 b", 5},
      {"+2KB", 2048},
      // Rejected: the setting's default applies.
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"-1MB", std::nullopt},
      {"4 TB", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"1.5GB", std::nullopt},
      {"MB", std::nullopt},
      {"abc", std::nullopt},
      {"99999999999999999999", std::nullopt},
      // 2^33 GB is 2^63 bytes: beyond the signed range, so no wrap to a negative size.
      {"8589934592GB", std::nullopt},
      {"8589934591GB", int64_t{8589934591} * 1073741824},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseConfigSize(c.text), c.want) << "text: \"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace quarrow::config
