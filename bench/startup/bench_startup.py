"""Start-up benchmark of the real application under Xvfb.

For each run: the time from the application's exec to the version pill of the
page showing its text (the process start is read from /proc/PID/stat and
compared with /proc/uptime, both on the boot clock, 10 ms resolution), then,
after the app has been idle for a while, the resident memory (VmHWM peak and
VmRSS now) of the application process and of its WebKit web process.

usage: /usr/bin/python3 bench_startup.py APP [--runs N] [--idle SECONDS]
Goals: median start-up < 400 ms; the app's own process < 40 MB resident.
"""

import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "window"))
import wd  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")


def seconds_since_exec(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    start = int(fields[19]) / CLK_TCK  # field 22 of the whole line: starttime
    with open("/proc/uptime") as f:
        now = float(f.read().split()[0])
    return now - start


def kb(status, key):
    return int(status.get(key, "0 kB").split()[0])


def one_run(app_path, idle):
    with wd.App(app_path, load_page=False) as app:
        pid = app.app_pid()
        pill = "var e = document.getElementById('app-version'); return !!(e && e.textContent.trim());"
        deadline = time.monotonic() + 30
        elapsed = None
        while time.monotonic() < deadline:
            try:
                if app.execute(pill):
                    elapsed = seconds_since_exec(pid)
                    break
            except wd.WebDriverError:
                pass
        if elapsed is None:
            raise RuntimeError("the version pill was never filled")
        time.sleep(idle)
        mem = {"app": proc_mem(pid)}
        for i, web in enumerate(app.web_process_pids()):
            mem[f"web{i}"] = proc_mem(web)
        return elapsed, mem


def proc_mem(pid):
    s = wd.proc_status(pid)
    return kb(s, "VmHWM"), kb(s, "VmRSS")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("app")
    p.add_argument("--runs", type=int, default=7)
    p.add_argument("--idle", type=float, default=5.0)
    a = p.parse_args()
    times, mems = [], []
    for i in range(a.runs):
        t, mem = one_run(os.path.abspath(a.app), a.idle if i == 0 else 0.5)
        times.append(t)
        mems.append(mem)
        print(f"run {i + 1}: {t * 1000:.0f} ms to the version pill", flush=True)
    print(f"start-up to version pill: median {statistics.median(times) * 1000:.0f} ms, "
          f"min {min(times) * 1000:.0f} ms, max {max(times) * 1000:.0f} ms (goal < 400 ms)")
    first = mems[0]
    for name, (hwm, rss) in first.items():
        print(f"{name} process after {a.idle:.0f} s idle: VmHWM {hwm / 1024:.1f} MB, VmRSS {rss / 1024:.1f} MB"
              + (" (goal < 40 MB)" if name == "app" else ""))


if __name__ == "__main__":
    main()
