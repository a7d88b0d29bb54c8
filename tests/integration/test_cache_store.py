"""The disk cache at start: directory creation, import of what an earlier run left, the minimum free
space, on the real binary."""
import json
import os
import unittest

from harness import Quarrow, wait_until

CONFIG = """httpPort: "{http}"
httpsPort: "{https}"
cachePath: {dir}/cache/
"""


def record(key, length):
    return json.dumps({"key": key, "header": {"Content-Type": ["text/plain"]}, "statusCode": 200,
                       "expiresAt": "2030-01-01T00:00:00Z", "etag": "", "lastChecked": "2024-01-01T00:00:00Z",
                       "contentLength": length, "cachedAt": "2024-01-01T00:00:00Z", "ttl": 600}, indent=2)


class CacheStart(unittest.TestCase):
    def start(self, config, seed=None):
        q = Quarrow(config, wait=False, env={"DEBUG": "true"}, files=seed or {})
        q.start()
        self.addCleanup(q.tmp.cleanup)
        self.addCleanup(q.stop)
        return q

    def test_import_keeps_complete_objects_and_removes_leftovers(self):
        body = "x" * 150
        q = self.start(CONFIG, {
            "cache/aaa.data": body, "cache/aaa.meta": record("example.test/a", 150),
            # cut short: the record announces more than the body holds
            "cache/bbb.data": body[:100], "cache/bbb.meta": record("example.test/b", 150),
            # a body whose record was never written, and temporary files of earlier fills
            "cache/ccc.data": body, "cache/ddd.tmp": "partial", "cache/eee.data.tmp": "partial",
        })
        self.assertTrue(wait_until(lambda: "Starting quarrow..." in q.stdout or q.proc.poll() is not None))
        self.assertIsNone(q.proc.poll(), q.stdout)
        out = q.stdout
        self.assertIn("Imported cache items from disk count=1", out)
        self.assertRegex(out, r"Cache initialized path=" + q.dir + "/cache/")
        self.assertIn("Configured cache eviction minimum free space bytes=26843545600 config=25GB", out)
        self.assertLess(out.index("Imported cache items from disk"), out.index("Cache initialized"))
        self.assertEqual(sorted(os.listdir(os.path.join(q.dir, "cache"))), ["aaa.data", "aaa.meta"])

    def test_unparsable_min_free_space_only_warns(self):
        q = self.start(CONFIG + 'cacheMinFreeSpace: "25 GB"\n')
        self.assertTrue(wait_until(lambda: "Starting quarrow..." in q.stdout or q.proc.poll() is not None))
        self.assertIsNone(q.proc.poll(), q.stdout)
        warning = [l for l in q.stdout.splitlines() if "Failed to parse CacheMinFreeSpace, eviction disabled" in l]
        self.assertEqual(len(warning), 1, q.stdout)
        self.assertIn('config="25 GB"', warning[0])
        self.assertNotIn("Configured cache eviction minimum free space", q.stdout)
        # The directory was created with its parents.
        self.assertTrue(os.path.isdir(os.path.join(q.dir, "cache")))

    def test_uncreatable_directory_is_fatal(self):
        q = Quarrow(CONFIG.replace("{dir}/cache/", "{dir}/file/cache/"), wait=False,
                    files={"file": "not a directory"})
        with q:
            self.assertEqual(q.wait_exit(60), 1)
            out = q.stdout
        fatal = [l for l in out.splitlines() if "Error initializing cache" in l]
        self.assertEqual(len(fatal), 1, out)
        self.assertIn("FTL", fatal[0])
        self.assertIn("mkdir " + q.dir + "/file", fatal[0])


if __name__ == "__main__":
    unittest.main()
