"""UDP responder on port 9999: the discovery probe and the transfer-code request.

Settings (state.config keys, all optional):
  ip                  address the device names in its replies (default "10.77.0.2")
  device_name         name in the probe reply (default "Marrowdene Test")
  udp_bind            address to listen on (default "0.0.0.0"), udp_port (default 9999)
  probe_reply         how the probe is answered:
                        "udp_response"  a DeviceUdpResponse (default)
                        "device_info"   a whole DeviceInfo object with user name and password,
                                        made unreadable as a DeviceUdpResponse (api is a number)
                        "device_info_array"  the nine-element array form of a DeviceInfo
                        "unreadable"    a JSON text that neither record reads
                        "bytes_1024", "bytes_1025"  a DeviceUdpResponse padded with spaces
                                        to exactly that many bytes
                        "silence"       no reply
  probe_fields        object merged into the probe reply record (e.g. {"http_port": 8081})
  code_reply          how the code request is answered:
                        "ack" (status "success", default), "refuse" (status "error" with
                        code_refusal_message, default "Device busy"), "refuse_no_message",
                        "no_status", "not_json", "oversized" (5000 bytes), "silence"

Every datagram is recorded as ("udp", {"kind", "from", "to", "port", "time", "size"}), where
"to" is the destination address in the datagram's IP header (a broadcast address for probes).
"""

import json
import socket
import struct
import threading
import time

# Linux's IP_PKTINFO; the socket module of Python 3.11 does not name it.
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)

PROBE = b"MARROWDENE_DISCOVERY"
CODE_REQUEST = b"REQUEST_TRANSFER_CODE"


def _probe_record(state):
    cfg = state.config
    ip = cfg.get("ip", "10.77.0.2")
    name = cfg.get("device_name", "Marrowdene Test")
    kind = cfg.get("probe_reply", "udp_response")
    if kind in ("device_info", "device_info_array"):
        record = {
            "device": name, "ip": ip, "port": 8080, "ftp_port": 2121, "protocol": "http",
            "username": "marrowdene", "password": state.code, "ssl": False,
            "url": f"http://{ip}:8080",
        }
        record.update(cfg.get("probe_fields", {}))
        if kind == "device_info_array":
            return list(record.values())
        # A number under `api` fails the DeviceUdpResponse reading, so the program takes
        # the record as sent.
        record["api"] = 1
        return record
    record = {"device": name, "ip": ip, "port": 9999, "http_port": 8080, "ftp_port": 2121,
              "api": "http", "auth": "code"}
    record.update(cfg.get("probe_fields", {}))
    return record


def probe_reply(state):
    kind = state.config.get("probe_reply", "udp_response")
    if kind == "silence":
        return None
    if kind == "unreadable":
        return json.dumps({"device": 5, "ip": ["not", "an", "address"]}).encode()
    data = json.dumps(_probe_record(state)).encode()
    if kind.startswith("bytes_"):
        size = int(kind.split("_")[1])
        data = data + b" " * (size - len(data))
    return data


def code_reply(state):
    kind = state.config.get("code_reply", "ack")
    base = {"device": state.config.get("device_name", "Marrowdene Test"),
            "ip": state.config.get("ip", "10.77.0.2"), "protocol": "http",
            "ftp_username": "marrowdene", "ftp_port": 2121}
    if kind == "silence":
        return None
    if kind == "not_json":
        return b"CODE SHOWN"
    if kind == "oversized":
        return json.dumps(dict(base, status="success")).encode().ljust(5000)
    if kind == "no_status":
        return json.dumps(base).encode()
    if kind == "refuse":
        return json.dumps(dict(base, status="error",
                               message=state.config.get("code_refusal_message", "Device busy"))).encode()
    if kind == "refuse_no_message":
        return json.dumps(dict(base, status="error")).encode()
    return json.dumps(dict(base, status="success")).encode()


class UdpService:
    def __init__(self, state):
        self.state = state
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        self.sock.bind((state.config.get("udp_bind", "0.0.0.0"), int(state.config.get("udp_port", 9999))))
        self.sock.settimeout(0.2)
        self.running = True
        self.thread = threading.Thread(target=self._serve, name="udp-service", daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                data, ancillary, _, peer = self.sock.recvmsg(65536, socket.CMSG_SPACE(12))
            except socket.timeout:
                continue
            except OSError:
                return
            to = None
            for level, kind, value in ancillary:
                if level == socket.IPPROTO_IP and kind == IP_PKTINFO and len(value) >= 12:
                    to = socket.inet_ntoa(struct.unpack_from("4s", value, 8)[0])
            kind = "probe" if data == PROBE else "code" if data == CODE_REQUEST else "other"
            self.state.record("udp", {"kind": kind, "from": list(peer), "to": to, "size": len(data),
                                      "port": self.sock.getsockname()[1], "time": time.time()})
            reply = probe_reply(self.state) if kind == "probe" else code_reply(self.state) if kind == "code" else None
            if reply is not None:
                self.sock.sendto(reply, peer)

    def stop(self):
        self.running = False
        self.thread.join()
        self.sock.close()


def start(state):
    return UdpService(state)
