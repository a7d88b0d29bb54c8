"""The OpenAPI document the API serves: valid by a standard validator (swagger-parser from npm,
installed pinned by tests/integration/openapi/package-lock.json), and every operation in it is
answered by the server.
"""
import json
import os
import subprocess
import tempfile
import unittest

from test_api import TOKEN, call, start_api

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "openapi")


def ensure_validator():
    if os.path.isdir(os.path.join(TOOL, "node_modules", "@apidevtools", "swagger-parser")):
        return
    p = subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=TOOL,
                       capture_output=True, text=True, timeout=600)
    if p.returncode != 0:
        raise RuntimeError("npm ci failed:\n" + p.stdout + p.stderr)


class OpenAPIDocument(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ensure_validator()
        cls.q, cls.port = start_api()

    @classmethod
    def tearDownClass(cls):
        cls.q.stop()
        cls.q.tmp.cleanup()

    def test_document_validates_and_every_operation_is_served(self):
        status, _, text = call(self.port, "GET", "/openapi.yaml", token=None)
        self.assertEqual(status, 200)
        with tempfile.NamedTemporaryFile("w", suffix=".yaml") as f:
            f.write(text)
            f.flush()
            p = subprocess.run(["node", os.path.join(TOOL, "validate.js"), f.name],
                               capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr[:3000])
        doc = json.loads(p.stdout)
        self.assertEqual(doc["openapi"], "3.0.3")
        served = set()
        for op in doc["operations"]:
            base = op["server"].split("}", 2)[-1]  # "http://{host}:{port}/api/v1" -> "/api/v1"
            path = base + op["path"].replace("{name}", "probe").replace("{id}", "probe")
            body = "{}" if op["method"] in ("PUT", "POST") else None
            status, headers, _ = call(self.port, op["method"], path, body=body)
            self.assertNotEqual(status, 405, op)
            if base == "/api/v1":
                # Answered by its own handler, not by the browser page that catches unknown paths.
                self.assertEqual(headers.get("content-type"), "application/json", op)
            served.add((op["method"], base + op["path"]))
        for route in [("GET", "/"), ("GET", "/openapi.yaml"), ("GET", "/api/v1/zones/{name}"),
                      ("PUT", "/api/v1/certificates")]:
            self.assertIn(route, served)


if __name__ == "__main__":
    unittest.main()
