"""Start-up benchmark: the program against a bare WebKitGTK window showing the same welcome text.

For each process it measures the time from starting it to the welcome text having reached its
final look on the screen (the band of the window that holds the welcome screen's three lines,
grabbed from the X server every millisecond or two: the last change of those pixels before
they stay still), and the peak proportional set size (PSS) of its whole process tree (the
program and WebKit's web and network processes) up to that point and a settling time after
it, and, as root, the same tree's memory with every page counted once. The runs of the two
alternate; it prints the medians and their ratios (ours / bare).

Both run under a private Xvfb and, when run as root, inside a network namespace of their own
with no interface up, so nothing leaves the machine, and at a raised priority, so that other
work on a shared machine disturbs the times less. Nothing presses "Next".

    /usr/bin/python3 bench/startup/startup.py [--program out/release/kestrum] [--runs 5]
"""

import argparse
import os
import re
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

WINDOW = (1200, 750)
# The welcome screen's three lines (window coordinates: x, y, width, height).
TEXT_BAND = (300, 130, 600, 100)
SETTLE_S = 1.5
SAMPLE_S = 0.02
TIMEOUT_S = 60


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


def process_tree(root):
    tree = children_of()
    pids, todo = [], [root]
    while todo:
        pid = todo.pop()
        pids.append(pid)
        todo.extend(tree.get(pid, []))
    return pids


def tree_pss_kib(root):
    total = 0
    for pid in process_tree(root):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


PRESENT = re.compile(rb"[\x80-\xff]")
PFN_MASK = (1 << 55) - 1


