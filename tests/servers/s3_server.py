#!/usr/bin/python3
"""A loopback S3 server for the S3 provider's tests: serves objects with Range
support and checks every signed request with AWS's own Signature Version 4
signer (botocore, Debian's python3-botocore). Run with /usr/bin/python3;
launch.py starts it as the kind `s3`, or on its own:

    /usr/bin/python3 s3_server.py --root DIR [--port N] [--log FILE]
                                  [--credentials FILE] [--region R]

Objects: `<root>/<bucket>/<key>`, addressed path-style (`/bucket/key` on any
host) or virtual-hosted (Host `bucket.localhost[:port]`, path `/key`). The key
is the URL path percent-decoded, taken whole (`/b//x` is the key `/x`). As in
S3, a key is a name, not a path: its "." and ".." segments are names too, kept
on disk as "%2E" and "%2E%2E" (the key `a/../x` is the file `a/%2E%2E/x`).

A bucket is a directory under the root. Two files in it set it up:
  .public   anonymous requests may read it (otherwise 403 AccessDenied)
  .region   the region it lives in (default: the server's, --region, "us-east-1").
            A request signed for another region gets 400
            AuthorizationHeaderMalformed, an anonymous one 301 PermanentRedirect;
            both carry `x-amz-bucket-region`, as S3 does.
  .redirect a base URL (such as http://127.0.0.2:PORT): every request for the
            bucket gets 307 TemporaryRedirect to that base followed by the
            request's path and query, before any check, as S3 sends clients
            of a new bucket to its regional endpoint.
  .endless  a hostile listing: every ListObjectsV2 page of the bucket says it
            is truncated and hands out a new continuation token, so a client
            that trusts it pages forever. The file's text chooses the pages:
            `empty` (no entries at all) or `entries` (the bucket's first
            object, again on every page).
  .prefix-per-key  listing pages end with the last key rather than the last
            common prefix, and the next page starts after that key: a common
            prefix whose keys span pages comes back on each of them, as some
            S3-compatible stores answer.

Credentials: a JSON file, re-read on every request (so a test may write it
after the start), by default `<root>/.s3-credentials.json`:
  {"credentials": [{"access_key": "...", "secret_key": "...",
                    "session_token": "..." (optional)}]}

A signed request is verified by recomputing its signature with botocore's
S3SigV4Auth from the request as received (method, path, query, the headers it
names in SignedHeaders) and the secret of its access key. Failures answer as S3
does, with an XML <Error> body and `x-amz-request-id`:
  403 InvalidAccessKeyId     unknown access key
  403 SignatureDoesNotMatch  wrong signature, or SignedHeaders not as computed
  403 InvalidToken           session token missing, unexpected or wrong
  403 RequestTimeTooSkewed   x-amz-date more than 15 minutes away from now
  400 AuthorizationHeaderMalformed  unparsable header, or the wrong region
  400 InvalidRequest         no x-amz-content-sha256 or x-amz-date header
  404 NoSuchBucket / NoSuchKey
  416 InvalidRange           a range that starts past the object's end
Objects: 200 (whole) or 206 with Content-Range and Content-Length, each with
an ETag (the quoted MD5 of the object) and Last-Modified (the file's time).
If-Match and If-Unmodified-Since are honoured: 412 PreconditionFailed when they
fail, checked after the signature and before the range.

Listing: GET on the bucket itself (`/bucket` or `/bucket/` path-style, `/` on
a virtual host) with `list-type=2` in the query answers ListObjectsV2, signed
and authorised like a GET of an object: `prefix`, `delimiter` (common
prefixes count toward the page, as in S3), `max-keys` (default 1000, at most
1000) and `continuation-token` (opaque, from the previous page's
`NextContinuationToken`). Keys come sorted byte-wise; a GET on the bucket
without `list-type=2` is 400 InvalidRequest.

Every request is appended to the log as one JSON line before it is answered:
  {"method", "target", "host", "range" ("" when absent), "auth" (whether an
   Authorization header came; its value, like any secret, is never
   logged), "access_key" (the key id that signed it, "" when unsigned),
   "user_agent", "status", "bytes" (body bytes of the answer)}
"""

import argparse
import base64
import calendar
import email.utils
import hashlib
import hmac
import json
import os
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote_to_bytes, urlsplit
from xml.sax.saxutils import escape

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

from fault_server import parse_range  # the same single-range rules as every test server

