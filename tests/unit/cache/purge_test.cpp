#include <gtest/gtest.h>

#include "fixture.h"

namespace quarrow::cache {
namespace {

using testing::body;
using testing::item;
using testing::listDir;
using testing::writeText;

class Purge : public testing::CacheTest {
 protected:
  void store(const std::vector<std::string>& keys) {
    for (const auto& key : keys) ASSERT_TRUE(cache_.Set(key, item(body(100))));
  }
  bool onDisk(const std::string& key) {
    return std::filesystem::exists(cache_.dataPath(hashKey(key)));
  }
};

TEST_F(Purge, AllEmptiesDirectoryTablesAndMemory) {
  store({"a.com/1", "a.com/2", "b.com/1"});
  for (const char* key : {"a.com/1", "a.com/2", "b.com/1"}) ASSERT_NE(cache_.GetMeta(key), nullptr);
  // A keyless record (invisible to prefix purges) and stray files go too.
  writeText(dir_ + "x.data", body(100));
  writeText(dir_ + "x.meta", "{}");
  writeText(dir_ + "y.5.tmp", "fill in progress");

  ASSERT_TRUE(cache_.PurgeAll());
  EXPECT_TRUE(listDir(dir_).empty());
  EXPECT_EQ(cache_.keyToHash().Len(), 0u);
  EXPECT_EQ(cache_.hashToKey().Len(), 0u);
  EXPECT_EQ(cache_.metaCache().Len(), 0u);
  for (const char* key : {"a.com/1", "a.com/2", "b.com/1"}) EXPECT_EQ(cache_.GetMeta(key), nullptr);
  EXPECT_NE(log().find("Purged all cache items"), std::string::npos);

  // Objects stored afterwards are served again.
  store({"a.com/1"});
  EXPECT_NE(cache_.GetMeta("a.com/1"), nullptr);

  std::filesystem::remove_all(dir_);
  auto failed = cache_.PurgeAll();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find(dir_), std::string::npos);
}

TEST_F(Purge, PrefixTakesRegisteredKeysByteByByte) {
  store({"a.com/img/1.png", "a.com/imgs/2.png", "a.com/css/x.css", "a.com/big#shard0",
         "a.com/big#shard1", "a.com/big", "a.com/bigger#shard0", "A.com/img/3.png", "b.com/img/1"});
  ASSERT_TRUE(cache_.PurgePrefix("a.com/img"));
  EXPECT_FALSE(onDisk("a.com/img/1.png"));
  EXPECT_FALSE(onDisk("a.com/imgs/2.png"));  // a byte prefix, not a path segment
  EXPECT_TRUE(onDisk("A.com/img/3.png"));      // case-sensitive
  EXPECT_TRUE(onDisk("a.com/css/x.css"));
  EXPECT_NE(log().find("Purged cache items by prefix prefix=a.com/img count=2"), std::string::npos)
      << log();

  // The shards of one object, and nothing of an object whose key merely begins the same.
  ASSERT_TRUE(cache_.PurgePrefix("a.com/big#shard"));
  EXPECT_FALSE(onDisk("a.com/big#shard0"));
  EXPECT_FALSE(onDisk("a.com/big#shard1"));
  EXPECT_TRUE(onDisk("a.com/big"));
  EXPECT_TRUE(onDisk("a.com/bigger#shard0"));

  // A host prefix takes the host's objects and shards.
  ASSERT_TRUE(cache_.PurgePrefix("a.com"));
  EXPECT_FALSE(onDisk("a.com/big"));
  EXPECT_FALSE(onDisk("a.com/bigger#shard0"));
  EXPECT_TRUE(onDisk("b.com/img/1"));
  EXPECT_EQ(cache_.keyToHash().Len(), 2u);

  // An object whose record has no key is not registered after a restart: prefixes miss it.
  auto meta = DecodeMeta(testing::readText(cache_.metaPath(hashKey("b.com/img/1"))));
  meta->Key.clear();
  writeText(cache_.metaPath(hashKey("b.com/img/1")), EncodeMeta(*meta));
  auto restarted = restart();
  ASSERT_TRUE(restarted->PurgePrefix("b.com"));
  EXPECT_TRUE(onDisk("b.com/img/1"));
}

TEST_F(Purge, URLsCountOnlyWhatWasCached) {
  store({"a.com/1", "a.com/2"});
  ASSERT_TRUE(cache_.PurgeURLs({"a.com/1", "a.com/nothing", "a.com/2", "a.com/1"}));
  EXPECT_FALSE(onDisk("a.com/1"));
  EXPECT_FALSE(onDisk("a.com/2"));
  EXPECT_NE(log().find("Purged specific cache items count=2"), std::string::npos) << log();
  ASSERT_TRUE(cache_.PurgeURLs({"x.com/none"}));
  EXPECT_NE(log().find("Purged specific cache items count=0"), std::string::npos) << log();
}

}  // namespace
}  // namespace quarrow::cache
