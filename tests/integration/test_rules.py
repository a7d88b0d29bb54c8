"""Access rules through the real binary over HTTPS with curl: blocked clients get 403 with an empty
body and the common headers, an allow rule wins over every block rule, and a country database
written here feeds a location rule and the access log. Client addresses come from binding curl to
other loopback addresses.
"""
import json
import os
import subprocess
import time
import unittest

import harness
from harness import Quarrow, curl, head_fields, make_cert
from test_pipeline import Origin

NODE = "edge-rules-1"
HOST = "rules.test"


def condition(selector, pattern, negate=False):
    return {"selector": selector, "pattern": pattern, "negate": negate}


def access(action, *conditions):
    rule = {"type": "access", "action": action}
    if conditions:
        rule["conditionGroups"] = [{"conditions": list(conditions)}]
    return rule


class RulesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = Origin("rules")
        q = Quarrow(None)
        cls.q = q
        d = q.dir
        os.makedirs(d + "/zones")
        os.makedirs(d + "/certs")
        # 127.0.0.4 is "Germany"; the rest of loopback has no record.
        subprocess.run(["perl", os.path.join(harness.SOURCE_DIR, "tests/tools/write_mmdb.pl"),
                        "country", d + "/country.mmdb", "127.0.0.4/32=DE"],
                       check=True, capture_output=True, timeout=60)
        crt, key = make_cert(d, "edge", [HOST])
        with open(crt) as c, open(key) as k:
            q.write("certs/edge.json", json.dumps({"domains": [HOST], "certificate": c.read(),
                                                   "privateKey": k.read()}))
        rules = [
            access("block", condition("path", "^/admin")),
            access("block", condition("ip", "127.0.0.2")),
            access("block", condition("userAgent", "(?i)badbot")),
            access("block", condition("location", "de")),
            access("allow", condition("ip", "127.0.0.3/32")),
        ]
        q.write("zones/rules.json", json.dumps({
            "zone": "rules", "domains": [HOST],
            "upstreams": [{"server": "127.0.0.1", "port": cls.origin.port, "scheme": "http"}],
            "rules": rules}, indent=2))
        q.config = """httpsPort: "{https}"
httpPort: "{http}"
zonePath: {dir}/zones/
certPath: {dir}/certs/
cachePath: {dir}/cache/
serverName: %s
maxmindDB: {dir}/country.mmdb
maxmindASNDB: {dir}/missing-asn.mmdb
logging:
  accessLog: {dir}/access.log
  errorLog: {dir}/error.log
""".format(dir=d, https=q.https_port, http=q.http_port) % NODE
        q.start()

    @classmethod
    def tearDownClass(cls):
        died = cls.q.proc.poll() is not None
        code = cls.q.stop()
        if died or code != 0:
            print("quarrow ended with %s:\n%s\n%s" % (code, cls.q.stdout[-3000:], cls.q.stderr[-3000:]))
        cls.origin.stop()
        cls.q.tmp.cleanup()

    def get(self, client, path, *extra, http="--http1.1"):
        head = os.path.join(self.q.dir, "head-%s.txt" % client)
        rc, body, err = curl("-k", http, "--interface", client,
                             "--resolve", "%s:%d:127.0.0.1" % (HOST, self.q.https_port),
                             "-D", head, *extra, "https://%s:%d%s" % (HOST, self.q.https_port, path))
        self.assertEqual(rc, 0, err)
        with open(head) as f:
            status, fields = head_fields(f.read())
        return status, fields, body

    def records(self, name, pred, timeout=10.0):
        deadline = time.monotonic() + timeout
        path = os.path.join(self.q.dir, name)
        while time.monotonic() < deadline:
            if os.path.exists(path):
                with open(path) as f:
                    found = [r for r in (json.loads(l) for l in f if l.strip()) if pred(r)]
                if found:
                    return found
            time.sleep(0.05)
        return []

    def test_blocked_clients_get_403_with_empty_body(self):
        cases = [
            ("127.0.0.2", "/", (), "address"),
            ("127.0.0.1", "/admin/users", (), "path"),
            ("127.0.0.1", "/", ("-A", "Mozilla/5.0 BadBot/1.0"), "user agent"),
            ("127.0.0.4", "/", (), "country"),
        ]
        for http in ("--http1.1", "--http2"):
            for client, path, extra, what in cases:
                with self.subTest(what=what, http=http):
                    before = self.origin.count()
                    status, fields, body = self.get(client, path, *extra, http=http)
                    self.assertEqual(status, 403)
                    self.assertEqual(body, b"")
                    self.assertEqual(fields.get("edge-node"), [NODE])
                    self.assertEqual(fields.get("strict-transport-security"),
                                     ["max-age=31536000; includeSubDomains; preload"])
                    self.assertNotIn("server", fields)
                    self.assertEqual(self.origin.count(), before)

        blocked = self.records("error.log", lambda r: r.get("message") == "Access blocked"
                               and r.get("path") == "/admin/users")
        self.assertTrue(blocked)
        self.assertEqual(blocked[0].get("clientIP"), "127.0.0.1")
        self.assertEqual(blocked[0].get("zone"), "rules")
        self.assertEqual(blocked[0].get("domain"), HOST)
        self.assertEqual(blocked[0].get("level"), "warn")

    def test_allow_rule_wins_over_every_block_rule(self):
        before = self.origin.count()
        # Path, user agent and a plain visitor: only the allowed address passes all of them.
        status, _, body = self.get("127.0.0.3", "/admin", "-A", "BadBot")
        self.assertEqual(status, 200)
        self.assertEqual(body, b"page from rules")
        status, _, body = self.get("127.0.0.1", "/page")
        self.assertEqual(status, 200)
        self.assertEqual(self.origin.count(), before + 2)

    def test_country_is_looked_up_and_missing_asn_database_only_warns(self):
        self.get("127.0.0.4", "/country-check")
        rec = self.records("access.log", lambda r: r.get("path") == "/country-check")
        self.assertTrue(rec)
        self.assertEqual(rec[0].get("country"), "DE")
        self.assertEqual(rec[0].get("status"), 403)
        out = self.q.stdout
        self.assertIn("MaxMind GeoIP database loaded", out)
        self.assertIn("Failed to load MaxMind ASN database - ASN rules will not work", out)


if __name__ == "__main__":
    unittest.main()
