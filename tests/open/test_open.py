"""`open -a Docker` on this machine: Docker is a system service, started with
systemctl where the machine has its unit, and a clear failure where not. The
systemctl here is a stand-in on PATH that records how it was called."""

import os
import subprocess
import tempfile
import unittest

OPEN = os.environ.get("OPEN_PROGRAM") or os.path.join(os.path.dirname(__file__), "../../src/platform/open")

# A systemctl that knows the docker unit (or not) and whose start succeeds (or not).
FAKE_SYSTEMCTL = """#!/bin/sh
printf '%s\\n' "$*" >> "{log}"
case $1 in
  list-unit-files)
    if [ "{has_unit}" = 1 ]; then
      printf 'UNIT FILE      STATE   PRESET\\ndocker.service enabled enabled\\n\\n1 unit files listed.\\n'
      exit 0
    fi
    printf 'UNIT FILE STATE PRESET\\n\\n0 unit files listed.\\n'
    exit 1 ;;
  start)
    [ "{start_ok}" = 1 ] && exit 0
    echo "Failed to start docker.service: Access denied" >&2
    exit 1 ;;
esac
exit 1
"""


class OpenDocker(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="tbtest-open-")
        self.addCleanup(self.dir.cleanup)
        self.bin = os.path.join(self.dir.name, "bin")
        os.mkdir(self.bin)
        # Only what `open` needs besides systemctl: no /usr/bin on PATH, so the
        # machine's own systemctl is never reached.
        for tool in ("grep",):
            os.symlink(subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True,
                                      text=True, check=True).stdout.strip(), os.path.join(self.bin, tool))
        self.log = os.path.join(self.dir.name, "systemctl.log")

    def fake_systemctl(self, has_unit, start_ok):
        path = os.path.join(self.bin, "systemctl")
        with open(path, "w") as f:
            f.write(FAKE_SYSTEMCTL.format(log=self.log, has_unit=int(has_unit), start_ok=int(start_ok)))
        os.chmod(path, 0o755)

    def open(self, *args):
        return subprocess.run(["/bin/sh", OPEN, *args], capture_output=True, text=True, timeout=30,
                              env={"PATH": self.bin, "HOME": self.dir.name})

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def test_each_name_of_docker_starts_its_service(self):
        for name in ("Docker", "Docker Desktop", "/Applications/Docker.app", "/Applications/Docker Desktop.app",
                     "/Applications/Docker.app/"):
            with self.subTest(name=name):
                if os.path.exists(self.log):
                    os.remove(self.log)
                self.fake_systemctl(has_unit=True, start_ok=True)
                r = self.open("-a", name)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.calls(), ["list-unit-files docker.service", "start docker.service"])

    def test_failures_name_their_reason(self):
        cases = [
            # (systemctl present, unit known, start succeeds, words of the reason, calls)
            (False, False, False, "no systemctl", []),
            (True, False, True, "no Docker service (docker.service)", ["list-unit-files docker.service"]),
            (True, True, False, "could not be started",
             ["list-unit-files docker.service", "start docker.service"]),
        ]
        for present, has_unit, start_ok, reason, calls in cases:
            with self.subTest(present=present, has_unit=has_unit, start_ok=start_ok):
                for f in (self.log, os.path.join(self.bin, "systemctl")):
                    if os.path.exists(f):
                        os.remove(f)
                if present:
                    self.fake_systemctl(has_unit, start_ok)
                r = self.open("-a", "/Applications/Docker Desktop.app")
                self.assertEqual(r.returncode, 1)
                self.assertIn(reason, r.stderr)
                self.assertNotIn("Unable to find application", r.stderr)
                self.assertEqual(self.calls(), calls)

    def test_other_applications_are_not_a_service(self):
        self.fake_systemctl(has_unit=True, start_ok=True)
        r = self.open("-a", "/Applications/Kiro.app")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Unable to find application named '/Applications/Kiro.app'", r.stderr)
        self.assertEqual(self.calls(), [])

    def test_a_real_bundle_is_still_started_as_a_bundle(self):
        self.fake_systemctl(has_unit=True, start_ok=True)
        bundle = os.path.join(self.dir.name, "Docker.app")
        os.makedirs(os.path.join(bundle, "Contents/MacOS"))
        marker = os.path.join(self.dir.name, "started")
        prog = os.path.join(bundle, "Contents/MacOS/Docker")
        with open(prog, "w") as f:
            f.write(f"#!/bin/sh\n: > '{marker}'\n")
        os.chmod(prog, 0o755)
        os.symlink("/usr/bin/nohup", os.path.join(self.bin, "nohup"))
        r = self.open("-a", bundle)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.calls(), [])
        for _ in range(100):
            if os.path.exists(marker):
                break
            subprocess.run(["sleep", "0.05"])
        self.assertTrue(os.path.exists(marker))


if __name__ == "__main__":
    unittest.main()
