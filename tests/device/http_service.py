"""The device's HTTP/JSON service: catalog, storage, information, disconnect, sync, upload.

Plain HTTP on `http_port` (8080) and HTTPS on `https_port` (8443), both on `http_host`
(127.0.0.1). Port 0 picks a free port; the ports in use are written as JSON to
`ports_file` when that is set. HTTPS uses `tls_cert` and `tls_key` (PEM files); without
them a self-signed certificate is made with openssl in a temporary folder.

Every endpoint but /api/info wants the header X-Marrowdene-Code equal to the device's
code and answers a wrong or missing one with 401 and a text body.

Fault switches live in config["http_faults"] and may be changed while the device runs with
POST /_test/faults (a JSON object merged into the switches; null removes a key):
  replies:   {path: {"status": n, "body": text, "body_hex": hex, "content_type": t,
              "truncate": true, "repeat": n, "endless": true, "pace": seconds,
              "no_length": true}}
             answers the path with exactly this: the body `repeat` times (without a
             Content-Length, ended by closing, with no_length), or again and again without
             end (a pause of `pace` before each write) until the client leaves
  delay:     {path: seconds}   waits before answering
  hang:      [path, ...]       accepts and never answers
  hold:      [path, ...]       notes the request (marked "held"), waits while the path stays
                               listed, then answers as usual
  redirects: {path: n}         sends n redirects in a row before the real answer
  redirect_to: {path: {"status": n, "location": url}}  answers the path with one redirect
  upload:    {"accept": bool, "error": text, "status": n, "body": text, "repeat": n,
              "fail_after": n}  (the first n uploads after a reset succeed whatever else is set)
GET /_test/requests answers every request seen so far (method, path, query, headers,
and for uploads the parts); POST /_test/reset forgets them and the switches.
"""

import hashlib
import json
import os
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

