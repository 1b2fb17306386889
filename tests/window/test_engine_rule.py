"""The window tests' one rule for a missing engine (page_helpers.require_engine):
a run that requires the engines (TARNOW_REQUIRE_ENGINES=1 from .ci/run, or
CI=true) fails the test; a developer's own run skips it with a line saying
why, and ctest reports that test as skipped. Needs no display: the rule is
run against an engine socket that does not exist, and through ctest on one
of the engine tests of this folder. Each test of this folder is registered
with what its own file says it needs: the engine's label and the sandbox
image lock for one that declares the engine, and only for those."""

import glob
import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_helpers as ph  # noqa: E402

NO_ENGINE = "unix:///nonexistent/tbtest-engine-rule.sock"
# Each case: the run's environment, whether the test must fail.
CASES = [
    ({}, False),
    ({"CI": "false"}, False),
    ({"TARNOW_REQUIRE_ENGINES": "0"}, False),
    ({"TARNOW_REQUIRE_ENGINES": "1"}, True),
    ({"CI": "true"}, True),
]


def run_env(extra):
    env = {k: v for k, v in os.environ.items() if k not in ("CI", "TARNOW_REQUIRE_ENGINES")}
    env["DOCKER_HOST"] = NO_ENGINE
    env.update(extra)
    return env


class MissingEngineRule(unittest.TestCase):
    def test_the_rule_in_the_test_process(self):
        for extra, fails in CASES:
            with self.subTest(env=extra):
                code = ("import sys, unittest; sys.path.insert(0, sys.argv[1]); import page_helpers as ph\n"
                        "try:\n    ph.require_engine()\nexcept unittest.SkipTest as e:\n    print('SKIP', e)\n"
                        "except AssertionError as e:\n    print('FAIL', e)\nelse:\n    print('RAN')\n")
                r = subprocess.run([sys.executable, "-c", code, os.path.dirname(os.path.abspath(__file__))],
                                   env=run_env(extra), capture_output=True, text=True, timeout=120)
                out = r.stdout.strip()
                if fails:
                    self.assertTrue(out.startswith("FAIL this run requires the engines"), out)
                    self.assertNotIn(ph.ENGINE_SKIP_LINE, r.stderr)
                else:
                    self.assertTrue(out.startswith("SKIP the engine of DOCKER_HOST does not answer"), out)
                    self.assertIn(ph.ENGINE_SKIP_LINE + "the engine of DOCKER_HOST does not answer", r.stderr)

    def test_ctest_reports_the_skip_and_the_failure(self):
        tests_dir = os.environ.get("TARNOW_WINDOW_TESTS")
        if not tests_dir:
            self.fail("TARNOW_WINDOW_TESTS (this folder's ctest directory) is not set; run through ctest")
        for extra, fails in CASES:
            with self.subTest(env=extra):
                r = subprocess.run(["ctest", "--test-dir", tests_dir, "-R", "^window[.]test_rebuild_recovery$",
                                    "--output-on-failure"],
                                   env=run_env(extra), capture_output=True, text=True, timeout=280)
                summary = [line for line in r.stdout.splitlines() if "Test #" in line and "test_rebuild_recovery" in line]
                self.assertTrue(summary, r.stdout)
                if fails:
                    self.assertNotEqual(r.returncode, 0, r.stdout)
                    self.assertIn("Failed", summary[0], r.stdout)
                else:
                    self.assertEqual(r.returncode, 0, r.stdout)
                    self.assertIn("Skipped", summary[0], r.stdout)

    def test_each_test_is_registered_with_what_its_file_declares(self):
        tests_dir = os.environ.get("TARNOW_WINDOW_TESTS")
        if not tests_dir:
            self.fail("TARNOW_WINDOW_TESTS (this folder's ctest directory) is not set; run through ctest")
        r = subprocess.run(["ctest", "--test-dir", tests_dir, "--show-only=json-v1"],
                           capture_output=True, text=True, timeout=120, check=True)
        registered = {t["name"]: {p["name"]: p["value"] for p in t.get("properties", [])}
                      for t in json.loads(r.stdout)["tests"]}
        files = sorted(glob.glob(os.path.join(os.path.dirname(os.path.abspath(__file__)), "test_*.py")))
        self.assertTrue(files)
        for path in files:
            name = "window." + os.path.basename(path)[:-len(".py")]
            with open(path, encoding="utf-8") as f:
                text = f.read()
            declared = re.search(r"^# window test needs: .*\bengine\b", text, re.M) is not None
            with self.subTest(test=name):
                self.assertIn(name, registered)
                props = registered[name]
                self.assertEqual((sorted(props["LABELS"]), props.get("RESOURCE_LOCK")),
                                 (["engine", "window"], ["sandbox_image"]) if declared else (["window"], None))
                # One that asks for the engine says so in its file.
                if re.search(r"^[^#\"'\n]*require_engine\(", text, re.M):
                    self.assertTrue(declared, "calls require_engine without declaring the engine")


if __name__ == "__main__":
    unittest.main()
