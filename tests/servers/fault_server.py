"""A fault-injecting HTTP/1.1 file server for the transport tests.

Serves the files under a root directory with real range support
(`Range: bytes=A-B`, `bytes=A-`, `bytes=-N`, and several such ranges in one
request, answered as multipart/byteranges in the order asked, with the
unsatisfiable ones left out), keep-alive where the length is
known, and lets the request itself choose what goes wrong, so that one server
plays every scenario. Python standard library only. Started by launch.py.

URL paths name files under the root: `/<relative path>`. `/html` is a small
text/html page. Query parameters, freely combined:

Faults (each applies to every request of the target, unless narrowed):
  status=N          answer status N instead of the file
  body=TEXT         the body of a status=N answer (default none); "{n}" in it
                    becomes the number of this request of the target (1, 2, ...)
  body_size=N       a status=N answer with a body of N bytes of 'x'
  echo_headers=1    a status=N answer whose body quotes the request back, as
                    a careless server's error page does: its Authorization
                    line first (a message quotes only the start of a body),
                    with a Basic value's credentials decoded, then the
                    request line and every header line with its value
  empty=1           treat the object as 0 bytes long: a Range request gets
                    416 with `Content-Range: bytes */0` (as a 0-byte file does)
  ignore_range=1    answer 200 with the whole object and its Content-Length
  single_range_only=1  a request for several ranges gets 200 with the whole
                    object (a server that reads only one range); one range is served
  coalesce=1        several ranges come back as one 206 from the first byte
                    asked to the last (a server that merges ranges)
  reverse_parts=1   the parts of a multipart answer in reverse order
  drop_part=K       a multipart answer leaves out its Kth part (1, 2, ...)
  content_range_start=N  a 206 whose Content-Range claims to start at N
  extra_bytes=N     a 206 body N bytes longer than asked (the object's next
                    bytes, then 'x' past its end); Content-Length matches
  short_by=N        a 206 body N bytes shorter than asked; Content-Range and
                    Content-Length describe what is sent
  reset_after=N     send the headers and N body bytes, then reset the
                    connection (SO_LINGER 0)
  stall_ms=N        send the status line and headers, then nothing for N ms,
                    then the body
  stall_from=N      with stall_ms: stall only requests whose Range starts at
                    byte N or later (a read's later blocks)
  trickle=N         send a 200/206 body at N bytes per second, in pieces of
                    N/10 bytes (at least 1) every tenth of that: a server that
                    keeps a transfer alive without ever finishing it
  trickle_ms=M      with trickle: trickle for at most M ms, then send the rest
                    of the body at once (a test against a client that never
                    cuts the transfer ends instead of hanging)
  no_length=1       a 200/206 without Content-Range and Content-Length; the
                    body ends when the server closes the connection
  redirect_html=1   302 to `/html?token=secret123&x=1` (a 200 text/html page)
  redirect=1        302 to the same target without the `redirect` parameter
                    (which then plays the other faults)
  redirect_loop=1   302 to the very same target (query included), every time:
                    a loop that only the client's redirect limit ends
  redirect_header=NAME:VALUE  a header line that only the 302 carries
  header_case=upper|lower  write every header name in that case
  status_prefix=TEXT       protocol text of the status line instead of "HTTP/1.1"
  no_content_range=1 a 206 without Content-Range (Content-Length still sent)
  content_range=TEXT a 206 whose Content-Range value is TEXT, as written
  gzip=1            the 200/206 body gzip-compressed, with `Content-Encoding:
                    gzip` (whatever Accept-Encoding said, as a careless proxy does)
  redirect_to=URL   307 to URL, taken whole (another host, say 127.0.0.2)
  barrier=K         hold the answer until K requests of the same target are in
                    flight at once (at most barrier_ms, default 5000), so that
                    a client's concurrency shows in the log
Versions of an object (an object that changes while a client has it open):
  change_after=N    requests of the target after the Nth serve the new version:
  change_to=PATH    the file PATH under the root (default: the same bytes, each
                    one inverted, so the size stays)
Validators, on every file answer: `ETag` (strong, from the bytes of the version
served) and `Last-Modified` (Mon, 01 Jan 2024 00:00:00 GMT for the first
version, a day later for the new one). `If-Match` and `If-Unmodified-Since`
are honoured as RFC 9110 says (412 when they fail), before any range.
  no_etag=1         no ETag (Last-Modified only)
  weak_etag=1       the ETag is weak (W/"...")
  no_validators=1   neither ETag nor Last-Modified
  strip_etag=1      this answer lacks the ETag, as behind a proxy that removes
                    it; unlike no_etag a fault, so it can be narrowed (only=K,
                    range_from=N) to answers after the first
  strip_validators=1  this answer lacks both ETag and Last-Modified (a fault too)
  ignore_conditions=1  If-Match and If-Unmodified-Since are not looked at
Narrowing, counted per exact target (path + query; tests add a unique
`key=...` parameter to get a counter of their own):
  fail_first=K      the faults apply to the first K requests only; later ones
                    are served normally
  fail_after=K      the first K requests are served normally, later ones get
                    the faults, and status 500 when no status=N is given
  only=K            the faults apply to the Kth request only
  range_at=N        the faults apply only to requests whose Range starts at N
  range_from=N      the faults apply only to requests whose Range starts at N or later
Identity, on every answer:
  request_id=ID     adds `x-amz-request-id: ID`
  ms_request_id=ID  adds `x-ms-request-id: ID` (both: in the order given)
  region=R          adds `x-amz-bucket-region: R`
  header=NAME:VALUE adds that header line as written (may be repeated)
  content_type=T    sets Content-Type (default application/octet-stream for
                    files, text/plain for status=N answers)

Every request is appended to the log as one JSON line, before its answer is
sent (so the line is there once the client holds the answer):
  {"method", "target", "range" (header value, "" when absent), "auth" (whether
   an Authorization header came; never its value), "auth_length" (the length
   of its value, 0 when absent: shows that a long one arrived whole),
   "user_agent", "status",
   "bytes" (body bytes of the answer; for reset_after the bytes sent before
   the reset), "headers" (the names of the request's headers, lower case, in
   the order received; never a value), "accept_encoding", "if_match",
   "if_unmodified_since" (those headers' values; "" when absent), "in_flight"
   (the most requests of the same target that were in flight at once so far,
   this one included)}

The server binds 127.0.0.1, or the address given to serve() (127.0.0.2 for a
second host in redirect tests).
"""

