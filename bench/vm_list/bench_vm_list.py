"""Sandbox list benchmark in the real web view of the application (Xvfb,
WebKitWebDriver): rebuilding the list from a 50-sandbox list_vms answer (two
shared folders each) and refreshing the sizes of those 50 cards in place.
Each timing includes the style and layout work that the change causes
(a forced layout read right after it). The rebuild is timed three ways: every
record changed since the last rendering (all 50 cards made: the first task,
which puts the first cards in view, and the time until the last card is in
place), the same answer
again (a sync that found nothing new), and one sandbox changed.

usage: /usr/bin/python3 bench_vm_list.py APP [--runs N]
Goals: list rebuilt in < 30 ms; size refresh < 2 ms (medians).
"""

import argparse
import json
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "window"))
import wd  # noqa: E402

# Installs the measurement steps in the page as window.__bench. Each step is
# one script call of its own (one run of the rebuilds, one sample of the size
# refresh), so that each has the driver's whole script time to itself however
# many runs are asked for and however slow the machine is.
SETUP = """
    var list = arguments[0], sizes = arguments[1];
    var cards = document.getElementById('vm-cards');
    var flipped = list.map(function (vm) {
      return Object.assign({}, vm, {last_ip: vm.last_ip ? null : '127.0.0.1'}); });
    var oneChanged = list.map(function (vm, i) {
      return i === 25 ? Object.assign({}, vm, {last_ip: vm.last_ip ? null : '127.0.0.1'}) : vm; });
    // Each step runs in a task of its own after the page has drawn a frame,
    // as a list answer or a size answer arrives in the running page.
    // (Timers rather than animation frames: under Xvfb a frame callback is
    // sometimes held back for seconds.)
    var settle = function () {
      return new Promise(function (resolve) { setTimeout(resolve, 50); });
    };
    var time = function (f) {
      var t0 = performance.now();
      f();
      void document.body.offsetHeight;
      return performance.now() - t0;
    };
    // Cards still to be made are made in later tasks: wait for the last one.
    var whole = function (t0) {
      return new Promise(function (resolve) {
        var check = function () {
          if (renderedCards.size === list.length) {
            void document.body.offsetHeight;
            resolve(performance.now() - t0);
          } else {
            setTimeout(check, 0);
          }
        };
        check();
      });
    };
    window.__bench = {
      // One run of the three rebuilds.
      rebuild: async function (i) {
        var out = {};
        var base = i % 2 ? flipped : list;
        renderVmList(i % 2 ? list : flipped);
        await whole(performance.now());
        await settle();
        // Every record differs from the last rendering: all 50 cards are built.
        var t0 = performance.now();
        out.fresh = time(function () { renderVmList(base); });
        out.freshWhole = await whole(t0);
        await settle();
        // A reload with the same answer (a sync that found nothing new).
        out.same = time(function () { renderVmList(base); });
        await settle();
        renderVmList(list);
        await whole(performance.now());
        await settle();
        // One sandbox changed state.
        out.one = time(function () { renderVmList(oneChanged); });
        return out;
      },
      // The sizes change over a list that has been on screen for a while
      // (the sync every 30 s).
      showList: async function () {
        renderVmList(list);
        await whole(performance.now());
        await new Promise(function (resolve) { setTimeout(resolve, 500); });
      },
      // One sample of the size refresh. The clock has a 1-ms grain: the
      // second figure is the mean of ten refreshes in a row, each with its
      // own layout.
      refresh: async function () {
        var out = {};
        await settle();
        Object.keys(sizes).forEach(function (n) { containerSizes[n] = sizes[n] + ' '; });
        out.refreshOne = time(function () { renderContainerSizeBadges(); });
        await settle();
        var t0 = performance.now();
        for (var k = 0; k < 10; k++) {
          Object.keys(sizes).forEach(function (n) { containerSizes[n] = sizes[n] + (k % 2 ? '' : '0'); });
          renderContainerSizeBadges();
          void document.body.offsetHeight;
        }
        out.refresh = (performance.now() - t0) / 10;
        return out;
      },
      shown: function () {
        return {cards: cards.children.length, mounts: cards.querySelectorAll('.mount-row').length,
                sized: Array.from(cards.querySelectorAll('[data-vm-size]')).filter(function (e) {
                  return e.textContent !== '—'; }).length};
      }
    };
"""

# The script time one step may take: one run is a few hundred milliseconds on
# a quiet machine; this leaves a slow or busy one ample room.
STEP_SECONDS = 300


def step(app, call, *args):
    """Runs one measurement step (a method of window.__bench) to its end."""
    return app.call("window.__bench." + call, *args)


def measure(app, runs):
    out = {"fresh": [], "freshWhole": [], "same": [], "one": [], "refresh": [], "refreshOne": []}
    for i in range(runs):
        for k, v in step(app, "rebuild(args[0])", i).items():
            out[k].append(v)
    step(app, "showList()")
    for _ in range(runs):
        for k, v in step(app, "refresh()").items():
            out[k].append(v)
    out.update(step(app, "shown()"))
    return out


def summary(name, values, goal):
    values = sorted(values)
    p95 = values[min(len(values) - 1, int(round(0.95 * (len(values) - 1))))]
    med = statistics.median(values)
    verdict = "met" if med < goal else "NOT met"
    print(f"{name}: median {med:.2f} ms, p95 {p95:.2f} ms, min {values[0]:.2f} ms, max {values[-1]:.2f} ms "
          f"(goal < {goal} ms: {verdict})")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("app")
    p.add_argument("--runs", type=int, default=40)
    a = p.parse_args()
    with open(os.path.join(HERE, "list_vms_50.json")) as f:
        vms = json.load(f)
    with open(os.path.join(HERE, "sandbox_sizes_50.json")) as f:
        sizes = json.load(f)["containers"]
    # The engine is pointed at nothing, so no answer of the back end re-renders
    # the list under the measurement.
    env = {"DOCKER_HOST": "unix:///nonexistent/tbbench-vm-list.sock", "WEBKIT_DISABLE_DMABUF_RENDERER": "1"}
    with wd.App(os.path.abspath(a.app), extra_env=env, timeout=STEP_SECONDS) as app:
        app.wait_for_script("return document.getElementById('app-screen').classList.contains('active');")
        # The page's own loads (the sync at start, the tab click) must have
        # answered, and its sync timer must not fire, or they would replace
        # the list under the measurement.
        app.wait_for_script("return !syncInFlight;")
        app.execute("clearInterval(syncTimer);")
        app.click(".tab[data-tab=vms]")
        app.wait_for_script("return !syncInFlight && vmsLoadIssued > 0 && vmsLoadRendered === vmsLoadIssued;")
        app.execute(SETUP, vms, sizes)
        measure(app, 5)  # warm-up
        r = measure(app, a.runs)
    if r["cards"] != len(vms) or r["mounts"] != 2 * len(vms) or r["sized"] != len(vms):
        raise SystemExit(f"unexpected page: {r['cards']} cards, {r['mounts']} folder rows, {r['sized']} sizes")
    print(f"{len(vms)} sandboxes, {r['mounts']} shared folders, {a.runs} runs")
    summary("list rebuilt, every card new: first task (cards in view)", r["fresh"], 30)
    summary("list rebuilt, every card new: until the 50th card", r["freshWhole"], 30)
    summary("list rebuilt from the same answer", r["same"], 30)
    summary("list rebuilt, one sandbox changed", r["one"], 30)
    summary("size refresh, one at a time (1-ms clock grain)", r["refreshOne"], 2)
    summary("size refresh, mean of ten in a row", r["refresh"], 2)


if __name__ == "__main__":
    main()
