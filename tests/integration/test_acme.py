"""Certificates from an ACME authority, end to end: Debian's pebble as the authority (its HTTPS
trusted through our "acme.caBundle" only) and pebble-challtestsrv as the DNS server that resolves
the test names to 127.0.0.1. Pebble validates TLS-ALPN-01 on our HTTPS port and HTTP-01 on our
plain-HTTP port.
"""
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest
import urllib.request

from harness import Quarrow, SOURCE_DIR, free_port, wait_for_tcp, wait_until

PEBBLE = shutil.which("pebble") or "/usr/bin/pebble"
CHALLTESTSRV = shutil.which("pebble-challtestsrv") or "/usr/bin/pebble-challtestsrv"
EAB_KEYS = {"kid-1": "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W"}
ISSUANCE_TIMEOUT = 90


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], input=stdin, capture_output=True, timeout=30,
                          check=True)


class Authority:
    """pebble and pebble-challtestsrv on free loopback ports, stopped by PID."""

    def __init__(self, http_port, tls_port, eab=None):
        self.tmp = tempfile.TemporaryDirectory(prefix="pebble-")
        d = self.tmp.name
        self.port, self.mgmt, self.dns, self.dns_mgmt = (free_port() for _ in range(4))
        # pebble's own HTTPS certificate, from a CA of this test only.
        openssl("req", "-x509", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-keyout", d + "/ca.key", "-out", d + "/ca.crt", "-days", "2",
                "-subj", "/CN=acme test root")
        openssl("req", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-keyout", d + "/srv.key", "-out", d + "/srv.csr", "-subj", "/CN=localhost")
        with open(d + "/ext", "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        openssl("x509", "-req", "-in", d + "/srv.csr", "-CA", d + "/ca.crt", "-CAkey",
                d + "/ca.key", "-CAcreateserial", "-out", d + "/srv.crt", "-days", "2",
                "-extfile", d + "/ext")
        self.ca_bundle = d + "/ca.crt"
        config = {"pebble": {
            "listenAddress": "127.0.0.1:%d" % self.port,
            "managementListenAddress": "127.0.0.1:%d" % self.mgmt,
            "certificate": d + "/srv.crt", "privateKey": d + "/srv.key",
            "httpPort": http_port, "tlsPort": tls_port, "ocspResponderURL": "",
            "externalAccountBindingRequired": eab is not None,
            "externalAccountMACKeys": eab or {}}}
        with open(d + "/pebble.json", "w") as f:
            json.dump(config, f)
        env = dict(os.environ, PEBBLE_VA_NOSLEEP="1", PEBBLE_WFE_NONCEREJECT="0",
                   PEBBLE_AUTHZREUSE="0")
        self.logs = [open(d + "/dns.log", "wb"), open(d + "/pebble.log", "wb")]
        self.procs = [
            subprocess.Popen([CHALLTESTSRV, "-management", "127.0.0.1:%d" % self.dns_mgmt,
                              "-dns01", "127.0.0.1:%d" % self.dns, "-http01", "", "-https01", "",
                              "-tlsalpn01", "", "-defaultIPv6", ""],
                             stdout=self.logs[0], stderr=subprocess.STDOUT),
            subprocess.Popen([PEBBLE, "-config", d + "/pebble.json", "-dnsserver",
                              "127.0.0.1:%d" % self.dns], env=env, stdout=self.logs[1],
                             stderr=subprocess.STDOUT, cwd=d),
        ]
        if not (wait_for_tcp(self.dns_mgmt) and wait_for_tcp(self.port)):
            self.stop()
            raise RuntimeError("pebble did not start")

    def point(self, host, address):
        """Makes challtestsrv answer A queries for `host` with `address`."""
        body = json.dumps({"host": host, "addresses": [address]}).encode()
        urllib.request.urlopen("http://127.0.0.1:%d/add-a" % self.dns_mgmt, body, timeout=10)

    def acme_config(self, storage, extra=""):
        return ("acme:\n  enabled: true\n  email: ops@example.test\n  acceptTOS: true\n"
                "  directoryURL: https://127.0.0.1:%d/dir\n  caBundle: %s\n"
                "  resolver: 127.0.0.1:%d\n  publicResolver: 127.0.0.1:%d\n"
                "  storagePath: %s\n  firstScanDelay: 1s\n%s"
                % (self.port, self.ca_bundle, self.dns, self.dns, storage, extra))

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(timeout=10)
        for f in self.logs:
            f.close()
        self.tmp.cleanup()


class Node:
    """The zones, directories and configuration of one node; start() runs a Quarrow on them."""

    def __init__(self, authority, https_port, http_port, zones, acme_extra=""):
        self.authority = authority
        self.https_port, self.http_port = https_port, http_port
        self.metrics_port = free_port()
        self.tmp = tempfile.TemporaryDirectory(prefix="acme-node-")
        self.dir = self.tmp.name
        for sub in ("zones", "certs", "templates"):
            os.makedirs(os.path.join(self.dir, sub))
        shutil.copy(os.path.join(SOURCE_DIR, "templates", "error.html"), self.dir + "/templates/")
        for name, spec in zones.items():
            record = {"zone": name, "domains": spec["domains"],
                      "upstreams": [{"server": "127.0.0.1", "port": 9, "scheme": "http"}]}
            if "acme" in spec:
                record["acme"] = spec["acme"]
            with open("%s/zones/%s.json" % (self.dir, name), "w") as f:
                json.dump(record, f)
        self.acme_extra = acme_extra
        self.q = None

    def start(self, acme_extra=None):
        extra = self.acme_extra if acme_extra is None else acme_extra
        config = ('httpsPort: "%d"\nhttpPort: "%d"\nmetricsPort: "%d"\nzonePath: %s/zones/\n'
                  'certPath: %s/certs/\ncachePath: %s/cache/\ntemplatePath: %s/templates\n'
                  % (self.https_port, self.http_port, self.metrics_port, self.dir, self.dir,
                     self.dir, self.dir))
        config += self.authority.acme_config(self.dir + "/acme", extra)
        # Debug level: the account and domain checks log there.
        self.q = Quarrow(config, https_port=self.https_port, http_port=self.http_port,
                         env={"DEBUG": "true"})
        return self.q.start()

    def stop(self):
        if self.q:
            code = self.q.stop()
            if code != 0:
                print("quarrow ended with %s:\n%s" % (code, self.q.stdout[-4000:]))
            self.q.tmp.cleanup()
            self.q = None

    def cert_file(self, cid):
        return os.path.join(self.dir, "certs", cid + ".json")

    def read_cert(self, cid):
        with open(self.cert_file(cid)) as f:
            return json.load(f)

    def wait_log(self, text, timeout=ISSUANCE_TIMEOUT, count=1):
        ok = wait_until(lambda: self.q.stdout.count(text) >= count, timeout)
        if not ok:
            print(self.q.stdout[-6000:])
        return ok

    def served(self, name):
        """Issuer and PEM of the certificate the node serves for `name` (None: handshake failed)."""
        p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.https_port,
                            "-servername", name], input=b"", capture_output=True, timeout=30)
        m = re.search(rb"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", p.stdout, re.S)
        if not m:
            return None, None
        issuer = openssl("x509", "-noout", "-issuer", stdin=m.group(0)).stdout.decode()
        return issuer, m.group(0).decode()

    def metrics(self):
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % self.metrics_port,
                                    timeout=10) as r:
            return r.read().decode()

    def close(self):
        self.stop()
        self.tmp.cleanup()


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def leaf_of(chain_pem):
    return re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", chain_pem,
                     re.S).group(0)