import base64
import email.utils
import gzip
import hashlib
import json
import os
import socket
import struct
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlencode, urlsplit

HTML_PAGE = (b"<!DOCTYPE html>\n<html><head><title>Sign in</title></head>"
             b"<body><p>Please sign in.</p></body></html>\n")

BOUNDARY = "nimbra-test-3d6b6a416f9b"

FAULTS = {"status", "body", "body_size", "echo_headers", "empty", "ignore_range", "content_range_start",
          "single_range_only", "coalesce", "reverse_parts", "drop_part",
          "extra_bytes", "short_by", "reset_after", "stall_ms", "no_length", "redirect_html",
          "redirect", "redirect_loop", "redirect_header", "header_case", "status_prefix",
          "no_content_range", "content_range", "gzip", "redirect_to", "barrier", "trickle",
          "trickle_ms", "strip_etag", "strip_validators"}

FIRST_VERSION_DATE = "Mon, 01 Jan 2024 00:00:00 GMT"
NEW_VERSION_DATE = "Tue, 02 Jan 2024 00:00:00 GMT"


def parse_range(value, size):
    """(start, end) inclusive for a single `bytes=` range; None when absent or
    not understood (served whole, as RFC 9110 allows); 'unsatisfiable' when
    it asks for nothing inside the object."""
    if not value or not value.startswith("bytes=") or "," in value:
        return None
    first, _, last = value[6:].strip().partition("-")
    try:
        if first == "":
            n = int(last)
            if n <= 0 or size == 0:
                return "unsatisfiable"
            return (max(0, size - n), size - 1)
        start = int(first)
        end = int(last) if last != "" else size - 1
    except ValueError:
        return None
    if start >= size or end < start:
        return "unsatisfiable"
    return (start, min(end, size - 1))


