"""Drives the real program under Xvfb through WebKitWebDriver.

Usage from a test:

    with Harness(program) as h:
        h.execute("return document.title")

Harness starts a private X server, WebKitWebDriver on a loopback port and a W3C WebDriver
session whose browser is the program (run with KESTRUM_AUTOMATION=1). The program is
started through a small wrapper that records its exit code, so tests can check how it
ended. Everything is stopped by process id when the block ends. Only Python's standard
library is used; every request has a timeout, since a session request to a program that
does not allow automation would otherwise never answer.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import struct
import urllib.error
import urllib.request
import zlib


class WebDriverError(Exception):
    def __init__(self, status, value):
        super().__init__(f"WebDriver {status}: {value}")
        self.status = status
        self.value = value


def listening_port(pid):
    """The TCP port the process listens on, read from /proc; None until it listens. A server
    told to take port 0 picks a free one itself, so no port is guessed and lost to a race."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[len("socket:["):-1])
        with open(f"/proc/{pid}/net/tcp") as table:
            next(table)
            for line in table:
                fields = line.split()
                # State 0A is LISTEN; the tenth field is the socket's inode.
                if fields[3] == "0A" and fields[9] in inodes:
                    return int(fields[1].rsplit(":", 1)[1], 16)
    except OSError:
        return None
    return None


def wait_until(predicate, timeout, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = predicate()
        if result:
            return result
        time.sleep(interval)
    raise TimeoutError(f"timed out waiting for {what}")


class Display:
    """A private Xvfb server; its number is chosen by the server itself."""

    def __init__(self, width=1600, height=1000):
        self.size = (width, height)
        self.process = None
        self.name = None

    def start(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{self.size[0]}x{self.size[1]}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as r:
            number = r.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.name = f":{number}"
        return self

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Harness:
    def __init__(self, program, args=(), env=None, display=None, timeout=30, files=None):
        """`files` maps paths relative to the run's private folder (which holds the XDG
        folders "cache", "config" and "data") to contents written before the start."""
        self.program = os.path.abspath(program)
        self.files = dict(files or {})
        self.args = list(args)
        self.extra_env = dict(env or {})
        self.timeout = timeout
        self.own_display = display is None
        self.display = display
        self.tmp = None
        self.driver = None
        self.port = None
        self.session = None
        self.exit_file = None
        self.log = None

    # ---- life cycle -------------------------------------------------------------------

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            # The driver's log (which holds the program's output) says why the start failed.
            if self.log:
                self.log.flush()
                with open(self.log.name) as f:
                    sys.stderr.write(f.read()[-4000:])
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def env(self):
        env = dict(os.environ)
        env.update({
            "DISPLAY": self.display.name,
            "KESTRUM_AUTOMATION": "1",
            "XDG_CACHE_HOME": os.path.join(self.tmp, "cache"),
            "XDG_CONFIG_HOME": os.path.join(self.tmp, "config"),
            "XDG_DATA_HOME": os.path.join(self.tmp, "data"),
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "GTK_A11Y": "none",
            "NO_AT_BRIDGE": "1",
        })
        env.update(self.extra_env)
        return env

    def start(self):
        self.tmp = tempfile.mkdtemp(prefix="kestrum-e2e-")
        for relative, content in self.files.items():
            path = os.path.join(self.tmp, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(content.replace("@TMP@", self.tmp))
        if self.own_display:
            self.display = Display().start()
        self.exit_file = os.path.join(self.tmp, "exit-code")
        wrapper = os.path.join(self.tmp, "kestrum-wrapper")
        with open(wrapper, "w") as f:
            # The program's pid and exit code are written where the harness can read them.
            f.write("#!/bin/sh\n"
                    f"\"{self.program}\" \"$@\" &\n"
                    "child=$!\n"
                    f"echo $child > \"{self.tmp}/pid\"\n"
                    "wait $child\n"
                    f"echo $? > \"{self.exit_file}.part\" && mv \"{self.exit_file}.part\" \"{self.exit_file}\"\n")
        os.chmod(wrapper, 0o755)
        self.log = open(os.path.join(self.tmp, "driver.log"), "w")
        self.driver = subprocess.Popen(["WebKitWebDriver", "--port=0", "--host=127.0.0.1"],
                                       env=self.env(), stdout=self.log, stderr=subprocess.STDOUT)
        self.port = wait_until(lambda: listening_port(self.driver.pid), 15, what="WebKitWebDriver to listen")
        wait_until(self._driver_ready, 15, what="WebKitWebDriver")
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": wrapper, "args": self.args}}}}
        value = self.request("POST", "/session", caps, timeout=self.timeout)
        self.session = value["sessionId"]
        self.wait_for_load()

    def stop(self):
        if self.session:
            try:
                self.request("DELETE", f"/session/{self.session}", timeout=10)
            except Exception:
                pass
            self.session = None
        pid = self.program_pid()
        if pid and not self.exited():
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        if self.driver and self.driver.poll() is None:
            self.driver.terminate()
            try:
                self.driver.wait(5)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()
        if self.log:
            self.log.close()
            self.log = None
        if self.own_display and self.display:
            self.display.stop()
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.tmp = None

    def _driver_ready(self):
        try:
            return self.request("GET", "/status", timeout=2).get("ready", True) is not False
        except Exception:
            return False

    # ---- the program --------------------------------------------------------------------

    def program_pid(self):
        try:
            with open(os.path.join(self.tmp, "pid")) as f:
                return int(f.read().strip())
        except (OSError, ValueError, TypeError):
            return None

    def exited(self):
        return self.exit_file and os.path.exists(self.exit_file)

    def wait_for_exit(self, timeout=20):
        wait_until(self.exited, timeout, what="the program to exit")
        with open(self.exit_file) as f:
            return int(f.read().strip())

    def window_id(self):
        """The X window of the program's top-level window, found by its title."""
        def find():
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Marrowdene Kestrum$"],
                                 env=self.env(), capture_output=True, text=True)
            ids = out.stdout.split()
            return ids[0] if ids else None
        return wait_until(find, 10, what="the program's window")

    def xprop(self, window, prop):
        return subprocess.run(["xprop", "-id", window, prop], env=self.env(), capture_output=True,
                              text=True, check=True).stdout

    # ---- WebDriver ----------------------------------------------------------------------

    def request(self, method, path, body=None, timeout=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout or self.timeout) as resp:
                payload = json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"{}")
            raise WebDriverError(e.code, payload.get("value")) from None
        return payload.get("value")

    def command(self, method, path, body=None, timeout=None):
        return self.request(method, f"/session/{self.session}{path}", body, timeout)

    def find_element(self, css):
        value = self.command("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(value.values()))

    def click(self, css):
        """A real click through the automation input path, so it counts as a user gesture."""
        return self.command("POST", f"/element/{self.find_element(css)}/click", {})

    def execute(self, script, *args):
        return self.command("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        """Runs `script` with a `done` callback as its last argument; answers what it passes."""
        return self.command("POST", "/execute/async", {"script": script, "args": list(args)})

    def settle(self, expression, *args):
        """Awaits a promise-valued expression and answers {ok, value} or {ok: false, error}."""
        script = ("const done = arguments[arguments.length - 1];"
                  f"Promise.resolve().then(() => ({expression}))"
                  ".then(v => done({ok: true, value: v}), e => done({ok: false, error: e,"
                  " type: typeof e, isError: e instanceof Error}));")
        return self.execute_async(script, *args)

    def url(self):
        return self.command("GET", "/url")

    def navigate(self, url):
        return self.command("POST", "/url", {"url": url})

    def title(self):
        return self.command("GET", "/title")

    def window_pixels(self):
        """The program's window as (width, height, rgb), read from the X server (WebKitWebDriver's
        own screenshot command waits for a presentation update that never comes under Xvfb)."""
        window = self.window_id()
        xwd = subprocess.run(["xwd", "-silent", "-id", window], env=self.env(), capture_output=True,
                             check=True, timeout=20).stdout
        return xwd_to_rgb(xwd)

    def screenshot(self, path):
        """Saves the program's window as PNG."""
        write_png(path, *self.window_pixels())
        return path

    def window_rect(self):
        return self.command("GET", "/window/rect")

    def set_window_rect(self, **rect):
        return self.command("POST", "/window/rect", rect)

    def close_window(self):
        try:
            self.command("DELETE", "/window", timeout=10)
        except (WebDriverError, urllib.error.URLError, TimeoutError, ConnectionError):
            pass

    def wait_for_load(self, timeout=20):
        wait_until(lambda: self.execute("return document.readyState") == "complete", timeout,
                   what="the page to load")


def xwd_to_rgb(data):
    """Decodes a ZPixmap XWD dump of a 24/32-bit TrueColor window or screen into
    (width, height, rgb). The X server stores a depth-24 drawable in three or four bytes a
    pixel, depending on its pixmap formats."""
    fields = struct.unpack(">25I", data[:100])
    header_size, _, _, _, width, height, _, byte_order = fields[:8]
    bits_per_pixel, bytes_per_line = fields[11], fields[12]
    red_mask, green_mask, blue_mask = fields[14], fields[15], fields[16]
    ncolors = fields[19]
    step = bits_per_pixel // 8
    if bits_per_pixel % 8 or step not in (3, 4):
        raise ValueError(f"unsupported XWD pixel size {bits_per_pixel}")
    pixels = data[header_size + 12 * ncolors:]
    order = "<" if byte_order == 0 else ">"
    shifts = [(m, (m & -m).bit_length() - 1) for m in (red_mask, green_mask, blue_mask)]
    rgb = bytearray(width * height * 3)
    for y in range(height):
        row = pixels[y * bytes_per_line:y * bytes_per_line + width * step]
        if step == 3:
            # Widened to four bytes a pixel, the padding byte on the most significant side.
            wide = bytearray(width * 4)
            first = 0 if byte_order == 0 else 1
            for i in range(3):
                wide[first + i::4] = row[i::3]
            row = wide
        values = struct.unpack(f"{order}{width}I", row)
        out = rgb[y * width * 3:(y + 1) * width * 3]
        for c, (mask, shift) in enumerate(shifts):
            out[c::3] = bytes((v & mask) >> shift for v in values)
        rgb[y * width * 3:(y + 1) * width * 3] = out
    return width, height, bytes(rgb)


def write_png(path, width, height, rgb):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    stride = width * 3
    raw = b"".join(b"\x00" + rgb[y * stride:(y + 1) * stride] for y in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        f.write(chunk(b"IEND", b""))
