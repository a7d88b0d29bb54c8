"""The process entry: configuration failures, the log files, SIGHUP and SIGTERM, on the real binary."""
import os
import re
import shutil
import signal
import time
import unittest

from harness import Quarrow, wait_for_tcp, wait_until

# A running process needs a cache directory.
CACHE = "cachePath: {dir}/cache/\n"

LOGGED_CONFIG = """httpPort: "{http}"
httpsPort: {https}
cachePath: {dir}/cache/
logging:
  accessLog: {dir}/logs/access.log
  errorLog: {dir}/logs/error.log
"""


class StartupFailures(unittest.TestCase):
    def test_missing_config_file_is_fatal(self):
        q = Quarrow(config=None, wait=False)
        with q:
            self.assertEqual(q.wait_exit(60), 1)
            out = q.stdout
        self.assertIn("FTL", out)
        self.assertIn("Error reading config file", out)
        self.assertIn(q.dir + "/config.yaml", out)

    def test_boolean_where_a_number_is_expected(self):
        q = Quarrow(config='httpPort: "{http}"\nrevalidateConcurrency: true\n', wait=False)
        with q:
            self.assertEqual(q.wait_exit(60), 1)
            err = q.stderr
        self.assertRegex(err, r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Unable to decode into struct: .*revalidateConcurrency")

    def test_invalid_yaml_is_a_read_error(self):
        q = Quarrow(config="httpPort: [unclosed\n", wait=False)
        with q:
            self.assertEqual(q.wait_exit(60), 1)
            self.assertIn("Error reading config file", q.stdout)

    def test_access_log_in_missing_directory(self):
        q = Quarrow(config="logging:\n  accessLog: {dir}/missing/access.log\n", wait=False)
        with q:
            self.assertEqual(q.wait_exit(60), 1)
            out = q.stdout
        self.assertIn("Error initializing access logger", out)
        self.assertIn("missing/access.log", out)

    def test_error_log_in_missing_directory(self):
        q = Quarrow(config="logging:\n  errorLog: {dir}/missing/error.log\n", wait=False)
        with q:
            self.assertEqual(q.wait_exit(60), 1)
            self.assertIn("Error initializing error logger", q.stdout)

    def test_empty_config_path_means_default_directory(self):
        if os.path.exists("/etc/quarrow/config.yaml"):
            self.skipTest("a configuration is installed in /etc/quarrow/")
        q = Quarrow(config="", wait=False, env={"CONFIG_PATH": ""})
        with q:
            self.assertEqual(q.wait_exit(60), 1)
            self.assertIn("/etc/quarrow/config.yaml", q.stdout)


class Running(unittest.TestCase):
    def start(self, config=LOGGED_CONFIG, env=None, files=None):
        q = Quarrow(config=config, wait=False, env=dict({"DEBUG": "true"}, **(env or {})), files=files)
        os.makedirs(os.path.join(q.dir, "logs"), exist_ok=True)
        q.start()
        self.addCleanup(q.tmp.cleanup)
        self.addCleanup(q.stop)
        self.assertTrue(wait_until(lambda: "Starting quarrow..." in q.stdout or q.proc.poll() is not None),
                        q.stdout)
        self.assertIsNone(q.proc.poll(), q.stdout + q.stderr)
        return q

    def test_sighup_reopens_moved_logs_and_sigterm_stops(self):
        q = self.start()
        access = os.path.join(q.dir, "logs/access.log")
        error = os.path.join(q.dir, "logs/error.log")
        self.assertTrue(os.path.exists(access) and os.path.exists(error))
        for round_ in (1, 2):
            os.rename(access, access + "." + str(round_))
            os.rename(error, error + "." + str(round_))
            q.signal(signal.SIGHUP)
            self.assertTrue(wait_until(lambda: q.stdout.count("Received SIGHUP, reopening logs...") == round_),
                            q.stdout)
            self.assertTrue(wait_until(lambda: os.path.exists(access) and os.path.exists(error)),
                            "log files not re-created at their paths")
            self.assertIsNone(q.proc.poll(), "SIGHUP stopped the process")
        self.assertNotIn("Failed to reopen logs", q.stdout)

        q.signal(signal.SIGTERM)
        self.assertEqual(q.wait_exit(60), 0)
        out = q.stdout
        self.assertIn("Shutting down servers...", out)
        self.assertIn("Servers stopped", out)
        self.assertLess(out.index("Shutting down servers..."), out.index("Servers stopped"))

    def test_failed_reopen_is_logged_and_the_process_goes_on(self):
        q = self.start()
        shutil.move(os.path.join(q.dir, "logs"), os.path.join(q.dir, "rotated"))
        q.signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: "Failed to reopen logs" in q.stdout), q.stdout)
        self.assertIn("errors reopening logs: failed to reopen access log: open ", q.stdout)
        self.assertIsNone(q.proc.poll())
        q.signal(signal.SIGINT)
        self.assertEqual(q.wait_exit(60), 0)
        self.assertIn("Servers stopped", q.stdout)

    def test_debug_only_for_exactly_true(self):
        q = self.start(config='httpPort: "{http}"\n' + CACHE)
        self.assertRegex(q.stdout, r"Loading config\.\.\. configPath=" + re.escape(q.dir + "/"))
        for value in ("TRUE", "1"):
            other = Quarrow(config='httpPort: "{http}"\n' + CACHE, wait=False, env={"DEBUG": value})
            with other:
                # Listening means the signal handlers are in place (a sanitizer build starts slowly).
                self.assertTrue(wait_for_tcp(other.http_port), other.stdout)
                self.assertIsNone(other.proc.poll(), other.stdout)
                other.signal(signal.SIGTERM)
                self.assertEqual(other.wait_exit(60), 0)
                out = other.stdout
            self.assertNotIn("Loading config...", out)
            self.assertIn("Servers stopped", out)

    def test_config_path_is_concatenated_without_separator(self):
        # CONFIG_PATH=<dir>/conf reads <dir>/confconfig.yaml.
        q = Quarrow(config=None, wait=False, files={"confconfig.yaml": 'httpPort: "{http}"\n' + CACHE})
        q.env["CONFIG_PATH"] = q.dir + "/conf"
        q.env["DEBUG"] = "true"
        with q:
            self.assertTrue(wait_until(lambda: "Starting quarrow..." in q.stdout or q.proc.poll() is not None))
            self.assertIsNone(q.proc.poll(), q.stdout)
            q.signal(signal.SIGTERM)
            self.assertEqual(q.wait_exit(60), 0)


if __name__ == "__main__":
    unittest.main()
