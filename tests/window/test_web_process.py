"""The page's web process ending under the real window (killed by its pid, as
a renderer fault or memory pressure would end it): the application loads the
page again in a new one and says so on standard error; one that ends again
right after that reload leaves the window saying so instead of standing
frozen with its last picture."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import wd

RELOADED = "the page's web process crashed; loading the page again"
ENDED_AGAIN = "the page's web process crashed again right after the page was loaded again; the window says so"


class WebProcessEnds(unittest.TestCase):
    """The application is started here, with its inspector server, and
    driven by a driver attached to it: WebKitWebDriver ends its session when
    the page's web process dies, and a new session attaches to the same
    running application."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tbtest-webproc-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        for d in ("home", "data", "config", "cache", "runtime"):
            os.makedirs(os.path.join(self.tmp, d), mode=0o700)
        xvfb, self.display = wd.start_xvfb()
        self.addCleanup(xvfb.kill)
        self.inspector = wd.free_port()
        t = self.tmp
        self.env = dict(os.environ, DISPLAY=self.display, HOME=f"{t}/home", XDG_DATA_HOME=f"{t}/data",
                        XDG_CONFIG_HOME=f"{t}/config", XDG_CACHE_HOME=f"{t}/cache", XDG_RUNTIME_DIR=f"{t}/runtime",
                        NO_AT_BRIDGE="1", GTK_A11Y="none",
                        # No engine: the passes must not touch other tests' sandboxes.
                        DOCKER_HOST="unix:///nonexistent/docker.sock",
                        TARNOW_TEST_UPDATE_ENDPOINT="https://127.0.0.1:9/latest.json",
                        WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{self.inspector}")
        self.env.pop("WAYLAND_DISPLAY", None)
        self.log_path = os.path.join(t, "app.log")
        log = open(self.log_path, "wb")
        self.addCleanup(log.close)
        self.proc = subprocess.Popen([os.environ["TARNOW_APP"], "--automation"], env=self.env, stdout=log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(self.end_app)
        self.driver = None
        self.attach()

    def end_app(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except OSError:
            pass
        self.proc.wait()

    def attach(self):
        """A new driver session on the running application, once its page
        has started."""
        if self.driver:
            self.driver.close()
        self.driver = wd.Attached(self.inspector, self.env)
        self.driver.start()
        self.addCleanup(self.driver.close)
        self.driver.wait_for_script("return document.readyState === 'complete' && !!window.__TARNOW__ &&"
                                    " document.getElementById('app-screen').classList.contains('active')",
                                    timeout=60)

    def web_processes(self):
        return [p for p in wd.children_of(self.proc.pid) if wd.proc_exe(p).endswith("WebKitWebProcess")]

    def web_process(self, not_one_of=()):
        """The application's one web process, once there is one other than
        those of `not_one_of` (waiting while a new one starts)."""
        deadline = time.monotonic() + 60
        while True:
            pids = [p for p in self.web_processes() if p not in not_one_of]
            if len(pids) == 1:
                return pids[0]
            if time.monotonic() > deadline:
                raise AssertionError(f"web processes: {self.web_processes()}, not {list(not_one_of)}")
            time.sleep(0.05)

    def kill(self, pid):
        os.kill(pid, signal.SIGKILL)
        deadline = time.monotonic() + 30
        while pid in self.web_processes():
            self.assertLess(time.monotonic(), deadline, f"web process {pid} still there")
            time.sleep(0.05)

    def log_lines(self):
        with open(self.log_path, "rb") as f:
            return [line for line in f.read().decode(errors="replace").splitlines() if "web process" in line]

    def wait_log_lines(self, count):
        deadline = time.monotonic() + 90
        while len(self.log_lines()) < count:
            self.assertLess(time.monotonic(), deadline, f"standard error: {self.log_lines()}")
            time.sleep(0.05)
        return self.log_lines()

    def shot(self, name):
        path = os.path.join(wd.artifacts_dir(), name + ".png")
        wid = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + wd.TITLE + "$"],
                             env=dict(os.environ, DISPLAY=self.display), capture_output=True, text=True,
                             timeout=20).stdout.split()[0]
        subprocess.run(["import", "-window", wid, path], env=dict(os.environ, DISPLAY=self.display),
                       check=True, timeout=30)
        return path

    def test_a_killed_web_process_gives_a_page_that_answers_again(self):
        # The page holds something of its own that a reload forgets.
        self.driver.execute("window.__tbBefore = true;")
        first = self.web_process()
        self.kill(first)
        self.assertEqual(self.wait_log_lines(1), [RELOADED])
        second = self.web_process(not_one_of=(first,))
        # A new page, started afresh, whose bridge and commands answer.
        self.attach()
        self.assertIsNone(self.driver.execute("return window.__tbBefore || null;"))
        self.assertEqual(self.driver.invoke("app_version"), "0.1.38")
        self.driver.wait_for_script("return document.getElementById('app-version').textContent === 'v0.1.38'")
        self.assertEqual(self.web_processes(), [second])
        self.shot("web-process-reloaded")

    def end_twice(self):
        """Kills the web process, then the one of the reload once its page
        has loaded. Answers the second line on standard error. (One killed
        in the first moments of its start ends the application within
        WebKit's process launcher: its "readPIDFromPeer" is a fatal error.)"""
        first = self.web_process()
        self.kill(first)
        self.assertEqual(self.wait_log_lines(1), [RELOADED])
        second = self.web_process(not_one_of=(first,))
        self.attach()
        self.kill(second)
        said = self.wait_log_lines(2)
        self.assertEqual((len(said), said[0]), (2, RELOADED))
        # The application stays up, and starts no third web process.
        self.assertIsNone(self.proc.poll())
        self.assertEqual(self.web_processes(), [])
        return said[1]

    def test_one_that_ends_again_soon_leaves_the_window_saying_so(self):
        self.assertEqual(self.end_twice(), ENDED_AGAIN)
        self.shot("web-process-ended-again")


if __name__ == "__main__":
    unittest.main()
