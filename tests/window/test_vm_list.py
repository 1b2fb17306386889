"""The sandbox list's page rules in the real window, against a recording
bridge: the cards and their button forms, the markup rule, the busy states
across re-renderings, the list-load counter, the sync that never overlaps,
the rename dialog, the update prompt, and every failure leaving its button
usable again.

The shell injects its bridge into the top frame only, so the page runs inside
an iframe of itself where the test installs a bridge whose answers it scripts
and whose calls it can hold back and answer in any order. The engine of the
top page points at a socket that does not exist.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wd  # noqa: E402
import page_helpers as ph  # noqa: E402

ENV = {"DOCKER_HOST": "unix:///nonexistent/tbtest-vm-list.sock",
       "WEBKIT_DISABLE_DMABUF_RENDERER": "1"}

PREFLIGHT = {"docker": "Docker 27.5.1", "docker_installed": True, "runtime": "docker",
             "ssh_keygen": True, "runtime_skipped": False}

# The back end's answers at start; each test adds or replaces its own.
BASE_ANSWERS = {
    "app_version": {"value": "0.1.38"},
    "preflight": {"value": PREFLIGHT},
    "sync_now": {"value": {"updated": 0, "changes": []}},
    "list_vms": {"value": []},
    "sandbox_sizes": {"value": {"image_size": None, "containers": {}}},
    "suggest_vm_name": {"value": "tarnow-belfry"},
    "check_for_updates": {"value": None},
}

RUNNING = {"vm_name": "alpha", "key_path": "/h/tarnow_belfry", "host_alias": "alpha", "last_ip": "127.0.0.1",
           "mounts": [{"host_path": "/Users/me/code", "vm_path": "/home/ubuntu/code"},
                      {"host_path": "/srv/data", "vm_path": "/data"}]}
STOPPED = {"vm_name": "beta", "key_path": "/h/tarnow_belfry", "host_alias": "beta", "last_ip": None, "mounts": []}

CARDS = """
    return Array.from(document.querySelectorAll('#vm-cards .vm-card')).map(function (c) {
      var q = function (s) { return c.querySelector(s); };
      var add = q('.btn-add-mount');
      return {
        name: q('.vm-name').textContent, id: q('.vm-identity').dataset.vmName,
        dot: q('.status-dot').className, status: q('.vm-status-text').textContent,
        size: q('[data-vm-size]').textContent, sizeFor: q('[data-vm-size]').dataset.vmSize,
        buttons: Array.from(c.querySelectorAll('.vm-actions button')).map(function (b) {
          return [b.dataset.action, b.textContent.trim(), b.title, b.disabled,
                  b.classList.contains('is-busy') && !!b.querySelector('.mini-spinner')]; }),
        vmAttrs: Array.from(c.querySelectorAll('.vm-actions button')).every(function (b) {
          return b.dataset.vm === c.querySelector('.vm-name').textContent; }),
        mounts: Array.from(c.querySelectorAll('.mount-row')).map(function (r) {
          var b = r.querySelector('button');
          return {pending: r.classList.contains('is-pending'), busy: r.classList.contains('is-busy'),
                  host: r.querySelector('.mount-host').textContent, tip: r.querySelector('.mount-host').title,
                  target: r.querySelector('.mount-target').textContent,
                  right: b ? b.textContent.trim() : r.querySelector('.mount-busy').textContent,
                  vmpath: b ? b.dataset.vmpath : null, disabled: b ? b.disabled : null}; }),
        empty: q('.mounts-empty') ? q('.mounts-empty').textContent : null,
        add: [add.textContent.trim(), add.disabled, add.dataset.vm]
      };
    });
