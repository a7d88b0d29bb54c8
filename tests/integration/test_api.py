"""The management API through the real binary with curl: the address and token guards, the
routing rules, the zone and certificate endpoints, zones pushed through the API serving HTTPS at
once and surviving a restart with persist=true, and bulk replacements under h2load load.
"""
import json
import os
import re
import subprocess
import threading
import time
import unittest

import harness
from harness import Quarrow, curl, free_port, make_cert, wait_for_tcp

TOKEN = "tok-7Hq2-do-not-log"

CONFIG = """httpPort: "{http}"
httpsPort: "{https}"
apiPort: "%(api)d"
zonePath: {dir}/zones/
certPath: {dir}/certs/
cachePath: {dir}/cache/
%(extra)s
"""


def start_api(extra="apiToken: " + TOKEN, files=None):
    """The binary with the API on a free port; returns (Quarrow, api port)."""
    port = free_port()
    q = Quarrow(CONFIG % {"api": port, "extra": extra}, files=files)
    q.start()
    if not wait_for_tcp(port):
        q.stop()
        raise RuntimeError("API did not listen:\n" + q.stdout)
    return q, port


def call(port, method, path, body=None, token=TOKEN, auth=None, extra=(), host="127.0.0.1"):
    """One request with curl; returns (status, headers as a dict of lower-case names, body)."""
    args = ["-i", "--path-as-is", "-X", method]
    if method == "HEAD":
        args = ["-I", "--path-as-is"]
    if auth is None and token is not None:
        auth = "Bearer " + token
    if auth is not None:
        args += ["-H", "Authorization: " + auth]
    if body is not None:
        args += ["-H", "Content-Type: application/json", "--data-binary",
                 body if isinstance(body, str) else json.dumps(body)]
    args += list(extra)
    url_host = "[%s]" % host if ":" in host else host
    rc, out, err = curl(*args, "http://%s:%d%s" % (url_host, port, path))
    if rc != 0:
        raise RuntimeError("curl failed: " + err)
    head, _, payload = out.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return status, headers, payload.decode()


def zone_body(name, domains, port, **upstream):
    up = {"server": "127.0.0.1", "port": port, "scheme": "http"}
    up.update(upstream)
    return {"zone": name, "domains": domains, "upstreams": [up]}


def cert_body(directory, cid, names):
    crt, key = make_cert(directory, cid, names)
    with open(crt) as c, open(key) as k:
        return {"id": cid, "domains": names, "certificate": c.read(), "privateKey": k.read()}


def log_lines(q, message):
    return [line for line in q.stdout.splitlines() if message in line]


