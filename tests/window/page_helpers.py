"""What several window tests share: the engine beside them, a page copy in an
iframe with a recording bridge, one application for a whole test class, and
the native dialogs and screenshots driven through the X server.
"""

import functools
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

import wd

BASE_IMAGE = "ubuntu:24.04"
FOLDER_PICKER = "Chọn folder để chia sẻ với sandbox"


def docker(*args, check=True, timeout=180):
    return subprocess.run(["docker", *args], capture_output=True, text=True, timeout=timeout, check=check)


# The line a window test prints when it skips for want of an engine; ctest
# reports a test whose output holds it as skipped (tests/window/CMakeLists.txt).
ENGINE_SKIP_LINE = "window test skipped, no container engine: "


def engines_required():
    """Whether this run requires the engines: .ci/run sets
    TARNOW_REQUIRE_ENGINES=1, and CI=true means the same."""
    return os.environ.get("TARNOW_REQUIRE_ENGINES") == "1" or os.environ.get("CI") == "true"


@functools.lru_cache(maxsize=None)
def engine_missing(image=BASE_IMAGE):
    """Why the engine of DOCKER_HOST cannot serve the tests (no docker
    program, no answer, no `image`), or None when it can."""
    if not shutil.which("docker"):
        return "no docker program on PATH"
    try:
        r = docker("version", "--format", "{{.Server.Version}}", check=False, timeout=30)
        if r.returncode != 0:
            return "the engine of DOCKER_HOST does not answer: " + (r.stderr.strip() or f"exit {r.returncode}")
        if docker("image", "inspect", image, check=False, timeout=30).returncode != 0:
            return f"the engine of DOCKER_HOST has no image {image}"
    except subprocess.TimeoutExpired:
        return "the engine of DOCKER_HOST does not answer within 30 s"
    return None


def require_engine(image=BASE_IMAGE):
    """The window tests' one rule for a missing engine, called where a test
    (or its class) sets up: where the run requires the engines the test
    fails; in a developer's own run it is skipped with a line saying why."""
    why = engine_missing(image)
    if why is None:
        return
    if engines_required():
        raise AssertionError("this run requires the engines (TARNOW_REQUIRE_ENGINES=1 or CI=true), but " + why)
    print(ENGINE_SKIP_LINE + why, file=sys.stderr, flush=True)
    raise unittest.SkipTest(why)


def frame_script(style, install):
    """An async script that loads index.html into a fresh iframe
    "tbtest-frame" (CSS text `style`) and, before the copy's start sequence
    looks for a bridge, runs the JavaScript `install`, which sees the copy's
    window as `w` and the script's first argument as `answers`. The shell
    injects its bridge into the top frame only; the script answers
    {injected: true} where the copy has one all the same."""
    return """
    var done = arguments[arguments.length - 1];
    var answers = arguments[0];
    var old = document.getElementById('tbtest-frame');
    if (old) old.remove();
    var f = document.createElement('iframe');
    f.id = 'tbtest-frame';
    f.style.cssText = """ + json.dumps(style) + """;
    f.addEventListener('load', function () {
      var w = f.contentWindow;
      if (w.__TARNOW__) { done({injected: true}); return; }
""" + install + """
      done({injected: false});
    }, {once: true});
    f.src = 'index.html';
    document.body.appendChild(f);
"""


