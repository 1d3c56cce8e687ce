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

    @classmethod
    def load(cls, path):
        config = json.loads(Path(path).read_text()) if path else {}
        state = cls(config=config)
        state.code = str(config.get("code", state.code))
        state.storage_dir = Path(config.get("storage_dir", state.storage_dir))
        state.storage_dir.mkdir(parents=True, exist_ok=True)
        return state

    def record(self, service, detail):
        with self.lock:
            self.seen.append((service, detail))
        log = self.config.get("seen_log")
        if log:
            with self.lock, open(log, "a") as f:
                f.write(json.dumps([service, detail]) + "\n")