class TLSALPNIssuanceAndRenewal(unittest.TestCase):
    """One node through its life: issuance by TLS-ALPN-01, a restart that keeps the account, a
    renewal forced by a long lead time, and a renewal that fails because the names moved away."""

    def test_lifecycle(self):
        https_port, http_port = free_port(), free_port()
        authority = Authority(http_port, https_port)
        self.addCleanup(authority.stop)
        authority.point("far.test", "192.0.2.1")
        node = Node(authority, https_port, http_port, {
            "site": {"domains": ["site.test", "www.site.test", "*.wild.test", "skip.test"],
                     "acme": {"excludeDomains": ["skip.test"]}},
            "far": {"domains": ["far.test"]},
            "off": {"domains": ["off.test"], "acme": {"enabled": False}},
        }, acme_extra="  preferredChallenge: tls-alpn-01\n")
        self.addCleanup(node.close)

        # Issuance: one certificate for the root name and its resolving "www." name.
        node.start()
        self.assertIsNone(node.served("site.test")[0])  # nothing to serve before issuance
        self.assertTrue(node.wait_log("Failed to issue initial certificate"))
        self.assertTrue(os.path.exists(node.cert_file("site.test")))
        log = node.q.stdout
        self.assertIn("ACME account registered", log)
        self.assertIn("tls-alpn-01", re.search(r".*Selected challenge.*", log).group(0))
        self.assertIn("no domains resolve to this server", log)
        self.assertIn("Domain does not resolve to server, skipping ACME", log)
        self.assertIn("www subdomain resolves, will be included", log)
        for never in ("skip.test", "wild.test", "off.test"):
            self.assertNotIn("Missing certificate found, attempting issuance domain=" + never, log)
        for cid in ("skip.test", "*.wild.test", "off.test", "far.test", "www.site.test"):
            self.assertFalse(os.path.exists(node.cert_file(cid)), cid)
        first = node.read_cert("site.test")
        self.assertEqual(sorted(first["domains"]), ["site.test", "www.site.test"])
        self.assertEqual(list(first), ["domains", "certificate", "privateKey", "acme"])
        self.assertTrue(first["acme"]["managed"])
        self.assertEqual(first["acme"]["renewalAttempts"], 0)
        self.assertEqual(mode(node.cert_file("site.test")), 0o600)
        self.assertEqual(mode(node.dir + "/acme/account.json"), 0o600)
        for name in ("site.test", "www.site.test"):
            issuer, pem = node.served(name)
            self.assertIn("Pebble", issuer)
            self.assertEqual(pem.strip(), leaf_of(first["certificate"]).strip())
        with open(node.dir + "/acme/account.json") as f:
            account = f.read()
        node.stop()

        # Restart with a lead time longer than the certificate's life: the same account renews.
        node.start("  renewBeforeDays: 100000\n")
        self.assertTrue(node.wait_log("Certificate renewed successfully"))
        log = node.q.stdout
        self.assertIn("Loaded existing ACME account", log)
        self.assertNotIn("ACME account registered", log)
        with open(node.dir + "/acme/account.json") as f:
            self.assertEqual(f.read(), account)
        renewed = node.read_cert("site.test")
        self.assertNotEqual(renewed["certificate"], first["certificate"])
        self.assertNotEqual(renewed["privateKey"], first["privateKey"])
        self.assertEqual(renewed["acme"]["renewalAttempts"], 0)
        self.assertEqual(node.served("site.test")[1].strip(),
                         leaf_of(renewed["certificate"]).strip())
        node.stop()

        # The names now point elsewhere: the renewal fails, is recorded, and the old one stays.
        authority.point("site.test", "192.0.2.1")
        authority.point("www.site.test", "192.0.2.1")
        node.start("  renewBeforeDays: 100000\n")
        self.assertTrue(node.wait_log("Certificate renewal failed"))
        failed = node.read_cert("site.test")
        self.assertEqual(failed["acme"]["renewalAttempts"], 1)
        self.assertEqual(failed["acme"]["lastError"], "no domains resolve to this server")
        self.assertEqual(failed["certificate"], renewed["certificate"])
        self.assertEqual(node.served("site.test")[1].strip(),
                         leaf_of(renewed["certificate"]).strip())
        metrics = node.metrics()
        for series in ('quarrow_acme_operations_total{operation="renew",status="failed"} 1',
                       'quarrow_acme_operations_total{operation="issue",status="failed"} 1',
                       "quarrow_acme_certificates_total 1"):
            self.assertIn(series, metrics)
        expiry = re.search(r'quarrow_cert_expiry_seconds\{domain="site.test",source="acme"\} (\S+)',
                           metrics)
        self.assertIsNotNone(expiry, metrics)
        self.assertGreater(float(expiry.group(1)), 365 * 86400)


