#!/usr/bin/python3
"""Two network namespaces joined by a veth pair, for tests that talk to the substitute device.

    test side   "khost-<tag>"  kh0  10.77.0.1/24, default route via 10.77.0.2
    device side "kdev-<tag>"   kd0  10.77.0.2/24

IPv6 is disabled in both, so that no link-local traffic mixes in, and nothing that is sent
inside them (broadcasts, multicast) reaches this machine's real interfaces: the veth ends are
created directly inside the namespaces. Both namespaces are always removed again, after the
processes still running in them are killed. Needs root; `require_root()` says why it cannot
run otherwise.

As a module:

    from netns import NetnsPair
    with NetnsPair() as ns:
        device = ns.start_device({"probe_reply": "udp_response"}, services="udp_service")
        result = ns.run_host(["out/dev/kestrum-command", "discover_device"])
        device.stop()

As a command (the device runs in the device side while CMD runs in the test side):

    tests/support/netns.py run [--device-config FILE] [--services a,b] -- CMD ARGS...
"""

import argparse
import atexit
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HOST_IP = "10.77.0.1"
DEVICE_IP = "10.77.0.2"
ROOT = Path(__file__).resolve().parents[2]
DEVICE_SCRIPT = ROOT / "tests" / "device" / "kestrum_device.py"
PYTHON = "/usr/bin/python3"


def require_root():
    """Returns None when namespaces can be made here, else the reason they cannot."""
    if os.geteuid() != 0:
        return "needs root to create network namespaces"
    if shutil.which("ip") is None:
        return "needs iproute2 (ip)"
    return None


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


class DeviceProcess:
    """The substitute device running in the device namespace."""

    def __init__(self, ns, config, services):
        self.dir = Path(tempfile.mkdtemp(prefix="kestrum-device-"))
        config = dict(config)
        config.setdefault("ip", DEVICE_IP)
        config.setdefault("storage_dir", str(self.dir / "storage"))
        config.setdefault("seen_log", str(self.dir / "seen.jsonl"))
        self.seen_log = Path(config["seen_log"])
        self.config_path = self.dir / "config.json"
        self.config_path.write_text(json.dumps(config))
        self.log_path = self.dir / "device.log"
        self._log = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            ns.device_cmd([PYTHON, "-u", str(DEVICE_SCRIPT), "--config", str(self.config_path),
                           "--services", services]),
            stdout=subprocess.PIPE, stderr=self._log, text=True)
        line = self.proc.stdout.readline()
        if "device ready" not in line:
            self.stop()
            raise RuntimeError("substitute device did not start: " + self.log_path.read_text())

    def seen(self, service=None):
        """What reached the device so far, as (service, detail) pairs."""
        if not self.seen_log.exists():
            return []
        items = [tuple(json.loads(l)) for l in self.seen_log.read_text().splitlines() if l]
        return [i for i in items if service is None or i[0] == service]

    def stop(self):
        if self.proc.poll() is None:
            # SIGTERM, not SIGINT: the device's own handler then stops every service.
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self._log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class NetnsPair:
    def __init__(self, tag=None):
        tag = tag or str(os.getpid())
        self.host = f"khost-{tag}"
        self.device = f"kdev-{tag}"
        self._made = []

    def __enter__(self):
        atexit.register(self.remove)
        try:
            self._create()
        except Exception:
            self.remove()
            raise
        return self

    def __exit__(self, *exc):
        self.remove()

    def _create(self):
        for ns in (self.host, self.device):
            _ip("netns", "add", ns)
            self._made.append(ns)
            # Before the veth exists, so that its ends never get an IPv6 address.
            for key in ("all", "default"):
                self._sysctl(ns, f"net.ipv6.conf.{key}.disable_ipv6=1")
            _ip("-n", ns, "link", "set", "lo", "up")
        _ip("link", "add", "kh0", "netns", self.host, "type", "veth", "peer", "name", "kd0", "netns", self.device)
        _ip("-n", self.host, "addr", "add", f"{HOST_IP}/24", "brd", "+", "dev", "kh0")
        _ip("-n", self.device, "addr", "add", f"{DEVICE_IP}/24", "brd", "+", "dev", "kd0")
        _ip("-n", self.host, "link", "set", "kh0", "up")
        _ip("-n", self.device, "link", "set", "kd0", "up")
        # The probe's route lookup and the limited broadcast both need a default route.
        _ip("-n", self.host, "route", "add", "default", "via", DEVICE_IP)

    def _sysctl(self, ns, setting):
        subprocess.run(["ip", "netns", "exec", ns, "sysctl", "-qw", setting], check=True, capture_output=True)

    def remove(self):
        for ns in reversed(self._made):
            self._kill_all(ns)
            _ip("netns", "del", ns, check=False)
        self._made = []

    def _kill_all(self, ns):
        for sig, pause in ((signal.SIGTERM, 2.0), (signal.SIGKILL, 1.0)):
            pids = [int(p) for p in _ip("netns", "pids", ns, check=False).stdout.split()]
            if not pids:
                return
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + pause
            while time.monotonic() < deadline and _ip("netns", "pids", ns, check=False).stdout.strip():
                time.sleep(0.05)

    def host_cmd(self, argv):
        return ["ip", "netns", "exec", self.host, *argv]

    def device_cmd(self, argv):
        return ["ip", "netns", "exec", self.device, *argv]

    def run_host(self, argv, **kwargs):
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("text", True)
        return subprocess.run(self.host_cmd(argv), **kwargs)

    def start_device(self, config=None, services="udp_service,mdns_service"):
        return DeviceProcess(self, config or {}, services)


def main():
    parser = argparse.ArgumentParser(description="Run a command beside the substitute device in namespaces.")
    sub = parser.add_subparsers(dest="action", required=True)
    run = sub.add_parser("run")
    run.add_argument("--device-config", help="JSON settings of the substitute device")
    run.add_argument("--services", default="udp_service,mdns_service")
    run.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    reason = require_root()
    if reason:
        print(f"skipped: {reason}", file=sys.stderr)
        return 77
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    config = json.loads(Path(args.device_config).read_text()) if args.device_config else {}
    with NetnsPair() as ns:
        device = ns.start_device(config, args.services)
        try:
            return subprocess.run(ns.host_cmd(command)).returncode
        finally:
            device.stop()


if __name__ == "__main__":
    sys.exit(main())
