#!/usr/bin/python3
"""A loopback token server for the credential tests: it plays AWS STS
(AssumeRole, AssumeRoleWithWebIdentity), the EC2 instance metadata service
(IMDSv2) and the container credentials endpoint, and issues short-lived
credentials that the S3 test server (s3_server.py) then accepts.

    /usr/bin/python3 token_server.py --credentials FILE [--web-token TEXT]
                                     [--container-token TEXT] [--log FILE]

--credentials is the S3 server's credentials file ({"credentials": [...]}).
Its keys are the ones an AssumeRole request may be signed with (checked with
botocore's own SigV4 signer, service "sts", the region of the request's
scope), and every credential issued is added to it (written atomically), so
the S3 server knows them at once.

The request chooses the behaviour through a leading path segment, which the
client gets by configuring the endpoint with it
(AWS_ENDPOINT_URL_STS=http://127.0.0.1:PORT/lifetime-120, say):
  /lifetime-N     issued credentials expire N seconds after issue (default 3600)
  /fail-after-N   the first N issues on this prefix succeed, later requests
                  fail (STS: 403 AccessDenied; others: 500)
  /key-TEXT       nothing but a name, so that a test gets a prefix (and a
                  client-side cache) of its own
They may be combined: /key-a/lifetime-30/fail-after-1/...

Endpoints (after the prefix):
  POST /          STS; the form's Action is AssumeRole (signed) or
                  AssumeRoleWithWebIdentity (WebIdentityToken must equal
                  --web-token). XML answers as STS gives them.
  PUT  /latest/api/token                      IMDSv2 session token (needs
                  X-aws-ec2-metadata-token-ttl-seconds)
  GET  /latest/meta-data/iam/security-credentials/        the role name
  GET  /latest/meta-data/iam/security-credentials/<role>  its credentials (JSON)
                  (both need X-aws-ec2-metadata-token with the issued token)
  GET  /container  container credentials (JSON); Authorization must equal
                  --container-token when one is given

Every request is appended to the log as one JSON line: {"method", "path",
"kind" (sts-assume-role, sts-web-identity, imds-token, imds-role, imds-
credentials, container), "status", "issued" (the access key id issued, or
""), "signer" (the access key id that signed an AssumeRole)}. No secret is
ever logged.
"""

import argparse
import datetime
import json
import os
import re
import secrets
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs
from xml.sax.saxutils import escape

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

AUTH_PATTERN = re.compile(
    r"^AWS4-HMAC-SHA256 Credential=([^/,\s]+)/(\d{8})/([^/,\s]+)/sts/aws4_request,\s*"
    r"SignedHeaders=([a-z0-9;-]+),\s*Signature=([0-9a-f]{64})$")
PREFIX = re.compile(r"^/(lifetime|fail-after|key)-(\w+)(?=/|$)")
ROLE_NAME = "nimbra-instance-role"


class TokenServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, credentials_path, log_path, web_token, container_token, port=0):
        super().__init__(("127.0.0.1", port), TokenHandler)
        self.credentials_path = credentials_path
        self.log_path = log_path
        self.web_token = web_token
        self.container_token = container_token
        self.lock = threading.Lock()
        self.issued = {}        # prefix -> number of credentials issued
        self.imds_tokens = set()
        self.counter = 0

    def known(self):
        with self.lock, open(self.credentials_path, encoding="utf-8") as f:
            entries = json.load(f).get("credentials", [])
        return {e["access_key"]: e for e in entries if "access_key" in e}

    def issue(self, prefix, lifetime_s, fail_after):
        """New credentials, added to the S3 server's file; None when the
        prefix's issues are used up."""
        with self.lock:
            count = self.issued.get(prefix, 0)
            if fail_after is not None and count >= fail_after:
                return None
            self.issued[prefix] = count + 1
            self.counter += 1
            entry = {"access_key": "ASIANIMBRA%06d" % self.counter,
                     "secret_key": secrets.token_urlsafe(30),
                     "session_token": secrets.token_urlsafe(60)}
            with open(self.credentials_path, encoding="utf-8") as f:
                document = json.load(f)
            document.setdefault("credentials", []).append(entry)
            temporary = self.credentials_path + ".tmp"
            with open(temporary, "w", encoding="utf-8") as f:
                json.dump(document, f)
            os.replace(temporary, self.credentials_path)
        expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=lifetime_s)
        return dict(entry, expiration=expires.strftime("%Y-%m-%dT%H:%M:%SZ"))

    def log(self, record):
        if self.log_path:
            with self.lock, open(self.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")

    def handle_error(self, request, client_address):
        pass


class TokenHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.route()

    def do_PUT(self):
        self.route()

    def do_POST(self):
        self.route()

    def route(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        self.body = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        prefix, lifetime_s, fail_after = "", 3600, None
        while True:
            m = PREFIX.match(path)
            if not m:
                break
            prefix += m.group(0)
            if m.group(1) == "lifetime":
                lifetime_s = int(m.group(2))
            elif m.group(1) == "fail-after":
                fail_after = int(m.group(2))
            path = path[m.end():]
        self.record = {"method": self.command, "path": self.path, "kind": "", "issued": "",
                       "signer": ""}
        self.prefix, self.lifetime_s, self.fail_after = prefix, lifetime_s, fail_after
        if self.command == "POST" and path in ("", "/"):
            return self.sts()
        if self.command == "PUT" and path == "/latest/api/token":
            return self.imds_token()
        base = "/latest/meta-data/iam/security-credentials/"
        if self.command == "GET" and path.startswith(base):
            return self.imds_credentials(path[len(base):])
        if self.command == "GET" and path == "/container":
            return self.container()
        self.send(404, "text/plain", b"not found")

    # -- STS -------------------------------------------------------------------
    def sts(self):
        form = {k: v[0] for k, v in parse_qs(self.body.decode("utf-8"), keep_blank_values=True).items()}
        action = form.get("Action", "")
        if action == "AssumeRole":
            self.record["kind"] = "sts-assume-role"
            problem = self.check_signature()
            if problem:
                return self.sts_error(403, "SignatureDoesNotMatch", problem)
            if not form.get("RoleArn") or not form.get("RoleSessionName"):
                return self.sts_error(400, "ValidationError", "RoleArn and RoleSessionName are required")
        elif action == "AssumeRoleWithWebIdentity":
            self.record["kind"] = "sts-web-identity"
            if self.headers.get("Authorization"):
                return self.sts_error(400, "InvalidRequest", "AssumeRoleWithWebIdentity is not signed")
            if form.get("WebIdentityToken") != self.server.web_token:
                return self.sts_error(400, "InvalidIdentityToken", "The web identity token is not valid")
            if not form.get("RoleArn") or not form.get("RoleSessionName"):
                return self.sts_error(400, "ValidationError", "RoleArn and RoleSessionName are required")
        else:
            return self.sts_error(400, "InvalidAction", "Unknown action")
        issued = self.issue()
        if issued is None:
            return self.sts_error(403, "AccessDenied", "Not authorized to perform sts:%s" % action)
        xml = ("<{0}Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><{0}Result>"
               "<Credentials><AccessKeyId>{1}</AccessKeyId><SecretAccessKey>{2}</SecretAccessKey>"
               "<SessionToken>{3}</SessionToken><Expiration>{4}</Expiration></Credentials>"
               "</{0}Result><ResponseMetadata><RequestId>r-1</RequestId></ResponseMetadata>"
               "</{0}Response>").format(action, escape(issued["access_key"]),
                                        escape(issued["secret_key"]),
                                        escape(issued["session_token"]), issued["expiration"])
        self.send(200, "text/xml", xml.encode("utf-8"))

    def check_signature(self):
        """None when the request is signed by a known key, else why not."""
        m = AUTH_PATTERN.match(self.headers.get("Authorization", ""))
        if not m:
            return "missing or malformed Authorization"
        access_key, _, region, signed_headers, signature = m.groups()
        self.record["signer"] = access_key
        known = self.server.known().get(access_key)
        if known is None:
            return "unknown access key"
        if self.headers.get("x-amz-security-token") != (known.get("session_token") or None):
            return "wrong or missing session token"
        headers = {name: self.headers[name] for name in signed_headers.split(";")
                   if self.headers.get(name) is not None}
        request = AWSRequest(method="POST", url="http://%s%s" % (self.headers["Host"], self.path),
                             headers=headers, data=self.body)
        request.context["timestamp"] = self.headers.get("x-amz-date", "")
        signer = botocore.auth.SigV4Auth(
            Credentials(known["access_key"], known["secret_key"], known.get("session_token")),
            "sts", region)
        canonical = signer.canonical_request(request)
        expected = signer.signature(signer.string_to_sign(request, canonical), request)
        if expected != signature or signer.signed_headers(signer.headers_to_sign(request)) != signed_headers:
            return "the signature does not match"
        return None

    def sts_error(self, status, code, message):
        xml = ("<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error>"
               "<Type>Sender</Type><Code>%s</Code><Message>%s</Message></Error>"
               "<RequestId>r-2</RequestId></ErrorResponse>") % (escape(code), escape(message))
        self.send(status, "text/xml", xml.encode("utf-8"))

    # -- IMDSv2 and container --------------------------------------------------
    def imds_token(self):
        self.record["kind"] = "imds-token"
        if not self.headers.get("X-aws-ec2-metadata-token-ttl-seconds"):
            return self.send(400, "text/plain", b"missing ttl")
        token = secrets.token_urlsafe(24)
        with self.server.lock:
            self.server.imds_tokens.add(token)
        self.send(200, "text/plain", token.encode("ascii"))

    def imds_credentials(self, role):
        self.record["kind"] = "imds-credentials" if role else "imds-role"
        with self.server.lock:
            valid = self.headers.get("X-aws-ec2-metadata-token") in self.server.imds_tokens
        if not valid:
            return self.send(401, "text/plain", b"")
        if not role:
            return self.send(200, "text/plain", ROLE_NAME.encode("ascii"))
        if role != ROLE_NAME:
            return self.send(404, "text/plain", b"")
        self.json_credentials()

    def container(self):
        self.record["kind"] = "container"
        wanted = self.server.container_token
        if wanted and self.headers.get("Authorization") != wanted:
            return self.send(401, "application/json", b'{"message": "unauthorized"}')
        self.json_credentials()

    def json_credentials(self):
        issued = self.issue()
        if issued is None:
            return self.send(500, "application/json", b'{"message": "no more credentials"}')
        body = {"Code": "Success", "Type": "AWS-HMAC", "AccessKeyId": issued["access_key"],
                "SecretAccessKey": issued["secret_key"], "Token": issued["session_token"],
                "Expiration": issued["expiration"], "RoleArn": "arn:aws:iam::123456789012:role/x"}
        self.send(200, "application/json", json.dumps(body).encode("utf-8"))

    # -- the wire ----------------------------------------------------------------
    def issue(self):
        issued = self.server.issue(self.prefix, self.lifetime_s, self.fail_after)
        if issued is not None:
            self.record["issued"] = issued["access_key"]
        return issued

    def send(self, status, content_type, body):
        self.record["status"] = status
        self.server.log(self.record)
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
            self.wfile.flush()
        except OSError:
            self.close_connection = True


def serve(credentials_path, log_path, web_token="", container_token="", port=0):
    return TokenServer(credentials_path, log_path, web_token, container_token, port)


def main():
    parser = argparse.ArgumentParser(description="Loopback AWS token server for tests.")
    parser.add_argument("--credentials", required=True)
    parser.add_argument("--web-token", default="")
    parser.add_argument("--container-token", default="")
    parser.add_argument("--log")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = serve(args.credentials, args.log, args.web_token, args.container_token, args.port)
    print("listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
