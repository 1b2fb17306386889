"""The real window: geometry, the page's origin and policy, the bridge, the
plug-in permissions and the state the inline commands write."""

import os
import stat
import tempfile
import unittest

import wd

CSP = "default-src 'self'; connect-src 'self' https://halvorix.us; style-src 'self' 'unsafe-inline'"


class WindowAndBridge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # No engine: the app's reconcile passes must not touch what engine tests
        # running beside this one create.
        cls.app = wd.App(extra_env={"DOCKER_HOST": "unix:///nonexistent/docker.sock"})
        cls.app.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def rejection(self, expression, *args):
        with self.assertRaises(wd.ScriptRejected) as cm:
            self.app.call(expression, *args)
        return str(cm.exception)

    def test_window_is_titled_sized_and_centred(self):
        rect = self.app.window_rect()
        self.assertEqual((rect["width"], rect["height"]), (720, 620))
        # Centred on the 1280x800 screen of the harness.
        self.assertEqual((rect["x"], rect["y"]), ((1280 - 720) // 2, (800 - 620) // 2))
        self.assertEqual(self.app.window_title(), "Tarnow Belfry Ruvavaz")
        self.assertEqual(self.app.url(), "app://localhost/index.html")
        self.assertEqual(self.app.execute("return [innerWidth, innerHeight]"), [720, 620])

    def test_version_pill_is_filled_through_the_bridge(self):
        if not self.app.execute("return !!document.getElementById('app-version')"):
            self.skipTest("the page has no version pill yet")
        text = self.app.wait_for_script(
            "var e = document.getElementById('app-version'); return e && e.textContent.trim()")
        self.assertEqual(text, "v0.1.38")
        self.app.screenshot("window-shell-page")

    def test_app_version_answers_whatever_arguments_are_sent(self):
        for args in (None, {}, {"x": 1}, [], "text"):
            with self.subTest(args=args):
                self.assertEqual(self.app.invoke("app_version", args), "0.1.38")

    def test_names_not_in_the_table_are_rejected(self):
        for name in ("App_version", "app_version ", "app_versionx", "APP_VERSION", ""):
            with self.subTest(name=name):
                self.assertEqual(self.rejection("__TARNOW__.core.invoke(args[0], {})", name),
                                 f"command {name} not found")
        self.assertIn("command name", self.rejection("__TARNOW__.core.invoke(42)"))

    def test_malformed_bridge_messages_are_answered_with_an_error(self):
        # Posted straight to the relay, as any script of the page could.
        raw = """
            var done = arguments[arguments.length - 1], msg = arguments[0], id = 900001 + arguments[1];
            function on(e) {
              var r = JSON.parse(e.detail);
              if (r.id !== id) return;
              document.removeEventListener('__tarnow_reply', on);
              done(r.r);
            }
            document.addEventListener('__tarnow_reply', on);
            document.dispatchEvent(new CustomEvent('__tarnow_call', {detail: JSON.stringify({id: id, msg: msg})}));"""
        cases = [
            ({"t": 7}, "`t` must be a string"),
            ({"t": None, "cmd": "app_version"}, "`t` must be a string"),
            ({"cmd": "app_version"}, "`t` must be a string"),
            ([1, 2], "malformed message"),
            ("invoke", "malformed message"),
            ({"t": "plugin", "plugin": 5, "op": "ask"}, "`plugin` must be a string"),
            ({"t": "plugin", "plugin": "dialog", "op": ["ask"]}, "`op` must be a string"),
            ({"t": "plugin", "plugin": "dialog", "op": "ask", "args": 3}, "message"),
            ({"t": "invoke", "cmd": {"x": 1}}, "invalid command name"),
            ({"t": "listen", "event": 5}, "event name must be a string"),
        ]
        for i, (msg, error) in enumerate(cases):
            with self.subTest(msg=msg):
                answer = self.app.execute_async(raw, msg, i)
                self.assertIs(answer["ok"], False)
                self.assertIn(error, answer["error"])
        # The application is still there and answers.
        self.assertEqual(self.app.invoke("app_version"), "0.1.38")

    def test_page_files_carry_the_policy_and_missing_ones_are_404(self):
        got = self.app.call("""Promise.all(['/index.html', '/nope.js', 'index.html'].map(function (p) {
                return fetch(p).then(function (r) {
                  return [r.status, r.headers.get('content-security-policy'), r.headers.get('content-type')];
                }); }))""")
        self.assertEqual(got[0][0], 200)
        self.assertEqual(got[0][1], CSP)
        self.assertTrue(got[0][2].startswith("text/html"))
        self.assertEqual(got[1][0], 404)
        # A relative path resolves against the page: the same file.
        self.assertEqual(got[2][0], 200)

    def test_inline_script_does_not_run_but_inline_style_applies(self):
        # An inline script runs (or not) as it is added; its refusal is
        # reported by an event: the result is read once that has come.
        result = self.app.execute_async("""
            var done = arguments[0], violations = [];
            var d = document.createElement('div'), s = document.createElement('script');
            var finish = function () {
              var w = d.getBoundingClientRect().width;
              d.remove(); s.remove();
              done({ran: window.__inlineRan, width: w, violations: violations});
            };
            document.addEventListener('securitypolicyviolation', function on(e) {
              violations.push(e.effectiveDirective);
              if (e.effectiveDirective.indexOf('script-src') === 0) {
                document.removeEventListener('securitypolicyviolation', on);
                finish();
              }
            });
            window.__inlineRan = false;
            d.setAttribute('style', 'width: 123px');
            document.body.appendChild(d);
            s.textContent = 'window.__inlineRan = true;';
            document.body.appendChild(s);
            if (window.__inlineRan) finish();""")
        self.assertFalse(result["ran"])
        self.assertEqual(result["width"], 123)
        self.assertTrue(any(v.startswith("script-src") for v in result["violations"]), result["violations"])

    def test_plugin_operations_follow_the_grants(self):
        marker = os.path.join(tempfile.gettempdir(), f"tbtest-window-{os.getpid()}-ran")
        cases = [
            ("__TARNOW__.dialog.save({})", "dialog:allow-save"),
            ("__TARNOW__.shell.spawn('touch', [args[0]])", "shell:allow-spawn"),
            ("__TARNOW__.shell.execute('touch', [args[0]])", "not configured"),
            ("__TARNOW__.shell.open('file:///etc/passwd')", "only http, https, mailto and tel"),
            ("__TARNOW__.shell.open('/usr/bin/touch')", "only http, https, mailto and tel"),
        ]
        for expression, expected in cases:
            with self.subTest(expression=expression):
                self.assertIn(expected, self.rejection(expression, marker))
        self.assertFalse(os.path.exists(marker), "a refused shell operation ran a program")

    def test_event_listen_resolves_with_an_unlisten_function(self):
        kind = self.app.call("__TARNOW__.event.listen('vm-ip-changed', function () {})"
                             ".then(function (un) { var t = typeof un; un(); return t; })")
        self.assertEqual(kind, "function")
        self.assertIn("handler", self.rejection("__TARNOW__.event.listen('vm-ip-changed', 5)"))

    def test_only_the_top_frame_of_our_origin_reaches_the_bridge(self):
        # The native handler is not visible to page scripts at all.
        self.assertFalse(self.app.execute(
            "return !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tarnow)"))
        # A frame gets no bridge, and a call raised inside it is never
        # answered: not by the time a call of the top page made after it has
        # been answered (and its reply's task has run), as the frame's would
        # have been before.
        frame = self.app.execute_async("""
            var done = arguments[0];
            var f = document.createElement('iframe');
            f.src = 'app://localhost/index.html';
            f.onload = function () {
              var w = f.contentWindow, answered = false;
              w.document.addEventListener('__tarnow_reply', function () { answered = true; });
              w.document.dispatchEvent(new w.CustomEvent('__tarnow_call',
                  {detail: JSON.stringify({id: 1, msg: {t: 'invoke', cmd: 'app_version', args: {}}})}));
              window.__TARNOW__.core.invoke('app_version').then(function () {
                setTimeout(function () {
                  var r = {hasBridge: !!w.__TARNOW__, answered: answered};
                  f.remove();
                  done(r);
                }, 0);
              });
            };
            document.body.appendChild(f);""")
        self.assertEqual(frame, {"hasBridge": False, "answered": False})
        # Navigations away from the app's origin are refused.
        for target in ("about:blank", "data:text/html,<p>other</p>", "https://example.com/"):
            with self.subTest(target=target):
                self.app.execute("window.location.href = arguments[0]", target)
                self.app.wait_for_script("return document.readyState === 'complete'")
                self.assertEqual(self.app.url(), "app://localhost/index.html")
        self.assertEqual(self.app.invoke("app_version"), "0.1.38")

    def answer_native_dialog(self, start_expression, title, key):
        """Starts a dialog call, waits for its native window, presses `key` there
        and returns what the page's promise answered."""
        self.app.execute("window.__dialogAnswer = undefined; (" + start_expression + ")"
                         ".then(function (v) { window.__dialogAnswer = {value: v}; },"
                         "      function (e) { window.__dialogAnswer = {error: String(e)}; });")
        wid = self.app.window_id(title)
        self.app.x("xdotool", "windowfocus", "--sync", str(wid))
        self.app.x("xdotool", "key", *key.split())
        return self.app.wait_for_script("return window.__dialogAnswer")

    def test_native_dialogs_answer_the_page(self):
        ask = ("__TARNOW__.dialog.ask('Xoá máy ảo?', {title: 'Câu hỏi', kind: '%s',"
               " okLabel: 'Đồng ý', cancelLabel: 'Huỷ'})")
        cases = [
            (ask % "warning", "Câu hỏi", "Escape", {"value": False}),
            # Return confirms only a question that destroys nothing: a
            # warning's default is its cancel button.
            (ask % "warning", "Câu hỏi", "Return", {"value": False}),
            (ask % "warning", "Câu hỏi", "Tab Return", {"value": True}),
            (ask % "info", "Câu hỏi", "Return", {"value": True}),
            (ask % "info", "Câu hỏi", "Escape", {"value": False}),
            ("__TARNOW__.dialog.open({directory: true, multiple: false, title: 'Chọn thư mục'})",
             "Chọn thư mục", "Escape", {"value": None}),
        ]
        for expression, title, key, expected in cases:
            with self.subTest(title=title, key=key):
                self.assertEqual(self.answer_native_dialog(expression, title, key), expected)
        self.assertIn("message", self.rejection("__TARNOW__.dialog.ask(42, {})"))

    def test_a_return_at_a_destroying_question_of_the_page_sends_nothing(self):
        # The page's own questions before a removal, a share and an unshare
        # (all of kind "warning"), answered with Return as it comes.
        self.app.execute("window.__tbSent = []; window.__tbInvoke = window.invoke;"
                         "window.invoke = function (c, a) { __tbSent.push(c); return __tbInvoke(c, a); };")
        try:
            for start, title in (("doRemove('tbtest-return')", "Xóa sandbox"),
                                 ("removeMount('tbtest-return', '/home/ubuntu/x')", "Bỏ chia sẻ folder")):
                with self.subTest(title=title):
                    self.app.execute("window.__tbSent = [];")
                    self.assertEqual(self.answer_native_dialog("(" + start + ")", title, "Return"),
                                     {"value": None})
                    self.assertEqual([c for c in self.app.execute("return __tbSent;")
                                      if c not in ("list_vms", "sync_now", "sandbox_sizes", "suggest_vm_name",
                                                   "check_for_updates")], [])
        finally:
            self.app.execute("window.invoke = window.__tbInvoke;")

    def test_a_long_name_in_a_question_wraps_within_the_window(self):
        name = "n" * 63
        before = self.app.cmd("GET", "/window/rect")
        self.app.cmd("POST", "/window/rect", {"width": 800, "height": 600})
        try:
            main = self.app.window_rect()
            self.assertEqual(main["width"], 800)
            self.app.execute("window.__dialogAnswer = undefined; confirmDialog(arguments[0], {title: 'Xóa sandbox',"
                             " kind: 'warning'}).then(function (v) { window.__dialogAnswer = {value: v}; });",
                             "Xóa sandbox “" + name + "”?\n\nCác thư mục làm việc của bạn trên máy thật vẫn an "
                             "toàn và không bị ảnh hưởng.\nBạn có thể tạo sandbox mới và liên kết lại thư mục làm "
                             "việc bất cứ lúc nào.")
            wid = self.app.window_id("Xóa sandbox")
            info = self.app.x("xwininfo", "-id", str(wid))
            width = int(next(l for l in info.splitlines() if l.strip().startswith("Width:")).split(":")[1])
            path = os.path.join(wd.artifacts_dir(), "question-long-name.png")
            self.app.x("import", "-window", "root", path)
            self.app.x("xdotool", "windowfocus", "--sync", str(wid))
            self.app.x("xdotool", "key", "Escape")
            self.assertEqual(self.app.wait_for_script("return window.__dialogAnswer"), {"value": False})
        finally:
            self.app.cmd("POST", "/window/rect", {"width": before["width"], "height": before["height"]})
        self.assertLessEqual(width, main["width"])

    def test_screenshot_is_saved(self):
        path = self.app.screenshot("window-shell")
        with open(path, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertGreater(os.path.getsize(path), 1000)


class InlineStateCommand(unittest.TestCase):
    """set_runtime_skip writes the state file of the test's own data directory."""

    def setUp(self):
        self.app = wd.App()
        self.app.__enter__()

    def tearDown(self):
        self.app.close()

    def test_bad_arguments_are_rejected_and_write_nothing(self):
        for args in ({"skipped": "true"}, {"skipped": 1}, {"skipped": None}, {}, {"Skipped": True}):
            with self.subTest(args=args):
                with self.assertRaises(wd.ScriptRejected) as cm:
                    self.app.invoke("set_runtime_skip", args)
                message = str(cm.exception)
                self.assertIn("`skipped`", message)
                self.assertIn("`set_runtime_skip`", message)
        self.assertFalse(os.path.exists(self.app.state_file()))

    def test_true_then_false_writes_the_whole_file(self):
        self.assertIsNone(self.app.invoke("set_runtime_skip", {"skipped": True}))
        path = self.app.state_file()
        self.assertTrue(path.startswith(self.app.data_home))
        with open(path) as f:
            self.assertEqual(f.read(), '{\n  "vms": [],\n  "service_api_key": null,\n'
                                       '  "runtime_check_skipped": true\n}')
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertIsNone(self.app.invoke("set_runtime_skip", {"skipped": False}))
        with open(path) as f:
            self.assertIn('"runtime_check_skipped": false', f.read())


if __name__ == "__main__":
    unittest.main()