# The recording bridge: every command call is recorded in __rec.calls (and the
# copy's performance.now() at the call in __rec.callTimes) and
# answered from __rec.answers (command -> {value} | {reject}); a command named
# in __rec.hold is held back in __rec.held until the test answers it, in any
# order. The native question and folder picker are recorded as well
# (__rec.asks, __rec.opens), answered from __rec.askAnswers/__rec.openAnswers,
# or held like a command under the names "dialog.ask" and "dialog.open".
# The copy's clock (Date.now) runs __rec.clockOffset ms ahead of the real one.
# Every toast the copy shows is kept in __rec.toasts ([classes, text]): a toast
# stands 4.5 s, less than a step may take on a busy machine.
RECORDING_BRIDGE = """
      var rec = w.__rec = {calls: [], callTimes: [], held: [], hold: answers.__hold || {}, answers: answers, asks: [],
                           askAnswers: [], opens: [], openAnswers: [], clockOffset: 0};
      var held = function (cmd, args) {
        return new Promise(function (res, rej) { rec.held.push({cmd: cmd, args: args, res: res, rej: rej}); });
      };
      rec.toasts = [];
      new w.MutationObserver(function (records) {
        records.forEach(function (r) { r.addedNodes.forEach(function (t) {
          if (t.classList && t.classList.contains('toast')) rec.toasts.push([t.className.replace(' show', ''), t.textContent]);
        }); });
      }).observe(w.document.getElementById('toasts'), {childList: true});
      var realNow = w.Date.now.bind(w.Date);
      w.Date.now = function () { return realNow() + rec.clockOffset; };
      w.__TARNOW__ = {
        core: {invoke: function (cmd, args) {
          rec.calls.push([cmd, args === undefined ? null : JSON.parse(JSON.stringify(args))]);
          rec.callTimes.push(w.performance.now());
          if (rec.hold[cmd]) return held(cmd, args);
          var a = rec.answers[cmd];
          if (!a) return Promise.reject('command ' + cmd + ' not found');
          if ('reject' in a) return Promise.reject(a.reject);
          return Promise.resolve(JSON.parse(JSON.stringify(a.value)));
        }},
        event: {listen: function () { return Promise.resolve(function () {}); }},
        dialog: {
          ask: function (message, opts) {
            rec.asks.push([message, opts]);
            if (rec.hold['dialog.ask']) return held('dialog.ask', [message, opts]);
            return Promise.resolve(rec.askAnswers.length ? rec.askAnswers.shift() : false);
          },
          open: function (opts) {
            rec.opens.push(opts);
            if (rec.hold['dialog.open']) return held('dialog.open', opts);
            var a = rec.openAnswers.length ? rec.openAnswers.shift() : {value: null};
            return 'reject' in a ? Promise.reject(a.reject) : Promise.resolve(a.value);
          }
        }
      };
"""

RECORDING_FRAME = frame_script(
    "position:fixed;inset:0;width:100%;height:100%;border:0;background:#fff;z-index:500", RECORDING_BRIDGE)


class OneAppPerClass(unittest.TestCase):
    """Starts one application, with the extra environment ENV, for all the
    tests of the class, and closes it after them."""

    ENV = {}
    app = None

    @classmethod
    def setUpClass(cls):
        cls.app = wd.App(extra_env=cls.ENV).__enter__()

    @classmethod
    def tearDownClass(cls):
        if cls.app:
            cls.app.close()
            cls.app = None


def dialog_window(app, title):
    """The X window of the visible native dialog titled `title` (waiting for it
    as long as a busy machine may take to show it)."""
    return str(app.wait_window(title, timeout=120))


def pick_folder_in_home(app, relative):
    """Answers the native folder picker with keys: `relative` below HOME.
    Returns once the picker has closed. The picker takes keys only as fast as
    it opens its home folder and its location field, which a busy machine can
    hold up beyond the pauses between the keys: a picker still open a while
    after its Return is given the whole sequence again, from its home."""
    wid = dialog_window(app, FOLDER_PICKER)
    for attempt in range(3):
        app.x("xdotool", "windowfocus", "--sync", wid)
        time.sleep(0.3)
        app.x("xdotool", "key", "alt+Home")
        time.sleep(0.5)
        app.x("xdotool", "key", "ctrl+l")
        time.sleep(0.2)
        app.x("xdotool", "key", "ctrl+a")
        app.x("xdotool", "type", "--delay", "10", relative)
        time.sleep(0.4)
        app.x("xdotool", "key", "Return")
        deadline = time.monotonic() + 30
        while str(app.window_id_or_none(FOLDER_PICKER)) == wid:
            if time.monotonic() > deadline:
                break
            time.sleep(0.2)
        else:
            return
    raise AssertionError(f"the folder picker is still open after choosing {relative!r} three times")


def settle(app):
    """Returns once the page has run the tasks it had queued before (a
    rendering made a few cards per task, the rest of an answer's handling):
    its timers of no delay fire in order, after those queued earlier. For a
    check that something did not happen, without sleeping."""
    for _ in range(2):
        app.execute_async("setTimeout(arguments[arguments.length - 1], 0);")


def shot(app, name, pointer_away=False):
    """Saves a picture of the native window under $ARTIFACTS_DIR (the
    driver's own screenshot can lag a frame behind or stall). With
    `pointer_away` the pointer moves to the corner first, so that no native
    tooltip hides part of the picture."""
    if pointer_away:
        app.x("xdotool", "mousemove", "1", "1")
    time.sleep(0.3)
    path = os.path.join(wd.artifacts_dir(), name + ".png")
    app.x("import", "-window", str(app.window_id()), path)
    return path


