"""A rebuild that a crash cut short is mended when the application starts,
before the page sees the sandbox list: the engine holds what a killed run
left (a backup container "<name>-preheal-<seconds>", with or without the new
container), the real application starts, and the list shows each sandbox
once, running, with no backup left. Needs a container engine (DOCKER_HOST);
without one, page_helpers.require_engine decides whether it skips or fails."""

import os
import time
import unittest

import wd
from page_helpers import docker, require_engine

LABEL = "us.halvorix.tarnow=1"
IMAGE = "ubuntu:24.04"
SLEEPER = ["bash", "-c", "trap 'exit 0' TERM; sleep infinity & wait"]


def names():
    return docker("ps", "-a", "--format", "{{.Names}}").stdout.split()


def status(name):
    return docker("inspect", "--format", "{{.State.Status}}", name, check=False).stdout.strip()


class RebuildCutShortByACrash(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_engine(IMAGE)

    def setUp(self):
        base = f"tbtest-window-recover-{os.getpid()}"
        self.before_create = base + "-a"  # killed after the rename: only the backup is left
        self.after_create = base + "-b"   # killed after the create: both are there
        stamp = str(int(time.time()))
        self.backups = [self.before_create + "-preheal-" + stamp, self.after_create + "-preheal-" + stamp]
        for n in [self.before_create, self.after_create] + self.backups:
            self.addCleanup(docker, "rm", "-f", n, check=False)
        for n in (self.before_create, self.after_create):
            self.addCleanup(docker, "volume", "rm", "-f", "tbtest-home-" + n, check=False)

        port_a, port_b = wd.free_port(), wd.free_port()
        docker("run", "-d", "--name", self.backups[0], "--label", LABEL, "-p", f"127.0.0.1:{port_a}:22",
               "-v", f"tbtest-home-{self.before_create}:/home/ubuntu", IMAGE, *SLEEPER)
        docker("run", "-d", "--name", self.backups[1], "--label", LABEL, "-p", f"127.0.0.1:{port_b}:22",
               "-v", f"tbtest-home-{self.after_create}:/home/ubuntu", IMAGE, *SLEEPER)
        docker("create", "--name", self.after_create, "--label", LABEL, "-p", f"127.0.0.1:{port_b}:22",
               "-v", f"tbtest-home-{self.after_create}:/home/ubuntu", "-v", "/tmp:/home/ubuntu/shared",
               IMAGE, *SLEEPER)
        self.app = wd.App()
        self.app.__enter__()
        self.addCleanup(self.app.close)

    def test_the_list_shows_each_sandbox_once_running_after_the_start(self):
        listed = [vm["vm_name"] for vm in self.app.invoke("list_vms")]
        for backup in self.backups:
            self.assertNotIn(backup, listed)
            self.assertNotIn(backup, names())
        self.assertIn(self.before_create, listed)
        self.assertIn(self.after_create, listed)
        self.assertEqual(status(self.before_create), "running")
        self.assertEqual(status(self.after_create), "running")
        # The rebuild that had its new container went on: the new one runs, with its folder.
        mounts = docker("inspect", "--format", "{{range .Mounts}}{{.Destination}} {{end}}",
                        self.after_create).stdout.split()
        self.assertIn("/home/ubuntu/shared", mounts)
        # The volumes stay the sandboxes' own.
        for n in (self.before_create, self.after_create):
            self.assertEqual(docker("volume", "inspect", "tbtest-home-" + n, check=False).returncode, 0)


if __name__ == "__main__":
    unittest.main()