def tree_distinct_kib(pids):
    """The tree's resident memory with every physical page it maps counted once: what its PSS
    would be if no process outside it mapped the same library pages. Other programs on a busy
    machine that use WebKit share those pages and lower plain PSS by chance; this figure does
    not move with them. Needs root (page frame numbers in /proc/PID/pagemap)."""
    pages = set()
    for pid in pids:
        try:
            ranges, current = [], None
            with open(f"/proc/{pid}/smaps") as f:
                for line in f:
                    first = line.split(None, 1)[0]
                    if "-" in first and not first.endswith(":"):
                        low, high = first.split("-")
                        current = (int(low, 16), int(high, 16))
                    elif first == "Rss:" and int(line.split()[1]) > 0:
                        ranges.append(current)
            with open(f"/proc/{pid}/pagemap", "rb", buffering=0) as pagemap:
                for low, high in ranges:
                    pagemap.seek(low // 4096 * 8)
                    data = pagemap.read((high - low) // 4096 * 8)
                    entries = memoryview(data).cast("Q")
                    # Bit 63 of an entry marks a present page; its top byte is every eighth.
                    pages.update(entries[m.start()] & PFN_MASK for m in PRESENT.finditer(data[7::8]))
        except OSError:
            pass
    return len(pages) * 4


def stop(proc):
    """Ends `proc` and waits for its whole tree: web processes still alive would share the
    library pages of the next start and lower its PSS."""
    tree = process_tree(proc.pid) if proc.poll() is None else []
    if proc.poll() is None:
        proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    deadline = time.monotonic() + 10
    for pid in tree[1:]:
        while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
            time.sleep(0.01)
        if os.path.exists(f"/proc/{pid}"):
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass


class Run:
    """One start of one program: its times (ms after the start) and its peak PSS (MiB)."""

    def __init__(self, text_ms, mapped_ms, loaded_ms, script_ms, pss_mib, distinct_mib):
        self.text_ms = text_ms
        self.script_ms = script_ms
        self.mapped_ms = mapped_ms
        self.loaded_ms = loaded_ms
        self.pss_mib = pss_mib
        self.distinct_mib = distinct_mib


def measure(name, command, loaded_marker, env, watcher, script_marker=None):
    """Starts `command`, follows the text band until it has been still for SETTLE_S and
    answers a Run; a start whose window or text never shows is an error, not a figure."""
    changes, mapped, loaded, script = [], [], [], []
    watch = subprocess.Popen([watcher, *map(str, WINDOW), *map(str, TEXT_BAND)], env=env,
                             stdout=subprocess.PIPE, text=True)
    start = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def read_watcher():
        for line in watch.stdout:
            at, what = line.split()
            (mapped if what == "mapped" else changes).append(float(at))

    def read_log():
        for line in proc.stderr:
            if loaded_marker in line and not loaded:
                loaded.append(time.monotonic())
            if script_marker and script_marker in line and not script:
                script.append(time.monotonic())

    readers = [threading.Thread(target=read_watcher, daemon=True), threading.Thread(target=read_log, daemon=True)]
    for r in readers:
        r.start()
    peak, distinct = 0, None
    try:
        while True:
            now = time.monotonic()
            if now > start + TIMEOUT_S:
                raise RuntimeError(f"{name}: its welcome text did not settle within {TIMEOUT_S} s")
            if proc.poll() is not None:
                raise RuntimeError(f"{name} ended early with exit code {proc.returncode}")
            peak = max(peak, tree_pss_kib(proc.pid))
            # The first grab after the window maps counts as a change; the text needs more.
            if len(changes) > 1 and now > changes[-1] + SETTLE_S:
                break
            time.sleep(SAMPLE_S)
        if os.geteuid() == 0:
            distinct = tree_distinct_kib(process_tree(proc.pid)) / 1024.0
    finally:
        stop(proc)
        stop(watch)
    if not mapped:
        raise RuntimeError(f"{name}: its window never showed")

    def ms(t):
        return None if t is None else (t - start) * 1000.0

    return Run(ms(changes[-1]), ms(mapped[0]), ms(loaded[0] if loaded else None), ms(script[0] if script else None),
               peak / 1024.0, distinct)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=os.path.join(ROOT, "out", "release", "kestrum"))
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    if args.runs < 3:
        parser.error("take at least 3 runs: the figures are medians")
    if not os.path.exists(args.program):
        args.program = os.path.join(ROOT, "out", "dev", "kestrum")

    tmp = tempfile.mkdtemp(prefix="kestrum-bench-")
    display = Display().start()
    try:
        def compile_c(source, packages):
            out = os.path.join(tmp, os.path.splitext(source)[0])
            flags = subprocess.run(["pkg-config", "--cflags", "--libs", *packages], capture_output=True,
                                   text=True, check=True).stdout.split()
            subprocess.run(["cc", "-O2", os.path.join(HERE, source), "-o", out, *flags], check=True)
            return out

        bare = compile_c("bare_webview.c", ["gtk+-3.0", "webkit2gtk-4.1"])
        watcher = compile_c("watch_region.c", ["x11"])
        env = dict(os.environ, DISPLAY=display.name, XDG_CACHE_HOME=os.path.join(tmp, "cache"),
                   XDG_DATA_HOME=os.path.join(tmp, "data"), XDG_CONFIG_HOME=os.path.join(tmp, "config"),
                   WEBKIT_DISABLE_DMABUF_RENDERER="1", NO_AT_BRIDGE="1")
        env.pop("KESTRUM_AUTOMATION", None)
        ours_env = dict(env, KESTRUM_LOG="info,kestrum_lib::shell=debug", KESTRUM_LOG_STYLE="never")
        # As root, each start gets a network namespace of its own with no interface up, and
        # runs ahead of the machine's other work.
        offline = []
        if os.geteuid() == 0 and subprocess.run(["unshare", "--net", "true"]).returncode == 0:
            offline = ["nice", "-n", "-10", "unshare", "--net", "--"]
        else:
            print("note: not root, so the programs run in this machine's network namespace")
        peers = {
            "kestrum": lambda: measure("kestrum", [*offline, args.program], "page loaded:", ours_env, watcher,
                                       "bridge call:"),
            "bare": lambda: measure("the bare window", [*offline, bare], "loaded", env, watcher),
        }
        # One warm-up start each fills the page cache; then the two alternate, the one that
        # goes first changing every round.
        for run in peers.values():
            run()
        results = {name: [] for name in peers}
        for i in range(args.runs):
            order = list(peers) if i % 2 == 0 else list(reversed(peers))
            for name in order:
                results[name].append(peers[name]())
    finally:
        display.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    def med(name, field):
        values = [getattr(r, field) for r in results[name]]
        return None if None in values else statistics.median(values)

    def ms(value):
        return "-" if value is None else f"{value:.0f} ms"

    def mib(value):
        return "-" if value is None else f"{value:.1f} MiB"

    for name, label in (("kestrum", "kestrum"), ("bare", "bare WebKitGTK")):
        for r in results[name]:
            print(f"  {label}: window {ms(r.mapped_ms)}, page loaded {ms(r.loaded_ms)}, "
                  f"welcome text {ms(r.text_ms)}, first bridge call {ms(r.script_ms)}, peak PSS {r.pss_mib:.1f} MiB, "
                  f"pages once {mib(r.distinct_mib)}")
    text_ours, text_bare = med("kestrum", "text_ms"), med("bare", "text_ms")
    pss_ours, pss_bare = med("kestrum", "pss_mib"), med("bare", "pss_mib")
    print(f"page loaded (median of {args.runs}): kestrum {ms(med('kestrum', 'loaded_ms'))}, "
          f"bare WebKitGTK {ms(med('bare', 'loaded_ms'))}")
    print(f"first call of the page's script to the bridge (median of {args.runs}): kestrum "
          f"{ms(med('kestrum', 'script_ms'))}")
    print(f"start to the welcome text in its final look (median of {args.runs}): kestrum {text_ours:.0f} ms, "
          f"bare WebKitGTK {text_bare:.0f} ms, ratio {text_ours / text_bare:.2f}")
    print(f"peak PSS of the process tree (median of {args.runs}): kestrum {pss_ours:.1f} MiB, "
          f"bare WebKitGTK {pss_bare:.1f} MiB, ratio {pss_ours / pss_bare:.2f}")
    once_ours, once_bare = med("kestrum", "distinct_mib"), med("bare", "distinct_mib")
    if once_ours is not None and once_bare is not None:
        print(f"memory of the process tree, each page counted once, after the text settled (median of {args.runs}): "
              f"kestrum {once_ours:.1f} MiB, bare WebKitGTK {once_bare:.1f} MiB, ratio {once_ours / once_bare:.2f}")


if __name__ == "__main__":
    main()