class HTTP01Issuance(unittest.TestCase):
    def test_http01_and_token_gone_afterwards(self):
        https_port, http_port = free_port(), free_port()
        authority = Authority(http_port, https_port)
        self.addCleanup(authority.stop)
        node = Node(authority, https_port, http_port,
                    {"plain": {"domains": ["app.plain.test"]}},
                    acme_extra="  preferredChallenge: http-01\n  keyType: rsa-2048\n")
        self.addCleanup(node.close)
        # An account file with a key kind we do not sign with: a new account replaces it.
        ed25519 = openssl("genpkey", "-algorithm", "ed25519").stdout.decode()
        os.makedirs(node.dir + "/acme")
        with open(node.dir + "/acme/account.json", "w") as f:
            json.dump({"privateKey": ed25519}, f)
        node.start()
        self.assertTrue(wait_until(lambda: os.path.exists(node.cert_file("app.plain.test")),
                                   ISSUANCE_TIMEOUT), node.q.stdout[-4000:])
        log = node.q.stdout
        self.assertIn("ACME HTTP-01 challenge request received", log)
        self.assertIn("ACME account registered", log)
        with open(node.dir + "/acme/account.json") as f:
            self.assertIn("RSA PRIVATE KEY", json.load(f)["privateKey"])
        token = re.search(r"Selected challenge.*token=(\S+)", log)
        self.assertIsNotNone(token, log[-3000:])
        self.assertIn("http-01", token.group(0))
        issuer, _ = node.served("app.plain.test")
        self.assertIn("Pebble", issuer)
        self.assertIn("RSA PRIVATE KEY", node.read_cert("app.plain.test")["privateKey"])
        # The authorization ended: its token is no longer answered.
        url = "http://127.0.0.1:%d/.well-known/acme-challenge/%s" % (http_port, token.group(1))
        with self.assertRaises(urllib.error.HTTPError) as err:
            urllib.request.urlopen(url, timeout=10)
        self.assertEqual(err.exception.code, 404)


