#include "cache/key.h"

#include <gtest/gtest.h>

#include <set>

namespace quarrow::cache {
namespace {

TEST(HashKey, StableLowercaseHexWithoutLeadingZeros) {
  // Published XXH64 vectors (seed 0): the names survive restarts and builds.
  EXPECT_EQ(hashKey(""), "ef46db3751d8e999");
  EXPECT_EQ(hashKey("a"), "d24ec4f1a98c6e5b");
  // Keys differing in one byte get different names; no name has a leading zero digit, and some
  // are shorter than 16 digits because of that.
  std::set<std::string> names;
  bool shorter = false;
  for (int i = 0; i < 200; ++i) {
    std::string name = hashKey("example.com/img/" + std::to_string(i) + ".png");
    ASSERT_FALSE(name.empty());
    EXPECT_NE(name[0], '0') << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    shorter |= name.size() < 16;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 200u);
  EXPECT_TRUE(shorter);
}

TEST(BuildCacheKey, QueryModes) {
  struct Case {
    const char* query;
    const char* mode;
    const char* want;
  } cases[] = {
      {"x=1&y=2", "full", "example.com/a/b?x=1&y=2"},
      {"y=2&x=1", "full", "example.com/a/b?y=2&x=1"},
      {"y=2&x=1", "sort", "example.com/a/b?x=1&y=2"},
      {"x=1&y=2", "ignore", "example.com/a/b"},
      {"x=1&y=2", "", "example.com/a/b"},
      {"x=1&y=2", "other", "example.com/a/b"},
      {"x=1&y=2", "FULL", "example.com/a/b"},
      {"x=1&y=2", "Sort", "example.com/a/b"},
      {"", "full", "example.com/a/b"},
      {"", "sort", "example.com/a/b"},
      // The query stays as received, still percent-encoded.
      {"q=a%20b", "full", "example.com/a/b?q=a%20b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildCacheKey("example.com", "/a/b", c.query, c.mode), c.want)
        << "query \"" << c.query << "\" mode \"" << c.mode << "\"";
  }
}

TEST(SortQueryParams, WholePiecesByteOrderKeepingDuplicatesAndEmpties) {
  struct Case {
    const char* query;
    const char* want;
  } cases[] = {
      {"", ""},
      {"b=1&a=1&b=1", "a=1&b=1&b=1"},
      {"&a=1", "&a=1"},
      {"a=1&&b=2", "&a=1&b=2"},
      {"a=2&a=10", "a=10&a=2"},
      {"B=1&a=1", "B=1&a=1"},
      {"z=%41&z=%20", "z=%20&z=%41"},
      {"a=1&", "&a=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(sortQueryParams(c.query), c.want) << c.query;
}

}  // namespace
}  // namespace quarrow::cache
