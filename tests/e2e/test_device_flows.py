"""The real program against the substitute device: connect, manage, transfer, finish.

Two network namespaces joined by a veth pair are made for the run. The substitute device
(UDP, mDNS, HTTP and FTP services) runs in the device side; Xvfb, WebKitWebDriver and the
program run in the test side, where this process moves itself, so discovery broadcasts and
multicast never reach this machine's own interfaces. The program is driven through W3C
WebDriver; its native dialogs (pickers, the removal question) are answered with xdotool on
the same display. Needs root; skips otherwise.

Run: KESTRUM_PROGRAM=out/dev/kestrum /usr/bin/python3 -m unittest -v tests/e2e/test_device_flows.py
Screenshots go to $KESTRUM_ARTIFACTS/e2e/ (default test-artifacts/e2e/).
"""

import filecmp
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = Path(os.environ.get("KESTRUM_ROOT", HERE.parents[1]))
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(ROOT / "tests" / "support"))

import netns  # noqa: E402
from device_session import (Desktop, Page, answer_chooser, answer_question,  # noqa: E402
                            enter_host_side, same_namespace, screen_shot)
from harness import wait_until  # noqa: E402

PROGRAM = Path(os.environ.get("KESTRUM_PROGRAM", ROOT / "out" / "dev" / "kestrum"))
ARTIFACTS = Path(os.environ.get("KESTRUM_ARTIFACTS", ROOT / "test-artifacts")) / "e2e"
AUDIO = ROOT / "tests" / "fixtures" / "audio"
DEVICE_HTTP = f"http://{netns.DEVICE_IP}:8080"
CODE = "4821"
WELCOME = "Welcome, connect your Marrowdene"
FOUND = "Marrowdene found! Enter the code shown on the device"
WRONG_CODE = "Invalid transfer code or device unreachable"

# Every service of the device answers on its namespace address only.
DEVICE_BASE = {
    "code": CODE,
    "device_name": "Marrowdene Test",
    "http_host": netns.DEVICE_IP,
    "https_port": None,
    "ftp_host": netns.DEVICE_IP,
    "ftp_passive_ports": [30000, 30100],
    "ftp_auth_failed_delay": 0.2,
}


def missing_services(*names):
    """The device services among `names` that are still the skeleton's placeholders."""
    return [n for n in names
            if (ROOT / "tests" / "device" / f"{n}.py").read_text().startswith('"""Not yet written.')]


def device_config(**extra):
    config = dict(DEVICE_BASE)
    config.update(extra)
    return config


def device_get(path):
    with urllib.request.urlopen(DEVICE_HTTP + path, timeout=10) as reply:
        return json.loads(reply.read())


