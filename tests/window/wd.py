"""A small WebDriver harness for driving the real application window.

It starts a private Xvfb display and Debian's WebKitWebDriver on free ports,
gives the application a temporary HOME and XDG directories of its own, and
speaks plain W3C WebDriver over HTTP (standard library only). Use it as a
context manager:

    with wd.App() as app:
        app.wait_for_script("return document.readyState === 'complete'")
        version = app.invoke("app_version")

Environment: TARNOW_APP (the executable, required unless `binary` is given),
ARTIFACTS_DIR (where screenshots and logs go; default: a temp dir),
TARNOW_WD_KEEP=1 keeps the temporary home for inspection.
"""

import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
PAGE_URL = "app://localhost/index.html"
TITLE = "Tarnow Belfry Ruvavaz"
# WebDriver's codes of the keys the tests press.
KEYS = {"tab": "\ue004", "enter": "\ue007", "shift": "\ue008", "escape": "\ue00c"}


class WebDriverError(Exception):
    """A WebDriver command failed: `error` is the W3C error code."""

    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.status = status
        self.error = error
        self.message = message


class ScriptRejected(Exception):
    """A bridge call made through App.invoke/App.call was rejected."""


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def artifacts_dir():
    d = os.environ.get("ARTIFACTS_DIR")
    if not d:
        d = os.path.join(tempfile.gettempdir(), "tarnow-artifacts")
    os.makedirs(d, exist_ok=True)
    return d


def start_xvfb(size="1280x800x24"):
    """Starts Xvfb on a free display; returns (process, ':N')."""
    r, w = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(w), "-screen", "0", size, "-nolisten", "tcp", "-noreset"],
        pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    data = b""
    deadline = time.monotonic() + 15
    with os.fdopen(r, "rb") as f:
        while not data.endswith(b"\n") and time.monotonic() < deadline:
            chunk = f.read(1)
            if not chunk:
                break
            data += chunk
    if not data.strip():
        proc.kill()
        raise RuntimeError("Xvfb did not report a display")
    return proc, ":" + data.decode().strip()


def children_of(pid):
    """Direct child PIDs of `pid`, from /proc."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                out.append(int(name))
        except (OSError, IndexError, ValueError):
            pass
    return out


def proc_status(pid):
    """The /proc/PID/status fields as a dict of strings."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return out


