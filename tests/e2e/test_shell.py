"""The real program under Xvfb: its window, the embedded page, the bridge and its limits.

Run: KESTRUM_PROGRAM=out/dev/kestrum KESTRUM_PAGE_DIR=build /usr/bin/python3 -m unittest tests/e2e/test_shell.py
No device is involved and nothing here starts a discovery.
"""

import http.server
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness import Display, Harness, WebDriverError, wait_until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.environ.get("KESTRUM_ROOT", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
PROGRAM = os.environ.get("KESTRUM_PROGRAM", os.path.join(ROOT, "out", "dev", "kestrum"))
PAGE_DIR = os.environ.get("KESTRUM_PAGE_DIR", os.path.join(ROOT, "build"))
ARTIFACTS = os.environ.get("KESTRUM_ARTIFACTS", os.path.join(ROOT, "test-artifacts"))
RELEASE_PROGRAM = os.environ.get("KESTRUM_RELEASE_PROGRAM", os.path.join(ROOT, "out", "release", "kestrum"))
# The README's command for development: the development server and a window made for it.
DEV_COMMAND = os.path.join(ROOT, "scripts", "dev")
DEV_ORIGIN = "http://127.0.0.1:1420"


def cache_value(name, program=PROGRAM):
    """A setting of the build that made `program`, from its CMake cache, or None."""
    cache = os.path.join(os.path.dirname(os.path.abspath(program)), "CMakeCache.txt")
    try:
        with open(cache) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


def updater_key_configured():
    return cache_value("KESTRUM_UPDATER_PUBKEY") != ""


APP_ID = cache_value("KESTRUM_APP_ID") or "com.marrowdene.kestrum"


def png_size(data):
    """The width and height of a PNG image, or None when `data` is not one."""
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", data[16:24])


class ForeignSite:
    """A page of another origin on loopback that records every request it gets; `port` 0
    lets the system choose."""

    def __init__(self, port=0):
        self.requests = []
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                site.requests.append(self.path)
                body = b"<!doctype html><title>foreign</title><p>foreign page</p>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/foreign.html"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class ShellTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = Display().start()

    @classmethod
    def tearDownClass(cls):
        cls.display.stop()

    def harness(self, **kw):
        return Harness(PROGRAM, display=self.display, **kw)

    def test_window_page_bridge_and_close(self):
        with self.harness() as h:
            window = h.window_id()
            self.assertIn('"Marrowdene Kestrum"', h.xprop(window, "WM_NAME"))
            self.assertEqual(h.execute("return [window.innerWidth, window.innerHeight]"), [1200, 750])
            # A window that cannot be resized tells the window manager a fixed size.
            hints = h.xprop(window, "WM_NORMAL_HINTS")
            self.assertIn("program specified minimum size: 1200 by 750", hints)
            self.assertIn("program specified maximum size: 1200 by 750", hints)
            # The window carries the program's icon in the icon set's sizes, and its class is the
            # application identifier, which names the desktop entry.
            icons = re.findall(r"Icon \((\d+) x (\d+)\)", h.xprop(window, "_NET_WM_ICON"))
            self.assertEqual(sorted(int(w) for w, height in icons if w == height), [32, 128])
            self.assertIn(f'"{APP_ID}", "{APP_ID}"', h.xprop(window, "WM_CLASS"))

            # The page comes from the embedded table, byte for byte, with our policy.
            self.assertEqual(h.url(), "kestrum://app/index.html")
            with open(os.path.join(PAGE_DIR, "index.html"), encoding="utf-8") as f:
                index = f.read()
            served = h.settle("fetch('/index.html').then(async r => [r.status, r.headers.get('Content-Type'),"
                              " r.headers.get('Content-Security-Policy'), await r.text()])")
            self.assertTrue(served["ok"], served)
            status, content_type, csp, text = served["value"]
            self.assertEqual(status, 200)
            self.assertTrue(content_type.startswith("text/html"), content_type)
            self.assertIn("default-src 'none'", csp)
            self.assertIn("frame-src 'none'", csp)
            self.assertEqual(text, index)
            missing = h.settle("fetch('/no/such/file.js').then(r => r.status)")
            self.assertEqual(missing, {"ok": True, "value": 404})

            # Unknown command names are rejected with the plain not-found text.
            for name in ["list_release", "List_releases"]:
                answer = h.settle("window.__KESTRUM__.invoke(arguments[0], {})", name)
                self.assertEqual(answer["ok"], False)
                self.assertEqual(answer["error"], f"Command {name} not found")
                self.assertEqual(answer["type"], "string")
            # A known command answers through the same channel (its binding error here).
            answer = h.settle("window.__KESTRUM__.invoke('get_device_info', {host: 'x', port: 1})")
            self.assertEqual(answer["error"], "invalid args `useHttps` for command `get_device_info`: "
                                              "command get_device_info missing required key useHttps")
            unlisten = h.settle("window.__KESTRUM__.listen('upload-progress', () => {})"
                                ".then(u => typeof u)")
            self.assertEqual(unlisten, {"ok": True, "value": "function"})

            # The updater's calls travel the same way; a build without an updater key never
            # asks the network, and an unknown handle is refused.
            if not updater_key_configured():
                check = h.settle("window.__KESTRUM__.updater.check()")
                self.assertEqual(check["error"], "the updater has no public key configured")
            install = h.settle("window.__KESTRUM__.updater.downloadAndInstall({rid: 999})")
            self.assertEqual(install["error"], "resource id is invalid")
            self.assertEqual(h.settle("window.__KESTRUM__.close({rid: 999})"), {"ok": True, "value": None})
            # The relay carries any message the page makes; the bridge answers a kind it does
            # not offer by its name, and a call without a command as such.
            for kind, error in [("fs.readFile", "fs.readFile not allowed"), ("", " not allowed"),
                                ("invoke", "invoke needs a command name")]:
                with self.subTest(kind=kind):
                    raw = h.settle("""new Promise((resolve) => {
                        document.addEventListener('kestrum:answer',
                            (e) => resolve(JSON.parse(e.detail.slice(e.detail.indexOf(':') + 1))), { once: true });
                        document.dispatchEvent(new CustomEvent('kestrum:call',
                            { detail: JSON.stringify([0, { kind: arguments[0] }]) }));
                    })""", kind)
                    self.assertEqual(raw, {"ok": True, "value": {"ok": False, "error": error}})

            os.makedirs(ARTIFACTS, exist_ok=True)
            path = h.screenshot(os.path.join(ARTIFACTS, "shell-welcome.png"))
            self.assertGreater(os.path.getsize(path), 1000)

            h.close_window()
            self.assertEqual(h.wait_for_exit(), 0)

    def test_other_origins_reach_nothing(self):
        site = ForeignSite()
        try:
            with self.harness() as h:
                # The page's own scripts never see the message handler.
                self.assertEqual(h.execute("return typeof window.webkit"), "undefined")

                # A frame inside the page gets no bridge, and no frame may load foreign content.
                frames = h.settle("""new Promise(resolve => {
                    const blank = document.createElement('iframe');
                    document.body.appendChild(blank);
                    const foreign = document.createElement('iframe');
                    foreign.src = arguments[0];
                    document.body.appendChild(foreign);
                    setTimeout(() => {
                        let foreignBridge;
                        try { foreignBridge = typeof foreign.contentWindow.__KESTRUM__; } catch (e) { foreignBridge = 'blocked'; }
                        resolve([typeof blank.contentWindow.__KESTRUM__, typeof blank.contentWindow.webkit,
                                 foreignBridge]);
                    }, 1500);
                })""", site.url)
                self.assertTrue(frames["ok"], frames)
                self.assertEqual(frames["value"][:2], ["undefined", "undefined"])
                self.assertIn(frames["value"][2], ["undefined", "blocked"])

                # Neither the top frame nor a new window may go to another origin.
                opened = h.execute("return window.open(arguments[0]) === null", site.url)
                self.assertTrue(opened)
                # The refused load never completes, so the driver's wait for it is cut short.
                try:
                    h.command("POST", "/url", {"url": site.url}, timeout=3)
                except (OSError, WebDriverError):
                    pass
                self.assertEqual(h.url(), "kestrum://app/index.html")
                self.assertEqual(site.requests, [])

                # An empty document is no exception: the top frame stays on the page, with its
                # bridge, whether the page itself or the driver asks for about:blank. The
                # driver's navigation comes last: it waits for a load that never comes, so
                # the page's own attempts have been decided by the time it gives up.
                h.execute("setTimeout(() => { location.href = 'about:blank'; }, 0); return true")
                h.execute("setTimeout(() => { window.open('about:blank', '_self'); }, 0); return true")
                try:
                    h.command("POST", "/url", {"url": "about:blank"}, timeout=3)
                except (OSError, WebDriverError):
                    pass
                self.assertEqual(h.url(), "kestrum://app/index.html")
                self.assertEqual(h.execute("return typeof window.__KESTRUM__"), "object")
                answer = h.settle("window.__KESTRUM__.invoke('list_release', {})")
                self.assertEqual(answer["error"], "Command list_release not found")
        finally:
            site.stop()

    def test_followed_web_links_go_to_the_systems_handler(self):
        # A stand-in default handler for web and mail links records what it was asked to open.
        opener = ("[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
                  "Exec=/bin/sh -c 'echo \"$1\" >> @TMP@/opened' recorder %u\n")
        defaults = ("[Default Applications]\nx-scheme-handler/https=kestrum-recorder.desktop\n"
                    "x-scheme-handler/mailto=kestrum-recorder.desktop\n")
        files = {"data/applications/kestrum-recorder.desktop": opener, "config/mimeapps.list": defaults}
        with self.harness(files=files) as h:
            h.execute("""for (const [id, href, target] of arguments[0]) {
                    const a = document.createElement('a');
                    a.id = id; a.href = href; a.textContent = id; a.target = target;
                    a.style = 'position:fixed;left:10px;top:' + (100 + 30 * document.links.length) + 'px;'
                        + 'z-index:99;pointer-events:auto;background:#fff;color:#000';
                    document.body.appendChild(a);
                }""", [["web", "https://example.invalid/page", "_blank"],
                       ["mail", "mailto:someone@example.invalid", ""]])
            h.click("#web")
            h.click("#mail")
            opened = os.path.join(h.tmp, "opened")

            def recorded():
                if not os.path.exists(opened):
                    return None
                with open(opened) as f:
                    lines = f.read().split()
                return lines if len(lines) >= 2 else None

            self.assertEqual(sorted(wait_until(recorded, 15, what="the system's handler")),
                             ["https://example.invalid/page", "mailto:someone@example.invalid"])
            self.assertEqual(h.url(), "kestrum://app/index.html")

    def test_dialogs_answer_the_page(self):
        with self.harness() as h, tempfile.TemporaryDirectory() as tmp:
            archive = os.path.join(tmp, "Artist - Album.zip")
            open(archive, "wb").close()

            calls = []

            def ask_and_answer(call, title, *steps):
                """Starts `call`, then sends each step (xdotool arguments) to the dialog
                `title` until the page's promise settles; a dialog that is still being
                mapped may miss keys, so the steps are sent again to the window found anew."""
                calls.append(call)
                slot = len(calls)
                h.execute(f"(window.__answers = window.__answers || {{}})[{slot}] = 'pending';"
                          f"{call}.then(v => window.__answers[{slot}] = v,"
                          f" e => window.__answers[{slot}] = 'rejected: ' + e)")
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline:
                    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                                         env=h.env(), capture_output=True, text=True, timeout=10)
                    ids = out.stdout.split()
                    if ids:
                        # The dialog is ready once its size has stopped changing.
                        def geometry():
                            out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", ids[-1]], env=h.env(),
                                                 capture_output=True, text=True, timeout=10).stdout
                            return dict(line.split("=", 1) for line in out.split() if "=" in line)
                        size, previous = geometry(), None
                        while size != previous:
                            time.sleep(0.5)
                            previous, size = size, geometry()
                        subprocess.run(["xdotool", "windowfocus", "--sync", ids[-1]], env=h.env(),
                                       capture_output=True, timeout=10)
                        # "{right}" and "{bottom}" point inside the last button of the dialog's row.
                        places = {"{right}": str(int(size.get("WIDTH", "0")) - 30),
                                  "{bottom}": str(int(size.get("HEIGHT", "0")) - 20)}
                        for step in steps:
                            step = [places.get(part, part) for part in step]
                            # Keys and clicks go through XTest to the focused window; GTK does not act on
                            # events sent straight to a window.
                            target = ["--window", ids[-1]] if step[0] == "mousemove" else []
                            subprocess.run(["xdotool", step[0], *target, *step[1:]], env=h.env(),
                                           capture_output=True, timeout=10)
                            time.sleep(0.3)
                        settle = time.monotonic() + 3
                        while time.monotonic() < settle:
                            value = h.execute(f"return window.__answers[{slot}]")
                            if value != "pending":
                                return value
                            time.sleep(0.1)
                    time.sleep(0.3)
                raise TimeoutError(f"the dialog {title} was not answered")

            ask = ("window.__KESTRUM__.dialog.ask('Remove \"A\" \u2013 \"B\"? This cannot be undone.',"
                   " {title: 'Remove release', kind: 'warning', okLabel: 'Remove', cancelLabel: 'Cancel'})")
            # Escape answers no; a click on the ok button, the last of the row, answers yes.
            self.assertIs(ask_and_answer(ask, "Remove release", ["key", "Escape"]), False)
            self.assertIs(ask_and_answer(ask, "Remove release", ["mousemove", "{right}", "{bottom}"], ["click", "1"]),
                          True)

            # The location field opens with Ctrl+L and takes a typed path.
            zip_picker = ("window.__KESTRUM__.dialog.open({multiple: false, directory: false,"
                          " filters: [{name: 'ZIP', extensions: ['zip']}]})")
            self.assertEqual(ask_and_answer(zip_picker, "Select a file", ["key", "ctrl+l"], ["key", "ctrl+a"],
                                            ["type", "--delay", "5", archive], ["key", "Return"]), archive)
            folders = "window.__KESTRUM__.dialog.open({multiple: true, directory: true})"
            self.assertIsNone(ask_and_answer(folders, "Select folders", ["key", "Escape"]))

    def test_dropped_files_reach_the_page_with_their_paths(self):
        with tempfile.TemporaryDirectory() as tmp:
            source = os.path.join(tmp, "drag_source")
            flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gtk+-3.0"], capture_output=True,
                                   text=True, check=True).stdout.split()
            subprocess.run(["cc", os.path.join(HERE, "drag_source.c"), "-o", source, *flags], check=True)
            album = os.path.join(tmp, "Artist - Album")
            os.mkdir(album)
            archive = os.path.join(tmp, "Other.zip")
            open(archive, "wb").close()
            with self.harness() as h:
                h.execute("""window.__events = [];
                    for (const name of ['native-drag-over', 'native-drag-leave', 'native-drop'])
                        window.__KESTRUM__.listen(name, (e) => window.__events.push([e.event, e.payload]));""")
                # A file manager's drag from beside the window to the point (600, 400) inside it.
                dragger = subprocess.Popen([source, "1300", "100", album, archive], env=h.env())
                try:
                    time.sleep(1.5)

                    def xdo(*args):
                        subprocess.run(["xdotool", *args], env=h.env(), check=True, timeout=10)
                    xdo("mousemove", "1350", "150")
                    xdo("mousedown", "1")
                    for x, y in [(1330, 160), (1300, 170), (1200, 200), (1000, 300), (800, 400), (600, 400)]:
                        time.sleep(0.2)
                        xdo("mousemove", str(x), str(y))
                    time.sleep(0.5)
                    xdo("mouseup", "1")
                    events = wait_until(lambda: [e for e in h.execute("return window.__events")
                                                 if e[0] == "native-drop"] and h.execute("return window.__events"),
                                        10, what="the drop")
                finally:
                    dragger.terminate()
                    dragger.wait(5)
        paths = [{"path": album, "isDir": True}, {"path": archive, "isDir": False}]
        kinds = [name for name, _ in events]
        self.assertIn("native-drag-over", kinds)
        self.assertLess(kinds.index("native-drag-over"), kinds.index("native-drop"))
        over = [payload for name, payload in events if name == "native-drag-over"]
        self.assertEqual(over[-1], {"x": 600, "y": 400, "paths": paths})
        self.assertEqual(events[-1], ["native-drop", {"x": 600, "y": 400, "paths": paths}])

    def test_install_puts_program_desktop_entry_and_icons(self):
        build = os.path.dirname(os.path.abspath(PROGRAM))
        with tempfile.TemporaryDirectory() as prefix:
            out = subprocess.run(["cmake", "--install", build, "--prefix", prefix], capture_output=True, text=True)
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            program = os.path.join(prefix, "bin", "kestrum")
            self.assertTrue(os.access(program, os.X_OK))
            entry = os.path.join(prefix, "share", "applications", f"{APP_ID}.desktop")
            # Not a warning or a hint either.
            check = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
            self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))
            with open(entry) as f:
                keys = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
            self.assertEqual(keys["Exec"], f'"{program}"')
            self.assertEqual(keys["Icon"], APP_ID)
            self.assertEqual(keys["StartupWMClass"], APP_ID)
            for folder, size in [("32x32", 32), ("128x128", 128), ("128x128@2", 256)]:
                with open(os.path.join(prefix, "share", "icons", "hicolor", folder, "apps", f"{APP_ID}.png"), "rb") as f:
                    self.assertEqual(png_size(f.read()), (size, size), folder)

    def test_icon_set_holds_each_size_in_each_format(self):
        icons = os.path.join(ROOT, "icons")
        for name, size in [("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)]:
            with open(os.path.join(icons, name), "rb") as f:
                self.assertEqual(png_size(f.read()), (size, size), name)

        with open(os.path.join(icons, "icon.ico"), "rb") as f:
            ico = f.read()
        reserved, kind, count = struct.unpack("<HHH", ico[:6])
        self.assertEqual((reserved, kind), (0, 1))
        sizes = []
        for n in range(count):
            width, height, _, _, planes, bits, length, offset = struct.unpack("<BBBBHHII", ico[6 + 16 * n:22 + 16 * n])
            self.assertEqual((width, planes, bits), (height, 1, 32))
            self.assertEqual(png_size(ico[offset:offset + length]), (width or 256, height or 256))
            sizes.append(width or 256)
        self.assertEqual(sizes, [16, 24, 32, 48, 64, 256])

        with open(os.path.join(icons, "icon.icns"), "rb") as f:
            icns = f.read()
        self.assertEqual((icns[:4], struct.unpack(">I", icns[4:8])[0]), (b"icns", len(icns)))
        elements, at = {}, 8
        while at < len(icns):
            kind, length = icns[at:at + 4].decode(), struct.unpack(">I", icns[at + 4:at + 8])[0]
            elements[kind] = png_size(icns[at + 8:at + length])
            at += length
        self.assertEqual(at, len(icns))
        self.assertEqual(elements, {"icp4": (16, 16), "icp5": (32, 32), "icp6": (64, 64), "ic07": (128, 128),
                                    "ic08": (256, 256), "ic09": (512, 512)})

    def test_graceful_restart_starts_the_same_program_again(self):
        marker = f"--kestrum-test-{uuid.uuid4().hex}"
        with self.harness(args=[marker]) as h:
            first = h.program_pid()
            # The restart ends the program, so it is asked for after the script has answered.
            h.execute("setTimeout(() => window.__KESTRUM__.invoke('graceful_restart', {}), 300); return true")
            self.assertEqual(h.wait_for_exit(), 0)

            def successor():
                for entry in os.listdir("/proc"):
                    if not entry.isdigit() or int(entry) == first:
                        continue
                    try:
                        with open(f"/proc/{entry}/cmdline", "rb") as f:
                            args = f.read().split(b"\0")
                    except OSError:
                        continue
                    if marker.encode() in args and os.path.realpath(f"/proc/{entry}/exe") == \
                            os.path.realpath(PROGRAM):
                        return int(entry)
                return None

            pid = wait_until(successor, 10, what="the restarted program")
            os.kill(pid, 15)


def interrupt(signum, frame):
    # A stopped run unwinds, so that the namespace and everything in it are removed.
    raise KeyboardInterrupt(f"signal {signum}")


def refused_navigation(h, url):
    """Asks the driver to go to `url`; a refused load never completes, so the wait is cut short."""
    try:
        h.command("POST", "/url", {"url": url}, timeout=3)
    except (OSError, WebDriverError):
        pass


class DevServerTest(unittest.TestCase):
    """The development-server window started by the README's command, and a release build
    facing the same origin. The server's port is fixed, so the tests run in a network
    namespace of their own (root), where no other run can hold that port."""

    @classmethod
    def setUpClass(cls):
        import netns
        from device_session import enter_host_side

        reason = netns.require_root()
        if reason:
            raise unittest.SkipTest(reason)
        signal.signal(signal.SIGTERM, interrupt)
        enter_host_side(cls, netns.NetnsPair(f"dev{os.getpid()}"))

    def test_dev_build_shows_the_dev_servers_page_with_the_bridge(self):
        site = ForeignSite()
        self.addCleanup(site.stop)
        # The command builds the window first when it is not built yet.
        with Harness(DEV_COMMAND, display=self.display, timeout=300) as h:
            self.assertEqual(h.url(), DEV_ORIGIN + "/")
            self.assertEqual(h.title(), "Marrowdene Kestrum")
            # Vite's client is what reloads the page when a source file is saved.
            wait_until(lambda: h.execute("return performance.getEntriesByType('resource')"
                                         ".some(e => e.name === location.origin + '/@vite/client')"),
                       30, what="Vite's client")
            self.assertEqual(h.execute("return typeof window.webkit"), "undefined")
            answer = h.settle("window.__KESTRUM__.invoke('get_device_info', {host: 'x', port: 1})")
            self.assertEqual(answer["error"], "invalid args `useHttps` for command `get_device_info`: "
                                              "command get_device_info missing required key useHttps")

            # The lock holds for exactly that origin: the same server by another name, another
            # port on loopback, the embedded page's origin and an empty document are refused.
            for url in ["http://localhost:1420/", site.url, "kestrum://app/index.html", "about:blank"]:
                refused_navigation(h, url)
                self.assertEqual(h.url(), DEV_ORIGIN + "/", url)
            self.assertEqual(site.requests, [])
            self.assertEqual(h.settle("window.__KESTRUM__.invoke('list_release', {})")["error"],
                             "Command list_release not found")

            h.close_window()
            self.assertEqual(h.wait_for_exit(), 0)

        # The server ended with the window.
        def closed():
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", 1420)) != 0
        wait_until(closed, 20, what="the development server to end")

    def test_release_build_refuses_the_dev_servers_origin(self):
        if not os.path.exists(RELEASE_PROGRAM):
            self.skipTest(f"{RELEASE_PROGRAM} is not built")
        self.assertEqual(cache_value("KESTRUM_DEV_SERVER", RELEASE_PROGRAM), "OFF")
        # Something answers on the server's port, as a development server would.
        server = ForeignSite(port=1420)
        self.addCleanup(server.stop)
        with Harness(RELEASE_PROGRAM, display=self.display) as h:
            self.assertEqual(h.url(), "kestrum://app/index.html")
            for url in [DEV_ORIGIN + "/", DEV_ORIGIN + "/index.html"]:
                refused_navigation(h, url)
                self.assertEqual(h.url(), "kestrum://app/index.html", url)
            self.assertEqual(server.requests, [])
            self.assertEqual(h.settle("window.__KESTRUM__.invoke('list_release', {})")["error"],
                             "Command list_release not found")


if __name__ == "__main__":
    unittest.main()
