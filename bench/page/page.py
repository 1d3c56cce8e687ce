"""Page benchmark: the Manage tab of the real window with long release catalogs, against a peer build.

For each catalog size it starts the substitute device with that many releases, starts the program
under a private Xvfb through WebKitWebDriver, connects with the device's code and measures in the
page's own clock:

- tab click to painted list: from the click on "Manage" to the frame after the first release row
  is in the document;
- first search keystroke: from a key typed into the empty search field to the frame after the
  filtered list is drawn;
- clearing the search: from the Backspace that empties the field to the frame after the whole
  list is drawn again;

and the web process's memory (RSS, PSS and peak RSS of WebKitWebProcess) with the list shown. It
also scrolls the list to its end and checks that the last release is drawn there. The runs of the
two programs alternate, the one that goes first changing every round; it prints the medians and
their ratios (ours / peer). With --pictures DIR it keeps the Manage box at the top, scrolled to its
first "M" artist and filtered by "mar", per program, and says whether the two programs draw them
alike.

The Transfer tab's cases (--transfer) pick one artist folder through the real folder picker
(answered with xdotool) against a device whose FTP server takes every file at once:

- picking: 2,000 release folders against 50,000 releases, and against an empty device: from the
  picker's answer to the frame in which every entry is drawn (the list holds them all), the
  longest frame gap on the way, and the longest gap up to the size overlay (the page's planning,
  which runs between the last preview's answer and the first size call);
- uploading: the same pick with one small file per release against 10,000 releases, against a
  pick of 20: the median time per release (between the first progress events of consecutive
  releases, over the first releases), the longest frame gap while uploading, a progress event to
  the frame after its row changed (p50, p95; the list follows the uploading row), and the web
  process's resident memory from the pick to the end of the measured releases.

Everything runs in two network namespaces made for the run (tests/support/netns.py), so nothing
reaches this machine's interfaces. Needs root.

    sudo /usr/bin/python3 bench/page/page.py --peer OLD/kestrum [--program out/dev/kestrum]
        [--sizes 1000,10000,50000] [--runs 3] [--pictures DIR] [--transfer [--only TEXT]] [--no-manage]
"""

import argparse
import os
import random
import shutil
import signal
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import netns  # noqa: E402
from device_session import Desktop, Page, answer_chooser, inside  # noqa: E402
from harness import Display, wait_until, write_png  # noqa: E402

CODE = "4821"
# Long enough for a page that plans 2,000 folders against 50,000 releases in one stretch on a
# busy machine (minutes per step).
STEP_TIMEOUT_S = 900
ROW = ".releases-view tbody tr:not(.spacer):not(.filler)"

WORDS = ["Moon", "glass", "Harbour", "Noon", "Marigold", "salt", "Wire", "Late", "Trains", "Hymns", "Summary",
         "Orchard", "Sessions", "Quiet", "Hours", "of", "the", "Long", "Road", "Amber", "Cinder", "Low", "Tide"]
NAMES = ["Aster", "Birch", "Cedar", "Dune", "Ember", "Fjord", "Gale", "Harbour", "Iris", "Juniper", "Kestrel",
         "Lumen", "Marrow", "Nettle", "Onyx", "Perch", "Quill", "Rowan", "Saltmarsh", "Thistle", "Umber", "Vale",
         "Willow", "Yarrow", "Zephyr"]


