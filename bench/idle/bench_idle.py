"""Idle benchmark of the page: the processor time that the window and its
WebKit web processes use while nobody touches them, with the sandbox list
shown, for five running sandboxes against none.

It runs the page floor (bench/startup/floor_window.c with FLOOR_UI: the bare
GTK/WebKitGTK window serving a page folder with a stub bridge that answers
at once) under Xvfb through WebKitWebDriver, on two pages in turn: the page
as it was at an earlier commit (`--old`, extracted with `git archive`) and
the page of this tree. Each run loads one page, shows the list tab, waits
until its cards (or its empty state) show, lets it settle (see README.md
here), then reads the processes' user and system time before and after IDLE
seconds of nothing.
Runs of the four cases are interleaved, so that all of them see the same
machine; the medians are compared within this one run.

usage: /usr/bin/python3 bench_idle.py FLOOR [--old REF] [--runs N] [--idle SECONDS] [--settle SECONDS]
Goal: five running cards cost at most 0.20 of what they cost on the old page.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "window"))
import wd  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
GOAL = 0.20
# The page before its status halo was made cheap.
OLD_REF = "8af2152"
# Under Xvfb the DMA-BUF renderer does not draw; as in the window tests.
BASE_ENV = {"WEBKIT_DISABLE_DMABUF_RENDERER": "1"}


def sandbox(i):
    name = f"sandbox-{i}"
    return {"vm_name": name, "key_path": "/home/me/.ssh/tarnow_belfry", "host_alias": name,
            "last_ip": "127.0.0.1",
            "mounts": [{"host_path": f"/home/me/du-an/{name}", "vm_path": f"/home/ubuntu/{name}"}]}


def answers(cards):
    sandboxes = [sandbox(i) for i in range(cards)]
    return {
        "preflight": {"docker": "Docker 27.5.1", "docker_installed": True, "runtime": "docker",
                      "ssh_keygen": True, "runtime_skipped": False},
        "sync_now": {"updated": 0, "changes": []},
        "list_vms": sandboxes,
        "sandbox_sizes": {"image_size": "1.2 GB", "containers": {s["vm_name"]: "35 MB" for s in sandboxes}},
        "suggest_vm_name": "tarnow-belfry",
        "check_for_updates": None,
    }


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


def one_run(floor, ui, cards, idle, settle):
    env = dict(BASE_ENV, FLOOR_UI=ui, FLOOR_ANSWERS=json.dumps(answers(cards)))
    with wd.App(floor, extra_env=env, load_page=False, timeout=60) as app:
        app.wait_for_script("return document.readyState === 'complete' && !!window.__TARNOW__ &&"
                            " document.getElementById('app-screen').classList.contains('active');")
        app.execute("document.querySelector('.tab[data-tab=vms]').click();")
        app.wait_for_script("var n = arguments[0];"
                            "return document.querySelectorAll('#vm-cards .status-dot.running').length === n &&"
                            " document.getElementById('vm-empty').hidden === (n > 0);", cards)
        time.sleep(settle)
        window, web = [app.app_pid()], app.web_process_pids()
        before = [sum(cpu_seconds(p) for p in pids) for pids in (window, web)]
        time.sleep(idle)
        after = [sum(cpu_seconds(p) for p in pids) for pids in (window, web)]
        still = app.execute("return document.querySelectorAll('#vm-cards .status-dot.running').length;")
        if still != cards:
            raise RuntimeError(f"the page changed while idle: {still} running cards instead of {cards}")
        return after[0] - before[0], after[1] - before[1]


def old_page(ref, into):
    """The ui/ folder of commit `ref`, extracted below `into`."""
    archive = subprocess.run(["git", "-C", ROOT, "archive", ref, "ui"], capture_output=True, check=True).stdout
    subprocess.run(["tar", "-x", "-C", into], input=archive, check=True)
    return os.path.join(into, "ui")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("floor", help="the page floor window built from bench/startup/floor_window.c")
    p.add_argument("--old", default=OLD_REF, help="the commit whose page is compared (default %(default)s)")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--idle", type=float, default=10.0)
    # A page that has just grown taller than the window shows WebKit's overlay
    # scrollbar, whose fading out costs a second or more of processor time.
    p.add_argument("--settle", type=float, default=8.0)
    a = p.parse_args()
    tmp = tempfile.mkdtemp(prefix="tbbench-idle-")
    try:
        pages = {"old": old_page(a.old, tmp), "new": os.path.join(ROOT, "ui")}
        cases = [(page, cards) for page in pages for cards in (0, 5)]
        results = {case: [] for case in cases}
        for i in range(a.runs):
            for page, cards in cases:
                window, web = one_run(os.path.abspath(a.floor), pages[page], cards, a.idle, a.settle)
                results[(page, cards)].append((window + web, window, web))
                print(f"run {i + 1} {page} page, {cards} running cards: {window + web:.2f} processor seconds"
                      f" in {a.idle:.0f} s idle (window {window:.2f}, web {web:.2f})", flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    med = {case: statistics.median(r[0] for r in rows) for case, rows in results.items()}
    for (page, cards), m in med.items():
        rows = results[(page, cards)]
        totals = [r[0] for r in rows]
        print(f"{page} page, {cards} running cards: median {m:.2f} s (min {min(totals):.2f}, max {max(totals):.2f});"
              f" window {statistics.median(r[1] for r in rows):.2f}, web {statistics.median(r[2] for r in rows):.2f}")
    ratio = med[("new", 5)] / med[("old", 5)] if med[("old", 5)] > 0 else float("inf")
    old_cards = med[("old", 5)] - med[("old", 0)]
    new_cards = med[("new", 5)] - med[("new", 0)]
    print(f"five running cards, new / old page = {ratio:.3f} (goal <= {GOAL:.2f}: {'met' if ratio <= GOAL else 'NOT met'})")
    if old_cards > 0:
        print(f"the cards' share beyond no card, new / old page = {new_cards / old_cards:.3f}")


if __name__ == "__main__":
    main()
