#!/usr/bin/python3
"""discover_device against the substitute device, inside two network namespaces.

Every case starts the device with its own settings in the device namespace and runs
`kestrum-command discover_device` (or the namespace part of integration_tests) in the test
namespace. Needs root; skips otherwise. KESTRUM_BUILD_DIR names the build (default out/dev).
"""

import json
import os
import socket
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import netns  # noqa: E402

BUILD = Path(os.environ.get("KESTRUM_BUILD_DIR", netns.ROOT / "out" / "dev"))
COMMAND = BUILD / "kestrum-command"
INTEGRATION = BUILD / "integration_tests"

REQUESTING = "[UDP] Requesting transfer code from 10.77.0.2:9999"
TYPE_IT_HINT = "[UDP] The code will be displayed on the device screen - you must type it manually"
SENT = "[UDP] Request sent. Waiting for acknowledgment..."
ACKNOWLEDGED = "[UDP] Code request acknowledged by device"
CHECK_SCREEN = "[UDP] IMPORTANT: Check the device screen for the 4-digit code"
NOT_SENT = "[UDP] The code is NOT sent over the network - you must type it manually"
MAY_STILL_SHOW = "[UDP] Check the device screen - code may still be displayed"
TIMED_OUT = "[UDP] Request timed out"

NOT_FOUND = 'ok {"success":false,"device":null,"error":"No Marrowdene found"}'

# The command's own waits, as the program has them.
REPORT_WAIT = 10.0
CODE_REPLY_WAIT = 3.0
# How much later than its own waits a run may end on a loaded two-core machine: starting the
# command and loading its libraries inside the namespace. Every upper bound below is a wait of
# the command plus at most this, and stays below the next longer wait a wrong program would
# have made (10 s for the report after 3 s for the code, 15 s of mDNS after the 10 s), so
# the bound still tells them apart.
LOAD_SLACK = 4.5
AT_ONCE = LOAD_SLACK


def found(device, ip="10.77.0.2", port=8080, ftp_port=None, protocol="http", username="", password="",
          ssl=False, url=None):
    url = url or f"{'https' if port == 8443 else 'http'}://{ip}:{port}"
    record = {"device": device, "ip": ip, "port": port, "ftp_port": ftp_port, "protocol": protocol,
              "username": username, "password": password, "ssl": ssl, "url": url}
    return "ok " + json.dumps({"success": True, "device": record, "error": None}, separators=(",", ":"))


def udp_lines(stderr):
    return [line for line in stderr.splitlines() if line.startswith("[UDP] ")]