class ExternalAccountBinding(unittest.TestCase):
    def test_registration_needs_the_right_key(self):
        https_port, http_port = free_port(), free_port()
        authority = Authority(http_port, https_port, eab=EAB_KEYS)
        self.addCleanup(authority.stop)
        node = Node(authority, https_port, http_port, {"e": {"domains": ["e.test"]}})
        self.addCleanup(node.close)

        # A wrong MAC key: the authority refuses the account, the node serves without ACME.
        node.start("  eab:\n    keyID: kid-1\n    hmacKey: %s\n" % ("A" * 64))
        self.assertTrue(node.wait_log("Failed to initialize ACME", timeout=30))
        self.assertIn("failed to register ACME account", node.q.stdout)
        self.assertFalse(os.path.exists(node.dir + "/acme/account.json"))
        node.stop()

        node.start("  eab:\n    keyID: kid-1\n    hmacKey: %s\n" % EAB_KEYS["kid-1"])
        self.assertTrue(node.wait_log("ACME account registered", timeout=30))
        self.assertTrue(wait_until(lambda: os.path.exists(node.cert_file("e.test")),
                                   ISSUANCE_TIMEOUT), node.q.stdout[-4000:])


class StartWithoutACME(unittest.TestCase):
    def test_terms_not_accepted(self):
        q = Quarrow('httpsPort: "{https}"\nhttpPort: "{http}"\nzonePath: {dir}/zones/\n'
                    'certPath: {dir}/certs/\ncachePath: {dir}/cache/\n'
                    'acme:\n  enabled: true\n  email: a@b.test\n  storagePath: {dir}/acme\n')
        with q:
            self.assertTrue(wait_until(lambda: "Failed to initialize ACME" in q.stdout, 20))
            line = re.search(r".*Failed to initialize ACME.*", q.stdout).group(0)
            self.assertIn("ACME terms of service not accepted", line)
            self.assertNotIn("Starting ACME renewal scheduler", q.stdout)
            self.assertTrue(wait_for_tcp(q.http_port))


if __name__ == "__main__":
    unittest.main()
