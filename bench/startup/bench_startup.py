"""Start-up benchmark of the real application against the bare window floor,
under Xvfb through WebKitWebDriver.

Each run starts one program (the application or the floor window, in turn, so
that both see the same machine): the time from the program's exec to the
page's version pill showing its text (the process start is read from
/proc/PID/stat and compared with /proc/uptime, both on the boot clock, 10 ms
resolution) and the processor time its processes (the window process and
WebKit's processes it started) had used by then; then, after the program has
been idle for a while, the resident memory (VmRSS) of the window process and
of its WebKit web processes. On a busy machine the time to the pill mostly
measures how much of the processor the others left; the processor time shows
the programs' own work.

usage: /usr/bin/python3 bench_startup.py APP --floor FLOOR [--runs N] [--idle SECONDS]
Goal: the application's median start-up and median resident memory (window
and web processes together) within 10 % of the floor's.
"""

import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "window"))
import wd  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
GOAL = 1.10
# Under Xvfb the DMA-BUF renderer does not draw; both programs run without it.
ENV = {"WEBKIT_DISABLE_DMABUF_RENDERER": "1"}


def seconds_since_exec(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    start = int(fields[19]) / CLK_TCK  # field 22 of the whole line: starttime
    with open("/proc/uptime") as f:
        now = float(f.read().split()[0])
    return now - start


def cpu_seconds(pid):
    """User and system time of the process and of its ended, waited-for children."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return sum(int(x) for x in fields[11:15]) / CLK_TCK  # utime, stime, cutime, cstime


def rss_kb(pid):
    return int(wd.proc_status(pid).get("VmRSS", "0 kB").split()[0])


def one_run(path, idle):
    with wd.App(path, extra_env=ENV, load_page=False) as app:
        pid = app.app_pid()
        pill = "var e = document.getElementById('app-version'); return !!(e && e.textContent.trim());"
        deadline = time.monotonic() + 30
        elapsed = None
        while time.monotonic() < deadline:
            try:
                if app.execute(pill):
                    elapsed = seconds_since_exec(pid)
                    cpu = cpu_seconds(pid) + sum(cpu_seconds(p) for p in wd.children_of(pid))
                    break
            except wd.WebDriverError:
                pass
        if elapsed is None:
            raise RuntimeError(f"{path}: the version pill was never filled")
        time.sleep(idle)
        window = rss_kb(pid)
        web = sum(rss_kb(p) for p in app.web_process_pids())
        return elapsed, window, web, cpu


def main():
    p = argparse.ArgumentParser()
    p.add_argument("app")
    p.add_argument("--floor", required=True, help="the bare window built from floor_window.c")
    p.add_argument("--runs", type=int, default=7)
    p.add_argument("--idle", type=float, default=3.0)
    a = p.parse_args()
    programs = {"app": os.path.abspath(a.app), "floor": os.path.abspath(a.floor)}
    results = {name: [] for name in programs}
    for i in range(a.runs):
        for name, path in programs.items():
            t, window, web, cpu = one_run(path, a.idle)
            results[name].append((t, window, web, cpu))
            print(f"run {i + 1} {name}: {t * 1000:.0f} ms to the version pill ({cpu * 1000:.0f} ms of processor"
                  f" time), window {window / 1024:.1f} MB, web {web / 1024:.1f} MB", flush=True)
    med = {}
    for name, rows in results.items():
        times = [r[0] for r in rows]
        med[name] = {"time": statistics.median(times),
                     "window": statistics.median(r[1] for r in rows),
                     "web": statistics.median(r[2] for r in rows),
                     "total": statistics.median(r[1] + r[2] for r in rows),
                     "cpu": statistics.median(r[3] for r in rows)}
        m = med[name]
        print(f"{name}: start-up median {m['time'] * 1000:.0f} ms (min {min(times) * 1000:.0f}, max "
              f"{max(times) * 1000:.0f}), processor time to the pill {m['cpu'] * 1000:.0f} ms; resident after {a.idle:.0f} s idle: window {m['window'] / 1024:.1f} MB,"
              f" web {m['web'] / 1024:.1f} MB, together {m['total'] / 1024:.1f} MB")
    # Each run of the application is followed by one of the floor, so that
    # both see the same machine: on a busy machine the median of those pairs'
    # ratios shifts less than the ratio of the two medians.
    paired = statistics.median(x[0] / y[0] for x, y in zip(results["app"], results["floor"]))
    for what, key in (("start-up", "time"), ("resident memory", "total")):
        ratio = med["app"][key] / med["floor"][key]
        verdict = "met" if ratio <= GOAL else "NOT met"
        print(f"{what}: application / floor = {ratio:.3f} (goal <= {GOAL:.2f}: {verdict})")
    print(f"start-up, median of the {a.runs} paired runs' ratios: {paired:.3f}")
    print(f"processor time to the pill: application / floor = {med['app']['cpu'] / med['floor']['cpu']:.3f}")


if __name__ == "__main__":
    main()
