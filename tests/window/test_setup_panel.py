"""The setup panel's own rules in the real window, against a recording bridge:
the summary and check rows for each machine-check answer, the size texts, the
name rule, the suggested name, the create button's collision check and its
guard against a second creation, the success card and "installer-progress".

The shell injects its bridge into the top frame only, so a copy of the page in
an iframe starts without one; each test gives that copy a bridge that records
every command and answers from a table the test sets. The WebDriver session
switches into the frame, so the scripts below run in the page copy itself.
The back end of the top page sees an engine socket that does not exist.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wd  # noqa: E402
import page_helpers as ph  # noqa: E402

ENV = {"DOCKER_HOST": "unix:///nonexistent/tbtest-setup-panel.sock",
       "WEBKIT_DISABLE_DMABUF_RENDERER": "1"}

READY = {"docker": "Docker 27.3.1", "docker_installed": True, "runtime": "docker",
         "ssh_keygen": True, "runtime_skipped": False}

# Loads index.html into an iframe and gives it a recording bridge before its
# start sequence finds one. Answers: command -> {value} | {reject} | {hold}; a
# held call waits in __held until the test answers it (release).
# The tests here compare whole lists of the commands sent, so the copy's own
# timers are off: its update check 5 s after start and its sync every 30 s
# would land in a test's record whenever a slow machine stretches it (their
# rules are test_vm_list's). The sync at start still goes out.
FRAME = ph.frame_script(
    'position:fixed;left:0;top:0;width:100%;height:100%;border:0;background:#fff;z-index:50',
    """
      w.startUpdatePolling = function () {};
      w.startSyncPolling = function () { w.syncNow(); };
      w.__calls = [];
      w.__held = [];
      // Every toast shown, kept: a toast stands 4.5 s, less than a step may
      // take on a busy machine.
      w.__toastsSeen = [];
      new w.MutationObserver(function (records) {
        records.forEach(function (r) { r.addedNodes.forEach(function (t) {
          if (t.classList && t.classList.contains('toast'))
            w.__toastsSeen.push([t.className.replace('toast ', '').replace(' show', ''), t.textContent]);
        }); });
      }).observe(w.document.getElementById('toasts'), {childList: true});
      w.__answers = answers;
      w.__TARNOW__ = {core: {invoke: function (cmd, args) {
        w.__calls.push([cmd, args === undefined ? null : JSON.parse(JSON.stringify(args))]);
        var a = w.__answers[cmd];
        if (typeof a === 'function') return a(args);
        if (!a) return Promise.resolve(null);
        return new w.Promise(function (ok, ko) {
          if (a.hold) w.__held.push({cmd: cmd, ok: ok, ko: ko});
          else if (a.reject !== undefined) ko(a.reject);
          else ok(a.value === undefined ? null : a.value);
        });
      }}};
""")

# The rendered machine check, read in the frame.
CHECK_STATE = """
    var q = function (s) { return document.querySelector(s); };
    var icon = q('#preflight-status .status-icon');
    return {
      summary: [icon.className.replace('status-icon', '').trim(),
                icon.querySelector('use') ? icon.querySelector('use').getAttribute('href') : icon.textContent,
                q('#preflight-status .status-text').textContent],
      rows: Array.from(document.querySelectorAll('#preflight > .check-item')).map(function (r) {
        var kind = ['ok', 'warn', 'fail'].filter(function (k) { return r.classList.contains(k); }).join();
        var text = r.querySelector('.check-row-text, .check-text');
        var action = r.querySelector('.btn-mini');
        return [kind, r.querySelector('use').getAttribute('href'), text.textContent,
                action ? [action.tagName.toLowerCase(), action.className, action.textContent,
                          action.getAttribute('href'), action.getAttribute('target')] : null];
      }),
      rowsWithActionLine: document.querySelectorAll('#preflight > .check-item > .check-row').length,
      toggleShown: !q('#btn-toggle-preflight').hidden,
      detailsOpen: !q('#preflight').hidden,
      expanded: q('#btn-toggle-preflight').getAttribute('aria-expanded'),
      skipShown: !q('#preflight-skip').hidden,
      skipEnabled: !q('#btn-skip-runtime').disabled,
      createEnabled: !q('#btn-quick-create').disabled,
      images: document.querySelectorAll('#tab-setup img').length,
    };