DEFAULT_REGION = "us-east-1"
MAX_SKEW_S = 15 * 60
AUTH_PATTERN = re.compile(
    r"^AWS4-HMAC-SHA256 Credential=([^/,\s]+)/(\d{8})/([^/,\s]+)/s3/aws4_request,\s*"
    r"SignedHeaders=([a-z0-9;-]+),\s*Signature=([0-9a-f]{64})$")
BUCKET_PATTERN = re.compile(r"^[A-Za-z0-9_-][A-Za-z0-9._-]*$")
RESERVED_KEYS = (b".public", b".region", b".redirect", b".endless", b".prefix-per-key")


class S3Error(Exception):
    """An S3 error answer."""

    def __init__(self, status, code, message, headers=(), extra=()):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message
        self.headers = list(headers)
        self.extra = list(extra)  # (element, text) added to the XML body


class S3Server(ThreadingHTTPServer):
    daemon_threads = True
    # The reader opens its pool's connections at once; past the default
    # backlog of 5 the kernel drops the rest, and each waits a second to retry.
    request_queue_size = 64
    allow_reuse_address = True

    def __init__(self, root, log_path, credentials_path=None, region=DEFAULT_REGION, port=0):
        super().__init__(("127.0.0.1", port), S3Handler)
        self.root = os.path.realpath(root)
        self.log_path = log_path
        self.credentials_path = credentials_path or os.path.join(self.root, ".s3-credentials.json")
        self.region = region
        self.lock = threading.Lock()
        self.requests = 0

    def next_request_id(self):
        with self.lock:
            self.requests += 1
            return "%016X" % (0x5E3A000000000000 + self.requests)

    def credentials(self):
        """{access_key: {"secret_key", "session_token"}} from the JSON file."""
        try:
            with open(self.credentials_path, encoding="utf-8") as f:
                entries = json.load(f).get("credentials", [])
        except (OSError, ValueError):
            return {}
        return {e["access_key"]: e for e in entries if "access_key" in e and "secret_key" in e}

    def log(self, record):
        if not self.log_path:
            return
        with self.lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")

    def handle_error(self, request, client_address):
        pass  # a client that hangs up mid-answer is not the server's concern


