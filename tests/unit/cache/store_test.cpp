/*
 * Exercises Cache storage. Set writes a hash.data and hash.meta pair and registers the object in
 * keyToHash, hashToKey, lastAccessMap, the eviction list and a sharded MetaCache. GetMeta and
 * Lookup serve records from memory or reread them from file, touching the access time. Delete,
 * UpdateExpiry, restart import and InitCache keep disk and tables in agreement. restart() builds a
 * new Cache over the same directory, which sorts complete pairs from leftovers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cache/expiry.h"
#include "cache/files.h"
#include "fixture.h"

namespace quarrow::cache {
namespace {

using testing::body;
using testing::item;
using testing::listDir;
using testing::readText;
using testing::writeText;

class Store : public testing::CacheTest {};

// Both limits are inclusive: 100 bytes and 104857600 (100 MiB) are stored, while one byte outside
// either limit is refused and logged.
TEST_F(Store, SizeLimitsAreInclusive) {
  struct Case {
    size_t size;
    bool stored;
    const char* message;
  } cases[] = {
      {99, false, "Skipping cache: file too small"},
      {100, true, nullptr},
      {104857600, true, nullptr},
      {104857601, false, "Skipping cache: file too large"},
  };
  for (const Case& c : cases) {
    std::string key = "example.com/size" + std::to_string(c.size);
    EXPECT_EQ(cache_.Set(key, item(body(c.size))), c.stored) << c.size;
    std::string hash = hashKey(key);
    if (c.message) {
      EXPECT_NE(log().find(c.message), std::string::npos) << c.size;
    }
    struct stat st {};
    bool on_disk = ::stat(cache_.dataPath(hash).c_str(), &st) == 0;
    EXPECT_EQ(on_disk, c.stored) << c.size;
    if (on_disk) {
      EXPECT_EQ(static_cast<size_t>(st.st_size), c.size);
      // Both files of a stored pair are mode 0644.
      EXPECT_EQ(st.st_mode & 0777, 0644u);
      ::stat(cache_.metaPath(hash).c_str(), &st);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
      cache_.deleteItem(key);  // keep the 100 MiB body from lingering
    }
  }
  EXPECT_NE(log().find("minRequired=100"), std::string::npos) << log();
}

TEST_F(Store, RecordOnDiskAndLookups) {
  const std::string key = "example.com/a.css";
  CacheItem it = item(body(150, 'a'));
  ASSERT_TRUE(cache_.Set(key, it));
  std::string hash = hashKey(key);
  // The directory holds only the data and record files, both named by the key's hash.
  EXPECT_EQ(listDir(dir_), (std::vector<std::string>{hash + ".data", hash + ".meta"}));

  auto meta = DecodeMeta(readText(cache_.metaPath(hash)));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Key, key);
  EXPECT_EQ(meta->ContentLength, 150);
  EXPECT_EQ(meta->StatusCode, 200);
  EXPECT_EQ(meta->ETag, "\"v1\"");
  EXPECT_EQ(meta->Header, it.Header);
  // The record stores seconds left at write time; the two-second window allows for time passing
  // during the test.
  EXPECT_GE(meta->TTL, 3598);
  EXPECT_LE(meta->TTL, 3600);

  auto found = cache_.GetMeta(key);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->ContentLength, 150);
  // The same shared record comes from memory next time.
  EXPECT_EQ(cache_.GetMeta(key), found);
  auto got = cache_.Get(key);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Body, it.Body);
  EXPECT_EQ(got->StatusCode, 200);
  EXPECT_EQ(got->ETag, it.ETag);

  EXPECT_EQ(cache_.keyToHash().Get(key), hash);
  EXPECT_EQ(cache_.hashToKey().Get(hash), key);
  EXPECT_TRUE(cache_.lastAccessMap().Has(hash));
  EXPECT_EQ(cache_.evictionLen(), 1u);
  EXPECT_EQ(cache_.GetMeta("example.com/other"), nullptr);
  EXPECT_FALSE(cache_.Get("example.com/other"));
}

TEST_F(Store, PastExpiryGivesTtlZeroAndStaysFound) {
  const std::string key = "example.com/old";
  // An expiry two hours past is written as ttl 0, and the record is still returned.
  ASSERT_TRUE(cache_.Set(key, item(body(200), Clock::now() - std::chrono::hours(2))));
  EXPECT_NE(readText(cache_.metaPath(hashKey(key))).find("\"ttl\": 0\n"), std::string::npos);
  auto meta = cache_.GetMeta(key);
  ASSERT_NE(meta, nullptr);  // staleness is the caller's business
  EXPECT_LT(meta->ExpiresAt, Clock::now());
}

TEST_F(Store, ReplacingAnObjectReplacesBodyRecordAndMemory) {
  const std::string key = "example.com/r";
  ASSERT_TRUE(cache_.Set(key, item(body(300, 'a'))));
  ASSERT_NE(cache_.GetMeta(key), nullptr);
  CacheItem next = item(body(120, 'b'));
  next.ETag = "\"v2\"";
  ASSERT_TRUE(cache_.Set(key, next));
  EXPECT_EQ(cache_.GetMeta(key)->ETag, "\"v2\"");
  EXPECT_EQ(cache_.Get(key)->Body, next.Body);
  // Two files mean the replacement overwrote the pair in place and left no temporary file.
  EXPECT_EQ(listDir(dir_).size(), 2u);  // no temporary file left behind
}

TEST_F(Store, TouchAccessOnlyUpdatesExistingCells) {
  // An unknown hash gets no access cell; only objects already stored have one to update.
  cache_.touchAccess("abc");
  EXPECT_FALSE(cache_.lastAccessMap().Has("abc"));
  ASSERT_TRUE(cache_.Set("example.com/t", item(body(100))));
  std::string hash = hashKey("example.com/t");
  (*cache_.lastAccessMap().Get(hash))->store(5);
  cache_.GetMeta("example.com/t");
  EXPECT_GE((*cache_.lastAccessMap().Get(hash))->load(), unixSeconds(Clock::now()) - 1);
}

// Serving looks a record up once: Lookup must touch the access time and find the record as
// GetMeta does, whether the record comes from memory or from its file.
TEST_F(Store, LookupFindsAndTouchesLikeGetMeta) {
  const std::string key = "example.com/l";
  const std::string hash = hashKey(key);
  ASSERT_TRUE(cache_.Set(key, item(body(150))));
  // The first pass reads from MetaCache, and the second clears it so Lookup must read the file and
  // put the record back.
  for (bool from_disk : {false, true}) {
    SCOPED_TRACE(from_disk);
    if (from_disk) cache_.metaCache().Clear();
    (*cache_.lastAccessMap().Get(hash))->store(5);
    Cache::LookupResult found = cache_.Lookup(key);
    ASSERT_NE(found.record, nullptr);
    EXPECT_EQ(found.hash, hash);
    EXPECT_EQ(found.record->ContentLength, 150);
    EXPECT_GE((*cache_.lastAccessMap().Get(hash))->load(), unixSeconds(Clock::now()) - 1);
    EXPECT_NE(cache_.metaCache().Get(hash), nullptr);
  }
  Cache::LookupResult absent = cache_.Lookup("example.com/none");
  EXPECT_EQ(absent.record, nullptr);
  // A miss still returns the computed hash.
  EXPECT_EQ(absent.hash, hashKey("example.com/none"));
}

// Lookups open files relative to the directory as it was at start; objects stored after the
// directory was replaced (by path) must still be found and served.
TEST_F(Store, ObjectsInAReplacedDirectoryAreFound) {
  const std::string key = "example.com/moved";
  const std::string old_dir = dir_.substr(0, dir_.size() - 1) + ".old";
  // The original directory moves aside and an empty one takes its path. Set writes there, and both
  // the record reread and openForRead must reach the new files.
  ASSERT_EQ(::rename(dir_.c_str(), old_dir.c_str()), 0);
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(cache_.Set(key, item(body(200, 'm'))));
  cache_.metaCache().Clear();
  auto found = cache_.GetMeta(key);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->ContentLength, 200);
  int body = cache_.openForRead(hashKey(key), kDataSuffix);
  EXPECT_GE(body, 0);
  if (body >= 0) ::close(body);
  std::filesystem::remove_all(old_dir);
}

TEST_F(Store, UpdateExpiryRewritesRecordAndMemory) {
  const std::string key = "example.com/u";
  ASSERT_TRUE(cache_.Set(key, item(body(100))));
  int64_t ttl = cache_.GetMeta(key)->TTL;
  Time later = Clock::now() + std::chrono::hours(5);
  cache_.UpdateExpiry(key, later);
  auto on_disk = DecodeMeta(readText(cache_.metaPath(hashKey(key))));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->ExpiresAt, later);
  // Only ExpiresAt changes; TTL keeps its stored value, and the file count shows no temporary file
  // was left.
  EXPECT_EQ(on_disk->TTL, ttl);  // not recomputed
  EXPECT_EQ(cache_.GetMeta(key)->ExpiresAt, later);
  EXPECT_EQ(listDir(dir_).size(), 2u);
  // Nothing to update: silently nothing.
  cache_.UpdateExpiry("example.com/none", later);
  EXPECT_EQ(listDir(dir_).size(), 2u);
}

TEST_F(Store, DeleteItemAndDeleteItemByHash) {
  // Absent key: false, and the key still leaves the tables.
  cache_.keyToHash().Set("example.com/ghost", hashKey("example.com/ghost"));
  cache_.hashToKey().Set(hashKey("example.com/ghost"), "example.com/ghost");
  EXPECT_FALSE(cache_.deleteItem("example.com/ghost"));
  EXPECT_FALSE(cache_.keyToHash().Has("example.com/ghost"));
  EXPECT_FALSE(cache_.hashToKey().Has(hashKey("example.com/ghost")));

  ASSERT_TRUE(cache_.Set("example.com/d", item(body(100))));
  ASSERT_NE(cache_.GetMeta("example.com/d"), nullptr);
  EXPECT_TRUE(cache_.deleteItem("example.com/d"));
  EXPECT_EQ(cache_.GetMeta("example.com/d"), nullptr);
  EXPECT_TRUE(listDir(dir_).empty());

  ASSERT_TRUE(cache_.Set("example.com/e", item(body(100))));
  std::string hash = hashKey("example.com/e");
  ASSERT_NE(cache_.GetMeta("example.com/e"), nullptr);
  // Deleting by hash also drops the key mapping, the access cell and the MetaCache entry. A second
  // call finds nothing and returns false.
  EXPECT_TRUE(cache_.deleteItemByHash(hash));
  EXPECT_FALSE(cache_.keyToHash().Has("example.com/e"));
  EXPECT_FALSE(cache_.lastAccessMap().Has(hash));
  EXPECT_EQ(cache_.metaCache().Get(hash), nullptr);
  EXPECT_FALSE(cache_.deleteItemByHash(hash));  // gone already
}

TEST_F(Store, MetaCacheShardDropsOneRecordPastCapacity) {
  // Objects whose hashes share one MetaCache shard.
  std::vector<std::string> keys;
  // Keys are kept only if their hash lands in shard 7, until kShardCapacity + 2 of them share that
  // shard.
  for (int i = 0; keys.size() < MetaCache::kShardCapacity + 2; ++i) {
    std::string key = "example.com/m" + std::to_string(i);
    if (MetaCache::shardOf(hashKey(key)) == 7) keys.push_back(key);
  }
  for (const auto& key : keys) ASSERT_TRUE(cache_.Set(key, item(body(100))));
  // 2002 stored, one of the first 2001 dropped from memory when the last came in.
  EXPECT_EQ(cache_.metaCache().Len(), MetaCache::kShardCapacity + 1);
  std::string dropped;
  for (const auto& key : keys) {
    if (cache_.metaCache().Get(hashKey(key)) == nullptr) dropped = key;
  }
  ASSERT_FALSE(dropped.empty());
  // The key just stored is never the one dropped.
  EXPECT_NE(dropped, keys.back());
  // Still on disk: the lookup reads its record again.
  auto meta = cache_.GetMeta(dropped);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->Key, dropped);
  // shardOf is a base-31 byte hash masked to 0..31. "ab" gives 97*31 + 98 = 3105, and 3105 & 31 =
  // 1.
  EXPECT_EQ(MetaCache::shardOf("a"), size_t{'a'} & 31);
  EXPECT_EQ(MetaCache::shardOf("ab"), size_t{'a' * 31 + 'b'} & 31);
}

TEST_F(Store, ImportKeepsCompletePairsAndClearsLeftovers) {
  ASSERT_TRUE(cache_.Set("example.com/keep", item(body(500))));
  ASSERT_TRUE(cache_.Set("example.com/nokey", item(body(500))));
  ASSERT_TRUE(cache_.Set("example.com/torn", item(body(500))));
  ASSERT_TRUE(cache_.Set("example.com/badjson", item(body(500))));
  std::string nokey = hashKey("example.com/nokey");
  std::string torn = hashKey("example.com/torn");
  std::string badjson = hashKey("example.com/badjson");
  // A record without key, a body cut short, an undecodable record, a body without record, a
  // record without body, and temporary files of interrupted writes.
  auto meta = DecodeMeta(readText(cache_.metaPath(nokey)));
  meta->Key.clear();
  writeText(cache_.metaPath(nokey), EncodeMeta(*meta));
  ::truncate(cache_.dataPath(torn).c_str(), 300);
  writeText(cache_.metaPath(badjson), "{not json");
  writeText(dir_ + "abc.data", body(200));
  writeText(dir_ + "def.meta", EncodeMeta(*meta));
  for (const char* tmp : {"123.tmp", "123.data.tmp", "123.data.revalidate.tmp", "promote_123.tmp",
                          "123.7.tmp"}) {
    writeText(dir_ + tmp, "partial");
  }
  ::mkdir((dir_ + "sub.data").c_str(), 0755);

  // After import, only "keep" is registered by key. "nokey" is counted for access and eviction but
  // not by key, and MetaCache starts empty. The torn pair, the orphan files and every temporary
  // file are removed. The badjson pair and the "sub.data" directory remain on disk.
  auto c = restart();
  EXPECT_EQ(c->keyToHash().Len(), 1u);
  EXPECT_TRUE(c->keyToHash().Has("example.com/keep"));
  EXPECT_EQ(c->lastAccessMap().Len(), 2u);  // the record without key counts
  EXPECT_EQ(c->evictionLen(), 2u);
  EXPECT_EQ(c->metaCache().Len(), 0u);
  std::string l = log();
  EXPECT_NE(l.find("Imported cache items from disk count=2"), std::string::npos) << l;
  EXPECT_NE(l.find("Cache metadata missing key, skipping map registration hash=" + nokey),
            std::string::npos);
  EXPECT_NE(l.find("Invalid cache metadata, skipping hash=" + badjson), std::string::npos);

  std::vector<std::string> want = {
      hashKey("example.com/keep") + ".data", hashKey("example.com/keep") + ".meta",
      badjson + ".data",                     badjson + ".meta",
      nokey + ".data",                       nokey + ".meta",
      "sub.data"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listDir(dir_), want);

  // The keyless object is still found by its key, and registered then.
  ASSERT_NE(c->GetMeta("example.com/nokey"), nullptr);
  // Finding the keyless object by its key registers it in keyToHash.
  EXPECT_TRUE(c->keyToHash().Has("example.com/nokey"));
  EXPECT_EQ(c->GetMeta("example.com/torn"), nullptr);
  EXPECT_EQ(c->GetMeta("example.com/badjson"), nullptr);
}

TEST_F(Store, ImportOfUnreadableDirectoryWarns) {
  // A missing directory only logs a warning and leaves the tables empty.
  Cache missing(dir_ + "absent/");
  missing.importFromDisk();
  EXPECT_NE(log().find("Failed to read cache directory"), std::string::npos) << log();
  EXPECT_EQ(missing.keyToHash().Len(), 0u);
}

TEST(InitCache, CreatesDirectoryImportsAndPublishes) {
  EXPECT_EQ(GetCacheMapSizes(), (std::pair<size_t, size_t>{0, 0}));
  EXPECT_EQ(Current(), nullptr);
  std::string root = testing::makeTempDir();
  testing::writeText(root + "file", "x");
  // "file" is a plain file, so creating the path under it fails. The error names that path, and no
  // cache is published.
  auto failed = InitCache(root + "file/cache");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("mkdir " + root + "file"), std::string::npos)
      << failed.error().Text();
  EXPECT_EQ(Current(), nullptr);

  std::string dir = root + "a/b/cache";
  {
    // The seed writes one object so that InitCache's import has something to count.
    Cache seed(dir + "/");
    ASSERT_TRUE(files::mkdirAll(dir, 0755));
    ASSERT_TRUE(seed.Set("example.com/x", item(body(100))));
  }
  ASSERT_TRUE(InitCache(dir));
  struct stat st {};
  ASSERT_EQ(::stat((root + "a/b").c_str(), &st), 0);
  // umask can only be read by setting it, so the lambda sets 0 and restores the old mask. The
  // created parent must be 0755 less that mask.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  ASSERT_NE(Current(), nullptr);
  // After the seeded object is imported, both counts are 1.
  EXPECT_EQ(GetCacheMapSizes(), (std::pair<size_t, size_t>{1, 1}));
  EXPECT_NE(Current()->GetMeta("example.com/x"), nullptr);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace quarrow::cache
