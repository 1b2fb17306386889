"""The update flow in the real window, against an HTTPS server of the test's
own: a second confirmed update while one installs is not a failure and keeps
the running install's progress; an install that put the new version in place
without a restart ends the progress with what to do; the updater's module put
back after a failed load, and after another build's, works at the next
command; and the build tree's
app-folder/ is never updated."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "window"))
import page_helpers  # noqa: E402
import wd  # noqa: E402
from update_server import MinisignKey, UpdateServer, run  # noqa: E402

NO_ENGINE = {"DOCKER_HOST": "unix:///nonexistent/docker.sock"}
MODULE = "tarnow-belfry-update.so"
MARKER = "tarnow-belfry.app-folder"
PILL = "var e = document.getElementById('app-version'); return e && e.textContent.trim()"
DOWNLOADING = "Đang tải bản cập nhật…"
RUNNING = "Một bản cập nhật đang được cài đặt."

# A bridge for the page copy in the frame: commands go to the real back end
# (through the top page's bridge) unless __rec.fixed answers them; every
# answer is kept in __rec.answers ([command, ok, value]) before the page sees
# it. The native question is held in __rec.asks until the test answers it.
# Every toast is kept in __rec.toasts ([classes, text]).
FORWARDING_BRIDGE = """
      var real = window.__TARNOW__;
      var rec = w.__rec = {calls: [], answers: [], asks: [], toasts: [], fixed: answers};
      new w.MutationObserver(function (records) {
        records.forEach(function (r) { r.addedNodes.forEach(function (t) {
          if (t.classList && t.classList.contains('toast')) rec.toasts.push([t.className.replace(' show', ''), t.textContent]);
        }); });
      }).observe(w.document.getElementById('toasts'), {childList: true});
      w.__TARNOW__ = {
        core: {invoke: function (cmd, args) {
          rec.calls.push(cmd);
          var p = cmd in rec.fixed ? Promise.resolve(rec.fixed[cmd]) : real.core.invoke(cmd, args);
          return p.then(function (v) { rec.answers.push([cmd, true, v]); return v; },
                        function (e) { rec.answers.push([cmd, false, String(e)]); throw e; });
        }},
        event: {listen: function () { return Promise.resolve(function () {}); }},
        dialog: {
          ask: function (message, opts) {
            return new Promise(function (res) { rec.asks.push({message: message, res: res}); });
          },
          open: function () { return Promise.resolve(null); }
        }
      };
