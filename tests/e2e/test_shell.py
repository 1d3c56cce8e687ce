"""The real program under Xvfb: its window, the embedded page, the bridge and its limits.

Run: KESTRUM_PROGRAM=out/dev/kestrum KESTRUM_PAGE_DIR=build /usr/bin/python3 -m unittest tests/e2e/test_shell.py
No device is involved and nothing here starts a discovery.
"""

import http.server
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Display, Harness, WebDriverError, wait_until  # noqa: E402

ROOT = os.environ.get("KESTRUM_ROOT", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
PROGRAM = os.environ.get("KESTRUM_PROGRAM", os.path.join(ROOT, "out", "dev", "kestrum"))
PAGE_DIR = os.environ.get("KESTRUM_PAGE_DIR", os.path.join(ROOT, "build"))
ARTIFACTS = os.environ.get("KESTRUM_ARTIFACTS", os.path.join(ROOT, "test-artifacts"))


class ForeignSite:
    """A page of another origin on loopback that records every request it gets."""

    def __init__(self):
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

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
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
                answer = h.settle("window.__KESTRUM__.invoke('list_release', {})")
                self.assertEqual(answer["error"], "Command list_release not found")
        finally:
            site.stop()

    def test_dialogs_answer_the_page(self):
        with self.harness() as h, tempfile.TemporaryDirectory() as tmp:
            archive = os.path.join(tmp, "Artist - Album.zip")
            open(archive, "wb").close()

            def xdo(*args):
                subprocess.run(["xdotool", *args], env=h.env(), check=True, timeout=10)

            def dialog(title):
                def find():
                    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                                         env=h.env(), capture_output=True, text=True)
                    return out.stdout.split()
                window = wait_until(find, 10, what=f"the dialog {title}")[-1]
                time.sleep(0.5)
                xdo("windowfocus", "--sync", window)
                return window

            def answer():
                return wait_until(lambda: h.execute("return window.__answer") != "pending" and
                                  [h.execute("return window.__answer")], 10, what="the answer")[0]

            def start(call):
                h.execute(f"window.__answer = 'pending'; {call}.then(v => window.__answer = v,"
                          " e => window.__answer = 'rejected: ' + e)")

            ask = ("window.__KESTRUM__.dialog.ask('Remove \"A\" \u2013 \"B\"? This cannot be undone.',"
                   " {title: 'Remove release', kind: 'warning', okLabel: 'Remove', cancelLabel: 'Cancel'})")
            # The default button is the cancel one: Escape answers no, the other button yes.
            start(ask)
            xdo("key", "--window", dialog("Remove release"), "Escape")
            self.assertIs(answer(), False)
            start(ask)
            xdo("key", "--window", dialog("Remove release"), "Tab", "Return")
            self.assertIs(answer(), True)

            start("window.__KESTRUM__.dialog.open({multiple: false, directory: false,"
                  " filters: [{name: 'ZIP', extensions: ['zip']}]})")
            window = dialog("Select a file")
            # The location field opens with Ctrl+L and takes a typed path.
            xdo("key", "--window", window, "ctrl+l")
            time.sleep(0.3)
            xdo("type", "--window", window, "--delay", "5", archive)
            time.sleep(0.3)
            xdo("key", "--window", window, "Return")
            self.assertEqual(answer(), archive)

            start("window.__KESTRUM__.dialog.open({multiple: true, directory: true})")
            xdo("key", "--window", dialog("Select folders"), "Escape")
            self.assertIsNone(answer())

    def test_graceful_restart_starts_the_same_program_again(self):
        marker = f"--kestrum-test-{uuid.uuid4().hex}"
        with self.harness(args=[marker]) as h:
            first = h.program_pid()
            h.execute("window.__KESTRUM__.invoke('graceful_restart', {}); return true")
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


if __name__ == "__main__":
    unittest.main()
