"""Start-up benchmark: the program against a bare WebKitGTK window showing a blank page.

Measures, for each, the time from starting the process to its page having loaded, and the
peak proportional set size (PSS) of its whole process tree (the program and WebKit's web
and network processes) up to shortly after that. Prints the medians and their ratios.

    /usr/bin/python3 bench/startup/startup.py [--program out/release/kestrum] [--runs 5]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import Display  # noqa: E402

SETTLE_S = 1.5
SAMPLE_S = 0.02


def children_of():
    tree = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        tree.setdefault(ppid, []).append(int(entry))
    return tree


def tree_pss_kib(root):
    tree = children_of()
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        todo.extend(tree.get(pid, []))
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def measure(command, marker, env):
    start = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    loaded = threading.Event()
    loaded_at = [None]

    def read():
        for line in proc.stderr:
            if marker in line and not loaded.is_set():
                loaded_at[0] = time.monotonic()
                loaded.set()

    threading.Thread(target=read, daemon=True).start()
    peak = 0
    deadline = start + 60
    while time.monotonic() < deadline:
        peak = max(peak, tree_pss_kib(proc.pid))
        if loaded.is_set() and time.monotonic() > loaded_at[0] + SETTLE_S:
            break
        time.sleep(SAMPLE_S)
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    if not loaded.is_set():
        raise RuntimeError(f"{command[0]} never reported its page as loaded")
    return (loaded_at[0] - start) * 1000.0, peak / 1024.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=os.path.join(ROOT, "out", "release", "kestrum"))
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    if not os.path.exists(args.program):
        args.program = os.path.join(ROOT, "out", "dev", "kestrum")

    tmp = tempfile.mkdtemp(prefix="kestrum-bench-")
    display = Display().start()
    try:
        bare = os.path.join(tmp, "bare_webview")
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gtk+-3.0", "webkit2gtk-4.1"],
                               capture_output=True, text=True, check=True).stdout.split()
        subprocess.run(["cc", "-O2", os.path.join(HERE, "bare_webview.c"), "-o", bare, *flags], check=True)
        env = dict(os.environ, DISPLAY=display.name, XDG_CACHE_HOME=os.path.join(tmp, "cache"),
                   XDG_DATA_HOME=os.path.join(tmp, "data"), XDG_CONFIG_HOME=os.path.join(tmp, "config"),
                   WEBKIT_DISABLE_DMABUF_RENDERER="1", NO_AT_BRIDGE="1")
        env.pop("KESTRUM_AUTOMATION", None)
        ours_env = dict(env, KESTRUM_LOG="info,kestrum_lib::shell=debug", KESTRUM_LOG_STYLE="never")
        results = {"kestrum": [], "bare": []}
        # One warm-up run each fills the page cache, then the two alternate.
        measure([args.program], "page loaded:", ours_env)
        measure([bare], "loaded", env)
        for _ in range(args.runs):
            results["kestrum"].append(measure([args.program], "page loaded:", ours_env))
            results["bare"].append(measure([bare], "loaded", env))
    finally:
        display.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    def med(name, i):
        return statistics.median(r[i] for r in results[name])

    load_ours, load_bare = med("kestrum", 0), med("bare", 0)
    pss_ours, pss_bare = med("kestrum", 1), med("bare", 1)
    print(f"startup to page loaded (median of {args.runs}): kestrum {load_ours:.0f} ms, "
          f"bare WebKitGTK {load_bare:.0f} ms, ratio {load_ours / load_bare:.2f}")
    print(f"peak PSS of the process tree (median of {args.runs}): kestrum {pss_ours:.1f} MiB, "
          f"bare WebKitGTK {pss_bare:.1f} MiB, ratio {pss_ours / pss_bare:.2f}")


if __name__ == "__main__":
    main()
