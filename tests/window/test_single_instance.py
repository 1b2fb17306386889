"""One application per desktop user, in the real window: a second start while
the first runs brings the first window forward and ends with status 0; a start
after the first ended, closed or killed with SIGKILL, runs normally. The
instance belongs to the application-data folder, so every test with a HOME of
its own has its own."""

import os
import signal
import subprocess
import time
import unittest

import wd
from test_shutdown import ask_window_to_close

NO_ENGINE = {"DOCKER_HOST": "unix:///nonexistent/docker.sock"}
PILL = "var e = document.getElementById('app-version'); return e && e.textContent.trim()"
SOCKET = os.path.join("us.halvorix.tarnow", "instance.sock")


def start_again(app, home=None, data_home=None):
    """One more start of the program, as from the desktop, by the user whose
    HOME and data folder `app` has (or those given), on its display."""
    env = dict(os.environ, DISPLAY=app.display, HOME=home or app.home, XDG_DATA_HOME=data_home or app.data_home,
               NO_AT_BRIDGE="1", GTK_A11Y="none", **NO_ENGINE)
    env.pop("WAYLAND_DISPLAY", None)
    return subprocess.run([app.binary], env=env, capture_output=True, text=True, timeout=120)


def ended(pid):
    """True once `pid` has exited (a zombie waiting for its parent counts)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def wait_until(condition, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.05)


class SecondStart(unittest.TestCase):
    def test_a_second_start_presents_the_first_window_and_ends(self):
        with wd.App(extra_env=NO_ENGINE) as app:
            self.assertEqual(app.wait_for_script(PILL), "v0.1.38")
            window = app.window_id()
            # Another client takes the focus, as the user's other windows would.
            other = subprocess.Popen(["xmessage", "another window"], env=dict(os.environ, DISPLAY=app.display),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(other.kill)
            xid = app.wait_window("xmessage", timeout=120)
            app.x("xdotool", "windowfocus", "--sync", str(xid))
            app.wait_for_script("return !document.hasFocus()")

            second = start_again(app)
            self.assertEqual(second.returncode, 0, second.stderr)
            self.assertEqual(second.stderr, "")
            # The first window has the focus again (once the first
            # application has handled the request), and its page sees it.
            wait_until(lambda: int(app.x("xdotool", "getwindowfocus", "-f")) == window,
                       "the first window did not get the focus back")
            app.wait_for_script("return document.hasFocus()")
            # Still one window and one application of this user.
            visible = app.x("xdotool", "search", "--onlyvisible", "--name", f"^{wd.TITLE}$").split()
            self.assertEqual(visible, [str(window)])
            mine = [p for p in os.listdir("/proc") if p.isdigit() and wd.proc_exe(int(p)) == app.binary
                    and self.home_of(int(p)) == app.home]
            self.assertEqual(mine, [str(app.app_pid())])
            self.assertEqual(app.execute(PILL), "v0.1.38")

    @staticmethod
    def home_of(pid):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                for item in f.read().split(b"\0"):
                    if item.startswith(b"HOME="):
                        return item[5:].decode()
        except OSError:
            pass
        return None


class StartAfterTheFirstEnded(unittest.TestCase):
    def test_a_start_after_the_first_ended_runs_normally(self):
        def close_window(app):
            ask_window_to_close(app.display, app.window_id())

        def kill(app):
            os.kill(app.app_pid(), signal.SIGKILL)

        for how, end in (("closed", close_window), ("killed", kill)):
            with self.subTest(how=how), wd.App(extra_env=NO_ENGINE) as first:
                self.assertEqual(first.wait_for_script(PILL), "v0.1.38")
                pid = first.app_pid()
                end(first)
                wait_until(lambda: ended(pid), "the first application did not end")
                socket_left = os.path.exists(os.path.join(first.data_home, SOCKET))
                # A closed window takes its socket with it; a killed process leaves it.
                self.assertEqual(socket_left, how == "killed")

                # The next start, with the same HOME and data folder, is a window of its own...
                with wd.App(extra_env=dict(NO_ENGINE, HOME=first.home, XDG_DATA_HOME=first.data_home)) as nxt:
                    self.assertEqual(nxt.wait_for_script(PILL), "v0.1.38")
                    self.assertNotEqual(nxt.app_pid(), pid)
                    # ...and the one a further start hands over to.
                    again = start_again(nxt, first.home, first.data_home)
                    self.assertEqual(again.returncode, 0, again.stderr)
                    self.assertEqual(nxt.execute(PILL), "v0.1.38")


if __name__ == "__main__":
    unittest.main()
