"""Zones and certificates imported from their directories at start, on the real binary."""
import json
import os
import socket
import ssl
import subprocess
import unittest

from harness import Quarrow, make_cert

CONFIG = """httpPort: "{http}"
httpsPort: "{https}"
zonePath: {dir}/zones/
certPath: {dir}/certs/
cachePath: {dir}/cache/
"""


def zone_file(name, domains, port=9):
    return json.dumps({"zone": name, "domains": domains,
                       "upstreams": [{"server": "127.0.0.1", "port": port, "scheme": "http"}]})


def cert_file(crt, key, domains):
    return json.dumps({"domains": domains, "certificate": open(crt).read(),
                       "privateKey": open(key).read()})


def der_of(crt):
    return subprocess.run(["openssl", "x509", "-in", crt, "-outform", "DER"], check=True,
                          capture_output=True, timeout=30).stdout


def served_certificate(port, server_name):
    """The DER certificate the server presents for `server_name`, or None when the handshake fails."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname=server_name) as tls:
                return tls.getpeercert(binary_form=True)
    except (ssl.SSLError, ConnectionError):
        return None


class Import(unittest.TestCase):
    def test_certificates_from_files_are_chosen_by_server_name(self):
        q = Quarrow(CONFIG, wait=False)
        a_crt, a_key = make_cert(q.dir, "a", ["a.test"])
        w_crt, w_key = make_cert(q.dir, "w", ["*.b.test"])
        q.files = {
            "zones/a.json": zone_file("a", ["a.test"]),
            "zones/b.json": zone_file("b", ["*.b.test"]),
            "certs/a.json": cert_file(a_crt, a_key, ["a.test"]),
            "certs/w.json": cert_file(w_crt, w_key, ["*.b.test"]),
        }
        q.wait = True
        with q:
            self.assertEqual(served_certificate(q.https_port, "a.test"), der_of(a_crt))
            self.assertEqual(served_certificate(q.https_port, "x.b.test"), der_of(w_crt))
            self.assertIsNone(served_certificate(q.https_port, "y.x.b.test"))
            self.assertIsNone(served_certificate(q.https_port, "unknown.test"))

    def test_broken_zone_file_stops_the_start(self):
        q = Quarrow(CONFIG, wait=False, files={
            "zones/good.json": zone_file("good", ["good.test"]),
            "zones/broken.json": '{"zone": "broken", "domains": ["x.test"',
        })
        with q:
            self.assertEqual(q.wait_exit(60), 1)
            out = q.stdout
        fatal = [line for line in out.splitlines() if "Failed to load zone config" in line]
        self.assertEqual(len(fatal), 1, out)
        self.assertIn("FTL", fatal[0])
        self.assertIn(os.path.join(q.dir, "zones/broken.json"), fatal[0])


if __name__ == "__main__":
    unittest.main()
