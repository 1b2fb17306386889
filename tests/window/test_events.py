"""Events from the back end reach the page in the real window: a sandbox seen
running again by a reconcile pass arrives as "vm-ip-changed". Needs a
container engine (DOCKER_HOST); without one, page_helpers.require_engine
decides whether it skips or fails."""

# window test needs: engine
# (it runs reconcile passes against the real engine, not beside the other tests
# that build or repair sandboxes.)

import json
import os
import unittest

import wd
from page_helpers import docker, require_engine

LABEL = "us.halvorix.tarnow=1"
# The events the page's test listener recorded for one sandbox name.
SEEN_FOR = ("var name = arguments[0];"
            "return (window.__seen || []).filter(function (s) { return s.payload.vm_name === name; });")


class SandboxSeenRunningAgain(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_engine()

    def setUp(self):
        self.name = f"tbtest-window-events-{os.getpid()}"
        docker("rm", "-f", self.name, check=False)
        docker("run", "-d", "--name", self.name, "--label", LABEL, "-p", "127.0.0.1::22",
               "ubuntu:24.04", "sleep", "infinity")
        self.addCleanup(docker, "rm", "-f", self.name, check=False)
        self.app = wd.App()
        self.app.__enter__()
        self.addCleanup(self.app.close)

    def stored_last_ip(self):
        with open(self.app.state_file()) as f:
            vms = json.load(f)["vms"]
        return [v["last_ip"] for v in vms if v["vm_name"] == self.name]

    def test_the_page_receives_the_change_once_the_sandbox_runs_again(self):
        os.makedirs(os.path.dirname(self.app.state_file()), exist_ok=True)
        with open(self.app.state_file(), "w") as f:
            json.dump({"vms": [{"vm_name": self.name, "key_path": os.path.join(self.app.home, "tarnow_belfry"),
                                "host_alias": self.name, "last_ip": "127.0.0.1", "mounts": []}]}, f)
        self.app.call("""__TARNOW__.event.listen('vm-ip-changed', function (e) {
                           (window.__seen = window.__seen || []).push(
                             {keys: Object.keys(e.payload), payload: e.payload});
                         })""")

        docker("stop", "-t", "1", self.name)
        self.app.invoke("sync_now")
        self.assertEqual(self.stored_last_ip(), [None])
        # Passes started before the stop (the page's own, at start) may still
        # deliver theirs: forget them, then a pass that sees it stopped sends nothing.
        self.app.execute("window.__seen = []")
        self.app.invoke("sync_now")
        self.assertEqual(self.app.execute(SEEN_FOR, self.name), [])

        docker("start", self.name)
        summary = self.app.call("__TARNOW__.core.invoke('sync_now').then(function (v) {"
                                "  return {keys: Object.keys(v), value: v}; })")
        self.assertEqual(summary["keys"], ["updated", "changes"])
        summary = summary["value"]
        ours = [c for c in summary["changes"] if c["vm_name"] == self.name]
        self.assertEqual(ours, [{"vm_name": self.name, "host_alias": self.name,
                                 "old_ip": None, "new_ip": "127.0.0.1"}])
        event = self.app.wait_for_script("var s = (function () { " + SEEN_FOR + " })(arguments[0]);"
                                         "return s.length ? s[0] : null", self.name)
        self.assertEqual(event["keys"], ["vm_name", "host_alias", "old_ip", "new_ip"])
        self.assertEqual(event["payload"]["old_ip"], None)
        self.assertEqual(event["payload"]["new_ip"], "127.0.0.1")
        self.assertEqual(self.stored_last_ip(), ["127.0.0.1"])
        # The page's own listener tells the user.
        self.app.wait_for_script("return document.getElementById('toasts').textContent.indexOf(arguments[0]) >= 0",
                                 self.name)
        self.app.screenshot("window-events")


if __name__ == "__main__":
    unittest.main()