def parse_ranges(value, size):
    """The satisfiable (start, end) ranges of a `bytes=` value that names
    several; None when it names one or is not understood; 'unsatisfiable'
    when none lies inside the object."""
    if not value or not value.startswith("bytes=") or "," not in value:
        return None
    ranges = []
    for item in value[6:].split(","):
        one = parse_range("bytes=" + item.strip(), size)
        if one is None:
            return None
        if one != "unsatisfiable":
            ranges.append(one)
    return ranges if ranges else "unsatisfiable"


class FaultServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64  # a client opening many connections at once is not refused

    def __init__(self, root, log_path, host="127.0.0.1"):
        super().__init__((host, 0), FaultHandler)
        self.root = os.path.realpath(root)
        self.log_path = log_path
        self.lock = threading.Lock()
        self.counts = {}
        self.flight = threading.Condition()
        self.in_flight = {}
        self.peak = {}
        self.files = {}  # path -> ((size, mtime_ns), bytes, md5 hex): a 40 MiB object is read once

    def count(self, target):
        with self.lock:
            self.counts[target] = self.counts.get(target, 0) + 1
            return self.counts[target]

    def log(self, record):
        if not self.log_path:
            return
        with self.lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")

    def handle_error(self, request, client_address):
        pass  # a client that hangs up mid-answer is part of the tests


class FaultHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass  # the JSON log is the record

    def do_HEAD(self):
        self.answer(send_body=False)

    def do_GET(self):
        self.answer(send_body=True)

    def range_start(self):
        value = self.headers.get("Range", "")
        first = value[6:].partition("-")[0] if value.startswith("bytes=") else ""
        return int(first) if first.strip().isdigit() else None

    # -- one request -------------------------------------------------------
    def answer(self, send_body):
        flight = self.server.flight
        with flight:
            now = self.server.in_flight.get(self.path, 0) + 1
            self.server.in_flight[self.path] = now
            self.server.peak[self.path] = max(now, self.server.peak.get(self.path, 0))
            flight.notify_all()
        try:
            self.answer_one(send_body)
        finally:
            with flight:
                self.server.in_flight[self.path] -= 1

    def answer_one(self, send_body):
        split = urlsplit(self.path)
        params = parse_qsl(split.query, keep_blank_values=True)
        n = self.server.count(self.path)
        q = dict(params)
        if "only" in q:
            faulty = n == int(q["only"])
        elif "fail_first" in q:
            faulty = n <= int(q["fail_first"])
        elif "fail_after" in q:
            faulty = n > int(q["fail_after"])
            q.setdefault("status", "500")
        else:
            faulty = True
        start = self.range_start()
        if "range_at" in q:
            faulty = faulty and start == int(q["range_at"])
        if "range_from" in q:
            faulty = faulty and start is not None and start >= int(q["range_from"])
        if not faulty:
            q = {k: v for k, v in q.items() if k not in FAULTS}
        self.q = q
        if "barrier" in q:
            want = int(q["barrier"])
            deadline = time.monotonic() + int(q.get("barrier_ms", "5000")) / 1000.0
            with self.server.flight:
                while self.server.in_flight.get(self.path, 0) < want and time.monotonic() < deadline:
                    self.server.flight.wait(max(0.0, deadline - time.monotonic()))

        extra = []  # identity headers, on every answer
        for name, value in params:
            if name == "request_id":
                extra.append(("x-amz-request-id", value))
            elif name == "ms_request_id":
                extra.append(("x-ms-request-id", value))
            elif name == "header":
                extra.append(tuple(part.strip() for part in value.split(":", 1)))
        if "region" in q:
            extra.append(("x-amz-bucket-region", q["region"]))

        if "redirect_header" in q:
            redirect_extra = extra + [tuple(part.strip() for part in q["redirect_header"].split(":", 1))]
        else:
            redirect_extra = extra
        if "redirect_to" in q:
            return self.send(307, [("Location", q["redirect_to"])] + redirect_extra, b"", send_body)
        if q.get("redirect_html") == "1":
            return self.send(302, [("Location", "/html?token=secret123&x=1")] + redirect_extra, b"", send_body)
        if q.get("redirect_loop") == "1":
            return self.send(302, [("Location", self.path)] + redirect_extra, b"", send_body)
        if q.get("redirect") == "1":
            rest = urlencode([(k, v) for k, v in params if k != "redirect"])
            location = split.path + ("?" + rest if rest else "")
            return self.send(302, [("Location", location)] + redirect_extra, b"", send_body)
        if "status" in q:
            body = q.get("body", "").replace("{n}", str(n)).encode()
            if "body_size" in q:
                body = b"x" * int(q["body_size"])
            if q.get("echo_headers") == "1":
                body = self.echoed_request()
            return self.send(int(q["status"]), [("Content-Type", q.get("content_type", "text/plain"))] + extra,
                             body, send_body)
        if split.path == "/html":
            return self.send(200, [("Content-Type", "text/html; charset=utf-8")] + extra, HTML_PAGE, send_body)

        loaded = self.load(split.path)
        if loaded is None:
            return self.send(404, [("Content-Type", "text/plain")] + extra, b"Not Found", send_body)
        new_version = "change_after" in q and n > int(q["change_after"])
        if new_version:
            loaded = self.load("/" + q["change_to"]) if "change_to" in q else self.inverted(split.path, loaded)
            if loaded is None:
                return self.send(404, [("Content-Type", "text/plain")] + extra, b"Not Found", send_body)
        data, digest = loaded
        if q.get("empty") == "1":
            data = b""
        size = len(data)
        validators = []
        if q.get("no_validators") != "1":
            if q.get("no_etag") != "1":
                etag = '"%s"' % digest[:16]
                validators.append(("ETag", "W/" + etag if q.get("weak_etag") == "1" else etag))
            validators.append(("Last-Modified", NEW_VERSION_DATE if new_version else FIRST_VERSION_DATE))
        # Conditions are judged by the object's own validators; a proxy's
        # removal of them (strip_*) only changes what the answer shows.
        holds = q.get("ignore_conditions") == "1" or self.preconditions_hold(dict(validators))
        if q.get("strip_validators") == "1":
            validators = []
        elif q.get("strip_etag") == "1":
            validators = [v for v in validators if v[0] != "ETag"]
        extra = validators + extra
        if not holds:
            return self.send(412, [("Content-Type", "text/plain")] + extra, b"Precondition Failed", send_body)
        content_type = [("Content-Type", q.get("content_type", "application/octet-stream"))]
        several = None
        if q.get("ignore_range") != "1":
            several = parse_ranges(self.headers.get("Range"), size)
        if several == "unsatisfiable":
            return self.send(416, [("Content-Range", "bytes */%d" % size)] + extra, b"", send_body)
        if several is not None and q.get("single_range_only") == "1":
            return self.send(200, content_type + extra, data, send_body)
        if several is not None and q.get("coalesce") == "1":
            first, last = min(r[0] for r in several), max(r[1] for r in several)
            return self.send(206, content_type + [("Content-Range", "bytes %d-%d/%d" % (first, last, size))] + extra,
                             data[first:last + 1], send_body)
        if several is not None:
            if q.get("reverse_parts") == "1":
                several = several[::-1]
            if "drop_part" in q:
                del several[int(q["drop_part"]) - 1]
            body = b""
            for first, last in several:
                body += ("\r\n--%s\r\n%s: %s\r\nContent-Range: bytes %d-%d/%d\r\n\r\n" % (
                    BOUNDARY, content_type[0][0], content_type[0][1], first, last, size)).encode("latin-1")
                body += data[first:last + 1]
            body += ("\r\n--%s--\r\n" % BOUNDARY).encode("latin-1")
            return self.send(206, [("Content-Type", "multipart/byteranges; boundary=" + BOUNDARY)] + extra,
                             body, send_body)
        wanted = None if q.get("ignore_range") == "1" else parse_range(self.headers.get("Range"), size)
        if wanted == "unsatisfiable":
            return self.send(416, [("Content-Range", "bytes */%d" % size)] + extra, b"", send_body)
        if wanted is None:
            return self.send(200, content_type + extra, data, send_body)

        start, end = wanted
        body = data[start:end + 1]
        if "short_by" in q:
            body = body[:max(0, len(body) - int(q["short_by"]))]
            end = start + len(body) - 1
        if "extra_bytes" in q:
            more = int(q["extra_bytes"])
            tail = data[end + 1:end + 1 + more]
            body += tail + b"x" * (more - len(tail))
        claimed = int(q.get("content_range_start", start))
        content_range = [("Content-Range", q.get("content_range", "bytes %d-%d/%d" % (claimed, claimed + end - start, size)))]
        if q.get("no_content_range") == "1":
            content_range = []
        return self.send(206, content_type + content_range + extra, body, send_body)

    def echoed_request(self):
        """The request as a careless error page quotes it (never logged)."""
        text = ""
        authorization = self.headers.get("Authorization")
        if authorization is not None:
            text += "Authorization: %s\n" % authorization
            scheme, _, credentials = authorization.partition(" ")
            if scheme.lower() == "basic":
                try:
                    text += "Basic credentials: %s\n" % base64.b64decode(credentials).decode("utf-8", "replace")
                except ValueError:
                    pass
        text += "%s %s\n" % (self.command, self.path)
        text += "".join("%s: %s\n" % (name, value) for name, value in self.headers.items())
        return text.encode("utf-8", "replace")

    def preconditions_hold(self, validators):
        """RFC 9110 13.2.2: If-Match first (strong comparison), else
        If-Unmodified-Since."""
        if_match = self.headers.get("If-Match")
        if if_match is not None:
            etag = validators.get("ETag")
            if if_match.strip() == "*":
                return True
            wanted = [t.strip() for t in if_match.split(",")]
            return etag is not None and not etag.startswith("W/") and etag in wanted
        since = self.headers.get("If-Unmodified-Since")
        modified = validators.get("Last-Modified")
        if since is not None and modified is not None:
            try:
                return email.utils.parsedate_to_datetime(modified) <= email.utils.parsedate_to_datetime(since)
            except (TypeError, ValueError):
                return True  # an unreadable date is ignored
        return True

    def load(self, url_path):
        """(bytes, md5 hex) of the file, or None. Kept while the file's size
        and mtime stay: hashing a large object on every request would make
        the server, not the client, what a test measures."""
        path = os.path.realpath(os.path.join(self.server.root, url_path.lstrip("/")))
        if not path.startswith(self.server.root + os.sep) or not os.path.isfile(path):
            return None
        st = os.stat(path)
        stamp = (st.st_ino, st.st_size, st.st_mtime_ns)
        with self.server.lock:
            cached = self.server.files.get(path)
        if cached and cached[0] == stamp:
            return cached[1]
        with open(path, "rb") as f:
            data = f.read()
        loaded = (data, hashlib.md5(data).hexdigest())
        # File times tick coarsely: a file written moments ago may be written
        # again within the same tick, so only an older one is kept.
        if time.time() - st.st_mtime > 0.05:
            with self.server.lock:
                self.server.files[path] = (stamp, loaded)
        return loaded

    def inverted(self, url_path, loaded):
        """The object's new version when no change_to names one: each byte
        inverted, so the size stays."""
        key = ("inverted", url_path, loaded[1])
        with self.server.lock:
            cached = self.server.files.get(key)
        if cached:
            return cached
        data = loaded[0].translate(bytes(range(255, -1, -1)))
        result = (data, hashlib.md5(data).hexdigest())
        with self.server.lock:
            self.server.files[key] = result
        return result

    # -- the wire ----------------------------------------------------------
    def send(self, status, headers, body, send_body):
        q = self.q
        reset_after = int(q["reset_after"]) if "reset_after" in q else None
        no_length = q.get("no_length") == "1"
        sent = len(body) if reset_after is None else min(reset_after, len(body))
        self.server.log({
            "method": self.command, "target": self.path,
            "range": self.headers.get("Range", ""), "auth": "Authorization" in self.headers,
            "auth_length": len(self.headers.get("Authorization", "")),
            "user_agent": self.headers.get("User-Agent", ""),
            "status": status, "bytes": sent if send_body else 0,
            "in_flight": self.server.peak.get(self.path, 0),
            "headers": [name.lower() for name in self.headers.keys()],
            "accept_encoding": self.headers.get("Accept-Encoding", ""),
            "if_match": self.headers.get("If-Match", ""),
            "if_unmodified_since": self.headers.get("If-Unmodified-Since", ""),
        })

        if q.get("gzip") == "1" and status in (200, 206):
            body = gzip.compress(body)
            headers = headers + [("Content-Encoding", "gzip")]
        if no_length:
            headers = [h for h in headers if h[0] != "Content-Range"] + [("Connection", "close")]
            self.close_connection = True
        else:
            headers = headers + [("Content-Length", str(len(body)))]
        case = q.get("header_case")
        if case in ("upper", "lower"):
            headers = [(name.upper() if case == "upper" else name.lower(), value) for name, value in headers]
        reason = self.responses.get(status, ("Status",))[0]
        head = "%s %d %s\r\n" % (q.get("status_prefix", "HTTP/1.1"), status, reason)
        head += "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
        try:
            self.wfile.write(head.encode("latin-1"))
            if "stall_ms" in q and self.range_start() >= int(q.get("stall_from", "0")):
                time.sleep(int(q["stall_ms"]) / 1000.0)
            if not send_body:
                return
            if reset_after is not None:
                self.wfile.write(body[:reset_after])
                self.reset_connection()
                return
            if "trickle" in q and status in (200, 206):
                body = self.trickle(body, int(q["trickle"]), int(q.get("trickle_ms", "0")))
            self.wfile.write(body)
        except OSError:
            self.close_connection = True  # the client hung up; nothing to tell it

    def trickle(self, body, rate, limit_ms):
        """Writes `body` at `rate` bytes per second, for at most `limit_ms`
        (0: no limit), and returns what is left to send."""
        piece = max(1, rate // 10)
        pause = piece / float(rate)
        start = time.monotonic()
        while body and (limit_ms <= 0 or (time.monotonic() - start) * 1000 < limit_ms):
            self.wfile.write(body[:piece])
            self.wfile.flush()
            body = body[piece:]
            time.sleep(pause)
        return body

    def range_start(self):
        """The first byte of the request's `bytes=A-...` range; 0 without one."""
        value = self.headers.get("Range", "")
        try:
            return int(value[6:].split("-", 1)[0]) if value.startswith("bytes=") else 0
        except ValueError:
            return 0

    def reset_connection(self):
        """Closes the socket at once with an RST instead of a FIN."""
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        os.close(self.connection.detach())
        self.close_connection = True


def serve(root, log_path, host="127.0.0.1"):
    """A server bound to a free port on `host` (a loopback address); the
    caller runs serve_forever() and, to stop it, shutdown() and server_close()."""
    return FaultServer(root, log_path, host)
