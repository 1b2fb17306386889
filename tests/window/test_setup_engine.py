"""The setup panel in the real window with the real back end and engine, used
as a person would (keys into the name field, pointer clicks), each step
checked on the page and outside it: the engine's containers, the state file
and ~/.ssh/config in the test's HOME, and ssh through the new alias.

- With the engine up: the machine check; "Tạo ngay" (a double click creates
  one sandbox), the success card, the sizes, and the card's button sharing a
  folder through the native picker with no question; the names outside the
  rule (those of the back end's table among them) refused with the toast;
  taken names (by a sandbox, and by a container the list does not show)
  replaced with their toast; a free name ending in digits kept.
- With the engine down (DOCKER_HOST at a socket that does not exist yet): the
  amber check, skipping it, a creation that fails with the engine's message,
  undoing the skip, and starting the engine, which comes up when the test
  links the socket to the real engine's.

Needs the engine of DOCKER_HOST with the base image ubuntu:24.04; without
one, page_helpers.require_engine decides whether it skips or fails.
"""

# window test needs: engine
# (the setup panel creates real sandboxes and links its own engine socket.)

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wd  # noqa: E402
import page_helpers as ph  # noqa: E402
from page_helpers import docker  # noqa: E402

ENV = {"WEBKIT_DISABLE_DMABUF_RENDERER": "1"}
LABEL = "us.halvorix.tarnow=1"
PREFIX = f"tbtest-wsetup-{os.getpid()}"
INVALID_TOAST = "Tên sandbox chỉ được chứa chữ, số, _, -, ."
TAKEN_TOAST = "Tên “{}” đã được dùng. Đổi sang “{}”."
DOCKER_DOWN = "Docker chưa chạy. Vui lòng mở Docker Desktop và thử lại."

CHECK = """
    var q = function (s) { return document.querySelector(s); };
    var icon = q('#preflight-status .status-icon');
    return {summary: [icon.className.replace('status-icon', '').trim(), q('#preflight-status').textContent.trim()],
            rows: Array.from(document.querySelectorAll('#preflight > .check-item')).map(function (r) {
              var b = r.querySelector('.btn-mini');
              return [r.className.replace('check-item', '').trim(),
                      r.querySelector('.check-row-text, .check-text').textContent, b ? b.textContent : null]; }),
            detailsOpen: !q('#preflight').hidden,
            skipShown: !q('#preflight-skip').hidden,
            createEnabled: !q('#btn-quick-create').disabled,
            image: q('#spec-image-size').textContent,
            containers: q('#spec-containers-size').textContent};
"""


def refused_names_of_the_table():
    """The names that the sandbox-name rule refuses, from the one table the
    back end's rule and the page's are tested on."""
    table = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "docker",
                         "sandbox_names.json")
    with open(table, encoding="utf-8") as f:
        return [c["name"] for c in json.load(f) if not c["valid"]]


def server_version():
    return docker("version", "--format", "{{.Server.Version}}").stdout.strip()


def app_env(**extra):
    env = dict(ENV)
    # The shipped `open` beside the executable, as the application is run.
    bin_dir = os.path.join(os.path.dirname(os.path.abspath(os.environ["TARNOW_APP"])), "bin")
    env["PATH"] = bin_dir + os.pathsep + os.environ.get("PATH", "")
    env.update(extra)
    return env