def device_post(path, body):
    request = urllib.request.Request(DEVICE_HTTP + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as reply:
        return json.loads(reply.read())


def catalog():
    return [(r["artist"], r["release"]) for r in device_get("/_test/catalog")]


def requests_to(path):
    return [r for r in device_get("/_test/requests") if r["path"] == path]


def header(request, name):
    return next((v for k, v in request["headers"] if k.lower() == name.lower()), None)


def make_release(folder, artist, album, tracks=2, padding=300_000, cover=200_000):
    """A release folder of tagged FLAC files (padded to a useful size) and a cover picture."""
    from mutagen.flac import FLAC

    folder.mkdir(parents=True)
    rng = random.Random(f"{artist}/{album}")
    for n in range(1, tracks + 1):
        path = folder / f"{n:02d} Track {n}.flac"
        shutil.copyfile(AUDIO / "silence.flac", path)
        tag = FLAC(path)
        tag["ALBUMARTIST"] = artist
        tag["ARTIST"] = artist
        tag["ALBUM"] = album
        tag["TITLE"] = f"Track {n}"
        tag.save(padding=lambda info: padding)
    (folder / "cover.jpg").write_bytes(rng.randbytes(cover))
    return folder


def same_tree(local, remote):
    """Whether `remote` holds exactly the files of `local`, byte for byte."""
    names = sorted(p.relative_to(local).as_posix() for p in local.rglob("*") if p.is_file())
    got = sorted(p.relative_to(remote).as_posix() for p in remote.rglob("*") if p.is_file())
    if names != got:
        return False
    return all(filecmp.cmp(local / n, remote / n, shallow=False) for n in names)


def code_lines(log):
    """The log lines that show the transfer code as a number of its own. GLib's warnings,
    which begin with the program's process id, are left out: the id may be those digits."""
    token = re.compile(rf"(?<![0-9]){CODE}(?![0-9])")
    return [line for line in log.splitlines() if token.search(line) and not line.startswith("(")]


def interrupt(signum, frame):
    # A stopped run unwinds like an interrupted one, so that its exit handlers leave and
    # remove the namespaces, and everything still running in them goes too.
    raise KeyboardInterrupt(f"signal {signum}")


class DeviceFlows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        signal.signal(signal.SIGTERM, interrupt)
        reason = netns.require_root()
        if reason:
            raise unittest.SkipTest(reason)
        for tool in ("Xvfb", "WebKitWebDriver", "xdotool", "xwd", "tc"):
            if not shutil.which(tool):
                raise unittest.SkipTest(f"needs {tool}")
        if not PROGRAM.exists():
            raise unittest.SkipTest(f"{PROGRAM} is not built")
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        cls.work = Path(tempfile.mkdtemp(prefix="kestrum-e2e-data-"))
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        enter_host_side(cls, netns.NetnsPair(os.environ.get("KESTRUM_NETNS_TAG")))

    def start_device(self, **config):
        missing = missing_services("udp_service", "mdns_service", "http_service", "ftp_service")
        if missing:
            self.skipTest(f"the substitute device lacks {', '.join(missing)}")
        device = self.ns.start_device(device_config(**config),
                                      services="udp_service,mdns_service,http_service,ftp_service")
        self.addCleanup(device.stop)
        return device

    def program(self):
        page = Page(str(PROGRAM), display=self.display, timeout=40)
        page.log_copy = str(ARTIFACTS / f"{self._testMethodName}.log")
        page.__enter__()
        self.addCleanup(page.__exit__, None, None, None)
        # Nothing the program sends can leave the test namespace.
        self.assertTrue(same_namespace(page.program_pid(), self.ns.host))
        return page, Desktop(page)

    def connect(self, page, code=CODE):
        page.wait_text(WELCOME)
        page.press("Next")
        page.wait_text(FOUND, timeout=40)
        self.type_code(page, code)
        page.press("Connect")

    def type_code(self, page, code):
        boxes = page.find_all("input.digit")
        self.assertEqual(len(boxes), 4)
        page.click(boxes[0])
        page.keys(code)
        self.assertEqual("".join(page.values("input.digit")), code)

    def hold_clipboard(self, page, text):
        """Puts `text` on the display's clipboard, held by xclip until the test ends."""
        holder = subprocess.Popen(["xclip", "-selection", "clipboard", "-quiet"], stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=page.env())
        self.addCleanup(holder.wait, 10)
        self.addCleanup(holder.terminate)
        holder.stdin.write(text.encode())
        holder.stdin.close()

        def offered():
            out = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, env=page.env(),
                                 timeout=10)
            return out.returncode == 0 and out.stdout.decode() == text
        wait_until(offered, 10, what="the clipboard")

    def check_transfer_buttons(self, page):
        """Both Transfer buttons hold their label on one line, and the zipped-file icon stands out
        from its white button in what the window shows."""
        script = """return [...document.querySelectorAll('button.pick')].map(b => {
                const image = b.querySelector('img'), r = image.getBoundingClientRect();
                return {height: b.getBoundingClientRect().height, loaded: image.complete,
                        icon: [r.left, r.top, r.width, r.height].map(Math.round)};
            })"""
        wait_until(lambda: all(b["loaded"] for b in page.execute(script)), 10, what="the button pictures")
        buttons = page.execute(script)
        self.assertEqual(len(buttons), 2)
        self.assertEqual(buttons[0]["height"], buttons[1]["height"])
        # One line of 22 px type at 109.7 %, with 8 px padding above and below.
        self.assertLess(buttons[0]["height"], 45)

        width, _, rgb = page.window_pixels()
        left, top, w, h = buttons[1]["icon"]
        dark = sum(1 for y in range(top, top + h) for x in range(left, left + w)
                   if max(rgb[(y * width + x) * 3:(y * width + x) * 3 + 3]) < 96)
        self.assertGreater(dark, 40, "the zipped-file icon does not show on its button")

    def storage_shown(self, page):
        return page.execute("const bar = document.querySelector('[role=progressbar][aria-label=\"Storage used\"]');"
                            "return bar && [Number(bar.getAttribute('aria-valuenow')),"
                            " document.querySelector('.storage .figures').innerText]")

    # ---- welcome, code entry and the Manage tab ------------------------------------------

    def test_connect_manage_remove_and_finish(self):
        device = self.start_device(catalog=[
            {"id": "r1", "artist": "Amber Coast", "release": "Low Tide"},
            {"id": "r2", "artist": "Birch Hollow", "release": "Cinder Road"},
            {"id": "r3", "artist": "aster", "release": "Amber Lights"},
        ], storage={"totalBytes": 32_000_000_000, "usedBytes": 8_000_000_000})
        page, desktop = self.program()

        # A wrong code: the message shows and the code stays for correcting.
        self.connect(page, "1111")
        page.wait_text(WRONG_CODE)
        self.assertEqual("".join(page.values("input.digit")), "1111")
        udp = [d for _, d in device.seen("udp")]
        self.assertIn("probe", [d["kind"] for d in udp])
        self.assertIn("code", [d["kind"] for d in udp])
        # Every datagram came from the test side of the veth pair.
        self.assertEqual({d["from"][0] for d in udp}, {netns.HOST_IP})

        # The code the device shows opens the connected view with its storage figures. Enter on
        # the focused "Connect" is that button's press alone: the code is proved once.
        self.type_code(page, CODE)
        proofs = len(requests_to("/api/releases"))
        page.execute("document.querySelector('button.primary').focus()")
        page.keys("\uE007")
        page.wait_text("24 GB free of 32 GB")
        self.assertEqual(len(requests_to("/api/releases")) - proofs, 1)
        # Focus moves on to the first tab instead of falling back to the page body.
        self.assertEqual(page.execute("return document.activeElement.getAttribute('role')"), "tab")
        self.assertAlmostEqual(self.storage_shown(page)[0], 25.0)
        self.assertEqual(page.texts("[role=tab]"), ["Transfer", "Manage"])
        page.screenshot(str(ARTIFACTS / "connected.png"))
        self.check_transfer_buttons(page)

        # Manage: the device's list, filtered by a trimmed, case-insensitive search.
        page.click(page.button("Manage"))
        page.wait_text("Cinder Road")
        # The tab starts 40 px into the content box, which lies 20 px below the tab row.
        self.assertEqual(page.execute("return document.querySelector('.releases-view h2').getBoundingClientRect().top"
                                      " - document.querySelector('.connected-view .row').getBoundingClientRect()"
                                      ".bottom"), 60)
        rows = lambda: page.execute(  # noqa: E731
            "return [...document.querySelectorAll('.releases-view tbody tr:not(.spacer)')]"
            ".map(r => [...r.querySelectorAll('td')].slice(1, 3).map(td => td.textContent))")
        self.assertEqual(rows(), [["Amber Coast", "Low Tide"], ["Birch Hollow", "Cinder Road"],
                                  ["aster", "Amber Lights"]])
        search = page.find("input[aria-label='Search releases']")
        page.type_into(search, "  AMBER ")
        wait_until(lambda: len(rows()) == 2, 10, what="the search to filter")
        self.assertEqual(rows(), [["Amber Coast", "Low Tide"], ["aster", "Amber Lights"]])
        page.screenshot(str(ARTIFACTS / "manage-search.png"))

        # The native question: "Cancel" keeps the release, "Remove" takes it off the device.
        remove = "//tr[td[normalize-space(.)='Amber Coast']]//button[normalize-space(.)='Remove']"
        button = lambda: page.command("POST", "/element", {"using": "xpath", "value": remove})  # noqa: E731
        page.click(next(iter(button().values())))
        answer_question(desktop, "Remove release", ok=False)
        time.sleep(0.5)
        self.assertEqual(requests_to("/api/releases/remove"), [])
        self.assertIn(("Amber Coast", "Low Tide"), catalog())

        page.click(next(iter(button().values())))
        question = desktop.window("Remove release")
        desktop.focus(question)
        time.sleep(0.8)
        screen_shot(page, str(ARTIFACTS / "manage-remove-question.png"), question)
        answer_question(desktop, "Remove release", ok=True)
        wait_until(lambda: rows() == [["aster", "Amber Lights"]], 10, what="the row to go")
        self.assertEqual(catalog(), [("Birch Hollow", "Cinder Road"), ("aster", "Amber Lights")])
        [removal] = requests_to("/api/releases/remove")
        self.assertEqual(json.loads(removal["body"]), {"id": "r1"})
        self.assertEqual(header(removal, "X-Marrowdene-Code"), CODE)

        # "Finished" tells the device and returns to the welcome texts.
        page.press("Finished")
        page.wait_text(WELCOME)
        page.wait_text("Make sure you are on the same Wi-Fi network")
        [disconnect] = wait_until(lambda: requests_to("/api/disconnect"), 10, what="/api/disconnect")
        self.assertEqual(header(disconnect, "X-Marrowdene-Code"), CODE)
        self.assertTrue(page.find_all("button.primary"))
        self.assertNotIn("Finished", page.body_text())
        page.screenshot(str(ARTIFACTS / "finished-welcome.png"))
        # The code went to the device in a header and nowhere else: the log never shows it.
        self.assertEqual(code_lines(page.program_log()), [])

    def test_manage_with_a_long_name_keeps_every_remove_button_in_reach(self):
        catalog_ = [{"id": f"r{i}", "artist": f"Artist {i:02}", "release": f"Release {i:02}"} for i in range(40)]
        catalog_[1] = {"id": "marks", "artist": "Z" + "\u0301\u0316" * 200, "release": "Noon"}
        catalog_[5] = {"id": "long", "artist": "L" * 4096, "release": "Tide"}
        catalog_[6] = {"id": "rlo", "artist": "Mallory\u202e", "release": "RTL-override txt.exe"}
        self.start_device(catalog=catalog_)
        page, desktop = self.program()
        self.connect(page)
        page.wait_text("GB free of")
        self.assertEqual(page.execute("return document.querySelector('img.background').alt"), "Marrowdene connected")
        page.click(page.button("Manage"))
        page.wait_text("Release 00")

        layout = """const box = document.querySelector('.table-box'), edge = box.getBoundingClientRect();
            const buttons = [...box.querySelectorAll('button.remove')].map(b => b.getBoundingClientRect());
            return {sideways: box.scrollWidth - box.clientWidth,
                    table: document.querySelector('.releases-view table').offsetWidth, box: box.clientWidth,
                    outside: buttons.filter(r => r.left < edge.left || r.right > edge.left + box.clientWidth).length,
                    drawn: buttons.length,
                    isolated: [...box.querySelectorAll('tbody .name')].every(
                        n => getComputedStyle(n).unicodeBidi === 'isolate')}"""
        top = page.execute(layout)
        self.assertEqual(top["sideways"], 0, top)
        self.assertLessEqual(top["table"], top["box"], top)
        self.assertGreater(top["drawn"], 6)
        self.assertEqual(top["outside"], 0, top)
        self.assertTrue(top["isolated"])
        self.assertEqual(page.execute("return document.querySelector('tbody tr.release:nth-of-type(7) .name').title"),
                         "L" * 4096)
        page.screenshot(str(ARTIFACTS / "manage-long-name.png"))

        # 400 combining marks stay in their row: around it, the box looks as it does with the
        # plain letter in their place.
        marks_row = """const rows = document.querySelectorAll('tbody tr.release');
            if (arguments[0] !== null) rows[1].querySelector('.name').textContent = arguments[0];
            const row = rows[1].getBoundingClientRect(), box = document.querySelector('.table-box');
            const edge = box.getBoundingClientRect();
            return [row.top, row.bottom, edge.left, edge.top, edge.left + box.clientWidth, edge.bottom]
                .map(Math.round)"""

        def box_outside_row(text):
            rect = page.execute(marks_row, text)
            page.execute_async("const done = arguments[arguments.length - 1];"
                               " requestAnimationFrame(() => requestAnimationFrame(done))")
            width, _, rgb = page.window_pixels()
            row_top, row_bottom, left, top, right, bottom = rect
            return rect, [rgb[(y * width + left) * 3:(y * width + right) * 3] for y in range(top, bottom)
                          if not row_top <= y < row_bottom]

        marked_rect, marked = box_outside_row(None)
        plain_rect, plain = box_outside_row("Z")
        self.assertEqual(marked_rect, plain_rect)
        self.assertEqual(sum(a != b for a, b in zip(marked, plain)), 0, "lines outside the row changed")

        # The question about the long name fits the screen; "Cancel" keeps the release.
        page.click(page.find("tbody tr.release:nth-of-type(7) button.remove"))
        question = desktop.window("Remove release")
        desktop.focus(question)
        time.sleep(0.8)
        screen_shot(page, str(ARTIFACTS / "manage-long-name-question.png"), question)
        answer_question(desktop, "Remove release", ok=False)
        time.sleep(0.5)
        self.assertEqual(requests_to("/api/releases/remove"), [])

        # The rows drawn at the end of the list keep their buttons in reach as well.
        page.execute("const box = document.querySelector('.table-box'); box.scrollTop = box.scrollHeight")
        page.wait_text("Release 39")
        end = page.execute(layout)
        self.assertEqual(end["sideways"], 0, end)
        self.assertEqual(end["outside"], 0, end)

    def test_pasted_code_then_a_failed_listing_shows_its_text_during_the_disconnect(self):
        self.start_device(code="1234")
        page, _ = self.program()
        page.wait_text(WELCOME)
        page.press("Next")
        page.wait_text(FOUND, timeout=40)

        # Ctrl+V in the first box pastes the clipboard's digits into all four.
        self.hold_clipboard(page, "12-34")
        page.click(page.find_all("input.digit")[0])
        chord = [{"type": "keyDown", "value": "\uE009"}, {"type": "keyDown", "value": "v"},
                 {"type": "keyUp", "value": "v"}, {"type": "keyUp", "value": "\uE009"}]
        page.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": chord}]})
        page.command("DELETE", "/actions")
        wait_until(lambda: "".join(page.values("input.digit")) == "1234", 10, what="the pasted code")
        page.press("Connect")
        page.wait_text("GB free of")

        # The catalog fails, and the disconnect that follows is held at the device: the
        # reason stays on screen all the while, then the welcome screen comes back.
        reason = "Catalog API error 500 Internal Server Error: catalog is rebuilding"
        device_post("/_test/faults", {"replies": {"/api/releases": {"status": 500, "body": "catalog is rebuilding"}},
                                      "hold": ["/api/disconnect"]})
        page.click(page.button("Manage"))
        wait_until(lambda: [r for r in requests_to("/api/disconnect") if r.get("held")], 20,
                   what="the disconnect to reach the device")
        self.assertEqual(page.texts(".releases-view .error"), [reason])
        self.assertNotIn("Loading", page.body_text())
        self.assertNotIn(WELCOME, page.body_text())
        page.screenshot(str(ARTIFACTS / "manage-listing-failed.png"))
        device_post("/_test/faults", {"hold": None})
        page.wait_text(WELCOME)
        self.assertNotIn(reason, page.body_text())

    # ---- the Transfer tab ---------------------------------------------------------------

    def throttle(self, rate):
        """Slows the test side's sending to `rate`, so that a batch lasts a few seconds."""
        subprocess.run(self.ns.host_cmd(["tc", "qdisc", "replace", "dev", "kh0", "root", "tbf", "rate", rate,
                                         "burst", "32kb", "latency", "2s"]), check=True, capture_output=True)
        self.addCleanup(subprocess.run, self.ns.host_cmd(["tc", "qdisc", "del", "dev", "kh0", "root"]),
                        capture_output=True)

    def transfer_state(self, page):
        return page.execute("""
            const bar = document.querySelector('[role=progressbar][aria-label="Storage used"]');
            return {
                status: document.querySelector('.transfer-panel .status').innerText.trim(),
                message: [...document.querySelectorAll('.transfer-panel .message')].map(e => e.innerText.trim()).join(''),
                calculating: document.querySelector('.overlay .card') !== null,
                storage: bar ? Number(bar.getAttribute('aria-valuenow')) : null,
                entries: [...document.querySelectorAll('ul[aria-label=Transfers] li.entry')].map(li => [
                    li.querySelector('.label').innerText,
                    li.querySelector('.amount').innerText,
                    li.querySelector('.reason') ? li.querySelector('.reason').innerText : null]),
            };""")

    def watch_batch(self, page, done, shot=None, timeout=90):
        """Samples the panel until `done(state)`; saves `shot` once an upload is under way."""
        samples = []
        deadline = time.monotonic() + timeout
        while True:
            state = self.transfer_state(page)
            state["time"] = time.monotonic()
            samples.append(state)
            if done(state):
                return samples
            moving = [e for e in state["entries"] if e[1].endswith("%") and e[1] not in ("0%", "100%")]
            if shot and moving:
                page.screenshot(str(shot))
                shot = None
            if time.monotonic() > deadline:
                self.fail(f"the batch did not finish: {samples[-1]}")
            time.sleep(0.2)

    def test_transfer_folder_and_archive(self):
        music = self.work / "music"
        artist = music / "Aurelia Quay"
        make_release(artist / "Salt Lines", "Aurelia Quay", "Salt Lines")
        make_release(artist / "Night Ferry", "Aurelia Quay", "Night Ferry")
        packed = self.work / "packed"
        make_release(packed / "Mira Vale" / "Glass Orchard", "Mira Vale", "Glass Orchard")
        make_release(packed / "Mira Vale" / "Lantern Field", "Mira Vale", "Lantern Field", tracks=3)
        # The archive holds the two release folders at its root.
        archive = music / "Mira Vale.zip"
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            for path in sorted((packed / "Mira Vale").rglob("*")):
                z.write(path, path.relative_to(packed / "Mira Vale").as_posix())

        # A small device, so that the storage bar moves visibly while the batch runs.
        device = self.start_device(catalog=[{"id": "s1", "artist": "Aurelia Quay", "release": "Salt Lines"}],
                                   storage={"totalBytes": 12_000_000})
        storage = Path(json.loads(device.config_path.read_text())["storage_dir"])
        page, desktop = self.program()
        self.connect(page)
        page.wait_text("GB free of")
        self.throttle("2mbit")

        # An artist folder of two releases, one of them already on the device.
        page.press("Transfer music folders")
        answer_chooser(desktop, "Select folders", f"{artist}/")
        folder_batch = self.watch_batch(
            page, lambda s: s["status"] == "Done" and len(s["entries"]) == 2,
            shot=ARTIFACTS / "transfer-mid-folder.png")
        self.assertEqual(sorted(folder_batch[-1]["entries"]), [
            ["Aurelia Quay/Night Ferry", "100%", None],
            ["Aurelia Quay/Salt Lines", "Skipped", "Already on device: Aurelia Quay \u2013 Salt Lines"],
        ])

        # A ZIP archive of two releases, added in front of the folder's lines.
        page.press("Transfer zipped folders")
        answer_chooser(desktop, "Select a file", str(archive))
        zip_batch = self.watch_batch(
            page, lambda s: s["status"] == "Done" and len(s["entries"]) == 4,
            shot=ARTIFACTS / "transfer-mid-archive.png")
        final = zip_batch[-1]
        self.assertEqual(final["message"], "")
        self.assertEqual(sorted(final["entries"][:2]), [["Mira Vale/Glass Orchard", "100%", None],
                                                       ["Mira Vale/Lantern Field", "100%", None]])
        self.assertEqual(final["entries"][2:], folder_batch[-1]["entries"])
        page.screenshot(str(ARTIFACTS / "transfer-done.png"))
        # The list scrolls, and Tab from the last Transfer button reaches it: this web view does
        # not focus a scroll box by itself.
        self.assertTrue(page.execute("const l = document.querySelector('ul[aria-label=Transfers]');"
                                     " return l.scrollHeight > l.clientHeight"))
        page.execute("document.querySelectorAll('button.pick')[1].focus()")
        page.keys("\uE004")
        self.assertEqual(page.execute("return document.activeElement.getAttribute('aria-label')"), "Transfers")

        # What arrived is what was chosen, byte for byte; the skipped release was not sent.
        self.assertTrue(same_tree(artist / "Night Ferry", storage / "Aurelia Quay" / "Night Ferry"))
        self.assertTrue(same_tree(packed / "Mira Vale" / "Glass Orchard", storage / "Mira Vale" / "Glass Orchard"))
        self.assertTrue(same_tree(packed / "Mira Vale" / "Lantern Field", storage / "Mira Vale" / "Lantern Field"))
        self.assertFalse((storage / "Aurelia Quay" / "Salt Lines").exists())
        stored = [d["stored"] for _, d in device.seen("ftp") if "stored" in d]
        self.assertFalse([s for s in stored if "Salt Lines" in s])
        self.assertEqual(sorted(catalog()), [("Aurelia Quay", "Night Ferry"), ("Aurelia Quay", "Salt Lines"),
                                             ("Mira Vale", "Glass Orchard"), ("Mira Vale", "Lantern Field")])

        # The storage bar was read again while the archive was still being sent.
        before = zip_batch[0]["storage"]
        during = [s["storage"] for s in zip_batch if s["status"] == "Transferring..."]
        self.assertTrue(during, "no sample caught the batch under way")
        self.assertGreater(max(during), before)
        # The lines moved through the figures between 0 % and 100 % as the events came in.
        moving = [e for s in folder_batch + zip_batch for e in s["entries"] if e[1] not in ("0%", "100%", "Skipped")]
        self.assertTrue(moving, "no progress between 0 % and 100 % was seen")
        # The FTP password is the code; no log line of the uploads may show it.
        self.assertIn("Upload starting", page.program_log())
        self.assertEqual(code_lines(page.program_log()), [])

    def test_skip_test_against_a_listing_of_a_large_library(self):
        # Some 25,000 releases answer well over a megabyte of listing, which the page reads in a
        # task of its own; the one release of the pick among them is still found and skipped.
        music = self.work / "large"
        artist = music / "Aurelia Quay"
        make_release(artist / "Salt Lines", "Aurelia Quay", "Salt Lines", padding=1000, cover=1000)
        make_release(artist / "Night Ferry", "Aurelia Quay", "Night Ferry", padding=1000, cover=1000)
        listing = [{"id": f"b{n}", "artist": f"Bulk Artist {n // 12:04d}", "release": f"Bulk Release {n:05d}"}
                   for n in range(25_000)]
        listing.insert(12_345, {"id": "s1", "artist": "aurelia quay ", "release": "SALT LINES"})
        self.assertGreater(len(json.dumps(listing)), 1 << 20)
        self.start_device(catalog=listing)
        page, desktop = self.program()
        self.connect(page)
        page.wait_text("GB free of")
        page.press("Transfer music folders")
        answer_chooser(desktop, "Select folders", f"{artist}/")
        batch = self.watch_batch(page, lambda s: s["status"] == "Done" and len(s["entries"]) == 2)
        self.assertEqual(sorted(batch[-1]["entries"]), [
            ["Aurelia Quay/Night Ferry", "100%", None],
            ["Aurelia Quay/Salt Lines", "Skipped", "Already on device: Aurelia Quay \u2013 Salt Lines"],
        ])

    def test_batch_larger_than_free_space_sends_nothing(self):
        big = self.work / "big" / "Vast Tape"
        big.mkdir(parents=True)
        # A sparse file: its size counts, its blocks are never written.
        with open(big / "01 Side A.flac", "wb") as f:
            f.truncate(1_500_000_000)
        device = self.start_device(storage={"totalBytes": 32_000_000_000, "availableBytes": 1_000_000_000})
        storage = Path(json.loads(device.config_path.read_text())["storage_dir"])
        page, desktop = self.program()
        self.connect(page)
        page.wait_text("1.0 GB free of 32 GB")

        page.press("Transfer music folders")
        answer_chooser(desktop, "Select folders", f"{big}/")
        page.wait_text("Not enough space on device. Need 1.5 GB, 1.0 GB available.")
        time.sleep(1)
        state = self.transfer_state(page)
        self.assertEqual(state["entries"], [])
        self.assertFalse(state["calculating"])
        page.screenshot(str(ARTIFACTS / "transfer-not-enough-space.png"))
        self.assertEqual(device.seen("ftp"), [])
        self.assertEqual([p for p in storage.rglob("*") if p.is_file()], [])


if __name__ == "__main__":
    unittest.main()