class S3Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def version_string(self):
        return "nimbra-s3-test"

    def log_message(self, format, *args):
        pass  # the JSON log is the record

    def do_GET(self):
        self.answer(send_body=True)

    def do_HEAD(self):
        self.answer(send_body=False)

    # -- one request ---------------------------------------------------------
    def answer(self, send_body):
        request_id = self.server.next_request_id()
        split = urlsplit(self.path)
        try:
            bucket, key = self.address(split.path)
            bucket_dir = os.path.join(self.server.root, bucket)
            if not os.path.isdir(bucket_dir):
                raise S3Error(404, "NoSuchBucket", "The specified bucket does not exist",
                              extra=[("BucketName", bucket)])
            redirect = self.bucket_redirect(bucket_dir)
            if redirect:
                raise S3Error(307, "TemporaryRedirect", "Please re-send this request to the "
                              "specified temporary endpoint. Continue to use the original request "
                              "endpoint for future requests.",
                              headers=[("Location", redirect + self.path)],
                              extra=[("Endpoint", redirect)])
            region = self.bucket_region(bucket_dir)
            self.authorize(bucket_dir, region)
            if key is None:
                body = self.list_objects(bucket, bucket_dir, split.query)
                return self.send(200, [("x-amz-request-id", request_id),
                                       ("Content-Type", "application/xml")], body, send_body)
            data = self.load(bucket_dir, key)
            modified = self.modified(bucket_dir, key)
            etag = '"%s"' % hashlib.md5(data).hexdigest()
            last_modified = email.utils.formatdate(modified, usegmt=True)
            if not self.preconditions_hold(etag, modified):
                raise S3Error(412, "PreconditionFailed", "At least one of the pre-conditions you "
                              "specified did not hold", headers=[("ETag", etag)],
                              extra=[("Condition", "If-Match")])
        except S3Error as e:
            return self.send_error_xml(e, request_id, split.path, send_body)

        size = len(data)
        wanted = parse_range(self.headers.get("Range"), size)
        common = [("x-amz-request-id", request_id), ("Accept-Ranges", "bytes"),
                  ("Content-Type", "application/octet-stream"), ("ETag", etag),
                  ("Last-Modified", last_modified)]
        if wanted == "unsatisfiable":
            error = S3Error(416, "InvalidRange", "The requested range is not satisfiable",
                            headers=[("Content-Range", "bytes */%d" % size)],
                            extra=[("RangeRequested", self.headers.get("Range", "")),
                                   ("ActualObjectSize", str(size))])
            return self.send_error_xml(error, request_id, split.path, send_body)
        if wanted is None:
            return self.send(200, common, data, send_body)
        start, end = wanted
        content_range = ("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        return self.send(206, common + [content_range], data[start:end + 1], send_body)

    def address(self, url_path):
        """(bucket, key bytes) from the Host header and the path."""
        host = self.headers.get("Host", "").rsplit(":", 1)[0].lower()
        if host.endswith(".localhost") and len(host) > len(".localhost"):
            bucket = host[:-len(".localhost")]
            key = url_path[1:] if url_path.startswith("/") else url_path
        else:
            path = url_path[1:] if url_path.startswith("/") else url_path
            bucket, _, key = path.partition("/")
        if not BUCKET_PATTERN.match(bucket):
            raise S3Error(404, "NoSuchBucket", "The specified bucket does not exist",
                          extra=[("BucketName", bucket)])
        key = unquote_to_bytes(key)
        if not key:
            if self.command == "GET" and urlsplit(self.path).query:
                return bucket, None  # the bucket itself: a listing
            raise S3Error(404, "NoSuchKey", "The specified key does not exist.")
        return bucket, key

    def preconditions_hold(self, etag, modified):
        if_match = self.headers.get("If-Match")
        if if_match is not None:
            return if_match.strip() == "*" or etag in [t.strip() for t in if_match.split(",")]
        since = self.headers.get("If-Unmodified-Since")
        if since is not None:
            try:
                return int(modified) <= email.utils.parsedate_to_datetime(since).timestamp()
            except (TypeError, ValueError):
                return True
        return True

    @staticmethod
    def bucket_redirect(bucket_dir):
        try:
            with open(os.path.join(bucket_dir, ".redirect"), encoding="utf-8") as f:
                return f.read().strip().rstrip("/") or None
        except OSError:
            return None

    @staticmethod
    def endless(bucket_dir):
        path = os.path.join(bucket_dir, ".endless")
        if not os.path.isfile(path):
            return ""
        with open(path, encoding="utf-8") as f:
            return f.read().strip()

    @staticmethod
    def bucket_region(bucket_dir):
        try:
            with open(os.path.join(bucket_dir, ".region"), encoding="utf-8") as f:
                return f.read().strip() or None
        except OSError:
            return None

    def authorize(self, bucket_dir, bucket_region):
        region = bucket_region or self.server.region
        authorization = self.headers.get("Authorization")
        if authorization is None:
            if region != self.server.region:
                raise S3Error(301, "PermanentRedirect",
                              "The bucket you are attempting to access must be addressed using "
                              "the specified endpoint. Please send all future requests to this "
                              "endpoint.", headers=[("x-amz-bucket-region", region)])
            if not os.path.exists(os.path.join(bucket_dir, ".public")):
                raise S3Error(403, "AccessDenied", "Access Denied")
            return

        match = AUTH_PATTERN.match(authorization)
        if match is None:
            raise S3Error(400, "AuthorizationHeaderMalformed",
                          "The authorization header is malformed.")
        access_key, scope_date, scope_region, signed_headers, signature = match.groups()
        known = self.server.credentials().get(access_key)
        if known is None:
            raise S3Error(403, "InvalidAccessKeyId",
                          "The AWS Access Key Id you provided does not exist in our records.",
                          extra=[("AWSAccessKeyId", access_key)])
        if scope_region != region:
            raise S3Error(400, "AuthorizationHeaderMalformed",
                          "The authorization header is malformed; the region '%s' is wrong; "
                          "expecting '%s'" % (scope_region, region),
                          headers=[("x-amz-bucket-region", region)], extra=[("Region", region)])
        for required in ("x-amz-content-sha256", "x-amz-date"):
            if required not in self.headers:
                raise S3Error(400, "InvalidRequest",
                              "Missing required header for this request: %s" % required)
        stamp = self.headers["x-amz-date"]
        try:
            signed_at = calendar.timegm(time.strptime(stamp, "%Y%m%dT%H%M%SZ"))
        except ValueError:
            raise S3Error(403, "AccessDenied", "AWS authentication requires a valid Date or "
                          "x-amz-date header")
        if abs(time.time() - signed_at) > MAX_SKEW_S:
            raise S3Error(403, "RequestTimeTooSkewed", "The difference between the request time "
                          "and the current time is too large.")
        token = known.get("session_token") or None
        if self.headers.get("x-amz-security-token") != token:
            raise S3Error(403, "InvalidToken",
                          "The provided token is malformed or otherwise invalid.")

        expected_headers, expected_signature = self.expected_signature(
            known, scope_region, signed_headers.split(";"), stamp)
        if (scope_date != stamp[:8] or signed_headers != expected_headers
                or not hmac.compare_digest(signature, expected_signature)):
            raise S3Error(403, "SignatureDoesNotMatch",
                          "The request signature we calculated does not match the signature you "
                          "provided. Check your key and signing method.",
                          extra=[("AWSAccessKeyId", access_key)])

    def expected_signature(self, known, region, signed_names, stamp):
        """(SignedHeaders, signature) that botocore computes for this request as
        received, over the headers the client says it signed."""
        headers = {}
        for name in signed_names:
            value = self.headers.get(name)
            if value is not None:
                headers[name] = value
        url = "http://%s%s" % (self.headers.get("Host", ""), self.path)
        request = AWSRequest(method=self.command, url=url, headers=headers)
        request.context["timestamp"] = stamp
        signer = botocore.auth.S3SigV4Auth(
            Credentials(known["access_key"], known["secret_key"], known.get("session_token")),
            "s3", region)
        canonical = signer.canonical_request(request)
        string_to_sign = signer.string_to_sign(request, canonical)
        names = signer.signed_headers(signer.headers_to_sign(request))
        return names, signer.signature(string_to_sign, request)

    @staticmethod
    def stored_keys(bucket_dir):
        """Every key in the bucket, sorted byte-wise, as (key bytes, path)."""
        keys = []
        for folder, _, files in os.walk(bucket_dir):
            for name in files:
                path = os.path.join(folder, name)
                relative = os.fsencode(os.path.relpath(path, bucket_dir))
                if relative in RESERVED_KEYS:
                    continue
                segments = relative.split(b"/")
                key = b"/".join(b"." * (len(s) // 3) if s in (b"%2E", b"%2E%2E") else s
                                for s in segments)
                keys.append((key, path))
        return sorted(keys)

    def list_objects(self, bucket, bucket_dir, query):
        """The ListObjectsV2 answer for the query, as XML bytes."""
        params = parse_qs(query, keep_blank_values=True)
        one = lambda name, default="": params.get(name, [default])[0]
        if one("list-type") != "2":
            raise S3Error(400, "InvalidRequest", "Only ListObjectsV2 (list-type=2) is served here")
        prefix, delimiter = os.fsencode(one("prefix")), os.fsencode(one("delimiter"))
        try:
            max_keys = min(int(one("max-keys", "1000")), 1000)
        except ValueError:
            raise S3Error(400, "InvalidArgument", "Provided max-keys not an integer or within "
                          "integer range")
        after = b""
        token = one("continuation-token")
        if token:
            try:
                after = base64.b64decode(token, validate=True)
            except ValueError:
                raise S3Error(400, "InvalidArgument", "The continuation token provided is incorrect")
        per_key = os.path.exists(os.path.join(bucket_dir, ".prefix-per-key"))
        contents, prefixes, truncated, last, counted = [], [], False, b"", 0
        endless = self.endless(bucket_dir)
        for key, path in [] if endless else self.stored_keys(bucket_dir):
            if not key.startswith(prefix) or (after and key <= after):
                continue
            if after.endswith(delimiter or b"\0") and delimiter and key.startswith(after):
                continue  # inside the common prefix the last page ended with
            rest = key[len(prefix):]
            cut = rest.find(delimiter) if delimiter else -1
            item = prefix + rest[:cut + len(delimiter)] if cut >= 0 else key
            folded = cut >= 0 and prefixes and prefixes[-1] == item
            if folded and not per_key:
                continue
            # S3 counts entries toward the page; the stores that page by key count keys.
            if (counted if per_key else len(contents) + len(prefixes)) == max_keys:
                truncated = True
                break
            counted += 1
            last = key if per_key else item
            if folded:
                continue
            if cut >= 0:
                prefixes.append(item)
            else:
                stat = os.stat(path)
                with open(path, "rb") as f:
                    etag = hashlib.md5(f.read()).hexdigest()
                modified = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(stat.st_mtime))
                contents.append((key, stat.st_size, modified, etag))
        if endless:
            truncated = True
            last = self.server.next_request_id().encode("ascii")
            if endless == "entries":
                key, path = self.stored_keys(bucket_dir)[0]
                with open(path, "rb") as f:
                    size = len(f.read())
                contents.append((key, size, "2024-01-01T00:00:00.000Z", "0" * 32))
        text = lambda b: escape(os.fsdecode(b))
        parts = ['<?xml version="1.0" encoding="UTF-8"?>\n'
                 '<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">',
                 "<Name>%s</Name><Prefix>%s</Prefix>" % (escape(bucket), text(prefix)),
                 "<KeyCount>%d</KeyCount><MaxKeys>%d</MaxKeys>" % (len(contents) + len(prefixes),
                                                                   max_keys)]
        if delimiter:
            parts.append("<Delimiter>%s</Delimiter>" % text(delimiter))
        parts.append("<IsTruncated>%s</IsTruncated>" % ("true" if truncated else "false"))
        for key, size, modified, etag in contents:
            parts.append("<Contents><Key>%s</Key><LastModified>%s</LastModified>"
                         "<ETag>&quot;%s&quot;</ETag><Size>%d</Size>"
                         "<StorageClass>STANDARD</StorageClass></Contents>"
                         % (text(key), modified, etag, size))
        for common in prefixes:
            parts.append("<CommonPrefixes><Prefix>%s</Prefix></CommonPrefixes>" % text(common))
        if token:
            parts.append("<ContinuationToken>%s</ContinuationToken>" % escape(token))
        if truncated:
            parts.append("<NextContinuationToken>%s</NextContinuationToken>"
                         % base64.b64encode(last).decode("ascii"))
        parts.append("</ListBucketResult>")
        return "".join(parts).encode("utf-8")

    @staticmethod
    def path_of(bucket_dir, key):
        if key in RESERVED_KEYS:
            raise S3Error(404, "NoSuchKey", "The specified key does not exist.")
        on_disk = b"/".join(b"%2E" * len(s) if s in (b".", b"..") else s for s in key.split(b"/"))
        path = os.path.realpath(os.fsdecode(os.fsencode(bucket_dir) + b"/" + on_disk))
        if not path.startswith(bucket_dir + os.sep) or not os.path.isfile(path):
            raise S3Error(404, "NoSuchKey", "The specified key does not exist.")
        return path

    @classmethod
    def load(cls, bucket_dir, key):
        with open(cls.path_of(bucket_dir, key), "rb") as f:
            return f.read()

    @classmethod
    def modified(cls, bucket_dir, key):
        return os.stat(cls.path_of(bucket_dir, key)).st_mtime

    # -- the wire ------------------------------------------------------------
    def send_error_xml(self, error, request_id, resource, send_body):
        parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<Error>',
                 "<Code>%s</Code>" % escape(error.code),
                 "<Message>%s</Message>" % escape(error.message)]
        parts += ["<%s>%s</%s>" % (k, escape(v), k) for k, v in error.extra]
        parts += ["<Resource>%s</Resource>" % escape(resource),
                  "<RequestId>%s</RequestId>" % request_id, "</Error>"]
        headers = [("x-amz-request-id", request_id), ("Content-Type", "application/xml")]
        self.send(error.status, headers + error.headers, "".join(parts).encode("utf-8"), send_body)

    def signing_key(self):
        """The access key id that signed the request ("" when unsigned): an
        identifier, not a secret, so the log may carry it."""
        match = re.search(r"Credential=([^/,\s]+)/", self.headers.get("Authorization", ""))
        return match.group(1) if match else ""

    def send(self, status, headers, body, send_body):
        self.server.log({
            "method": self.command, "target": self.path, "host": self.headers.get("Host", ""),
            "range": self.headers.get("Range", ""), "auth": "Authorization" in self.headers,
            "access_key": self.signing_key(),
            "user_agent": self.headers.get("User-Agent", ""),
            "status": status, "bytes": len(body) if send_body else 0,
        })
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            if send_body:
                self.wfile.write(body)
            self.wfile.flush()
        except OSError:
            self.close_connection = True  # the client hung up


def serve(root, log_path, credentials_path=None, region=DEFAULT_REGION, port=0):
    """A bound server on 127.0.0.1 (a free port unless `port`); the caller runs
    serve_forever() and shutdown()."""
    return S3Server(root, log_path, credentials_path, region, port)


def main():
    parser = argparse.ArgumentParser(description="Loopback S3 server for tests.")
    parser.add_argument("--root", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log")
    parser.add_argument("--credentials")
    parser.add_argument("--region", default=DEFAULT_REGION)
    args = parser.parse_args()
    server = serve(args.root, args.log, args.credentials, args.region, args.port)
    print("listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