class SetupPanelBase(unittest.TestCase):
    app = None

    @classmethod
    def setUpClass(cls):
        ph.require_engine()

    @classmethod
    def tearDownClass(cls):
        if cls.app:
            cls.app.close()
            cls.app = None
        for name in docker("ps", "-a", "--format", "{{.Names}}").stdout.split():
            if PREFIX in name:
                docker("rm", "-f", name, check=False)
        for vol in docker("volume", "ls", "--format", "{{.Name}}").stdout.split():
            if PREFIX in vol:
                docker("volume", "rm", "-f", vol, check=False)

    # -- the page ------------------------------------------------------------

    def check(self):
        return self.app.execute(CHECK)

    def wait_check_done(self):
        self.app.wait_for_script("return !document.querySelector('#preflight-status .checking');", timeout=60)

    def wait_start_done(self):
        """The first check has answered and the forced name suggestion has landed."""
        self.app.wait_for_script("return document.getElementById('app-screen').classList.contains('active')")
        self.wait_check_done()
        want = self.app.invoke("suggest_vm_name", {"base": "tarnow-belfry"})
        self.app.wait_for_script("return document.getElementById('f-vm-name').value === arguments[0];", want)

    # Every toast shown since the last clear_toasts, also those already gone:
    # a toast stands 4.5 s, and on a busy machine a creation outlasts the
    # toast that announced its name. The reconcile pass's toast for a running
    # labelled container that this HOME does not know (another sandbox on the
    # same engine) can come at any time and is left out.
    TOASTS_SEEN = """
        var stack = document.getElementById('toasts');
        if (arguments[0]) {
          stack.textContent = '';
          window.__toastsSeen = [];
        }
        if (!window.__toastWatch) {
          window.__toastsSeen = window.__toastsSeen || [];
          window.__toastWatch = new MutationObserver(function (records) {
            records.forEach(function (r) { r.addedNodes.forEach(function (t) {
              if (t.classList && t.classList.contains('toast'))
                __toastsSeen.push([t.className.replace('toast ', '').replace(' show', ''), t.textContent]);
            }); });
          });
          window.__toastWatch.observe(stack, {childList: true});
        }
        return __toastsSeen.filter(function (t) { return !/” đã được cập nhật$/.test(t[1]); });
    """

    def toasts(self):
        return self.app.execute(self.TOASTS_SEEN, False)

    def clear_toasts(self):
        self.app.execute(self.TOASTS_SEEN, True)

    def click(self, css):
        """A pointer click, with the element brought out from under the sticky header."""
        self.app.execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center'});", css)
        self.app.click(css)

    def type_name(self, text):
        """Selects the field's text and types over it."""
        field = self.app.find("#f-vm-name")
        self.app.execute("var f = document.getElementById('f-vm-name'); f.focus(); f.select();")
        self.app.cmd("POST", f"/element/{field}/value", {"text": text})
        self.assertEqual(self.app.execute("return document.getElementById('f-vm-name').value;"), text)

    def double_click_create(self):
        self.app.execute("document.getElementById('btn-quick-create').scrollIntoView({block: 'center'});")
        el = self.app.find("#btn-quick-create")
        self.app.cmd("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "actions": [
            {"type": "pointerMove", "origin": {wd.ELEMENT_KEY: el}, "x": 0, "y": 0},
            {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0},
            {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}]})
        self.app.cmd("DELETE", "/actions")

    def wait_create_done(self, timeout=600):
        self.app.wait_for_script("return !createRunning && !document.getElementById('btn-quick-create').disabled;",
                                 timeout=timeout, interval=0.2)

    def create(self, typed):
        self.clear_toasts()
        self.app.execute("window.__logFrom = logLines.length;")
        self.type_name(typed)
        self.click("#btn-quick-create")
        self.wait_create_done()
        return self.creation_lines()

    def creation_lines(self):
        """The log lines of creations since __logFrom (background work logs too)."""
        lines = self.app.execute("return logLines.slice(__logFrom);")
        return [x for x in lines if x.startswith(("Bắt đầu tạo sandbox", "✓ ", "✗ ", "Kết nối nhanh"))]

    def shot(self, name, scroll_to=None):
        if scroll_to:
            self.app.execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center'});", scroll_to)
        return ph.shot(self.app, name)

    # -- outside the page ------------------------------------------------------

    def containers(self):
        """Our containers on the engine: name -> running ("true"/"false")."""
        out = docker("ps", "-a", "--filter", "name=" + PREFIX, "--format", "{{.Names}} {{.State}}").stdout
        return {line.split()[0]: line.split()[1] == "running" for line in out.splitlines() if line.strip()}

    def state(self):
        try:
            with open(self.app.state_file()) as f:
                return json.load(f)
        except FileNotFoundError:
            return None

    def stored_names(self):
        st = self.state()
        return sorted(v["vm_name"] for v in st["vms"]) if st else []

    def hosts(self):
        path = os.path.join(self.app.home, ".ssh", "config")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [line.split(None, 1)[1].strip() for line in f if line.startswith("Host ")]

    def pick_folder_in_home(self, relative):
        ph.pick_folder_in_home(self.app, relative)

    def assert_ssh(self, alias, command=None, want=None):
        if command is None:
            command, want = "echo ok-$(hostname)", "ok-" + alias
        cmd = ["ssh", "-F", os.path.join(self.app.home, ".ssh", "config"), "-o", "BatchMode=yes",
               "-o", "UserKnownHostsFile=" + os.path.join(self.app.tmp, "known_hosts"),
               "-o", "ConnectTimeout=15", alias, command]
        # sshd comes up a while after the port answers: on a busy machine that
        # while can be long, so the tries go on for two minutes.
        last = None
        deadline = time.monotonic() + 120
        while True:
            last = subprocess.run(cmd, capture_output=True, text=True, timeout=60,
                                  env=dict(os.environ, HOME=self.app.home))
            if last.returncode == 0 or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        self.assertEqual(last.returncode, 0, f"ssh {alias}: {last.stderr}")
        self.assertEqual(last.stdout.strip(), want)

    def assert_created(self, name):
        """`name` exists and runs on the engine, is stored, has its Host block and answers over ssh."""
        self.assertTrue(self.containers().get(name), self.containers())
        self.assertIn(name, self.stored_names())
        self.assertIn(name, self.hosts())
        self.assert_ssh(name)


