"""Rebuilds that a crash cut short are mended when the application starts,
before the page sees the sandbox list, and nothing the application did not
make is touched. The engine holds what a killed run, a second application or
the user left: backup containers "<name>-preheal-<seconds>", new containers
made from the rebuild's snapshot image, the user's own container under a
sandbox's name, a sandbox whose own name has the backup form, the backup of a
sandbox this user's state does not know. The real application starts on
them with a state file recording this user's sandboxes, and the test looks at
the engine afterwards. Before any of that, the start ends what a crashed
run's engine program left running in the group its record names, and leaves
a process whose start does not match its record. Needs a container engine
(DOCKER_HOST); without one, page_helpers.require_engine decides whether it
skips or fails."""

# window test needs: engine
# (start-up mends the rebuilds a crash left, on the real engine, not beside
# other applications whose passes would meet the half-made sandboxes.)

import json
import os
import tempfile
import shutil
import subprocess
import time
import unittest

import wd
from page_helpers import docker, require_engine

LABEL = "us.halvorix.tarnow=1"
IMAGE = "ubuntu:24.04"
SLEEPER = ["bash", "-c", "trap 'exit 0' TERM; sleep infinity & wait"]
HEAL = "tarnow-belfry-heal"


def names():
    return docker("ps", "-a", "--format", "{{.Names}}").stdout.split()


def inspect(name, fmt):
    r = docker("inspect", "--type=container", "--format", fmt, name, check=False)
    return r.stdout.strip() if r.returncode == 0 else None


def cid(name):
    return inspect(name, "{{.Id}}")


def status(name):
    return inspect(name, "{{.State.Status}}")


def mounts(name):
    return inspect(name, "{{range .Mounts}}{{.Destination}} {{end}}").split()


class LaunchedRightAfter(wd.App):
    """The application, launched as soon as `step` has run: the harness calls
    _wait_driver just before it asks the driver for the session that starts
    the application, so the display and the driver are up by then."""

    def __init__(self, step, **kw):
        super().__init__(**kw)
        self.step = step

    def _wait_driver(self):
        super()._wait_driver()
        self.step()