class GuardsAndRouting(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.q, cls.port = start_api()

    @classmethod
    def tearDownClass(cls):
        cls.q.stop()
        cls.q.tmp.cleanup()

    def assertPlain(self, answer, status, text):
        got_status, headers, body = answer
        self.assertEqual(got_status, status)
        self.assertEqual(body, text + "\n")
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertEqual(headers["x-content-type-options"], "nosniff")

    def test_token_guard_refusals_are_logged_and_the_token_never_is(self):
        self.assertEqual(call(self.port, "GET", "/api/v1/zones")[0], 200)
        malformed = "API request blocked: missing or malformed Authorization header"
        invalid = "API request blocked: invalid token"
        cases = [
            (None, malformed),
            ("bearer " + TOKEN, malformed),      # the word is case-sensitive
            ("Bearer", malformed),
            # A header of exactly "Bearer " reaches the server without its trailing blank.
            ("Bearer ", malformed),
            ("Bearer wrong", invalid),
            ("Bearer  " + TOKEN, invalid),       # the token is not trimmed
            ("Bearer " + TOKEN + "x", invalid),
            ("Basic " + TOKEN, malformed),
        ]
        for auth, message in cases:
            before = len(log_lines(self.q, message))
            answer = call(self.port, "GET", "/api/v1/zones", token=None, auth=auth)
            self.assertPlain(answer, 401, "Unauthorized")
            deadline = time.monotonic() + 5
            while len(log_lines(self.q, message)) == before and time.monotonic() < deadline:
                time.sleep(0.05)
            lines = log_lines(self.q, message)
            self.assertEqual(len(lines), before + 1, auth)
            self.assertIn("ip=127.0.0.1", lines[-1])
            self.assertIn("path=/api/v1/zones", lines[-1])
        self.assertNotIn(TOKEN, self.q.stdout + self.q.stderr)

    def test_unknown_paths_and_methods(self):
        status, headers, body = call(self.port, "GET", "/no/such/thing", token=None)
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertIn("<title>quarrow API</title>", body)
        self.assertIn("url: '/openapi.yaml'", body)
        self.assertIn('id="swagger-ui"', body)

        answer = call(self.port, "POST", "/no/such/thing", body="{}")
        self.assertPlain(answer, 405, "Method Not Allowed")
        self.assertEqual(answer[1]["allow"], "GET, HEAD")

        answer = call(self.port, "DELETE", "/api/v1/zones")
        self.assertPlain(answer, 405, "Method Not Allowed")
        self.assertEqual(answer[1]["allow"], "GET, HEAD, PUT")

        status, headers, body = call(self.port, "HEAD", "/api/v1/zones")
        self.assertEqual((status, headers["content-type"], body), (200, "application/json", ""))

    def test_dirty_paths_are_redirected_to_their_clean_form(self):
        for dirty, clean in [("/api//v1/zones", "/api/v1/zones"),
                             ("/api/v1/./zones?persist=true", "/api/v1/zones?persist=true"),
                             ("/api/v1/x/../status", "/api/v1/status")]:
            status, headers, _ = call(self.port, "GET", dirty)
            self.assertEqual(status, 301, dirty)
            self.assertEqual(headers["location"], clean)

    def test_purge_answers(self):
        not_string = "Value must be a non-empty string for zone/path purge"
        no_strings = "Value must be a non-empty string or array of strings for file purge"
        cases = [
            ("{oops", 400, {"error": "Invalid request body"}),
            ({"type": "zone", "value": 7}, 400, {"error": not_string}),
            ({"type": "file", "value": []}, 400, {"error": no_strings}),
            ({"type": "file", "value": [1, 2]}, 400, {"error": no_strings}),
            ({"type": "ALL"}, 400,
             {"error": "Invalid purge type. Must be 'all', 'zone', 'path', or 'file'"}),
            ({"type": "path", "value": "a.test/img"}, 200, {"status": "success"}),
            ({"type": "all"}, 200, {"status": "success"}),
        ]
        for body, status, answer in cases:
            got = call(self.port, "POST", "/api/v1/cache/purge", body)
            self.assertEqual((got[0], json.loads(got[2])), (status, answer), body)

    def test_ech_config_without_keys(self):
        status, _, body = call(self.port, "GET", "/api/v1/ech/config")
        self.assertEqual((status, json.loads(body)), (200, {"configList": "", "keyCount": 0}))

    def test_openapi_document(self):
        status, headers, body = call(self.port, "GET", "/openapi.yaml", token=None)
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/yaml")
        self.assertEqual(headers["access-control-allow-origin"], "*")
        self.assertTrue(body.startswith("openapi: 3.0.3\n"))


class GuardSettings(unittest.TestCase):
    def test_no_token_configured_refuses_every_token(self):
        q, port = start_api(extra="")
        try:
            for token in ["", "x", TOKEN]:
                status, _, body = call(port, "GET", "/api/v1/zones", token=token)
                self.assertEqual((status, body), (401, "Unauthorized\n"))
            self.assertEqual(len(log_lines(q, "API request blocked: invalid token")), 2)
            self.assertEqual(len(log_lines(
                q, "API port configured but no API token set - API will reject all requests")), 1)
            self.assertEqual(call(port, "GET", "/openapi.yaml", token=None)[0], 200)
        finally:
            q.stop()
            q.tmp.cleanup()

    def test_allow_list(self):
        # A single entry written as an IPv4-mapped address admits the IPv4 client, also when it
        # connects through the mapped form.
        q, port = start_api(extra='apiToken: %s\napiAllowIPs: ["::ffff:127.0.0.1", "bogus"]' % TOKEN)
        try:
            self.assertEqual(call(port, "GET", "/api/v1/zones")[0], 200)
            self.assertEqual(call(port, "GET", "/api/v1/zones", host="::ffff:127.0.0.1")[0], 200)
        finally:
            q.stop()
            q.tmp.cleanup()

        q, port = start_api(extra='apiToken: %s\napiAllowIPs: ["10.0.0.0/8"]' % TOKEN)
        try:
            for path in ["/api/v1/zones", "/openapi.yaml", "/"]:
                status, _, body = call(port, "GET", path)
                self.assertEqual((status, body), (403, "Forbidden\n"), path)
            # Only the token-guarded route logs its refusal.
            lines = log_lines(q, "API request blocked: IP not in whitelist")
            self.assertEqual(len(lines), 1)
            self.assertIn("path=/api/v1/zones", lines[0])
        finally:
            q.stop()
            q.tmp.cleanup()


class ECHConfig(unittest.TestCase):
    def test_loaded_keys_are_published(self):
        q = Quarrow(None, wait=False)
        os.makedirs(os.path.join(q.dir, "ech"))
        p = subprocess.run([os.path.join(harness.SOURCE_DIR, "scripts", "ech-keygen.sh"),
                            "public.test", "7", os.path.join(q.dir, "ech", "key.json")],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        api_port = free_port()
        q.config = q.expand(CONFIG % {"api": api_port,
                                      "extra": "apiToken: %s\nechPath: {dir}/ech/" % TOKEN})
        q.wait = True
        with q:
            self.assertTrue(wait_for_tcp(api_port))
            status, _, body = call(api_port, "GET", "/api/v1/ech/config")
            self.assertEqual((status, json.loads(body)),
                             (200, {"configList": p.stdout.strip(), "keyCount": 1}))


class Handlers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.q, cls.port = start_api()
        cls.zones = os.path.join(cls.q.dir, "zones")
        cls.certs = os.path.join(cls.q.dir, "certs")
        os.makedirs(cls.certs, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.q.stop()
        cls.q.tmp.cleanup()

    def api(self, method, path, body=None):
        status, _, text = call(self.port, method, path, body)
        return status, json.loads(text) if text else None

    def zone_names(self):
        return sorted(z["zone"] for z in self.api("GET", "/api/v1/zones")[1]["zones"])

    def files(self, directory):
        return sorted(os.listdir(directory)) if os.path.isdir(directory) else []

    def test_zone_lifecycle(self):
        # The body's name wins over the path's.
        self.assertEqual(self.api("PUT", "/api/v1/zones/a", zone_body("b", ["b.test"], 9)),
                         (200, {"message": "zone created/updated", "zone": "b"}))
        self.assertEqual(self.api("GET", "/api/v1/zones/a"), (404, {"error": "zone not found"}))
        # An empty body name takes the path's; weight 0 and no scheme are left out of answers.
        body = {"domains": ["c.test"], "upstreams": [{"server": "127.0.0.1", "port": 9}]}
        self.assertEqual(self.api("PUT", "/api/v1/zones/c", body)[0], 200)
        self.assertEqual(self.api("GET", "/api/v1/zones/c")[1],
                         {"zone": "c", "domains": ["c.test"],
                          "upstreams": [{"server": "127.0.0.1", "port": 9}]})
        # Any persist value but exactly "true" writes nothing.
        for flag in ["1", "TRUE", "yes"]:
            self.assertEqual(self.api("PUT", "/api/v1/zones/c?persist=" + flag, body)[0], 200)
        self.assertEqual(self.files(self.zones), [])
        self.assertEqual(self.api("PUT", "/api/v1/zones/c?persist=true", body)[0], 200)
        self.assertEqual(self.files(self.zones), ["c.json"])
        self.assertEqual(self.api("DELETE", "/api/v1/zones/c?persist=true"),
                         (200, {"message": "zone deleted", "zone": "c"}))
        self.assertEqual(self.files(self.zones), [])
        self.assertEqual(self.api("DELETE", "/api/v1/zones/c"), (404, {"error": "zone not found"}))
        self.assertEqual(self.api("DELETE", "/api/v1/zones/b")[0], 200)

    def test_zone_validation(self):
        cases = [
            ("{", "invalid JSON: "),
            ({"zone": "v"}, "domains are required"),
            ({"zone": "v", "domains": ["v.test"]}, "upstreams are required"),
            ({"zone": "v", "domains": "v.test"}, "invalid JSON: "),
            (dict(zone_body("v", ["v.test"], 9), rules=[{"type": "access", "action": "block",
              "conditionGroups": [{"conditions": [{"selector": "path", "pattern": "(["}]}]}]),
             "failed to create zone: "),
        ]
        for body, prefix in cases:
            status, answer = self.api("PUT", "/api/v1/zones/v", body)
            self.assertEqual(status, 400, body)
            self.assertTrue(answer["error"].startswith(prefix), (body, answer))
        self.assertEqual(self.api("GET", "/api/v1/zones/v")[0], 404)

    def test_bulk_zones(self):
        two = [zone_body("x", ["x.test"], 9), zone_body("y", ["y.test"], 9, weight=3)]
        self.assertEqual(self.api("PUT", "/api/v1/zones", two),
                         (200, {"count": 2, "message": "all zones replaced"}))
        self.assertEqual(self.zone_names(), ["x", "y"])
        bad = [
            ([two[0], {"zone": "z", "upstreams": two[0]["upstreams"]}],
             "domains required for zone z"),
            ([two[0], {"zone": "z", "domains": ["z.test"]}], "upstreams required for zone z"),
            (two + [two[0], {"domains": ["q.test"]}], "zone name required at index 3"),
            ({"zone": "x"}, None),  # an object where a list belongs
        ]
        for body, message in bad:
            status, answer = self.api("PUT", "/api/v1/zones", body)
            self.assertEqual(status, 400, body)
            if message is None:
                self.assertTrue(answer["error"].startswith("invalid JSON: "), answer)
            else:
                self.assertEqual(answer["error"], message)
            self.assertEqual(self.zone_names(), ["x", "y"])
        upstreams = {z["zone"]: z["upstreams"] for z in self.api("GET", "/api/v1/zones")[1]["zones"]}
        self.assertEqual(upstreams["y"], [{"server": "127.0.0.1", "port": 9, "scheme": "http",
                                           "weight": 3}])
        self.assertEqual(self.api("PUT", "/api/v1/zones", []),
                         (200, {"count": 0, "message": "all zones replaced"}))
        self.assertEqual(self.zone_names(), [])

    def test_certificates(self):
        c1 = cert_body(self.q.dir, "c1", ["c1.test"])
        self.assertEqual(self.api("PUT", "/api/v1/certificates/other?persist=true", c1),
                         (200, {"id": "c1", "message": "certificate created/updated"}))
        path = os.path.join(self.certs, "c1.json")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        self.assertEqual(self.api("GET", "/api/v1/certificates/c1"),
                         (200, {"id": "c1", "domains": ["c1.test"]}))
        listed = self.api("GET", "/api/v1/certificates")[1]
        self.assertEqual(listed, {"certificates": [{"id": "c1", "domains": ["c1.test"]}]})

        missing = [({"domains": []}, "domains are required"),
                   ({"domains": ["a"]}, "certificate is required"),
                   ({"domains": ["a"], "certificate": "x"}, "privateKey is required")]
        for body, message in missing:
            self.assertEqual(self.api("PUT", "/api/v1/certificates/n", body),
                             (400, {"error": message}))
        status, answer = self.api("PUT", "/api/v1/certificates/n",
                                  {"domains": ["a"], "certificate": "x", "privateKey": "y"})
        self.assertEqual(status, 400)
        self.assertTrue(answer["error"].startswith("failed to add certificate: "), answer)

        before = os.stat(path)
        self.assertEqual(self.api("DELETE", "/api/v1/certificates/nope?persist=true"),
                         (404, {"error": "certificate not found"}))
        self.assertEqual(self.files(self.certs), ["c1.json"])
        self.assertEqual(os.stat(path).st_mtime_ns, before.st_mtime_ns)

        bad = [
            ([c1, dict(c1, id="")], "id required at index 1"),
            ([dict(c1, id="d", domains=[])], "domains required for certificate d"),
            ([dict(c1, id="d", certificate="")], "certificate required for d"),
            ([dict(c1, id="d", privateKey="")], "privateKey required for d"),
        ]
        for body, message in bad:
            self.assertEqual(self.api("PUT", "/api/v1/certificates", body), (400, {"error": message}))
        status, answer = self.api("PUT", "/api/v1/certificates", c1)  # object, not a list
        self.assertEqual(status, 400)
        self.assertTrue(answer["error"].startswith("invalid JSON: "), answer)

        c2 = cert_body(self.q.dir, "c2", ["c2.test"])
        self.assertEqual(self.api("PUT", "/api/v1/certificates?persist=true", [c2]),
                         (200, {"count": 1, "message": "all certificates replaced"}))
        self.assertEqual(self.files(self.certs), ["c2.json"])
        self.assertEqual(self.api("GET", "/api/v1/certificates/c1")[0], 404)
        self.assertEqual(self.api("DELETE", "/api/v1/certificates/c2?persist=true"),
                         (200, {"id": "c2", "message": "certificate deleted"}))
        self.assertEqual(self.files(self.certs), [])


class WithOrigin(unittest.TestCase):
    """A fast loopback origin (the platform's test server, plain HTTP) for traffic tests."""

    @classmethod
    def setUpClass(cls):
        cls.origin_port = free_port()
        cls.origin = subprocess.Popen(
            [os.path.join(harness.BUILD_DIR, "tools", "test_https_server"), "--plain",
             "--addr", "127.0.0.1:%d" % cls.origin_port, "--workers", "1"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for_tcp(cls.origin_port):
            cls.origin.kill()
            raise RuntimeError("origin did not start")

    @classmethod
    def tearDownClass(cls):
        cls.origin.terminate()
        cls.origin.wait(timeout=30)

    def fetch(self, q, host, path="/fixed"):
        rc, out, err = curl("-k", "-o", "/dev/null", "-w", "%{http_code}", "--resolve",
                            "%s:%d:127.0.0.1" % (host, q.https_port),
                            "https://%s:%d%s" % (host, q.https_port, path))
        return out.decode() if rc == 0 else err

    def start_load(self, q, host, seconds):
        """h2load against `host` for `seconds`: 4 connections, 4 streams each."""
        return subprocess.Popen(
            ["h2load", "-D", str(seconds), "-c", "4", "-m", "4", "--connect-to",
             "127.0.0.1:%d" % q.https_port, "https://%s:%d/fixed" % (host, q.https_port)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def assertLoadHadNoFailure(self, load):
        out, _ = load.communicate(timeout=60)
        out = out.decode()
        done = re.search(r"(\d+) succeeded, (\d+) failed, (\d+) errored, (\d+) timeout", out)
        self.assertIsNotNone(done, out)
        self.assertGreater(int(done.group(1)), 100, out)
        self.assertEqual(done.group(2, 3, 4), ("0", "0", "0"), out)
        codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
        self.assertIsNotNone(codes, out)
        self.assertEqual(codes.group(2, 3, 4), ("0", "0", "0"), out)


class ServingThroughTheAPI(WithOrigin):
    """Zones and certificates pushed through the API serve HTTPS traffic."""

    def test_pushed_zone_serves_at_once_and_persisted_survives_restart(self):
        q, port = start_api()
        try:
            self.assertNotEqual(self.fetch(q, "live.test"), "200")
            os.makedirs(os.path.join(q.dir, "certs"))  # certificates are not written elsewhere
            cert = cert_body(q.dir, "live", ["live.test", "kept.test"])
            self.assertEqual(call(port, "PUT", "/api/v1/certificates/live?persist=true", cert)[0],
                             200)
            self.assertEqual(call(port, "PUT", "/api/v1/zones/live?persist=true",
                                  zone_body("live", ["live.test"], self.origin_port))[0], 200)
            self.assertEqual(call(port, "PUT", "/api/v1/zones/temp",
                                  zone_body("temp", ["kept.test"], self.origin_port))[0], 200)
            self.assertEqual(self.fetch(q, "live.test"), "200")
            self.assertEqual(self.fetch(q, "kept.test"), "200")
            q.stop()
            self.assertEqual(q.returncode, 0)
            q.start()
            self.assertTrue(wait_for_tcp(port))
            self.assertEqual(self.fetch(q, "live.test"), "200")
            self.assertEqual(self.fetch(q, "kept.test"), "404")  # that zone was memory only
            status, _, body = call(port, "GET", "/api/v1/zones")
            self.assertEqual([z["zone"] for z in json.loads(body)["zones"]], ["live"])
        finally:
            q.stop()
            q.tmp.cleanup()

    def test_bulk_replacements_under_load_fail_no_request(self):
        q, port = start_api()
        try:
            cert = cert_body(q.dir, "load", ["load.test"])
            self.assertEqual(call(port, "PUT", "/api/v1/certificates/load", cert)[0], 200)
            up = {"server": "127.0.0.1", "port": self.origin_port, "scheme": "http"}
            variants = [
                [{"zone": "load", "domains": ["load.test"], "upstreams": [up]}],
                [{"zone": "load", "domains": ["load.test"], "upstreams": [up, dict(up, weight=2)]},
                 {"zone": "other", "domains": ["other.test"], "upstreams": [up]}],
            ]
            self.assertEqual(call(port, "PUT", "/api/v1/zones", variants[0])[0], 200)
            load = self.start_load(q, "load.test", 8)
            time.sleep(1)
            statuses = []
            for i in range(100):
                statuses.append(call(port, "PUT", "/api/v1/zones", variants[i % 2])[0])
            self.assertEqual(statuses, [200] * 100)
            self.assertLoadHadNoFailure(load)
        finally:
            q.stop()
            q.tmp.cleanup()


class StatusAndReload(unittest.TestCase):
    def test_status_right_after_start_and_config_version(self):
        launched = time.monotonic()
        q, port = start_api()
        try:
            status, _, body = call(port, "GET", "/api/v1/status")
            elapsed = time.monotonic() - launched
            self.assertEqual(status, 200)
            self.assertEqual(list(json.loads(body)),
                             ["status", "version", "uptime", "runtimeVersion", "zones",
                              "certificates"])
            answer = json.loads(body)
            self.assertEqual((answer["status"], answer["version"]), ("healthy", "dev"))
            self.assertTrue(answer["runtimeVersion"].startswith(("gcc ", "clang ")), answer)
            self.assertEqual((answer["zones"], answer["certificates"]), (0, 0))
            if elapsed < 0.5:  # a loaded machine may take longer to start than the rounding hides
                self.assertEqual(answer["uptime"], "0s")
            self.assertRegex(answer["uptime"], r"^\d+s$")

            version = json.loads(call(port, "GET", "/api/v1/config/version")[2])
            self.assertEqual(version, {"version": 0, "lastModified": 0, "zonesCount": 0,
                                       "certsCount": 0})
            call(port, "PUT", "/api/v1/zones/v", zone_body("v", ["v.test"], 9))
            version = json.loads(call(port, "GET", "/api/v1/config/version")[2])
            self.assertGreaterEqual(version["version"], 1)
            self.assertLess(abs(version["lastModified"] - time.time()), 60)
            self.assertEqual(version["zonesCount"], 1)
        finally:
            q.stop()
            q.tmp.cleanup()


class ReloadUnderLoad(WithOrigin):
    """A reload replaces the zones at once and never leaves the node without them; a broken file
    fails the reload and changes nothing."""

    def test_reload_under_load_and_a_broken_file(self):
        q = Quarrow(None, wait=False)
        cert = cert_body(q.dir, "edge", ["a.test", "b.test"])
        q.files = {
            "zones/a.json": json.dumps(zone_body("a", ["a.test"], self.origin_port)),
            "certs/edge.json": json.dumps({k: cert[k] for k in ("domains", "certificate",
                                                               "privateKey")}),
        }
        api_port = free_port()
        q.config = q.expand(CONFIG % {"api": api_port, "extra": "apiToken: " + TOKEN})
        q.wait = True
        with q:
            self.assertTrue(wait_for_tcp(api_port))
            b_file = os.path.join(q.dir, "zones", "b.json")
            load = self.start_load(q, "a.test", 6)
            time.sleep(1)
            for i in range(20):
                with_b = i % 2 == 0
                if with_b:
                    q.write("zones/b.json", json.dumps(zone_body("b", ["b.test"],
                                                                 self.origin_port)))
                else:
                    os.remove(b_file)
                status, _, body = call(api_port, "POST", "/api/v1/reload")
                self.assertEqual((status, json.loads(body)),
                                 (200, {"certs": "1", "message": "reload complete",
                                        "zones": "2" if with_b else "1"}))
                # The new set serves from the answer on.
                self.assertEqual(self.fetch(q, "b.test"), "200" if with_b else "404")
            self.assertLoadHadNoFailure(load)

            # A broken file: 500 naming it, the old zones keep serving, the process keeps running.
            q.write("zones/b.json", json.dumps(zone_body("b", ["b.test"], self.origin_port)))
            self.assertEqual(call(api_port, "POST", "/api/v1/reload")[0], 200)
            broken = q.write("zones/c.json", '{"zone": "c", "domains": ["c.test"]')
            status, _, body = call(api_port, "POST", "/api/v1/reload")
            self.assertEqual(status, 500)
            self.assertTrue(json.loads(body)["error"].startswith("reload failed: " + broken + ": "),
                            body)
            self.assertEqual(len(log_lines(q, "Reload failed")), 1)
            self.assertIsNone(q.proc.poll())
            self.assertEqual(self.fetch(q, "a.test"), "200")
            self.assertEqual(self.fetch(q, "b.test"), "200")
            os.remove(broken)
            q.write("certs/bad.json", '{"domains": ["x.test"], "certificate": "no", '
                                      '"privateKey": "no"}')
            self.assertEqual(call(api_port, "POST", "/api/v1/reload")[0], 500)
            self.assertEqual(self.fetch(q, "a.test"), "200")
            status = json.loads(call(api_port, "GET", "/api/v1/status")[2])
            self.assertEqual((status["zones"], status["certificates"]), (2, 1))


if __name__ == "__main__":
    unittest.main()
