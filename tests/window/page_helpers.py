"""What several window tests share: the engine beside them, a page copy in an
iframe with a recording bridge, one application for a whole test class, and
the native dialogs and screenshots driven through the X server.
"""

import json
import os
import shutil
import subprocess
import time
import unittest

import wd

BASE_IMAGE = "ubuntu:24.04"
FOLDER_PICKER = "Chọn folder để chia sẻ với sandbox"


def docker(*args, check=True, timeout=180):
    return subprocess.run(["docker", *args], capture_output=True, text=True, timeout=timeout, check=check)


def engine_answers(image=BASE_IMAGE):
    """Whether the engine of DOCKER_HOST answers and holds `image`."""
    if not shutil.which("docker"):
        return False
    r = docker("version", "--format", "{{.Server.Version}}", check=False)
    return r.returncode == 0 and docker("image", "inspect", image, check=False).returncode == 0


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
    """The X window of the visible native dialog titled `title`."""
    return app.x("xdotool", "search", "--sync", "--onlyvisible", "--name", f"^{title}$").split()[0]


def pick_folder_in_home(app, relative):
    """Answers the native folder picker with keys: `relative` below HOME."""
    wid = dialog_window(app, FOLDER_PICKER)
    app.x("xdotool", "windowfocus", "--sync", wid)
    time.sleep(0.3)
    app.x("xdotool", "key", "alt+Home")
    time.sleep(0.5)
    app.x("xdotool", "key", "ctrl+l")
    time.sleep(0.2)
    app.x("xdotool", "type", "--delay", "10", relative)
    time.sleep(0.4)
    app.x("xdotool", "key", "Return")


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
