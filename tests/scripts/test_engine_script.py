"""scripts/engine.sh, sourced into bash as scripts/test.sh does: the Debian
mirror comes from apt's own configuration, and a run that requires the
engines (TARNOW_REQUIRE_ENGINES=1 from .ci/run, or CI=true) fails where a
developer's run goes on with a line saying what will skip. No engine is
started or stopped: Docker is asked on a socket nobody listens on, and the
steps that would start or import something are stand-ins."""

import os
import subprocess
import tempfile
import textwrap
import unittest

SCRIPT = os.environ.get("ENGINE_SCRIPT") or os.path.join(os.path.dirname(__file__), "../../scripts/engine.sh")


def bash(body, env=None, cwd=None):
    base = {k: v for k, v in os.environ.items() if k not in ("CI", "TARNOW_REQUIRE_ENGINES", "TARNOW_ENGINE_UP", "TARNOW_TEST_PODMAN")}
    base.update(env or {})
    return subprocess.run(["bash", "-c", f"source '{SCRIPT}'\n{body}"], capture_output=True, text=True,
                          timeout=60, env=base, cwd=cwd)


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


if __name__ == "__main__":
    unittest.main()
