#!/usr/bin/python3
"""The substitute device: one process that plays a Marrowdene player for the tests.

Each service lives in its own module beside this file and is started from here:
udp_service (probe and code request on 9999), mdns_service (the DNS-SD advertisement),
http_service (catalog and upload API on 8080/8443), ftp_service (FTP on 2121). All of
them share one DeviceState (state.py), so an upload shows up in the catalog.

Run with Debian's /usr/bin/python3, which sees the python3-* packages.
"""

import argparse
import importlib
import signal
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from state import DeviceState  # noqa: E402

SERVICES = ["udp_service", "mdns_service", "http_service", "ftp_service"]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--config", help="JSON file with the device's settings and fault switches")
    parser.add_argument("--services", default=",".join(SERVICES),
                        help="comma-separated list of services to start")
    args = parser.parse_args()

    state = DeviceState.load(args.config)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    running = []
    for name in filter(None, args.services.split(",")):
        module = importlib.import_module(name)
        running.append(module.start(state))
    # One write, whatever the buffering; a reader that has gone away is no reason to stop.
    try:
        sys.stdout.buffer.write(b"device ready\n")
        sys.stdout.buffer.flush()
    except (BrokenPipeError, OSError):
        pass
    stop.wait()
    for service in running:
        if service is not None and hasattr(service, "stop"):
            service.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