class RecordingPage(OneAppPerClass):
    """Tests of the page against the recording bridge: each test starts a
    fresh copy of the page in a frame over the whole window, answered from
    BASE_ANSWERS and its own, and the driver works inside that frame."""

    BASE_ANSWERS = {}

    def start_page(self, hold=(), **answers):
        """A fresh page in the frame with the recording bridge, the commands
        of `hold` held back from the start. Returns once the start sequence
        is over: the machine check has answered and the sync's own reload
        went out (unless they are held)."""
        self.app.cmd("POST", "/frame", {"id": None})
        self.app.navigate(wd.PAGE_URL)
        self.app.wait_for_script("return document.readyState === 'complete' && !!window.__TARNOW__")
        merged = dict(self.BASE_ANSWERS)
        merged.update(answers)
        merged["__hold"] = {cmd: True for cmd in hold}
        r = self.app.execute_async(RECORDING_FRAME, merged)
        if r["injected"]:
            self.fail("the shell injects its bridge into frames too: no recording bridge possible")
        frame = self.app.find("#tbtest-frame")
        self.app.cmd("POST", "/frame", {"id": {wd.ELEMENT_KEY: frame}})
        self.app.wait_for_script(
            "return window.__rec && document.getElementById('app-screen').classList.contains('active') &&"
            " __rec.calls.some(function (c) { return c[0] === 'suggest_vm_name'; }) &&"
            " (__rec.hold.preflight || !document.querySelector('#preflight-status .checking')) &&"
            " (__rec.hold.sync_now || __rec.calls.some(function (c) { return c[0] === 'list_vms'; }));",
            timeout=60)

    def js(self, script, *args):
        return self.app.execute(script, *args)

    def answer(self, cmd, value=None, reject=None):
        if reject is not None:
            self.js("__rec.answers[arguments[0]] = {reject: arguments[1]};", cmd, reject)
        else:
            self.js("__rec.answers[arguments[0]] = {value: arguments[1]};", cmd, value)

    def hold(self, *cmds):
        for cmd in cmds:
            self.js("__rec.hold[arguments[0]] = true;", cmd)

    def unhold(self, *cmds):
        """Later calls of the commands (all without arguments) answer at once again."""
        if cmds:
            for cmd in cmds:
                self.js("delete __rec.hold[arguments[0]];", cmd)
        else:
            self.js("__rec.hold = {};")

    def held(self, cmd):
        """How many calls of cmd are held back now."""
        return self.js("var cmd = arguments[0];"
                       "return __rec.held.filter(function (h) { return h.cmd === cmd; }).length;", cmd)

    def release(self, cmd, value=None, reject=None, index=0):
        """Answers the index-th held call of cmd (waiting for it to be made)."""
        self.app.wait_for_script(
            "var cmd = arguments[0];"
            "return __rec.held.filter(function (h) { return h.cmd === cmd; }).length > arguments[1];",
            cmd, index, timeout=30)
        self.js("""
            var cmd = arguments[0], i = arguments[1], rejected = arguments[2], v = arguments[3];
            var h = __rec.held.filter(function (x) { return x.cmd === cmd; })[i];
            __rec.held.splice(__rec.held.indexOf(h), 1);
            if (rejected) h.rej(v); else h.res(v);
        """, cmd, index, reject is not None, reject if reject is not None else value)

    def release_all(self, cmd, value=None, reject=None):
        """Answers every held call of cmd alike."""
        self.js("""
            var cmd = arguments[0], rejected = arguments[1], v = arguments[2];
            var mine = __rec.held.filter(function (h) { return h.cmd === cmd; });
            __rec.held = __rec.held.filter(function (h) { return h.cmd !== cmd; });
            mine.forEach(function (h) { if (rejected) h.rej(v); else h.res(v); });
        """, cmd, reject is not None, reject if reject is not None else value)

    def calls(self, cmd=None):
        calls = self.js("return __rec.calls;")
        return [c for c in calls if cmd is None or c[0] == cmd]

    def wait_calls(self, cmd, count, timeout=30):
        """Waits until cmd has been called `count` times; returns those calls."""
        self.app.wait_for_script("var cmd = arguments[0];"
                                 "return __rec.calls.filter(function (c) { return c[0] === cmd; }).length"
                                 " >= arguments[1];", cmd, count, timeout=timeout)
        return self.calls(cmd)

    def toasts(self):
        """Every toast shown since the page started: [classes, text]."""
        return self.js("return __rec.toasts;")

    def wait_toast(self, text, kind=None, timeout=30):
        """Waits until a toast with `text` (and of `kind`) has been shown."""
        return self.app.wait_for_script(
            "var text = arguments[0], kind = arguments[1];"
            "return __rec.toasts.some(function (t) {"
            " return t[1] === text && (!kind || t[0].split(' ').indexOf('toast-' + kind) >= 0); });",
            text, kind, timeout=timeout)

    def shot(self, name):
        return shot(self.app, name, pointer_away=True)