class Discovery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = netns.require_root()
        if reason:
            raise unittest.SkipTest(reason)
        if not COMMAND.exists():
            raise unittest.SkipTest(f"{COMMAND} is not built")
        cls.ns = netns.NetnsPair().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.ns.remove()

    # Holds port 5353 on the test side without address reuse: the browser cannot bind, so
    # the mDNS task fails at once.
    EXCLUSIVE_5353 = ("import socket,time\n"
                      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                      "s.bind(('0.0.0.0',5353))\nprint('bound',flush=True)\ntime.sleep(120)")
    # A responder of the test side's own, as a system would run one: the browser shares 5353.
    SHARED_5353 = ("import time\nfrom zeroconf import Zeroconf, IPVersion\n"
                   "z=Zeroconf(interfaces=['10.77.0.1'],ip_version=IPVersion.V4Only)\n"
                   "print('bound',flush=True)\ntime.sleep(120)")

    def discover(self, config, services="udp_service", blocker=False, port_holder=None):
        """Runs discover_device beside a device with these settings; returns the output
        line, the [UDP] lines, the seconds it took, and what reached the device."""
        device = self.ns.start_device(config, services)
        holder = None
        if blocker:
            port_holder = self.EXCLUSIVE_5353
        try:
            if port_holder:
                holder = subprocess.Popen(self.ns.host_cmd([netns.PYTHON, "-c", port_holder]),
                                          stdout=subprocess.PIPE, text=True)
                self.assertEqual(holder.stdout.readline().strip(), "bound")
            start = time.time()
            run = self.ns.run_host([str(COMMAND), "discover_device"], timeout=60)
            took = time.time() - start
            return run.stdout.strip(), udp_lines(run.stderr), took, start, device.seen("udp")
        finally:
            if holder:
                holder.kill()
                holder.wait()
                holder.stdout.close()
            device.stop()

    def test_probe_reply_found_at_once_and_code_requested_once(self):
        # The record names other ports; the code request still goes to 9999, once.
        out, lines, took, start, seen = self.discover(
            {"probe_fields": {"hostname": "Kitchen", "http_port": 8081, "ftp_port": 2122, "port": 7000}})
        self.assertEqual(out, found("Kitchen", port=8081, ftp_port=2122))
        probes = [s for _, s in seen if s["kind"] == "probe"]
        codes = [s for _, s in seen if s["kind"] == "code"]
        self.assertEqual(len(probes), 3)
        self.assertEqual(len(codes), 1)
        self.assertEqual((codes[0]["from"][0], codes[0]["port"]), ("10.77.0.1", 9999))
        # Three probes 100 ms apart, then the read: the code request comes after the third
        # probe, at least the two pauses after the first, and without waiting for the mDNS
        # report; the acknowledged request ends the command without its 3 s wait.
        self.assertGreaterEqual(codes[0]["time"], probes[-1]["time"])
        self.assertGreaterEqual(codes[0]["time"] - probes[0]["time"], 0.15)
        self.assertLess(codes[0]["time"] - probes[0]["time"], AT_ONCE)
        self.assertLess(took, AT_ONCE)
        self.assertEqual(lines, [REQUESTING, TYPE_IT_HINT, SENT, lines[3], ACKNOWLEDGED, CHECK_SCREEN, NOT_SENT])
        self.assertTrue(lines[3].startswith('[UDP] Received response: {"device"'))

    def test_probes_go_to_the_subnet_broadcast_address(self):
        _, _, _, _, seen = self.discover({"code_reply": "silence"})
        self.assertEqual([(s["kind"], s["to"]) for _, s in seen],
                         [("probe", "10.77.0.255")] * 3 + [("code", "10.77.0.2")])

    def test_code_replies(self):
        cases = [
            ("refuse", {"code_refusal_message": "Device busy"}, ["[UDP] Request failed: Device busy"]),
            ("refuse_no_message", {}, ["[UDP] Request failed: Request failed"]),
            ("no_status", {}, [ACKNOWLEDGED, CHECK_SCREEN, NOT_SENT]),
            ("not_json", {}, []),
        ]
        # A reply longer than the 4096-byte buffer is a failed receive, not a partial read.
        oversized_lines = ["[UDP] Failed to receive response: Message too long", MAY_STILL_SHOW]
        for kind, extra, tail in cases:
            with self.subTest(kind):
                out, lines, _, _, _ = self.discover(dict({"code_reply": kind}, **extra))
                # The device is answered whatever the code request gave.
                self.assertEqual(out, found("Marrowdene Test", ftp_port=2121))
                self.assertEqual(lines[:3], [REQUESTING, TYPE_IT_HINT, SENT])
                self.assertTrue(lines[3].startswith("[UDP] Received response: "))
                self.assertEqual(lines[4:], tail)
        out, lines, _, _, _ = self.discover({"code_reply": "oversized"})
        self.assertEqual(out, found("Marrowdene Test", ftp_port=2121))
        self.assertEqual(lines, [REQUESTING, TYPE_IT_HINT, SENT] + oversized_lines)

    def test_no_code_reply_waits_three_seconds(self):
        out, lines, took, _, _ = self.discover({"code_reply": "silence"})
        self.assertEqual(out, found("Marrowdene Test", ftp_port=2121))
        self.assertEqual(lines, [REQUESTING, TYPE_IT_HINT, SENT, TIMED_OUT, MAY_STILL_SHOW])
        self.assertGreater(took, CODE_REPLY_WAIT)
        self.assertLess(took, CODE_REPLY_WAIT + LOAD_SLACK)

    def test_whole_device_info_is_taken_as_sent(self):
        for kind in ("device_info", "device_info_array"):
            with self.subTest(kind):
                out, _, _, _, _ = self.discover({"probe_reply": kind, "code": "4321"})
                self.assertEqual(out, found("Marrowdene Test", ftp_port=2121, username="marrowdene",
                                            password="4321"))

    def test_reply_sizes(self):
        # With mDNS failing at once, a 1025-byte reply (nothing found) answers at once too.
        out, _, _, _, _ = self.discover({"probe_reply": "bytes_1024"}, blocker=True)
        self.assertEqual(out, found("Marrowdene Test", ftp_port=2121))
        out, lines, took, _, _ = self.discover({"probe_reply": "bytes_1025"}, blocker=True)
        self.assertEqual(out, NOT_FOUND)
        self.assertEqual(lines, [])
        self.assertLess(took, AT_ONCE)

    def test_two_early_failures_answer_at_once(self):
        out, lines, took, _, _ = self.discover({"probe_reply": "unreadable"}, blocker=True)
        self.assertEqual(out, NOT_FOUND)
        self.assertEqual(lines, [])
        self.assertLess(took, AT_ONCE)

    def test_reply_whose_ip_is_no_address_finds_nothing(self):
        # The ip becomes the host of every later command; a name, or an address with more
        # around it, is no usable reply, and no code is asked for.
        for ip in ("evil.example/#", "x@10.77.0.2:18602/api/releases/remove?", "marrowdene.local"):
            with self.subTest(ip):
                out, lines, took, _, seen = self.discover({"ip": ip}, blocker=True)
                self.assertEqual(out, NOT_FOUND)
                self.assertEqual(lines, [])
                self.assertLess(took, AT_ONCE)
                self.assertEqual([s for _, s in seen if s["kind"] == "code"], [])

    def test_no_device_answers_after_ten_seconds(self):
        out, lines, took, _, _ = self.discover({"probe_reply": "silence"})
        self.assertEqual(out, NOT_FOUND)
        self.assertEqual(lines, [])
        # The mDNS task ends after its 15 s and the probe after 180 s: the answer comes at the
        # report wait, before either.
        self.assertGreater(took, REPORT_WAIT)
        self.assertLess(took, REPORT_WAIT + LOAD_SLACK)

    def test_mdns_only_devices(self):
        cases = [
            ("plain", [{"name": "Living Room", "port": 8080, "addresses": ["10.77.0.2"]}],
             found("Living Room")),
            ("IPv4 preferred over link-local IPv6, dot in the instance, TLS port",
             [{"name": "Room.2", "port": 8443, "addresses": ["fe80::1", "10.77.0.2"]}],
             found("Room", port=8443, protocol="https", ssl=True)),
            ("a service without addresses is passed over",
             [{"name": "Empty", "port": 8080, "addresses": [], "host": "empty-host.local."},
              {"name": "Study", "port": 8080, "addresses": ["10.77.0.2"]}],
             found("Study")),
        ]
        for label, services, expected in cases:
            with self.subTest(label):
                out, lines, took, _, _ = self.discover(
                    {"probe_reply": "silence", "mdns_services": services}, services="udp_service,mdns_service")
                self.assertEqual(out, expected)
                self.assertEqual(lines[0], REQUESTING)
                # Found by mDNS, not left to the report wait.
                self.assertLess(took, REPORT_WAIT)

    def test_mdns_port_shared_with_a_local_responder(self):
        out, _, _, _, _ = self.discover({"probe_reply": "silence"}, services="udp_service,mdns_service",
                                        port_holder=self.SHARED_5353)
        self.assertEqual(out, found("Living Room"))

    def test_browser_in_process(self):
        # The browser's own checks, including that nothing of a run is left in /proc/self.
        if not INTEGRATION.exists():
            self.skipTest(f"{INTEGRATION} is not built")
        device = self.ns.start_device({"probe_reply": "silence"}, "udp_service,mdns_service")
        try:
            run = self.ns.run_host([str(INTEGRATION), "--gtest_filter=MdnsNetns.*"], timeout=120,
                                   env=dict(os.environ, KESTRUM_NETNS_MDNS="1"))
        finally:
            device.stop()
        self.assertEqual(run.returncode, 0, run.stdout[-4000:] + run.stderr[-2000:])
        self.assertNotIn("SKIPPED", run.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
