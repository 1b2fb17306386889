"""The one real update, end to end: install this build with `cmake --install`
(version 0.1.38), build a package of the same source with a higher version,
serve it signed from an HTTPS server of the test's own, let the running
window install it, and see the restarted window show the new version. Before
that, a manifest that names another version than its signed package is
refused, and an install whose restart fails (its program cannot be started)
answers that the new version is installed, leaving the window running from
the removed old folder; the install after it still works. After it, a
manifest that offers a newer version but points at the signed package of the
older one is refused. Last, on a file system without an atomic exchange (a
preloaded library answers EINVAL for it), an install killed between its two
moves leaves no installed folder, and the installed launcher puts the new one
back and starts its window."""

import hashlib
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "window"))
import wd  # noqa: E402
from update_server import MANIFEST_PATH, MinisignKey, UpdateServer, run  # noqa: E402

NEW_VERSION = "0.2.0"
UNSTARTABLE_VERSION = "0.1.99"
STAMP = b"\ntarnow-belfry program version: "

# Loaded into the application: renameat2's exchange answers EINVAL, as on NFS
# or CIFS, and the process is killed (SIGKILL) when it renames something to
# $TBTEST_KILL_AT, the second of the two moves that take the exchange's place.
PRELOAD_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, unsigned int flags) {
  if (flags & 2 /* RENAME_EXCHANGE */) { errno = EINVAL; return -1; }
  int (*real)(int, const char *, int, const char *, unsigned int) = dlsym(RTLD_NEXT, "renameat2");
  return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

int rename(const char *oldpath, const char *newpath) {
  const char *at = getenv("TBTEST_KILL_AT");
  if (at && strcmp(newpath, at) == 0) raise(SIGKILL);
  int (*real)(const char *, const char *) = dlsym(RTLD_NEXT, "rename");
  return real(oldpath, newpath);
}
"""


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def wait_for(app, script, timeout=60):
    """Polls `script` in the attached window until it answers a truthy value,
    also while the application restarts under the driver."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = app.execute(script)
            if last:
                return last
        except (OSError, wd.WebDriverError) as e:
            last = e
        time.sleep(0.2)
    raise TimeoutError(f"{script!r}: {last!r}")


def unstartable_copy(package, dest):
    """The package as version UNSTARTABLE_VERSION, its program replaced by one
    that execv refuses (its interpreter does not exist) and that carries that
    version: it installs, and the restart into it fails."""
    with tarfile.open(package) as src, tarfile.open(dest, "w:gz") as out:
        for m in src.getmembers():
            data = None
            if m.name.endswith("/tarnow-belfry") and m.name.count("/") == 1:
                data = b"#!/nonexistent/interpreter\n" + STAMP + UNSTARTABLE_VERSION.encode() + b"\n"
            elif m.name.endswith("/tarnow-belfry.app-folder") and m.name.count("/") == 1:
                data = src.extractfile(m).read().replace(f"version: {NEW_VERSION}\n".encode(),
                                                         f"version: {UNSTARTABLE_VERSION}\n".encode())
            if data is not None:
                m.size = len(data)
                out.addfile(m, io.BytesIO(data))
            else:
                out.addfile(m, src.extractfile(m) if m.isfile() else None)


class RealUpdate(unittest.TestCase):
    def setUp(self):
        if os.environ.get("TARNOW_TEST_SETTINGS") != "1":
            self.fail("this build ignores the test-only updater settings: configure it with "
                      "-DTARNOW_TEST_SETTINGS=ON (scripts/test.sh does)")
        self.build = os.environ["TARNOW_BUILD_DIR"]
        self.source = os.environ["TARNOW_SOURCE_DIR"]
        self.tmp = tempfile.mkdtemp(prefix="tbtest-update-")
        self.cleanups = []

    def tearDown(self):
        for fn in reversed(self.cleanups):
            try:
                fn()
            except Exception:  # noqa: BLE001 - cleanup goes on
                pass
        shutil.rmtree(self.tmp, ignore_errors=True)

    @staticmethod
    def orphaned_web_processes(home, app_pid):
        """WebKit helper processes of this test's application (by its HOME)
        whose parent is no longer the application."""
        out = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            pid = int(name)
            exe = wd.proc_exe(pid).split("/")[-1]
            if not exe.startswith("WebKit") or exe == "WebKitWebDriver":
                continue
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if f"HOME={home}".encode() not in f.read().split(b"\0"):
                        continue
                with open(f"/proc/{pid}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            if ppid != app_pid:
                out.append(pid)
        return out

    @staticmethod
    def screenshot(display, name):
        """The whole screen of the test's display, as the user would see it."""
        path = os.path.join(wd.artifacts_dir(), name + ".png")
        time.sleep(1)  # the page's entrance transition
        run(["import", "-display", display, "-window", "root", path])
        return path

    def attach(self, inspector, env):
        """A driver attached to the application's window at `inspector`."""
        driver = wd.Attached(inspector, env)
        driver.start()
        self.cleanups.append(driver.close)
        return driver

    def start(self, prefix, env, inspector, out):
        """The installed application started through its launcher, and a
        driver attached to its window."""
        app = subprocess.Popen([os.path.join(prefix, "bin", "tarnow-belfry"), "--automation"], env=env,
                               stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        self.cleanups.append(lambda: os.killpg(app.pid, 9))
        # The driver without the preloaded library of a crash test.
        driver_env = {k: v for k, v in env.items() if k not in ("LD_PRELOAD", "TBTEST_KILL_AT")}
        return app, self.attach(inspector, driver_env)

    def new_package(self):
        """Builds the package of this source at NEW_VERSION in a build folder of
        its own (kept between runs, so a rerun only rebuilds what changed)."""
        build2 = os.path.join(self.build, "update-test-build")
        gen = os.environ.get("TARNOW_GENERATOR") or "Ninja"
        run(["cmake", "-S", self.source, "-B", build2, "-G", gen,
             f"-DCMAKE_BUILD_TYPE={os.environ.get('TARNOW_BUILD_TYPE') or 'RelWithDebInfo'}",
             f"-DTARNOW_VERSION={NEW_VERSION}", "-DTARNOW_BUILD_TESTS=OFF", "-DTARNOW_TEST_SETTINGS=ON"])
        run(["cmake", "--build", build2, "--target", "package", "-j4"])
        return os.path.join(build2, "packages", f"tarnow-belfry-{NEW_VERSION}-linux-x86_64.tar.gz")

    def this_builds_package(self):
        """The package of this build (0.1.38), made by its own CPack
        configuration into a folder of the test's: nothing is built."""
        out = os.path.join(self.tmp, "old-package")
        run(["cpack", "--config", os.path.join(self.build, "CPackConfig.cmake"), "-B", out])
        return os.path.join(out, "tarnow-belfry-0.1.38-linux-x86_64.tar.gz")

    def test_installed_application_updates_itself_and_restarts(self):
        prefix = os.path.join(self.tmp, "prefix")
        run(["cmake", "--install", self.build, "--prefix", prefix])
        app_dir = os.path.join(prefix, "lib", "tarnow-belfry")
        # The installed layout.
        for rel in ("lib/tarnow-belfry/tarnow-belfry", "lib/tarnow-belfry/bin/open",
                    "lib/tarnow-belfry/resources/Dockerfile", "lib/tarnow-belfry/tarnow-belfry.app-folder",
                    "bin/tarnow-belfry", "share/applications/us.halvorix.tarnow.desktop",
                    "share/icons/hicolor/32x32/apps/us.halvorix.tarnow.png",
                    "share/icons/hicolor/128x128/apps/us.halvorix.tarnow.png",
                    "share/icons/hicolor/256x256/apps/us.halvorix.tarnow.png"):
            self.assertTrue(os.path.exists(os.path.join(prefix, rel)), rel)
        with open(os.path.join(prefix, "share/applications/us.halvorix.tarnow.desktop")) as f:
            entry = f.read()
        self.assertIn(f'Exec="{prefix}/bin/tarnow-belfry"', entry)
        self.assertIn("Icon=us.halvorix.tarnow", entry)

        with open(os.path.join(app_dir, "tarnow-belfry.app-folder")) as f:
            self.assertIn("\nversion: 0.1.38\n", f.read())

        package = self.new_package()
        with tarfile.open(package) as t:
            tops = {m.name.split("/")[0] for m in t.getmembers()}
            names = {m.name for m in t.getmembers()}
            top = f"tarnow-belfry-{NEW_VERSION}-linux-x86_64"
            marker = t.extractfile(top + "/tarnow-belfry.app-folder").read().decode()
        self.assertEqual(tops, {top})
        for rel in ("tarnow-belfry", "tarnow-belfry-update.so", "bin/open", "resources/Dockerfile"):
            self.assertIn(f"{top}/{rel}", names)
        self.assertIn(f"\nversion: {NEW_VERSION}\n", marker)
        old_package = self.this_builds_package()

        key = MinisignKey(os.path.join(self.tmp, "key"))
        unstartable = os.path.join(self.tmp, "unstartable.tar.gz")
        unstartable_copy(package, unstartable)
        signatures = {path: key.sign_b64(path) for path in (package, unstartable, old_package)}

        server = UpdateServer(self.tmp)
        self.cleanups.append(server.close)

        def offer(path, route, version="v" + NEW_VERSION):
            with open(path, "rb") as f:
                server.routes[route] = f.read()
            server.offer(version, route, signatures[path])

        home = os.path.join(self.tmp, "home")
        data = os.path.join(self.tmp, "data")
        os.makedirs(os.path.join(home, ".ssh"))
        os.makedirs(os.path.join(data, "us.halvorix.tarnow"))
        ssh_config = os.path.join(home, ".ssh", "config")
        state = os.path.join(data, "us.halvorix.tarnow", "state.json")
        with open(ssh_config, "w") as f:
            f.write("Host keep-me\n  HostName 127.0.0.1\n  Port 2222\n")
        with open(state, "w") as f:
            f.write('{\n  "vms": [],\n  "service_api_key": null,\n  "runtime_check_skipped": true\n}')
        before = {p: (sha(p), os.stat(p).st_mtime_ns) for p in (ssh_config, state)}

        xvfb, display = wd.start_xvfb()
        self.cleanups.append(xvfb.kill)
        inspector = wd.free_port()
        env = dict(os.environ, DISPLAY=display, HOME=home, XDG_DATA_HOME=data,
                   XDG_CONFIG_HOME=os.path.join(self.tmp, "config"), XDG_CACHE_HOME=os.path.join(self.tmp, "cache"),
                   NO_AT_BRIDGE="1", GTK_A11Y="none", WEBKIT_DISABLE_DMABUF_RENDERER="1",
                   DOCKER_HOST="unix:///nonexistent/docker.sock",
                   WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector}",
                   **server.env(key))
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("TARNOW_RESOURCE_DIR", None)
        log = open(os.path.join(self.tmp, "app.log"), "wb")
        self.cleanups.append(log.close)
        app, driver = self.start(prefix, env, inspector, log)
        pill = ("var e = document.getElementById('app-version'), s = document.getElementById('app-screen');"
                " return s && s.classList.contains('active') && e && e.textContent.trim()")
        self.assertEqual(wait_for(driver, pill), "v0.1.38")
        self.screenshot(display, "update-before")
        old_program = os.stat(os.path.join(app_dir, "tarnow-belfry")).st_ino

        # The manifest names another version than its signed package holds.
        offer(package, "/pkg.tar.gz", version="0.3.0")
        self.assertEqual(driver.call("window.__TARNOW__.core.invoke('check_for_updates')"), "0.3.0")
        with self.assertRaises(wd.ScriptRejected) as refused:
            driver.call("window.__TARNOW__.core.invoke('install_update')")
        self.assertEqual(str(refused.exception), "Gói cập nhật là phiên bản 0.2.0, không phải phiên bản 0.3.0 "
                                                 "mà máy chủ đưa ra; không cài đặt gì.")
        self.assertEqual(os.stat(os.path.join(app_dir, "tarnow-belfry")).st_ino, old_program)
        self.assertEqual(sorted(os.listdir(os.path.join(prefix, "lib"))), ["tarnow-belfry"])

        # An install whose restart fails: the window goes on running the old
        # program, whose folder is gone, and hears that the new version is in
        # place and wants a start.
        offer(unstartable, "/unstartable.tar.gz", version=UNSTARTABLE_VERSION)
        self.assertEqual(driver.call("window.__TARNOW__.core.invoke('check_for_updates')"), UNSTARTABLE_VERSION)
        answer = driver.call("window.__TARNOW__.core.invoke('install_update')")
        self.assertEqual(answer["status"], "installed")
        self.assertEqual(answer["version"], UNSTARTABLE_VERSION)
        self.assertIn(f"Đã cài đặt phiên bản {UNSTARTABLE_VERSION} nhưng không khởi động lại được ứng dụng (could "
                      "not restart the application: ", answer["message"])
        self.assertIn("Hãy đóng và mở lại ứng dụng để dùng phiên bản mới.", answer["message"])
        self.assertIsNone(app.poll())
        self.assertEqual(os.stat(f"/proc/{app.pid}/exe").st_ino, old_program)
        self.assertTrue(os.readlink(f"/proc/{app.pid}/exe").endswith(" (deleted)"))
        with open(os.path.join(app_dir, "tarnow-belfry"), "rb") as f:
            self.assertTrue(f.read().startswith(b"#!/nonexistent/interpreter\n"))
        # The version in place is not offered again.
        self.assertIsNone(driver.call("window.__TARNOW__.core.invoke('check_for_updates')"))

        # The next install still finds the installed folder, and restarts.
        offer(package, "/pkg.tar.gz")
        # install_update never answers: the process is replaced.
        driver.execute("window.__TARNOW__.core.invoke('install_update').catch(function (e) {"
                       " window.__updateError = String(e); }); return true;")
        deadline = time.monotonic() + 60
        while True:
            try:
                running = os.stat(f"/proc/{app.pid}/exe").st_ino
                installed = os.stat(os.path.join(app_dir, "tarnow-belfry")).st_ino
                if running == installed != old_program:
                    break
            except OSError:
                pass
            err = None
            try:
                err = driver.execute("return window.__updateError || null")
            except (OSError, wd.WebDriverError):
                pass
            self.assertIsNone(err, f"install_update failed: {err}")
            self.assertIsNone(app.poll(), "the application ended instead of restarting")
            self.assertLess(time.monotonic(), deadline, "no restart into the new version")
            time.sleep(0.2)
        driver.close()

        # The same process, now running the new program from the same path.
        driver = self.attach(inspector, env)
        self.assertEqual(wait_for(driver, pill), "v" + NEW_VERSION)
        shot = self.screenshot(display, "update-after")
        self.assertGreater(os.path.getsize(shot), 1000)
        self.assertEqual(driver.call("window.__TARNOW__.core.invoke('app_version')"), NEW_VERSION)
        self.assertEqual(driver.call("window.__TARNOW__.core.invoke('check_for_updates')"), None)

        # Now a manifest offers a newer version, with the genuine signed
        # package of the older one: refused, and the new version stays.
        new_program = os.stat(os.path.join(app_dir, "tarnow-belfry")).st_ino
        offer(old_package, "/old.tar.gz", version="0.3.0")
        self.assertEqual(driver.call("window.__TARNOW__.core.invoke('check_for_updates')"), "0.3.0")
        with self.assertRaises(wd.ScriptRejected) as refused:
            driver.call("window.__TARNOW__.core.invoke('install_update')")
        self.assertEqual(str(refused.exception), "Gói cập nhật là phiên bản 0.1.38, không phải phiên bản 0.3.0 "
                                                 "mà máy chủ đưa ra; không cài đặt gì.")
        self.assertEqual(driver.call("window.__TARNOW__.core.invoke('app_version')"), NEW_VERSION)
        self.assertEqual(os.stat(os.path.join(app_dir, "tarnow-belfry")).st_ino, new_program)
        # The old process's web processes ended with it.
        deadline = time.monotonic() + 15
        while self.orphaned_web_processes(home, app.pid) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.orphaned_web_processes(home, app.pid), [])
        self.assertEqual(sorted(os.listdir(os.path.join(prefix, "lib"))), ["tarnow-belfry"])
        self.assertTrue(os.path.isfile(os.path.join(app_dir, "tarnow-belfry.app-folder")))
        self.assertEqual({p: (sha(p), os.stat(p).st_mtime_ns) for p in before}, before)
        paths = server.paths()
        self.assertIn("/unstartable.tar.gz", paths)
        self.assertIn("/pkg.tar.gz", paths)
        self.assertIn("/old.tar.gz", paths)
        self.assertTrue(all(ua.startswith("tarnow-belfry-updater/") for _, _, ua in server.seen))
        driver.close()
        os.killpg(app.pid, 9)
        app.wait()

        # No atomic exchange, and the install killed between its two moves:
        # the installed folder is gone, both copies in the staging folder.
        run(["cmake", "--install", self.build, "--prefix", prefix])
        with open(os.path.join(app_dir, "tarnow-belfry.app-folder")) as f:
            self.assertIn("\nversion: 0.1.38\n", f.read())
        preload = os.path.join(self.tmp, "no-exchange.so")
        with open(preload + ".c", "w") as f:
            f.write(PRELOAD_SOURCE)
        run(["cc", "-shared", "-fPIC", "-o", preload, preload + ".c", "-ldl"])
        crash_env = dict(env, LD_PRELOAD=preload, TBTEST_KILL_AT=os.path.realpath(app_dir))
        app, driver = self.start(prefix, crash_env, inspector, log)
        self.assertEqual(wait_for(driver, pill), "v0.1.38")
        offer(package, "/pkg.tar.gz")
        driver.execute("window.__TARNOW__.core.invoke('install_update'); return true;")
        self.assertEqual(app.wait(timeout=120), -9)
        driver.close()
        lib = os.path.join(prefix, "lib")
        self.assertFalse(os.path.exists(app_dir))
        staging = [n for n in os.listdir(lib) if n.startswith(".tarnow-belfry.update-")]
        self.assertEqual(len(staging), 1, os.listdir(lib))
        self.assertEqual(sorted(os.listdir(os.path.join(lib, staging[0]))), ["new", "old", "owner", "ready"])

        # The installed launcher puts the new version back and starts it.
        launch_log = os.path.join(self.tmp, "launch.log")
        with open(launch_log, "wb") as out:
            app, driver = self.start(prefix, env, inspector, out)
        self.assertEqual(wait_for(driver, pill), "v" + NEW_VERSION)
        self.screenshot(display, "update-after-crash-between-moves")
        self.assertEqual(driver.call("window.__TARNOW__.core.invoke('app_version')"), NEW_VERSION)
        with open(launch_log) as f:
            said = f.read()
        self.assertIn("[launcher] an update was cut short with no application folder in place: put back version "
                      f"{NEW_VERSION} from {os.path.join(lib, staging[0], 'new')}\n", said)
        with open(os.path.join(app_dir, "tarnow-belfry.app-folder")) as f:
            self.assertIn(f"\nversion: {NEW_VERSION}\n", f.read())
        self.assertEqual(sorted(os.listdir(lib)), [staging[0], "tarnow-belfry"])


if __name__ == "__main__":
    unittest.main()
