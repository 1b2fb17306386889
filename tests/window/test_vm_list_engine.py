"""The sandbox list in the real window with the real back end and engine: one
sandbox managed from its card as a user would (stop and start, re-authorise,
rename through the dialog, share and unshare a folder through the native
picker and questions, the sync and "vm-ip-changed", removal), each step
checked on the page and outside it: the engine's state, ~/.ssh/config in the
test's HOME, and ssh through the alias.

Needs the engine of DOCKER_HOST with the base image; without one,
page_helpers.require_engine decides whether it skips or fails.
"""

# window test needs: engine
# (the sandbox list managed from its card builds and changes real sandboxes.)

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wd  # noqa: E402
import page_helpers as ph  # noqa: E402
from page_helpers import docker  # noqa: E402

ENV = {"WEBKIT_DISABLE_DMABUF_RENDERER": "1"}
EVIL = '<img src=x onerror="window.__pwned=1">'

# Records every busy text that the cards show, however briefly.
WATCH_BUSY = """
    window.__busySeen = [];
    var list = document.getElementById('vm-cards');
    var note = function () {
      list.querySelectorAll('.is-busy, .is-pending').forEach(function (el) {
        var t = (el.querySelector('.mount-busy') || el).textContent.trim();
        if (__busySeen.indexOf(t) < 0) __busySeen.push(t);
      });
    };
    if (window.__busyObserver) window.__busyObserver.disconnect();
    window.__busyObserver = new MutationObserver(note);
    window.__busyObserver.observe(list, {childList: true, subtree: true});
"""

# Keeps every toast the page shows in window.__toastsSeen: [classes, text].
WATCH_TOASTS = """
    window.__toastsSeen = [];
    new MutationObserver(function (records) {
      records.forEach(function (r) { r.addedNodes.forEach(function (t) {
        if (t.classList && t.classList.contains('toast')) __toastsSeen.push([t.className, t.textContent]);
      }); });
    }).observe(document.getElementById('toasts'), {childList: true});
"""

CARD = """
    var c = findVmCard(arguments[0]);
    if (!c) return null;
    return {status: c.querySelector('.vm-status-text').textContent,
            dot: c.querySelector('.status-dot').className,
            actions: Array.from(c.querySelectorAll('.vm-actions button')).map(function (b) {
              return [b.dataset.action, b.textContent.trim(), b.disabled]; }),
            mounts: Array.from(c.querySelectorAll('.mount-row')).map(function (r) {
              return [r.querySelector('.mount-host').textContent, r.querySelector('.mount-vm') ?
                      r.querySelector('.mount-vm').textContent : null]; }),
            empty: c.querySelector('.mounts-empty') ? c.querySelector('.mounts-empty').textContent : null,
            add: [c.querySelector('.btn-add-mount').textContent.trim(), c.querySelector('.btn-add-mount').disabled]};
"""


# Whether the badge counts the cards shown (hidden at none), and the empty
# state shows exactly when there is no card.
BADGE_AND_CARDS = """
    var n = document.querySelectorAll('#vm-cards .vm-card').length, b = document.getElementById('vms-count');
    return [b.hidden ? n === 0 : b.textContent === String(n), document.getElementById('vm-empty').hidden === n > 0];
"""