class StartUpRecovery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_engine(IMAGE)
        try:
            cls.leave_leftovers_and_start()
        except BaseException:
            cls.tearDownClass()  # unittest does not when setUpClass fails
            raise

    @classmethod
    def leave_leftovers_and_start(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tbtest-window-recover-")
        base = f"tbtest-recover-{os.getpid()}"
        n = {k: f"{base}-{k}" for k in ("user", "twin", "ran", "done", "lone", "theirs")}
        cls.n = n
        # Containers, volumes and images to remove at the end, the sandboxes'
        # names too: the recovery gives a backup its sandbox's name.
        cls.made = [("container", name) for name in n.values()]
        cls.twin_backup = n["twin"] + "-preheal-1"  # a sandbox of its own, named like a backup
        stamp = int(time.time()) - 60
        cls.b = {k: f"{n[k]}-preheal-{stamp}" for k in ("user", "ran", "lone", "theirs")}
        # The engine is shared: every name of the backup form is given only
        # at the end, just before the application starts, so that no other
        # application's start meets the leftovers first.
        staged = {}

        def stage(name):
            staged[name] = name.replace("-preheal-", "-staged-")
            cls.made.append(("container", name))
            cls.made.append(("container", staged[name]))
            return staged[name]

        def sandbox(name, image=IMAGE, running=True, extra=(), owner=None):
            """A labelled container as a rebuild leaves it; a backup mounts its owner's home."""
            port = wd.free_port()
            vol = "tbtest-home-" + (owner or name)
            cls.made.append(("container", name))
            cls.made.append(("volume", vol))
            docker("create", "--name", stage(name) if "-preheal-" in name else name, "--label", LABEL,
                   "-p", f"127.0.0.1:{port}:22", "-v", f"{vol}:/home/ubuntu", *extra, image, *SLEEPER)
            if running:
                docker("start", staged.get(name, name))
            return port

        def snapshot(container, owner, ts):
            ref = f"{HEAL}:{owner}-{ts}"
            cls.made.append(("image", ref))
            docker("commit", staged.get(container, container), ref)
            return ref

        # 1. The user's own container (no label) holds the sandbox's name.
        sandbox(cls.b["user"], owner=n["user"])
        docker("run", "-d", "--name", n["user"], IMAGE, *SLEEPER)
        # 2. Two sandboxes, one named like the other's backup.
        sandbox(n["twin"])
        sandbox(cls.twin_backup)
        # 3. Cut short between create and stop: the backup ran on, the new
        #    container (from the snapshot, with a new folder) never started.
        sandbox(cls.b["ran"], owner=n["ran"])
        ref = snapshot(cls.b["ran"], n["ran"], stamp)
        sandbox(n["ran"], image=ref, running=False, extra=("-v", "/tmp:/home/ubuntu/shared"))
        # 3b. Cut short between stop and start: the backup was stopped by the
        #     rebuild, which began after it started; the new one never ran.
        port = wd.free_port()
        cls.made.append(("volume", "tbtest-home-" + n["done"]))
        first = n["done"] + "-first"
        cls.made.append(("container", first))
        docker("run", "-d", "--name", first, "--label", LABEL, "-p", f"127.0.0.1:{port}:22",
               "-v", f"tbtest-home-{n['done']}:/home/ubuntu", IMAGE, *SLEEPER)
        began = int(time.time()) + 1  # the rebuild's time stamp, read once the sandbox ran
        while time.time() < began:
            time.sleep(0.1)
        cls.b["done"] = f"{n['done']}-preheal-{began}"
        docker("rename", first, stage(cls.b["done"]))
        ref = snapshot(cls.b["done"], n["done"], began)
        cls.made.append(("container", n["done"]))
        docker("create", "--name", n["done"], "--label", LABEL, "-p", f"127.0.0.1:{port}:22",
               "-v", f"tbtest-home-{n['done']}:/home/ubuntu", "-v", "/tmp:/home/ubuntu/shared", ref, *SLEEPER)
        docker("stop", "-t", "1", staged[cls.b["done"]])
        # 6. A lone backup of a recorded sandbox; one of a sandbox this user's
        #    state does not know (another user's, on a shared engine).
        sandbox(cls.b["lone"], running=False, owner=n["lone"])
        sandbox(cls.b["theirs"], running=False, owner=n["theirs"])

        cls.ids = {name: cid(staged.get(name, name))
                   for name in list(cls.b.values()) + [n["user"], n["twin"], cls.twin_backup, n["ran"], n["done"]]}

        # This user's state file records their sandboxes (not "theirs").
        home, data = os.path.join(cls.tmp, "home"), os.path.join(cls.tmp, "data")
        os.makedirs(os.path.join(data, "us.halvorix.tarnow"))
        os.makedirs(home)
        vms = [{"vm_name": n[k], "key_path": home + "/tarnow_belfry", "host_alias": n[k], "last_ip": None, "mounts": []}
               for k in ("user", "twin", "ran", "done", "lone")]
        vms.append({"vm_name": cls.twin_backup, "key_path": home + "/tarnow_belfry", "host_alias": cls.twin_backup,
                    "last_ip": None, "mounts": []})
        with open(os.path.join(data, "us.halvorix.tarnow", "state.json"), "w") as f:
            json.dump({"vms": vms}, f)

        # What a crashed run's engine program left: a process of the group
        # that run recorded, carrying that run's token, and one whose pid
        # that run recorded for a process started earlier (the pid went to
        # another since), which carries it too.
        token = os.urandom(16).hex()
        env = dict(os.environ, TARNOW_RUN_TOKEN=token)
        cls.left_over = subprocess.Popen(["sleep", "300"], process_group=0, env=env)
        cls.unrelated = subprocess.Popen(["sleep", "300"], process_group=0, env=env)
        with open("/proc/sys/kernel/random/boot_id") as f:
            boot = f.read().strip()
        with open(f"/proc/{os.getpid()}/stat") as f:
            own_start = int(f.read().rsplit(")", 1)[1].split()[19])
        children = os.path.join(data, "us.halvorix.tarnow", "children")
        os.makedirs(children, mode=0o700)
        # The ended run's record file: its token, then one 64-byte slot a
        # child, "<pid> <start> <session>\n".
        with open(os.path.join(children, f"{boot}.{os.getpid()}.{own_start + 1}"), "wb") as record:
            record.write(f"token {token}\n".encode().ljust(64, b"\0"))
            for proc, change in ((cls.left_over, 0), (cls.unrelated, -1)):
                with open(f"/proc/{proc.pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                record.write(f"{proc.pid} {int(fields[19]) + change} {fields[3]}\n".encode().ljust(64, b"\0"))

        def give_backup_names():
            for final, name in staged.items():
                docker("rename", name, final)

        # The first list waits for the start-up recovery, a few engine calls per leftover.
        cls.app = LaunchedRightAfter(give_backup_names, extra_env={"HOME": home, "XDG_DATA_HOME": data}, timeout=120)
        cls.app.__enter__()
        cls.listed = [vm["vm_name"] for vm in cls.app.invoke("list_vms")]

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "app", None):
            cls.app.close()
            cls.app = None
        for kind, name in reversed(getattr(cls, "made", [])):
            if kind == "container" and cid(name):
                docker("rm", "-f", name, check=False)
        for kind, name in getattr(cls, "made", []):
            if kind == "volume":
                docker("volume", "rm", "-f", name, check=False)
            elif kind == "image":
                docker("rmi", name, check=False)
        for proc in (getattr(cls, "left_over", None), getattr(cls, "unrelated", None)):
            if proc:
                proc.kill()
                proc.wait()
        if getattr(cls, "tmp", None):
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_what_a_crashed_run_left_running_is_ended_at_start_and_nothing_else(self):
        # Ended before the first list, which waits for the recovery.
        self.assertEqual(self.left_over.poll(), -9)
        self.assertIsNone(self.unrelated.poll())

    def test_the_users_own_container_under_the_name_is_left_with_the_backup(self):
        n, b = self.n["user"], self.b["user"]
        self.assertEqual(cid(n), self.ids[n])
        self.assertEqual(status(n), "running")
        self.assertEqual(cid(b), self.ids[b], "the backup, the sandbox's last copy, is gone")
        self.assertNotIn(b, self.listed)

    def test_a_sandbox_named_like_a_backup_is_a_sandbox(self):
        for name in (self.n["twin"], self.twin_backup):
            self.assertEqual(cid(name), self.ids[name])
            self.assertEqual(status(name), "running")
            self.assertIn(name, self.listed)

    def test_a_backup_that_ran_on_is_put_back_and_the_new_container_goes(self):
        n, b = self.n["ran"], self.b["ran"]
        self.assertEqual(cid(n), self.ids[b], "the backup is the sandbox again")
        self.assertEqual(status(n), "running")
        self.assertNotIn("/home/ubuntu/shared", mounts(n))
        self.assertNotIn(b, names())
        self.assertIsNone(cid(self.ids[n]), "the never-started new container is left")
        self.assertEqual(docker("volume", "inspect", "tbtest-home-" + n, check=False).returncode, 0)
        self.assertIn(n, self.listed)

    def test_a_rebuild_stopped_before_its_start_is_finished(self):
        n, b = self.n["done"], self.b["done"]
        self.assertEqual(cid(n), self.ids[n])
        self.assertEqual(status(n), "running")
        self.assertIn("/home/ubuntu/shared", mounts(n))
        self.assertNotIn(b, names())
        self.assertEqual(docker("volume", "inspect", "tbtest-home-" + n, check=False).returncode, 0)

    def test_a_lone_backup_is_put_back_and_never_listed_or_removed(self):
        n, b = self.n["lone"], self.b["lone"]
        self.assertEqual(cid(n), self.ids[b])
        self.assertEqual(status(n), "running")
        self.assertIn(n, self.listed)
        # Another user's backup stays as it is: not listed, not removable.
        theirs = self.b["theirs"]
        self.assertNotIn(theirs, self.listed)
        with self.assertRaises(wd.ScriptRejected) as cm:
            self.app.invoke("remove_vm", {"name": theirs})
        self.assertIn("dạng bản sao lưu tạm", str(cm.exception))
        self.assertEqual(cid(theirs), self.ids[theirs])
        self.assertEqual(docker("volume", "inspect", "tbtest-home-" + self.n["theirs"], check=False).returncode, 0)
        for name in self.listed:
            self.assertFalse(name.startswith(self.n["theirs"]), name)


if __name__ == "__main__":
    unittest.main()
