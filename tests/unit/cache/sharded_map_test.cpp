#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>

#include "cache/sharded_map.h"

namespace quarrow::cache {
namespace {

using namespace std::string_literals;

std::string keyOf(uint32_t i) { return "example.com/objects/" + std::to_string(i) + ".bin"; }

// Random inserts, overwrites and deletions against std::map: with ~50 keys per shard the probe
// runs collide, wrap around the slot array and are shifted back by deletions, and each shard
// grows several times.
TEST(ShardedMap, AgreesWithAnOrderedMapUnderRandomChanges) {
  ShardedMap<std::string> map;
  std::map<std::string, std::string> model;
  std::mt19937 rng(7);
  constexpr uint32_t kUniverse = 50000;
  for (int op = 0; op < 300000; ++op) {
    std::string key = keyOf(rng() % kUniverse);
    if (rng() % 3 == 0) {
      map.Delete(key);
      model.erase(key);
    } else {
      std::string value = std::to_string(op);
      map.Set(key, value);
      model[key] = value;
    }
  }
  EXPECT_EQ(map.Len(), model.size());
  for (uint32_t i = 0; i < kUniverse; ++i) {
    std::string key = keyOf(i);
    auto it = model.find(key);
    auto got = map.Get(key);
    ASSERT_EQ(got.has_value(), it != model.end()) << key;
    if (got) {
      EXPECT_EQ(*got, it->second) << key;
    }
  }
  std::map<std::string, std::string> walked;
  map.Range([&](const std::string& k, const std::string& v) {
    EXPECT_TRUE(walked.emplace(k, v).second) << "walked twice: " << k;
    return true;
  });
  EXPECT_EQ(walked, model);
}

TEST(ShardedMap, BulkSetOverwritesAndClearEmpties) {
  ShardedMap<std::shared_ptr<int>> map;
  map.Set(keyOf(1), std::make_shared<int>(-1));
  std::vector<std::pair<std::string, std::shared_ptr<int>>> bulk;
  for (int i = 0; i < 20000; ++i) bulk.emplace_back(keyOf(i), std::make_shared<int>(i));
  auto watched = bulk[5].second;  // the table's copy must go with Delete and with Clear
  map.BulkSet(std::move(bulk));
  EXPECT_EQ(map.Len(), 20000u);
  EXPECT_EQ(**map.Get(keyOf(1)), 1);  // the bulk value replaced the earlier one
  EXPECT_EQ(**map.Get(keyOf(19999)), 19999);
  EXPECT_FALSE(map.Has(keyOf(20000)));
  EXPECT_EQ(watched.use_count(), 2);

  // A walk may write to the map it walks (it sees per-shard snapshots).
  int seen = 0;
  map.Range([&](const std::string& k, const std::shared_ptr<int>&) {
    map.Delete(k);
    return ++seen < 100;
  });
  EXPECT_EQ(seen, 100);
  EXPECT_EQ(map.Len(), 19900u);

  map.Clear();
  EXPECT_EQ(map.Len(), 0u);
  EXPECT_FALSE(map.Has(keyOf(5)));
  EXPECT_EQ(watched.use_count(), 1);
  map.Set(keyOf(5), watched);  // usable again after Clear
  EXPECT_EQ(*map.Get(keyOf(5)), watched);
}

TEST(ShardedMap, KeysDifferingOnlyInLengthOrLastByteStayApart) {
  ShardedMap<int> map;
  const std::string keys[] = {"", "a", "a\0"s, "ab", "ab#shard1", "ab#shard10"};
  for (int i = 0; i < 6; ++i) map.Set(keys[i], i);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(map.Get(keys[i]), i) << i;
  map.Delete("a");
  EXPECT_FALSE(map.Has("a"));
  EXPECT_EQ(map.Get("a\0"s), 2);
  EXPECT_EQ(map.Len(), 5u);
}

}  // namespace
}  // namespace quarrow::cache
