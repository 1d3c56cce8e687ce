"""The device's FTP service (pyftpdlib): one user, the transfer code as its password.

Settings in the device config: "ftp_host" (default 127.0.0.1), "ftp_port" (default 2121; 0
picks a free one, written to "ports_file" as "ftp"),
"ftp_user" (default "marrowdene"), "ftp_passive_ports" ([first, last], optional),
"ftp_auth_failed_delay" (seconds before a refused log-in is answered, default 3). Files
land below state.storage_dir; a file stored as artist/release/... puts that release into
the device's catalog, so the HTTP catalog lists what came by FTP.
"""

import threading
from pathlib import Path

from pyftpdlib.authorizers import AuthenticationFailed
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


class CodeAuthorizer:
    """Lets in the device's one user when the password is the code shown right now."""

    def __init__(self, state, user):
        self.state = state
        self.user = user

    def validate_authentication(self, username, password, handler):
        # The code is read at each log-in, so a test may change it while the device runs.
        if username != self.user or password != self.state.code:
            raise AuthenticationFailed("Authentication failed.")

    def get_home_dir(self, username):
        return str(self.state.storage_dir)

    def impersonate_user(self, username, password):
        pass

    def terminate_impersonation(self, username):
        pass

    def has_user(self, username):
        return username == self.user

    def has_perm(self, username, perm, path=None):
        return username == self.user

    def get_perms(self, username):
        return "elradfmwMT"

    def get_msg_login(self, username):
        return "Login successful."

    def get_msg_quit(self, username):
        return "Goodbye."


def add_release(state, artist, release):
    # The catalog and its add_release live in the shared state; an older state without them
    # gets a plain list so that this service still runs.
    add = getattr(state, "add_release", None)
    if add is not None:
        return add(artist, release)
    with state.lock:
        catalog = state.__dict__.setdefault("catalog", [])
        for entry in catalog:
            if entry["artist"] == artist and entry["release"] == release:
                return entry
        entry = {"id": str(len(catalog) + 1), "artist": artist, "release": release}
        catalog.append(entry)
        return entry


class FtpService:
    def __init__(self, state):
        config = state.config
        self.state = state
        root = Path(state.storage_dir)
        service = self

        class Handler(FTPHandler):
            authorizer = CodeAuthorizer(state, config.get("ftp_user", "marrowdene"))
            banner = "Marrowdene FTP ready."

            def on_login(self, username):
                state.record("ftp", {"login": username})

            def on_login_failed(self, username, password):
                # The password is the transfer code: it is never written anywhere.
                state.record("ftp", {"login_failed": username})

            def on_file_received(self, file):
                service.stored(Path(file).resolve().relative_to(root.resolve()))

        # A refused log-in answers after this delay, as pyftpdlib does by default.
        Handler.auth_failed_timeout = float(config.get("ftp_auth_failed_delay", 3))
        if config.get("ftp_passive_ports"):
            first, last = config["ftp_passive_ports"]
            Handler.passive_ports = range(int(first), int(last) + 1)
        host = config.get("ftp_host", "127.0.0.1")
        self.server = FTPServer((host, int(config.get("ftp_port", 2121))), Handler)
        # Port 0 picks a free port; tests learn it from the ports file.
        state.publish_ports({"ftp": self.server.socket.getsockname()[1]})
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, name="ftp_service", daemon=True)
        self.thread.start()

    def stored(self, relative):
        self.state.record("ftp", {"stored": relative.as_posix()})
        if len(relative.parts) >= 3:
            entry = add_release(self.state, relative.parts[0], relative.parts[1])
            self.state.record("ftp", {"catalog": entry})

    def run(self):
        # The server's loop is not thread-safe: stop() only sets a flag, which a check
        # scheduled on the loop itself picks up.
        def check():
            if self.stopping.is_set():
                self.server.close_all()
            else:
                self.server.ioloop.call_later(0.2, check)

        self.server.ioloop.call_later(0.2, check)
        self.server.serve_forever(timeout=0.2, handle_exit=False)

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=5)


def start(state):
    return FtpService(state)
