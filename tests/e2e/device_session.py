"""Pieces for driving the real program against the substitute device inside namespaces.

- `inside(namespace)`: moves this process into the test-side network namespace for the
  block, so that Xvfb, WebKitWebDriver and the program it starts (all children of this
  process) live there, and so does the loopback on which this process talks to the driver.
  The device keeps running in the device-side namespace through `ip netns exec`.
- `Page`: the harness with the few element commands of W3C WebDriver that the flows need.
- `Desktop`: the native dialogs of the program, answered with xdotool on the same display.

Only Python's standard library is used.
"""

import atexit
import contextlib
import ctypes
import os
import shutil
import subprocess
import time

from harness import Display, Harness, wait_until

CLONE_NEWNET = 0x40000000
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


class inside:
    """Runs the block (and every process it starts) in the named network namespace.

    A network namespace belongs to a thread; the harness starts its processes from this
    thread, so they inherit it. The original namespace is always restored, also at exit,
    since removing the namespaces afterwards kills every process still inside them.
    """

    def __init__(self, namespace):
        self.namespace = namespace
        self.home = None

    def __enter__(self):
        self.home = os.open("/proc/self/ns/net", os.O_RDONLY)
        target = os.open(f"/run/netns/{self.namespace}", os.O_RDONLY)
        try:
            _setns(target)
        except OSError:
            self.leave()
            raise
        finally:
            os.close(target)
        # Registered after the namespaces' own removal, so it runs before it.
        atexit.register(self.leave)
        return self

    def __exit__(self, *exc):
        self.leave()

    def leave(self):
        if self.home is not None:
            home, self.home = self.home, None
            try:
                _setns(home)
            finally:
                os.close(home)


def enter_host_side(test_class, ns):
    """Sets up `ns` (a NetnsPair), moves this process into its test side and starts a display
    there, as `test_class.ns` and `test_class.display`. The class's cleanups run last in,
    first out: this process leaves the namespace before the namespace (and everything still
    in it) is removed."""
    test_class.ns = ns
    ns.__enter__()
    test_class.addClassCleanup(ns.remove)
    test_class.inside = inside(ns.host)
    test_class.inside.__enter__()
    test_class.addClassCleanup(test_class.inside.__exit__, None, None, None)
    test_class.display = Display().start()
    test_class.addClassCleanup(test_class.display.stop)


def same_namespace(pid, namespace):
    """Whether process `pid` runs in the named network namespace."""
    return os.stat(f"/proc/{pid}/ns/net").st_ino == os.stat(f"/run/netns/{namespace}").st_ino


class Page(Harness):
    """The program's page, reached through W3C WebDriver element commands.

    `log_copy` names a file that receives the driver's log (which holds the program's
    standard error) when the page is closed.
    """

    log_copy = None

    def stop(self):
        if self.log_copy and self.tmp:
            with contextlib.suppress(OSError):
                self.log.flush()
                shutil.copyfile(os.path.join(self.tmp, "driver.log"), self.log_copy)
        super().stop()
        with contextlib.suppress(AttributeError, OSError):
            self.log.close()

    def program_log(self):
        """What the program and the driver wrote so far (the program's standard error)."""
        with open(os.path.join(self.tmp, "driver.log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def find(self, css):
        return self.command("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]

    def find_all(self, css):
        return [e[ELEMENT] for e in self.command("POST", "/elements", {"using": "css selector", "value": css})]

    def button(self, label, timeout=10):
        """The enabled button whose text is `label`, waited for."""
        xpath = f"//button[normalize-space(.)='{label}' and not(@disabled)]"

        def found():
            items = self.command("POST", "/elements", {"using": "xpath", "value": xpath})
            return items[0][ELEMENT] if items else None

        return wait_until(found, timeout, what=f"the button {label!r}")

    def click(self, element):
        self.command("POST", f"/element/{element}/click", {})

    def press(self, label, timeout=10):
        self.click(self.button(label, timeout))

    def type_into(self, element, text):
        self.command("POST", f"/element/{element}/value", {"text": text})

    def keys(self, text):
        """Types `text` key by key into whatever has the focus, as a user would."""
        actions = []
        for ch in text:
            actions += [{"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch}]
        self.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        self.command("DELETE", "/actions")

    def body_text(self):
        return self.execute("return document.body.innerText")

    def wait_text(self, text, timeout=20):
        wait_until(lambda: text in self.body_text(), timeout, what=f"the text {text!r}")

    def values(self, css):
        return self.execute("return [...document.querySelectorAll(arguments[0])].map(e => e.value)", css)

    def texts(self, css):
        return self.execute("return [...document.querySelectorAll(arguments[0])].map(e => e.innerText)", css)


class Desktop:
    """The program's native dialogs on the X display, driven with xdotool."""

    def __init__(self, page):
        self.page = page

    def xdotool(self, *args, check=True):
        return subprocess.run(["xdotool", *args], env=self.page.env(), capture_output=True, text=True,
                              check=check, timeout=20)

    def window(self, title, timeout=15):
        """The visible window whose title is exactly `title`."""
        def find():
            out = self.xdotool("search", "--onlyvisible", "--name", f"^{title}$", check=False)
            ids = out.stdout.split()
            return ids[-1] if ids else None
        return wait_until(find, timeout, interval=0.2, what=f"the window {title!r}")

    def gone(self, window, timeout=15):
        def closed():
            out = self.xdotool("getwindowname", window, check=False)
            if out.returncode != 0:
                return True
            vis = self.xdotool("search", "--onlyvisible", "--name", ".", check=False).stdout.split()
            return window not in vis
        wait_until(closed, timeout, interval=0.2, what="the dialog to close")

    def focus(self, window):
        # There is no window manager on the test display, so the focus is set directly.
        self.xdotool("windowfocus", "--sync", window, check=False)
        time.sleep(0.3)

    def key(self, *keys):
        self.xdotool("key", "--delay", "80", *keys)

    def type(self, text):
        self.xdotool("type", "--delay", "20", text)


def screen_shot(page, path, window=None):
    """Saves one X window (a dialog, say), or else the whole display, as PNG."""
    from harness import write_png, xwd_to_rgb

    target = ["-id", window] if window else ["-root"]
    data = subprocess.run(["xwd", "-silent", *target], env=page.env(), capture_output=True, check=True,
                          timeout=20).stdout
    write_png(path, *xwd_to_rgb(data))
    return path


def answer_chooser(desktop, title, path, attempts=3):
    """Answers the program's file or folder picker with `path`, typed into its location field.

    The picker opens on its "Recent" page, where a typed folder cannot be chosen, so it is
    sent home first. A folder path ends with "/" so that the field's completion does not
    take the first Return; when the picker stays open the Return is given again.
    """
    window = desktop.window(title)
    desktop.focus(window)
    desktop.key("alt+Home")
    time.sleep(0.4)
    desktop.key("ctrl+l")
    time.sleep(0.3)
    desktop.type(path)
    time.sleep(0.6)
    for _ in range(attempts):
        desktop.key("Return")
        try:
            desktop.gone(window, timeout=2)
            return
        except TimeoutError:
            pass
    raise TimeoutError(f"the picker {title!r} did not take {path!r}")


def answer_question(desktop, title, ok):
    """Answers the program's yes/no question: the ok button sits right of the focused cancel."""
    window = desktop.window(title)
    desktop.focus(window)
    if ok:
        desktop.key("Right")
        time.sleep(0.2)
    desktop.key("Return")
    desktop.gone(window)
