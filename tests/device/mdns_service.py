"""DNS-SD advertisement of "_marrowdene._tcp.local." with python3-zeroconf.

Settings (state.config keys, all optional):
  ip             the device's address (default "10.77.0.2"); zeroconf answers on it only
  mdns_services  list of services to advertise, each {"name", "port", "addresses", "host"};
                 default one service named device_name ("Living Room") on port 8080 at ip.
                 "addresses" may hold IPv6 texts (fe80::1) and may be empty.
"""

import socket

from zeroconf import IPVersion, ServiceInfo, Zeroconf

SERVICE_TYPE = "_marrowdene._tcp.local."


class MdnsService:
    def __init__(self, state):
        cfg = state.config
        ip = cfg.get("ip", "10.77.0.2")
        services = cfg.get("mdns_services") or [
            {"name": cfg.get("device_name", "Living Room"), "port": 8080, "addresses": [ip]}]
        self.zc = Zeroconf(interfaces=[ip], ip_version=IPVersion.V4Only)
        self.infos = []
        for i, svc in enumerate(services):
            addresses = [socket.inet_pton(socket.AF_INET6 if ":" in a else socket.AF_INET, a)
                         for a in svc.get("addresses", [ip])]
            info = ServiceInfo(
                SERVICE_TYPE,
                f"{svc['name']}.{SERVICE_TYPE}",
                port=int(svc.get("port", 8080)),
                addresses=addresses,
                properties={"path": "/"},
                server=svc.get("host", f"kestrum-device-{i}.local."),
            )
            self.zc.register_service(info)
            self.infos.append(info)
        state.record("mdns", {"registered": [svc["name"] for svc in services]})

    def stop(self):
        for info in self.infos:
            self.zc.unregister_service(info)
        self.zc.close()


def start(state):
    return MdnsService(state)