class EngineUp(SetupPanelBase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Creating sandboxes through the bridge takes long on a busy machine:
        # each call has five minutes.
        cls.app = wd.App(extra_env=app_env(), timeout=300).__enter__()

    def setUp(self):
        if not getattr(type(self), "started", False):
            self.wait_start_done()
            type(self).started = True
        # Each test starts on the setup tab, wherever the one before ended.
        self.app.execute("switchToTab('setup');")

    def test_machine_check(self):
        version = server_version()
        s = self.check()
        self.assertEqual(s["summary"], ["ok", "Mọi thứ đã sẵn sàng"])
        self.assertEqual(s["rows"], [["ok", "Docker " + version, None], ["ok", "ssh-keygen sẵn sàng", None]])
        self.assertEqual((s["detailsOpen"], s["skipShown"], s["createEnabled"]), (False, False, True))
        # The sizes come with the check, as the engine tells them.
        image = docker("image", "ls", "tarnow-belfry:local", "--format", "{{.Size}}").stdout.strip()
        self.app.wait_for_script("return document.getElementById('spec-image-size').textContent !== '—';")
        self.assertEqual(self.check()["image"], image or "Chưa tạo")
        self.click("#btn-toggle-preflight")
        self.assertTrue(self.check()["detailsOpen"])
        self.shot("setup-engine-ready")
        self.click("#btn-toggle-preflight")

    def test_names_outside_the_rule_are_refused(self):
        before = (self.containers(), self.stored_names())
        # The names of the one table that the field can hold as typed: the
        # create button trims them, and an empty field means the default.
        table = [n for n in refused_names_of_the_table()
                 if n and n == n.strip() and all(" " <= ch and ord(ch) < 0x10000 for ch in n)]
        self.assertIn(".box", table)
        for typed in table + [PREFIX + "-" + "x" * 50, PREFIX + " two"]:
            with self.subTest(typed=typed):
                lines = self.create(typed)
                self.assertEqual(self.toasts(), [["toast-error", INVALID_TOAST]])
                self.assertEqual(lines, [])
                self.assertFalse(self.app.execute("return document.getElementById('btn-quick-create').disabled;"))
                self.assertEqual(self.app.execute("return document.getElementById('f-vm-name').value;"), typed)
                if typed in table:
                    # By name: inspect also takes the start of an id, and some
                    # container's id may well start with "7".
                    seen = docker("inspect", "--type=container", "--format", "{{.Name}}", typed, check=False)
                    self.assertFalse(seen.returncode == 0 and seen.stdout.strip().lstrip("/") == typed, seen.stdout)
        self.assertEqual((self.containers(), self.stored_names()), before)
        self.shot("setup-engine-invalid-name")

    def test_create_from_the_quick_button(self):
        name = PREFIX + "-a"
        self.clear_toasts()
        self.app.execute("window.__logFrom = logLines.length;")
        self.type_name(name)
        self.double_click_create()
        self.assertTrue(self.app.execute("return document.getElementById('btn-quick-create').disabled;"))
        self.wait_create_done()
        lines = self.creation_lines()
        self.assertEqual(lines, ["Bắt đầu tạo sandbox...", "✓ Ruvavaz đã sẵn sàng tại 127.0.0.1",
                                 "✓ Cấu hình SSH đã được cập nhật. Host alias: " + name,
                                 "Kết nối nhanh từ terminal: ssh " + name])
        card = self.app.execute("var c = document.getElementById('success-card');"
                                "return [c.hidden, c.getAttribute('data-vm-name'),"
                                " document.getElementById('success-vm-name').textContent,"
                                " document.getElementById('progress-card').hidden];")
        self.assertEqual(card, [False, name, "“" + name + "”", True])
        self.assertIn(["toast-success", "Ruvavaz “" + name + "” đã sẵn sàng"], self.toasts())
        # One click's worth: one sandbox (a second would be "-2").
        self.assertEqual([n for n in self.containers() if n.startswith(name)], [name])
        self.assert_created(name)
        st = self.state()
        entry = [v for v in st["vms"] if v["vm_name"] == name][0]
        self.assertEqual(entry["key_path"], os.path.join(self.app.home, "tarnow_belfry"))
        self.assertTrue(os.path.exists(entry["key_path"] + ".pub"))
        # The field offers the next free name.
        self.assertEqual(self.app.execute("return document.getElementById('f-vm-name').value;"),
                         self.app.invoke("suggest_vm_name", {"base": name}))
        # The sizes as the engine tells them: the image, and our one sandbox.
        image = docker("image", "ls", "tarnow-belfry:local", "--format", "{{.Size}}").stdout.strip()
        # Tests running beside this one on the same engine may add or remove
        # sandboxes between the page's query and ours: ask until both agree.
        def expected(sizes):
            n = len(sizes["containers"])
            return sizes["containers"].get(name) if n == 1 else f"{n} sandbox"
        for _ in range(5):
            self.app.call("loadSandboxSizes()")
            want = self.app.invoke("sandbox_sizes")
            s = self.check()
            if s["containers"] == expected(want):
                break
        self.assertEqual(s["image"], image)
        self.assertIn(name, want["containers"])
        self.assertRegex(want["containers"][name], r"^\d+(\.\d+)?\s?[kMG]?B")
        self.assertEqual(s["containers"], expected(want))
        self.shot("setup-engine-created", scroll_to="#success-card")

        # The success card's button: the list, the card, then the picker at
        # once, and the folder is shared without the question.
        folder = os.path.join(self.app.home, "du-an")
        os.makedirs(folder)
        with open(os.path.join(folder, "hello.txt"), "w") as f:
            f.write("xin chào\n")
        self.clear_toasts()
        self.click("#btn-success-share")
        self.pick_folder_in_home("du-an")
        # Nobody answers a question here: the share ends only if none is asked.
        self.app.wait_for_script(
            "return (function () {" + self.TOASTS_SEEN + "}).call(null, false).some(function (t) {"
            " return t[0] === 'toast-success' && t[1] === 'Đã chia sẻ folder'; });", timeout=120)
        page = self.app.execute("var c = document.getElementById('success-card');"
                                "return [c.hidden, c.hasAttribute('data-vm-name'),"
                                " document.querySelector('.tab.active').dataset.tab];")
        self.assertEqual(page[:3], [True, False, "vms"])
        # The card shows once the reload after the share answers (on a busy
        # machine the list may not have had it before the share began).
        self.app.wait_for_script("return !!findVmCard(arguments[0]);", name)
        binds = json.loads(docker("inspect", "-f", "{{json .Mounts}}", name).stdout)
        self.assertEqual([(m["Source"], m["Destination"]) for m in binds if m["Type"] == "bind"],
                         [(folder, "/home/ubuntu/du-an")])
        self.assert_ssh(name, "cat ~/du-an/hello.txt", "xin chào")
        self.shot("setup-engine-shared-from-success")
        self.click(".tab[data-tab=setup]")

    def test_taken_names_are_replaced(self):
        taken = PREFIX + "-t"
        self.app.invoke("install_vm", {"opts": {"vm_name": taken, "key_name": "tarnow_belfry"}})
        foreign = PREFIX + "-f"
        docker("create", "--name", foreign, "ubuntu:24.04", "true")
        cases = [
            # typed, created as, info toasts
            (taken, taken + "-2", [TAKEN_TOAST.format(taken, taken + "-2")]),
            (foreign, foreign + "-2", [TAKEN_TOAST.format(foreign, foreign + "-2")]),
            # Free although it ends in a hyphen and digits, and its stem is taken.
            (taken + "-7", taken + "-7", []),
        ]
        for typed, created, infos in cases:
            with self.subTest(typed=typed):
                lines = self.create(typed)
                self.assertEqual([t for k, t in self.toasts() if k == "toast-info"], infos)
                self.assertNotIn("toast-error", [k for k, _ in self.toasts()])
                self.assertIn(["toast-success", "Ruvavaz “" + created + "” đã sẵn sàng"], self.toasts())
                self.assertIn("Kết nối nhanh từ terminal: ssh " + created, lines)
                self.assertEqual(self.app.execute("return document.getElementById('success-card')"
                                                  ".getAttribute('data-vm-name');"), created)
                self.assertTrue(self.containers().get(created))
                self.assertIn(created, self.hosts())
                if typed == taken:
                    self.shot("setup-engine-taken-name")
        # The foreign container was left alone and never stored.
        self.assertFalse(self.containers()[foreign])
        self.assertNotIn(foreign, self.stored_names())
        self.assertLessEqual({taken, taken + "-2", foreign + "-2", taken + "-7"}, set(self.stored_names()))
        self.assert_ssh(foreign + "-2")


class EngineDownThenStarted(SetupPanelBase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        host = os.environ.get("DOCKER_HOST", "unix:///var/run/docker.sock")
        if not host.startswith("unix://"):
            raise AssertionError("the engine must listen on a unix socket: " + host)
        cls.real_socket = host[len("unix://"):]
        cls.sock_dir = tempfile.mkdtemp(prefix="tbtest-wsetup-sock-")
        cls.socket = os.path.join(cls.sock_dir, "docker.sock")
        cls.app = wd.App(extra_env=app_env(DOCKER_HOST="unix://" + cls.socket), timeout=300).__enter__()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.sock_dir, ignore_errors=True)

    def test_down_skipped_undone_then_started(self):
        name = PREFIX + "-down"
        self.wait_start_done()
        amber = ["warn", "Docker Desktop chưa chạy. Hãy mở để tiếp tục."]
        down_rows = [["warn", "Docker Desktop đã cài nhưng chưa chạy", "Mở Docker Desktop"],
                     ["ok", "ssh-keygen sẵn sàng", None]]
        s = self.check()
        self.assertEqual(s["summary"], amber)
        self.assertEqual(s["rows"], down_rows)
        self.assertEqual((s["detailsOpen"], s["skipShown"], s["createEnabled"]), (True, True, False))
        self.assertEqual((s["image"], s["containers"]), ("Chưa tạo", "0 B"))
        self.shot("setup-engine-down")

        # Skip the check: stored, and the create button is offered.
        self.click("#btn-skip-runtime")
        self.app.wait_for_script("return !!document.querySelector('.btn-undo-skip-runtime');", timeout=60)
        self.wait_check_done()
        self.assertTrue(self.state()["runtime_check_skipped"])
        s = self.check()
        self.assertEqual(s["summary"], ["ok", "Mọi thứ đã sẵn sàng"])
        self.assertEqual(s["rows"][0], ["warn", "Đã bỏ qua kiểm tra Docker Desktop", "Hoàn tác"])
        self.assertEqual((s["skipShown"], s["createEnabled"]), (False, True))
        self.shot("setup-engine-skipped")

        # A creation still needs the engine: the failure is told, the page stays usable.
        lines = self.create(name)
        self.assertEqual(lines, ["Bắt đầu tạo sandbox...", "✗ Lỗi: " + DOCKER_DOWN])
        s = self.app.execute("return [document.getElementById('progress-text').textContent,"
                             " document.getElementById('log').hidden, document.getElementById('success-card').hidden,"
                             " document.getElementById('btn-quick-create').disabled];")
        self.assertEqual(s, ["Tạo sandbox thất bại. Vui lòng thử lại.", False, True, False])
        self.assertIn(["toast-error", "Tạo sandbox thất bại"], self.toasts())
        self.assertEqual([n for n in self.containers() if n.startswith(name)], [])
        self.assertEqual(self.stored_names(), [])
        self.assertEqual(self.hosts(), [])
        self.shot("setup-engine-create-failed", scroll_to="#progress-card")
        self.click("#btn-toggle-log")

        # Undo the skip.
        self.click(".btn-undo-skip-runtime")
        self.app.wait_for_script("return !!document.querySelector('.btn-start-docker');", timeout=60)
        self.assertFalse(self.state()["runtime_check_skipped"])
        s = self.check()
        self.assertEqual((s["summary"], s["rows"], s["createEnabled"]), (amber, down_rows, False))

        # Start the engine: it comes up while the back end waits for it.
        self.clear_toasts()
        self.click(".btn-start-docker")
        busy = self.app.execute("var b = document.querySelector('.btn-start-docker');"
                                "return [b.disabled, b.textContent, document.getElementById('progress-text').textContent];")
        self.assertEqual(busy, [True, "Đang mở…", "Đang khởi động engine. Lần đầu có thể mất 30–60 giây…"])
        time.sleep(1.5)
        self.assertTrue(self.app.execute("return document.querySelector('.btn-start-docker').disabled;"))
        os.symlink(self.real_socket, self.socket)
        self.app.wait_for_script("return document.querySelector('#preflight-status').textContent.trim()"
                                 " === 'Mọi thứ đã sẵn sàng';", timeout=90)
        version = server_version()
        self.assertIn("✓ Engine đã sẵn sàng: Docker " + version, self.app.execute("return logLines;"))
        self.assertIn(["toast-success", "Engine đã sẵn sàng"], self.toasts())
        s = self.check()
        self.assertEqual(s["rows"][0], ["ok", "Docker " + version, None])
        self.assertEqual((s["skipShown"], s["createEnabled"]), (False, True))
        self.assertTrue(self.app.execute("return document.getElementById('progress-card').hidden;"))
        self.shot("setup-engine-started")


if __name__ == "__main__":
    unittest.main()
