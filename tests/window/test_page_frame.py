"""The page frame in the real application window: document, start sequence,
bridge lookup, tabs, toasts, technical log, debug overlay and logo toggle.

Run with TARNOW_APP pointing at the built executable, e.g.
    TARNOW_APP=build/tarnow-belfry /usr/bin/python3 -m unittest tests/window/test_page_frame.py

The engine is pointed at a socket that does not exist, so the back end's
answers are those of a machine whose engine is down and the shared
development engine is never touched.

The shell injects its bridge into the top frame only, so a copy of the page
inside an iframe starts without a bridge; the tests use that to watch the
start sequence with no bridge, and with a recording bridge that appears
while the page waits for it.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wd  # noqa: E402
import page_helpers as ph  # noqa: E402

PAGE = wd.PAGE_URL
# Under Xvfb, WebKit's DMA-BUF renderer never advances CSS animations and
# transitions (a fading toast stays invisible, the spinner stands still); the
# shared-memory renderer does.
ENV = {"DOCKER_HOST": "unix:///nonexistent/tbtest-page-frame.sock",
       "WEBKIT_DISABLE_DMABUF_RENDERER": "1"}

ICONS = ["plus", "server", "rocket", "refresh", "sparkles", "check", "warn", "x", "disk",
         "folder", "folder-plus", "share", "arrow-right", "key", "edit", "play", "stop",
         "trash", "empty-box"]


class PageFrameTest(ph.OneAppPerClass):
    ENV = ENV

    # -- helpers -------------------------------------------------------------

    def load(self, query="", debug_setting=None):
        """Loads a fresh page; debug_setting is the localStorage value to start
        with. Returns once the start has settled: the machine check's answer
        opens its rows and the skip line above the progress card, and a
        click aimed at the card before that answer would land wherever the
        card's button was (on a busy machine the answer comes seconds late)."""
        self.app.execute("localStorage.removeItem('debug');"
                         "if (arguments[0] !== null) localStorage.setItem('debug', arguments[0]);",
                         debug_setting)
        self.app.navigate(PAGE + query)
        self.app.wait_for_script(
            "return document.readyState === 'complete' && !!window.__TARNOW__ &&"
            " document.getElementById('app-screen').classList.contains('active') &&"
            " !document.querySelector('#preflight-status .checking')", timeout=60)

    def overlay_lines(self):
        text = self.app.execute("var el = document.getElementById('debug-log');"
                                "return el ? el.textContent : null;")
        return None if text is None else text.split("\n")

    def wait_overlay(self, *needles, timeout=60):
        """The overlay's text once it holds every one of `needles`."""
        return self.app.wait_for_script(
            "var el = document.getElementById('debug-log');"
            "return el && arguments[0].every(function (n) { return el.textContent.indexOf(n) >= 0; })"
            " ? el.textContent : null;",
            list(needles), timeout=timeout)

    def shot(self, name):
        return ph.shot(self.app, name)

    def sleep_in_page(self, ms, then="null"):
        """Waits ms in the page's own timers, then answers the expression `then`."""
        return self.app.execute_async(
            "var done = arguments[arguments.length - 1];"
            "setTimeout(function () { done(" + then + "); }, arguments[0]);", ms)

    # -- document ------------------------------------------------------------

    def test_document_head_body_and_initial_state(self):
        self.load()
        info = self.app.execute("""
            var q = function (s) { return document.querySelector(s); };
            var scripts = Array.from(document.scripts);
            var inlineHandlers = Array.from(document.querySelectorAll('*')).filter(function (el) {
              return Array.from(el.attributes).some(function (a) { return /^on/i.test(a.name); });
            }).length;
            return {
              lang: document.documentElement.lang,
              charset: document.characterSet,
              viewport: q('meta[name=viewport]').getAttribute('content'),
              title: document.title,
              css: Array.from(document.querySelectorAll('link[rel=stylesheet]')).map(function (l) {
                return l.getAttribute('href'); }),
              scripts: scripts.map(function (s) { return [s.getAttribute('src'), s.textContent.trim()]; }),
              scriptLast: document.body.lastElementChild === scripts[scripts.length - 1],
              inlineHandlers: inlineHandlers,
              order: Array.from(document.body.children).map(function (el) {
                return el.tagName.toLowerCase() + (el.id ? '#' + el.id : ''); }),
              brand: q('.brand-name').textContent,
              tagline: q('.brand-tagline').textContent.trim(),
              logoAlt: q('img.logo-sm').getAttribute('alt'),
              logoLoaded: q('img.logo-sm').complete && q('img.logo-sm').naturalWidth,
              pillTitle: q('#app-version').title,
              pill: q('#app-version').textContent,
              updateHidden: q('#btn-check-update').hidden,
              updateShown: q('#btn-check-update').offsetParent !== null,
              updateText: q('#btn-check-update').textContent.replace(/\\s+/g, ' ').trim(),
              tabs: Array.from(document.querySelectorAll('.tab')).map(function (t) {
                return [t.dataset.tab, t.querySelector('.tab-label').textContent, t.classList.contains('active')]; }),
              badgeHidden: q('#vms-count').hidden,
              progressHidden: q('#progress-card').hidden,
              progressText: q('#progress-text').textContent,
              logHidden: q('#log').hidden,
              logBtn: q('#btn-toggle-log').textContent,
              headerPosition: getComputedStyle(q('.app-header')).position,
              progressDisplay: getComputedStyle(q('#progress-card')).display,
            };
        """)
        self.assertEqual(info["lang"], "vi")
        self.assertEqual(info["charset"], "UTF-8")
        self.assertEqual(info["viewport"], "width=device-width, initial-scale=1.0")
        self.assertEqual(info["title"], "Tarnow Belfry Ruvavaz")
        self.assertEqual(info["css"][:2], ["styles.css", "setup.css"])
        # The frame's script first, then the panels'; all from files.
        self.assertEqual(info["scripts"], [["app.js", ""], ["setup.js", ""], ["vms.js", ""]])
        self.assertTrue(all(src and not text for src, text in info["scripts"]), info["scripts"])
        self.assertTrue(info["scriptLast"])
        self.assertEqual(info["inlineHandlers"], 0)
        self.assertEqual(info["order"][1:3], ["section#app-screen", "div#toasts"])
        self.assertEqual(info["order"][3:], ["script"] * len(info["scripts"]))
        self.assertEqual(info["order"][0], "svg")
        self.assertEqual(info["brand"], "Tarnow Belfry Ruvavaz")
        self.assertEqual(info["tagline"], "Ruvavaz dành cho AI Agents")
        self.assertEqual(info["logoAlt"], "Tarnow Belfry Ruvavaz")
        # Loaded and decoded, and sharp at twice its 32-px size.
        self.assertGreaterEqual(info["logoLoaded"], 64)
        self.assertEqual(info["pillTitle"], "Phiên bản ứng dụng")
        self.assertEqual(info["pill"], "v" + self.app.invoke("app_version"))
        self.assertTrue(info["updateHidden"])
        self.assertFalse(info["updateShown"])
        self.assertEqual(info["updateText"], "Cập nhật")
        self.assertEqual(info["tabs"], [["setup", "1. Tạo máy ảo mới", True],
                                        ["vms", "2. Máy ảo của tôi", False]])
        self.assertTrue(info["badgeHidden"])
        self.assertTrue(info["progressHidden"])
        self.assertEqual(info["progressText"], "Đang chuẩn bị…")
        self.assertTrue(info["logHidden"])
        self.assertEqual(info["logBtn"], "Xem nhật ký kỹ thuật")
        self.assertEqual(info["headerPosition"], "sticky")
        # [hidden] wins over the card's own display rule.
        self.assertEqual(info["progressDisplay"], "none")
        self.shot("page-frame-start")

    def test_every_icon_is_drawn_and_every_reference_resolves(self):
        self.load()
        r = self.app.execute("""
            var sprite = document.body.firstElementChild;
            var missing = [], empty = [];
            arguments[0].forEach(function (n) {
              var s = document.getElementById('i-' + n);
              if (!s || s.tagName.toLowerCase() !== 'symbol') missing.push(n);
              else if (!s.children.length) empty.push(n);
            });
            var dangling = Array.from(document.querySelectorAll('use')).map(function (u) {
              return u.getAttribute('href'); }).filter(function (h) {
              return !h.startsWith('#i-') || !document.getElementById(h.slice(1)); });
            var notIc = Array.from(document.querySelectorAll('use')).filter(function (u) {
              return !u.parentNode.classList.contains('ic'); }).length;
            var box = sprite.getBoundingClientRect();
            return {missing: missing, empty: empty, dangling: dangling, notIc: notIc,
                    hidden: sprite.getAttribute('aria-hidden'),
                    pos: getComputedStyle(sprite).position, w: box.width, h: box.height,
                    boxView: document.getElementById('i-empty-box').getAttribute('viewBox'),
                    checkWidth: document.getElementById('i-check').getAttribute('stroke-width'),
                    playFill: document.getElementById('i-play').getAttribute('fill')};
        """, ICONS)
        self.assertEqual(r["missing"], [])
        self.assertEqual(r["empty"], [])
        self.assertEqual(r["dangling"], [])
        self.assertEqual(r["notIc"], 0)
        self.assertEqual(r["hidden"], "true")
        self.assertEqual(r["pos"], "absolute")
        self.assertEqual((r["w"], r["h"]), (0, 0))
        self.assertEqual(r["boxView"], "0 0 64 64")
        self.assertEqual(r["checkWidth"], "3")
        self.assertEqual(r["playFill"], "currentColor")

    # -- markup helpers ------------------------------------------------------

    def test_escape_html_and_icon_markup(self):
        self.load()
        cases = [
            ("a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&#39;f"),
            ("<<&&>>", "&lt;&lt;&amp;&amp;&gt;&gt;"),
            ("Tên “tarnow” ~/ổ đĩa", "Tên “tarnow” ~/ổ đĩa"),
            ("&amp;", "&amp;amp;"),
            ("", ""),
        ]
        for raw, want in cases:
            with self.subTest(raw=raw):
                self.assertEqual(self.app.execute("return escapeHtml(arguments[0]);", raw), want)
        others = self.app.execute("return [escapeHtml(null), escapeHtml(undefined), escapeHtml(42),"
                                  " escapeHtml({toString: function () { return '<x>'; }})];")
        self.assertEqual(others, ["null", "undefined", "42", "&lt;x&gt;"])
        # The escaped text, put into markup, reads back as the original.
        round_trip = self.app.execute(
            "var d = document.createElement('div');"
            "d.innerHTML = '<span title=\"' + escapeHtml(arguments[0]) + '\">' + escapeHtml(arguments[0]) + '</span>';"
            "return [d.children.length, d.firstChild.children.length, d.firstChild.title, d.firstChild.textContent];",
            "\"><img src=x onerror=alert(1)>'")
        self.assertEqual(round_trip, [1, 0, "\"><img src=x onerror=alert(1)>'", "\"><img src=x onerror=alert(1)>'"])
        icons = self.app.execute("""
            var d = document.createElement('div');
            d.innerHTML = icon('check') + icon('rocket', 'tab-ic');
            return Array.from(d.children).map(function (s) {
              return [s.tagName.toLowerCase(), s.getAttribute('class'), s.querySelector('use').getAttribute('href')]; });
        """)
        self.assertEqual(icons, [["svg", "ic", "#i-check"], ["svg", "ic tab-ic", "#i-rocket"]])

    # -- toasts --------------------------------------------------------------

    # Records each toast's life as it happens, on the page's clock: when it is
    # made, shown, hidden and removed.
    RECORD_TOASTS = """
        window.__toastEvents = [];
        var stack = document.getElementById('toasts');
        new MutationObserver(function (records) {
          var now = performance.now();
          records.forEach(function (r) {
            if (r.type === 'attributes' && r.target.parentNode === stack)
              __toastEvents.push([r.target.textContent, r.target.classList.contains('show') ? 'show' : 'hide', now]);
            r.addedNodes.forEach(function (n) { __toastEvents.push([n.textContent, 'made', now]); });
            r.removedNodes.forEach(function (n) { __toastEvents.push([n.textContent, 'removed', now]); });
          });
        }).observe(stack, {childList: true, subtree: true, attributes: true, attributeFilter: ['class']});
    """

    def wait_toasts_removed(self, count):
        """The recorded toast events once `count` toasts have gone."""
        return self.app.wait_for_script(
            "return __toastEvents.filter(function (e) { return e[1] === 'removed'; }).length >= arguments[0]"
            " ? __toastEvents : null;", count)

    # Makes the three toasts with every timer they set recorded, and the
    # timers those set: [toast, delay asked for, when set, when fired], all on
    # the page's clock. Answers the toasts made.
    MAKE_TOASTS = """
        window.__timers = [];
        var real = window.setTimeout, owner = null;
        var recording = function (fn, ms) {
          var entry = [owner, ms, performance.now(), null];
          __timers.push(entry);
          return real.call(window, function () {
            entry[3] = performance.now();
            var outer = owner;
            owner = entry[0];
            window.setTimeout = recording;
            try { fn(); } finally { window.setTimeout = real; owner = outer; }
          }, ms);
        };
        [['Một'], ['<b>Hai</b>', 'success'], ['Ba', 'error']].forEach(function (args) {
          owner = args[0];
          window.setTimeout = recording;
          try { toast.apply(null, args); } finally { window.setTimeout = real; owner = null; }
        });
        return Array.from(document.getElementById('toasts').children).map(function (el) {
          return [el.className, el.textContent, el.children.length]; });
    """

    def test_toasts_show_as_text_in_order_then_fade_and_go(self):
        self.load()
        self.app.execute(self.RECORD_TOASTS)
        made = self.app.execute(self.MAKE_TOASTS)
        self.assertEqual(made, [["toast toast-info", "Một", 0],
                                ["toast toast-success", "<b>Hai</b>", 0],
                                ["toast toast-error", "Ba", 0]])
        self.app.wait_for_script("return document.querySelectorAll('#toasts .toast.show').length === 3")
        # The fade-in ends fully visible, at its place (each toast that still
        # shows: on a busy machine its 4.5 s may be over by now).
        self.app.wait_for_script("""
            return Array.from(document.querySelectorAll('#toasts .toast')).every(function (el) {
              var cs = getComputedStyle(el);
              return !el.classList.contains('show') || (cs.opacity === '1' &&
                (cs.transform === 'none' || cs.transform === 'matrix(1, 0, 0, 1, 0, 0)')); });
        """)
        colours = self.app.execute("""
            return Array.from(document.querySelectorAll('#toasts .toast')).map(function (el) {
              return getComputedStyle(el).backgroundColor; });
        """)
        self.assertEqual(colours, ["rgb(31, 41, 55)", "rgb(22, 101, 52)", "rgb(153, 27, 27)"])
        self.shot("page-frame-toasts")
        # Each toast asks to be hidden 4.5 s after it was made, and, once
        # hidden, to be removed 0.25 s later: the hiding happens in the first
        # timer, the removal in the second (their order, not their lateness on
        # a busy machine, is what the page's clock shows).
        events = self.wait_toasts_removed(3)
        timers = self.app.execute("return __timers;")
        for name in ("Một", "<b>Hai</b>", "Ba"):
            with self.subTest(toast=name):
                kinds = [(k, t) for (n, k, t) in events if n == name]
                self.assertEqual((kinds[0][0], kinds[-1][0], sorted(k for k, _ in kinds)),
                                 ("made", "removed", ["hide", "made", "removed", "show"]))
                mine = [t for t in timers if t[0] == name]
                self.assertEqual([t[1] for t in mine], [4500, 250])
                (_, _, _, hide_fired), (_, _, remove_set, remove_fired) = mine
                hidden = dict(kinds)["hide"]
                self.assertLessEqual(hide_fired, remove_set)
                self.assertLessEqual(hide_fired, hidden)
                self.assertLess(hidden, remove_fired)
                self.assertLessEqual(remove_fired, dict(kinds)["removed"])
        self.assertEqual(self.app.execute("return document.getElementById('toasts').children.length"), 0)

    def test_twenty_toasts_stand_at_once_and_leave_in_order(self):
        self.load()
        self.app.execute(self.RECORD_TOASTS)
        standing = self.app.execute("""
            for (var i = 0; i < 20; i++) toast('toast ' + i);
            return document.getElementById('toasts').children.length;
        """)
        self.assertEqual(standing, 20)
        events = self.wait_toasts_removed(20)
        removed = [n for (n, k, _) in events if k == "removed"]
        self.assertEqual(removed, ["toast %d" % i for i in range(20)])

    def test_toast_width_and_wrapping(self):
        self.load()
        r = self.app.execute("""
            var s = toast('ngắn'), l = toast(new Array(40).join('rất dài '));
            var sr = s.getBoundingClientRect(), lr = l.getBoundingClientRect();
            var stack = document.getElementById('toasts').getBoundingClientRect();
            return {sw: sr.width, lw: lr.width, sh: sr.height, lh: lr.height,
                    right: window.innerWidth - stack.right, bottom: window.innerHeight - stack.bottom,
                    newestLowest: lr.top > sr.top};
        """)
        self.assertGreaterEqual(r["sw"], 240)
        self.assertLessEqual(r["lw"], 360)
        self.assertGreater(r["lh"], 2 * r["sh"])
        self.assertEqual((r["right"], r["bottom"]), (20, 20))
        self.assertTrue(r["newestLowest"])

    # -- progress card and technical log ------------------------------------

    def test_progress_card_and_log_toggle(self):
        self.load()
        self.app.execute("setProgress('<i>Đang làm</i>'); log('dòng một'); log('<b>hai</b>');")
        state = self.app.execute("""
            var log = document.getElementById('log');
            return {card: document.getElementById('progress-card').hidden,
                    text: document.getElementById('progress-text').textContent,
                    italic: document.querySelectorAll('#progress-text i').length,
                    log: log.textContent, logTags: log.children.length,
                    spinner: getComputedStyle(document.querySelector('.progress-spinner')).animationName};
        """)
        self.assertFalse(state["card"])
        self.assertEqual(state["text"], "<i>Đang làm</i>")
        self.assertEqual(state["italic"], 0)
        self.assertTrue(state["log"].endswith("dòng một\n<b>hai</b>"))
        self.assertEqual(state["logTags"], 0)
        self.assertEqual(state["spinner"], "spin")
        turns = self.app.execute_async("""
            var done = arguments[arguments.length - 1];
            var sp = document.querySelector('.progress-spinner');
            var a = getComputedStyle(sp).transform;
            setTimeout(function () { done([a, getComputedStyle(sp).transform]); }, 300);
        """)
        self.assertNotEqual(turns[0], turns[1])

        for want_hidden, want_label in [(False, "Ẩn nhật ký kỹ thuật"), (True, "Xem nhật ký kỹ thuật"),
                                        (False, "Ẩn nhật ký kỹ thuật")]:
            self.app.click("#btn-toggle-log")
            got = self.app.execute("return [document.getElementById('log').hidden,"
                                   " document.getElementById('btn-toggle-log').textContent];")
            self.assertEqual(got, [want_hidden, want_label])
        self.shot("page-frame-progress-log")

        self.app.execute("clearProgress();")
        self.assertTrue(self.app.execute("return document.getElementById('progress-card').hidden;"))
        self.app.execute("setProgress(document.getElementById('progress-text').textContent + '!');")
        self.assertEqual(self.app.execute("return document.getElementById('progress-text').textContent;"),
                         "<i>Đang làm</i>!")

    # -- tabs ----------------------------------------------------------------

    def tab_state(self):
        return self.app.execute("""
            return {tabs: Array.from(document.querySelectorAll('.tab')).filter(function (t) {
                      return t.classList.contains('active'); }).map(function (t) { return t.dataset.tab; }),
                    panels: Array.from(document.querySelectorAll('.tab-content')).filter(function (p) {
                      return p.classList.contains('active'); }).map(function (p) { return p.id; }),
                    setupShown: getComputedStyle(document.getElementById('tab-setup')).display !== 'none',
                    vmsShown: getComputedStyle(document.getElementById('tab-vms')).display !== 'none'};
        """)

    def list_loads(self):
        lines = self.overlay_lines() or []
        return sum(1 for line in lines if line == "[invoke] list_vms")

    def test_tabs_switch_and_reload_the_list_on_every_vms_click(self):
        self.load("?debug")
        self.wait_overlay("[invoke] suggest_vm_name")
        # The sync at start reloads the list once it answers: wait for that
        # (or for its failure) before counting. No later sync (every 30 s, as
        # a busy machine may stretch this test) adds a load of its own.
        self.app.wait_for_script(
            "return document.getElementById('debug-log').textContent.indexOf('[invoke] list_vms') >= 0 ||"
            " logLines.some(function (l) { return l.indexOf('Lỗi đồng bộ: ') === 0; });")
        self.app.execute("clearInterval(syncTimer);")
        before = self.list_loads()
        self.app.click(".tab[data-tab=vms]")
        self.assertEqual(self.tab_state(), {"tabs": ["vms"], "panels": ["tab-vms"],
                                            "setupShown": False, "vmsShown": True})
        self.app.click(".tab[data-tab=vms]")
        self.assertEqual(self.list_loads(), before + 2)
        self.app.click(".tab[data-tab=setup]")
        self.assertEqual(self.tab_state(), {"tabs": ["setup"], "panels": ["tab-setup"],
                                            "setupShown": True, "vmsShown": False})
        self.assertEqual(self.list_loads(), before + 2)

        # switchToTab clicks only a tab that is not active yet.
        clicks = self.app.execute("""
            var n = 0;
            document.querySelectorAll('.tab').forEach(function (t) {
              t.addEventListener('click', function () { n++; }); });
            switchToTab('setup'); var a = n;
            switchToTab('vms'); var b = n;
            switchToTab('vms'); var c = n;
            switchToTab('nowhere'); var d = n;
            return [a, b, c, d];
        """)
        self.assertEqual(clicks, [0, 1, 1, 1])
        self.assertEqual(self.tab_state()["tabs"], ["vms"])
        self.assertEqual(self.list_loads(), before + 3)

    # -- start sequence ------------------------------------------------------

    def test_start_sequence_in_the_window(self):
        self.load("?xdebugx")
        text = self.wait_overlay("[invoke] suggest_vm_name")
        lines = [line for line in text.split("\n") if line]
        version = self.app.invoke("app_version")
        boot = [line for line in lines if line.startswith("[boot]")]
        self.assertEqual(boot[:3], ["[boot] shell ready: true", "[boot] start (bridge: yes)",
                                    "[boot] version: " + version])
        calls = [line[len("[invoke] "):] for line in lines if line.startswith("[invoke] ")]
        self.assertEqual(calls[:4], ["app_version", "preflight", "sync_now", "suggest_vm_name"])
        # The version answer comes before the machine check starts.
        self.assertLess(lines.index("[boot] version: " + version), lines.index("[invoke] preflight"))
        overlay = self.app.execute("""
            var el = document.getElementById('debug-log'), cs = getComputedStyle(el);
            return [document.querySelectorAll('#debug-log').length, el.parentNode === document.body,
                    cs.position, cs.zIndex, cs.color, cs.backgroundColor, cs.bottom, cs.left];
        """)
        self.assertEqual(overlay, [1, True, "fixed", "9999", "rgb(167, 243, 208)", "rgb(31, 41, 55)",
                                   "0px", "0px"])
        self.shot("page-frame-debug-overlay")

    IFRAME = """
        var done = arguments[arguments.length - 1];
        var mode = arguments[0], answer = arguments[1];
        var old = document.getElementById('tbtest-frame');
        if (old) old.remove();
        var f = document.createElement('iframe');
        f.id = 'tbtest-frame';
        f.style.cssText = 'width:600px;height:400px';
        f.addEventListener('load', function () {
          var w = f.contentWindow;
          if (w.__TARNOW__) { done({injected: true}); return; }
          w.__calls = [];
          if (mode === 'late') {
            // A recording bridge that turns up while the page waits for one.
            setTimeout(function () {
              w.__TARNOW__ = {core: {invoke: function (cmd, args) {
                w.__calls.push([cmd, args === undefined ? null : args]);
                if (cmd !== 'app_version') return Promise.resolve(null);
                return answer.reject ? Promise.reject(answer.reject) : Promise.resolve(answer.value);
              }}};
            }, 300);
          }
        }, {once: true});
        f.src = 'index.html?debug';
        document.body.appendChild(f);
        done({injected: false});
    """

    def frame_state(self):
        return self.app.execute("""
            var d = document.getElementById('tbtest-frame').contentDocument, w = d.defaultView;
            var el = d.getElementById('debug-log');
            return {active: d.getElementById('app-screen').classList.contains('active'),
                    pill: d.getElementById('app-version').textContent,
                    overlay: el ? el.textContent.split('\\n').filter(Boolean) : [],
                    log: d.getElementById('log').textContent,
                    calls: w.__calls || []};
        """)

    def test_start_sequence_with_a_bridge_that_appears_late(self):
        self.load()
        cases = [
            ("version", {"value": "9.8.7"}, "v9.8.7", "[boot] version: 9.8.7"),
            ("empty", {"value": ""}, "", "[boot] version: empty response from app_version"),
            ("failed", {"reject": "hỏng rồi"}, "", "[boot] version step failed: hỏng rồi"),
        ]
        for name, answer, pill, line in cases:
            with self.subTest(case=name):
                r = self.app.execute_async(self.IFRAME, "late", answer)
                if r["injected"]:
                    self.skipTest("the shell injects its bridge into frames too")
                self.app.wait_for_script(
                    "var f = document.getElementById('tbtest-frame');"
                    "var w = f && f.contentWindow; return !!(w && w.__calls && w.__calls.length >= 4);")
                s = self.frame_state()
                self.assertTrue(s["active"])
                self.assertEqual(s["pill"], pill)
                self.assertEqual(s["calls"][:4], [["app_version", None], ["preflight", None],
                                                  ["sync_now", None],
                                                  ["suggest_vm_name", {"base": "tarnow-belfry"}]])
                boot = [x for x in s["overlay"] if x.startswith("[boot]")]
                self.assertEqual(boot[:3], ["[boot] shell ready: true", "[boot] start (bridge: yes)", line])

    def test_start_sequence_goes_on_without_a_bridge(self):
        self.load()
        r = self.app.execute_async(self.IFRAME, "none", None)
        if r["injected"]:
            self.skipTest("the shell injects its bridge into frames too")
        t0 = time.monotonic()
        self.app.wait_for_script(
            "var f = document.getElementById('tbtest-frame'); var d = f && f.contentDocument;"
            "return !!(d && d.getElementById('app-screen') &&"
            " d.getElementById('app-screen').classList.contains('active'));", timeout=60)
        waited = time.monotonic() - t0
        self.assertGreaterEqual(waited, 2.5)
        # The failed machine check and sync write their lines once their
        # calls have failed.
        self.app.wait_for_script(
            "var log = document.getElementById('tbtest-frame').contentDocument.getElementById('log').textContent;"
            "return log.indexOf('Lỗi kiểm tra hệ thống: ') >= 0 && log.indexOf('Lỗi đồng bộ: ') >= 0;")
        s = self.frame_state()
        boot = [x for x in s["overlay"] if x.startswith("[boot]")]
        self.assertEqual(boot[0], "[boot] shell ready: false")
        self.assertEqual(boot[1], "[boot] start (bridge: no)")
        self.assertTrue(boot[2].startswith("[boot] version step failed: "), boot)
        calls = [x[len("[invoke] "):] for x in s["overlay"] if x.startswith("[invoke] ")]
        self.assertEqual(calls[:4], ["app_version", "preflight", "sync_now", "suggest_vm_name"])
        self.assertEqual(s["pill"], "")
        self.assertIn("Lỗi kiểm tra hệ thống: ", s["log"])
        self.assertIn("Lỗi đồng bộ: ", s["log"])

    # -- debug overlay -------------------------------------------------------

    def test_which_pages_get_the_overlay(self):
        cases = [
            ("", None, False),
            ("", "0", False),
            ("", "1", True),
            ("?debug", None, True),
            ("?xdebugx", "0", True),
            ("?mode=nodebugging", None, True),
            ("?dbg=1", None, False),
        ]
        for query, setting, want in cases:
            with self.subTest(query=query, setting=setting):
                self.load(query, setting)
                # The start writes several debug lines; give it time to write them.
                self.app.wait_for_script("return document.getElementById('app-version').textContent !== ''")
                text = self.app.execute("debugLog('tbtest line');"
                                        "var el = document.getElementById('debug-log');"
                                        "return el ? el.textContent : null;")
                lines = None if text is None else text.split("\n")
                if want:
                    self.assertIsNotNone(lines)
                    self.assertEqual(lines[-2:], ["tbtest line", ""])
                    self.assertIn("[boot] shell ready: true", lines)
                else:
                    self.assertIsNone(lines)

    # Every control of the panel that shows and of the header, each brought
    # to the middle of the view as far as the page scrolls: those that then
    # lie under the overlay (or do not take a click at their middle).
    UNDER_OVERLAY = """
        var overlay = document.getElementById('debug-log').getBoundingClientRect();
        var controls = Array.from(document.querySelectorAll(
          '.app-header button, .tabs button, .tab-content.active button, .tab-content.active input,' +
          ' .tab-content.active a')).filter(function (c) { return c.getClientRects().length > 0; });
        return [controls.length, controls.filter(function (c) {
          c.scrollIntoView({block: 'center'});
          var r = c.getBoundingClientRect();
          var at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return r.bottom > overlay.top || !at || !(at === c || c.contains(at));
        }).map(function (c) { return c.id || c.className || c.textContent.trim(); })];
    """

    def test_the_overlay_leaves_every_control_reachable(self):
        before = self.app.cmd("GET", "/window/rect")
        self.app.cmd("POST", "/window/rect", {"width": 800, "height": 600})
        try:
            self.load("?debug")
            self.assertEqual(self.app.execute("return [innerWidth, innerHeight];"), [800, 600])
            # The overlay at its full height.
            self.app.execute("for (var i = 0; i < 80; i++) debugLog('tbtest line ' + i);")
            height = self.app.execute("return document.getElementById('debug-log').getBoundingClientRect().height;")
            self.assertAlmostEqual(height, 0.35 * 600, delta=1)
            for tab in ("setup", "vms"):
                with self.subTest(tab=tab):
                    self.app.click(f".tab[data-tab={tab}]")
                    count, covered = self.app.execute(self.UNDER_OVERLAY)
                    self.assertGreaterEqual(count, 2)
                    self.assertEqual(covered, [])
            # Real clicks reach the name field and the create button.
            self.app.click(".tab[data-tab=setup]")
            self.app.click("#f-vm-name")
            self.assertEqual(self.app.execute("return document.activeElement.id;"), "f-vm-name")
            self.app.bring_into_view(self.app.find("#btn-quick-create"))
            self.shot("debug-overlay-800x600")
            # A toast stands above the overlay.
            self.app.execute("toast('tbtest toast');")
            toast = self.app.wait_for_script(
                "var t = document.querySelector('.toast.show'); return t && t.getBoundingClientRect().bottom;")
            self.assertLessEqual(toast, 600 - height)
        finally:
            self.app.cmd("POST", "/window/rect", {"width": before["width"], "height": before["height"]})

    def test_error_handlers_write_debug_lines(self):
        self.load("?debug")
        self.app.execute("""
            setTimeout(function () { throw new Error('kaput'); });
            Promise.reject(new Error('bị từ chối'));
            Promise.reject('chuỗi trần');
        """)
        # The timer's error and the two rejections reach the handlers in
        # separate tasks whose order a busy machine may change.
        text = self.wait_overlay("kaput", "bị từ chối", "chuỗi trần")
        lines = text.split("\n")
        self.assertTrue(any(x.startswith("[error] ") and "kaput" in x for x in lines), lines)
        self.assertIn("[unhandled] bị từ chối", lines)
        self.assertIn("[unhandled] chuỗi trần", lines)

    # -- logo toggle ---------------------------------------------------------

    CLICKS = """
        var done = arguments[arguments.length - 1];
        var gaps = arguments[0], selector = arguments[1];
        var alerts = [];
        window.alert = function (m) { alerts.push(String(m)); };
        var target = document.querySelector(selector);
        var i = 0;
        (function next() {
          target.click();
          i++;
          if (i > gaps.length) {
            setTimeout(function () {
              done({alerts: alerts, setting: localStorage.getItem('debug'), count: logoClickCount});
            }, 20);
            return;
          }
          setTimeout(next, gaps[i - 1]);
        })();
    """

    def test_logo_toggle(self):
        on, off = "Debug overlay: ON (reload to apply)", "Debug overlay: OFF"
        cases = [
            # name, starting setting, gaps between clicks (ms), target, alerts, setting, count
            ("three quick", None, [60, 60], ".logo-sm", [on], "1", 0),
            ("three quick switch off", "1", [60, 60], ".logo-sm", [off], "0", 0),
            ("three quick from 0", "0", [60, 60], ".logo-sm", [on], "1", 0),
            ("each click restarts the wait", None, [400, 400], ".logo-sm", [on], "1", 0),
            ("one slow gap", None, [60, 700], ".logo-sm", [], None, 1),
            ("first gap slow", None, [700, 60], ".logo-sm", [], None, 2),
            ("four quick", None, [60, 60, 60], ".logo-sm", [on], "1", 1),
            ("six quick", None, [60, 60, 60, 60, 60], ".logo-sm", [on, off], "0", 0),
            ("elsewhere", None, [60, 60], ".brand-name", [], None, 0),
        ]
        for name, setting, gaps, target, alerts, want_setting, count in cases:
            with self.subTest(case=name):
                self.load("", setting)
                r = self.app.execute_async(self.CLICKS, gaps, target)
                self.assertEqual(r["alerts"], alerts)
                self.assertEqual(r["setting"], want_setting)
                self.assertEqual(r["count"], count)
                # The count falls back to 0 600 ms after the last click.
                self.assertEqual(self.sleep_in_page(700, "logoClickCount"), 0)

    def test_switching_on_lets_the_next_debug_line_open_the_overlay(self):
        self.load("", None)
        self.app.execute("debugLog('before');")
        self.assertIsNone(self.overlay_lines())
        r = self.app.execute_async(self.CLICKS, [60, 60], ".logo-sm")
        self.assertEqual(r["setting"], "1")
        text = self.app.execute("debugLog('after');"
                                "return document.getElementById('debug-log').textContent;")
        # Background work may write its own lines first; ours ends the overlay.
        self.assertTrue(text.endswith("\nafter\n") or text == "after\n", text)
        self.assertNotIn("before", text)

    def test_real_clicks_raise_the_browser_alert(self):
        self.load("", None)
        logo = self.app.find(".logo-sm")
        # The three clicks go in from one script so that they land within 600 ms.
        self.app.execute("var l = document.querySelector('.logo-sm');"
                         "setTimeout(function () { l.click(); l.click(); l.click(); }, 50);")
        text = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and text is None:
            try:
                text = self.app.cmd("GET", "/alert/text")
            except wd.WebDriverError:
                time.sleep(0.05)
        self.assertEqual(text, "Debug overlay: ON (reload to apply)")
        self.app.cmd("POST", "/alert/accept")
        self.assertEqual(self.app.execute("return localStorage.getItem('debug');"), "1")
        # A pointer click through the driver counts like any other.
        self.app.execute("localStorage.removeItem('debug');")
        self.app.click(logo)
        self.assertEqual(self.app.execute("return logoClickCount;"), 1)


if __name__ == "__main__":
    unittest.main()
