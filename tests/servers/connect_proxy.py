"""A tunnelling HTTP proxy for the transport tests: CONNECT only, loopback only.

A client sends `CONNECT HOST:PORT HTTP/1.1`; the proxy opens a TCP connection
to HOST:PORT, answers `HTTP/1.1 200 Connection established` (with a Date
header, as real proxies send one) and then copies bytes both ways until
either side closes. The tunnel carries TLS end to end, so the proxy never
sees what goes through it.

Only 127.0.0.1 and localhost are reachable through it: any other host gets
403, so nothing a test sends can leave the machine. Other methods get 405; a
target that cannot be reached gets 502. Python standard library only.
Started by launch.py.

Every CONNECT is appended to the log as one JSON line, before its answer is
sent, in the fault server's shape:
  {"method": "CONNECT", "target": "HOST:PORT", "range": "", "auth" (whether a
   Proxy-Authorization header came; never its value), "user_agent", "status",
   "bytes": 0}
"""

import json
import selectors
import socket
import socketserver
import threading
from email.utils import formatdate

LOOPBACK_HOSTS = {"127.0.0.1", "localhost"}
MAX_HEAD_BYTES = 65536


class ConnectProxy(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, log_path):
        super().__init__(("127.0.0.1", 0), ConnectHandler)
        self.log_path = log_path
        self.lock = threading.Lock()

    def log(self, record):
        if not self.log_path:
            return
        with self.lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")

    def handle_error(self, request, client_address):
        pass  # a client that hangs up mid-tunnel is nothing to report


class ConnectHandler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        head, rest = self.read_head(client)
        if head is None:
            return
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        method = parts[0] if parts else ""
        target = parts[1] if len(parts) > 1 else ""
        host, _, port = target.rpartition(":")
        host = host.strip("[]")

        upstream = None
        if method != "CONNECT":
            status, reason = 405, "Method Not Allowed"
        elif host not in LOOPBACK_HOSTS or not port.isdigit():
            status, reason = 403, "Forbidden"
        else:
            try:
                upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
                upstream.settimeout(None)
                status, reason = 200, "Connection established"
            except OSError:
                status, reason = 502, "Bad Gateway"
        self.server.log({
            "method": method, "target": target, "range": "",
            "auth": "proxy-authorization" in headers, "user_agent": headers.get("user-agent", ""),
            "status": status, "bytes": 0,
        })
        answer = "HTTP/1.1 %d %s\r\nDate: %s\r\n" % (status, reason, formatdate(usegmt=True))
        if status != 200:
            answer += "Content-Length: 0\r\nConnection: close\r\n"
        try:
            client.sendall((answer + "\r\n").encode("latin-1"))
            if upstream is not None:
                if rest:
                    upstream.sendall(rest)
                self.relay(client, upstream)
        except OSError:
            pass
        finally:
            if upstream is not None:
                upstream.close()

    @staticmethod
    def read_head(sock):
        """The request head up to its empty line, and whatever came after it."""
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk or len(data) > MAX_HEAD_BYTES:
                return None, b""
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        return head, rest

    @staticmethod
    def relay(a, b):
        """Copies bytes both ways until one side closes or fails."""
        peer = {a: b, b: a}
        with selectors.DefaultSelector() as selector:
            selector.register(a, selectors.EVENT_READ)
            selector.register(b, selectors.EVENT_READ)
            while True:
                for key, _ in selector.select():
                    chunk = key.fileobj.recv(65536)
                    if not chunk:
                        return
                    peer[key.fileobj].sendall(chunk)


def serve(log_path):
    """A proxy bound to a free port on 127.0.0.1; the caller runs
    serve_forever() and, to stop it, shutdown() and server_close()."""
    return ConnectProxy(log_path)