class VmListWithEngine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ph.require_engine()

    def setUp(self):
        pid = os.getpid()
        self.name = f"tbtest-wlist-{pid}"
        self.renamed = f"tbtest-wlist-{pid}-b"
        self.addCleanup(self.remove_leftovers)
        # Creating and changing sandboxes through the bridge takes long on a
        # busy machine: each call has five minutes.
        self.app = wd.App(extra_env=ENV, timeout=300)
        self.app.__enter__()
        self.addCleanup(self.app.close)
        self.app.execute(WATCH_TOASTS)
        self.known_hosts = os.path.join(self.app.tmp, "known_hosts")

    def remove_leftovers(self):
        for n in (self.name, self.renamed):
            docker("rm", "-f", n, check=False)
        for n in (self.name, self.renamed):
            docker("volume", "rm", "-f", "tarnow-belfry-home-" + n, "tarnow-belfry-sshkeys-" + n, check=False)

    # -- outside the page ------------------------------------------------------

    def running(self, name):
        r = docker("inspect", "-f", "{{.State.Running}}", name, check=False)
        return r.stdout.strip() if r.returncode == 0 else None

    def binds(self, name):
        out = docker("inspect", "-f", "{{json .Mounts}}", name).stdout
        return sorted((m["Source"], m["Destination"]) for m in json.loads(out) if m["Type"] == "bind")

    def ssh_config(self):
        path = os.path.join(self.app.home, ".ssh", "config")
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read()

    def hosts(self):
        """The Host aliases of this test's sandboxes in ~/.ssh/config. The
        reconcile pass also writes blocks for other running sandboxes of the
        engine (a developer's own, another run's); those are left out."""
        own = f"tbtest-wlist-{os.getpid()}"
        return [a for a in (line.split(None, 1)[1].strip() for line in self.ssh_config().splitlines()
                            if line.startswith("Host ")) if a == own or a.startswith(own + "-")]

    def ssh(self, alias, command):
        env = dict(os.environ, HOME=self.app.home)
        return subprocess.run(
            ["ssh", "-F", os.path.join(self.app.home, ".ssh", "config"), "-o", "BatchMode=yes",
             "-o", "UserKnownHostsFile=" + self.known_hosts, "-o", "ConnectTimeout=15", alias, command],
            capture_output=True, text=True, timeout=60, env=env)

    def assert_ssh(self, alias, command="echo ok", want="ok"):
        # sshd comes up a while after the container: on a busy machine that
        # while can be long, so the tries go on for two minutes.
        last = None
        deadline = time.monotonic() + 120
        while True:
            last = self.ssh(alias, command)
            if last.returncode == 0 or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        self.assertEqual(last.returncode, 0, f"ssh {alias}: {last.stderr}")
        self.assertEqual(last.stdout.strip(), want)

    # -- the native dialogs, answered with keys --------------------------------

    def answer_question(self, title, key):
        """Presses `key` ("Escape", "Return", or "Tab Return": the button after
        the default one, which in a warning is OK) at the question."""
        wid = ph.dialog_window(self.app, title)
        self.app.x("xdotool", "windowfocus", "--sync", wid)
        self.app.x("xdotool", "key", *key.split())

    def pick_folder_in_home(self, relative):
        ph.pick_folder_in_home(self.app, relative)

    # -- the page ----------------------------------------------------------------

    def card(self, name):
        return self.app.execute(CARD, name)

    def wait_card(self, name, condition="true", timeout=180):
        """The card once `condition` holds for it. A card follows the engine
        through list answers, which after an action may wait for the next
        sync (every 30 s, and each pass takes long on a loaded machine with a
        shared engine full of other sandboxes)."""
        try:
            return self.app.wait_for_script("var c = (function () {" + CARD + "})(arguments[0]);"
                                            "return c && (" + condition + ") ? c : null;", name, timeout=timeout)
        except TimeoutError:
            self.fail(f"the card of {name} did not come to {condition} within {timeout} s: {self.card(name)},"
                      f" running on the engine: {self.running(name)}")

    def wait_toast(self, text, kind, timeout=90):
        """Waits until a toast with `text` of `kind` has been shown (kept by
        WATCH_TOASTS: a toast stands 4.5 s, less than a step may take on a
        busy machine)."""
        try:
            self.app.wait_for_script(
                "var text = arguments[0], kind = arguments[1];"
                "return window.__toastsSeen.some(function (t) {"
                " return t[1] === text && t[0].split(' ').indexOf('toast-' + kind) >= 0; });",
                text, kind, timeout=timeout)
        except TimeoutError:
            self.fail(f"no {kind} toast {text!r} within {timeout} s; the toasts shown:"
                      f" {self.app.execute('return window.__toastsSeen;')}")

    def click_clear(self, css):
        """A pointer click with the standing toasts taken away first: every
        reconcile pass toasts each running sandbox of the engine that this
        HOME does not know (a developer's own, another run's), and their
        stack can reach over the cards. WATCH_TOASTS has kept them."""
        self.app.execute("document.getElementById('toasts').textContent = '';")
        self.app.click(css)

    def click(self, name, action):
        """Clicks the card's button once the card shows it enabled. Under load
        the back end may answer a list without the sandbox for a moment (an
        engine that did not answer in time lists nothing), and the card
        comes back with the next answer."""
        css = f'#vm-cards button[data-vm="{name}"][data-action="{action}"]'
        try:
            self.app.wait_for_script("var b = document.querySelector(arguments[0]); return !!b && !b.disabled;",
                                     css, timeout=180)
        except TimeoutError:
            self.fail(f"no enabled {action!r} button on the card of {name}: card {self.card(name)},"
                      f" running on the engine: {self.running(name)}")
        self.click_clear(css)

    def badge_counts_the_cards(self):
        """The badge and the empty state agree with the cards once the list
        has been made (a long list is made a few cards per task)."""
        try:
            self.app.wait_for_script("var r = (function () {" + BADGE_AND_CARDS + "})(); return r[0] && r[1];",
                                     timeout=30)
        except TimeoutError:
            self.fail(f"badge and empty state disagree with the cards: {self.app.execute(BADGE_AND_CARDS)}")

    def watch_busy(self):
        self.app.execute(WATCH_BUSY)

    def busy_seen(self):
        return self.app.execute("return window.__busySeen;")

    def shot(self, name):
        return ph.shot(self.app, name, pointer_away=True)

    def type_in_rename(self, text, key):
        el = self.app.find(".modal-input")
        self.app.cmd("POST", f"/element/{el}/clear")
        self.app.cmd("POST", f"/element/{el}/value", {"text": text + key})

    # -- the journey ---------------------------------------------------------

    def test_a_sandbox_managed_from_its_card(self):
        app, name, renamed = self.app, self.name, self.renamed
        self.assertEqual(app.invoke("install_vm", {"opts": {"vm_name": name, "key_name": "tarnow_belfry"}}),
                         "127.0.0.1")
        app.click(".tab[data-tab=vms]")
        card = self.wait_card(name, "c.status === 'Sẵn sàng'")
        self.assertEqual([a[0] for a in card["actions"]], ["rename", "reauthorize", "stop", "remove"])
        self.assertEqual(card["empty"], "Chưa chia sẻ folder nào.")
        # The engine may hold other sandboxes (a developer's own, another
        # run's): the badge counts every card, ours among them.
        self.badge_counts_the_cards()
        self.assert_ssh(name)
        self.shot("vm-list-engine-running")

        # Stop, then start, from the card.
        self.watch_busy()
        self.click(name, "stop")
        self.wait_toast("Đã tắt sandbox", "success")
        card = self.wait_card(name, "c.status === 'Đang chờ' && !c.actions.some(function (a) { return a[2]; })")
        self.assertIn("Đang tắt…", self.busy_seen())
        self.assertEqual(self.running(name), "false")
        self.assertEqual([a[0] for a in card["actions"]], ["rename", "start", "remove"])
        self.assertNotEqual(self.ssh(name, "true").returncode, 0)
        self.shot("vm-list-engine-stopped")
        self.watch_busy()
        self.click(name, "start")
        self.wait_toast("Đã bật sandbox", "success")
        self.wait_card(name, "c.status === 'Sẵn sàng' && !c.actions.some(function (a) { return a[2]; })")
        self.assertIn("Đang bật…", self.busy_seen())
        self.assertEqual(self.running(name), "true")
        self.assert_ssh(name)

        # Re-authorise after the key was lost inside the sandbox.
        docker("exec", name, "sh", "-c", ": > /home/ubuntu/.ssh/authorized_keys")
        self.assertNotEqual(self.ssh(name, "true").returncode, 0)
        self.watch_busy()
        self.click(name, "reauthorize")
        self.wait_toast(f"Đã cập nhật khóa SSH cho “{name}”", "success")
        self.assertIn("Đang cập nhật…", self.busy_seen())
        self.assert_ssh(name)

        # Rename through the dialog: a bad name keeps it open, Escape cancels,
        # then the new name is taken and its alias works.
        self.click(name, "rename")
        app.wait_for_script("return document.activeElement === document.querySelector('.modal-input');")
        self.type_in_rename("bad name", "\ue007")
        self.assertEqual(app.wait_for_script(
            "var e = document.querySelector('.modal-error'); return e && !e.hidden && e.textContent;"),
            "Tên chỉ được chứa chữ, số, _, -, .")
        self.shot("vm-list-engine-rename-error")
        # Every command the page sends is written to its debug lines: record
        # them, so that the cancelled dialog is seen to send nothing.
        app.execute("window.__invoked = []; var line = debugLog;"
                    "debugLog = function (m) { if (String(m).indexOf('[invoke] ') === 0) __invoked.push(m); line(m); };")
        self.type_in_rename(renamed, "\ue00c")
        app.wait_for_script("return !document.querySelector('.modal-overlay');")
        ph.settle(app)
        self.assertNotIn("[invoke] rename_vm", app.execute("return __invoked;"))
        self.assertEqual(self.running(name), "true")
        self.assertIsNone(self.running(renamed))
        self.click(name, "rename")
        app.wait_for_script("return !!document.querySelector('.modal-input');")
        self.type_in_rename(renamed, "\ue007")
        self.wait_toast(f"Đã đổi tên thành “{renamed}”", "success")
        self.wait_card(renamed, "c.status === 'Sẵn sàng' && !c.actions.some(function (a) { return a[2]; })")
        self.assertIsNone(app.execute("return findVmCard(arguments[0]);", name))
        self.assertIsNone(self.running(name))
        self.assertEqual(self.running(renamed), "true")
        self.assertEqual(self.hosts(), [renamed])
        self.assert_ssh(renamed)
        name = renamed

        # Share a folder from the card: the picker, then the question. Its
        # name is markup, which the card shows as text.
        folder = os.path.join(app.home, EVIL)
        os.makedirs(folder)
        with open(os.path.join(folder, "hello.txt"), "w") as f:
            f.write("xin chào\n")
        self.watch_busy()
        self.click_clear(f'.btn-add-mount[data-vm="{name}"]')
        self.pick_folder_in_home(EVIL)
        self.answer_question("Chia sẻ folder mới", "Tab Return")
        self.wait_toast("Đã chia sẻ folder", "success", timeout=120)
        card = self.wait_card(name, "c.mounts.length === 1 && !c.add[1]")
        self.assertEqual(card["mounts"], [[folder, "~/" + EVIL]])
        self.assertIn("Đang chia sẻ…", self.busy_seen())
        self.assertIn("Đang chia sẻ folder…", self.busy_seen())
        self.assertEqual(self.binds(name), [(folder, "/home/ubuntu/" + EVIL)])
        self.assertEqual(app.execute("return [document.querySelectorAll('#vm-cards img').length,"
                                     " window.__pwned === undefined];"), [0, True])
        self.assert_ssh(name, "cat ~/'" + EVIL + "'/hello.txt", "xin chào")
        self.shot("vm-list-engine-shared")

        # Unshare: declined first (nothing changes), then confirmed.
        unshare = f'.mount-row button[data-vm="{name}"][data-action="unmount"]'
        self.click_clear(unshare)
        self.answer_question("Bỏ chia sẻ folder", "Escape")
        app.wait_for_script("return openPrompts.size === 0;")
        self.assertEqual(self.binds(name), [(folder, "/home/ubuntu/" + EVIL)])
        self.watch_busy()
        self.click_clear(unshare)
        self.answer_question("Bỏ chia sẻ folder", "Tab Return")
        self.wait_toast("Đã bỏ chia sẻ", "info", timeout=120)
        card = self.wait_card(name, "c.mounts.length === 0")
        self.assertEqual(card["empty"], "Chưa chia sẻ folder nào.")
        self.assertIn("Đang bỏ chia sẻ…", self.busy_seen())
        self.assertEqual(self.binds(name), [])
        self.assert_ssh(name)

        # Stopped and started behind the page's back: the sync and the
        # "vm-ip-changed" event bring the card in line.
        docker("stop", "-t", "1", name)
        app.execute("syncNow();")
        self.wait_card(name, "c.status === 'Đang chờ'")
        docker("start", name)
        app.execute("syncNow();")
        self.wait_toast(f"“{name}” đã được cập nhật", "info")
        self.wait_card(name, "c.status === 'Sẵn sàng'")
        self.assertIn(f"[IP] {name}: — → 127.0.0.1", app.execute("return logLines;"))
        self.assert_ssh(name)

        # Remove: declined first (Escape, and a Return, which a warning takes
        # for its cancel button), then confirmed.
        for key in ("Escape", "Return"):
            self.click(name, "remove")
            self.answer_question("Xóa sandbox", key)
            # The button asks again once the answer has reached the page.
            app.wait_for_script("return !openPrompts.has('remove:' + arguments[0]);", name)
            self.assertEqual(self.running(name), "true")
        self.watch_busy()
        self.click(name, "remove")
        self.answer_question("Xóa sandbox", "Tab Return")
        self.wait_toast(f"Đã xóa “{name}”", "info")
        app.wait_for_script("return !findVmCard(arguments[0]);", name)
        self.badge_counts_the_cards()
        self.assertIn("Đang xóa…", self.busy_seen())
        self.assertIsNone(self.running(name))
        self.assertEqual(self.hosts(), [])
        self.assertEqual(docker("volume", "ls", "-q", "--filter", f"name=tbtest-wlist-{os.getpid()}").stdout.strip(), "")
        self.shot("vm-list-engine-empty")


if __name__ == "__main__":
    unittest.main()