"""
FORWARDING_FRAME = page_helpers.frame_script(
    "position:fixed;inset:0;width:100%;height:100%;border:0;background:#fff;z-index:500", FORWARDING_BRIDGE)

PROGRESS = ("var c = document.getElementById('progress-card'), t = document.getElementById('progress-text');"
            " return [!c.hidden, t.textContent];")


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def mapped(pid):
    with open(f"/proc/{pid}/maps") as f:
        return {line.split()[-1] for line in f if len(line.split()) >= 6}


class UpdateFlow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.environ.get("TARNOW_TEST_SETTINGS") != "1":
            raise AssertionError("this build ignores the test-only updater settings: configure it with "
                                 "-DTARNOW_TEST_SETTINGS=ON (scripts/test.sh does)")
        cls.build = os.environ["TARNOW_BUILD_DIR"]
        cls.tmp = tempfile.mkdtemp(prefix="tbtest-update-page-")
        cls.server = UpdateServer(cls.tmp)
        cls.key = MinisignKey(os.path.join(cls.tmp, "key"))
        # Any signed bytes: no test here gets as far as checking them.
        dummy = os.path.join(cls.tmp, "dummy.tar.gz")
        with open(dummy, "wb") as f:
            f.write(b"not reached")
        cls.signature = cls.key.sign_b64(dummy)
        cls.server.offer("0.2.0", "/pkg.tar.gz", cls.signature)
        cls.env = dict(NO_ENGINE, **cls.server.env(cls.key))

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def installed_program(self):
        """This build installed with `cmake --install` into a folder of the test's own."""
        prefix = tempfile.mkdtemp(prefix="prefix-", dir=self.tmp)
        run(["cmake", "--install", self.build, "--prefix", prefix])
        return os.path.join(prefix, "lib", "tarnow-belfry", "tarnow-belfry")

    def start_frame(self, app, fixed=None):
        """A copy of the page in a frame over the window, on the forwarding
        bridge; returns once its own update check has shown the button."""
        app.cmd("POST", "/frame", {"id": None})
        r = app.execute_async(FORWARDING_FRAME, fixed or {})
        self.assertFalse(r["injected"], "the shell injects its bridge into frames too")
        app.cmd("POST", "/frame", {"id": {wd.ELEMENT_KEY: app.find("#tbtest-frame")}})
        # The page's first check comes 5 s after its start.
        app.wait_for_script("var b = document.getElementById('btn-check-update'); return b && !b.hidden;",
                            timeout=120)

    def confirm_update(self, app, count):
        """Clicks the update button and answers its `count`-th question "Đồng ý"."""
        app.click("#btn-check-update")
        app.wait_for_script("return __rec.asks.length >= arguments[0];", count)
        app.execute("__rec.asks[arguments[0] - 1].res(true);", count)

    @staticmethod
    def shot(app, name):
        """The frame's page with its progress card in the view. The driver's
        own picture: the X server's copy of the window lags behind the frame."""
        app.execute_async("var done = arguments[arguments.length - 1];"
                          "document.getElementById('progress-card').scrollIntoView({block: 'center'});"
                          "requestAnimationFrame(function () { requestAnimationFrame(function () { done(true); }); });")
        app.screenshot(name)

    def answers(self, app, cmd):
        return [a[1:] for a in app.execute("return __rec.answers;") if a[0] == cmd]

    def failure_toasts(self, app):
        return [t for t in app.execute("return __rec.toasts;") if "thất bại" in t[1] or "toast-error" in t[0]]

    def test_a_second_confirmed_update_while_one_installs_is_not_a_failure(self):
        self.server.hold("/pkg.tar.gz")
        self.addCleanup(self.server.unhold, "/pkg.tar.gz")
        with wd.App(binary=self.installed_program(), extra_env=self.env) as app:
            self.start_frame(app)
            self.confirm_update(app, 1)
            self.assertTrue(self.server.arrived("/pkg.tar.gz", 120), "the first install did not start its download")
            self.assertEqual(app.execute(PROGRESS), [True, DOWNLOADING])

            # Asked again and sent again while the first downloads.
            self.confirm_update(app, 2)
            app.wait_for_script("return __rec.answers.some(function (a) { return a[0] === 'install_update'; });")
            self.assertEqual(self.answers(app, "install_update"),
                             [[True, {"status": "running", "message": RUNNING}]])
            self.assertEqual(app.execute(PROGRESS), [True, DOWNLOADING], "the running install's progress went")
            self.assertEqual(self.failure_toasts(app), [])
            self.assertIn(["toast toast-info", RUNNING], app.execute("return __rec.toasts;"))
            self.assertFalse(app.execute("return document.getElementById('btn-check-update').hidden;"))
            self.shot(app, "update-second-while-running")

            # The first one's own end still shows as the failure it is.
            self.server.release("/pkg.tar.gz")
            app.wait_for_script("return __rec.answers.filter(function (a) { return a[0] === 'install_update'; })"
                                ".length === 2;", timeout=120)
            failed = self.answers(app, "install_update")[1]
            self.assertFalse(failed[0])
            app.wait_for_script("return !!document.querySelector('#toasts .toast-error');")
            self.assertEqual([t[1] for t in self.failure_toasts(app)], ["Cập nhật thất bại: " + failed[1]])
            self.assertEqual(app.execute(PROGRESS)[0], False)

    def test_an_update_installed_without_a_restart_ends_the_progress_with_its_message(self):
        message = ("Đã cài đặt phiên bản 0.2.0 nhưng không khởi động lại được ứng dụng (could not restart the "
                   "application: No such file or directory (os error 2)). Hãy đóng và mở lại ứng dụng để dùng "
                   "phiên bản mới.")
        installed = {"status": "installed", "version": "0.2.0", "message": message}
        with wd.App(extra_env=self.env) as app:
            self.start_frame(app, fixed={"install_update": installed})
            self.confirm_update(app, 1)
            app.wait_for_script("return __rec.answers.some(function (a) { return a[0] === 'install_update'; });")
            self.assertEqual(app.execute(PROGRESS), [True, message])
            self.assertEqual(self.failure_toasts(app), [])
            self.assertIn(["toast toast-info", message], app.execute("return __rec.toasts;"))
            self.shot(app, "update-installed-not-restarted")

    def test_the_module_put_back_after_a_failed_load_loads_at_the_next_command(self):
        folder = tempfile.mkdtemp(prefix="nomodule-", dir=self.tmp)
        program = os.path.join(folder, "tarnow-belfry")
        built = os.path.join(self.build, "app-folder")
        shutil.copy2(os.path.join(built, "tarnow-belfry"), program)
        with wd.App(binary=program, extra_env=self.env) as app:
            self.assertEqual(app.wait_for_script(PILL), "v0.1.38")
            for command in ("check_for_updates", "install_update"):
                with self.assertRaises(wd.ScriptRejected) as cm:
                    app.invoke(command)
                self.assertIn("the updater's libraries cannot be loaded", str(cm.exception))
            # Another build's module: refused, without being loaded.
            other = os.path.join(self.build, "tests", "update_module", "tbtest_other_build_module.so")
            shutil.copy2(other, os.path.join(folder, MODULE))
            for command in ("check_for_updates", "install_update"):
                with self.assertRaises(wd.ScriptRejected) as cm:
                    app.invoke(command)
                self.assertEqual(str(cm.exception),
                                 os.path.join(folder, MODULE) + " does not belong to this build of the application")

            # The right one written over it, as cp does.
            shutil.copy2(os.path.join(built, MODULE), os.path.join(folder, MODULE))
            self.assertEqual(app.invoke("check_for_updates"), "0.2.0")
            # The updater itself answers now: this folder is no installed one.
            with self.assertRaises(wd.ScriptRejected) as cm:
                app.invoke("install_update")
            self.assertIn("không phải thư mục ứng dụng đã cài đặt", str(cm.exception))
            self.assertIn(os.path.join(folder, MODULE), mapped(app.app_pid()))

    def test_the_build_trees_app_folder_is_not_updated(self):
        folder = os.path.join(self.build, "app-folder")
        self.assertFalse(os.path.exists(os.path.join(folder, MARKER)), "the build tree's app-folder/ has a marker")
        before = {name: sha(os.path.join(folder, name)) for name in ("tarnow-belfry", MODULE)}
        asked = len(self.server.paths())
        # Were it taken for an installed folder, the download would fail (no
        # package is served): nothing here can replace the build's folder.
        with wd.App(binary=os.path.join(folder, "tarnow-belfry"), extra_env=self.env) as app:
            self.assertEqual(app.invoke("check_for_updates"), "0.2.0")
            with self.assertRaises(wd.ScriptRejected) as cm:
                app.invoke("install_update")
            self.assertIn("Ứng dụng đang chạy từ thư mục build (" + folder + ")", str(cm.exception))
        self.assertNotIn("/pkg.tar.gz", self.server.paths()[asked:])
        self.assertEqual({name: sha(os.path.join(folder, name)) for name in before}, before)


if __name__ == "__main__":
    unittest.main()