"""


def report(**changes):
    r = dict(READY)
    r.update(changes)
    return r


class SetupPanelTest(ph.OneAppPerClass):
    ENV = ENV

    # -- helpers -------------------------------------------------------------

    def open_frame(self, wait_check=True, **answers):
        """A fresh page copy whose bridge answers from `answers` (defaults:
        a ready machine, no sandboxes, the base as the free name)."""
        base = {"app_version": {"value": "0.0.1"}, "preflight": {"value": READY},
                "sandbox_sizes": {"value": {"image_size": None, "containers": {}}},
                "list_vms": {"value": []}, "sync_now": {"value": {"updated": 0, "changes": []}}}
        base.update(answers)
        self.app.cmd("POST", "/frame", {"id": None})
        r = self.app.execute_async(FRAME, base)
        if r["injected"]:
            self.fail("the shell injects its bridge into frames too: no recording bridge possible")
        frame = self.app.find("#tbtest-frame")
        self.app.wait_for_script("var f = document.getElementById('tbtest-frame');"
                                 "return f.contentWindow.__calls && f.contentWindow.__TARNOW__ &&"
                                 " f.contentDocument.readyState === 'complete';", timeout=60)
        self.app.cmd("POST", "/frame", {"id": {wd.ELEMENT_KEY: frame}})
        self.addCleanup(self.app.cmd, "POST", "/frame", {"id": None})
        # The start sequence ends with the forced name suggestion.
        self.app.wait_for_script("return __calls.some(function (c) { return c[0] === 'suggest_vm_name'; }) &&"
                                 " (!arguments[0] || !document.querySelector('#preflight-status .checking'));",
                                 wait_check, timeout=60)
        self.boot_calls = self.app.execute("return __calls.splice(0);")

    def answer(self, cmd, value=None, reject=None):
        a = {}
        if reject is not None:
            a["reject"] = reject
        else:
            a["value"] = value
        self.app.execute("__answers[arguments[0]] = arguments[1];", cmd, a)

    def hold(self, cmd):
        """Calls of cmd from now on wait until the test answers them."""
        self.app.execute("__answers[arguments[0]] = {hold: true};", cmd)

    def release(self, cmd, value=None, reject=None):
        """Answers the oldest held call of cmd (waiting for it to be made)."""
        self.app.wait_for_script("var cmd = arguments[0];"
                                 "return __held.some(function (h) { return h.cmd === cmd; });", cmd)
        self.app.execute("""
            var cmd = arguments[0], rejected = arguments[1], v = arguments[2];
            var h = __held.filter(function (x) { return x.cmd === cmd; })[0];
            __held.splice(__held.indexOf(h), 1);
            if (rejected) h.ko(v); else h.ok(v);
        """, cmd, reject is not None, reject if reject is not None else value)

    def run_async(self, expression):
        return self.app.call(expression)

    def calls(self, cmd=None):
        calls = self.app.execute("return __calls;")
        return [c for c in calls if cmd is None or c[0] == cmd]

    def toasts(self):
        """Every toast shown since the page copy started or create() last cleared them."""
        return self.app.execute("return __toastsSeen;")

    def shot(self, name):
        return ph.shot(self.app, name)

    # -- machine check -------------------------------------------------------

    def test_checking_until_the_first_answer(self):
        self.open_frame(wait_check=False, preflight={"hold": True})
        s = self.app.execute("""
            var q = function (s) { return document.querySelector(s); };
            var icon = q('#preflight-status .status-icon');
            return [icon.className, icon.textContent, q('#preflight-status .status-text').textContent,
                    getComputedStyle(icon).animationName, q('#btn-toggle-preflight').hidden,
                    q('#preflight').hidden, q('#preflight-skip').hidden, q('#btn-quick-create').disabled,
                    q('#success-card').hidden, q('#f-vm-name').value];
        """)
        self.assertEqual(s, ["status-icon checking", "⋯", "Đang kiểm tra hệ thống…", "checking-pulse", True, True,
                             True, False, True, "tarnow-belfry"])
        self.shot("setup-panel-checking")
        self.release("preflight", READY)
        self.app.wait_for_script("return !document.getElementById('btn-toggle-preflight').hidden;")
        self.assertEqual(self.app.execute(CHECK_STATE)["summary"][2], "Mọi thứ đã sẵn sàng")

    def test_summary_and_rows_for_each_answer(self):
        dl_docker = "https://www.docker.com/products/docker-desktop/"
        dl_podman = "https://podman.io/docs/installation"
        ok_ssh = ["ok", "#i-check", "ssh-keygen sẵn sàng", None]
        no_ssh = ["fail", "#i-x", "Chưa có ssh-keygen", None]
        start_btn = ["button", "btn-mini btn-start-docker", "Mở Docker Desktop", None, None]
        undo_btn = ["button", "btn-mini btn-undo-skip-runtime", "Hoàn tác", None, None]
        green = ["ok", "#i-check", "Mọi thứ đã sẵn sàng"]
        amber = ["warn", "#i-warn", "Docker Desktop chưa chạy. Hãy mở để tiếp tục."]
        red = ["fail", "#i-x", "Cần cài thêm phần mềm trước khi tiếp tục"]
        cases = [
            # name, report, summary, engine row, ssh row, skip line shown, create enabled, details open
            ("ready", READY, green, ["ok", "#i-check", "Docker 27.3.1", None], ok_ssh, False, True, False),
            ("podman answering", report(docker="Podman 5.2.0", runtime="podman"), green,
             ["ok", "#i-check", "Podman 5.2.0", None], ok_ssh, False, True, False),
            ("docker installed, down", report(docker=None), amber,
             ["warn", "#i-warn", "Docker Desktop đã cài nhưng chưa chạy", start_btn], ok_ssh, True, False, True),
            ("empty version is down", report(docker=""), amber,
             ["warn", "#i-warn", "Docker Desktop đã cài nhưng chưa chạy", start_btn], ok_ssh, True, False, True),
            ("podman installed, down", report(docker=None, runtime="podman"),
             ["warn", "#i-warn", "Podman chưa chạy. Hãy mở để tiếp tục."],
             ["warn", "#i-warn", "Podman đã cài nhưng chưa chạy",
              ["button", "btn-mini btn-start-docker", "Mở Podman", None, None]], ok_ssh, True, False, True),
            ("podman missing", report(docker=None, docker_installed=False, runtime="podman"), red,
             ["fail", "#i-x", "Chưa có Podman", ["a", "btn-mini", "Tải Podman", dl_podman, "_blank"]],
             ok_ssh, True, False, True),
            ("docker missing", report(docker=None, docker_installed=False), red,
             ["fail", "#i-x", "Chưa có Docker Desktop",
              ["a", "btn-mini", "Tải Docker Desktop", dl_docker, "_blank"]], ok_ssh, True, False, True),
            ("skipped, engine down", report(docker=None, runtime_skipped=True), green,
             ["warn", "#i-check", "Đã bỏ qua kiểm tra Docker Desktop", undo_btn], ok_ssh, False, True, False),
            ("skipped, down, no ssh-keygen", report(docker=None, runtime_skipped=True, ssh_keygen=False), amber,
             ["warn", "#i-check", "Đã bỏ qua kiểm tra Docker Desktop", undo_btn], no_ssh, False, False, True),
            ("engine up, no ssh-keygen", report(ssh_keygen=False), red,
             ["ok", "#i-check", "Docker 27.3.1", None], no_ssh, False, False, True),
            ("version text is text", report(docker="<img src=x onerror=window.__pwned=1>"), green,
             ["ok", "#i-check", "<img src=x onerror=window.__pwned=1>", None], ok_ssh, False, True, False),
        ]
        for name, r, summary, engine_row, ssh_row, skip, create, details in cases:
            with self.subTest(case=name):
                self.open_frame(preflight={"value": r})
                s = self.app.execute(CHECK_STATE)
                self.assertEqual(s["summary"], summary)
                self.assertEqual(s["rows"], [engine_row, ssh_row])
                self.assertEqual(s["rowsWithActionLine"], sum(1 for row in (engine_row, ssh_row) if row[3]))
                self.assertTrue(s["toggleShown"])
                self.assertEqual(s["skipShown"], skip)
                self.assertTrue(s["skipEnabled"])
                self.assertEqual(s["createEnabled"], create)
                self.assertEqual(s["detailsOpen"], details)
                self.assertEqual(s["expanded"], "true" if details else "false")
                self.assertEqual(s["images"], 0)
                self.assertIsNone(self.app.execute("return window.__pwned || null;"))
                # The check goes on to the sizes.
                self.assertIn(["sandbox_sizes", None], self.boot_calls)
                if name == "docker installed, down":
                    self.app.execute("document.getElementById('preflight').scrollIntoView()")
                    self.shot("setup-panel-engine-down")

    def test_details_toggle_and_a_check_that_turns_ready(self):
        self.open_frame(preflight={"value": report(docker=None)})
        s = self.app.execute(CHECK_STATE)
        self.assertEqual((s["detailsOpen"], s["expanded"]), (True, "true"))
        chevron = self.app.execute("return getComputedStyle(document.querySelector('.preflight-chevron')).transform;")
        self.assertNotEqual(chevron, "none")
        self.app.click("#btn-toggle-preflight")
        s = self.app.execute(CHECK_STATE)
        self.assertEqual((s["detailsOpen"], s["expanded"]), (False, "false"))
        self.app.click("#btn-toggle-preflight")
        # Ready now: the open details stay open.
        self.answer("preflight", READY)
        self.run_async("runPreflight()")
        s = self.app.execute(CHECK_STATE)
        self.assertEqual((s["summary"][2], s["detailsOpen"], s["expanded"]), ("Mọi thứ đã sẵn sàng", True, "true"))
        self.app.click("#btn-toggle-preflight")
        self.run_async("runPreflight()")
        s = self.app.execute(CHECK_STATE)
        self.assertEqual((s["detailsOpen"], s["expanded"]), (False, "false"))
        self.assertEqual(self.app.execute("return document.getElementById('btn-toggle-preflight').title;"),
                         "Xem chi tiết kỹ thuật")

    def test_a_failed_check(self):
        self.open_frame(preflight={"value": report(docker=None)})
        self.app.click("#btn-toggle-preflight")  # details closed by the user
        before = self.app.execute(CHECK_STATE)
        self.assertFalse(before["createEnabled"])
        for error in ["<b>hỏng</b> rồi", "preflight: unexpected answer"]:
            with self.subTest(error=error):
                if error.startswith("preflight:"):
                    self.answer("preflight", "không phải báo cáo")
                else:
                    self.answer("preflight", reject=error)
                self.app.execute("__calls.length = 0;")
                self.assertIsNone(self.run_async("runPreflight()"))
                s = self.app.execute(CHECK_STATE)
                self.assertEqual(s["summary"], ["fail", "#i-x", "Không thể kiểm tra hệ thống"])
                self.assertEqual(len(s["rows"]), 1)
                self.assertEqual(s["rows"][0][:2], ["fail", "#i-x"])
                self.assertTrue(s["rows"][0][2].startswith(error), s["rows"][0])
                self.assertEqual(self.app.execute("return document.querySelectorAll('#preflight b').length;"), 0)
                self.assertFalse(s["skipShown"])
                self.assertTrue(s["toggleShown"])
                # What the last good check set stays.
                self.assertFalse(s["createEnabled"])
                self.assertFalse(s["detailsOpen"])
                self.assertEqual(s["expanded"], "false")
                self.assertTrue(self.app.execute("return logLines[logLines.length - 1];").startswith(
                    "Lỗi kiểm tra hệ thống: " + error))
                ph.settle(self.app)
                self.assertEqual(self.calls("sandbox_sizes"), [])

    def test_skip_undo_and_engine_start_buttons(self):
        self.open_frame(preflight={"value": report(docker=None)})
        # Skip: the command, then a new check.
        self.hold("set_runtime_skip")
        self.answer("preflight", report(docker=None, runtime_skipped=True))
        self.app.click("#btn-skip-runtime")
        self.assertTrue(self.app.execute("return document.getElementById('btn-skip-runtime').disabled;"))
        self.release("set_runtime_skip", None)
        self.app.wait_for_script("return !!document.querySelector('.btn-undo-skip-runtime');")
        self.assertEqual([c[0] for c in self.calls()][:2], ["set_runtime_skip", "preflight"])
        self.assertEqual(self.calls("set_runtime_skip"), [["set_runtime_skip", {"skipped": True}]])
        s = self.app.execute(CHECK_STATE)
        self.assertEqual((s["skipShown"], s["createEnabled"]), (False, True))

        # Undo that fails: log, toast, the button usable again.
        self.answer("set_runtime_skip", reject="không ghi được")
        self.app.execute("__calls.length = 0;")
        self.app.click(".btn-undo-skip-runtime")
        self.app.wait_for_script("return !document.querySelector('.btn-undo-skip-runtime').disabled;")
        self.assertEqual(self.calls(), [["set_runtime_skip", {"skipped": False}]])
        self.assertEqual(self.app.execute("return logLines[logLines.length - 1];"),
                         "Lỗi cập nhật trạng thái bỏ qua kiểm tra runtime: không ghi được")
        self.assertIn(["toast-error", "Không thể cập nhật trạng thái"], self.toasts())

        # Undo that works.
        self.answer("set_runtime_skip", None)
        self.answer("preflight", report(docker=None))
        self.app.click(".btn-undo-skip-runtime")
        self.app.wait_for_script("return !!document.querySelector('.btn-start-docker');")
        self.assertEqual(self.calls("set_runtime_skip")[-1], ["set_runtime_skip", {"skipped": False}])

        # Engine start that fails: its text in the progress card, label back.
        self.hold("start_docker_desktop")
        self.app.click(".btn-start-docker")
        busy = self.app.execute("var b = document.querySelector('.btn-start-docker');"
                                "return [b.disabled, b.textContent, document.getElementById('progress-text').textContent,"
                                " document.getElementById('progress-card').hidden];")
        self.assertEqual(busy, [True, "Đang mở…", "Đang khởi động engine. Lần đầu có thể mất 30–60 giây…", False])
        self.release("start_docker_desktop", reject="Docker Desktop không phản hồi")
        self.app.wait_for_script("return !document.querySelector('.btn-start-docker').disabled;")
        after = self.app.execute("var b = document.querySelector('.btn-start-docker');"
                                 "return [b.textContent, document.getElementById('progress-text').textContent,"
                                 " document.getElementById('progress-card').hidden, logLines[logLines.length - 1]];")
        self.assertEqual(after, ["Mở Docker Desktop", "Docker Desktop không phản hồi", False,
                                 "Không mở được engine: Docker Desktop không phản hồi"])
        self.assertIn(["toast-error", "Không mở được engine"], self.toasts())

        # Engine start that works: log, toast, progress hidden, check again.
        self.answer("start_docker_desktop", "Docker 27.3.1")
        self.answer("preflight", READY)
        self.app.execute("__calls.length = 0;")
        self.app.click(".btn-start-docker")
        self.app.wait_for_script("return document.querySelector('#preflight-status .status-text').textContent"
                                 " === 'Mọi thứ đã sẵn sàng';")
        self.assertEqual([c[0] for c in self.calls()][:2], ["start_docker_desktop", "preflight"])
        self.assertTrue(self.app.execute("return document.getElementById('progress-card').hidden;"))
        self.assertIn("✓ Engine đã sẵn sàng: Docker 27.3.1", self.app.execute("return logLines;"))
        self.assertIn(["toast-success", "Engine đã sẵn sàng"], self.toasts())

    def test_ssh_keygen_installer_button(self):
        self.open_frame(preflight={"value": report(ssh_keygen=False)})
        # Only a Windows user agent gets the button; this one is not.
        self.assertIsNone(self.app.execute("return document.querySelector('.btn-install-action');"))
        # Render as a Windows page would, then use the button.
        self.app.execute("Object.defineProperty(navigator, 'userAgent', {value: 'Mozilla/5.0 (Windows NT 10.0)'});")
        self.run_async("runPreflight()")
        btn = self.app.execute("var b = document.querySelector('.btn-install-action');"
                               "return [b.textContent, b.dataset.target, b.className];")
        self.assertEqual(btn, ["Bật ngay", "ssh", "btn-mini btn-install-action"])
        self.hold("install_ssh_keygen_now")
        self.app.execute("__calls.length = 0;")
        self.app.click(".btn-install-action")
        self.assertEqual(self.app.execute("var b = document.querySelector('.btn-install-action');"
                                          "return [b.disabled, b.textContent,"
                                          " document.getElementById('progress-text').textContent];"),
                         [True, "Đang cài…", "Đang cài OpenSSH Client…"])
        self.release("install_ssh_keygen_now", reject="Không hỗ trợ")
        self.app.wait_for_script("return !document.querySelector('.btn-install-action').disabled;")
        self.assertEqual(self.calls(), [["install_ssh_keygen_now", None]])
        self.assertEqual(self.app.execute("return [document.querySelector('.btn-install-action').textContent,"
                                          " document.getElementById('progress-text').textContent,"
                                          " logLines[logLines.length - 1]];"),
                         ["Cài ngay", "Cài OpenSSH Client thất bại. Vui lòng thử lại.",
                          "Lỗi khi cài OpenSSH Client: Không hỗ trợ"])
        self.assertIn(["toast-error", "Cài OpenSSH Client thất bại"], self.toasts())
        self.answer("install_ssh_keygen_now", None)
        self.answer("preflight", READY)
        self.app.click(".btn-install-action")
        self.app.wait_for_script("return document.querySelector('#preflight-status .status-text').textContent"
                                 " === 'Mọi thứ đã sẵn sàng';")
        self.assertTrue(self.app.execute("return document.getElementById('progress-card').hidden;"))
        self.assertIn(["toast-success", "Đã cài OpenSSH Client"], self.toasts())

    # -- sizes ---------------------------------------------------------------

    def test_size_texts(self):
        self.open_frame()
        self.app.execute("""
            ['a', 'b', 'gone', '__proto__'].forEach(function (n) {
              var s = document.createElement('span'); s.setAttribute('data-vm-size', n);
              s.textContent = 'cũ'; document.body.appendChild(s); });
            window.__badges = Array.from(document.querySelectorAll('[data-vm-size]'));
        """)
        read = """
            var img = document.getElementById('spec-image-size'), c = document.getElementById('spec-containers-size');
            return {image: img.textContent, containers: c.textContent, title: c.getAttribute('title'),
                    imageTitle: img.getAttribute('title'),
                    badges: __badges.map(function (b) { return b.textContent; }),
                    same: __badges.every(function (b) { return b.isConnected; }),
                    sizes: Object.keys(containerSizes).map(function (k) { return [k, containerSizes[k]]; })};
        """
        cases = [
            ("none", {"image_size": None, "containers": {}}, "Chưa tạo", "0 B", None, ["—", "—", "—", "—"]),
            ("empty image text", {"image_size": "", "containers": {}}, "Chưa tạo", "0 B", None, ["—"] * 4),
            ("one", {"image_size": "1.2GB", "containers": {"a": "10.5MB (virtual 1.2GB)"}}, "1.2GB",
             "10.5MB (virtual 1.2GB)", None, ["10.5MB (virtual 1.2GB)", "—", "—", "—"]),
            ("two", {"image_size": "1.2GB", "containers": {"b": "20kB", "a": "10MB"}}, "1.2GB", "2 sandbox",
             "b: 20kB\na: 10MB", ["10MB", "20kB", "—", "—"]),
            ("three", {"image_size": "1GB", "containers": {"a": "1B", "b": "2B", "__proto__": "<i>3B</i>"}}, "1GB",
             "3 sandbox", "a: 1B\nb: 2B\n__proto__: <i>3B</i>", ["1B", "2B", "—", "<i>3B</i>"]),
        ]
        for name, answer, image, containers, title, badges in cases:
            with self.subTest(case=name):
                self.answer("sandbox_sizes", answer)
                self.run_async("loadSandboxSizes()")
                s = self.app.execute(read)
                self.assertEqual((s["image"], s["containers"], s["title"]), (image, containers, title))
                self.assertIsNone(s["imageTitle"])
                self.assertEqual(s["badges"], badges)
                self.assertTrue(s["same"])
                self.assertEqual(s["sizes"], [list(kv) for kv in answer["containers"].items()])
        # A failed query: both badges "—"; the map and the cards keep their values.
        self.answer("sandbox_sizes", reject="engine hỏng")
        self.run_async("loadSandboxSizes()")
        s = self.app.execute(read)
        self.assertEqual((s["image"], s["containers"], s["title"]), ("—", "—", None))
        self.assertEqual(s["badges"], ["1B", "2B", "—", "<i>3B</i>"])
        self.assertEqual(len(s["sizes"]), 3)
        self.assertEqual(self.app.execute("return document.querySelectorAll('[data-vm-size] i').length;"), 0)

    # -- names ---------------------------------------------------------------

    def test_name_rule_and_default_options(self):
        self.open_frame()
        # The names themselves are test_name_rule's, on the back end's table.
        self.assertEqual(self.app.execute("return [isValidName(null), isValidName(undefined), isValidName(7)];"),
                         [False, False, False])
        opts = [("  box-1  ", "box-1"), ("", "tarnow-belfry"), ("   ", "tarnow-belfry"), ("a b", "a b")]
        for typed, want in opts:
            with self.subTest(typed=typed):
                got = self.app.execute("document.getElementById('f-vm-name').value = arguments[0];"
                                       "return defaultOpts();", typed)
                self.assertEqual(got, {"vm_name": want, "key_name": "tarnow_belfry"})

    def test_suggested_name(self):
        self.open_frame(suggest_vm_name={"value": "tarnow-belfry-3"})
        field = "document.getElementById('f-vm-name')"
        # The start sequence wrote the forced suggestion.
        self.assertEqual(self.app.execute(f"return [{field}.value, nameInputState.auto];"), ["tarnow-belfry-3", True])
        self.answer("suggest_vm_name", "box-2")
        self.run_async("refreshSuggestedName()")
        self.assertEqual(self.app.execute(f"return {field}.value;"), "box-2")
        self.assertEqual(self.calls("suggest_vm_name"), [["suggest_vm_name", {"base": "tarnow-belfry-3"}]])
        # The user types: no more suggestions unless forced.
        field_el = self.app.find("#f-vm-name")
        self.app.cmd("POST", f"/element/{field_el}/clear")
        self.app.cmd("POST", f"/element/{field_el}/value", {"text": " my-box "})
        self.assertFalse(self.app.execute("return nameInputState.auto;"))
        self.app.execute("__calls.length = 0;")
        self.run_async("refreshSuggestedName()")
        self.assertEqual(self.calls(), [])
        self.assertEqual(self.app.execute(f"return {field}.value;"), " my-box ")
        # Enter in the field does nothing.
        self.app.cmd("POST", f"/element/{field_el}/value", {"text": "\ue007"})
        ph.settle(self.app)
        self.assertEqual(self.calls(), [])
        # Forced: sent as typed, written back, auto again.
        self.answer("suggest_vm_name", "my-box")
        self.run_async("refreshSuggestedName({force: true})")
        self.assertEqual(self.calls(), [["suggest_vm_name", {"base": " my-box "}]])
        self.assertEqual(self.app.execute(f"return [{field}.value, nameInputState.auto];"), ["my-box", True])
        # The user edits while a suggestion is on its way: the answer is dropped.
        self.hold("suggest_vm_name")
        self.app.execute("refreshSuggestedName();")
        self.app.cmd("POST", f"/element/{field_el}/value", {"text": "x"})
        self.release("suggest_vm_name", "late")
        self.assertEqual(self.app.execute(f"return [{field}.value, nameInputState.auto];"), ["my-boxx", False])
        # A name outside the rule stays in the page; empty answers and failures change nothing.
        cases = [("a/b", "tarnow-belfry"), ("", "tarnow-belfry"), ("x" * 64, "tarnow-belfry")]
        for typed, base in cases:
            with self.subTest(typed=typed):
                self.app.execute(f"{field}.value = arguments[0]; __calls.length = 0;", typed)
                self.answer("suggest_vm_name", "")
                self.run_async("refreshSuggestedName({force: true})")
                self.assertEqual(self.calls(), [["suggest_vm_name", {"base": base}]])
                self.assertEqual(self.app.execute(f"return {field}.value;"), typed)
        self.answer("suggest_vm_name", reject="hỏng")
        self.run_async("refreshSuggestedName({force: true})")
        self.assertEqual(self.app.execute(f"return {field}.value;"), "x" * 64)

    # -- creation ------------------------------------------------------------

    def create(self, typed, wait=True):
        self.app.execute("document.getElementById('f-vm-name').value = arguments[0];"
                         "document.getElementById('f-vm-name').dispatchEvent(new Event('input'));"
                         "__calls.length = 0; document.getElementById('toasts').textContent = '';"
                         "__toastsSeen.length = 0;", typed)
        self.app.click("#btn-quick-create")
        if wait:
            self.wait_create_done()

    def wait_create_done(self):
        self.app.wait_for_script("return !createRunning && !document.getElementById('btn-quick-create').disabled;")

    def test_names_outside_the_rule_never_leave_the_page(self):
        self.open_frame()
        for typed in ["a" * 64, "có space", "a/b", "x;rm -rf ~", "tên"]:
            with self.subTest(typed=typed):
                self.create(typed)
                self.assertEqual(self.calls(), [])
                self.assertEqual(self.toasts(), [["toast-error", "Tên sandbox chỉ được chứa chữ, số, _, -, ."]])
                self.assertFalse(self.app.execute("return document.getElementById('btn-quick-create').disabled;"))

    def test_creation_names(self):
        free = "Tên “{}” đã được dùng. Đổi sang “{}”."
        taken_msg = 'Đã có sandbox tên "{}". Vui lòng chọn tên khác.'
        vm = lambda n: {"vm_name": n, "key_path": "/k", "host_alias": n, "last_ip": None, "mounts": []}  # noqa: E731
        cases = [
            # name, typed, list_vms, suggest answer, install answers in turn, names installed, info toasts
            ("free name", "box", [vm("other")], "box", ["127.0.0.1"], ["box"], []),
            ("trimmed", "  box  ", [], "box", ["127.0.0.1"], ["box"], []),
            ("empty field", "", [], "tarnow-belfry", ["127.0.0.1"], ["tarnow-belfry"], []),
            ("free, ends in digits", "box-7", [vm("box")], "box", ["127.0.0.1"], ["box-7"], []),
            ("free, digits, engine down", "box-7", [], "box", ["127.0.0.1"], ["box-7"], []),
            ("taken in the list", "box", [vm("box")], "box-2", ["127.0.0.1"], ["box-2"],
             [free.format("box", "box-2")]),
            ("taken, ends in digits", "box-3", [vm("box-3")], "box", ["127.0.0.1"], ["box"],
             [free.format("box-3", "box")]),
            ("taken outside the list", "box", [], "box-2", [{"reject": taken_msg.format("box")}, "127.0.0.1"],
             ["box", "box-2"], [free.format("box", "box-2")]),
        ]
        for name, typed, vms, suggestion, installs, installed, infos in cases:
            with self.subTest(case=name):
                self.open_frame(list_vms={"value": vms}, suggest_vm_name={"value": suggestion})
                self.app.execute("var answers = arguments[0]; __answers.install_vm = function () {"
                                 "  var a = answers.shift();"
                                 "  return a && a.reject ? Promise.reject(a.reject) : Promise.resolve(a); };",
                                 installs)
                self.create(typed)
                got = [c[1] for c in self.calls("install_vm")]
                self.assertEqual(got, [{"opts": {"vm_name": n, "key_name": "tarnow_belfry"}} for n in installed])
                self.assertEqual([t for k, t in self.toasts() if k == "toast-info"], infos)
                final = installed[-1]
                self.assertIn(["toast-success", "Ruvavaz “" + final + "” đã sẵn sàng"], self.toasts())
                self.assertEqual(self.app.execute("return document.getElementById('success-card')"
                                                  ".getAttribute('data-vm-name');"), final)
                # The collision check asks the list first, the suggestion only for a taken name.
                order = [c[0] for c in self.calls()]
                self.assertEqual(order[0], "list_vms")
                self.assertEqual(order.index("install_vm"), 2 if infos and len(installed) == 1 else 1)
                # Then a forced suggestion for the next creation.
                self.assertEqual(self.calls()[-1][0], "suggest_vm_name")
                self.assertNotIn("toast-error", [k for k, _ in self.toasts()])

    def test_success_failure_and_double_click(self):
        self.open_frame()
        self.hold("install_vm")
        self.answer("suggest_vm_name", "box-2")
        # The collision check takes a while: the second click lands during it.
        self.hold("list_vms")
        self.app.execute("window.__vmsLoads = 0; window.loadVms = function () { __vmsLoads++; };")
        # Two quick clicks, as a double click gives them.
        self.create("box", wait=False)
        self.app.execute("document.getElementById('btn-quick-create').click();")
        el = self.app.find("#btn-quick-create")
        self.app.cmd("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "actions": [
            {"type": "pointerMove", "origin": {wd.ELEMENT_KEY: el}, "x": 0, "y": 0},
            {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0},
            {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}]})
        self.assertTrue(self.app.execute("return document.getElementById('btn-quick-create').disabled;"))
        self.release("list_vms", [])
        self.answer("list_vms", [])
        self.app.wait_for_script("return __calls.some(function (c) { return c[0] === 'install_vm'; });")
        busy = self.app.execute("return [document.getElementById('btn-quick-create').disabled,"
                                " document.getElementById('progress-text').textContent,"
                                " document.getElementById('progress-card').hidden,"
                                " document.getElementById('success-card').hidden];")
        self.assertEqual(busy, [True, "Đang tạo sandbox. Việc này có thể mất vài phút…", False, True])
        self.release("install_vm", "127.0.0.1")
        self.wait_create_done()
        self.assertEqual(len(self.calls("install_vm")), 1)
        self.assertEqual(len(self.calls("list_vms")), 1)
        self.assertEqual(self.app.execute("return logLines.slice(-4);"),
                         ["Bắt đầu tạo sandbox...", "✓ Ruvavaz đã sẵn sàng tại 127.0.0.1",
                          "✓ Cấu hình SSH đã được cập nhật. Host alias: box", "Kết nối nhanh từ terminal: ssh box"])
        card = self.app.execute("var c = document.getElementById('success-card');"
                                "return [c.hidden, c.getAttribute('data-vm-name'),"
                                " document.getElementById('success-vm-name').textContent,"
                                " document.getElementById('progress-card').hidden, __vmsLoads,"
                                " document.getElementById('f-vm-name').value, nameInputState.auto];")
        self.assertEqual(card, [False, "box", "“box”", True, 1, "box-2", True])
        self.assertTrue(self.calls("sandbox_sizes"))
        self.app.execute("document.getElementById('success-card').scrollIntoView()")
        self.shot("setup-panel-success")

        # A failure: the log opens, the card keeps the failure text, the button is usable.
        self.answer("install_vm", reject="docker run failed: <b>no space</b> left")
        self.create("box-2")
        s = self.app.execute("""
            return [document.getElementById('progress-text').textContent,
                    document.getElementById('progress-card').hidden,
                    document.getElementById('log').hidden,
                    document.getElementById('btn-toggle-log').textContent,
                    document.getElementById('success-card').hidden,
                    document.getElementById('success-card').hasAttribute('data-vm-name'),
                    logLines[logLines.length - 1], document.querySelectorAll('#log b').length];
        """)
        self.assertEqual(s, ["Tạo sandbox thất bại. Vui lòng thử lại.", False, False, "Ẩn nhật ký kỹ thuật", True,
                             False, "✗ Lỗi: docker run failed: <b>no space</b> left", 0])
        self.assertIn(["toast-error", "Tạo sandbox thất bại"], self.toasts())
        self.app.execute("document.getElementById('progress-card').scrollIntoView()")
        self.shot("setup-panel-create-failed")

        # Failing list and suggestion: the name goes ahead; the install reports.
        self.answer("list_vms", reject="engine down")
        self.answer("suggest_vm_name", reject="engine down")
        self.answer("install_vm", reject="Docker chưa chạy.")
        self.create("box-3")
        self.assertEqual([c[1]["opts"]["vm_name"] for c in self.calls("install_vm")], ["box-3"])
        self.assertEqual(self.app.execute("return document.getElementById('f-vm-name').value;"), "box-3")

        # A machine check that turns ready while a creation runs leaves the button disabled.
        self.answer("list_vms", [])
        self.hold("install_vm")
        self.create("box-4", wait=False)
        self.app.wait_for_script("return __calls.some(function (c) { return c[0] === 'install_vm'; });")
        self.run_async("runPreflight()")
        self.assertTrue(self.app.execute("return document.getElementById('btn-quick-create').disabled;"))
        self.release("install_vm", "127.0.0.1")
        self.wait_create_done()

    def test_success_card_button(self):
        self.open_frame()
        self.app.execute("""
            window.__steps = [];
            window.loadVms = function () { __steps.push(['loadVms']); };
            window.focusVmCard = function (n) { __steps.push(['focus', n]);
              return new Promise(function (r) { setTimeout(r, 100); }); };
            window.addMount = function (n, o) { __steps.push(['addMount', n, o]); return Promise.resolve(); };
            showSuccessCard('box<1>');
        """)
        self.assertEqual(self.app.execute("return document.getElementById('success-vm-name').textContent;"),
                         "“box<1>”")
        self.app.click("#btn-success-share")
        self.app.wait_for_script("return __steps.length === 3;")
        r = self.app.execute("var c = document.getElementById('success-card');"
                             "return [__steps, c.hidden, c.hasAttribute('data-vm-name'),"
                             " document.querySelector('.tab.active').dataset.tab];")
        self.assertEqual(r, [[["loadVms"], ["focus", "box<1>"], ["addMount", "box<1>", {"skipConfirm": True}]],
                             True, False, "vms"])
        # Without a name it only switches tabs.
        self.app.execute("__steps = []; document.querySelector('.tab[data-tab=setup]').click();"
                         "document.getElementById('success-card').hidden = false;")
        self.app.click("#btn-success-share")
        ph.settle(self.app)
        self.assertEqual(self.app.execute("return [__steps, document.querySelector('.tab.active').dataset.tab];"),
                         [[["loadVms"]], "vms"])


    # -- the "installer-progress" event --------------------------------------

    def test_installer_progress_event(self):
        """The page's own subscription, through the shell's real event relay
        (in the top page, whose bridge is the shell's)."""
        app = self.app
        app.cmd("POST", "/frame", {"id": None})
        app.execute("var f = document.getElementById('tbtest-frame'); if (f) f.remove();")
        emit = ("var done = arguments[arguments.length - 1];"
                "document.dispatchEvent(new CustomEvent('__tarnow_event', {detail: JSON.stringify("
                "{event: 'installer-progress', payload: arguments[0]})}));"
                "setTimeout(done, 50);")
        read = ("return [document.getElementById('progress-card').hidden,"
                " document.getElementById('progress-text').textContent];")
        ours = "var m = arguments[0]; return logLines.filter(function (l) { return m.indexOf(l) >= 0; });"
        messages = ["Đang tải <b>gói</b>", "Xong", ""]
        before = app.execute(ours, messages)
        cases = [
            ({"message": "Đang tải <b>gói</b>", "stage": "download"}, "Đang tải <b>gói</b>"),
            ({"message": "Xong", "stage": "done"}, "Xong"),
            (None, "Xong"),
            ({}, "Xong"),
            ({"message": "", "stage": "done"}, "Xong"),
        ]
        for payload, text in cases:
            with self.subTest(payload=payload):
                app.execute_async(emit, payload)
                self.assertEqual(app.execute(read), [False, text])
        self.assertEqual(app.execute(ours, messages)[len(before):], ["Xong"])
        self.assertEqual(app.execute("return document.querySelectorAll('#progress-text b').length;"), 0)
        app.execute("clearProgress();")


class MachineCheckAgainTest(ph.RecordingPage):
    """A check that failed runs again on its own, in the issue's road: the
    engine down, "Mở Docker Desktop" clicked, the engine's start answering,
    and the check after it failing (held answers of the recording bridge)."""

    ENV = ENV
    BASE_ANSWERS = {
        "app_version": {"value": "0.1.38"},
        "preflight": {"value": report(docker=None)},
        "sync_now": {"value": {"updated": 0, "changes": []}},
        "list_vms": {"value": []},
        "sandbox_sizes": {"value": {"image_size": None, "containers": {}}},
        "suggest_vm_name": {"value": "tarnow-belfry"},
        "check_for_updates": {"value": None},
    }

    def state(self):
        return self.js(CHECK_STATE)

    def test_a_failed_check_runs_again_until_the_engine_answers(self):
        self.start_page()
        self.assertFalse(self.state()["createEnabled"])
        self.hold("preflight")
        self.answer("start_docker_desktop", "Docker 27.3.1")
        self.app.click(".btn-start-docker")
        self.wait_toast("Engine đã sẵn sàng", "success")
        checks = len(self.calls("preflight"))
        self.release("preflight", reject="docker version failed: context deadline exceeded")
        self.app.wait_for_script("return document.querySelector('#preflight-status .status-text').textContent"
                                 " === 'Không thể kiểm tra hệ thống';")
        s = self.state()
        self.assertEqual((s["skipShown"], s["createEnabled"], len(s["rows"])), (False, False, 1))
        self.shot("setup-panel-check-failed")
        # Nothing is clicked: the check goes out again on its own, fails once
        # more, and goes out again; then the engine answers.
        self.wait_calls("preflight", checks + 1, timeout=120)
        self.release("preflight", reject="docker version failed: context deadline exceeded")
        self.wait_calls("preflight", checks + 2, timeout=120)
        self.release("preflight", value=READY)
        self.app.wait_for_script("return document.querySelector('#preflight-status .status-text').textContent"
                                 " === 'Mọi thứ đã sẵn sàng';")
        s = self.state()
        self.assertEqual((s["skipShown"], s["createEnabled"], s["rows"][0][2]), (False, True, "Docker 27.3.1"))
        # The last check answered: no further check waits to go out.
        self.assertIsNone(self.js("return preflightRetryTimer;"))
        # A check that answers with the engine down is an answer, not a failure:
        # it waits for the user (the panel offers its buttons).
        self.unhold("preflight")
        self.answer("preflight", report(docker=None))
        self.app.call("runPreflight()")
        self.assertIsNone(self.js("return preflightRetryTimer;"))
        self.assertEqual(self.state()["rows"][0][3][2], "Mở Docker Desktop")


if __name__ == "__main__":
    unittest.main()