def proc_exe(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return ""


class App:
    """One application instance under WebDriver, on a private display."""

    def __init__(self, binary=None, extra_env=None, load_page=True, timeout=30):
        self.binary = os.path.abspath(binary or os.environ["TARNOW_APP"])
        self.extra_env = dict(extra_env or {})
        self.load_page = load_page
        self.timeout = timeout
        self.xvfb = None
        self.display = None
        self.driver = None
        self.port = None
        self.session = None
        self.tmp = None
        self.home = None
        self.data_home = None
        self._log = None

    # -- lifecycle ---------------------------------------------------------

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def start(self):
        self.tmp = tempfile.mkdtemp(prefix="tbtest-window-")
        self.home = os.path.join(self.tmp, "home")
        self.data_home = os.path.join(self.tmp, "data")
        for d in (self.home, self.data_home, os.path.join(self.tmp, "config"),
                  os.path.join(self.tmp, "cache"), os.path.join(self.tmp, "runtime")):
            os.makedirs(d, mode=0o700)
        self.xvfb, self.display = start_xvfb()
        env = dict(os.environ)
        env.update({
            "HOME": self.home,
            "XDG_DATA_HOME": self.data_home,
            "XDG_CONFIG_HOME": os.path.join(self.tmp, "config"),
            "XDG_CACHE_HOME": os.path.join(self.tmp, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.tmp, "runtime"),
            "DISPLAY": self.display,
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
            # The page checks for updates at start: in a test that check goes
            # to a closed port on this machine, never to the maker's site.
            "TARNOW_TEST_UPDATE_ENDPOINT": "https://127.0.0.1:9/latest.json",
        })
        env.pop("WAYLAND_DISPLAY", None)
        env.update(self.extra_env)
        self.port = free_port()
        self._log = open(os.path.join(self.tmp, "driver.log"), "wb")
        self.driver = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1"],
            env=env, stdout=self._log, stderr=subprocess.STDOUT, start_new_session=True)
        self._wait_driver()
        self.start_time = time.monotonic()
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": self.binary, "args": ["--automation"]}}}}
        value = self._request("POST", "/session", caps)
        self.session = value["sessionId"]
        self.set_timeouts(script=self.timeout * 1000)
        if self.load_page:
            self.wait_for_page()

    def _wait_driver(self):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            try:
                self._request("GET", "/status")
                return
            except (OSError, WebDriverError):
                if self.driver.poll() is not None:
                    raise RuntimeError("WebKitWebDriver exited early")
                time.sleep(0.05)
        raise RuntimeError("WebKitWebDriver did not answer")

    def close(self):
        if self.session:
            try:
                self._request("DELETE", f"/session/{self.session}", timeout=10)
            except (OSError, WebDriverError):
                pass
            self.session = None
        if self.driver:
            pid = self.driver.pid
            self.driver.terminate()
            try:
                self.driver.wait(5)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()
            # The application runs in the driver's process group.
            try:
                os.killpg(pid, signal.SIGKILL)
            except OSError:
                pass
            self.driver = None
        if self._log:
            self._log.close()
            self._log = None
        if self.xvfb:
            self.xvfb.terminate()
            try:
                self.xvfb.wait(5)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()
                self.xvfb.wait()
            self.xvfb = None
        if self.tmp and os.environ.get("TARNOW_WD_KEEP") != "1":
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.tmp = None

    def driver_log(self):
        with open(os.path.join(self.tmp, "driver.log"), "rb") as f:
            return f.read().decode(errors="replace")

    # -- HTTP --------------------------------------------------------------

    def _request(self, method, path, body=None, timeout=None):
        data = None if body is None else json.dumps(body).encode()
        if method == "POST" and data is None:
            data = b"{}"
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout or self.timeout + 30) as resp:
                payload = json.loads(resp.read().decode() or "{}")
        except urllib.error.HTTPError as e:
            try:
                v = json.loads(e.read().decode()).get("value", {})
            except ValueError:
                v = {}
            raise WebDriverError(e.code, v.get("error", "unknown error"), v.get("message", "")) from None
        return payload.get("value")

    def cmd(self, method, path, body=None):
        return self._request(method, f"/session/{self.session}{path}", body)

    # -- WebDriver commands ------------------------------------------------

    def set_timeouts(self, script=None, page_load=None, implicit=None):
        t = {}
        if script is not None:
            t["script"] = script
        if page_load is not None:
            t["pageLoad"] = page_load
        if implicit is not None:
            t["implicit"] = implicit
        self.cmd("POST", "/timeouts", t)

    def navigate(self, url):
        self.cmd("POST", "/url", {"url": url})

    def url(self):
        return self.cmd("GET", "/url")

    def title(self):
        return self.cmd("GET", "/title")

    def execute(self, script, *args):
        """Runs `script` as a function body in the page; returns its value."""
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        """Runs `script` with a callback as its last argument (arguments[arguments.length-1])."""
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)})

    def find(self, css):
        v = self.cmd("POST", "/element", {"using": "css selector", "value": css})
        return v[ELEMENT_KEY]

    def find_all(self, css):
        return [v[ELEMENT_KEY] for v in self.cmd("POST", "/elements", {"using": "css selector", "value": css})]

    def element(self, element):
        """An element reference: a CSS selector is looked up, a reference kept."""
        if not isinstance(element, str) or element.startswith(("#", ".", "[")):
            return self.find(element)
        return element

    def bring_into_view(self, element, block="center"):
        """Scrolls the element into the view (by default to its middle) and
        waits until its box stands still. WebDriver's own scrolling brings a
        target only to the nearest edge, where a sticky header can cover it
        or a row that is still being laid out can push it away."""
        self.execute_async("""
            var el = arguments[0], block = arguments[1], done = arguments[arguments.length - 1];
            el.scrollIntoView({block: block, inline: 'center'});
            var last = null, still = 0, tries = 0;
            (function look() {
              var r = el.getBoundingClientRect();
              var box = [r.left, r.top, r.width, r.height].join();
              still = box === last ? still + 1 : 0;
              last = box;
              if (still >= 2 || ++tries > 100) { done(box); return; }
              setTimeout(look, 20);
            })();
        """, {ELEMENT_KEY: element}, block)
        return element

    # Notes where the next click lands: whether the element (or a child) is
    # its target. A capture listener of the window sees it before the page's.
    WATCH_CLICK = """
        var el = arguments[0];
        window.__tbClick = {el: el, hit: null};
        if (!window.__tbClickWatch) {
          window.__tbClickWatch = true;
          window.addEventListener('click', function (e) {
            var w = window.__tbClick;
            if (w && w.hit === null) w.hit = w.el === e.target || w.el.contains(e.target);
          }, true);
        }
        return el.disabled === true;
    """

    def click(self, element):
        """WebDriver's element click on a target first brought to the middle of
        the view. The driver finds the point to click and sends the click in
        steps; on a busy machine the page can move the target in between (a
        list re-rendered above it, rows that open), and the click then lands
        on whatever lies there, or the driver refuses it as covered or out of
        reach. Each time the target is brought back and clicked again; one given by
        selector is also looked up again when the page replaced it. A click
        that reached the target is never sent again."""
        by_selector = not (isinstance(element, str) and not element.startswith(("#", ".", "[")))
        attempts = 5
        for attempt in range(attempts):
            ref = None
            last = attempt == attempts - 1
            try:
                ref = self.bring_into_view(self.element(element))
                disabled = self.execute(self.WATCH_CLICK, {ELEMENT_KEY: ref})
                self.cmd("POST", f"/element/{ref}/click")
                # None: the click led to another document (no watch there).
                try:
                    hit = self.execute("var w = window.__tbClick; window.__tbClick = null;"
                                       " return w ? w.hit : null;")
                except WebDriverError:
                    return  # a document that is being replaced
                if hit is not False or disabled:
                    return
                if last:
                    raise WebDriverError(0, "click missed", "the click landed beside its target, now under "
                                         + self.cover_of(ref))
            except WebDriverError as e:
                # "not interactable": the driver found no point of the target
                # in the view, as while a re-layout is under way.
                if e.error in ("element click intercepted", "element not interactable") and not last:
                    continue
                if e.error in ("element click intercepted", "element not interactable"):
                    raise WebDriverError(e.status, e.error, "covered by " + self.cover_of(ref)) from None
                if not by_selector or e.error != "stale element reference" or last:
                    raise

    def cover_of(self, element):
        """What lies over the middle of the element: tag, id and classes."""
        try:
            return str(self.execute("""
                var el = arguments[0], r = el.getBoundingClientRect();
                var top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
                var d = function (e) { return e ? e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
                  (e.className && typeof e.className === 'string' ? '.' + e.className.split(' ').join('.') : '') : 'nothing'; };
                return d(top) + ' at ' + Math.round(r.left + r.width / 2) + ',' + Math.round(r.top + r.height / 2) +
                  ' of ' + innerWidth + 'x' + innerHeight + ', target ' + d(el);
            """, {ELEMENT_KEY: element}))
        except WebDriverError as e:
            return f"(unknown: {e})"

    def pointer_clicks(self, element, count=2, block="center"):
        """`count` real pointer clicks in a row on the element's centre (a
        double click for 2), after bringing it into the view (`block` as for
        scrollIntoView). When this returns, the page has handled them."""
        element = self.bring_into_view(self.element(element), block)
        steps = [{"type": "pointerMove", "origin": {ELEMENT_KEY: element}, "x": 0, "y": 0}]
        for _ in range(count):
            steps += [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
        self.cmd("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse",
                                                   "parameters": {"pointerType": "mouse"}, "actions": steps}]})
        self.cmd("DELETE", "/actions")

    def pointer_click_at(self, x, y):
        """One real pointer click at a point of the view (CSS pixels)."""
        self.cmd("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse",
                                                   "parameters": {"pointerType": "mouse"}, "actions": [
                                                       {"type": "pointerMove", "origin": "viewport",
                                                        "x": int(x), "y": int(y)},
                                                       {"type": "pointerDown", "button": 0},
                                                       {"type": "pointerUp", "button": 0}]}]})
        self.cmd("DELETE", "/actions")

    def press(self, *keys):
        """Presses `keys` together (a chord such as shift+Tab: every key down
        in order, then up in reverse) at whatever has the focus, as a keyboard
        does. Keys are WebDriver's key codes, e.g. KEYS["tab"]."""
        downs = [{"type": "keyDown", "value": k} for k in keys]
        ups = [{"type": "keyUp", "value": k} for k in reversed(keys)]
        self.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": downs + ups}]})
        self.cmd("DELETE", "/actions")

    def text(self, element):
        if element.startswith(("#", ".", "[")):
            element = self.find(element)
        return self.cmd("GET", f"/element/{element}/text")

    def screenshot(self, name):
        """Saves a PNG of the page under $ARTIFACTS_DIR; returns its path."""
        png = base64.b64decode(self.cmd("GET", "/screenshot"))
        path = os.path.join(artifacts_dir(), name if name.endswith(".png") else name + ".png")
        with open(path, "wb") as f:
            f.write(png)
        return path

    def wait_for_script(self, script, *args, timeout=None, interval=0.05):
        """Polls `script` until it returns a truthy value; returns that value."""
        deadline = time.monotonic() + (timeout or self.timeout)
        last = None
        while time.monotonic() < deadline:
            try:
                last = self.execute(script, *args)
                if last:
                    return last
            except WebDriverError as e:
                last = e
            time.sleep(interval)
        raise TimeoutError(f"condition not met: {script!r} (last: {last!r})")

    def wait_for_page(self):
        """Loads the application's page (if the window shows something else) and waits for it."""
        try:
            current = self.url()
        except WebDriverError:
            current = ""
        if not (current or "").startswith("app://localhost/"):
            self.navigate(PAGE_URL)
        self.wait_for_script("return document.readyState === 'complete' && !!window.__TARNOW__")

    # -- the bridge --------------------------------------------------------

    def call(self, expression, *args):
        """Awaits a bridge promise written as a JS expression over `args`
        (e.g. "__TARNOW__.core.invoke(args[0], args[1])"); returns its value or
        raises ScriptRejected with the rejection's string form."""
        script = ("var done = arguments[arguments.length - 1];"
                  "var args = Array.prototype.slice.call(arguments, 0, -1);"
                  "Promise.resolve().then(function () { return " + expression + "; })"
                  ".then(function (v) { done({ok: true, value: v === undefined ? null : v}); },"
                  "      function (e) { done({ok: false, error: String(e)}); });")
        r = self.execute_async(script, *args)
        if not r["ok"]:
            raise ScriptRejected(r["error"])
        return r["value"]

    def invoke(self, command, args=None):
        """A command call through the page's bridge."""
        if args is None:
            return self.call("window.__TARNOW__.core.invoke(args[0])", command)
        return self.call("window.__TARNOW__.core.invoke(args[0], args[1])", command, args)

    # -- the native window -------------------------------------------------

    def x(self, *argv, timeout=20):
        """Runs an X client (xdotool, xwininfo, import) on the private display; its output."""
        env = dict(os.environ, DISPLAY=self.display)
        return subprocess.run(list(argv), env=env, capture_output=True, text=True, timeout=timeout,
                              check=True).stdout

    def wait_window(self, title, timeout=20):
        """The id of the first visible X window titled `title`, once there is
        one. xdotool's own --sync gives up with status 1 when a window of the
        display goes away during its search (a closing dialog, a tooltip), as
        they do at any moment on a busy machine, so each search here is a
        single look and the wait is kept here."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.window_id_or_none(title)
            if found is not None:
                return found
            if time.monotonic() > deadline:
                raise TimeoutError(f"no visible window titled {title!r} within {timeout} s"
                                   f" (visible: {self.window_names()})")
            time.sleep(0.2)

    def window_id_or_none(self, title):
        """A look for a visible X window titled `title`: its id, or None. A
        search that an X error broke off (a window went away during it) is
        made again."""
        env = dict(os.environ, DISPLAY=self.display)
        for _ in range(50):
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], env=env,
                               capture_output=True, text=True, timeout=20)
            ids = r.stdout.split() if r.returncode == 0 else []
            if ids:
                return int(ids[0])
            if "X Error" not in r.stderr:
                return None
        raise RuntimeError(f"xdotool's search for {title!r} kept failing: {r.stderr.strip()}")

    def window_names(self):
        """The names of the display's visible windows, for a failure's message."""
        try:
            ids = self.x("xdotool", "search", "--onlyvisible", "--name", "").split()
        except (subprocess.SubprocessError, OSError):
            return []
        names = []
        for wid in ids:
            try:
                names.append(self.x("xdotool", "getwindowname", wid).strip())
            except (subprocess.SubprocessError, OSError):
                pass
        return [n for n in names if n]

    def window_id(self, title=TITLE):
        return self.wait_window(title)

    def window_rect(self, title=TITLE):
        """The native window's inner geometry from xwininfo: dict x, y, width, height."""
        info = self.x("xwininfo", "-id", str(self.window_id(title)))
        fields = {}
        for line in info.splitlines():
            k, _, v = line.strip().partition(":")
            fields[k] = v.strip()
        return {"x": int(fields["Absolute upper-left X"]), "y": int(fields["Absolute upper-left Y"]),
                "width": int(fields["Width"]), "height": int(fields["Height"])}

    def window_title(self, title=TITLE):
        return self.x("xdotool", "getwindowname", str(self.window_id(title))).strip()

    def app_pid(self):
        """The application's process (the driver's child running our binary)."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            for pid in children_of(self.driver.pid):
                if proc_exe(pid) == self.binary:
                    return pid
            time.sleep(0.05)
        raise RuntimeError("application process not found")

    def web_process_pids(self):
        """WebKit's web content processes started by the application."""
        return [p for p in children_of(self.app_pid()) if proc_exe(p).endswith("WebKitWebProcess")]

    def state_file(self):
        return os.path.join(self.data_home, "us.halvorix.tarnow", "state.json")


