"""One application per desktop user, in the real window: a second start while
the first runs brings the first window forward and ends with status 0; a start
after the first ended, closed or killed with SIGKILL, runs normally. The
instance belongs to the application-data folder, so every test with a HOME of
its own has its own."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import page_helpers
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


class AnUntrustedDataFolder(unittest.TestCase):
    """A data folder that others can write is not used: the window still
    opens, without the one-instance lock and socket in that folder, and the
    page shows why it cannot read the state (the machine check fails with the
    folder's message); nothing is written into the folder."""

    def test_a_data_folder_others_can_write_is_refused_with_its_message(self):
        data_home = tempfile.mkdtemp(prefix="tbtest-openfolder-")
        self.addCleanup(shutil.rmtree, data_home, ignore_errors=True)
        folder = os.path.join(data_home, "us.halvorix.tarnow")
        os.mkdir(folder)
        os.chmod(folder, 0o777)
        message = f"Thư mục dữ liệu của ứng dụng {folder} cho phép người khác ghi vào (quyền 777)"
        with wd.App(extra_env=dict(NO_ENGINE, XDG_DATA_HOME=data_home)) as app:
            self.assertEqual(app.wait_for_script(PILL), "v0.1.38")
            shown = app.wait_for_script(
                "var d = document.getElementById('preflight');"
                "return d && d.textContent.indexOf(arguments[0]) >= 0 && d.textContent", message)
            self.assertIn("chmod 700", shown)
            # The details open as the user would open them, for the screenshot.
            app.execute("var d = document.getElementById('preflight');"
                        "if (d.hidden) document.getElementById('btn-toggle-preflight').click();")
            app.wait_for_script("return !document.getElementById('preflight').hidden")
            # Two frames later the window shows what the page laid out.
            app.execute_async("var done = arguments[0];"
                              "requestAnimationFrame(function () { requestAnimationFrame(done); });")
            page_helpers.shot(app, "single_instance_untrusted_folder")
            self.assertEqual(sorted(os.listdir(folder)), [])
            self.assertIn("running without the one-instance check: " + message, app.driver_log())


if __name__ == "__main__":
    unittest.main()