"""

# Normal and busy forms of the action buttons: [action, label, title].
RENAME = ["rename", "Đổi tên", "Đổi tên sandbox"]
REAUTH = ["reauthorize", "Cập nhật khóa", "Cập nhật khóa SSH cho sandbox này (dùng khi Kiro báo lỗi xác thực)"]
REAUTH_BUSY = ["reauthorize", "Đang cập nhật…", "Đang cập nhật khóa SSH…"]
STOP = ["stop", "Tắt", "Tắt sandbox"]
STOP_BUSY = ["stop", "Đang tắt…", "Đang tắt sandbox…"]
START = ["start", "Bật", "Bật sandbox"]
START_BUSY = ["start", "Đang bật…", "Đang bật sandbox…"]
REMOVE = ["remove", "Xóa", "Xóa sandbox"]
REMOVE_BUSY = ["remove", "Đang xóa…", "Đang xóa sandbox…"]


def form(spec, disabled=False, busy=False):
    return spec + [disabled or busy, busy]


class VmListPageTest(ph.RecordingPage):
    ENV = ENV
    BASE_ANSWERS = BASE_ANSWERS

    # -- helpers -------------------------------------------------------------

    def cards(self):
        return self.js(CARDS)

    def wait_cards(self, predicate_js, timeout=None):
        """Waits until the script (over `cards`) holds; returns the cards."""
        return self.app.wait_for_script("var cards = (function () {" + CARDS + "})();"
                                        "return (" + predicate_js + ") ? cards : null;", timeout=timeout)

    def reload(self):
        """Reloads the list; returns once this load, and so every load issued
        before it, has been answered and rendered (or dropped as late)."""
        self.js("loadVms(); window.__load = vmsLoadIssued;")
        self.app.wait_for_script("return vmsLoadRendered >= window.__load;")

    def sync_and_reload(self, also=""):
        """A sync (its own reload included) and the script `also`, then a
        reload; returns once all of them have been rendered."""
        self.js("window.__synced = false; syncNow().then(function () { window.__synced = true; });" + also)
        self.app.wait_for_script("return window.__synced;")
        self.reload()

    def settle(self):
        ph.settle(self.app)

    def click_action(self, name, action):
        self.app.click(f'#vm-cards button[data-vm="{name}"][data-action="{action}"]')

    def show_list(self, vms):
        self.answer("list_vms", vms)
        self.app.click(".tab[data-tab=vms]")
        return self.wait_cards("cards.length === arguments[0]".replace("arguments[0]", str(len(vms))))

    # -- small rules ---------------------------------------------------------

    def test_pretty_vm_path_and_css_escape(self):
        self.start_page()
        paths = [
            ("/home/ubuntu", "~"),
            ("/home/ubuntu/", "~/"),
            ("/home/ubuntu/code", "~/code"),
            ("/home/ubuntu/a/b c", "~/a/b c"),
            ("/home/ubuntux", "/home/ubuntux"),
            ("/home/ubuntu2/x", "/home/ubuntu2/x"),
            ("/data", "/data"),
            ("relative/home/ubuntu/x", "relative/home/ubuntu/x"),
            ("", ""),
            (None, ""),
        ]
        for raw, want in paths:
            with self.subTest(path=raw):
                self.assertEqual(self.js("return prettyVmPath(arguments[0]);", raw), want)
        self.assertEqual(self.js("return prettyVmPath();"), "")
        # Both forms of the escape find the card of every valid name, and
        # only that card.
        names = ["a.b_c-1", "9lives", "x", "-lead", "a.b", "ab"]
        self.show_list([dict(STOPPED, vm_name=n) for n in names])
        for fallback in (False, True):
            for n in names:
                with self.subTest(name=n, fallback=fallback):
                    r = self.js("""
                        var saved = CSS.escape;
                        if (arguments[1]) CSS.escape = undefined;
                        try {
                          var c = findVmCard(arguments[0]);
                          return [cssEscape(arguments[0]), c ? c.querySelector('.vm-name').textContent : null];
                        } finally { CSS.escape = saved; }
                    """, n, fallback)
                    self.assertEqual(r[1], n)
        self.assertEqual(self.js("var saved = CSS.escape; CSS.escape = undefined;"
                                 " try { return cssEscape('a.b_c-9 \"]'); } finally { CSS.escape = saved; }"),
                         r'a\.b_c-9\ \"\]')
        self.assertIsNone(self.js("return findVmCard('nobody');"))
        self.assertIsNone(self.js("return findVmCard('a');"))

    # -- the cards -----------------------------------------------------------

    def test_empty_list_badge_and_card_forms(self):
        self.start_page()
        empty = self.js("""
            var e = document.getElementById('vm-empty');
            return [getComputedStyle(e).display !== 'none', e.textContent.replace(/\\s+/g, ' ').trim(),
                    document.getElementById('vms-count').hidden,
                    document.querySelector('#tab-vms .card-header').textContent.trim()];
        """)
        self.assertEqual(empty, [True, "Chưa có sandbox nào Bấm tab “Tạo máy ảo mới” để bắt đầu.", True,
                                 "Ruvavaz của tôi"])
        self.answer("sandbox_sizes", {"image_size": "1.2 GB", "containers": {"alpha": "35.1 MB"}})
        self.js("loadSandboxSizes();")
        cards = self.show_list([RUNNING, STOPPED])
        self.assertEqual(self.js("return [document.getElementById('vms-count').textContent,"
                                 " document.getElementById('vms-count').hidden,"
                                 " document.getElementById('vm-empty').hidden];"), ["2", False, True])
        alpha, beta = cards
        self.assertEqual((alpha["name"], alpha["id"], alpha["dot"], alpha["status"], alpha["size"], alpha["sizeFor"]),
                         ("alpha", "alpha", "status-dot running", "Sẵn sàng", "35.1 MB", "alpha"))
        self.assertEqual(alpha["buttons"], [form(RENAME), form(REAUTH), form(STOP), form(REMOVE)])
        self.assertTrue(alpha["vmAttrs"])
        self.assertEqual(alpha["mounts"], [
            {"pending": False, "busy": False, "host": "/Users/me/code", "tip": "/Users/me/code",
             "target": "→ trong sandbox: ~/code", "right": "Bỏ chia sẻ", "vmpath": "/home/ubuntu/code",
             "disabled": False},
            {"pending": False, "busy": False, "host": "/srv/data", "tip": "/srv/data",
             "target": "→ trong sandbox: /data", "right": "Bỏ chia sẻ", "vmpath": "/data", "disabled": False}])
        self.assertIsNone(alpha["empty"])
        self.assertEqual(alpha["add"], ["Chia sẻ folder mới", False, "alpha"])
        self.assertEqual((beta["dot"], beta["status"], beta["size"]), ("status-dot unknown", "Đang chờ", "—"))
        self.assertEqual(beta["buttons"], [form(RENAME), form(START), form(REMOVE)])
        self.assertEqual(beta["mounts"], [])
        self.assertEqual(beta["empty"], "Chưa chia sẻ folder nào.")
        self.shot("vm-list-two-cards")
        # One sandbox: badge "1"; the engine down answers []: the cards go.
        self.show_list([STOPPED])
        self.assertEqual(self.js("return document.getElementById('vms-count').textContent;"), "1")
        self.answer("list_vms", [])
        self.js("loadVms();")
        self.app.wait_for_script("return !document.getElementById('vm-empty').hidden &&"
                                 " document.getElementById('vms-count').hidden &&"
                                 " !document.querySelector('.vm-card');")

    def test_reloads_keep_unchanged_cards_and_never_leave_stale_ones(self):
        self.start_page()
        many = [dict(STOPPED, vm_name=f"vm-{i:02d}") for i in range(20)]
        self.show_list(many)
        # Mark every card, then reload: the same answer keeps every card.
        self.js("document.querySelectorAll('.vm-card').forEach(function (c, i) { c.__mark = i; });")
        self.reload()
        self.settle()
        self.assertEqual(self.js("return Array.from(document.querySelectorAll('.vm-card')).map(function (c) {"
                                 " return c.__mark; });"), list(range(20)))
        # One record changed: only its card is new, in its place.
        changed = [dict(v, last_ip="127.0.0.1") if v["vm_name"] == "vm-07" else v for v in many]
        self.answer("list_vms", changed)
        self.js("loadVms();")
        self.app.wait_for_script("return findVmCard('vm-07').querySelector('.vm-status-text').textContent"
                                 " === 'Sẵn sàng';")
        self.assertEqual(self.js("return Array.from(document.querySelectorAll('.vm-card')).map(function (c) {"
                                 " return c.__mark === undefined ? null : c.__mark; });"),
                         [i if i != 7 else None for i in range(20)])
        # A busy entry is an input too: the card shows it, then goes back.
        self.js("window.__busy = beginBusy('vm-03', {action: 'remove'}); loadVms();")
        self.wait_cards("cards[3].buttons[2][1] === 'Đang xóa…'")
        self.js("endBusy(__busy, false); loadVms();")
        self.wait_cards("cards[3].buttons[2][1] === 'Xóa'")
        # A rendering still making its cards is cut short by a newer one:
        # what shows is the newer list, whole, with nothing left over.
        other = [dict(RUNNING, vm_name=f"new-{i:02d}", mounts=[]) for i in range(30)]
        final = [dict(STOPPED, vm_name=n) for n in ("vm-01", "new-05", "zeta")]
        self.js("renderVmList(arguments[0]); renderVmList(arguments[1]);", other, final)
        self.wait_cards("cards.length === 3")
        self.settle()  # what the cut-short rendering had left to make would come now
        self.assertEqual([(c["name"], c["status"]) for c in self.cards()],
                         [("vm-01", "Đang chờ"), ("new-05", "Đang chờ"), ("zeta", "Đang chờ")])
        self.assertEqual(self.js("return document.querySelectorAll('#vm-cards > *').length;"), 3)

    def test_no_card_vanishes_while_a_long_list_is_made_again(self):
        self.start_page()
        many = [dict(STOPPED, vm_name=f"vm-{i:02d}") for i in range(20)]
        self.show_list(many)
        # After every change of the list (each task of the rendering), every
        # sandbox has its card, once, in order.
        self.js("""
            window.__gaps = [];
            var want = arguments[0].join();
            window.__cardWatch = new MutationObserver(function () {
              var names = Array.from(document.querySelectorAll('#vm-cards .vm-card .vm-name')).map(function (n) {
                return n.textContent; }).join();
              if (names !== want) __gaps.push(names);
            });
            __cardWatch.observe(document.getElementById('vm-cards'), {childList: true});
        """, [v["vm_name"] for v in many])
        # Every record changed (a sync after the engine came back): every card
        # is made again, a few per task.
        self.answer("list_vms", [dict(v, last_ip="127.0.0.1") for v in many])
        self.js("loadVms();")
        self.wait_cards("cards.length === 20 && cards.every(function (c) { return c.status === 'Sẵn sàng'; })")
        self.assertEqual(self.js("__cardWatch.disconnect(); return __gaps;"), [])

    def test_backend_texts_never_become_markup(self):
        evil = '<img src=x onerror="window.__pwned=1">'
        vm = {"vm_name": "gamma", "key_path": "/k", "host_alias": "gamma", "last_ip": "127.0.0.1",
              "mounts": [{"host_path": "/tmp/" + evil, "vm_path": "/home/ubuntu/" + evil}]}
        self.start_page()
        self.answer("sandbox_sizes", {"image_size": evil, "containers": {"gamma": evil}})
        self.js("loadSandboxSizes();")
        cards = self.show_list([vm])
        m = cards[0]["mounts"][0]
        self.assertEqual((m["host"], m["tip"], m["target"], m["vmpath"]),
                         ("/tmp/" + evil, "/tmp/" + evil, "→ trong sandbox: ~/" + evil, "/home/ubuntu/" + evil))
        self.assertEqual(cards[0]["size"], evil)
        # Error texts from the back end, in toasts and in the log.
        self.answer("reauthorize_vm", reject=evil)
        self.answer("sync_now", reject=evil)
        self.click_action("gamma", "reauthorize")
        self.wait_toast(evil, "error")
        self.js("syncNow();")
        self.app.wait_for_script("return logLines.indexOf('Lỗi đồng bộ: ' + arguments[0]) >= 0;", evil)
        # The unshare question and the rename dialog show the texts as text.
        self.js("__rec.askAnswers.push(false);")
        self.app.click(".mount-row button[data-action=unmount]")
        self.app.wait_for_script("return __rec.asks.length === 1;")
        self.assertIn('"/home/ubuntu/' + evil + '"', self.js("return __rec.asks[0][0];"))
        self.js("window.__answer = undefined; promptName(arguments[0], arguments[0]).then(function (v) {"
                " window.__answer = v; });", evil)
        self.assertEqual(self.js("return [document.getElementById('modal-title').textContent,"
                                 " document.querySelector('.modal-input').value];"), [evil, evil])
        self.app.click(".modal-cancel")
        self.app.wait_for_script("return !document.querySelector('.modal-overlay');")
        self.settle()
        self.assertEqual(self.js("return [document.querySelectorAll('img').length, window.__pwned === undefined,"
                                 " document.querySelectorAll('.modal-overlay').length];"), [1, True, 0])

    # -- busy states -----------------------------------------------------------

    def test_busy_forms_survive_every_rerendering_and_clear_on_every_outcome(self):
        self.start_page()
        self.show_list([RUNNING, STOPPED])
        cases = [
            # action, card, held command, pending form of the card's buttons, outcome (reject text or None), toast
            ("start", "beta", "vm_action",
             [form(RENAME, True), form(REAUTH, True), form(START_BUSY, busy=True), form(REMOVE, True)],
             None, ("Đã bật sandbox", "success")),
            ("stop", "alpha", "vm_action",
             [form(RENAME, True), form(REAUTH, True), form(STOP_BUSY, busy=True), form(REMOVE, True)],
             "docker stop failed: boom", ("docker stop failed: boom", "error")),
            ("reauthorize", "alpha", "reauthorize_vm",
             [form(RENAME, True), form(REAUTH_BUSY, busy=True), form(STOP), form(REMOVE, True)],
             None, ("Đã cập nhật khóa SSH cho “alpha”", "success")),
            ("remove", "alpha", "remove_vm",
             [form(RENAME, True), form(REAUTH, True), form(STOP, True), form(REMOVE_BUSY, busy=True)],
             "Không tìm thấy sandbox", ("Không tìm thấy sandbox", "error")),
        ]
        for action, name, cmd, busy_form, failure, toast in cases:
            with self.subTest(action=action):
                self.hold(cmd)
                self.js("__rec.askAnswers.push(true);")
                self.click_action(name, action)
                if action in ("start", "stop"):
                    self.wait_toast("Đang bật sandbox…" if action == "start" else "Đang tắt sandbox…", "info")
                pick = "cards.filter(function (c) { return c.name === arguments[0]; })[0]".replace(
                    "arguments[0]", repr(name))
                self.wait_cards(pick + ".buttons.some(function (b) { return b[4]; })")
                if action == "start":
                    # An intermediate reload already reports it running: still "Đang bật…".
                    self.answer("list_vms", [RUNNING, dict(STOPPED, last_ip="127.0.0.1")])
                # A sync, an event and a tab click re-render in between.
                self.app.click(".tab[data-tab=vms]")
                self.sync_and_reload("onVmIpChanged({payload: {vm_name: 'x', old_ip: null, new_ip: '127.0.0.1'}});")
                card = [c for c in self.cards() if c["name"] == name][0]
                self.assertEqual(card["buttons"], busy_form)
                if action in ("start", "remove"):
                    self.shot("vm-list-busy-" + action)
                if action == "remove":
                    # While it is removed, nothing else acts on the container.
                    self.assertEqual([m["disabled"] for m in card["mounts"]], [True, True])
                    self.assertTrue(card["add"][1])
                else:
                    self.assertEqual([m["disabled"] for m in card["mounts"]], [False] * len(card["mounts"]))
                    self.assertFalse(card["add"][1])
                self.answer("list_vms", [RUNNING, STOPPED])
                self.release(cmd, reject=failure, value={"updated": 0, "changes": []})
                self.wait_toast(*toast)
                cards = self.wait_cards("!cards.some(function (c) { return c.buttons.some(function (b) {"
                                        " return b[3]; }); })")
                # The record goes once the reload after the answer has come.
                self.app.wait_for_script("return busyRecords.size === 0;")
                self.assertEqual(len(cards), 2)
                self.js("__rec.hold = {};")
        sent = [c for c in self.calls() if c[0] in ("vm_action", "reauthorize_vm", "remove_vm")]
        self.assertEqual(sent, [["vm_action", {"name": "beta", "action": "start"}],
                                ["vm_action", {"name": "alpha", "action": "stop"}],
                                ["reauthorize_vm", {"name": "alpha"}],
                                ["remove_vm", {"name": "alpha"}]])
        # The removal asked first, with its full question.
        self.assertEqual(self.js("return __rec.asks[__rec.asks.length - 1];"), [
            "Xóa sandbox “alpha”?\n\nCác thư mục làm việc của bạn trên máy thật vẫn an toàn và không bị ảnh hưởng.\n"
            "Bạn có thể tạo sandbox mới và liên kết lại thư mục làm việc bất cứ lúc nào.",
            {"title": "Xóa sandbox", "kind": "warning", "okLabel": "Đồng ý", "cancelLabel": "Huỷ"}])

    def test_share_and_unshare_rows(self):
        self.start_page()
        self.show_list([RUNNING])
        self.hold("add_shared_folder", "remove_shared_folder")
        # Cancelled picker: no question, no toast, nothing sent; a list answer
        # takes its first path; a picker that fails says so.
        self.js("__rec.openAnswers.push({value: null}, {value: ['/p/one', '/p/two']}, {reject: 'no portal'});"
                "__rec.askAnswers.push(true);")
        self.js("window.__shared = false; addMount('alpha').then(function () { window.__shared = true; });")
        self.app.wait_for_script("return window.__shared;")
        self.assertEqual(self.js("return __rec.opens;"),
                         [{"directory": True, "multiple": False, "title": "Chọn folder để chia sẻ với sandbox"}])
        self.assertEqual(self.js("return __rec.asks.length;"), 0)
        self.app.click('.btn-add-mount[data-vm="alpha"]')
        cards = self.wait_cards("cards[0].mounts.length === 3")
        self.assertEqual(self.js("return __rec.asks[0];"), [
            'Để chia sẻ folder, sandbox "alpha" sẽ được khởi động lại trong vài giây.\n\n'
            'Vui lòng lưu mọi thay đổi đang mở trong sandbox (file, terminal, phiên Kiro Remote) trước khi tiếp tục.\n\n'
            'Tiếp tục chia sẻ "/p/one"?',
            {"title": "Chia sẻ folder mới", "kind": "warning", "okLabel": "Đồng ý", "cancelLabel": "Huỷ"}])
        self.assertEqual(cards[0]["mounts"][0], {
            "pending": True, "busy": False, "host": "/p/one", "tip": "/p/one",
            "target": "Có thể mất 10–60 giây cho lần chia sẻ đầu tiên.", "right": "Đang chia sẻ…",
            "vmpath": None, "disabled": None})
        self.assertEqual(cards[0]["add"], ["Đang chia sẻ folder…", True, "alpha"])
        # While it is shared the card cannot be removed; start/stop stay usable.
        self.assertEqual(cards[0]["buttons"], [form(RENAME), form(REAUTH), form(STOP), form(REMOVE, True)])
        self.wait_toast("Đang chia sẻ folder…", "info")
        # While it runs, no second share of the sandbox starts, from the card
        # or from any other way in: no picker opens.
        self.js("addMount('alpha'); onShareClick('alpha');")
        self.settle()
        self.assertEqual(len(self.js("return __rec.opens;")), 2)
        # Unshare the second folder while the share runs.
        self.js("__rec.askAnswers.push(true);")
        self.app.click('.mount-row button[data-vmpath="/data"]')
        cards = self.wait_cards("cards[0].mounts.some(function (m) { return m.busy; })")
        self.assertEqual(self.js("return __rec.asks[1];"), [
            'Bỏ chia sẻ "/data" khỏi sandbox?\n\nRuvavaz "alpha" sẽ được khởi động lại trong vài giây. '
            'Vui lòng lưu mọi thay đổi đang mở trước khi tiếp tục.',
            {"title": "Bỏ chia sẻ folder", "kind": "warning", "okLabel": "Đồng ý", "cancelLabel": "Huỷ"}])
        self.assertEqual([(m["pending"], m["busy"], m["right"]) for m in cards[0]["mounts"]],
                         [(True, False, "Đang chia sẻ…"), (False, False, "Bỏ chia sẻ"),
                          (False, True, "Đang bỏ chia sẻ…")])
        self.sync_and_reload()
        self.shot("vm-list-share-pending-unshare-busy")
        self.assertEqual([(m["pending"], m["busy"]) for m in self.cards()[0]["mounts"]],
                         [(True, False), (False, False), (False, True)])
        self.release("remove_shared_folder", reject="docker run failed: port")
        self.wait_toast("docker run failed: port", "error")
        self.release("add_shared_folder", value={"host_path": "/p/one", "vm_path": "/home/ubuntu/one"})
        self.wait_toast("Đã chia sẻ folder", "success")
        cards = self.wait_cards("cards[0].mounts.length === 2 && !cards[0].add[1]")
        self.assertEqual(cards[0]["add"], ["Chia sẻ folder mới", False, "alpha"])
        self.assertEqual(cards[0]["buttons"][-1], form(REMOVE))
        self.app.wait_for_script("return busyRecords.size === 0;")
        self.assertEqual([c[1] for c in self.calls("add_shared_folder")],
                         [{"name": "alpha", "hostPath": "/p/one", "vmPath": None}])
        self.assertEqual([c[1] for c in self.calls("remove_shared_folder")], [{"name": "alpha", "vmPath": "/data"}])
        self.js("addMount('alpha');")
        self.wait_toast("Không mở được hộp thoại", "error")
        # A declined question sends nothing and leaves no busy row.
        self.js("__rec.askAnswers.push(false); __rec.openAnswers.push({value: '/p/three'});")
        self.app.click('.btn-add-mount[data-vm="alpha"]')
        self.app.wait_for_script("return __rec.asks.length === 3 && openPrompts.size === 0;")
        self.assertEqual(len(self.calls("add_shared_folder")), 1)
        self.assertFalse(any(m["pending"] for m in self.cards()[0]["mounts"]))
        # Success of an unshare; a share that fails leaves the button usable.
        self.js("__rec.hold = {}; __rec.answers.remove_shared_folder = {value: null}; __rec.askAnswers.push(true);")
        self.app.click('.mount-row button[data-vmpath="/data"]')
        self.wait_toast("Đã bỏ chia sẻ", "info")
        self.js("__rec.answers.add_shared_folder = {reject: 'Folder không tồn tại'};"
                "__rec.openAnswers.push({value: '/p/gone'}); addMount('alpha', {skipConfirm: true});")
        self.wait_toast("Folder không tồn tại", "error")
        cards = self.wait_cards("!cards[0].add[1]")
        self.assertEqual(cards[0]["add"], ["Chia sẻ folder mới", False, "alpha"])
        self.assertFalse(any(m["pending"] for m in cards[0]["mounts"]))
        self.assertEqual(self.js("return __rec.asks.length;"), 4)  # skipConfirm asked nothing

    def test_a_busy_sandbox_left_out_of_the_list_keeps_its_card(self):
        self.start_page()
        self.show_list([RUNNING, STOPPED])
        cases = [
            # what runs, how it starts, its held command, what the card shows
            # meanwhile, whether the sandbox is gone once it has ended
            ("share", "__rec.openAnswers.push({value: '/p/x'}); addMount('alpha', {skipConfirm: true});",
             "add_shared_folder", "cards[0].mounts[0].pending", False),
            ("unshare", "__rec.askAnswers.push(true); removeMount('alpha', '/data');",
             "remove_shared_folder", "cards[0].mounts[1].busy", False),
            ("start", "doAction('alpha', 'start');", "vm_action", "cards[0].buttons[2][1] === 'Đang bật…'", False),
            ("remove", "__rec.askAnswers.push(true); doRemove('alpha');",
             "remove_vm", "cards[0].buttons[3][1] === 'Đang xóa…'", True),
        ]
        for name, start, cmd, busy, gone in cases:
            with self.subTest(case=name):
                self.answer("list_vms", [RUNNING, STOPPED])
                self.js("loadVms();")
                self.wait_cards("cards.length === 2 && !cards[0].buttons.some(function (b) { return b[3]; })")
                self.hold(cmd)
                # While it runs the back end lists only the other sandbox.
                self.answer("list_vms", [STOPPED])
                self.js(start)
                cards = self.wait_cards("cards.length === 2 && cards[0].name === 'alpha' && " + busy)
                self.sync_and_reload()
                self.assertEqual([c["name"] for c in self.cards()], ["alpha", "beta"])
                self.assertEqual(self.js("return document.getElementById('vms-count').textContent;"), "2")
                # It ends while the reload after it is on its way: a removed
                # sandbox's card goes at once; any other keeps its card, in its
                # normal form, until that reload answers. A list without it is
                # believed then.
                self.hold("list_vms")
                self.release(cmd, value=None)
                if gone:
                    self.wait_cards("cards.length === 1 && cards[0].name === 'beta'")
                else:
                    cards = self.wait_cards("cards.length === 2 && !cards[0].buttons.some(function (b) {"
                                            " return b[4]; }) && !cards[0].mounts.some(function (m) {"
                                            " return m.pending || m.busy; })")
                    self.assertEqual(cards[0]["name"], "alpha")
                self.unhold()
                self.release_all("list_vms", value=[STOPPED])
                self.wait_cards("cards.length === 1 && cards[0].name === 'beta'")

    # -- overlapping loads and syncs -----------------------------------------

    def test_a_late_list_answer_never_overwrites_a_newer_one(self):
        self.start_page()
        self.show_list([RUNNING])
        self.hold("list_vms")
        self.js("loadVms(); loadVms(); loadVms();")
        # The newest answers first (stopped); then the two older ones come
        # back saying running: they are dropped.
        self.release("list_vms", value=[dict(RUNNING, last_ip=None)], index=2)
        self.wait_cards("cards[0].status === 'Đang chờ'")
        self.release("list_vms", value=[RUNNING, STOPPED], index=1)
        self.release("list_vms", value=[RUNNING], index=0)
        self.settle()
        cards = self.cards()
        self.assertEqual([(c["name"], c["status"]) for c in cards], [("alpha", "Đang chờ")])
        self.assertEqual(self.js("return document.getElementById('vms-count').textContent;"), "1")
        # Answers in order all render; the last decides.
        self.js("loadVms(); loadVms();")
        self.release("list_vms", value=[RUNNING, STOPPED], index=0)
        self.wait_cards("cards.length === 2")
        self.release("list_vms", value=[STOPPED], index=0)
        self.wait_cards("cards.length === 1 && cards[0].name === 'beta'")
        # A failed load leaves the list and logs.
        self.release_all_and_fail()

    def release_all_and_fail(self):
        self.js("__rec.hold = {};")
        self.answer("list_vms", reject="engine gone")
        self.js("loadVms();")
        self.app.wait_for_script("return logLines.indexOf('Lỗi tải danh sách sandbox: engine gone') >= 0;")
        self.assertEqual([c["name"] for c in self.cards()], ["beta"])

    def test_sync_never_overlaps_itself_and_reloads_after_success(self):
        self.start_page()
        self.hold("sync_now")
        before_lists = len(self.calls("list_vms"))
        before_sizes = len(self.calls("sandbox_sizes"))
        self.js("syncNow(); syncNow(); syncNow();")
        self.settle()
        self.assertEqual(len(self.calls("sync_now")), 2)  # the one at start, then one of the three
        self.release("sync_now", value={"updated": 0, "changes": []})
        self.app.wait_for_script("return __rec.calls.filter(function (c) { return c[0] === 'list_vms'; }).length"
                                 " > arguments[0];", before_lists)
        self.assertGreater(len(self.calls("sandbox_sizes")), before_sizes)
        self.js("syncNow();")
        self.app.wait_for_script("return __rec.calls.filter(function (c) { return c[0] === 'sync_now'; })"
                                 ".length === 3;")
        # A failure only logs; the next sync goes out again.
        lists = len(self.calls("list_vms"))
        self.release("sync_now", reject="timeout")
        self.app.wait_for_script("return logLines.indexOf('Lỗi đồng bộ: timeout') >= 0;")
        self.settle()
        self.assertEqual(len(self.calls("list_vms")), lists)
        self.js("syncNow();")
        self.app.wait_for_script("return __rec.calls.filter(function (c) { return c[0] === 'sync_now'; })"
                                 ".length === 4;")
        # The timer runs once however often polling is started.
        self.assertEqual(self.js("var t = syncTimer; startSyncPolling(); return syncTimer === t && t !== null;"),
                         True)

    def test_address_change_event(self):
        self.start_page()
        cases = [
            ({"vm_name": "alpha", "host_alias": "alpha", "old_ip": None, "new_ip": "127.0.0.1"},
             "[IP] alpha: — → 127.0.0.1"),
            ({"vm_name": "beta", "host_alias": "beta", "old_ip": "", "new_ip": "127.0.0.1"},
             "[IP] beta: — → 127.0.0.1"),
            ({"vm_name": "<b>c</b>", "host_alias": "c", "old_ip": "10.0.0.2", "new_ip": "127.0.0.1"},
             "[IP] <b>c</b>: 10.0.0.2 → 127.0.0.1"),
        ]
        for payload, line in cases:
            with self.subTest(vm=payload["vm_name"]):
                self.answer("list_vms", [dict(STOPPED, vm_name=payload["vm_name"].strip("<b>/"))])
                lists = len(self.calls("list_vms"))
                self.js("onVmIpChanged({event: 'vm-ip-changed', payload: arguments[0]});", payload)
                self.wait_toast("“" + payload["vm_name"] + "” đã được cập nhật", "info")
                self.assertEqual(self.js("return logLines[logLines.length - 1];"), line)
                self.assertEqual(len(self.calls("list_vms")), lists + 1)

    # -- rename dialog ---------------------------------------------------------

    DIALOG = """
        var o = document.querySelector('.modal-overlay');
        if (!o) return null;
        var e = o.querySelector('.modal-error'), i = o.querySelector('.modal-input'), m = o.querySelector('.modal');
        return {title: o.querySelector('#modal-title').textContent, hint: o.querySelector('.modal-hint').textContent,
                value: i.value, focused: document.activeElement === i,
                selected: [i.selectionStart, i.selectionEnd], role: m.getAttribute('role'),
                labelled: m.getAttribute('aria-labelledby'),
                error: e.hidden ? null : e.textContent,
                buttons: Array.from(o.querySelectorAll('button')).map(function (b) {
                  return [b.className, b.textContent]; })};
    """

    def open_rename(self, name="alpha"):
        self.click_action(name, "rename")
        return self.app.wait_for_script(self.DIALOG)

    def beside_the_box(self):
        """A point of the overlay left of the dialog's box, at its middle height."""
        return self.js("var r = document.querySelector('.modal').getBoundingClientRect();"
                       "return [Math.max(2, r.left / 2), r.top + r.height / 2];")

    def type_into_dialog(self, text, key=None):
        el = self.app.find(".modal-input")
        self.app.cmd("POST", f"/element/{el}/clear")
        self.app.cmd("POST", f"/element/{el}/value", {"text": text + (key or "")})

    def test_rename_dialog(self):
        self.start_page()
        self.answer("rename_vm", None)
        self.show_list([RUNNING])
        d = self.open_rename()
        self.assertEqual(d, {"title": "Đổi tên sandbox", "hint": "Tên sandbox mới (chữ, số, _, -, .)",
                             "value": "alpha", "focused": True, "selected": [0, 5], "role": "dialog",
                             "labelled": "modal-title", "error": None,
                             "buttons": [["btn-secondary modal-cancel", "Huỷ"], ["btn-primary modal-ok", "Đổi tên"]]})
        self.shot("vm-list-rename-dialog")
        enter, escape = "\ue007", "\ue00c"
        # Refused texts keep the dialog open with their error line.
        refused = [("", "Tên không được để trống."), ("   ", "Tên không được để trống."),
                   ("has space", "Tên chỉ được chứa chữ, số, _, -, ."),
                   ("a/b", "Tên chỉ được chứa chữ, số, _, -, ."),
                   ("x" * 64, "Tên chỉ được chứa chữ, số, _, -, .")]
        for text, error in refused:
            with self.subTest(text=text):
                self.type_into_dialog(text, enter)
                self.assertEqual(self.app.wait_for_script(self.DIALOG)["error"], error)
        self.shot("vm-list-rename-error")
        self.type_into_dialog("alpha-2")
        self.app.click(".modal-ok")
        self.app.wait_for_script("return !document.querySelector('.modal-overlay');")
        self.app.wait_for_script("return __rec.calls.some(function (c) { return c[0] === 'rename_vm'; });")
        self.wait_toast("Đã đổi tên thành “alpha-2”", "success")
        # Every way of cancelling, and the same name after trimming, send nothing.
        cancels = [
            ("escape", lambda: self.type_into_dialog("beta", escape)),
            ("cancel button", lambda: self.app.click(".modal-cancel")),
            ("overlay", lambda: self.app.pointer_click_at(*self.beside_the_box())),
            ("same name", lambda: self.type_into_dialog("  alpha  ", enter)),
        ]
        for name, act in cancels:
            with self.subTest(cancel=name):
                self.open_rename()
                act()
                self.app.wait_for_script("return !document.querySelector('.modal-overlay');")
        # A click inside the box does not close it.
        self.open_rename()
        self.app.click(".modal-hint")
        self.assertIsNotNone(self.js(self.DIALOG))
        self.type_into_dialog(" 63-" + "x" * 59 + " ", enter)
        self.app.wait_for_script("return !document.querySelector('.modal-overlay');")
        self.app.wait_for_script("return __rec.calls.filter(function (c) { return c[0] === 'rename_vm'; })"
                                 ".length === 2;")
        self.assertEqual([c[1] for c in self.calls("rename_vm")],
                         [{"name": "alpha", "newName": "alpha-2"}, {"name": "alpha", "newName": "63-" + "x" * 59}])

    # Where the focus is: "dialog:" and the control, or "page:" with the card's
    # sandbox and the control's action ("card" for the card itself).
    FOCUS = """
        var a = document.activeElement;
        if (!a || a === document.body) return 'body';
        if (a.closest('.modal-overlay')) return 'dialog:' + (a.classList.contains('modal-input') ? 'input' :
            a.classList.contains('modal-cancel') ? 'cancel' : a.classList.contains('modal-ok') ? 'ok' : a.tagName);
        var card = a.closest('.vm-card');
        return 'page:' + (card ? card.querySelector('.vm-name').textContent + '/' : '') +
            (a.dataset.action || (a === card ? 'card' : a.className || a.tagName));
    """
    # Whether the focus shows as the keyboard's (the ring a keyboard user
    # follows; the web view leaves it off for a focus moved by script).
    SHOWN = "return document.activeElement.matches(':focus-visible');"
    # Counts every focus that lands outside an open dialog, and every key
    # that reaches something behind it.
    WATCH_OUTSIDE = """
        window.__outside = [];
        if (!window.__outsideWatch) {
          window.__outsideWatch = true;
          ['focusin', 'keydown', 'keyup', 'keypress'].forEach(function (type) {
            document.addEventListener(type, function (e) {
              if (document.querySelector('.modal-overlay') && !e.target.closest('.modal-overlay'))
                __outside.push([type, e.target.tagName, e.target.className]);
            }, true);
          });
        }
    """

    def focus_in_dialog(self, control):
        self.js("document.querySelector(arguments[0]).focus();",
                {"input": ".modal-input", "cancel": ".modal-cancel", "ok": ".modal-ok"}[control])
        self.assertEqual(self.js(self.FOCUS), "dialog:" + control)

    def test_rename_dialog_holds_the_keyboard(self):
        self.start_page()
        self.hold("rename_vm")
        self.show_list([RUNNING, STOPPED])
        self.js(self.WATCH_OUTSIDE)
        # A focus shows only in a window that has the keyboard. With no window
        # manager X gives the keyboard to the window under the pointer, which
        # the pictures move off the window: the window takes it for good here.
        self.app.x("xdotool", "windowfocus", "--sync", str(self.app.window_id()))
        k = wd.KEYS
        tab, back = [k["tab"]], [k["shift"], k["tab"]]
        order = ["input", "cancel", "ok"]
        self.open_rename("beta")
        # Tab and shift+Tab from each control, four times round: always the
        # dialog's next (or previous) control, shown as the keyboard's focus,
        # never the page behind it.
        for start in order:
            for name, keys, step in (("tab", tab, 1), ("shift+tab", back, -1)):
                with self.subTest(start=start, key=name):
                    self.focus_in_dialog(start)
                    at = order.index(start)
                    for _ in range(4):
                        self.app.press(*keys)
                        at = (at + step) % len(order)
                        self.assertEqual([self.js(self.FOCUS), self.js(self.SHOWN)], ["dialog:" + order[at], True])
        self.shot("vm-list-rename-dialog-keyboard")
        # Escape from each control, Enter from each (the name unchanged, or
        # "Huỷ"), and the reported sequence: the dialog closes, nothing is
        # sent, and the focus is back on the button that opened it, shown as
        # the keyboard's.
        closings = [(start, "escape", None) for start in order] + \
                   [(start, "enter", None) for start in order] + [("input", "shift+tab x3, enter", back)]
        for start, name, prefix in closings:
            with self.subTest(start=start, key=name):
                if self.js(self.DIALOG) is None:
                    self.open_rename("beta")
                self.focus_in_dialog(start)
                if prefix:
                    for _ in range(3):
                        self.app.press(*prefix)
                self.app.press(k["escape"] if name == "escape" else k["enter"])
                self.app.wait_for_script("return !document.querySelector('.modal-overlay');")
                self.assertEqual([self.js(self.FOCUS), self.js(self.SHOWN)], ["page:beta/rename", True])
        self.shot("vm-list-rename-dialog-focus-returned")
        self.assertEqual(self.sent(), [])
        self.assertEqual(self.js("return __outside;"), [])
        self.assertEqual(self.js("return [document.querySelector('.tab.active').dataset.tab,"
                                 " document.querySelectorAll('[inert]').length];"), ["vms", 0])
        # A new name: the rename goes out; the focus stays on the sandbox's
        # card while the card is busy, and on its rename button once the
        # rename has answered, under the new name.
        self.open_rename("beta")
        self.type_into_dialog("beta-2", k["enter"])
        self.wait_calls("rename_vm", 1)
        self.app.wait_for_script("return arguments[0] === (function () {" + self.FOCUS + "})();", "page:beta/card")
        self.answer("list_vms", [RUNNING, dict(STOPPED, vm_name="beta-2")])
        self.release("rename_vm", value=None)
        self.wait_cards("cards[1].name === 'beta-2' && !cards[1].buttons[0][3]")
        self.assertEqual(self.js(self.FOCUS), "page:beta-2/rename")
        self.assertEqual(self.js("return __outside;"), [])

    def test_rename_moves_the_size_and_a_failure_unlocks(self):
        self.start_page()
        self.answer("sandbox_sizes", {"image_size": "1 GB", "containers": {"alpha": "12 MB"}})
        self.js("loadSandboxSizes();")
        self.show_list([RUNNING])
        self.hold("rename_vm", "sandbox_sizes")
        self.js("promptName = function () { return Promise.resolve('omega'); };")
        self.click_action("alpha", "rename")
        self.wait_cards("cards[0].buttons[0][3]")
        self.answer("list_vms", [dict(RUNNING, vm_name="omega")])
        self.release("rename_vm", value=None)
        # The size shows under the new name before sandbox_sizes answers.
        cards = self.wait_cards("cards[0].name === 'omega'")
        self.assertEqual(cards[0]["size"], "12 MB")
        self.js("__rec.hold = {};")
        self.answer("rename_vm", reject="Tên “beta” đã được dùng")
        self.js("promptName = function () { return Promise.resolve('beta'); };")
        self.click_action("omega", "rename")
        self.wait_toast("Tên “beta” đã được dùng", "error")
        cards = self.wait_cards("!cards[0].buttons[0][3]")
        self.assertEqual(cards[0]["buttons"], [form(RENAME), form(REAUTH), form(STOP), form(REMOVE)])

    # -- halos -----------------------------------------------------------------

    # Records every picture the page draws on a ring, as it draws it: [ring,
    # its --halo-grow or null], the ring named by its card's sandbox, or
    # "update" for the header's button.
    WATCH_HALOS = """
        window.__halos = [];
        new MutationObserver(function (records) {
          records.forEach(function (r) {
            var t = r.target, card = t.closest('.vm-card');
            var ring = t.id === 'btn-check-update' ? 'update' : card ? card.querySelector('.vm-name').textContent : null;
            if (ring === null) return;
            var v = t.style.getPropertyValue('--halo-grow');
            __halos.push([ring, v === '' ? null : v]);
          });
        }).observe(document.body, {subtree: true, attributes: true, attributeFilter: ['style']});
    """
    # The ring the style sheet draws for each growth: [red, green, blue,
    # alpha, spread in px], or null for none; and the element's animation.
    RING = """
        var e = document.createElement(arguments[0]);
        e.className = arguments[1];
        document.body.appendChild(e);
        var out = arguments[2].map(function (g) {
          if (g === null) e.style.removeProperty('--halo-grow'); else e.style.setProperty('--halo-grow', g);
          var m = /^rgba\\(([\\d.]+), ([\\d.]+), ([\\d.]+), ([\\d.]+)\\) 0px 0px 0px ([\\d.]+)px$/.exec(
            getComputedStyle(e).boxShadow);
          return m ? m.slice(1).map(Number) : getComputedStyle(e).boxShadow; });
        var animation = getComputedStyle(e).animationName;
        e.remove();
        return [out, animation];
    """
    LEVELS = [str(k / 7) for k in range(1, 7)]

    def halos(self, ring):
        return [v for r, v in self.js("return __halos;") if r == ring]

    def wait_pulses(self, ring, count):
        """Waits until the page has ended `count` more pulses of the ring."""
        ends = self.halos(ring).count(None)
        self.app.wait_for_script("var ring = arguments[0];"
                                 "return __halos.filter(function (h) { return h[0] === ring && h[1] === null; })"
                                 ".length >= arguments[1];", ring, ends + count, timeout=60)

    def page_waits(self, ms):
        """Lets `ms` pass on the page's own timers (longer than any step of
        the halo clock, which would run first)."""
        self.app.execute_async("setTimeout(arguments[arguments.length - 1], arguments[0]);", ms)

    def check_pulses(self, ring):
        """The ring is drawn only at the halo's levels and at rest, never
        twice alike in a row, and rises through each pulse. (A clock held up
        on a busy machine may pass over levels, or over a rest into the next
        pulse: a fall is the start of a pulse.)"""
        drawn = self.halos(ring)
        self.assertGreaterEqual(drawn.count(None), 2, drawn)
        self.assertTrue(set(drawn) <= set(self.LEVELS) | {None}, drawn)
        self.assertFalse([a for a, b in zip(drawn, drawn[1:]) if a == b], drawn)
        rising = [v for v in drawn if v is not None]
        self.assertGreater(sum(1 for a, b in zip(rising, rising[1:]) if float(b) > float(a)),
                           sum(1 for a, b in zip(rising, rising[1:]) if float(b) < float(a)), drawn)

    def test_halos_are_drawn_in_steps_and_rest_while_hidden_or_out_of_view(self):
        self.start_page(check_for_updates={"value": "0.2.0"})
        self.js(self.WATCH_HALOS)
        self.js("pollForUpdate();")
        self.show_list([RUNNING, STOPPED])
        # The style sheet draws each ring from its growth, and animates none.
        rings = [
            # element, classes, growths, their rings (alpha to 1/255)
            ("span", "status-dot running", ["0.5", "0.25", None],
             [[22, 163, 74, 0.25, 3], [22, 163, 74, 0.375, 1.5], "none"]),
            ("button", "header-portal update-cta", ["0.5", None], [[245, 158, 11, 0.275, 5], "none"]),
        ]
        for tag, classes, grows, want in rings:
            with self.subTest(ring=classes):
                got, animation = self.js(self.RING, tag, classes, grows)
                self.assertEqual(animation, "none")
                self.assertEqual(len(got), len(want))
                for g, w in zip(got, want):
                    if w == "none":
                        self.assertEqual(g, w)
                    else:
                        self.assertEqual(g[:3] + [g[4]], w[:3] + [w[4]])
                        self.assertAlmostEqual(g[3], w[3], delta=1 / 255)
        # The page draws both rings through whole pulses; the stopped
        # sandbox's dot has none.
        self.wait_pulses("alpha", 3)
        self.wait_pulses("update", 3)
        self.shot("vm-list-halo")
        for ring in ("alpha", "update"):
            with self.subTest(ring=ring):
                self.check_pulses(ring)
        self.assertEqual(self.halos("beta"), [])
        self.assertEqual(self.js("return document.querySelector('.status-dot.unknown').style.cssText;"), "")
        # Minimised: a window manager unmaps the window, which GTK takes for
        # iconified and WebKit tells the page as hidden. Nothing is drawn for
        # as long as a pulse of each lasts, and the clock is stopped.
        wid = str(self.app.window_id())
        self.app.x("xdotool", "windowunmap", wid)
        try:
            self.app.wait_for_script("return document.visibilityState === 'hidden';")
            drawn = len(self.js("return __halos;"))
            self.page_waits(3000)
            self.assertEqual(len(self.js("return __halos;")), drawn)
            self.assertIsNone(self.js("return haloTimer;"))
        finally:
            self.app.x("xdotool", "windowmap", wid)
        self.app.wait_for_script("return document.visibilityState === 'visible';")
        self.wait_pulses("alpha", 1)
        # Out of view: the list tab left and the update button gone, no ring
        # shows and the clock stops; the list shown again, the dots pulse.
        self.js("hideUpdateAvailable();")
        self.app.click(".tab[data-tab=setup]")
        self.app.wait_for_script("return haloTimer === null;")
        drawn = len(self.js("return __halos;"))
        self.page_waits(2500)
        self.assertEqual(len(self.js("return __halos;")), drawn)
        self.assertIsNone(self.js("return haloTimer;"))
        self.app.click(".tab[data-tab=vms]")
        self.wait_pulses("alpha", 2)
        self.check_pulses("alpha")

    # -- long paths ------------------------------------------------------------

    # The geometry of the card and of each of its shared-folder rows: whether
    # the card stays inside the list, its content inside the card and the
    # page inside the window; whether each row's two paths stay inside the
    # row and the row inside the card, whether each path is cut, and the
    # paths' tooltips.
    ROW_GEOMETRY = """
        var card = findVmCard(arguments[0]), list = document.getElementById('vm-cards');
        var inside = function (inner, outer) {
          var a = inner.getBoundingClientRect(), b = outer.getBoundingClientRect();
          return a.left >= b.left - 0.5 && a.right <= b.right + 0.5; };
        return {card: inside(card, list), fits: card.scrollWidth <= card.clientWidth,
                page: document.documentElement.scrollWidth <= innerWidth,
                rows: Array.from(card.querySelectorAll('.mount-row')).map(function (r) {
                  var paths = [r.querySelector('.mount-host-text'), r.querySelector('.mount-vm')];
                  return {inside: inside(r, card) && paths.every(function (p) { return inside(p, r); }),
                          cut: paths.map(function (p) {
                            return p.scrollWidth > p.clientWidth && getComputedStyle(p).textOverflow === 'ellipsis'; }),
                          tips: [r.querySelector('.mount-host').title, r.querySelector('.mount-vm').title]}; })};
    """

    def test_a_long_path_stays_inside_its_card(self):
        # Letters and slashes only: nothing the line breaker could break at.
        long_vm = "/srv/duan/khachhang/" + "thumucconratdai/" * 6
        long_vm += "x" * (120 - len(long_vm))
        long_host = "/home/me/" + "averylongfoldername/" * 6
        vm = dict(RUNNING, mounts=[{"host_path": "/Users/me/code", "vm_path": "/home/ubuntu/code"},
                                   {"host_path": long_host, "vm_path": long_vm},
                                   {"host_path": "/srv/data", "vm_path": "/home/ubuntu/" + long_vm[1:]}])
        self.assertEqual(len(long_vm), 120)
        before = self.app.cmd("GET", "/window/rect")
        try:
            self.app.cmd("POST", "/window/rect", {"width": 800, "height": 600})
            self.start_page()
            self.assertEqual(self.js("return [innerWidth, innerHeight];"), [800, 600])
            self.show_list([vm, STOPPED])
            got = self.js(self.ROW_GEOMETRY, "alpha")
            self.shot("vm-list-long-path")
        finally:
            self.app.cmd("POST", "/window/rect", {"width": before["width"], "height": before["height"]})
        self.assertEqual((got["card"], got["fits"], got["page"]), (True, True, True))
        self.assertEqual(got["rows"], [
            {"inside": True, "cut": [False, False], "tips": ["/Users/me/code", "/home/ubuntu/code"]},
            {"inside": True, "cut": [True, True], "tips": [long_host, long_vm]},
            {"inside": True, "cut": [False, True], "tips": ["/srv/data", "/home/ubuntu/" + long_vm[1:]]},
        ])

    # -- focus ---------------------------------------------------------------

    # Records what focusVmCard does, as it happens: each look for a card (and
    # whether it found one), each scroll with its options, and each change of
    # a card's flash class, all with the page's clock.
    WATCH_FOCUS = """
        var ev = window.__focusEvents = [];
        var find = findVmCard;
        findVmCard = function (name) {
          var c = find(name); ev.push(['look', name, !!c, performance.now()]); return c; };
        var scroll = Element.prototype.scrollIntoView;
        Element.prototype.scrollIntoView = function (o) {
          if (this.classList.contains('vm-card'))
            ev.push(['scroll', this.querySelector('.vm-name').textContent, o, performance.now()]);
          return scroll.apply(this, arguments); };
        new MutationObserver(function (records) {
          records.forEach(function (r) {
            var on = r.target.classList.contains('vm-card-flash');
            if (on !== (r.oldValue || '').split(' ').indexOf('vm-card-flash') >= 0)
              ev.push([on ? 'flash' : 'unflash', r.target.querySelector('.vm-name').textContent, null,
                       performance.now()]); });
        }).observe(document.getElementById('vm-cards'),
                   {subtree: true, attributes: true, attributeFilter: ['class'], attributeOldValue: true});
    """

    def test_focus_a_card_that_arrives_late(self):
        self.start_page()
        self.app.click(".tab[data-tab=vms]")
        self.js(self.WATCH_FOCUS)
        # The card is not there yet: the page looks again, until it comes. It
        # comes with the list loaded at the second look that misses it, from
        # the page itself: a load from here could come after the page's 30
        # looks were over on a busy machine.
        self.js("var find = findVmCard, misses = 0, listed = arguments[0];"
                "findVmCard = function (name) {"
                "  var c = find(name);"
                "  if (!c && name === 'beta' && ++misses === 2) {"
                "    __rec.answers.list_vms = {value: listed}; loadVms(); }"
                "  return c; };", [RUNNING, STOPPED])
        self.js("window.__found = undefined; focusVmCard('beta').then(function (c) {"
                " window.__found = c ? c.querySelector('.vm-name').textContent : null; });")
        self.app.wait_for_script("return window.__found === 'beta';")
        self.shot("vm-list-focus-flash")
        self.app.wait_for_script("return __focusEvents.some(function (e) { return e[0] === 'unflash'; });")
        events = self.js("return __focusEvents;")
        looks = [e for e in events if e[0] == "look"]
        self.assertTrue(all(name == "beta" for _, name, _, _ in looks))
        # The list's answer is rendered before the page's next look.
        self.assertEqual([found for _, _, found, _ in looks], [False, False, True])
        rest = [e[:3] for e in events if e[0] != "look"]
        self.assertEqual(rest, [["scroll", "beta", {"behavior": "smooth", "block": "center"}],
                                ["flash", "beta", None], ["unflash", "beta", None]])
        # The flash goes no sooner than 1.8 s after the scroll, which the page
        # makes just before it adds the flash (the scroll's time is read as it
        # happens; an observer reads the class change only when it runs).
        at = {e[0]: e[3] for e in events if e[0] != "look"}
        self.assertGreaterEqual(at["unflash"] - at["scroll"], 1800 - 2)  # the clock's rounding
        # A card that never comes: 30 looks about 100 ms apart, then nothing.
        self.js("__focusEvents.length = 0; window.__found = undefined;"
                " focusVmCard('nobody').then(function (c) { window.__found = c; });")
        self.app.wait_for_script("return window.__found === null;")
        looks = [e for e in self.js("return __focusEvents;") if e[0] == "look"]
        self.assertEqual([(name, found) for _, name, found, _ in looks], [("nobody", False)] * 30)
        self.assertGreaterEqual(looks[-1][3] - looks[0][3], 29 * 100 - 5)

    # -- updates ---------------------------------------------------------------

    def test_update_check_and_install(self):
        self.start_page(check_for_updates={"value": "0.2.0"})
        # The first check goes out on its own, 5 s after start at the soonest.
        sent_at = self.app.wait_for_script(
            "var i = __rec.calls.findIndex(function (c) { return c[0] === 'check_for_updates'; });"
            "return i >= 0 ? __rec.callTimes[i] : null;", timeout=120)
        self.assertGreaterEqual(sent_at, 5000)
        self.app.wait_for_script("return !document.getElementById('btn-check-update').hidden;")
        self.assertEqual(self.js("return document.getElementById('btn-check-update').textContent"
                                 ".replace(/\\s+/g, ' ').trim();"), "Cập nhật v0.2.0")
        self.shot("vm-list-update-offered")
        cases = [
            ("null hides", {"value": None}, True, None),
            ("offline stays quiet", {"reject": "error sending request"}, True,
             "Lỗi kiểm tra cập nhật: error sending request"),
            ("offered again", {"value": "0.2.1"}, False, None),
            ("failure keeps the offer", {"reject": "offline"}, False, "Lỗi kiểm tra cập nhật: offline"),
        ]
        for name, answer, hidden, line in cases:
            with self.subTest(case=name):
                toasts = len(self.toasts())
                self.js("__rec.answers.check_for_updates = arguments[0]; window.__polled = false;"
                        " pollForUpdate().then(function () { window.__polled = true; });", answer)
                self.app.wait_for_script("return window.__polled;")
                self.assertEqual(self.js("return document.getElementById('btn-check-update').hidden;"), hidden)
                self.assertEqual(len(self.toasts()), toasts)
                if line:
                    self.assertEqual(self.js("return logLines[logLines.length - 1];"), line)
        self.assertEqual(self.js("return pendingUpdateVersion;"), "0.2.1")
        # Declined: nothing sent. Confirmed and failing: toast, log, progress
        # hidden, the button still there and usable.
        self.js("__rec.askAnswers.push(false, true); __rec.answers.install_update = {reject: 'chữ ký sai'};")
        self.app.click("#btn-check-update")
        self.app.wait_for_script("return __rec.asks.length === 1;")
        self.settle()
        self.assertEqual(self.calls("install_update"), [])
        self.assertEqual(self.js("return __rec.asks[0];"), [
            "Đã có phiên bản mới (0.2.1).\nTải về và cài đặt ngay? Ứng dụng sẽ khởi động lại sau khi cập nhật.",
            {"title": "Có bản cập nhật", "kind": "info", "okLabel": "Đồng ý", "cancelLabel": "Huỷ"}])
        self.app.click("#btn-check-update")
        self.wait_toast("Cập nhật thất bại: chữ ký sai", "error")
        self.assertEqual(self.js("return [logLines[logLines.length - 1], document.getElementById('progress-card').hidden,"
                                 " document.getElementById('progress-text').textContent,"
                                 " document.getElementById('btn-check-update').hidden,"
                                 " document.getElementById('btn-check-update').disabled];"),
                         ["Lỗi cập nhật: chữ ký sai", True, "Đang tải bản cập nhật…", False, False])
        self.assertEqual(self.calls("install_update"), [["install_update", None]])
        # While it downloads the progress card tells so, on the setup tab.
        self.app.click(".tab[data-tab=vms]")
        self.hold("install_update")
        self.js("__rec.askAnswers.push(true);")
        self.app.click("#btn-check-update")
        self.app.wait_for_script("return !document.getElementById('progress-card').hidden;")
        self.assertEqual(self.js("return document.getElementById('progress-card').closest('.tab-content').id;"),
                         "tab-setup")
        # Without an offer the button does nothing.
        self.js("hideUpdateAvailable(); applyUpdate();")
        self.settle()
        self.assertEqual(self.js("return __rec.asks.length;"), 3)


    # -- real clicks and slow answers ------------------------------------------

    # Records every press the page sees: [click count, on the overlay itself].
    WATCH_PRESSES = """
        window.__presses = [];
        if (!window.__pressWatch) {
          window.__pressWatch = true;
          document.addEventListener('mousedown', function (e) {
            __presses.push([e.detail, e.target.classList.contains('modal-overlay')]); }, true);
        }
    """

    def double_click(self, css):
        """Two real pointer clicks in a row; when the driver returns, the page
        has handled both."""
        self.app.pointer_clicks(css, 2)

    def test_a_double_click_sends_one_command(self):
        self.start_page()
        self.show_list([RUNNING, STOPPED])
        cases = [
            # action, sandbox, command, its arguments, the card meanwhile
            ("start", "beta", "vm_action", {"name": "beta", "action": "start"},
             [form(RENAME, True), form(START_BUSY, busy=True), form(REMOVE, True)]),
            ("stop", "alpha", "vm_action", {"name": "alpha", "action": "stop"},
             [form(RENAME, True), form(REAUTH, True), form(STOP_BUSY, busy=True), form(REMOVE, True)]),
            ("reauthorize", "alpha", "reauthorize_vm", {"name": "alpha"},
             [form(RENAME, True), form(REAUTH_BUSY, busy=True), form(STOP), form(REMOVE, True)]),
        ]
        for action, name, cmd, args, busy in cases:
            with self.subTest(action=action):
                # The list takes its time to answer, as the engine's does.
                self.hold(cmd, "list_vms")
                before = len(self.calls(cmd))
                self.double_click(f'#vm-cards button[data-vm="{name}"][data-action="{action}"]')
                self.assertEqual(self.calls(cmd)[before:], [[cmd, args]])
                card = [c for c in self.cards() if c["name"] == name][0]
                self.assertEqual(card["buttons"], busy)
                self.unhold("list_vms")
                self.release_all("list_vms", value=[RUNNING, STOPPED])
                self.release(cmd, value={"updated": 0, "changes": []} if cmd == "vm_action" else None)
                self.wait_cards("!cards.some(function (c) { return c.buttons.some(function (b) {"
                                " return b[4]; }); })")
                self.unhold()
                self.assertEqual(len(self.calls(cmd)), before + 1)

    def test_the_card_stays_busy_until_every_command_it_sent_has_answered(self):
        self.start_page()
        self.show_list([RUNNING])
        self.hold("reauthorize_vm", "vm_action")
        self.click_action("alpha", "reauthorize")
        self.wait_cards("cards[0].buttons[1][4]")
        # The stop button stays usable while the key is pushed.
        self.click_action("alpha", "stop")
        self.wait_cards("cards[0].buttons[2][1] === 'Đang tắt…'")
        # The stop answers first: the card shows the re-authorisation's busy
        # form again, also after a reload.
        self.release("vm_action", value={"updated": 0, "changes": []})
        self.wait_toast("Đã tắt sandbox", "success")
        cards = self.wait_cards("cards[0].buttons[2][1] === 'Tắt'")
        reauthorizing = [form(RENAME, True), form(REAUTH_BUSY, busy=True), form(STOP), form(REMOVE, True)]
        self.assertEqual(cards[0]["buttons"], reauthorizing)
        self.assertEqual(self.js("return busyState('alpha').pending;"), "reauthorize")
        self.reload()
        self.assertEqual(self.cards()[0]["buttons"], reauthorizing)
        self.release("reauthorize_vm", reject="Sandbox chưa chạy")
        self.wait_toast("Sandbox chưa chạy", "error")
        cards = self.wait_cards("!cards[0].buttons[0][3]")
        self.assertEqual(cards[0]["buttons"], [form(RENAME), form(REAUTH), form(STOP), form(REMOVE)])
        self.app.wait_for_script("return busyRecords.size === 0;")

    def test_a_double_click_on_rename_leaves_the_dialog_open(self):
        self.start_page()
        # Enough cards to bring one to the bottom of the view, below the
        # dialog's box: the second click of the double click then lands on
        # the overlay.
        self.show_list([RUNNING] + [dict(STOPPED, vm_name=f"beta-{i}") for i in range(6)])
        self.js(self.WATCH_PRESSES)
        rename = '#vm-cards button[data-vm="beta-1"][data-action="rename"]'
        # A double click needs two presses close enough in time; on a busy
        # machine the driver's two may come as two single clicks, and then
        # the second one closes the dialog as any click beside it does.
        for _ in range(6):
            self.js("__presses.length = 0;")
            self.app.pointer_clicks(rename, 2, block="end")
            presses = self.js("return __presses;")
            if len(presses) == 2 and presses[1] == [2, True]:
                break
            self.js("var o = document.querySelector('.modal-overlay .modal-cancel'); if (o) o.click();")
            self.app.wait_for_script("return !document.querySelector('.modal-overlay');")
        else:
            self.fail(f"the page never saw the driver's two clicks as one double click on the overlay: {presses}")
        self.assertIsNotNone(self.js(self.DIALOG), "the second click of the double click closed the dialog")
        self.assertTrue(self.js(self.DIALOG)["focused"])
        # A press in the box that ends on the overlay (a text selection
        # dragged out) does not close it either.
        el = self.app.find(".modal-input")
        x, y = self.beside_the_box()
        self.app.cmd("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "actions": [
            {"type": "pointerMove", "origin": {wd.ELEMENT_KEY: el}, "x": 0, "y": 0},
            {"type": "pointerDown", "button": 0},
            {"type": "pointerMove", "origin": "viewport", "x": int(x), "y": int(y)},
            {"type": "pointerUp", "button": 0}]}]})
        self.app.cmd("DELETE", "/actions")
        self.assertIsNotNone(self.js(self.DIALOG))
        # One click of its own beside the box closes it; nothing is sent.
        self.app.pointer_click_at(x, y)
        self.app.wait_for_script("return !document.querySelector('.modal-overlay');")
        self.assertEqual(self.calls("rename_vm"), [])

    # Sends every command a card can send, each way it can: a click on each
    # button (a disabled one takes none) and each button's own handler, which
    # must refuse as well; every question and picker is answered yes.
    TRY_EVERY_COMMAND = """
        var card = findVmCard(arguments[0]);
        for (var i = 0; i < 8; i++) { __rec.askAnswers.push(true); __rec.openAnswers.push({value: '/p/new'}); }
        var buttons = Array.from(card.querySelectorAll('button'));
        buttons.forEach(function (b) {
          b.click();
          if (b.closest('.vm-actions')) onVmActionClick(b);
          else if (b.dataset.action === 'unmount') onUnshareClick(b.dataset.vm, b.dataset.vmpath);
          else onShareClick(b.dataset.vm);
        });
        return buttons.filter(function (b) { return !b.disabled; }).map(function (b) {
          return b.dataset.action || b.className; });
    """
    COMMANDS = ("vm_action", "reauthorize_vm", "remove_vm", "rename_vm", "add_shared_folder", "remove_shared_folder")

    def sent(self):
        return [c for c in self.calls() if c[0] in self.COMMANDS]

    def test_a_rename_in_flight_keeps_the_sandbox_busy_under_both_names(self):
        self.start_page()
        self.show_list([RUNNING, STOPPED])
        self.hold("rename_vm")
        self.js("promptName = function () { return Promise.resolve('omega'); };")
        omega = dict(RUNNING, vm_name="omega", host_alias="omega")
        locked = {"buttons": [form(RENAME, True), form(REAUTH, True), form(STOP, True), form(REMOVE, True)],
                  "unshare": [True, True], "add": True}
        cases = [
            # what the engine lists while the rename runs, the cards shown, the sandbox's card
            ("the new name", [STOPPED, omega], ["beta", "omega"], "omega"),
            ("the old name", [RUNNING, STOPPED], ["alpha", "beta"], "alpha"),
            ("neither name", [STOPPED], ["alpha", "beta"], "alpha"),
            ("the new name again", [STOPPED, omega], ["beta", "omega"], "omega"),
        ]
        self.click_action("alpha", "rename")
        self.wait_calls("rename_vm", 1)
        sent = self.sent()
        asks = self.js("return __rec.asks.length + __rec.opens.length;")
        for name, listed, shown, card_name in cases:
            with self.subTest(listed=name):
                self.answer("list_vms", listed)
                self.reload()
                cards = self.wait_cards("cards.map(function (c) { return c.name; }).join() === arguments[0]"
                                        .replace("arguments[0]", repr(",".join(shown))))
                self.assertEqual(self.js("return document.getElementById('vms-count').textContent;"),
                                 str(len(shown)))
                card = [c for c in cards if c["name"] == card_name][0]
                self.assertEqual({"buttons": card["buttons"], "unshare": [m["disabled"] for m in card["mounts"]],
                                  "add": card["add"][1]}, locked)
                # The other sandbox's card is not held.
                self.assertEqual([c for c in cards if c["name"] == "beta"][0]["buttons"],
                                 [form(RENAME), form(START), form(REMOVE)])
                # Nothing the card can send goes out, nor is anything asked.
                self.assertEqual(self.js(self.TRY_EVERY_COMMAND, card_name), [])
                self.assertEqual(self.sent(), sent)
                self.assertEqual(self.js("return __rec.asks.length + __rec.opens.length;"), asks)
        self.shot("vm-list-rename-in-flight")
        self.js("__rec.askAnswers.length = 0; __rec.openAnswers.length = 0;")
        # The rename answers: the card is the sandbox's under its new name,
        # and takes commands again.
        self.answer("vm_action", {"updated": 0, "changes": []})
        self.release("rename_vm", value=None)
        self.wait_toast("Đã đổi tên thành “omega”", "success")
        cards = self.wait_cards("cards.length === 2 && !cards[1].buttons.some(function (b) { return b[3]; })")
        self.assertEqual([c["name"] for c in cards], ["beta", "omega"])
        self.assertEqual(cards[1]["add"][1], False)
        self.click_action("omega", "stop")
        self.wait_calls("vm_action", 1)
        self.assertEqual(self.sent()[len(sent):], [["vm_action", {"name": "omega", "action": "stop"}]])
        self.wait_toast("Đã tắt sandbox", "success")
        self.app.wait_for_script("return busyRecords.size === 0;")

    def test_the_success_card_waits_for_a_rename_and_follows_it(self):
        # A sandbox made from the page, renamed on the list tab while its
        # success card still offers to share a folder with it.
        self.start_page(install_vm={"value": "127.0.0.1"})
        made = dict(STOPPED, vm_name="rc-new", host_alias="rc-new")
        renamed = dict(made, vm_name="rc-new2", host_alias="rc-new2")
        field = self.app.find("#f-vm-name")
        self.app.cmd("POST", f"/element/{field}/clear")
        self.app.cmd("POST", f"/element/{field}/value", {"text": "rc-new"})
        self.app.click("#btn-quick-create")
        self.wait_calls("install_vm", 1)
        self.app.wait_for_script("return !document.getElementById('success-card').hidden;")
        self.show_list([made])
        self.hold("rename_vm")
        self.click_action("rc-new", "rename")
        self.app.wait_for_script(self.DIALOG)
        self.type_into_dialog("rc-new2", wd.KEYS["enter"])
        self.wait_calls("rename_vm", 1)
        sent = self.sent()
        self.app.click(".tab[data-tab=setup]")
        card = ("var c = document.getElementById('success-card'), b = document.getElementById('btn-success-share');"
                " return [c.hidden, c.getAttribute('data-vm-name'),"
                " document.getElementById('success-vm-name').textContent, b.disabled];")
        # While the rename runs the card's share takes no click: nothing is
        # asked and nothing sent, under either name.
        self.assertEqual(self.js(card), [False, "rc-new", "“rc-new”", True])
        self.app.click("#btn-success-share")
        self.js("addMount('rc-new', {skipConfirm: true}); addMount('rc-new2', {skipConfirm: true});"
                " onSuccessShareClick();")
        self.settle()
        self.assertEqual(self.sent(), sent)
        self.assertEqual(self.js("return __rec.opens.length;"), 0)
        self.assertEqual(self.js(card), [False, "rc-new", "“rc-new”", True])
        self.shot("success-card-during-rename")
        # The rename answers: the card shows and shares under the new name.
        self.answer("list_vms", [renamed])
        self.answer("add_shared_folder", None)
        self.release("rename_vm", value=None)
        self.wait_toast("Đã đổi tên thành “rc-new2”", "success")
        self.assertEqual(self.app.wait_for_script("var r = (function () {" + card + "})();"
                                                  " return r[3] ? null : r;"),
                         [False, "rc-new2", "“rc-new2”", False])
        self.js("__rec.openAnswers.push({value: '/home/me/proj'});")
        self.app.click("#btn-success-share")
        self.wait_calls("add_shared_folder", 1)
        self.assertEqual(self.sent()[len(sent):],
                         [["add_shared_folder", {"name": "rc-new2", "hostPath": "/home/me/proj", "vmPath": None}]])
        self.wait_toast("Đã chia sẻ folder", "success")

    # Every card of the list in the view: its text drawn, and its rename
    # button the target of a click at its middle. A card whose content the
    # web view skips has no text and lets a click through to itself.
    CARDS_DRAWN = """
        var header = document.querySelector('.app-header').getBoundingClientRect().bottom;
        return Array.from(document.querySelectorAll('#vm-cards .vm-card')).filter(function (c) {
          var r = c.getBoundingClientRect(); return r.bottom > header && r.top < innerHeight;
        }).map(function (c) {
          var name = c.querySelector('.vm-name').textContent, b = c.querySelector('button[data-action=rename]');
          var r = b.getBoundingClientRect(), hit = null;
          if (r.top >= header && r.bottom <= innerHeight) {
            var at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            hit = !!at && (at === b || b.contains(at));
          }
          return [name, c.innerText.indexOf(name) >= 0 && c.innerText.indexOf('Đổi tên') >= 0, hit,
                  getComputedStyle(c).contentVisibility];
        });
    """

    def test_cards_are_drawn_and_take_clicks_through_renders_dialogs_and_scrolling(self):
        vms = [dict(STOPPED if i % 2 else RUNNING, vm_name=f"card-{i:02d}", host_alias=f"card-{i:02d}")
               for i in range(14)]
        before = self.app.cmd("GET", "/window/rect")
        try:
            self.app.cmd("POST", "/window/rect", {"width": 800, "height": 600})
            self.start_page()
            self.show_list(vms)
            seen = set()
            for round_ in range(4):
                steps = [
                    ("rendered again", lambda: (self.answer("list_vms", [dict(v, last_ip=None if (
                        int(v["vm_name"][-2:]) + round_) % 2 else "127.0.0.1") for v in vms]), self.reload())),
                    ("rename dialog", lambda: (self.open_rename(self.js(
                        "var c = Array.from(document.querySelectorAll('#vm-cards .vm-card')).filter(function (c) {"
                        " var r = c.querySelector('button[data-action=rename]').getBoundingClientRect();"
                        " return r.top > 80 && r.bottom < innerHeight; })[0];"
                        " return c.querySelector('.vm-name').textContent;")),
                        self.app.press(wd.KEYS["escape"]),
                        self.app.wait_for_script("return !document.querySelector('.modal-overlay');"))),
                    # (The pointer's wheel over the frame scrolls it only in
                    # some runs of this class: the page scrolls itself.)
                    ("scrolled", lambda: (self.js("scrollBy(0, 320);"), self.settle())),
                ]
                for step, act in steps:
                    with self.subTest(round=round_, step=step):
                        act()
                        self.settle()
                        drawn = self.js(self.CARDS_DRAWN)
                        self.assertTrue(drawn)
                        for name, text, hit, visibility in drawn:
                            seen.add(name)
                            self.assertEqual((name, text, hit is not False, visibility),
                                             (name, True, True, "visible"))
            # The scrolling took the list through more than one screenful.
            self.assertGreater(len(seen), 4)
            # A real click on a card's rename button opens the dialog.
            self.open_rename(self.js("return document.querySelector('#vm-cards .vm-card:last-child .vm-name')"
                                     ".textContent;"))
            self.shot("vm-list-cards-drawn")
            self.app.press(wd.KEYS["escape"])
        finally:
            self.app.cmd("POST", "/window/rect", {"width": before["width"], "height": before["height"]})

    def test_a_rename_to_a_listed_name_holds_no_other_card(self):
        self.start_page()
        self.show_list([RUNNING, STOPPED])
        self.hold("rename_vm")
        self.js("promptName = function () { return Promise.resolve('beta'); };")
        self.click_action("alpha", "rename")
        self.wait_calls("rename_vm", 1)
        self.reload()
        cards = self.wait_cards("cards[0].buttons[0][3]")
        self.assertEqual(cards[1]["buttons"], [form(RENAME), form(START), form(REMOVE)])
        self.release("rename_vm", reject="Tên “beta” đã được dùng")
        self.wait_toast("Tên “beta” đã được dùng", "error")
        cards = self.wait_cards("!cards[0].buttons[0][3]")
        self.assertEqual(cards[0]["buttons"], [form(RENAME), form(REAUTH), form(STOP), form(REMOVE)])
        self.app.wait_for_script("return busyRecords.size === 0;")

    def test_a_late_size_answer_never_undoes_a_rename(self):
        for older_first in (True, False):
            with self.subTest(older_first=older_first):
                self.start_page(sandbox_sizes={"value": {"image_size": "1 GB", "containers": {"alpha": "12 MB"}}})
                # No sync tick adds a size query of its own meanwhile.
                self.js("clearInterval(syncTimer);")
                self.show_list([RUNNING])
                self.wait_cards("cards[0].size === '12 MB'")
                # A size query (as a sync's) that goes out before the rename
                # and answers after it, with the old name.
                self.hold("sandbox_sizes")
                self.js("loadSandboxSizes();")
                self.answer("rename_vm", None)
                self.answer("list_vms", [dict(RUNNING, vm_name="omega")])
                self.js("promptName = function () { return Promise.resolve('omega'); };")
                self.click_action("alpha", "rename")
                self.wait_toast("Đã đổi tên thành “omega”", "success")
                self.wait_cards("cards.length === 1 && cards[0].name === 'omega' && cards[0].size === '12 MB'")
                self.app.wait_for_script("return __rec.held.filter(function (h) {"
                                         " return h.cmd === 'sandbox_sizes'; }).length === 2;")
                older = {"image_size": "1 GB", "containers": {"alpha": "12 MB"}}
                newer = {"image_size": "1 GB", "containers": {"omega": "13 MB"}}
                if older_first:
                    self.release("sandbox_sizes", value=older, index=0)
                    self.assertEqual(self.cards()[0]["size"], "12 MB")
                    self.release("sandbox_sizes", value=newer, index=0)
                    self.wait_cards("cards[0].size === '13 MB'")
                else:
                    self.release("sandbox_sizes", value=newer, index=1)
                    self.wait_cards("cards[0].size === '13 MB'")
                    self.release("sandbox_sizes", value=older, index=0)
                    self.assertEqual(self.cards()[0]["size"], "13 MB")
                self.assertEqual(self.js("return document.getElementById('spec-containers-size').textContent;"),
                                 "13 MB")

    PROGRESS = ("return [document.getElementById('progress-card').hidden,"
                " document.getElementById('progress-text').textContent];")

    def offer_update(self):
        self.start_page(check_for_updates={"value": "0.2.0"})
        self.js("pollForUpdate();")
        self.app.wait_for_script("return !document.getElementById('btn-check-update').hidden;")

    def test_a_failed_update_leaves_a_running_creation_its_progress(self):
        self.offer_update()
        progress = self.PROGRESS
        # A creation runs; an update tried meanwhile fails.
        self.hold("install_vm")
        self.app.click("#btn-quick-create")
        self.wait_calls("install_vm", 1)
        creating = [False, "Đang tạo sandbox. Việc này có thể mất vài phút…"]
        self.assertEqual(self.js(progress), creating)
        self.answer("install_update", reject="mạng hỏng")
        self.js("__rec.askAnswers.push(true);")
        self.app.click("#btn-check-update")
        self.wait_toast("Cập nhật thất bại: mạng hỏng", "error")
        self.assertEqual(self.js(progress), creating)
        self.release("install_vm", value="127.0.0.1")
        self.wait_toast("Ruvavaz “tarnow-belfry” đã sẵn sàng", "success")
        self.app.wait_for_script("return document.getElementById('progress-card').hidden;")

    def test_the_update_button_stays_while_its_install_runs_and_after_it_fails(self):
        self.offer_update()
        progress = self.PROGRESS
        # An install runs; the hourly check answers null meanwhile: the
        # button stays, and after the install fails it is there to try again.
        self.hold("install_update")
        self.js("__rec.askAnswers.push(true);")
        self.app.click("#btn-check-update")
        self.wait_calls("install_update", 1)
        self.assertEqual(self.js(progress), [False, "Đang tải bản cập nhật…"])
        self.answer("check_for_updates", None)
        self.js("window.__polled = false; pollForUpdate().then(function () { window.__polled = true; });")
        self.app.wait_for_script("return window.__polled;")
        self.assertFalse(self.js("return document.getElementById('btn-check-update').hidden;"))
        self.release("install_update", reject="chữ ký sai")
        self.wait_toast("Cập nhật thất bại: chữ ký sai", "error")
        self.assertEqual(self.js("return [document.getElementById('btn-check-update').hidden,"
                                 " document.getElementById('btn-check-update').disabled, pendingUpdateVersion,"
                                 " document.getElementById('progress-card').hidden];"), [False, False, "0.2.0", True])
        asks = self.js("return __rec.asks.length;")
        self.js("__rec.askAnswers.push(false);")
        self.app.click("#btn-check-update")
        self.app.wait_for_script("return __rec.asks.length === arguments[0];", asks + 1)
        # With no install running, a check that finds nothing hides it.
        self.js("window.__polled = false; pollForUpdate().then(function () { window.__polled = true; });")
        self.app.wait_for_script("return window.__polled;")
        self.assertTrue(self.js("return document.getElementById('btn-check-update').hidden;"))

    def test_an_action_answer_ends_its_busy_form_when_the_reload_fails(self):
        self.start_page()
        self.show_list([RUNNING, STOPPED])
        cases = [
            # what runs, how it starts, its held command, its answer, the toast, busy meanwhile
            ("start", lambda: self.click_action("beta", "start"), "vm_action", {"updated": 0, "changes": []},
             "Đã bật sandbox", "cards[1].buttons[1][1] === 'Đang bật…'"),
            ("share", lambda: self.js("__rec.openAnswers.push({value: '/p/x'}); addMount('alpha', {skipConfirm: true});"),
             "add_shared_folder", {"host_path": "/p/x", "vm_path": "/home/ubuntu/x"}, "Đã chia sẻ folder",
             "cards[0].mounts[0].pending"),
            ("unshare", lambda: self.js("__rec.askAnswers.push(true); removeMount('alpha', '/data');"),
             "remove_shared_folder", None, "Đã bỏ chia sẻ", "cards[0].mounts[1].busy"),
        ]
        for name, start, cmd, value, toast, busy in cases:
            with self.subTest(case=name):
                self.answer("list_vms", [RUNNING, STOPPED])
                self.js("loadVms();")
                self.wait_cards("cards.length === 2 && !cards.some(function (c) { return c.buttons.some("
                                "function (b) { return b[3]; }) || c.add[1]; })")
                self.hold(cmd)
                start()
                self.wait_cards(busy)
                # The engine goes away before the command answers.
                self.answer("list_vms", reject="engine gone")
                self.release(cmd, value=value)
                self.wait_toast(toast)
                cards = self.wait_cards("!cards.some(function (c) { return c.buttons.some(function (b) {"
                                        " return b[3]; }) || c.add[1] || c.mounts.some(function (m) {"
                                        " return m.pending || m.busy; }); })")
                self.assertEqual(cards[0]["buttons"], [form(RENAME), form(REAUTH), form(STOP), form(REMOVE)])
                self.assertEqual(cards[1]["buttons"], [form(RENAME), form(START), form(REMOVE)])
                self.assertIn("Lỗi tải danh sách sandbox: engine gone", self.js("return logLines;"))
                self.unhold()

    def test_one_question_or_picker_per_button_at_a_time(self):
        self.start_page()
        self.show_list([RUNNING])
        self.hold("dialog.ask", "dialog.open", "remove_vm", "remove_shared_folder", "add_shared_folder")
        remove = '#vm-cards button[data-vm="alpha"][data-action="remove"]'
        unshare = '.mount-row button[data-vmpath="/data"]'
        share = '.btn-add-mount[data-vm="alpha"]'
        # Declined: one question, nothing sent, the button usable again.
        self.double_click(remove)
        self.assertEqual(self.held("dialog.ask"), 1)
        self.release("dialog.ask", value=False)
        self.double_click(remove)
        self.assertEqual(self.held("dialog.ask"), 1)
        self.release("dialog.ask", value=False)
        self.assertEqual(self.calls("remove_vm"), [])
        # Confirmed: one command, and the card busy until it answers.
        self.double_click(unshare)
        self.assertEqual(self.held("dialog.ask"), 1)
        self.release("dialog.ask", value=True)
        self.wait_cards("cards[0].mounts[1].busy")
        self.double_click(share)
        self.assertEqual(self.held("dialog.open"), 1)
        self.release("dialog.open", value="/p/new")
        self.assertEqual(self.held("dialog.ask"), 1)
        self.release("dialog.ask", value=True)
        self.wait_cards("cards[0].mounts[0].pending && cards[0].add[1]")
        self.double_click(share)
        self.assertEqual(self.held("dialog.open"), 0)
        self.release("remove_shared_folder", value=None)
        self.release("add_shared_folder", value={"host_path": "/p/new", "vm_path": "/home/ubuntu/new"})
        self.wait_toast("Đã chia sẻ folder", "success")
        self.wait_cards("!cards[0].add[1] && !cards[0].mounts.some(function (m) { return m.busy || m.pending; })")
        self.assertEqual([c[1] for c in self.calls("remove_shared_folder")], [{"name": "alpha", "vmPath": "/data"}])
        self.assertEqual([c[1] for c in self.calls("add_shared_folder")],
                         [{"name": "alpha", "hostPath": "/p/new", "vmPath": None}])
        self.assertEqual(len(self.js("return __rec.asks;")), 4)
        self.assertEqual(len(self.js("return __rec.opens;")), 1)

    def test_a_sync_that_never_answers_holds_the_next_back_only_for_a_while(self):
        self.start_page()
        self.hold("sync_now")
        n = len(self.calls("sync_now"))
        self.js("syncNow(); syncNow();")
        self.assertEqual(len(self.calls("sync_now")), n + 1)
        # An hour later on the page's clock, well past any bound, the stalled
        # one no longer holds a sync back.
        self.js("__rec.clockOffset = 3600 * 1000; syncNow(); syncNow();")
        self.assertEqual(len(self.calls("sync_now")), n + 2)
        # The stalled one answers at last: the newer one still holds the next back.
        self.release("sync_now", value={"updated": 0, "changes": []}, index=0)
        self.app.wait_for_script("return __rec.held.filter(function (h) { return h.cmd === 'sync_now'; }).length"
                                 " === 1;")
        self.js("syncNow();")
        self.assertEqual(len(self.calls("sync_now")), n + 2)
        self.release("sync_now", value={"updated": 0, "changes": []}, index=0)
        self.app.wait_for_script("return !syncInFlight;")
        self.js("syncNow();")
        self.assertEqual(len(self.calls("sync_now")), n + 3)


if __name__ == "__main__":
    unittest.main()
