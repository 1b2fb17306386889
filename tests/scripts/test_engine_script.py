"""scripts/engine.sh, sourced into bash as scripts/test.sh does: the Debian
mirror comes from apt's own configuration, and a run that requires the
engines (TARNOW_REQUIRE_ENGINES=1 from .ci/run, or CI=true) fails where a
developer's run goes on with a line saying what will skip. No engine is
started or stopped: Docker is asked on a socket nobody listens on, and the
steps that would start or import something are stand-ins."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.environ.get("ENGINE_SCRIPT") or os.path.join(os.path.dirname(__file__), "../../scripts/engine.sh")


# What the test run that runs these tests set up for its own engines is not
# this script's to see.
RUNS_OWN = ("CI", "TARNOW_REQUIRE_ENGINES", "TARNOW_ENGINE_UP", "TARNOW_TEST_PODMAN", "TARNOW_TEST_DIR",
            "TARNOW_ENGINE_LOCK_DIR", "DOCKER_HOST", "CONTAINERS_CONF", "CONTAINERS_STORAGE_CONF")


# Where the script keeps its locks and data unless a test names its own: never
# the machine's, which a test would otherwise take or leave folders in.
SCRATCH = tempfile.TemporaryDirectory(prefix="tbtest-engine-")


def clean_env(env=None):
    base = {k: v for k, v in os.environ.items() if k not in RUNS_OWN}
    base.update({"TARNOW_ENGINE_LOCK_DIR": SCRATCH.name, "TARNOW_TEST_DIR": os.path.join(SCRATCH.name, "test")})
    base.update(env or {})
    return base


def bash(body, env=None, cwd=None):
    return subprocess.run(["bash", "-c", f"source '{SCRIPT}'\n{body}"], capture_output=True, text=True,
                          timeout=60, env=clean_env(env), cwd=cwd)


class AptMirror(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="tbtest-mirror-")
        self.addCleanup(self.dir.cleanup)

    def mirror(self, sources=None, listing=None, suite="bookworm"):
        paths = []
        for name, text in (("debian.sources", sources), ("sources.list", listing)):
            path = os.path.join(self.dir.name, name)
            if text is not None:
                with open(path, "w") as f:
                    f.write(textwrap.dedent(text))
            elif os.path.exists(path):
                os.remove(path)
            paths.append(path)
        return bash(f"engine_apt_mirror '{paths[0]}' '{paths[1]}'", env={"TARNOW_DEBIAN_SUITE": suite})

    def test_the_mirror_is_the_one_apt_uses(self):
        this_machine = """\
            Types: deb
            # http://snapshot.debian.org/archive/debian/20250520T000000Z
            URIs: http://deb.debian.org/debian
            Suites: bookworm bookworm-updates
            Components: main

            Types: deb
            URIs: http://deb.debian.org/debian-security
            Suites: bookworm-security
            Components: main
            """
        cases = [
            ("this machine's deb822 file", this_machine, None, "http://deb.debian.org/debian"),
            ("another host", """\
                Types: deb deb-src
                URIs: http://mirror.example.net/debian/ http://second.example.net/debian
                Suites: bookworm
                """, None, "http://mirror.example.net/debian/"),
            ("suite only in the second entry", """\
                Types: deb
                URIs: http://security.example.net/debian-security
                Suites: bookworm-security

                Types: deb
                URIs: http://local.example.net/debian
                Suites: bookworm
                """, None, "http://local.example.net/debian"),
            ("a disabled entry and a source-only one are passed over", """\
                Types: deb
                URIs: http://off.example.net/debian
                Suites: bookworm
                Enabled: no

                Types: deb-src
                URIs: http://src.example.net/debian
                Suites: bookworm

                Types: deb
                URIs: http://on.example.net/debian
                Suites: bookworm
                """, None, "http://on.example.net/debian"),
            ("a field folded over two lines", """\
                Types: deb
                URIs:
                 http://folded.example.net/debian
                Suites: bookworm
                """, None, "http://folded.example.net/debian"),
            ("one-line sources.list with options", None, """\
                # deb http://commented.example.net/debian bookworm main
                deb-src http://src.example.net/debian bookworm main
                deb http://security.example.net/debian-security bookworm-security main
                deb [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] http://list.example.net/debian bookworm main
                """, "http://list.example.net/debian"),
            ("deb822 without the suite falls back to sources.list", """\
                Types: deb
                URIs: http://other.example.net/debian
                Suites: trixie
                """, "deb http://fallback.example.net/debian bookworm main\n", "http://fallback.example.net/debian"),
        ]
        for what, sources, listing, want in cases:
            with self.subTest(what):
                r = self.mirror(sources, listing)
                self.assertEqual((r.returncode, r.stdout.strip()), (0, want), r.stderr)

    def test_no_mirror_for_the_suite_fails_without_a_host_of_its_own(self):
        for sources, listing in ((None, None), ("Types: deb\nURIs: http://x.example.net/debian\nSuites: trixie\n",
                                                "deb http://y.example.net/debian trixie main\n")):
            with self.subTest(sources=sources is not None):
                r = self.mirror(sources, listing)
                self.assertEqual((r.returncode, r.stdout), (1, ""))

    def test_the_script_names_no_mirror_host_of_its_own(self):
        with open(SCRIPT) as f:
            self.assertNotIn("deb.debian.org", f.read())


class RequiredEngines(unittest.TestCase):
    """engine_up with Docker asked on a dead socket: dockerd, debootstrap,
    import and Podman are stand-in functions that record what ran."""

    DEAD = {"DOCKER_HOST": "unix:///nonexistent/tarnow-test-dead.sock"}

    def up(self, stubs, env):
        return bash(stubs + "\nengine_up; echo \"rc=$? podman=${TARNOW_TEST_PODMAN:-} up=${TARNOW_ENGINE_UP:-}\"",
                    env={**self.DEAD, **env})

    def last(self, r):
        return r.stdout.strip().splitlines()[-1]

    def test_a_missing_engine_fails_only_where_engines_are_required(self):
        no_dockerd = "_engine_start_dockerd() { echo started-dockerd; return 1; }"
        for env, rc in (({}, 0), ({"TARNOW_REQUIRE_ENGINES": "1"}, 1), ({"CI": "true"}, 1), ({"CI": "false"}, 0)):
            with self.subTest(env=env):
                r = self.up(no_dockerd, env)
                self.assertIn("started-dockerd", r.stdout)
                self.assertEqual(self.last(r), f"rc={rc} podman= up=")
                self.assertIn("no Docker engine", r.stderr)
                self.assertIn("this run requires it" if rc else "the engine tests will skip", r.stderr)

    # Docker answers (a stand-in) but has no base image, which cannot be made.
    NO_BASE = textwrap.dedent("""\
        _engine_answers() { return 0; }
        docker() { [ "$1" = version ] && echo 20.10; [ "$1" = version ]; }
        _engine_tarball() { echo tarball-tried; return 1; }
        _engine_podman_up() { echo podman-up; export TARNOW_TEST_PODMAN=1; }
        """)

    def test_a_missing_base_image_fails_only_where_engines_are_required(self):
        for env, want in (({}, "rc=0 podman=1 up=1"), ({"TARNOW_REQUIRE_ENGINES": "1"}, "rc=1 podman= up=")):
            with self.subTest(env=env):
                r = self.up(self.NO_BASE, env)
                self.assertIn("tarball-tried", r.stdout)
                self.assertEqual(self.last(r), want, r.stderr)
                self.assertIn("no base image ubuntu:24.04", r.stderr)

    def test_podman_must_run_where_engines_are_required(self):
        docker_ok = textwrap.dedent("""\
            _engine_answers() { return 0; }
            docker() { return 0; }
            """)
        podman_cases = [
            ("no podman", "PATH=/nonexistent", "no podman on this machine"),
            ("podman does not run", "podman() { [ \"$1\" != info ]; }", "podman does not run here"),
            ("no base image in podman",
             "podman() { case $1 in info) return 0;; image) return 1;; import) return 1;; esac; }\n"
             "_engine_tarball() { return 0; }", "podman has no ubuntu:24.04"),
        ]
        for what, stub, reason in podman_cases:
            for env, want in (({}, "rc=0 podman= up=1"), ({"TARNOW_REQUIRE_ENGINES": "1"}, "rc=1 podman= up=")):
                with self.subTest(what, env=env):
                    # `podman` and `timeout` both must see the stand-in: timeout runs programs only.
                    body = docker_ok + stub + "\ntimeout() { shift; \"$@\"; }\nexport CONTAINERS_CONF=/dev/null"
                    r = self.up(body, env)
                    self.assertEqual(self.last(r), want, r.stderr)
                    self.assertIn(reason, r.stderr)

    def test_podman_that_runs_is_offered_to_the_tests(self):
        body = textwrap.dedent("""\
            _engine_answers() { return 0; }
            docker() { return 0; }
            podman() { return 0; }
            timeout() { shift; "$@"; }
            export CONTAINERS_CONF=/dev/null
            """)
        r = self.up(body, {"TARNOW_REQUIRE_ENGINES": "1"})
        self.assertEqual(self.last(r), "rc=0 podman=1 up=1", r.stderr)


class SkippedEngineTests(unittest.TestCase):
    """engine_check_skips over a ctest log; ctest's own listing of the engine
    and window tests is a stand-in."""

    LOG = textwrap.dedent("""\
        100% tests passed, 0 tests failed out of 3

        The following tests did not run:
        \t 12 - Unit.NeedsKiro (Skipped)
        \t 40 - SandboxJourney.FromInstallToRemoval (Skipped)
        """)
    LISTING = "Test project /b\n  Test  #40: SandboxJourney.FromInstallToRemoval\n  Test  #41: window.test_events\n"

    def check(self, log, env):
        with tempfile.NamedTemporaryFile("w", suffix=".log", delete=False) as f:
            f.write(log)
        self.addCleanup(os.remove, f.name)
        stub = f"ctest() {{ printf '%s' '{self.LISTING}'; }}"
        return bash(f"{stub}\nengine_check_skips '{f.name}' .; echo rc=$?", env=env)

    def test_a_skipped_engine_test_fails_a_run_that_requires_the_engines(self):
        cases = [
            (self.LOG, {"TARNOW_REQUIRE_ENGINES": "1"}, "rc=1"),
            (self.LOG, {"CI": "true"}, "rc=1"),
            (self.LOG, {}, "rc=0"),  # a developer's run may skip
            (self.LOG.replace("\t 40 - SandboxJourney.FromInstallToRemoval (Skipped)\n", ""),
             {"TARNOW_REQUIRE_ENGINES": "1"}, "rc=0"),  # only a unit test skipped
            ("100% tests passed, 0 tests failed out of 3\n", {"TARNOW_REQUIRE_ENGINES": "1"}, "rc=0"),
        ]
        for log, env, want in cases:
            with self.subTest(env=env, log=log[-60:]):
                r = self.check(log, env)
                self.assertEqual(r.stdout.strip().splitlines()[-1], want, r.stderr)
                if want == "rc=1":
                    self.assertIn("SandboxJourney.FromInstallToRemoval", r.stderr)
                    self.assertNotIn("Unit.NeedsKiro", r.stderr)


class TwoRunsAtOnce(unittest.TestCase):
    """Two runs at once, each with an engine of its own: the bridge and the
    data root one run takes, the other passes over. The locks are real (in a
    folder of the test's own); `ip`, `pgrep` (a stand-in dockerd: a process
    whose arguments name the bridge or folder) and the look at a bridge's
    attached interfaces are stand-ins, so the machine's own are not looked at."""

    STUBS = textwrap.dedent("""\
        _engine_sudo() { "$@"; }
        ip() { echo "ip $*" >>"$IP_LOG"; [ "$1 $2" != "link show" ]; }
        pgrep() { [ -z "${DOCKERD_PID:-}" ] || echo "$DOCKERD_PID"; }
        _engine_bridge_attached() { return 1; }
        podman() { return 0; }
        timeout() { shift; "$@"; }
        held() { flock -n "$TARNOW_ENGINE_LOCK_DIR/tarnow-test-$1.lock" true && echo free || echo held; }
        """)

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="tbtest-runs-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.env = {"TARNOW_ENGINE_LOCK_DIR": os.path.join(self.dir, "locks"),
                    "TARNOW_TEST_DIR": os.path.join(self.dir, "test"),
                    "IP_LOG": os.path.join(self.dir, "ip.log"), "CONTAINERS_CONF": "/dev/null"}
        os.mkdir(self.env["TARNOW_ENGINE_LOCK_DIR"])

    def run_script(self, body, env=None):
        return bash(self.STUBS + body, env={**self.env, **(env or {})})

    def other_run(self, body):
        """A run that did BODY, printed a line and keeps going until the test
        ends it (a bash of its own, as a second test run is)."""
        proc = subprocess.Popen(["bash", "-c", f"source '{SCRIPT}'\n{self.STUBS}{body}\nread -r _\nengine_down"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=clean_env(self.env))
        self.addCleanup(lambda: (proc.stdin.close(), proc.wait(timeout=30), proc.stdout.close()))
        return proc, proc.stdout.readline().strip()

    def dockerd(self, *args):
        """A process whose arguments are a dockerd's ARGS."""
        # This very interpreter, which a wrapper would not exec at once.
        proc = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()", *args], stdin=subprocess.PIPE)
        self.addCleanup(lambda: (proc.stdin.close(), proc.wait(timeout=30)))
        return str(proc.pid)

    def test_a_bridge_another_run_holds_or_a_dockerd_names_is_passed_over(self):
        holder, held = self.other_run('_engine_own_bridge; echo "$_engine_bridge"')
        self.assertEqual(held, "tarnowtest0")
        cases = [
            ("another run holds tarnowtest0", (), "tarnowtest1"),
            ("and a dockerd runs on tarnowtest1", ("--bridge", "tarnowtest1"), "tarnowtest2"),
            ("as --bridge=", ("--bridge=tarnowtest1",), "tarnowtest2"),
            ("as -b", ("--debug", "-b", "tarnowtest1"), "tarnowtest2"),
            ("a name that only looks alike, an option of another kind",
             ("--bridge", "tarnowtest10", "--data-root", "tarnowtest1"), "tarnowtest1"),
        ]
        for what, args, want in cases:
            with self.subTest(what):
                open(self.env["IP_LOG"], "w").close()
                r = self.run_script(textwrap.dedent("""\
                    _engine_own_bridge; echo "bridge=$_engine_bridge $(held bridge-$_engine_bridge)"
                    echo "named=$(held bridge-tarnowtest1)"
                    engine_down; echo "after=$(held bridge-$want)"
                    """), env={"DOCKERD_PID": self.dockerd(*args) if args else "", "want": want})
                self.assertEqual(r.stdout.split(), [f"bridge={want}", "held", "named=" + (
                    "held" if want == "tarnowtest1" else "free"), "after=free"], r.stderr)
                n = int(want.removeprefix("tarnowtest"))
                with open(self.env["IP_LOG"]) as f:
                    log = f.read()
                self.assertIn(f"ip addr add 172.31.{254 - n}.1/24 dev {want}\n", log)
                self.assertIn(f"ip link delete {want}\n", log)
                self.assertNotIn("tarnowtest0", log)
        holder.stdin.close()
        holder.wait(timeout=30)
        r = self.run_script('_engine_own_bridge; echo "$_engine_bridge"')
        self.assertEqual(r.stdout.strip(), "tarnowtest0", "the ended run's bridge is free again")

    DATA_ROOT = 'echo "root=$_engine_docker_root private=$_engine_private_root lock=$(held data-root)"'

    def test_the_second_of_two_runs_keeps_its_data_in_a_folder_of_its_own(self):
        shared = os.path.join(self.env["TARNOW_TEST_DIR"], "docker")
        first, line = self.other_run(f'_engine_data_root; {self.DATA_ROOT}; mkdir -p "$_engine_docker_root" && touch "$_engine_docker_root/mine"')
        self.assertEqual(line, f"root={shared} private= lock=held", "the first run has the shared data root")
        os.makedirs(os.path.join(self.env["TARNOW_TEST_DIR"], "run.third"))

        second = subprocess.Popen(["bash", "-c", f"source '{SCRIPT}'\n{self.STUBS}" + textwrap.dedent(f"""\
            _engine_data_root; {self.DATA_ROOT}
            _engine_podman_up; echo "storage=$CONTAINERS_STORAGE_CONF"; cat "$CONTAINERS_STORAGE_CONF"
            mkdir -p "$_engine_docker_root" && touch "$_engine_docker_root/its-own"
            read -r _
            _engine_data_root; {self.DATA_ROOT}
            engine_down; echo "storage after=${{CONTAINERS_STORAGE_CONF:-}}"
            """)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=clean_env(self.env))
        self.addCleanup(lambda: second.poll() is not None or second.kill())
        root_line = second.stdout.readline().split()
        private = root_line[1].removeprefix("private=")
        self.assertEqual(os.path.dirname(private), self.env["TARNOW_TEST_DIR"])
        self.assertTrue(os.path.basename(private).startswith("run."), private)
        self.assertEqual(root_line, [f"root={private}/docker", f"private={private}", "lock=held"])
        self.assertEqual(second.stdout.readline().strip(), f"storage={private}/storage.conf")
        storage = second.stdout.readline() + second.stdout.readline() + second.stdout.readline() + second.stdout.readline()
        self.assertIn(f'graphroot = "{private}/podman"', storage)
        self.assertIn(f'runroot = "{private}/podman-run"', storage)

        # The first run ends; the second stays in its own folder to its end.
        first.stdin.close()
        first.wait(timeout=30)
        out, err = second.communicate("go\n", timeout=60)
        self.assertEqual(out.split(), [f"root={private}/docker", f"private={private}", "lock=free", "storage", "after="],
                         err)
        self.assertEqual(sorted(os.listdir(self.env["TARNOW_TEST_DIR"])), ["docker", "run.third"],
                         "engine_down removes the run's own folder and nothing else")
        self.assertTrue(os.path.exists(os.path.join(shared, "mine")))

    def test_a_data_root_a_dockerd_was_started_with_is_not_shared(self):
        shared = os.path.join(self.env["TARNOW_TEST_DIR"], "docker")
        for args in (("--data-root", shared), (f"--data-root={shared}",)):
            with self.subTest(args=args):
                r = self.run_script(f"_engine_data_root; {self.DATA_ROOT}; engine_down; ls \"$TARNOW_TEST_DIR\"",
                                    env={"DOCKERD_PID": self.dockerd("--debug", *args)})
                fields = r.stdout.split()
                self.assertRegex(fields[0], "^root=" + self.env["TARNOW_TEST_DIR"] + "/run\\.[^/]+/docker$", r.stderr)
                self.assertEqual(fields[2:], ["lock=free"], "a lock it does not use is not kept")
        r = self.run_script(f"_engine_data_root; {self.DATA_ROOT}; engine_down; echo \"after=$(held data-root)\"",
                            env={"DOCKERD_PID": self.dockerd("--data-root", shared + "-other")})
        self.assertEqual(r.stdout.split(), [f"root={shared}", "private=", "lock=held", "after=free"], r.stderr)


if __name__ == "__main__":
    unittest.main()