CODE_HEADER = "X-Marrowdene-Code"
CHUNK = 1 << 20
ZERO_CHUNK = bytes(CHUNK)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    # Many overlapping requests connect at once in the tests.
    request_queue_size = 512


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None
    service = None

    def log_message(self, *args):
        pass

    # ---- plumbing ---------------------------------------------------------------------

    def faults(self):
        return self.state.config.setdefault("http_faults", {})

    def answer(self, status, body=b"", content_type="application/json", truncate=False, length=True):
        if isinstance(body, str):
            body = body.encode()
        elif not isinstance(body, (bytes, bytearray)):
            body = json.dumps(body).encode()
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        if length:
            self.send_header("Content-Length", str(len(body) + (100 if truncate else 0)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            self.wfile.write(body)
            self.wfile.flush()
        except OSError:
            # A client that stops reading a long body closes the connection early.
            pass

    def answer_endless(self, status, body, pace):
        """A body without a length that never ends; the client has to stop reading."""
        if isinstance(body, str):
            body = body.encode()
        chunk = body * max(1, (64 << 10) // max(1, len(body)))
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            while not self.service.stopping.is_set():
                if pace:
                    time.sleep(pace)
                self.wfile.write(body if pace else chunk)
                self.wfile.flush()
        except OSError:
            pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def note(self, **extra):
        entry = {
            "method": self.command,
            "path": self.url.path,
            "query": self.url.query,
            "raw_path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
        }
        entry.update(extra)
        with self.service.lock:
            self.service.requests.append(entry)
        return entry

    def code_ok(self):
        return self.headers.get(CODE_HEADER) == self.state.code

    # ---- dispatch ---------------------------------------------------------------------

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def handle_any(self):
        self.url = urllib.parse.urlsplit(self.path)
        path = self.url.path
        if path.startswith("/_test/"):
            return self.control(path)
        if path.startswith("/_redirect/"):
            return self.redirect_hop(path)
        final = False
        if path.startswith("/_final/"):
            path = path[len("/_final"):]
            final = True
        faults = self.faults()
        if path in faults.get("hang", []):
            self.note()
            # Accepts, reads nothing more and never answers; the client gives up.
            while not self.service.stopping.wait(0.5):
                pass
            self.close_connection = True
            return
        if path in faults.get("hold", []):
            self.note(held=True)
            while path in self.faults().get("hold", []) and not self.service.stopping.wait(0.05):
                pass
        target = faults.get("redirect_to", {}).get(path)
        if not final and target:
            self.note()
            return self.redirect_to(target["location"], int(target.get("status", 302)), keep_query=False)
        if not final and faults.get("redirects", {}).get(path):
            self.note()
            n = int(faults["redirects"][path])
            return self.redirect_to(self.hop_target(n, path))
        delay = faults.get("delay", {}).get(path)
        if delay:
            time.sleep(float(delay))
        reply = faults.get("replies", {}).get(path)
        if reply is not None:
            if self.command == "POST" and path != "/api/upload":
                body = self.read_body()
                self.note(body=body.decode("utf-8", "replace"))
            elif path != "/api/upload":
                self.note()
            else:
                self.read_body()
                self.note()
            body = bytes.fromhex(reply["body_hex"]) if "body_hex" in reply else reply.get("body", "")
            if reply.get("endless"):
                return self.answer_endless(int(reply.get("status", 200)), body, float(reply.get("pace", 0)))
            body = (body.encode() if isinstance(body, str) else body) * int(reply.get("repeat", 1))
            return self.answer(int(reply.get("status", 200)), body, reply.get("content_type", "text/plain"),
                               bool(reply.get("truncate")), not reply.get("no_length"))
        routes = {
            ("GET", "/api/releases"): self.releases,
            ("GET", "/api/storage"): self.storage,
            ("GET", "/api/info"): self.info,
            ("POST", "/api/releases/remove"): self.remove,
            ("POST", "/api/disconnect"): self.disconnect,
            ("POST", "/api/sync"): self.sync,
            ("POST", "/api/upload"): self.upload,
        }
        route = routes.get((self.command, path))
        if route is None:
            self.read_body()
            self.note()
            return self.answer(404, "not found", "text/plain")
        if path != "/api/info" and not self.code_ok():
            self.read_body()
            self.note()
            return self.answer(401, "invalid code", "text/plain; charset=utf-8")
        route()

    def hop_target(self, n, path):
        return "/_redirect/%d%s" % (n - 1, path) if n > 1 else "/_final" + path

    def redirect_hop(self, path):
        rest = path[len("/_redirect/"):]
        count, _, target = rest.partition("/")
        self.note()
        self.redirect_to(self.hop_target(int(count), "/" + target) if int(count) > 0 else "/_final/" + target)

    def redirect_to(self, location, status=302, keep_query=True):
        if keep_query and self.url.query:
            location += "?" + self.url.query
        self.read_body()
        self.send_response(status)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def control(self, path):
        body = self.read_body()
        if path == "/_test/faults":
            changes = json.loads(body or b"{}")
            faults = self.faults()
            for key, value in changes.items():
                if value is None:
                    faults.pop(key, None)
                else:
                    faults[key] = value
            return self.answer(200, {"faults": faults})
        if path == "/_test/requests":
            with self.service.lock:
                return self.answer(200, list(self.service.requests))
        if path == "/_test/reset":
            with self.service.lock:
                self.service.requests.clear()
                self.service.uploads = 0
            self.state.config["http_faults"] = {}
            return self.answer(200, {})
        if path == "/_test/catalog":
            with self.state.lock:
                return self.answer(200, list(self.state.catalog))
        return self.answer(404, "not found", "text/plain")

    # ---- the device's endpoints ---------------------------------------------------------

    def releases(self):
        self.note()
        query = urllib.parse.parse_qs(self.url.query, keep_blank_values=True)
        needle = query.get("q", [""])[0].lower()
        with self.state.lock:
            releases = [dict(r) for r in self.state.catalog
                        if not needle or needle in r["artist"].lower() or needle in r["release"].lower()]
        self.answer(200, {"releases": releases})

    def storage(self):
        self.note()
        figures = self.state.config.get("storage", {})
        total = int(figures.get("totalBytes", 64 * 1024 ** 3))
        used = int(figures.get("usedBytes", sum(f.stat().st_size for f in self.state.storage_dir.rglob("*")
                                                if f.is_file())))
        available = int(figures.get("availableBytes", max(total - used, 0)))
        self.answer(200, {"availableBytes": available, "totalBytes": total, "usedBytes": used})

    def info(self):
        self.note()
        self.answer(200, {
            "deviceName": self.state.config.get("device_name", "Marrowdene Test Player"),
            "version": self.state.config.get("version", "1.0.0"),
            "ipAddress": self.server.server_address[0],
            "port": self.server.server_address[1],
        })

    def remove(self):
        body = self.read_body()
        self.note(body=body.decode("utf-8", "replace"))
        try:
            request = json.loads(body)
        except ValueError:
            return self.answer(400, "bad json", "text/plain")
        if "id" in request:
            removed = self.state.remove_release(release_id=request["id"])
        else:
            removed = self.state.remove_release(artist=request.get("artist"), release=request.get("release"))
        if not removed:
            return self.answer(404, "no such release", "text/plain")
        self.answer(200, {"success": True})

    def disconnect(self):
        self.read_body()
        self.note()
        self.answer(200, {"success": True})

    def sync(self):
        self.read_body()
        self.note()
        self.answer(200, {"success": True})

    # ---- multipart upload, streamed to disk ---------------------------------------------

    def upload(self):
        content_type = self.headers.get("Content-Type", "")
        boundary = None
        for param in content_type.split(";")[1:]:
            key, _, value = param.strip().partition("=")
            if key.lower() == "boundary":
                boundary = value.strip('"').encode()
        if not boundary or self.headers.get("Transfer-Encoding"):
            self.read_body()
            self.note(error="not a multipart body with a length")
            return self.answer(400, "bad upload", "text/plain")
        remaining = int(self.headers.get("Content-Length") or 0)
        parts, error = self.read_parts(boundary, remaining)
        entry = self.note(parts=parts, error=error)
        if error:
            return self.answer(400, error, "text/plain")
        settings = self.faults().get("upload", {})
        with self.service.lock:
            self.service.uploads += 1
            count = self.service.uploads
        if "fail_after" in settings and count <= int(settings["fail_after"]):
            settings = {}
        if "status" in settings:
            return self.answer(int(settings["status"]), settings.get("body", ""),
                               settings.get("content_type", "text/plain"))
        if "body" in settings:
            return self.answer(200, settings["body"] * int(settings.get("repeat", 1)),
                               settings.get("content_type", "application/json"))
        fields = {p["name"]: p.get("text") for p in parts}
        if settings.get("accept", True):
            self.state.add_release(fields.get("artist") or "", fields.get("album") or "")
            self.state.record("http", {"upload": entry["parts"]})
            return self.answer(200, {"success": True, "message": "File uploaded"})
        return self.answer(200, {"success": False, "error": settings.get("error", "rejected")})

    def read_parts(self, boundary, remaining):
        """Reads the multipart body; the file part goes to disk a chunk at a time."""
        reader = BodyReader(self.rfile, remaining)
        delimiter = b"--" + boundary
        first = reader.read_line()
        if first.rstrip(b"\r\n") != delimiter:
            return [], "body does not start with the boundary"
        parts = []
        upload_dir = self.state.storage_dir / "http-uploads"
        upload_dir.mkdir(parents=True, exist_ok=True)
        while True:
            headers = []
            while True:
                line = reader.read_line()
                if line in (b"\r\n", b""):
                    break
                headers.append(line.rstrip(b"\r\n").decode("utf-8", "replace"))
            disposition = next((h for h in headers if h.lower().startswith("content-disposition:")), "")
            part = {"headers": headers, "name": disposition_param(disposition, "name")}
            raw_filename = disposition_param(disposition, "filename", raw=True)
            if raw_filename is not None:
                part["raw_filename"] = raw_filename
                stored = upload_dir / ("%d-%s" % (len(os.listdir(upload_dir)) + 1,
                                                  unescape(raw_filename).replace("/", "_")))
                digest = hashlib.sha256()
                size = 0
                with open(stored, "wb") as out:
                    for chunk in reader.until(b"\r\n" + delimiter):
                        digest.update(chunk)
                        size += len(chunk)
                        # Long runs of zero bytes stay holes, so a sparse test file costs no disk.
                        if len(chunk) == CHUNK and chunk == ZERO_CHUNK:
                            out.seek(len(chunk), os.SEEK_CUR)
                        else:
                            out.write(chunk)
                    out.truncate(size)
                part.update(stored=str(stored), size=size, sha256=digest.hexdigest())
            else:
                data = b"".join(reader.until(b"\r\n" + delimiter))
                part["text"] = data.decode("utf-8", "replace")
            parts.append(part)
            if reader.failed:
                return parts, "body ended early"
            end = reader.read_line()
            if end.startswith(b"--"):
                break
        return parts, None


class BodyReader:
    """Reads a request body of known length: lines, or data up to a delimiter."""

    def __init__(self, stream, length):
        self.stream = stream
        self.left = length
        self.buffer = b""
        self.failed = False

    def fill(self, want):
        while len(self.buffer) < want and self.left > 0:
            data = self.stream.read(min(CHUNK, self.left))
            if not data:
                self.left = 0
                break
            self.left -= len(data)
            self.buffer += data

    def read_line(self):
        while b"\n" not in self.buffer and self.left > 0:
            self.fill(len(self.buffer) + 1)
        pos = self.buffer.find(b"\n")
        if pos < 0:
            line, self.buffer = self.buffer, b""
            return line
        line, self.buffer = self.buffer[:pos + 1], self.buffer[pos + 1:]
        return line

    def until(self, delimiter):
        """Yields the data before the delimiter and consumes the delimiter."""
        while True:
            self.fill(CHUNK + len(delimiter))
            pos = self.buffer.find(delimiter)
            if pos >= 0:
                data, self.buffer = self.buffer[:pos], self.buffer[pos + len(delimiter):]
                if data:
                    yield data
                return
            if self.left == 0:
                self.failed = True
                data, self.buffer = self.buffer, b""
                if data:
                    yield data
                return
            keep = len(delimiter) - 1
            data, self.buffer = self.buffer[:len(self.buffer) - keep], self.buffer[len(self.buffer) - keep:]
            while len(data) >= CHUNK:
                yield data[:CHUNK]
                data = data[CHUNK:]
            self.buffer = data + self.buffer


def disposition_param(header, key, raw=False):
    """A parameter of Content-Disposition: as sent (escapes kept) when raw, else unescaped."""
    text = header.partition(":")[2]
    i = 0
    while i < len(text):
        j = text.find(key + "=", i)
        if j < 0:
            return None
        if j > 0 and text[j - 1] not in " ;":
            i = j + 1
            continue
        j += len(key) + 1
        if j < len(text) and text[j] == '"':
            k = j + 1
            while k < len(text) and text[k] != '"':
                k += 2 if text[k] == "\\" else 1
            value = text[j + 1:k]
            return value if raw else unescape(value)
        end = text.find(";", j)
        return text[j:] if end < 0 else text[j:end]
    return None


def unescape(value):
    out, i = [], 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value):
            i += 1
        out.append(value[i])
        i += 1
    return "".join(out)


def self_signed(folder):
    cert, key = folder / "device-cert.pem", folder / "device-key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "2", "-subj", "/CN=marrowdene-device",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    return cert, key


class HttpService:
    def __init__(self, state):
        self.state = state
        self.lock = threading.Lock()
        self.requests = []
        self.uploads = 0
        self.stopping = threading.Event()
        self.servers = []
        config = state.config
        host = config.get("http_host", "127.0.0.1")
        handler = type("DeviceHandler", (Handler,), {"state": state, "service": self})
        ports = {"host": host}
        plain = Server((host, int(config.get("http_port", 8080))), handler)
        self.servers.append(plain)
        ports["http"] = plain.server_address[1]
        if config.get("https_port", 8443) is not None:
            cert, key = config.get("tls_cert"), config.get("tls_key")
            if not (cert and key):
                self.tls_dir = tempfile.TemporaryDirectory()
                cert, key = self_signed(Path(self.tls_dir.name))
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(str(cert), str(key))
            secure = Server((host, int(config.get("https_port", 8443))), handler)
            # The handshake happens in the request's own thread, so a client that stalls or
            # refuses the certificate never holds up the accept loop.
            secure.socket = context.wrap_socket(secure.socket, server_side=True, do_handshake_on_connect=False)
            self.servers.append(secure)
            ports["https"] = secure.server_address[1]
            ports["tls_cert"] = str(cert)
        state.publish_ports(ports)
        for server in self.servers:
            threading.Thread(target=server.serve_forever, daemon=True).start()

    def stop(self):
        self.stopping.set()
        for server in self.servers:
            server.shutdown()
            server.server_close()


def start(state):
    return HttpService(state)
