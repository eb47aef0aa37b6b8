#!/usr/bin/python3
"""A loopback Google Cloud Storage server for the GCS provider's tests: serves
objects the way the service's XML API does for a path-style GET, with Range
support and OAuth2 bearer tokens. Run with /usr/bin/python3; launch.py starts
it as the kind `gcs`, or on its own:

    /usr/bin/python3 gcs_server.py --root DIR [--port N] [--log FILE] [--tokens FILE]

Objects: `GET /BUCKET/KEY` (HEAD too) serves `<root>/<bucket>/<key>`. The key
is the rest of the URL path, percent-decoded and taken whole (`/b/a//c` is the
key `a//c`); a key that would leave its bucket's folder is not found.

A bucket is a directory under the root. A file `.public` in it lets anonymous
requests read it; every other request needs `Authorization: Bearer TOKEN` with
a TOKEN from the tokens file, re-read on every request (so a test may write it
after the start), by default `<root>/.gcs-tokens.json`:
  {"tokens": ["ya29.first", "ya29.second"]}

Answers, as the service gives them (errors with an XML <Error> body):
  401 AuthenticationRequired  no token for a private bucket, or a token that is
                              not in the file (also for a public bucket: a bad
                              credential is refused, not ignored)
  404 NoSuchBucket / NoSuchKey
  416 InvalidRange            a range that starts past the object's end, with
                              `Content-Range: bytes */SIZE`
  200 the whole object, or 206 with Content-Range, for a single range
Every answer carries `x-guploader-uploadid`, as the service's answers do.

Listing: `GET /storage/v1/b/BUCKET/o` answers the JSON API's objects.list,
authorised like a GET of an object: `prefix`, `delimiter` (the prefixes it
groups into `prefixes` count toward the page, as in the service),
`maxResults` (default 1000, at most 1000) and `pageToken` (opaque, from the
previous page's `nextPageToken`). Names come sorted byte-wise; sizes are
decimal strings, `updated` an RFC 3339 time. Its errors are JSON:
{"error": {"code", "message", "errors": [{"reason", "message"}]}}.
Objects carry an ETag and Last-Modified (the file's time).

Requests are routed by ROUTES (method and path pattern to a handler method),
so that further parts of the service (the JSON API's object listing, say)
are one more row and one more method.

Every request is appended to the log as one JSON line before it is answered:
  {"method", "target", "range" ("" when absent), "auth" (whether an
   Authorization header came; never its value), "user_agent", "status",
   "bytes" (body bytes of the answer)}
"""

import argparse
import base64
import email.utils
import hashlib
import itertools
import json
import os
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote_to_bytes, urlsplit
from xml.sax.saxutils import escape

from fault_server import parse_range  # the same single-range rules as every test server

BUCKET_PATTERN = re.compile(r"^[A-Za-z0-9_.-]+$")
RESERVED_NAMES = (".public",)


class GcsError(Exception):
    """An error answer of the XML API."""

    def __init__(self, status, code, message, headers=()):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message
        self.headers = list(headers)


class GcsServer(ThreadingHTTPServer):
    daemon_threads = True
    # The reader opens its pool's connections at once; past the default
    # backlog of 5 the kernel drops the rest, and each waits a second to retry.
    request_queue_size = 64

    def __init__(self, root, log_path, tokens_path=None, port=0):
        super().__init__(("127.0.0.1", port), GcsHandler)
        self.root = os.path.realpath(root)
        self.log_path = log_path
        self.tokens_path = tokens_path or os.path.join(self.root, ".gcs-tokens.json")
        self.lock = threading.Lock()
        self.upload_ids = itertools.count(1)

    def tokens(self):
        try:
            with open(self.tokens_path, encoding="utf-8") as f:
                return set(json.load(f).get("tokens", []))
        except (OSError, ValueError):
            return set()

    def log(self, record):
        if not self.log_path:
            return
        with self.lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")

    def handle_error(self, request, client_address):
        pass  # a client that hangs up mid-answer is not the server's concern


class GcsHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    # (method, path pattern, handler name); the first match answers.
    ROUTES = [
        ("GET", re.compile(r"^/storage/v1/b/(?P<bucket>[^/]+)/o$"), "list_objects"),
        ("GET", re.compile(r"^/(?P<bucket>[^/]+)/(?P<key>.+)$"), "get_object"),
        ("HEAD", re.compile(r"^/(?P<bucket>[^/]+)/(?P<key>.+)$"), "get_object"),
    ]

    def log_message(self, format, *args):
        pass  # the JSON log is the record

    def do_GET(self):
        self.dispatch()

    def do_HEAD(self):
        self.dispatch()

    def dispatch(self):
        path = urlsplit(self.path).path
        try:
            for method, pattern, handler in self.ROUTES:
                match = pattern.match(path) if method == self.command else None
                if match:
                    return getattr(self, handler)(**match.groupdict())
            raise GcsError(404, "NotFound", "No such resource.")
        except GcsError as e:
            body = ("<?xml version='1.0' encoding='UTF-8'?><Error><Code>%s</Code><Message>%s</Message>"
                    "</Error>" % (escape(e.code), escape(e.message))).encode()
            self.send(e.status, [("Content-Type", "application/xml; charset=UTF-8")] + e.headers, body)

    # -- the caller's credential ---------------------------------------------
    def authorize(self, bucket_dir):
        """Raises unless the request may read the bucket at `bucket_dir`."""
        header = self.headers.get("Authorization")
        if header is None:
            if os.path.isfile(os.path.join(bucket_dir, ".public")):
                return
            raise GcsError(401, "AuthenticationRequired",
                           "Anonymous caller does not have storage.objects.get access.")
        scheme, _, token = header.partition(" ")
        if scheme != "Bearer" or token not in self.server.tokens():
            raise GcsError(401, "AuthenticationRequired", "Invalid Credentials")

    # -- routes ----------------------------------------------------------------
    def get_object(self, bucket, key):
        bucket_dir = os.path.join(self.server.root, bucket)
        if not BUCKET_PATTERN.match(bucket) or not os.path.isdir(bucket_dir):
            raise GcsError(404, "NoSuchBucket", "The specified bucket does not exist.")
        self.authorize(bucket_dir)
        key_text = unquote_to_bytes(key).decode("utf-8", "surrogateescape")
        path = os.path.realpath(os.path.join(bucket_dir, key_text))
        inside = path.startswith(os.path.realpath(bucket_dir) + os.sep)
        if not inside or os.path.basename(path) in RESERVED_NAMES or not os.path.isfile(path):
            raise GcsError(404, "NoSuchKey", "The specified key does not exist.")
        with open(path, "rb") as f:
            data = f.read()
        size = len(data)
        headers = [("Content-Type", "application/octet-stream"), ("ETag", '"%s"' % self.etag(path)),
                   ("Last-Modified", email.utils.formatdate(os.stat(path).st_mtime, usegmt=True))]
        wanted = parse_range(self.headers.get("Range"), size)
        if wanted == "unsatisfiable":
            raise GcsError(416, "InvalidRange", "The requested range cannot be satisfied.",
                           [("Content-Range", "bytes */%d" % size)])
        if wanted is None:
            return self.send(200, headers, data)
        start, end = wanted
        headers.append(("Content-Range", "bytes %d-%d/%d" % (start, end, size)))
        return self.send(206, headers, data[start:end + 1])

    def list_objects(self, bucket):
        try:
            body = json.dumps(self.listing(unquote_to_bytes(bucket).decode("utf-8", "replace")))
        except GcsError as e:
            error = {"error": {"code": e.status, "message": e.message,
                               "errors": [{"reason": e.code, "message": e.message}]}}
            return self.send(e.status, [("Content-Type", "application/json; charset=UTF-8")],
                             json.dumps(error).encode())
        return self.send(200, [("Content-Type", "application/json; charset=UTF-8")], body.encode())

    def listing(self, bucket):
        """The objects.list answer for this request, as a dict."""
        bucket_dir = os.path.join(self.server.root, bucket)
        if not BUCKET_PATTERN.match(bucket) or not os.path.isdir(bucket_dir):
            raise GcsError(404, "notFound", "The specified bucket does not exist.")
        self.authorize(bucket_dir)
        params = parse_qs(urlsplit(self.path).query, keep_blank_values=True)
        one = lambda name, default="": params.get(name, [default])[0]
        prefix, delimiter = one("prefix"), one("delimiter")
        try:
            max_results = min(int(one("maxResults", "1000")), 1000)
        except ValueError:
            raise GcsError(400, "invalid", "Invalid value for maxResults")
        token = one("pageToken")
        try:
            after = base64.b64decode(token, validate=True).decode("utf-8") if token else ""
        except ValueError:
            raise GcsError(400, "invalid", "Invalid page token")
        names = []
        for folder, _, files in os.walk(bucket_dir):
            for name in files:
                relative = os.path.relpath(os.path.join(folder, name), bucket_dir)
                if relative not in RESERVED_NAMES:
                    names.append(relative)
        items, prefixes, last, truncated = [], [], "", False
        for name in sorted(names, key=lambda n: n.encode("utf-8", "surrogateescape")):
            if not name.startswith(prefix) or (after and name <= after):
                continue
            if delimiter and after.endswith(delimiter) and name.startswith(after):
                continue  # inside the prefix the last page ended with
            rest = name[len(prefix):]
            cut = rest.find(delimiter) if delimiter else -1
            item = prefix + rest[:cut + len(delimiter)] if cut >= 0 else name
            if cut >= 0 and prefixes and prefixes[-1] == item:
                continue
            if len(items) + len(prefixes) == max_results:
                truncated = True
                break
            if cut >= 0:
                prefixes.append(item)
            else:
                path = os.path.join(bucket_dir, name)
                stat = os.stat(path)
                items.append({"kind": "storage#object", "name": name, "bucket": bucket,
                              "size": str(stat.st_size), "etag": self.etag(path),
                              "updated": time.strftime("%Y-%m-%dT%H:%M:%S.000Z",
                                                       time.gmtime(stat.st_mtime))})
            last = item
        answer = {"kind": "storage#objects"}
        if items:
            answer["items"] = items
        if prefixes:
            answer["prefixes"] = prefixes
        if truncated:
            answer["nextPageToken"] = base64.b64encode(last.encode("utf-8")).decode("ascii")
        return answer

    @staticmethod
    def etag(path):
        with open(path, "rb") as f:
            return base64.b64encode(hashlib.md5(f.read()).digest()).decode("ascii")

    # -- the wire --------------------------------------------------------------
    def send(self, status, headers, body):
        send_body = self.command != "HEAD"
        self.server.log({
            "method": self.command, "target": self.path,
            "range": self.headers.get("Range", ""), "auth": "Authorization" in self.headers,
            "user_agent": self.headers.get("User-Agent", ""),
            "status": status, "bytes": len(body) if send_body else 0,
        })
        self.send_response(status)
        for name, value in headers + [("x-guploader-uploadid", "nimbra-test-%d" % next(self.server.upload_ids)),
                                      ("Content-Length", str(len(body)))]:
            self.send_header(name, value)
        self.end_headers()
        if send_body:
            try:
                self.wfile.write(body)
            except OSError:
                self.close_connection = True  # the client hung up


def serve(root, log_path, tokens_path=None, port=0):
    """A server bound to 127.0.0.1 (a free port unless `port` is given); the
    caller runs serve_forever() and, to stop it, shutdown() and server_close()."""
    return GcsServer(root, log_path, tokens_path, port)


def main():
    parser = argparse.ArgumentParser(description="A loopback GCS server for tests.")
    parser.add_argument("--root", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log")
    parser.add_argument("--tokens")
    args = parser.parse_args()
    server = serve(args.root, args.log, args.tokens, args.port)
    print("listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
