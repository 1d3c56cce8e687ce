"""The one place for the substitute device's state and settings."""

import json
import threading
from dataclasses import dataclass, field
from pathlib import Path


@dataclass
class DeviceState:
    # Settings; each service reads what it needs from `config` by its own keys.
    config: dict = field(default_factory=dict)
    # The transfer code the device "shows" on its screen.
    code: str = "1234"
    # Folder that receives uploads (FTP root and HTTP uploads).
    storage_dir: Path = Path("/tmp/kestrum-device")
    lock: threading.Lock = field(default_factory=threading.Lock)
    # Everything that reached the device, for assertions: (service, detail) pairs.
    seen: list = field(default_factory=list)
    # The release catalog, in the device's order: {"id", "artist", "release"} dicts.
    # Uploads over HTTP or FTP add to it through add_release.
    catalog: list = field(default_factory=list)
    next_release_id: int = 1

    @classmethod
    def load(cls, path):
        config = json.loads(Path(path).read_text()) if path else {}
        state = cls(config=config)
        state.code = str(config.get("code", state.code))
        state.storage_dir = Path(config.get("storage_dir", state.storage_dir))
        state.storage_dir.mkdir(parents=True, exist_ok=True)
        for entry in config.get("catalog", []):
            state.add_release(entry["artist"], entry["release"], entry.get("id"))
        return state

    def add_release(self, artist, release, release_id=None):
        """Adds a release unless one with the same artist and release is there; answers its entry."""
        with self.lock:
            for entry in self.catalog:
                if entry["artist"] == artist and entry["release"] == release:
                    return entry
            if release_id is None:
                release_id = str(self.next_release_id)
                self.next_release_id += 1
            entry = {"id": release_id, "artist": artist, "release": release}
            self.catalog.append(entry)
            return entry

    def remove_release(self, release_id=None, artist=None, release=None):
        """Removes the release with this id, or else with this artist and release; answers whether one went."""
        with self.lock:
            for i, entry in enumerate(self.catalog):
                if (release_id is not None and entry["id"] == release_id) or (
                        release_id is None and entry["artist"] == artist and entry["release"] == release):
                    del self.catalog[i]
                    return True
            return False

    def publish_ports(self, ports):
        """Adds the ports a service listens on to the JSON file `ports_file`, when that is set.
        Services start one after another, before "device ready", so the file is whole by then."""
        path = self.config.get("ports_file")
        if not path:
            return
        path = Path(path)
        known = json.loads(path.read_text()) if path.exists() else {}
        known.update(ports)
        path.write_text(json.dumps(known))

    def record(self, service, detail):
        with self.lock:
            self.seen.append((service, detail))
        log = self.config.get("seen_log")
        if log:
            with self.lock, open(log, "a") as f:
                f.write(json.dumps([service, detail]) + "\n")