class Attached(App):
    """A session with an application that the caller started itself, with
    --automation and its inspector server on 127.0.0.1:`target_port`
    (WEBKIT_INSPECTOR_SERVER in `env`). The caller owns the application, its
    display and home; closing ends only the driver, so the application goes on
    (and may be attached to again, after it restarted itself)."""

    def __init__(self, target_port, env, timeout=60):
        super().__init__(binary="/", load_page=False, timeout=timeout)
        self.target_port = target_port
        self.env = dict(env)

    def start(self):
        self.tmp = tempfile.mkdtemp(prefix="tbtest-attach-")
        self.port = free_port()
        self._log = open(os.path.join(self.tmp, "driver.log"), "wb")
        self.driver = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1",
             f"--target=127.0.0.1:{self.target_port}"],
            env=self.env, stdout=self._log, stderr=subprocess.STDOUT, start_new_session=True)
        self._wait_driver()
        # The application's inspector server may come up after the driver.
        deadline = time.monotonic() + self.timeout
        while True:
            try:
                self.session = self._request("POST", "/session", {"capabilities": {"alwaysMatch": {}}})["sessionId"]
                break
            except (OSError, WebDriverError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.5)
        self.set_timeouts(script=self.timeout * 1000)

    def close(self):
        self.session = None  # deleting the session would close the application's window
        super().close()