def catalog(size):
    """`size` releases of varied names, grouped by artist as a device lists them."""
    rng = random.Random(size)
    artists = sorted({f"{rng.choice(NAMES)} {rng.choice(WORDS)}" for _ in range(max(1, size // 12))})
    releases = []
    for n in range(size):
        artist = artists[n * len(artists) // size]
        title = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 5)))
        releases.append({"id": f"r{n}", "artist": artist, "release": title})
    return releases


# Installed before each step: resolves with the milliseconds from `event` on `target` to the frame
# after an element matching `ready` (if given) is in the document (a timer queued from the next
# animation frame runs once that frame is painted).
WAITER = """
const [selector, event, ready] = arguments;
const check = () => !ready || document.querySelector(ready);
window.__pageBench = new Promise((resolve) => {
    const target = document.querySelector(selector);
    target.addEventListener(event, () => {
        const from = performance.now();
        const poll = () => check() ? requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - from)))
                                   : requestAnimationFrame(poll);
        // The page draws its answer in a task of its own; polling starts after this event.
        setTimeout(poll);
    }, {capture: true, once: true});
});
"""
WAIT = "const done = arguments[arguments.length - 1]; window.__pageBench.then(done);"


def web_process_memory(program_pid):
    """(RSS, PSS, peak RSS) in MiB of the WebKitWebProcess below the program."""
    tree = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            tree.setdefault(int(stat[stat.rindex(")") + 2:].split()[1]), []).append(int(entry))
    todo = [program_pid]
    while todo:
        pid = todo.pop()
        todo.extend(tree.get(pid, []))
        try:
            with open(f"/proc/{pid}/comm") as f:
                if not f.read().startswith("WebKitWebProc"):  # comm holds 15 characters
                    continue
            fields = {}
            for name in (f"/proc/{pid}/smaps_rollup", f"/proc/{pid}/status"):
                with open(name) as f:
                    for line in f:
                        key, _, value = line.partition(":")
                        fields.setdefault(key, value)
            return tuple(int(fields[k].split()[0]) / 1024.0 for k in ("Rss", "Pss", "VmHWM"))
        except (OSError, KeyError):
            continue
    raise RuntimeError("no WebKitWebProcess below the program")


def connected(program, display):
    """The program started and connected to the device with its code."""
    page = Page(program, display=display, timeout=STEP_TIMEOUT_S)
    page.__enter__()
    try:
        page.wait_text("Welcome, connect your Marrowdene", timeout=60)
        page.press("Next")
        page.wait_text("Marrowdene found! Enter the code shown on the device", timeout=60)
        page.click(page.find_all("input.digit")[0])
        page.keys(CODE)
        page.press("Connect", timeout=60)
        return page
    except BaseException:
        page.__exit__(None, None, None)
        raise


def run(program, display, releases, pictures=None):
    page = connected(program, display)
    try:
        page.button("Manage", timeout=60)

        # Scripts may wait as long as a step can take.
        page.command("POST", "/timeouts", {"script": STEP_TIMEOUT_S * 1000})
        page.execute(WAITER, "body", "click", ROW)
        page.click(page.button("Manage"))
        shown = page.execute_async(WAIT)
        search = page.find("input[aria-label='Search releases']")
        page.click(search)
        # The page draws what a keystroke changes before the task after the input event.
        page.execute(WAITER, "input[type=search]", "input", None)
        page.keys("m")
        keystroke = page.execute_async(WAIT)
        page.execute(WAITER, "input[type=search]", "input", None)
        page.keys("\ue003")
        cleared = page.execute_async(WAIT)
        memory = web_process_memory(page.program_pid())

        last = page.execute_async(f"""const done = arguments[arguments.length - 1];
            const box = document.querySelector('.table-box');
            box.scrollTop = box.scrollHeight;
            const look = () => requestAnimationFrame(() => setTimeout(() => {{
                const rows = document.querySelectorAll({ROW!r});
                done(rows.length ? rows[rows.length - 1].cells[2].textContent : null);
            }}));
            setTimeout(look, 100);""")
        if pictures:
            take_pictures(page, releases, pictures)
        return {"shown": shown, "keystroke": keystroke, "cleared": cleared, "rss": memory[0], "pss": memory[1],
                "peak": memory[2], "last": last == releases[-1]["release"]}
    finally:
        page.__exit__(None, None, None)


def take_pictures(page, releases, folder):
    """The Manage box at the top, scrolled to the first "M" artist and filtered by "mar"."""
    def picture(name):
        page.execute_async("const done = arguments[0]; setTimeout(() => requestAnimationFrame(() =>"
                           " setTimeout(done)), 300);")
        rect = page.execute("const r = document.querySelector('.releases-view').getBoundingClientRect();"
                            "return [r.left, r.top, r.width, r.height].map(Math.round)")
        width, _, rgb = page.window_pixels()
        x, y, w, h = rect
        crop = b"".join(rgb[((y + row) * width + x) * 3:((y + row) * width + x + w) * 3] for row in range(h))
        write_png(os.path.join(folder, f"{name}.png"), w, h, crop)
        return crop

    page.execute("document.querySelector('.table-box').scrollTop = 0; document.activeElement.blur()")
    shots = {"top": picture("manage-top")}
    first = next(i for i, r in enumerate(releases) if r["artist"].startswith("M"))
    page.execute(f"const row = document.querySelector({ROW!r});"
                 f"document.querySelector('.table-box').scrollTop = {first} * row.getBoundingClientRect().height")
    shots["scrolled"] = picture("manage-scrolled")
    page.click(page.find("input[aria-label='Search releases']"))
    page.keys("mar")
    page.execute("document.activeElement.blur()")
    shots["filtered"] = picture("manage-filtered")
    return shots


# The Transfer tab's probes, installed once the tab shows: the frame gaps, the entries drawn,
# and for each progress event the time to the frame after the list last changed. The list may
# draw only the rows near its box; a row's aria-setsize then tells the length of the whole list.
TRANSFER_PROBE = """
const [expected, follow] = arguments;
const probe = window.__transferBench = {gaps: [], last: performance.now(), drawn: null, overlay: null,
                                       releases: [], latencies: [], pending: [], changed: 0,
                                       started: performance.now()};
const listed = () => {
    const row = document.querySelector('ul[aria-label=Transfers] li.entry');
    if (!row) return 0;
    return Number(row.getAttribute('aria-setsize')) ||
        document.querySelectorAll('ul[aria-label=Transfers] li.entry').length;
};
let observed = null;
const tick = () => {
    const now = performance.now();
    // Gaps of more than two frames, each with the time it ended.
    if (now - probe.last > 34) probe.gaps.push([now, now - probe.last]);
    probe.last = now;
    if (probe.overlay === null && document.querySelector('.overlay')) probe.overlay = now;
    if (probe.drawn === null && listed() === expected) probe.drawn = now - probe.started;
    const list = document.querySelector('ul[aria-label=Transfers]');
    if (list && list !== observed) {
        observed = list;
        new MutationObserver(() => (probe.changed = performance.now()))
            .observe(list, {subtree: true, childList: true, characterData: true, attributes: true});
    }
    probe.pending = probe.pending.filter((t) => {
        if (probe.changed < t) return true;
        probe.latencies.push(now - t);
        return false;
    });
    requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
// A release's events carry its own label ("Artist/Release") and its files' names; the first
// event with a release label not seen before starts that release.
const seen = new Set();
window.__KESTRUM__.listen('upload-progress', (event) => {
    const now = performance.now();
    const file = String(event.payload.file);
    const release = file.split('/').slice(0, 2).join('/');
    if (file.includes('/') && !seen.has(release)) {
        seen.add(release);
        probe.releases.push([release, now]);
        // Keep the uploading row in view, so its change is drawn (the rows are of one height).
        const list = document.querySelector('ul[aria-label=Transfers]');
        if (follow && list) list.scrollTop = (list.scrollHeight * (probe.releases.length - 1)) / expected - 40;
    }
    probe.pending.push(now);
});
"""


def artist_folder(root, releases, files):
    """An artist folder of `releases` release folders, each with `files` tiny tracks. The
    release names begin with different letters, so the picker's location field has no common
    start of them to complete the typed folder with."""
    artist = os.path.join(root, "Bench Artist")
    for n in range(releases):
        folder = os.path.join(artist, f"{chr(ord('A') + n % 26)}{n:04d} Release")
        os.makedirs(folder)
        for k in range(files):
            with open(os.path.join(folder, f"{k + 1:02d} Track.mp3"), "wb") as f:
                f.write(b"tiny!")
    return artist


def run_transfer(program, display, artist, expected, measured):
    """Picks `artist` in the Transfer tab and measures as TRANSFER_PROBE does; with `measured`
    set, waits for that many releases to start uploading (plus one), otherwise for the list."""
    page = connected(program, display)
    try:
        page.button("Transfer music folders", timeout=60)
        page.execute(TRANSFER_PROBE, expected, bool(measured))
        before = web_process_memory(page.program_pid())[0]
        page.press("Transfer music folders")
        answer_chooser(Desktop(page), "Select folders", f"{artist}/")
        # The picker is seen gone at most one poll (0.2 s) after it answered.
        answered = time.time()
        peak = before

        def reached():
            nonlocal peak
            peak = max(peak, web_process_memory(page.program_pid())[0])
            probe = page.execute("return window.__transferBench")
            if measured:
                return len(probe["releases"]) > measured and probe
            return probe["drawn"] is not None and probe

        probe = wait_until(reached, STEP_TIMEOUT_S, interval=0.5, what="the Transfer tab's measure")
        answer = (answered - page.execute("return performance.timeOrigin") / 1000.0) * 1000.0

        def longest(until):
            # Only the frames after the answer count: the picker's own time is no page work.
            return max([gap for end, gap in probe["gaps"] if answer < end <= until], default=0.0)

        starts = [t for _, t in probe["releases"][:measured + 1]] if measured else []
        steps = [b - a for a, b in zip(starts, starts[1:])]
        latencies = sorted(probe["latencies"]) or [float("nan")]
        return {"drawn": (probe["drawn"] or 0) + probe["started"] - answer, "gap": longest(float("inf")),
                "planning_gap": longest(probe["overlay"]) if probe["overlay"] else float("nan"),
                "per_release": statistics.median(steps) if steps else float("nan"),
                "p50": latencies[len(latencies) // 2], "p95": latencies[min(len(latencies) - 1,
                                                                            int(len(latencies) * 0.95))],
                "memory": peak - before}
    finally:
        page.__exit__(None, None, None)


def transfer_cases(ns, display, programs, runs, only=""):
    """The Transfer tab's cases for both programs, alternating; prints the medians and ratios."""
    work = tempfile.mkdtemp(prefix="kestrum-bench-page-")
    try:
        picks = {n: artist_folder(os.path.join(work, f"pick{n}"), n, 1) for n in (20, 2000)}
        storage = os.path.join(work, "device")
        cases = [
            # name, catalog size, folder, releases measured while uploading (None: the pick only)
            ("2,000 folders x 50,000 releases picked", 50000, picks[2000], 2000, None),
            ("2,000 folders picked on an empty device", 0, picks[2000], 2000, None),
            ("uploading with 2,000 entries", 10000, picks[2000], 2000, 30),
            ("uploading with 20 entries", 10000, picks[20], 20, 15),
        ]
        results = {}
        for name, size, folder, expected, measured in [case for case in cases if only in case[0]]:
            device = ns.start_device(
                {"code": CODE, "device_name": "Marrowdene Bench", "http_host": netns.DEVICE_IP,
                 "https_port": None, "ftp_host": netns.DEVICE_IP, "ftp_auth_failed_delay": 0.2,
                 "storage_dir": storage, "catalog": catalog(size) if size else []},
                services="udp_service,mdns_service,http_service,ftp_service")
            try:
                for i in range(runs):
                    order = list(programs) if i % 2 == 0 else list(reversed(programs))
                    for who in order:
                        shutil.rmtree(storage, ignore_errors=True)
                        r = run_transfer(programs[who], display, folder, expected, measured)
                        results.setdefault((name, who), []).append(r)
                        print(f"  {who} {name}: " + ", ".join(f"{k} {v:.0f}" for k, v in r.items()), flush=True)
            finally:
                device.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    def median(name, who, key):
        return statistics.median(r[key] for r in results[(name, who)])

    for name, keys in (("2,000 folders x 50,000 releases picked", ("drawn", "gap", "planning_gap")),
                       ("2,000 folders picked on an empty device", ("drawn", "gap", "planning_gap")),
                       ("uploading with 2,000 entries", ("per_release", "gap", "p50", "p95", "memory"))):
        if (name, "ours") not in results:
            continue
        line = [f"{name} (median of {runs}):"]
        for key in keys:
            ours, peer = median(name, "ours", key), median(name, "peer", key)
            line.append(f"{key} {ours:.0f} against {peer:.0f} (ratio {ours / peer if peer else float('nan'):.2g});")
        print(" ".join(line))
    for who in ("ours", "peer"):
        if ("uploading with 20 entries", who) not in results:
            continue
        many = median("uploading with 2,000 entries", who, "per_release")
        few = median("uploading with 20 entries", who, "per_release")
        print(f"{who}: time per release with 2,000 entries / with 20: {many:.0f} / {few:.0f} ms"
              f" (ratio {many / few:.2g})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=os.path.join(ROOT, "out", "dev", "kestrum"))
    parser.add_argument("--peer", required=True, help="the program to compare with, e.g. a build of main")
    parser.add_argument("--sizes", default="1000,10000,50000")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--pictures", help="a folder for the Manage box's pictures of each program")
    parser.add_argument("--transfer", action="store_true", help="also the Transfer tab's cases")
    parser.add_argument("--no-manage", action="store_true", help="leave out the Manage tab's cases")
    parser.add_argument("--only", default="", help="only the Transfer tab's cases whose name holds this text")
    args = parser.parse_args()
    reason = netns.require_root()
    if reason:
        sys.exit(f"page benchmark: {reason}")
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(f"signal {signum}"))
    programs = {"ours": os.path.abspath(args.program), "peer": os.path.abspath(args.peer)}
    sizes = [] if args.no_manage else [int(s) for s in args.sizes.split(",")]

    results = {(name, size): [] for name in programs for size in sizes}
    pictures_alike = None
    with netns.NetnsPair() as ns:
        with inside(ns.host):
            display = Display().start()
            try:
                if args.transfer:
                    transfer_cases(ns, display, programs, args.runs, args.only)
                for size in sizes:
                    releases = catalog(size)
                    device = ns.start_device(
                        {"code": CODE, "device_name": "Marrowdene Bench", "http_host": netns.DEVICE_IP,
                         "https_port": None, "ftp_host": netns.DEVICE_IP, "catalog": releases},
                        services="udp_service,mdns_service,http_service")
                    try:
                        for i in range(args.runs):
                            order = list(programs) if i % 2 == 0 else list(reversed(programs))
                            for name in order:
                                folder = None
                                if args.pictures and i == 0 and size == sizes[0]:
                                    folder = os.path.join(args.pictures, name)
                                    os.makedirs(folder, exist_ok=True)
                                r = run(programs[name], display, releases, folder)
                                results[(name, size)].append(r)
                                print(f"  {name} {size}: painted {r['shown']:.0f} ms, keystroke {r['keystroke']:.0f} ms,"
                                      f" cleared {r['cleared']:.0f} ms, web process RSS {r['rss']:.0f} MiB,"
                                      f" PSS {r['pss']:.0f} MiB, peak RSS {r['peak']:.0f} MiB,"
                                      f" last release reached: {'yes' if r['last'] else 'NO'}", flush=True)
                    finally:
                        device.stop()
                if args.pictures:
                    pictures_alike = all(
                        open(os.path.join(args.pictures, "ours", f), "rb").read()
                        == open(os.path.join(args.pictures, "peer", f), "rb").read()
                        for f in ("manage-top.png", "manage-scrolled.png", "manage-filtered.png"))
            finally:
                display.stop()

    for size in sizes:
        line = [f"{size} releases (median of {args.runs}):"]
        for key, label, unit in (("shown", "tab click to painted list", "ms"), ("keystroke", "first keystroke", "ms"),
                                 ("cleared", "clearing the search", "ms"), ("rss", "web process RSS", "MiB"),
                                 ("pss", "PSS", "MiB"), ("peak", "peak RSS", "MiB")):
            ours = statistics.median(r[key] for r in results[("ours", size)])
            peer = statistics.median(r[key] for r in results[("peer", size)])
            line.append(f"{label} {ours:.0f} {unit} against {peer:.0f} {unit} (ratio {ours / peer:.2g});")
        reached = all(r["last"] for r in results[("ours", size)])
        line.append(f"last release reached by scrolling: {'yes' if reached else 'NO'}")
        print(" ".join(line))
    if pictures_alike is not None:
        print(f"Manage box pictures (top, scrolled, filtered) alike in both programs: {'yes' if pictures_alike else 'NO'}")


if __name__ == "__main__":
    main()
